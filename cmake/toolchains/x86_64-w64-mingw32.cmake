# 64-bit Windows with Debian's MinGW-w64 compiler (g++-mingw-w64-x86-64), in
# its POSIX thread flavour, whose standard library has std::mutex and
# std::thread.
#
#   -DZPX_TARGET_ROOT=FOLDER   libraries built for the target with their
#                              headers and CMake packages (include/, lib/):
#                              Boost.Filesystem and GoogleTest, which
#                              scripts/cross windows builds there

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZPX_CROSS_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZPX_CROSS_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZPX_CROSS_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZPX_CROSS_TRIPLET}-windres)
set(CMAKE_NM ${ZPX_CROSS_TRIPLET}-nm CACHE FILEPATH "nm for the target")
set(CMAKE_STRIP ${ZPX_CROSS_TRIPLET}-strip CACHE FILEPATH "strip for the target")
set(CMAKE_OBJDUMP ${ZPX_CROSS_TRIPLET}-objdump CACHE FILEPATH "objdump for the target")

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZPX_TARGET_ROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${ZPX_CROSS_TRIPLET})
if(ZPX_TARGET_ROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZPX_TARGET_ROOT})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
