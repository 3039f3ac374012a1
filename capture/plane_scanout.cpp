/*
 * Finds the planes that share the served CRTC with the primary and blends those it can read into
 * one picture. read_planes fills a scanout_state with each plane's geometry, its buffer and either
 * a map key or a reason for leaving it out; map_other turns a key into a read-only mapping;
 * compose pairs mappings with planes, caches them across passes and makes a layer of each. Planes
 * left out with a reason end as lines on stderr, and the primary is served alone when nothing can
 * be blended. Handles of usable planes stay open until release_others.
 */
#include "capture/plane_scanout.hpp"

#include <drm.h>
#include <drm_fourcc.h>
#include <drm_mode.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

#include "capture/scanout_formats.hpp"

namespace fbmirror {

namespace {

int drm_ioctl(int fd, unsigned long request, void* arg) {
    int result;
    do {
        result = ::ioctl(fd, request, arg);
    } while (result == -1 && (errno == EINTR || errno == EAGAIN));
    return result;
}

std::string num(uint64_t value) {
    return std::to_string(value);
}

// The whole of a buffer as the composition reads it, or nothing for a layout it does not read.
std::optional<scanout_placement> whole_buffer(const scanout_buffer& buffer) {
    if (unreadable_modifier(buffer)) return std::nullopt;
    const auto placed = place_scanout(buffer, {0, 0, buffer.width, buffer.height});
    const auto* p = std::get_if<scanout_placement>(&placed);
    // A readable modifier is not enough: NV12 in plain rows passes the test above, and only the
    // layout's format tells it from RGB.
    if (p == nullptr || p->layout.format != pixel_format::packed_rgb) return std::nullopt;
    return *p;
}

const char* type_name(uint8_t type) {
    return type == 2 ? "cursor" : type == 1 ? "primary" : "overlay";
}

}  // namespace

uint64_t plane_map_size(const scanout_buffer& buffer) {
    const auto placed = whole_buffer(buffer);
    return placed ? placed->map_size : 0;
}

plane_layer layer_of(uint32_t plane_id, const plane_geometry& g, const scanout_buffer& buffer,
                     const uint8_t* mapped) {
    plane_layer l;
    l.plane_id = plane_id;
    const auto placed = whole_buffer(buffer);
    if (!placed || mapped == nullptr) return l;
    l.pixels = {mapped + placed->first_byte, placed->layout};
    const uint32_t format = buffer.fourcc;
    // Shift 24, width 8: pixel 0x80112233 has alpha 0x80. Set for these two formats only, because
    // the top byte of an XRGB8888 pixel means nothing.
    if (format == DRM_FORMAT_ARGB8888 || format == DRM_FORMAT_ABGR8888) l.alpha = {24, 8};
    l.src_x = g.src_x;
    l.src_y = g.src_y;
    l.src_w = g.src_w;
    l.src_h = g.src_h;
    l.crtc_x = g.crtc_x;
    l.crtc_y = g.crtc_y;
    l.crtc_w = g.crtc_w;
    l.crtc_h = g.crtc_h;
    l.zpos = g.zpos;
    l.rotation = g.rotation;
    l.plane_alpha = g.alpha;
    // The number crosses a socket as a plain byte, so it is mapped and not cast; anything but 1
    // and 2 counts as pre-multiplied.
    l.blend = g.blend == 1 ? blend_mode::coverage
              : g.blend == 2 ? blend_mode::none
                             : blend_mode::premultiplied;
    return l;
}

std::string left_out_text(left_out why, const std::string& card_path) {
    switch (why) {
        case left_out::no:
            return "";
        case left_out::layout:
            return "its buffer is not linear RGB (only such planes are composed)";
        case left_out::no_handle:
            return "its buffer cannot be read (no handle for it, or a protected buffer)";
        case left_out::no_export:
            return card_path + " exports no buffer of it read-only";
        // The limit counts the other planes only; the primary adds one.
        case left_out::too_many:
            return "more than " + num(max_other_planes + 1) + " planes are on the CRTC";
        case left_out::primary:
            return "the primary plane's buffer is not linear RGB (nothing is composed over it)";
    }
    return "";
}

std::string left_out_line(const other_plane& plane, const std::string& why) {
    return "fbmirror: plane " + num(plane.plane_id) + " (" + type_name(plane.geometry.type) +
           ", fb " + num(plane.buffer.fb_id) + ", format " + format_name(plane.buffer.fourcc) +
           ") is left out of the picture: " + why;
}

void card_reader::read_planes(scanout_state& state) {
    if (!atomic_) return;
    plane_reading reading;
    // Without the primary's own geometry nothing can be composed, so the other planes are not even
    // looked at.
    if (!plane_reader_->read(fd_.get(), plane_id_, reading)) return;
    state.has_geometry = true;
    state.geometry = reading.geometry;
    for (const uint32_t id : plane_ids_) {
        if (id == plane_id_) continue;
        // GETPLANE first: much cheaper than the properties, and what a pass costs while the
        // cursor and the overlays show nothing.
        drm_mode_get_plane bound{};
        bound.plane_id = id;
        // CRTC and framebuffer are tested again on the properties, since the plane may have
        // changed between the two calls.
        if (drm_ioctl(fd_.get(), DRM_IOCTL_MODE_GETPLANE, &bound) != 0 ||
            bound.crtc_id != crtc_id_ || bound.fb_id == 0 ||
            !plane_reader_->read(fd_.get(), id, reading) || reading.crtc_id != crtc_id_ ||
            reading.fb_id == 0) {
            continue;
        }
        // Tested before describe_fb, so a plane past the limit is only counted and opens no
        // handles.
        if (state.other_count == max_other_planes) {
            ++state.planes_past;
            continue;
        }
        other_plane& o = state.others[state.other_count];
        // The slot may hold leftovers of a plane whose describe_fb failed, since other_count did
        // not move past it.
        o = {};
        o.plane_id = id;
        o.geometry = reading.geometry;
        if (describe_fb(fd_.get(), reading.fb_id, o.buffer) != 0) {
            continue;  // gone since: the next look sees what replaced it
        }
        // Counted even if it is left out below, so that compose can name it and its reason.
        ++state.other_count;
        if (!whole_buffer(o.buffer)) {
            o.why = left_out::layout;
        } else if (o.buffer.handles[0] == 0) {
            o.why = left_out::no_handle;
        } else {
            // The kernel answers with the offset to give mmap on the card's descriptor. It also
            // serves as the key by which compose finds an earlier mapping.
            drm_mode_map_dumb dumb{};
            dumb.handle = o.buffer.handles[0];
            if (drm_ioctl(fd_.get(), DRM_IOCTL_MODE_MAP_DUMB, &dumb) != 0) {
                o.why = left_out::no_handle;
            } else {
                o.key = dumb.offset;
            }
        }
        // A plane that will not be mapped needs no handle. Zeroing keeps release_others from
        // closing a number the kernel may have given out again.
        if (o.why != left_out::no) {
            release(o.buffer);
            o.buffer.handles = {};
        }
    }
}

void card_reader::release_others(scanout_state& state) {
    for (uint32_t i = 0; i < state.other_count; ++i) {
        release(state.others[i].buffer);
        state.others[i].buffer.handles = {};
    }
}

read_only_mapping card_reader::map_other(const other_plane& plane, uint64_t size) {
    // off64_t is signed, so a key above INT64_MAX would turn negative; the SIZE_MAX test matters
    // where size_t has 32 bits.
    const bool fits = size != 0 && size <= SIZE_MAX && plane.key <= uint64_t{INT64_MAX};
    void* data = fits ? ::mmap64(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED,
                                 fd_.get(), static_cast<off64_t>(plane.key))
                      : MAP_FAILED;
    return data == MAP_FAILED ? read_only_mapping{}
                              : read_only_mapping(data, static_cast<size_t>(size));
}

// fresh runs one ahead of the other planes: others[0] takes fresh[1]. `mapped` is the start of the
// primary's mapping, as layer_of adds the first byte itself.
frame_view drm_scanout::compose(const uint8_t* mapped, const frame_view& primary,
                                const scanout_state& state, fresh_mappings& fresh) {
    std::string lines;
    const auto leave_out = [&](const other_plane& o, left_out why) {
        lines += left_out_line(o, left_out_text(why, path_)) + "\n";
    };
    std::vector<plane_layer> layers;
    const uint32_t width = state.area.width, height = state.area.height;
    const auto whole = whole_buffer(state.buffer);
    // A copy holds only the visible area, at its place in the mode: served as it is.
    const bool composable = state.has_geometry && !state.copied && whole.has_value();
    // Pushed before all others: the tests at the end rely on layers[0] being the primary.
    if (composable) {
        layers.push_back(layer_of(state.plane_id, state.geometry, state.buffer, mapped));
    }
    if (state.planes_past != 0) {
        lines += "fbmirror: " + num(state.planes_past) + " more plane(s) on CRTC " +
                 num(state.crtc_id) + " are left out of the picture: " +
                 left_out_text(left_out::too_many, path_) + "\n";
    }
    ++uses_;
    for (uint32_t i = 0; i < state.other_count; ++i) {
        const other_plane& o = state.others[i];
        if (o.why != left_out::no) {
            leave_out(o, o.why);
            continue;
        }
        mapping* m = nullptr;
        if (fresh[1 + i].data() != nullptr) {
            // A new mapping replaces the least recently used one: with stamps 7, 5 and 6 the slot
            // stamped 5 goes.
            m = &other_cache_[0];
            for (auto& c : other_cache_) {
                if (c.last_use < m->last_use) m = &c;
            }
            m->map = std::move(fresh[1 + i]);
            m->key = o.key;
        } else {
            for (auto& c : other_cache_) {
                // An empty slot is passed over, as its key could equal the plane's by chance.
                if (c.map.data() != nullptr && c.key == o.key) m = &c;
            }
        }
        const uint64_t size = plane_map_size(o.buffer);
        // A cached mapping may be shorter than the buffer now described under its key; reading it
        // would run past its end.
        if (m == nullptr || size == 0 || m->map.size() < size) {
            leave_out(o, left_out::no_handle);
            continue;
        }
        m->last_use = uses_;
        if (!composable) {
            // With a readable primary, what prevents composition is missing geometry or a copied
            // picture.
            leave_out(o, whole ? left_out::no_export : left_out::primary);
            continue;
        }
        plane_layer l = layer_of(o.plane_id, o.geometry, o.buffer, m->map.data());
        const std::string refused = layer_refusal(l);
        if (!refused.empty()) {
            lines += left_out_line(o, refused) + "\n";
            continue;
        }
        layers.push_back(l);
    }
    // Compared as a whole, so a change in one plane repeats the lines of all. Once nothing is left
    // out the memory empties, and the same reason is told again later.
    if (lines != left_out_said_) {
        // Each line once, while what is left out stays the same.
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, lines.data(), lines.size());
        left_out_said_ = lines;
    }
    // The empty test must come first, because the others read layers[0].
    if (layers.empty() || (layers.size() == 1 && shows_directly(layers[0], width, height)) ||
        !layer_refusal(layers[0]).empty()) {
        return primary;
    }
    composed_.resize(size_t{width} * height);
    compose_planes(layers.data(), layers.size(), width, height, composed_.data(),
                   {0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)});
    // The view points into composed_, so the next composition overwrites it. At 1920 pixels
    // across, a row takes 7680 bytes.
    return {reinterpret_cast<const uint8_t*>(composed_.data()),
            {width, height, 4, size_t{width} * 4, {16, 8}, {8, 8}, {0, 8}}};
}

}  // namespace fbmirror
