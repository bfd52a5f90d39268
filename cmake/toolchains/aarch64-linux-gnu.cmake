# 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu (Debian arch arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZPX_CROSS_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
