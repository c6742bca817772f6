# Raspberry Pi OS 32-bit on ARMv6 (Pi 1, Zero, Zero W) and every later board: static programs
# from Debian's armel toolchain. Its code is ARMv5TE with software floating point (gcc's armel
# defaults, as Debian's armel libraries are built), which ARMv6 runs; a static program does
# not depend on the OS's float ABI, so it runs on Raspberry Pi OS's ARMv6 armhf.
#   cmake -DCMAKE_TOOLCHAIN_FILE=... -DKELPOS_DEPS_ROOT=$(scripts/armv6-deps)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv6l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

# the static libraries scripts/armv6-deps gathered, and the toolchain's C library
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELPOS_DEPS_ROOT)
if(NOT KELPOS_DEPS_ROOT)
  message(FATAL_ERROR "KELPOS_DEPS_ROOT: the directory printed by scripts/armv6-deps")
endif()
set(CMAKE_FIND_ROOT_PATH ${KELPOS_DEPS_ROOT} /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CXX_FLAGS_INIT "-isystem ${KELPOS_DEPS_ROOT}/usr/include/arm-linux-gnueabi -Wno-psabi")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# scripts/build armv6 builds Release without debug information: static programs with it are
# seven times the size, and their link takes most of the build's time
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(KELPOS_STATIC ON)

# tests run on qemu's model of the Pi Zero's processor, so an instruction it lacks stops them
find_program(KELPOS_EMULATOR qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELPOS_EMULATOR} -cpu arm1176)
