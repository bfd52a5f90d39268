# Builds the module the integrator's way, with ZPX_BUILD_STANDINS=OFF, against
# the stand-ins installed from BUILD into a staging folder as if they were the
# controller's platform (libraries and headers).
#
#   cmake -DMODE=<mode> -DSOURCE=DIR -DBUILD=DIR -DWORK=DIR -DCACHE=FILE
#         -DGENERATOR=NAME -DLIBDIR=DIR -DINCLUDEDIR=DIR -DNM=nm
#         -DLIBRARY_NAME=FILE_NAME [-DOBJDUMP=objdump]
#         -P real_platform_build.cmake
#
# The staged platform is laid out as the controller's is: on Linux libX.so.1
# (soname libX.so.1) with the development link libX.so; on Windows the DLLs
# with their import libraries (libX.dll.a), which are linked. OBJDUMP (the
# target's) checks a Windows DLL's exports; NM an ELF library's.
#
#   MODE build            configure and build the module library; it must
#                         export GetVor2Module alone (also for Windows)
#   MODE include_order    a header of the platform's folder that holds only
#                         #error must stop the build: the platform's headers
#                         come before interfaces/
#   MODE missing_library  a platform library that is not there must stop the
#                         configure step, which names it
#   MODE missing_header   so must a header of interfaces/ that the platform's
#                         folder lacks (the copy would be used in its place)
#   MODE every_problem    a missing header (and the probe it keeps from
#                         running), a header that does not declare what
#                         the module uses, a missing library, a name found
#                         only in the system's folders, a library lacking
#                         a symbol and, on Linux, a library built for
#                         another processor and one of several versions
#                         stop configure in one report that names them all
#   MODE lacking_symbol   a library that lacks a symbol the module uses stops
#                         configure, which names the library and the symbol
#   MODE controller_package (Linux)
#                         a platform folder holding the libX.so.1 alone (no
#                         development links) is linked, and with an absolute
#                         ZPX_MODULE_INSTALL_DIR under /opt, as the README's,
#                         `cmake --install --prefix P` stages the library
#                         under P alone, DESTDIR still works, the TGZ and
#                         the DEB hold the folder from their root and no
#                         empty install prefix (the DEB also lintian's
#                         override for /opt), scripts/package passes on
#                         them, and still fails on another lintian error
#
# CACHE is the initial cache of the integrator's build (compiler, flags,
# build type, library names); LIBDIR and INCLUDEDIR are the install folders
# (CMAKE_INSTALL_LIBDIR, CMAKE_INSTALL_INCLUDEDIR); LIBRARY_NAME is the module
# library's file name.

cmake_minimum_required(VERSION 3.25)
foreach(var MODE SOURCE BUILD WORK CACHE GENERATOR LIBDIR INCLUDEDIR NM LIBRARY_NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "real_platform_build.cmake: -D${var}=... is missing")
  endif()
endforeach()
set(modes build include_order missing_library missing_header every_problem lacking_symbol
  controller_package)
if(NOT MODE IN_LIST modes)
  message(FATAL_ERROR "real_platform_build.cmake: unknown MODE '${MODE}'")
