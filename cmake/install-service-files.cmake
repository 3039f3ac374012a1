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
# build's framebuffer's, the instances of the template for the kernel's framebuffers fb0 to fb31
# (FB_MAX) and those of the template for its DRM cards card0 to card63 (the kernel's primary
# nodes). Two instances of one template cannot name each other (a unit that names itself draws a
# warning from systemd at every load), so only these conflicts are written. The ordering that lets
# the stopped server free the port first runs one way only (framebuffer instances, fbmirror,
# fbmirror-drm, card instances): After= both ways would be a cycle.
set(instances "")
foreach(n RANGE 31)
  string(APPEND instances " fbmirror@fb${n}.service")
endforeach()
set(card_instances "")
foreach(n RANGE 63)
  string(APPEND card_instances " fbmirror-drm@card${n}.service")
endforeach()
set(FBMIRROR_CONFLICTS "fbmirror-drm.service${instances}${card_instances}")
set(FBMIRROR_DRM_CONFLICTS "fbmirror.service${instances}${card_instances}")
set(FBMIRROR_AFTER "${instances}")
set(FBMIRROR_DRM_AFTER "fbmirror.service${instances}")

string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(staged "${packaging_out}/installed/${destination}")
configure_file("${packaging_src}/fbmirror.service.in" "${staged}/fbmirror.service" @ONLY)
configure_file("${packaging_src}/fbmirror-drm.service.in" "${staged}/fbmirror-drm.service" @ONLY)
configure_file("${packaging_src}/fbmirror.init.in" "${staged}/fbmirror" @ONLY)
# The same unit for any framebuffer, named by its instance: fbmirror@fb1.service is /dev/fb1.
set(FBMIRROR_DEVICE "/dev/%i")
set(FBMIRROR_DEVICE_UNIT "dev-%i.device")
set(FBMIRROR_CONFLICTS "fbmirror.service fbmirror-drm.service${card_instances}")
set(FBMIRROR_AFTER "")
configure_file("${packaging_src}/fbmirror.service.in" "${staged}/fbmirror@.service" @ONLY)
# And for any DRM card: fbmirror-drm@card1.service is /dev/dri/card1.
set(FBMIRROR_DRM_DEVICE "/dev/dri/%i")
set(FBMIRROR_DRM_DEVICE_UNIT "dev-dri-%i.device")
set(FBMIRROR_DRM_CONFLICTS "fbmirror.service fbmirror-drm.service${instances}")
set(FBMIRROR_DRM_AFTER "${FBMIRROR_DRM_CONFLICTS}")
configure_file("${packaging_src}/fbmirror-drm.service.in" "${staged}/fbmirror-drm@.service" @ONLY)

file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${staged}/fbmirror.service"
  "${staged}/fbmirror@.service" "${staged}/fbmirror-drm.service"
  "${staged}/fbmirror-drm@.service")
file(INSTALL DESTINATION "${FBMIRROR_SYSCONFDIR}/init.d" TYPE PROGRAM FILES "${staged}/fbmirror")
