# 32-bit ARM Linux, hard float, with Debian's g++-arm-linux-gnueabihf (Debian
# arch armhf).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZPX_CROSS_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
