# zpx_configure_host_project(LISTS ARGUMENT...): writes a host project whose
# CMakeLists.txt is LISTS into WORK/host and configures it in WORK/build with
# the build's generator, compiler, and (a cross build) toolchain file and
# target root, handing ARGUMENTs to cmake; stops with cmake's output when that
# fails. The host finds this project's source folder as ZPX_SOURCE. For the
# scripts run with -P by the build tests, which get SOURCE, WORK, GENERATOR,
# CXX, TOOLCHAIN and TARGET_ROOT.
function(zpx_configure_host_project lists)
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}/host")
  file(WRITE "${WORK}/host/CMakeLists.txt" "${lists}")
  set(cross "")
  if(TOOLCHAIN)
    list(APPEND cross "--toolchain=${TOOLCHAIN}" "-DZPX_TARGET_ROOT=${TARGET_ROOT}")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${WORK}/host" -B "${WORK}/build" -G "${GENERATOR}" ${cross}
            -DCMAKE_CXX_COMPILER=${CXX} "-DZPX_SOURCE=${SOURCE}" ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring the host project failed:\n${output}")
  endif()
endfunction()
