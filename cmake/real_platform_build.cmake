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
#
# CACHE is the initial cache of the integrator's build (compiler, flags,
# build type, library names); LIBDIR and INCLUDEDIR are the install folders
# (CMAKE_INSTALL_LIBDIR, CMAKE_INSTALL_INCLUDEDIR); LIBRARY_NAME is the module
# library's file name.

foreach(var MODE SOURCE BUILD WORK CACHE GENERATOR LIBDIR INCLUDEDIR NM LIBRARY_NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "real_platform_build.cmake: -D${var}=... is missing")
  endif()
endforeach()
if(NOT MODE MATCHES "^(build|include_order|missing_library|missing_header)$")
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
  set(marker "the platform's own kiv_diagnostics.h was read")
  file(WRITE ${include_dir}/kiv_diagnostics.h "#error \"${marker}\"\n")
elseif(MODE STREQUAL "missing_library")
  list(APPEND settings -DZPX_PLATFORM_diagnostics=zpx_no_such_library)
elseif(MODE STREQUAL "missing_header")
  set(include_dir ${WORK}/platform-include)
  file(COPY ${stage}/${INCLUDEDIR}/ DESTINATION ${include_dir})
  file(REMOVE ${include_dir}/zel/iface/kep2i/IdentificationSet.h)
endif()

set(build ${WORK}/build)
run(configure ${CMAKE_COMMAND} -S ${SOURCE} -B ${build} -G ${GENERATOR} -C ${CACHE}
  -DZPX_PLATFORM_LIBRARY_DIR=${stage}/${LIBDIR} -DZPX_PLATFORM_INCLUDE_DIR=${include_dir}
  ${settings})
if(MODE STREQUAL "missing_library")
  if(configure_status EQUAL 0)
    message(FATAL_ERROR "configure passed although the diagnostics library is missing")
  endif()
  if(NOT configure_output MATCHES "ZPX_PLATFORM_diagnostics[^\n]*zpx_no_such_library")
    message(FATAL_ERROR "configure failed without naming the missing library:\n${configure_output}")
  endif()
  message(STATUS "configure stopped, naming the missing library")
  return()
endif()
if(MODE STREQUAL "missing_header")
  if(configure_status EQUAL 0)
    message(FATAL_ERROR "configure passed although the platform lacks IdentificationSet.h")
  endif()
  if(NOT configure_output MATCHES "zel/iface/kep2i/IdentificationSet.h is in none of")
    message(FATAL_ERROR "configure failed without naming the missing header:\n${configure_output}")
  endif()
  message(STATUS "configure stopped, naming the missing header")
  return()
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
  if(compile_status EQUAL 0)
    message(FATAL_ERROR "the build passed: the platform's headers do not come first")
  endif()
  if(NOT compile_output MATCHES "${marker}")
    message(FATAL_ERROR "the build failed, but not on the platform's header:\n${compile_output}")
  endif()
  message(STATUS "the platform's header was read before interfaces/")
  return()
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
