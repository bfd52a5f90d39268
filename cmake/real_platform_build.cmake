# Builds the module the integrator's way, with ZPX_BUILD_STANDINS=OFF, against
# the stand-ins installed from BUILD into a staging folder as if they were the
# controller's platform (libraries and headers).
#
#   cmake -DMODE=<mode> -DSOURCE=DIR -DBUILD=DIR -DWORK=DIR -DCACHE=FILE
#         -DGENERATOR=NAME -DLIBDIR=DIR -DINCLUDEDIR=DIR -DNM=nm
#         -DLIBRARY_NAME=FILE_NAME
#         -P real_platform_build.cmake
#
#   MODE build            configure and build the module library; it must
#                         export GetVor2Module alone
#   MODE include_order    a header of the platform's folder that holds only
#                         #error must stop the build: the platform's headers
#                         come before interfaces/
#   MODE missing_library  a platform library that is not there must stop the
#                         configure step, which names it
#   MODE missing_header   so must a header of interfaces/ that the platform's
#                         folder lacks (the copy would be used in its place)
#   MODE every_problem    a missing header, a missing library, a name found
#                         only in the system's folders and a library built
#                         for another processor stop configure in one
#                         report that names them all
#   MODE lacking_symbol   a library that lacks a symbol the module uses stops
#                         configure, which names the library and the symbol
#   MODE absolute_module_dir
#                         with an absolute ZPX_MODULE_INSTALL_DIR,
#                         `cmake --install --prefix P` stages the library
#                         under P alone, DESTDIR still works, and the TGZ
#                         (and the DEB, where dpkg-shlibdeps is installed)
#                         hold the folder from their root and no empty
#                         install prefix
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
  absolute_module_dir)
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
  # libm is in every linker's folders, never in the platform's; and a copy of
  # the language library marked as built for another processor (the ELF
  # header's machine, two bytes at offset 18).
  file(GLOB lang ${stage}/${LIBDIR}/*zel_lang*)
  set(foreign ${WORK}/foreign/libzel_lang.so)
  file(COPY ${lang} DESTINATION ${WORK}/foreign)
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
  list(APPEND settings -DZPX_PLATFORM_diagnostics=zpx_no_such_library -DZPX_PLATFORM_ao=m
    -DZPX_PLATFORM_lang=${foreign})
elseif(MODE STREQUAL "lacking_symbol")
  # The active object library in place of the language support's.
  file(GLOB ao ${stage}/${LIBDIR}/*zel_ao*)
  list(APPEND settings -DZPX_PLATFORM_lang=${ao})
elseif(MODE STREQUAL "absolute_module_dir")
  string(RANDOM LENGTH 8 ALPHABET abcdefghijklmnopqrstuvwxyz tag)
  set(module_dir /zpx-install-check-${tag}/modules)
  list(APPEND settings -DZPX_MODULE_INSTALL_DIR=${module_dir} -DCMAKE_INSTALL_PREFIX=/usr/local)
endif()

set(build ${WORK}/build)
run(configure ${CMAKE_COMMAND} -S ${SOURCE} -B ${build} -G ${GENERATOR} -C ${CACHE}
  -DZPX_PLATFORM_LIBRARY_DIR=${stage}/${LIBDIR} -DZPX_PLATFORM_INCLUDE_DIR=${include_dir}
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
  expect_refused(configure "the platform has four problems"
    "configure stopped once, naming all four problems"
    "zel/iface/kep2i/IdentificationSet.h is in none of"
    "ZPX_PLATFORM_diagnostics[^\n]*: no library 'zpx_no_such_library' in ZPX_PLATFORM_LIBRARY_DIR"
    "ZPX_PLATFORM_ao[^\n]*: no library 'm' in ZPX_PLATFORM_LIBRARY_DIR"
    "ZPX_PLATFORM_lang[^\n]*libzel_lang.so is built for [^\n]*, not for this build's processor")
elseif(MODE STREQUAL "lacking_symbol")
  expect_refused(configure "the language library lacks getProperty"
    "configure stopped, naming the library and the symbol it lacks"
    "ZPX_PLATFORM_lang[^\n]*libzel_ao.so lacks zel::lang::System::getProperty")
endif()
if(NOT configure_status EQUAL 0)
  message(FATAL_ERROR "configuring the integrator's build failed:\n${configure_output}")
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
run(exports ${CMAKE_COMMAND} -DNM=${NM} -DLIBRARY=${library}
  -P ${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake)
if(NOT exports_status EQUAL 0)
  message(FATAL_ERROR "${exports_output}")
endif()
message(STATUS "${library}: built against the staged platform; exports GetVor2Module alone")
if(NOT MODE STREQUAL "absolute_module_dir")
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
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(DPKG_DEB dpkg-deb)
if(DPKG_SHLIBDEPS AND DPKG_DEB)
  run(deb ${CMAKE_CPACK_COMMAND} -G DEB -B ${WORK}/packages --config ${build}/CPackConfig.cmake)
  if(NOT deb_status EQUAL 0)
    message(FATAL_ERROR "cpack -G DEB failed:\n${deb_output}")
  endif()
  file(GLOB deb ${WORK}/packages/*.deb)
  execute_process(COMMAND ${DPKG_DEB} -x ${deb} ${WORK}/deb)
  listing(entries ${WORK}/deb)
  expect_files(${deb} "${entries}" ${packaged})
  message(STATUS "${archive} and ${deb} hold ${module_dir} from their root")
else()
  message(STATUS "${archive} holds ${module_dir} from its root (no DEB: dpkg-dev is not installed)")
endif()
