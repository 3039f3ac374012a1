# Shared part of the cross toolchain files: Debian's cross compiler for FBMIRROR_TRIPLET, a sysroot
# extracted by scripts/make-sysroot, and qemu-user to run what was built. Include it from a file
# that sets FBMIRROR_TRIPLET, FBMIRROR_DEB_ARCH, FBMIRROR_QEMU and CMAKE_SYSTEM_PROCESSOR.
#
# The sysroot is FBMIRROR_SYSROOT (cache or environment), by default build-cross/sysroot-ARCH in
# the work tree, where scripts/make-sysroot puts it.

set(CMAKE_SYSTEM_NAME Linux)

if(NOT FBMIRROR_SYSROOT)
  if(DEFINED ENV{FBMIRROR_SYSROOT})
    set(FBMIRROR_SYSROOT "$ENV{FBMIRROR_SYSROOT}")
  else()
    get_filename_component(FBMIRROR_SYSROOT
      "${CMAKE_CURRENT_LIST_DIR}/../../build-cross/sysroot-${FBMIRROR_DEB_ARCH}" ABSOLUTE)
  endif()
endif()
if(NOT EXISTS "${FBMIRROR_SYSROOT}/usr/include/rfb/rfb.h")
  message(FATAL_ERROR "No ${FBMIRROR_DEB_ARCH} sysroot at ${FBMIRROR_SYSROOT}: "
    "run scripts/make-sysroot ${FBMIRROR_DEB_ARCH} first, or set FBMIRROR_SYSROOT")
endif()
# Cached only once it is known to be good, so a failed first configure does not pin a wrong path.
set(FBMIRROR_SYSROOT "${FBMIRROR_SYSROOT}" CACHE PATH "Sysroot of the ${FBMIRROR_DEB_ARCH} build")
# try_compile projects read this file again, without the outer project's cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FBMIRROR_SYSROOT)

set(CMAKE_C_COMPILER ${FBMIRROR_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${FBMIRROR_TRIPLET}-g++)
set(CMAKE_SYSROOT "${FBMIRROR_SYSROOT}")
set(CMAKE_LIBRARY_ARCHITECTURE ${FBMIRROR_TRIPLET})

# Headers, libraries and CMake packages come only from the sysroot; programs (pkg-config, the
# compilers' helpers) only from this machine.
set(CMAKE_FIND_ROOT_PATH "${FBMIRROR_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host's pkg-config, reading only the target's .pc files and prefixing their paths with the
# sysroot, so LibVNCServer is found the same way as in the native build.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${FBMIRROR_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
  "${FBMIRROR_SYSROOT}/usr/lib/${FBMIRROR_TRIPLET}/pkgconfig:${FBMIRROR_SYSROOT}/usr/lib/pkgconfig:${FBMIRROR_SYSROOT}/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# Libraries needed only by other libraries (gnutls under libvncserver, glib under umockdev) are
# looked up by the linker in the sysroot's multiarch folders.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,-rpath-link,${FBMIRROR_SYSROOT}/lib/${FBMIRROR_TRIPLET} -Wl,-rpath-link,${FBMIRROR_SYSROOT}/usr/lib/${FBMIRROR_TRIPLET}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")

# ctest, gtest_discover_tests and add_custom_command run target programs through qemu-user; -L
# makes it load the target's dynamic loader and libraries from the sysroot. binfmt_misc is not
# relied on.
find_program(FBMIRROR_QEMU_PROGRAM ${FBMIRROR_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${FBMIRROR_QEMU_PROGRAM};-L;${FBMIRROR_SYSROOT}")
