/*
 * Turns a plane's DRM properties into a plane_reading. read() fetches the plane's current property
 * ids and values, has ids_of() match the ids to names, and then sorts each value into its field by
 * id. The name lookup costs at least one ioctl a property, so its result is kept in planes_ and a
 * later read of the same plane skips it.
 */
#include "capture/plane_reader.hpp"

#include <drm.h>
#include <drm_mode.h>

#include <cstring>

#include "capture/scanout_formats.hpp"

namespace fbmirror {

namespace {

bool named(const drm_mode_get_property& prop, const char* name) {
    return std::strncmp(prop.name, name, sizeof prop.name) == 0;
}

}  // namespace

plane_property_reader::plane_property_reader(ioctl_call call)
    : call_(call != nullptr ? call : interrupted_ioctl) {}

const plane_property_reader::ids& plane_property_reader::ids_of(
    int card_fd, uint32_t plane_id, const std::vector<uint32_t>& props) {
    // The plane id alone is the key and card_fd takes no part, so the calls on one reader must all
    // concern the same card.
    for (const ids& known : planes_) {
        if (known.plane_id == plane_id) return known;
    }
    ids found;
    found.plane_id = plane_id;
    for (const uint32_t id : props) {
        drm_mode_get_property prop{};
        prop.prop_id = id;
        if (call_(card_fd, DRM_IOCTL_MODE_GETPROPERTY, &prop) != 0) continue;
        struct {
            const char* name;
            uint32_t* id;
        } const wanted[] = {
            {"FB_ID", &found.fb},         {"CRTC_ID", &found.crtc},
            {"SRC_X", &found.src_x},      {"SRC_Y", &found.src_y},
            {"SRC_W", &found.src_w},      {"SRC_H", &found.src_h},
            {"CRTC_X", &found.crtc_x},    {"CRTC_Y", &found.crtc_y},
            {"CRTC_W", &found.crtc_w},    {"CRTC_H", &found.crtc_h},
            {"zpos", &found.zpos},        {"rotation", &found.rotation},
            {"alpha", &found.alpha},      {"pixel blend mode", &found.blend},
            {"type", &found.type},
        };
        for (const auto& w : wanted) {
            if (named(prop, w.name)) *w.id = id;
        }
        if (named(prop, "pixel blend mode") && prop.count_enum_blobs > 0 &&
            prop.count_enum_blobs <= 16) {
            // The names are the interface; their values are looked up, not assumed.
            std::vector<drm_mode_property_enum> names(prop.count_enum_blobs);
            prop.enum_blob_ptr = reinterpret_cast<uintptr_t>(names.data());
            // The first call left the number of values here while values_ptr is still null; with
            // the count back at zero the kernel writes the enum entries only.
            prop.count_values = 0;
            if (call_(card_fd, DRM_IOCTL_MODE_GETPROPERTY, &prop) == 0) {
                for (const auto& e : names) {
                    if (std::strncmp(e.name, "Pre-multiplied", sizeof e.name) == 0) {
                        found.premultiplied = e.value;
                    }
                    if (std::strncmp(e.name, "Coverage", sizeof e.name) == 0) {
                        found.coverage = e.value;
                    }
                    if (std::strncmp(e.name, "None", sizeof e.name) == 0) found.none = e.value;
                }
            }
        }
    }
    planes_.push_back(found);
    return planes_.back();
}

bool plane_property_reader::read(int card_fd, uint32_t plane_id, plane_reading& out) {
    std::vector<uint32_t> props;
    std::vector<uint64_t> values;
    if (!plane_properties(call_, card_fd, plane_id, props, values)) return false;
    const ids& known = ids_of(card_fd, plane_id, props);
    // Zero is no DRM property id, so here it means that no SRC_W was found; the kernel lists it
    // only to clients that enabled atomic mode setting. On both failure returns out is still as
    // the caller passed it.
    if (known.src_w == 0) return false;
    out = {};
    bool has_zpos = false;
    for (size_t i = 0; i < props.size(); ++i) {
        const uint32_t id = props[i];
        const uint64_t v = values[i];
        plane_geometry& g = out.geometry;
        if (id == known.fb) out.fb_id = static_cast<uint32_t>(v);
        if (id == known.crtc) out.crtc_id = static_cast<uint32_t>(v);
        if (id == known.src_x) g.src_x = static_cast<uint32_t>(v);
        if (id == known.src_y) g.src_y = static_cast<uint32_t>(v);
        if (id == known.src_w) g.src_w = static_cast<uint32_t>(v);
        if (id == known.src_h) g.src_h = static_cast<uint32_t>(v);
        // CRTC_X and CRTC_Y are signed ranges: their values are the int64 as a u64.
        if (id == known.crtc_x) g.crtc_x = static_cast<int32_t>(static_cast<int64_t>(v));
        // A plane that starts 8 rows above the screen arrives as 0xfffffffffffffff8 and narrows to
        // -8.
        if (id == known.crtc_y) g.crtc_y = static_cast<int32_t>(static_cast<int64_t>(v));
        if (id == known.crtc_w) g.crtc_w = static_cast<uint32_t>(v);
        if (id == known.crtc_h) g.crtc_h = static_cast<uint32_t>(v);
        if (id == known.rotation) g.rotation = static_cast<uint32_t>(v);
        // Clamped before it is narrowed: 0x10000 cut to 16 bits would be 0, fully transparent
        // instead of opaque.
        if (id == known.alpha) g.alpha = static_cast<uint16_t>(v > 0xffff ? 0xffff : v);
        if (id == known.type) g.type = static_cast<uint8_t>(v <= 2 ? v : 0);
        if (id == known.zpos) {
            g.zpos = static_cast<uint32_t>(v);
            has_zpos = true;
        }
        // Compared with the values looked up by name; one that matches neither coverage nor none
        // counts as pre-multiplied.
        if (id == known.blend) {
            // blend_mode's numbering: pre-multiplied 0, coverage 1, none 2.
            g.blend = v == known.coverage ? 1 : v == known.none ? 2 : 0;
        }
    }
    // Waits for the end of the loop because the type may be listed after the other properties.
    // Without a zpos the type gives the stacking: primary (1) at 0, overlay (0) at 1, cursor (2)
    // at 2.
    if (!has_zpos) {
        out.geometry.zpos = out.geometry.type == 1 ? 0 : out.geometry.type == 2 ? 2 : 1;
    }
    return true;
}

}  // namespace fbmirror
