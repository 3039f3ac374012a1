# Installation of the service files and the Debian package (CPack), for the native build and for
# the cross builds of cmake/toolchains/.
#
#   cmake --install BUILD [--prefix /usr]      binary, systemd unit, init script, defaults file
#   cpack --config BUILD/CPackConfig.cmake -B BUILD/packages      fbmirror_VERSION_ARCH.deb

set(FBMIRROR_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the systemd unit goes, relative to the prefix (or absolute)")

set(packaging_out ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/fbmirror.service.in
  ${packaging_out}/fbmirror.service @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/fbmirror.init.in
  ${packaging_out}/fbmirror.init @ONLY)

install(FILES ${packaging_out}/fbmirror.service DESTINATION ${FBMIRROR_SYSTEMD_UNIT_DIR})
# /etc whatever the prefix is /usr (GNUInstallDirs' rule), so the init system finds them.
install(PROGRAMS ${packaging_out}/fbmirror.init
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d RENAME fbmirror)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/fbmirror.default
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME fbmirror)

# --- Debian package ---------------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fbmirror)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "fbmirror developers" CACHE STRING "Maintainer field of the package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "view-only VNC server of the Linux framebuffer")
set(CPACK_PACKAGE_DESCRIPTION
  "fbmirror maps the framebuffer (${FBMIRROR_DEVICE}) read-only and serves it to VNC viewers on\n\
TCP port ${FBMIRROR_PORT} under the desktop name ${FBMIRROR_DESKTOP_NAME}; viewer input is dropped.\n\
It comes with a systemd unit and a sysvinit/busybox init script.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The init script and the defaults file have absolute destinations under /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(deb_control ${packaging_out}/deb)
file(MAKE_DIRECTORY ${deb_control})
file(WRITE ${deb_control}/conffiles
  "${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d/fbmirror\n${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/fbmirror\n")
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/${script} ${deb_control}/${script} COPYONLY)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${deb_control}/conffiles ${deb_control}/postinst ${deb_control}/prerm ${deb_control}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

if(NOT CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps reads this machine's dpkg database: libvncserver1, libc6, ... with the versions
  # the symbols used need.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # The sysroot has no dpkg database for dpkg-shlibdeps to ask, so the dependencies come from the
  # binary's DT_NEEDED entries and the shlibs lines that scripts/make-sysroot kept, at cpack time.
  if(NOT FBMIRROR_DEB_ARCH OR NOT EXISTS "${FBMIRROR_SYSROOT}/shlibs")
    message(FATAL_ERROR "Cross packaging needs a toolchain of cmake/toolchains/ and a sysroot "
      "made by scripts/make-sysroot (${FBMIRROR_SYSROOT}/shlibs is missing)")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${FBMIRROR_DEB_ARCH})
  set(CPACK_FBMIRROR_READELF "${CMAKE_READELF}")
  set(CPACK_FBMIRROR_SHLIBS "${FBMIRROR_SYSROOT}/shlibs")
  file(GENERATE OUTPUT ${packaging_out}/cpack-project.cmake CONTENT
    "set(CPACK_FBMIRROR_BINARY \"$<TARGET_FILE:fbmirror>\")\n\
include(\"${PROJECT_SOURCE_DIR}/cmake/toolchains/deb-depends.cmake\")\n")
  set(CPACK_PROJECT_CONFIG_FILE ${packaging_out}/cpack-project.cmake)
endif()

include(CPack)
