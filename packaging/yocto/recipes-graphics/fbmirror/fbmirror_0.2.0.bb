SUMMARY = "View-only VNC server of the Linux framebuffer or a DRM card's scanout"
DESCRIPTION = "fbmirror maps a framebuffer (/dev/fbN) or what a DRM card's active CRTC \
shows read-only and serves it to VNC viewers on TCP port 5901; viewer input is dropped."
SECTION = "graphics"
LICENSE = "GPL-2.0-or-later"
LIC_FILES_CHKSUM = "file://packaging/copyright;md5=e3e47e18baf8fbf32dbb2a88210d4593"

# Builds the work tree this layer lives in. For a release, use instead
#   SRC_URI = "git://HOST/fbmirror.git;protocol=https;branch=main"
#   SRCREV = "..."
#   S = "${WORKDIR}/git"
inherit externalsrc
EXTERNALSRC ?= "${@os.path.abspath(os.path.join(d.getVar('THISDIR'), '..', '..', '..', '..'))}"
EXTERNALSRC_BUILD ?= "${WORKDIR}/build"

# libvncserver is in meta-oe.
DEPENDS = "libvncserver gnutls libgcrypt zlib"

inherit cmake pkgconfig systemd update-rc.d

EXTRA_OECMAKE = " \
    -DBUILD_TESTING=OFF \
    -DFBMIRROR_DEB_PACKAGE=OFF \
    -DFBMIRROR_SYSTEMD_UNIT_DIR=${systemd_system_unitdir} \
    -DFBMIRROR_UDEV_RULES_DIR=${nonarch_base_libdir}/udev/rules.d \
"

# The version is the project's (project() in CMakeLists.txt): rename this file with it;
# scripts/integrator-builds checks that they agree.
# Enabled, the unit is started by the framebuffer's device unit when the display appears. The DRM
# card's unit and the templates for other framebuffers (fbmirror@fb1) and cards (fbmirror-drm@card1)
# are shipped disabled: only one server can hold the port, so the image enables the one its display
# needs.
SYSTEMD_SERVICE:${PN} = "fbmirror.service"
INITSCRIPT_NAME = "fbmirror"
INITSCRIPT_PARAMS = "defaults 90 10"

do_install:append() {
    if ! ${@bb.utils.contains('DISTRO_FEATURES', 'sysvinit', 'true', 'false', d)}; then
        rm -f ${D}${sysconfdir}/init.d/fbmirror
        rmdir --ignore-fail-on-non-empty ${D}${sysconfdir}/init.d
    fi
    if ! ${@bb.utils.contains('DISTRO_FEATURES', 'systemd', 'true', 'false', d)}; then
        rm -f ${D}${systemd_system_unitdir}/fbmirror.service \
            ${D}${systemd_system_unitdir}/fbmirror@.service \
            ${D}${systemd_system_unitdir}/fbmirror-drm.service \
            ${D}${systemd_system_unitdir}/fbmirror-drm@.service
        rmdir --ignore-fail-on-non-empty ${D}${systemd_system_unitdir} \
            $(dirname ${D}${systemd_system_unitdir})
    fi
}

# Settings are the administrator's /etc/fbmirror/fbmirror.conf, which no package ships (the
# example is in ${PN}-doc), so an upgrade never has a configuration file to ask about.
FILES:${PN} += "${nonarch_base_libdir}/udev/rules.d \
    ${systemd_system_unitdir}/fbmirror@.service ${systemd_system_unitdir}/fbmirror-drm.service \
    ${systemd_system_unitdir}/fbmirror-drm@.service"
CONFFILES:${PN} = "${sysconfdir}/logrotate.d/fbmirror"
