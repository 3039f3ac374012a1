# Run at install time (install(SCRIPT)): writes the systemd unit and the init script with the
# binary's path under the prefix in force now, which `cmake --install --prefix` may have changed
# since configuration, and installs them. The settings come from BUILD/packaging/service-files.cmake.

if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(FBMIRROR_BINARY "${CMAKE_INSTALL_BINDIR}/fbmirror")
else()
  set(FBMIRROR_BINARY "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/fbmirror")
endif()
if(IS_ABSOLUTE "${FBMIRROR_SYSTEMD_UNIT_DIR}")
  set(unit_dir "${FBMIRROR_SYSTEMD_UNIT_DIR}")
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/${FBMIRROR_SYSTEMD_UNIT_DIR}")
endif()

# One folder per destination, so that installs to several places at once (cpack and a DESTDIR
# install of the same build) do not write each other's files.
# Every unit listens on the same port, so each conflicts with all the others: the DRM card's, the
# build's framebuffer's and the instances of the template for the kernel's framebuffers fb0 to
# fb31 (FB_MAX). Two instances cannot name each other (a unit that names itself draws a warning
# from systemd at every load), so only these conflicts are written. The ordering that lets the
# stopped server free the port first runs one way only (instances, fbmirror, fbmirror-drm):
# After= both ways would be a cycle.
set(instances "")
foreach(n RANGE 31)
  string(APPEND instances " fbmirror@fb${n}.service")
endforeach()
set(FBMIRROR_CONFLICTS "fbmirror-drm.service${instances}")
set(FBMIRROR_DRM_CONFLICTS "fbmirror.service${instances}")
set(FBMIRROR_AFTER "${instances}")

string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(staged "${packaging_out}/installed/${destination}")
configure_file("${packaging_src}/fbmirror.service.in" "${staged}/fbmirror.service" @ONLY)
configure_file("${packaging_src}/fbmirror-drm.service.in" "${staged}/fbmirror-drm.service" @ONLY)
configure_file("${packaging_src}/fbmirror.init.in" "${staged}/fbmirror" @ONLY)
# The same unit for any framebuffer, named by its instance: fbmirror@fb1.service is /dev/fb1.
set(FBMIRROR_DEVICE "/dev/%i")
set(FBMIRROR_DEVICE_UNIT "dev-%i.device")
set(FBMIRROR_CONFLICTS "fbmirror.service fbmirror-drm.service")
set(FBMIRROR_AFTER "")
configure_file("${packaging_src}/fbmirror.service.in" "${staged}/fbmirror@.service" @ONLY)

file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${staged}/fbmirror.service"
  "${staged}/fbmirror@.service" "${staged}/fbmirror-drm.service")
file(INSTALL DESTINATION "${FBMIRROR_SYSCONFDIR}/init.d" TYPE PROGRAM FILES "${staged}/fbmirror")
