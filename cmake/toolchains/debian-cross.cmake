# Shared part of the Linux cross toolchain files: Debian's cross compiler for
# ZPX_CROSS_TRIPLET, and the target's own libraries (Boost) from a folder that
# holds Debian packages of the target architecture unpacked with dpkg-deb -x
# (usr/include, usr/lib/TRIPLET; scripts/cross makes it).
#
#   -DZPX_TARGET_ROOT=FOLDER   the unpacked packages (optional; without it only
#                              the cross compiler's own folder is searched)
#
# Where Debian's qemu-user is installed (qemu-user-static), the target's
# programs run on the build machine through it (CMAKE_CROSSCOMPILING_EMULATOR),
# with the target's libraries from ZPX_TARGET_ROOT (or the cross compiler's
# folder): ctest runs the tests that way, and the tests start the programs
# they run themselves through the same words.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZPX_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZPX_CROSS_TRIPLET}-g++)
set(CMAKE_NM ${ZPX_CROSS_TRIPLET}-nm CACHE FILEPATH "nm for the target")
set(CMAKE_STRIP ${ZPX_CROSS_TRIPLET}-strip CACHE FILEPATH "strip for the target")
set(CMAKE_OBJDUMP ${ZPX_CROSS_TRIPLET}-objdump CACHE FILEPATH "objdump for the target")
set(CMAKE_LIBRARY_ARCHITECTURE ${ZPX_CROSS_TRIPLET})

# Seen again by CMake's test projects, which read this file anew.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZPX_TARGET_ROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${ZPX_CROSS_TRIPLET})
if(ZPX_TARGET_ROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZPX_TARGET_ROOT})
  # The target libraries' own dependencies (libboost_system for
  # libboost_filesystem, libz for libzip...) are found there at link time.
  foreach(kind SHARED MODULE EXE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT
        "-Wl,-rpath-link,${ZPX_TARGET_ROOT}/usr/lib/${ZPX_CROSS_TRIPLET}:${ZPX_TARGET_ROOT}/lib/${ZPX_CROSS_TRIPLET}")
  endforeach()
endif()
# Programs run on the build machine; libraries, headers and packages come from
# the target's folders only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user names 32-bit ARM "arm".
string(REGEX REPLACE "^arm.*" "arm" ZPX_QEMU_PROCESSOR "${CMAKE_SYSTEM_PROCESSOR}")
find_program(ZPX_QEMU_USER qemu-${ZPX_QEMU_PROCESSOR}-static)
if(ZPX_QEMU_USER)
  if(ZPX_TARGET_ROOT)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZPX_QEMU_USER} -L ${ZPX_TARGET_ROOT})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZPX_QEMU_USER} -L /usr/${ZPX_CROSS_TRIPLET})
  endif()
endif()
