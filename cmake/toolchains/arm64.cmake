# Cross build for Debian arm64 (aarch64-linux-gnu), tested under qemu-aarch64.
#   scripts/make-sysroot arm64
#   cmake -S . -B build-cross/arm64 --toolchain cmake/toolchains/arm64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(FBMIRROR_DEB_ARCH arm64)
set(FBMIRROR_TRIPLET aarch64-linux-gnu)
set(FBMIRROR_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
