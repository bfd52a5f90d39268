# Fails unless the project behaves as a guest when another project takes it
# in with add_subdirectory: it builds the module and the stand-ins, and leaves
# the host's packaging and testing alone (no CPack settings written for the
# host's build tree, no tests, no controller-sim), unless the host asks for
# them with the options.
#   cmake -DSOURCE=dir -DWORK=dir -DGENERATOR=name -DCXX=compiler
#         [-DTOOLCHAIN=file -DTARGET_ROOT=dir] -P this-file
# TOOLCHAIN and TARGET_ROOT are the build's own toolchain file and target root
# (a cross build); the host project is configured with them.
include(${CMAKE_CURRENT_LIST_DIR}/host_project.cmake)
# The host checks at configure time what the guest made; it has CPack
# settings of its own and no packaging or tests switched on.
zpx_configure_host_project([=[
cmake_minimum_required(VERSION 3.25)
project(host LANGUAGES C CXX)
set(CPACK_PACKAGE_NAME host-firmware)
add_subdirectory("${ZPX_SOURCE}" zpx)
foreach(wanted IN ITEMS zpx_ta_backup_restore zel::vor2 zel::lang)
  if(NOT TARGET ${wanted})
    message(SEND_ERROR "the guest did not make ${wanted}")
  endif()
endforeach()
foreach(unwanted IN ITEMS controller-sim zpx_test_support module_load_test zpx_bench)
  if(TARGET ${unwanted})
    message(SEND_ERROR "the guest made ${unwanted}, which the host did not ask for")
  endif()
endforeach()
if(NOT CPACK_PACKAGE_NAME STREQUAL "host-firmware")
  message(SEND_ERROR "the guest changed the host's CPACK_PACKAGE_NAME to ${CPACK_PACKAGE_NAME}")
endif()
]=])
# What CPack and CTest would have left in the host's build tree.
foreach(file IN ITEMS CPackConfig.cmake CPackSourceConfig.cmake zpx/CTestTestfile.cmake)
  if(EXISTS "${WORK}/build/${file}")
    message(FATAL_ERROR "the guest wrote ${file} into the host's build tree")
  endif()
endforeach()
message(STATUS "as a guest: the module and its stand-ins, no packaging, tests or controller-sim")
