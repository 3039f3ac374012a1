# Cross build for Debian s390x (s390x-linux-gnu), tested under qemu-s390x.
#   scripts/make-sysroot s390x
#   cmake -S . -B build-cross/s390x --toolchain cmake/toolchains/s390x.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(FBMIRROR_DEB_ARCH s390x)
set(FBMIRROR_TRIPLET s390x-linux-gnu)
set(FBMIRROR_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
