# Shared part of the Raspberry Pi toolchains: Debian's cross compilers and the board's
# libraries installed through multiarch (scripts/install-deps cross). The including file sets
# KELPOS_TRIPLET, KELPOS_PROCESSOR and KELPOS_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KELPOS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${KELPOS_TRIPLET})
set(CMAKE_C_COMPILER ${KELPOS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KELPOS_TRIPLET}-g++)
set(PKG_CONFIG_EXECUTABLE ${KELPOS_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config of the board")

# Test programs (ctest, gtest discovery) run under qemu's user-mode emulator; the board's
# dynamic loader and libraries are where multiarch put them, so no sysroot is needed.
find_program(KELPOS_EMULATOR ${KELPOS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELPOS_EMULATOR})
