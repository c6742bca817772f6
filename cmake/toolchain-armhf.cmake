# 32-bit Raspberry Pi OS / Debian armhf (ARMv7, hard float): cmake -DCMAKE_TOOLCHAIN_FILE=...
set(KELPOS_TRIPLET arm-linux-gnueabihf)
set(KELPOS_PROCESSOR armv7l)
set(KELPOS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-board.cmake)
# GCC notes that parameter passing changed in GCC 7.1: everything here is built by one compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
