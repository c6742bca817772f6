# 64-bit Raspberry Pi OS / Debian arm64 (Pi 3, 4, 5): cmake -DCMAKE_TOOLCHAIN_FILE=...
set(KELPOS_TRIPLET aarch64-linux-gnu)
set(KELPOS_PROCESSOR aarch64)
set(KELPOS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-board.cmake)
