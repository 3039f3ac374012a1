// What a plane shows and where, as its atomic properties say (FB_ID, CRTC_ID, SRC_*, CRTC_*,
// zpos, rotation, alpha, "pixel blend mode", type): read by the process that holds the card, for
// the composition of every plane on the served CRTC.
#pragma once

#include <cstdint>
#include <vector>

namespace fbmirror {

// A plane's place on its CRTC and how it is blended, in the capture's own types (trivially
// copyable: it crosses the helper's socket).
struct plane_geometry {
    uint32_t src_x = 0, src_y = 0, src_w = 0, src_h = 0;  // 16.16 fixed point
    int32_t crtc_x = 0, crtc_y = 0;
    uint32_t crtc_w = 0, crtc_h = 0;
    uint32_t zpos = 0;
    uint32_t rotation = 1;        // DRM_MODE_ROTATE_0
    uint16_t alpha = 0xffff;      // 0xffff opaque
    uint8_t blend = 0;            // a blend_mode
    uint8_t type = 0;             // 0 overlay, 1 primary, 2 cursor: the kernel's numbering
};

// The properties of one plane at one look.
struct plane_reading {
    uint32_t fb_id = 0;
    uint32_t crtc_id = 0;
    plane_geometry geometry{};
};

// Reads plane properties: the ids of those it needs and the values of the blend mode's names are
// looked up once a plane, after which a plane costs one DRM_IOCTL_MODE_OBJ_GETPROPERTIES a look.
class plane_property_reader {
public:
    // How the reader calls ioctl(2) on the card (replaced in tests).
    using ioctl_call = int (*)(int fd, unsigned long request, void* arg);
    explicit plane_property_reader(ioctl_call call = nullptr);

    // The plane's properties now, or false when they cannot be read (no such plane, or a card
    // that gives no atomic properties: then SRC_W is missing). Properties a plane lacks keep
    // their defaults (unrotated, opaque, pre-multiplied; zpos 0 for a primary, 1 for an overlay,
    // 2 for a cursor, the order the kernel stacks them in without zpos).
    bool read(int card_fd, uint32_t plane_id, plane_reading& out);

    // Forgets every plane's ids: for a card opened anew.
    void forget() { planes_.clear(); }

private:
    struct ids {
        uint32_t plane_id = 0;
        uint32_t fb = 0, crtc = 0, src_x = 0, src_y = 0, src_w = 0, src_h = 0, crtc_x = 0,
                 crtc_y = 0, crtc_w = 0, crtc_h = 0, zpos = 0, rotation = 0, alpha = 0, blend = 0,
                 type = 0;
        // The values of "Pre-multiplied", "Coverage" and "None" of its blend mode property.
        uint64_t premultiplied = 0, coverage = 1, none = 2;
    };
    const ids& ids_of(int card_fd, uint32_t plane_id, const std::vector<uint32_t>& props);

    ioctl_call call_;
    std::vector<ids> planes_;
};

}  // namespace fbmirror
