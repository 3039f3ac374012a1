# Install rules of the server and its service files, for every build: native, our Debian cross
# builds, and any other toolchain (Buildroot, Yocto). Nothing here needs a Debian tool.
#
#   cmake --install BUILD [--prefix DIR]      (or DESTDIR=... cmake --build BUILD --target install)
#
# Where each file goes, and why:
# - the binary in PREFIX/bin;
# - the systemd unit in PREFIX/lib/systemd/system (systemd reads /usr/lib/... and
#   /usr/local/lib/...), the udev rule in PREFIX/lib/udev/rules.d (likewise);
# - the init script and the logrotate rule in FBMIRROR_SYSCONFDIR, which is
#   /etc whatever the prefix: sysvinit, busybox init and logrotate look only there, never in
#   /usr/local/etc. An absolute CMAKE_INSTALL_SYSCONFDIR (Yocto passes one) is taken as it is.
# The unit and the init script name the binary under the prefix given at install time, so
# `cmake --install BUILD --prefix /usr` of a build configured for /usr/local still starts.

if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}")
  set(sysconfdir_default "${CMAKE_INSTALL_SYSCONFDIR}")
else()
  set(sysconfdir_default /etc)
endif()
set(FBMIRROR_SYSCONFDIR "${sysconfdir_default}" CACHE PATH
  "Absolute folder of the init script, the logrotate rule and the settings the services read")
set(FBMIRROR_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the systemd unit goes, relative to the prefix (or absolute)")
set(FBMIRROR_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "Where the udev rule goes, relative to the prefix (or absolute)")
set(FBMIRROR_LOG "/var/log/fbmirror.log" CACHE FILEPATH "Log file of the init script")
if(NOT IS_ABSOLUTE "${FBMIRROR_SYSCONFDIR}")
  message(FATAL_ERROR "FBMIRROR_SYSCONFDIR must be absolute, not '${FBMIRROR_SYSCONFDIR}'")
endif()

# systemd's name of the device unit (systemd-escape --path): /dev/fb0 is dev-fb0.device.
function(fbmirror_device_unit out path)
  string(REGEX REPLACE "^/+|/+$" "" trimmed "${path}")
  string(REGEX REPLACE "/+" "/" trimmed "${trimmed}")
  string(LENGTH "${trimmed}" length)
  set(name "")
  set(i 0)
  while(i LESS length)
    string(SUBSTRING "${trimmed}" ${i} 1 c)
    if(c STREQUAL "/")
      string(APPEND name "-")
    elseif(c MATCHES "^[A-Za-z0-9:_]$" OR (c STREQUAL "." AND i GREATER 0))
      string(APPEND name "${c}")
    else()
      string(HEX "${c}" hex)
      string(APPEND name "\\x${hex}")
    endif()
    math(EXPR i "${i} + 1")
  endwhile()
  set(${out} "${name}.device" PARENT_SCOPE)
endfunction()
fbmirror_device_unit(FBMIRROR_DEVICE_UNIT "${FBMIRROR_DEVICE}")
set(FBMIRROR_DRM_DEVICE "/dev/dri/card0" CACHE STRING "DRM card the fbmirror-drm unit mirrors")
fbmirror_device_unit(FBMIRROR_DRM_DEVICE_UNIT "${FBMIRROR_DRM_DEVICE}")

# The port as /proc/net/tcp writes it (5901 is 170D), for the init script's readiness check.
math(EXPR port_hex "${FBMIRROR_PORT}" OUTPUT_FORMAT HEXADECIMAL)
string(REGEX REPLACE "^0x" "" port_hex "${port_hex}")
string(TOUPPER "${port_hex}" port_hex)
string(LENGTH "${port_hex}" port_hex_length)
while(port_hex_length LESS 4)
  set(port_hex "0${port_hex}")
  math(EXPR port_hex_length "${port_hex_length} + 1")
endwhile()
set(FBMIRROR_PORT_HEX "${port_hex}")

# --- the service files, completed at install time with the install-time prefix ---------------

set(packaging_src ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_out ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${packaging_out})
set(service_vars ${packaging_out}/service-files.cmake)
file(WRITE ${service_vars} "# Build-time settings for install-service-files.cmake.\n")
foreach(var FBMIRROR_DEVICE FBMIRROR_DEVICE_UNIT FBMIRROR_DRM_DEVICE FBMIRROR_DRM_DEVICE_UNIT
            FBMIRROR_PORT FBMIRROR_PORT_HEX FBMIRROR_USER
            FBMIRROR_SYSCONFDIR FBMIRROR_SYSTEMD_UNIT_DIR FBMIRROR_LOG CMAKE_INSTALL_BINDIR
            packaging_src packaging_out)
  file(APPEND ${service_vars} "set(${var} [==[${${var}}]==])\n")
endforeach()
install(CODE "include([==[${service_vars}]==])")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install-service-files.cmake)

install(FILES ${packaging_src}/60-fbmirror.rules DESTINATION ${FBMIRROR_UDEV_RULES_DIR})
install(FILES ${packaging_src}/fbmirror.logrotate
  DESTINATION ${FBMIRROR_SYSCONFDIR}/logrotate.d RENAME fbmirror)
# The administrator's settings live in FBMIRROR_SYSCONFDIR/fbmirror/fbmirror.conf, which nothing
# installs, so that no upgrade ever asks about them; the commented example goes with the docs.
install(FILES ${packaging_src}/fbmirror.conf.example DESTINATION ${CMAKE_INSTALL_DOCDIR})

# --- the manual and the copyright ------------------------------------------------------------

configure_file(${packaging_src}/fbmirror.1.in ${packaging_out}/fbmirror.1 @ONLY)
find_program(FBMIRROR_GZIP gzip)
if(FBMIRROR_GZIP)
  # -n: no name or time stamp inside, so the package is reproducible.
  add_custom_command(OUTPUT ${packaging_out}/fbmirror.1.gz
    COMMAND ${FBMIRROR_GZIP} -9nc ${packaging_out}/fbmirror.1 > ${packaging_out}/fbmirror.1.gz
    DEPENDS ${packaging_out}/fbmirror.1 VERBATIM)
  add_custom_target(fbmirror_manual ALL DEPENDS ${packaging_out}/fbmirror.1.gz)
  install(FILES ${packaging_out}/fbmirror.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${packaging_out}/fbmirror.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${packaging_src}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
