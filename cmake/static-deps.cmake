# The libraries of a static build (cmake/toolchain-armv6.cmake), as the targets the native
# build gets from find_package: each names its archive and the archives it needs after it.
# Boost and libcurl (built by scripts/armv6-deps) bring CMake packages that know their
# archives; yaml-cpp's and fmt's name only shared objects, libarchive has only pkg-config.
# fmt is used as headers only.
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.81 REQUIRED COMPONENTS json url)
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL 3 REQUIRED)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(CURL REQUIRED CONFIG)
find_package(Threads REQUIRED)

function(kelpos_static_archive target name)
  find_library(KELPOS_ARCHIVE_${name} lib${name}.a REQUIRED)
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${KELPOS_ARCHIVE_${name}}
    INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

kelpos_static_archive(yaml-cpp yaml-cpp)
# the atomics gcc leaves to libatomic, without libatomic's ARMv7 code; every program links it
add_library(kelpos_atomic64 STATIC ${CMAKE_SOURCE_DIR}/src/common/atomic64_armel.cpp)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES kelpos_atomic64)
link_libraries(kelpos_atomic64)
kelpos_static_archive(kelpos_lzma lzma)
kelpos_static_archive(kelpos_z z)
kelpos_static_archive(PkgConfig::LIBARCHIVE archive kelpos_lzma kelpos_z)

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