endif()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  set(${what}_status ${status} PARENT_SCOPE)
  set(${what}_output "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
set(stage ${WORK}/stage)
run(install ${CMAKE_COMMAND} --install ${BUILD} --component standins --prefix ${stage})
if(NOT install_status EQUAL 0)
  message(FATAL_ERROR "installing the stand-ins from ${BUILD} failed:\n${install_output}")
endif()

# What the module links: libX.so, or a Windows DLL's import library.
if(LIBRARY_NAME MATCHES "[.]dll$")
  set(windows TRUE)
  set(link_suffix .dll.a)
else()
  set(windows FALSE)
  set(link_suffix .so)
endif()
set(libdir ${stage}/${LIBDIR})
set(include_dir ${stage}/${INCLUDEDIR})
set(settings "")
if(MODE STREQUAL "include_order")
  # The platform's headers, one of them replaced by a header that only fails.
  set(include_dir ${WORK}/platform-include)
  file(COPY ${stage}/${INCLUDEDIR}/ DESTINATION ${include_dir})
  # One the module includes and the configure-time probes do not (those
  # would stop configure on it).
  set(marker "the platform's own IService.h was read")
  file(WRITE ${include_dir}/zel/iface/ao/IService.h "#error \"${marker}\"\n")
elseif(MODE STREQUAL "missing_library")
  list(APPEND settings -DZPX_PLATFORM_diagnostics=zpx_no_such_library)
elseif(MODE STREQUAL "missing_header" OR MODE STREQUAL "every_problem")
  set(include_dir ${WORK}/platform-include)
  file(COPY ${stage}/${INCLUDEDIR}/ DESTINATION ${include_dir})
  file(REMOVE ${include_dir}/zel/iface/kep2i/IdentificationSet.h)
endif()
if(MODE STREQUAL "every_problem")
  # libm is in every linker's folders, never in the platform's; the active
  # object library in place of the module infrastructure's, which it lacks;
  # and a header that declares the boot-and-update server's getter under
  # another name (one of the three headers its probe includes).
  set(connector ${include_dir}/zel/dvcprx/zpx/Connector.h)
  file(READ ${connector} text)
  string(REPLACE "getBootAndUDServer()" "getBootAndUDServerOf(int)" text "${text}")
  file(WRITE ${connector} "${text}")
  list(APPEND settings -DZPX_PLATFORM_diagnostics=zpx_no_such_library -DZPX_PLATFORM_ao=m
    -DZPX_PLATFORM_vor2=${libdir}/libzel_ao${link_suffix})
endif()
if(MODE STREQUAL "every_problem" AND NOT windows)
  # Two versions of the data-management connector and no development link; and a
  # copy of the language library marked as built for another processor (the
  # ELF header's machine, two bytes at offset 18).
  file(REMOVE ${libdir}/libzel_vots_connector.so)
  file(COPY_FILE ${libdir}/libzel_vots_connector.so.1 ${libdir}/libzel_vots_connector.so.2)
  set(foreign ${WORK}/foreign/libzel_lang.so)
  file(MAKE_DIRECTORY ${WORK}/foreign)
  file(COPY_FILE ${libdir}/libzel_lang.so.1 ${foreign})
  file(READ ${foreign} machine OFFSET 18 LIMIT 1 HEX)
  if(machine STREQUAL "3e")
    set(other "\\267") # 64-bit ARM, for an x86-64 build
  else()
    set(other "\\076") # x86-64, for any other
  endif()
  execute_process(COMMAND sh -c "printf '${other}' | dd of='${foreign}' bs=1 seek=18 conv=notrunc status=none"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not mark ${foreign} as built for another processor")
  endif()
  list(APPEND settings -DZPX_PLATFORM_lang=${foreign})
elseif(MODE STREQUAL "lacking_symbol")
  # The active object library in place of the language support's.
  list(APPEND settings -DZPX_PLATFORM_lang=${libdir}/libzel_ao${link_suffix})
elseif(MODE STREQUAL "controller_package")
  if(windows)
    message(FATAL_ERROR "real_platform_build.cmake: MODE controller_package is for Linux")
  endif()
  file(GLOB links ${libdir}/lib*.so)
  if(NOT links)
    message(FATAL_ERROR "${libdir} holds no development link libX.so to take away")
  endif()
  file(REMOVE ${links})
  # A folder of the controller's own, under /opt as the README's, that no
  # machine has.
  string(RANDOM LENGTH 8 ALPHABET abcdefghijklmnopqrstuvwxyz tag)
  set(module_dir /opt/zpx-install-check-${tag}/modules)
  list(APPEND settings -DZPX_MODULE_INSTALL_DIR=${module_dir} -DCMAKE_INSTALL_PREFIX=/usr/local)
endif()

set(build ${WORK}/build)
run(configure ${CMAKE_COMMAND} -S ${SOURCE} -B ${build} -G ${GENERATOR} -C ${CACHE}
  -DZPX_PLATFORM_LIBRARY_DIR=${libdir} -DZPX_PLATFORM_INCLUDE_DIR=${include_dir}
  ${settings})
# expect_refused(STEP WHY DONE PATTERN...): STEP (configure or compile) must
# have failed, WHY saying why it should have, and its output must match every
# PATTERN; DONE is the status line then printed. The script ends there.
macro(expect_refused step why done)
  if(${step}_status EQUAL 0)
    message(FATAL_ERROR "${step} passed although ${why}")
  endif()
  foreach(expected IN ITEMS ${ARGN})
    if(NOT ${step}_output MATCHES "${expected}")
      message(FATAL_ERROR "${step} did not report '${expected}':\n${${step}_output}")
    endif()
  endforeach()
  message(STATUS "${done}")
  return()
endmacro()

if(MODE STREQUAL "missing_library")
  expect_refused(configure "the diagnostics library is missing"
    "configure stopped, naming the missing library"
    "ZPX_PLATFORM_diagnostics[^\n]*zpx_no_such_library")
elseif(MODE STREQUAL "missing_header")
  expect_refused(configure "the platform lacks IdentificationSet.h"
    "configure stopped, naming the missing header"
    "zel/iface/kep2i/IdentificationSet.h is in none of")
elseif(MODE STREQUAL "every_problem")
  string(REGEX MATCHALL "CMake Error" errors "${configure_output}")
  list(LENGTH errors count)
  if(NOT configure_status EQUAL 0 AND NOT count EQUAL 1)
    message(FATAL_ERROR "configure reported ${count} errors, not one report:\n${configure_output}")
  endif()
  set(problems
    "zel/iface/kep2i/IdentificationSet.h is in none of"
    "the probe of the backup-restore interface library [^\n]* could not run: it includes zel/iface/kep2i/IdentificationSet.h, which the platform's headers lack"
    "\n *zel/dvcprx/zpx/Connector.h does not declare what the module uses: [^\n]*getBootAndUDServer"
    "ZPX_PLATFORM_diagnostics[^\n]*: no library 'zpx_no_such_library' in ZPX_PLATFORM_LIBRARY_DIR"
    "ZPX_PLATFORM_ao[^\n]*: no library 'm' in ZPX_PLATFORM_LIBRARY_DIR"
    "ZPX_PLATFORM_vor2[^\n]*libzel_ao[.a-z]* lacks zel::iface::vor2::Module::GetModule")
  if(NOT windows)
    list(APPEND problems
      "ZPX_PLATFORM_lang[^\n]*libzel_lang.so is built for [^\n]*, not for this build's processor"
      "ZPX_PLATFORM_vots_connector[^\n]*: no library 'zel_vots_connector' [^\n]* but several versions of it, [^\n]*libzel_vots_connector.so.1, [^\n]*libzel_vots_connector.so.2")
  endif()
  list(LENGTH problems count)
  expect_refused(configure "the platform has ${count} problems"
    "configure stopped once, naming all ${count} problems" ${problems})
elseif(MODE STREQUAL "lacking_symbol")
  expect_refused(configure "the language library lacks getProperty"
    "configure stopped, naming the library and the symbol it lacks"
    "ZPX_PLATFORM_lang[^\n]*libzel_ao${link_suffix} lacks zel::lang::System::getProperty")
endif()
if(NOT configure_status EQUAL 0)
  message(FATAL_ERROR "configuring the integrator's build failed:\n${configure_output}")
endif()
if(MODE STREQUAL "controller_package"
   AND NOT configure_output MATCHES "holds no development link libzel_vor2.so; linking [^\n]*/libzel_vor2.so.1")
  message(FATAL_ERROR "configure did not say it links libzel_vor2.so.1:\n${configure_output}")
endif()

if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  set(jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
else()
  set(jobs 2)
endif()
run(compile ${CMAKE_COMMAND} --build ${build} --target zpx_ta_backup_restore -j ${jobs})
if(MODE STREQUAL "include_order")
  expect_refused(compile "the platform's headers do not come first"
    "the platform's header was read before interfaces/" "${marker}")
endif()
if(NOT compile_status EQUAL 0)
  message(FATAL_ERROR "building the module the integrator's way failed:\n${compile_output}")
endif()

file(GLOB_RECURSE library ${build}/${LIBRARY_NAME})
list(LENGTH library count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one module library in ${build}, found: ${library}")
endif()
if(windows)
  set(reader -DOBJDUMP=${OBJDUMP})
else()
  set(reader -DNM=${NM})
endif()
run(exports ${CMAKE_COMMAND} ${reader} -DLIBRARY=${library}
  -P ${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake)
if(NOT exports_status EQUAL 0)
  message(FATAL_ERROR "${exports_output}")
endif()
message(STATUS "${library}: built against the staged platform; exports GetVor2Module alone")
if(NOT MODE STREQUAL "controller_package")
  return()
endif()

# expect_files(WHAT ROOT LISTING FILE...): LISTING (paths below ROOT, folders
# ending in /) holds the FILEs and the folders above them, nothing else.
function(expect_files what listing)
  set(files ${ARGN})
  foreach(entry IN LISTS listing)
    set(found FALSE)
    foreach(file IN LISTS files)
      string(FIND "${file}" "${entry}" at)
      if(entry STREQUAL file OR (entry MATCHES "/$" AND at EQUAL 0))
        set(found TRUE)
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "${what} holds ${entry}; it must hold ${files} alone:\n${listing}")
    endif()
  endforeach()
  foreach(file IN LISTS files)
    if(NOT file IN_LIST listing)
      message(FATAL_ERROR "${what} lacks ${file}:\n${listing}")
    endif()
  endforeach()
endfunction()

# listing(VAR ROOT): what lies below ROOT, folders ending in /.
function(listing var root)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
  set(result "")
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${root}/${entry})
      string(APPEND entry "/")
    endif()
    list(APPEND result "${entry}")
  endforeach()
  set(${var} "${result}" PARENT_SCOPE)
endfunction()

string(REGEX REPLACE "^/" "" relative_dir "${module_dir}")
set(library_file ${relative_dir}/${LIBRARY_NAME})
set(doc usr/share/doc/zpx-ta-backup-restore)

# --prefix P, another prefix than the configured one: under P alone.
set(prefix ${WORK}/prefix)
run(prefix ${CMAKE_COMMAND} --install ${build} --prefix ${prefix} --strip)
if(NOT prefix_status EQUAL 0)
  message(FATAL_ERROR "cmake --install --prefix ${prefix} failed:\n${prefix_output}")
endif()
if(EXISTS ${module_dir})
  message(FATAL_ERROR "cmake --install --prefix ${prefix} wrote ${module_dir}, outside the prefix")
endif()
listing(entries ${prefix})
expect_files("--prefix ${prefix}" "${entries}" ${library_file})

# DESTDIR with the configured prefix: the folder below DESTDIR.
set(destdir ${WORK}/destdir)
run(destdir ${CMAKE_COMMAND} -E env DESTDIR=${destdir} ${CMAKE_COMMAND} --install ${build})
if(NOT destdir_status EQUAL 0)
  message(FATAL_ERROR "DESTDIR=${destdir} cmake --install failed:\n${destdir_output}")
endif()
listing(entries ${destdir})
expect_files("DESTDIR=${destdir}" "${entries}" ${library_file})

# The packages: the folder from their root, the documents, nothing else.
set(packaged ${library_file} ${doc}/changelog.gz ${doc}/copyright)
run(tgz ${CMAKE_CPACK_COMMAND} -G TGZ -B ${WORK}/packages --config ${build}/CPackConfig.cmake)
if(NOT tgz_status EQUAL 0)
  message(FATAL_ERROR "cpack -G TGZ failed:\n${tgz_output}")
endif()
file(GLOB archive ${WORK}/packages/*.tar.gz)
file(MAKE_DIRECTORY ${WORK}/tgz)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${archive} WORKING_DIRECTORY ${WORK}/tgz)
get_filename_component(top ${archive} NAME)
string(REGEX REPLACE "\\.tar\\.gz$" "" top "${top}")
listing(entries ${WORK}/tgz/${top})
expect_files(${archive} "${entries}" ${packaged})
foreach(tool IN ITEMS dpkg-shlibdeps dpkg-deb lintian)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message(FATAL_ERROR "${tool} is not installed (scripts/packages.txt, the groups tests and package)")
  endif()
endforeach()
run(deb ${CMAKE_CPACK_COMMAND} -G DEB -B ${WORK}/packages --config ${build}/CPackConfig.cmake)
if(NOT deb_status EQUAL 0)
  message(FATAL_ERROR "cpack -G DEB failed:\n${deb_output}")
endif()
file(GLOB deb ${WORK}/packages/*.deb)
execute_process(COMMAND ${found_dpkg-deb} -x ${deb} ${WORK}/deb)
listing(entries ${WORK}/deb)
expect_files(${deb} "${entries}" ${packaged} usr/share/lintian/overrides/zpx-ta-backup-restore)
message(STATUS "${archive} and ${deb} hold ${module_dir} from their root")

# scripts/package: lintian passes with the override for /opt, and fails on
# any other error (a Maintainer without an address).
run(package ${SOURCE}/scripts/package --build ${build})
if(NOT package_status EQUAL 0)
  message(FATAL_ERROR "scripts/package --build ${build} failed:\n${package_output}")
endif()
run(reconfigure ${CMAKE_COMMAND} "-DZPX_PACKAGE_MAINTAINER=ZPX controller firmware" ${build})
if(NOT reconfigure_status EQUAL 0)
  message(FATAL_ERROR "reconfiguring ${build} failed:\n${reconfigure_output}")
endif()
run(package ${SOURCE}/scripts/package --build ${build})
expect_refused(package "the DEB's Maintainer has no address"
  "scripts/package passed with the module folder under /opt, and failed on another lintian error"
  "E: zpx-ta-backup-restore: malformed-contact" "lintian reports errors or warnings")
