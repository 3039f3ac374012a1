################################################################################
#
# fbmirror
#
################################################################################

# Built from the work tree this external tree lives in (BR2_EXTERNAL=.../packaging/buildroot).
# Copied into a Buildroot tree's package/ folder instead, set FBMIRROR_SITE to a release
# tarball's location and drop FBMIRROR_SITE_METHOD. The local method copies the whole work tree:
# keep build folders out of it.
# The project's version (project() in CMakeLists.txt); scripts/integrator-builds checks that they agree.
FBMIRROR_VERSION = 0.2.0
FBMIRROR_SITE = $(BR2_EXTERNAL_FBMIRROR_PATH)/../..
FBMIRROR_SITE_METHOD = local
FBMIRROR_LICENSE = GPL-2.0+
FBMIRROR_LICENSE_FILES = packaging/copyright
FBMIRROR_DEPENDENCIES = host-pkgconf libvncserver gnutls libgcrypt zlib

# No tests, no Debian package: only the server and its service files.
FBMIRROR_CONF_OPTS = \
	-DBUILD_TESTING=OFF \
	-DFBMIRROR_DEB_PACKAGE=OFF \
	-DFBMIRROR_DEVICE=$(call qstrip,$(BR2_PACKAGE_FBMIRROR_DEVICE))

# cmake --install puts the init script at /etc/init.d/fbmirror; Buildroot's init runs the
# S??* scripts in order.
define FBMIRROR_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(TARGET_DIR)/etc/init.d/fbmirror $(TARGET_DIR)/etc/init.d/S60fbmirror
endef

# The units are installed by cmake --install (usr/lib/systemd/system: fbmirror.service,
# fbmirror@.service, fbmirror-drm.service, fbmirror-drm@.service); without systemd they are of no use, and the
# unnumbered init script never is. (Post-install hooks run after the init-system steps.)
define FBMIRROR_TIDY_SERVICE_FILES
	rm -f $(TARGET_DIR)/etc/init.d/fbmirror
	$(if $(BR2_INIT_SYSTEMD),,rm -f $(addprefix $(TARGET_DIR)/usr/lib/systemd/system/,fbmirror.service fbmirror@.service fbmirror-drm.service fbmirror-drm@.service))
	$(if $(BR2_INIT_SYSTEMD),,rmdir --ignore-fail-on-non-empty $(TARGET_DIR)/usr/lib/systemd/system $(TARGET_DIR)/usr/lib/systemd 2>/dev/null || true)
endef
FBMIRROR_POST_INSTALL_TARGET_HOOKS += FBMIRROR_TIDY_SERVICE_FILES

# Settings are the administrator's /etc/fbmirror/fbmirror.conf (an overlay or the running board
# writes it; the package does not ship it). The init script and the unit start the server as
# root; it opens the display, then becomes nobody in no supplementary group (the skeleton's
# nobody:nogroup) before it listens.

$(eval $(cmake-package))
