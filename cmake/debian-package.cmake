# The Debian package (CPack), built only where the Debian tools and data it needs are at hand:
#
#   cpack --config BUILD/CPackConfig.cmake -B BUILD/packages      fbmirror_VERSION-RELEASE_ARCH.deb
#
# FBMIRROR_DEB_PACKAGE is on by default in a native build on a machine with dpkg-shlibdeps and in
# the cross builds of cmake/toolchains/ with a sysroot from scripts/make-sysroot; off in any other
# build (Buildroot, Yocto, another distribution's toolchain), which then needs no Debian tool.
# Setting it on where its needs are missing is an error.

find_program(FBMIRROR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(CMAKE_CROSSCOMPILING)
  if(FBMIRROR_DEB_ARCH AND EXISTS "${FBMIRROR_SYSROOT}/shlibs")
    set(deb_possible ON)
  else()
    set(deb_possible OFF)
    set(deb_missing "a toolchain file of cmake/toolchains/ and a sysroot made by "
      "scripts/make-sysroot (no ${FBMIRROR_SYSROOT}/shlibs)")
  endif()
elseif(FBMIRROR_DPKG_SHLIBDEPS)
  set(deb_possible ON)
else()
  set(deb_possible OFF)
  set(deb_missing "dpkg-shlibdeps (apt-get install dpkg-dev)")
endif()
option(FBMIRROR_DEB_PACKAGE "Build the Debian package with cpack" ${deb_possible})
if(NOT FBMIRROR_DEB_PACKAGE)
  return()
endif()
if(NOT deb_possible)
  message(FATAL_ERROR "FBMIRROR_DEB_PACKAGE needs ${deb_missing}")
endif()
if(NOT FBMIRROR_SYSCONFDIR STREQUAL "/etc")
  message(FATAL_ERROR "The Debian package keeps its settings in /etc, not ${FBMIRROR_SYSCONFDIR}")
endif()

# A placeholder in a valid form: set the board's or the team's real contact for a package that
# leaves the building.
set(FBMIRROR_DEB_MAINTAINER "fbmirror developers <fbmirror@example.org>" CACHE STRING
  "Maintainer field of the package: NAME <ADDRESS>")
set(FBMIRROR_DEB_RELEASE 1 CACHE STRING "Debian revision of the package (the part after the -)")

# The version has one source, project(VERSION) in CMakeLists.txt: the binary's -version, the
# package, the Buildroot package and the Yocto recipe all take it from there. Each release raises
# it and adds an entry to packaging/deb/changelog, whose first entry must name the package built.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/deb/changelog changelog_top LIMIT_COUNT 1)
set(deb_version "${PROJECT_VERSION}-${FBMIRROR_DEB_RELEASE}")
if(NOT changelog_top MATCHES "^fbmirror \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/deb/changelog does not start with an entry: '${changelog_top}'")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL deb_version)
  message(FATAL_ERROR "The package is ${deb_version} but packaging/deb/changelog starts at "
    "${CMAKE_MATCH_1}: add the entry of this release (or set FBMIRROR_DEB_RELEASE)")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fbmirror)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${FBMIRROR_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FBMIRROR_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "view-only VNC server of the Linux framebuffer")
set(CPACK_PACKAGE_DESCRIPTION
  "fbmirror maps a Linux framebuffer (${FBMIRROR_DEVICE} by default, any /dev/fbN)\n\
or what a DRM card's active CRTC shows (${FBMIRROR_DRM_DEVICE}) read-only and serves\n\
it to VNC viewers on TCP port ${FBMIRROR_PORT} under the desktop name ${FBMIRROR_DESKTOP_NAME};\n\
viewer input is dropped. It comes with systemd units (the framebuffer, any\n\
other framebuffer, the DRM card), a sysvinit/busybox init script, a udev\n\
rule and a logrotate rule.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# With CPACK_SET_DESTDIR, cpack installs under CPACK_INSTALL_PREFIX, not the build's prefix.
set(CPACK_INSTALL_PREFIX /usr)
# The init script, the defaults file and the logrotate rule have absolute destinations in /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${FBMIRROR_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The maintainer scripts call deb-systemd-helper, deb-systemd-invoke and
# invoke-rc.d --skip-systemd-native (init-system-helpers), as debhelper's do.
set(CPACK_DEBIAN_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")

# The Debian changelog, compressed as policy wants it (gzip -9n: reproducible).
set(deb_changelog ${packaging_out}/changelog.Debian.gz)
add_custom_command(OUTPUT ${deb_changelog}
  COMMAND gzip -9nc ${packaging_src}/deb/changelog > ${deb_changelog}
  DEPENDS ${packaging_src}/deb/changelog VERBATIM)
add_custom_target(fbmirror_deb_changelog ALL DEPENDS ${deb_changelog})
install(FILES ${deb_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(deb_control ${packaging_out}/deb)
file(MAKE_DIRECTORY ${deb_control})
# /etc/default/fbmirror, a conffile before 0.2.0, is no longer shipped: administrators' settings
# are in /etc/fbmirror/fbmirror.conf, which no package owns (see postinst for the old file).
file(WRITE ${deb_control}/conffiles "/etc/init.d/fbmirror\n/etc/logrotate.d/fbmirror\n")
foreach(script preinst postinst prerm postrm)
  configure_file(${packaging_src}/deb/${script} ${deb_control}/${script} COPYONLY)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${deb_control}/conffiles ${deb_control}/preinst ${deb_control}/postinst ${deb_control}/prerm
  ${deb_control}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

if(NOT CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps reads this machine's dpkg database: libvncserver1, libc6, ... with the versions
  # the symbols used need.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # The sysroot has no dpkg database for dpkg-shlibdeps to ask, so the dependencies come from the
  # binary's DT_NEEDED entries and the shlibs lines that scripts/make-sysroot kept, at cpack time.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${FBMIRROR_DEB_ARCH})
  set(CPACK_FBMIRROR_READELF "${CMAKE_READELF}")
  set(CPACK_FBMIRROR_SHLIBS "${FBMIRROR_SYSROOT}/shlibs")
  file(GENERATE OUTPUT ${packaging_out}/cpack-project.cmake CONTENT
    "set(CPACK_FBMIRROR_BINARY \"$<TARGET_FILE:fbmirror>\")\n\
include(\"${PROJECT_SOURCE_DIR}/cmake/toolchains/deb-depends.cmake\")\n")
  set(CPACK_PROJECT_CONFIG_FILE ${packaging_out}/cpack-project.cmake)
endif()

include(CPack)
