# Cross build for Debian armhf (arm-linux-gnueabihf), tested under qemu-arm.
#   scripts/make-sysroot armhf
#   cmake -S . -B build-cross/armhf --toolchain cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(FBMIRROR_DEB_ARCH armhf)
set(FBMIRROR_TRIPLET arm-linux-gnueabihf)
set(FBMIRROR_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC notes that passing some structures changed in GCC 7.1; everything here is built by one
# compiler, so the note is noise.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
