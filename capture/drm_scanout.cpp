/*
 * Finds the buffer a DRM card is showing and presents it as a readable frame view, without
 * becoming the card's master. Control starts in drm_scanout::refresh(), which passes the keys of
 * its mappings to a card_access. The direct one lets card_reader open the card, follow the output
 * and describe the buffer, then maps what is not held yet. place_scanout() turns a buffer's
 * description into a layout and byte range, or a refusal, and runs on both sides of that
 * interface. Kernel handles must stay open until mmap() is done; mappings must go before the
 * card's file can really close.
 */
#include "capture/drm_scanout.hpp"

#include <drm.h>
#include <drm_fourcc.h>
#include <drm_mode.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "capture/checked_size.hpp"
#include "capture/drm_outputs.hpp"
#include "capture/plane_scanout.hpp"
#include "capture/scanout_formats.hpp"
#include "capture/tiled_pixels.hpp"

namespace fbmirror {

namespace {

const std::string refusal = "fbmirror: unsupported scanout: ";

std::string num(uint64_t value) {
    return std::to_string(value);
}

// One row for each pixel format read as packed RGB. A channel is its lowest bit and its width, so
// {11, 5} for red in RGB565 means bits 11 to 15.
struct served_format {
    uint32_t fourcc;
    const char* name;
    uint32_t bytes_per_pixel;
    channel red, green, blue;  // bit positions in the little-endian pixel value
};

// The A and X variants share their channel positions: alpha is not extracted, and an ARGB buffer
// is read as if it were opaque.
constexpr served_format served_formats[] = {
    {DRM_FORMAT_XRGB8888, "XRGB8888", 4, {16, 8}, {8, 8}, {0, 8}},
    {DRM_FORMAT_ARGB8888, "ARGB8888", 4, {16, 8}, {8, 8}, {0, 8}},
    {DRM_FORMAT_XBGR8888, "XBGR8888", 4, {0, 8}, {8, 8}, {16, 8}},
    {DRM_FORMAT_ABGR8888, "ABGR8888", 4, {0, 8}, {8, 8}, {16, 8}},
    {DRM_FORMAT_RGB888, "RGB888", 3, {16, 8}, {8, 8}, {0, 8}},
    {DRM_FORMAT_BGR888, "BGR888", 3, {0, 8}, {8, 8}, {16, 8}},
    {DRM_FORMAT_RGB565, "RGB565", 2, {11, 5}, {5, 6}, {0, 5}},
    {DRM_FORMAT_BGR565, "BGR565", 2, {0, 5}, {5, 6}, {11, 5}},
};

// Expects the code without DRM_FORMAT_BIG_ENDIAN, since the table holds plain codes; callers mask
// that bit off first. Null means the format is not in the table.
const served_format* find_format(uint32_t fourcc) {
    for (const auto& f : served_formats) {
        if (f.fourcc == fourcc) {
            return &f;
        }
    }
    return nullptr;
}

std::string served_list() {
    std::string list;
    for (const auto& f : served_formats) {
        list += (list.empty() ? "" : ", ") + std::string(f.name);
    }
    return list;
}

std::string hex(uint64_t value, int digits) {
    // Room for "0x", the 16 digits of a full 64-bit modifier and the terminating zero: 2 + 16 + 1
    // = 19.
    char text[19];
    std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

constexpr bool host_little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Repeats a call that a signal interrupted or that the kernel asked to have tried again, so
// callers see real failures only. errno is that of the last attempt.
int drm_ioctl(int fd, unsigned long request, void* arg) {
    int result;
    do {
        result = ::ioctl(fd, request, arg);
    } while (result == -1 && (errno == EINTR || errno == EAGAIN));
    return result;
}

// Copies the handles as plain numbers. Whoever receives the buffer has to close them through
// card_reader::release().
scanout_buffer from_kernel(const drm_mode_fb_cmd2& fb) {
    scanout_buffer b;
    b.fb_id = fb.fb_id;
    b.width = fb.width;
    b.height = fb.height;
    b.fourcc = fb.pixel_format;
    b.flags = fb.flags;
    for (size_t i = 0; i < 4; ++i) {
        b.handles[i] = fb.handles[i];
        b.pitches[i] = fb.pitches[i];
        b.offsets[i] = fb.offsets[i];
        b.modifiers[i] = fb.modifier[i];
    }
    return b;
}

// The value of the property named `name` of a mode object, or nothing when it has none.
std::optional<uint64_t> property_value(int fd, uint32_t object_id, uint32_t object_type,
                                       const char* name) {
    // The kernel is asked for the count first and for the contents second. If the count differs
    // the arrays may be incomplete, so the pair of calls is repeated, at most four times.
    for (int attempt = 0; attempt < 4; ++attempt) {
        drm_mode_obj_get_properties props{};
        props.obj_id = object_id;
        props.obj_type = object_type;
        if (drm_ioctl(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &props) != 0) {
            return std::nullopt;
        }
        std::vector<uint32_t> ids(props.count_props);
        std::vector<uint64_t> values(props.count_props);
        const uint32_t count = props.count_props;
        props.props_ptr = reinterpret_cast<uintptr_t>(ids.data());
        props.prop_values_ptr = reinterpret_cast<uintptr_t>(values.data());
        if (drm_ioctl(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &props) != 0) {
            return std::nullopt;
        }
        if (props.count_props != count) {
            continue;  // changed between the two calls
        }
        for (uint32_t i = 0; i < count; ++i) {
            // The ids come without names, so each property is looked up until one matches. The
            // comparison is bounded by the size of the kernel's fixed name array.
            drm_mode_get_property prop{};
            prop.prop_id = ids[i];
            if (drm_ioctl(fd, DRM_IOCTL_MODE_GETPROPERTY, &prop) == 0 &&
                std::strncmp(prop.name, name, sizeof prop.name) == 0) {
                return values[i];
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// The ids an object list ioctl returns, asked twice: once for the count, once for the ids.
template <typename Query>
std::vector<uint32_t> id_list(Query query) {
    // Returns an empty list when a query fails, when the card has none of these objects, and when
    // the count keeps changing through four attempts. Callers cannot tell these cases apart.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const auto count = query(nullptr, 0);
        if (!count) {
            return {};
        }
        std::vector<uint32_t> ids(*count);
        const auto again = query(ids.data(), *count);
        // Only an unchanged count proves the list complete. If 3 ids were counted and a hotplug
        // makes it 4, the array was too small and both questions are asked again.
        if (again && *again == *count) {
            return ids;
        }
    }
    return {};
}

}  // namespace

std::string fourcc_text(uint32_t fourcc) {
    std::string code;
    for (int i = 0; i < 4; ++i) {
        // The first character sits in the lowest byte: 0x34325258 gives 0x58, 0x52, 0x32, 0x34,
        // which reads "XR24". The big-endian flag is the top bit and would spoil the fourth
        // character, so it is masked off and spelled out after the code.
        const char c = static_cast<char>((fourcc & ~DRM_FORMAT_BIG_ENDIAN) >> (8 * i));
        // Spaces, control bytes and bytes above ASCII become '?', so the text can go into a log
        // line whatever the code holds.
        code += c > 0x20 && c < 0x7f ? c : '?';
    }
    return code + ((fourcc & DRM_FORMAT_BIG_ENDIAN) ? " big-endian" : "");
}

std::string format_name(uint32_t fourcc) {
    const served_format* f = find_format(fourcc & ~DRM_FORMAT_BIG_ENDIAN);
    if (f == nullptr && is_yuv_format(fourcc)) {
        return yuv_format_name(fourcc) + ((fourcc & DRM_FORMAT_BIG_ENDIAN) ? " big-endian" : "");
    }
    if (f == nullptr) {
        return fourcc_text(fourcc);
    }
    return std::string(f->name) + ((fourcc & DRM_FORMAT_BIG_ENDIAN) ? " big-endian" : "");
}

// Works from its arguments alone, without asking the card, so the same buffer, area and colour
// give the same answer in card_reader and in drm_scanout. The string alternative is a complete
// refusal line for the user. The order of the checks matters: later arithmetic relies on the
// format, tiling and area having been accepted.
std::variant<scanout_placement, std::string> place_scanout(const scanout_buffer& buffer,
                                                           const scanout_area& area,
                                                           const plane_colour& colour) {
    const uint32_t fourcc = buffer.fourcc & ~DRM_FORMAT_BIG_ENDIAN;
    if (is_yuv_format(buffer.fourcc)) {
        return place_yuv(buffer, area, colour);
    }
    const served_format* format = find_format(fourcc);
    if (format == nullptr) {
        return refusal + "format=" + fourcc_text(buffer.fourcc) + " (" + hex(buffer.fourcc, 8) +
               "; served are the single-plane RGB formats " + served_list() + " and " +
               yuv_format_list() + ")";
    }
    // The RGB formats of the table keep all their bytes in plane 0. A pitch or handle in a further
    // plane means extra data that this layout could not describe.
    for (size_t plane = 1; plane < 4; ++plane) {
        if (buffer.pitches[plane] != 0 || buffer.handles[plane] != 0) {
            return refusal + "format=" + fourcc_text(buffer.fourcc) + " with a plane " +
                   num(plane) + " (only single-plane buffers are served)";
        }
    }
    const std::optional<tiling> tiles = tiling_of(modifier_of(buffer));
    if (!tiles) {
        return *unreadable_modifier(buffer);
    }
    const uint32_t bpp = format->bytes_per_pixel;
    if (*tiles != tiling::none && bpp != 4) {
        return refusal + "format=" + format_name(buffer.fourcc) +
               " with modifier=" + hex(modifier_of(buffer), 16) + " (" +
               modifier_name(modifier_of(buffer)) +
               "; tiled buffers are read in the 32-bit formats)";
    }
    const bool stored_little_endian = (buffer.fourcc & DRM_FORMAT_BIG_ENDIAN) == 0;
    // Copied out of the table because the byte order correction below changes the offsets for this
    // buffer only.
    channel channels[3] = {format->red, format->green, format->blue};
    if (stored_little_endian != host_little_endian) {
        // The scan reads pixels in host order: whole bytes trade places, split ones cannot.
        if (bpp == 2) {
            return refusal + "format=" + format_name(buffer.fourcc) +
                   " in the other byte order than this machine's (served in its own only)";
        }
        // Reversing the bytes of a pixel moves a whole-byte channel to the mirrored position. With
        // 4 bytes, red at bit 16 goes to 8 * 3 - 16 = 8 and blue at 0 goes to 24; with 3 bytes,
        // red goes to 8 * 2 - 16 = 0.
        for (auto& c : channels) {
            c.offset = 8 * (bpp - 1) - c.offset;
        }
    }
    if (std::string why = area_refusal(buffer, area); !why.empty()) return why;
    const uint64_t pitch = buffer.pitches[0];
    // The product is taken in 64 bits, since a large 32-bit width times 4 could wrap and let a
    // short pitch pass.
    if (pitch < uint64_t{buffer.width} * bpp) {
        return refusal + "pitch=" + num(pitch) + " is shorter than a row of " + num(buffer.width) +
               " pixels of " + num(bpp) + " bytes";
    }
    if (*tiles != tiling::none) {
        // In a tiled buffer the pitch covers a row of tiles, so a row has to end on a tile
        // boundary for the address of the next one to be computable.
        const uint32_t tile_row = shape_of(*tiles).width_bytes;
        if (pitch % tile_row != 0 || pitch > UINT32_MAX) {
            return refusal + "pitch=" + num(pitch) + " of a " + modifier_name(modifier_of(buffer)) +
                   " buffer is not a whole number of tiles of " + num(tile_row) + " bytes";
        }
        // The pitch is below 2^32 here: it fits a size_t on every board.
        const auto end = mul_add(1, tiled_size(*tiles, static_cast<size_t>(pitch), buffer.height),
                                 buffer.offsets[0]);
        scanout_placement placed;
        placed.layout = {area.width,  area.height, bpp,        static_cast<size_t>(pitch),
                         channels[0], channels[1], channels[2]};
        placed.layout.format = pixel_format::tiled;
        placed.layout.tiles = *tiles;
        // Neighbouring pixels of a tiled buffer are not neighbouring bytes, so the area's corner
        // cannot be folded into first_byte as in the linear case. The view starts at the buffer
        // and carries the corner as an origin.
        placed.layout.origin_x = area.x;
        placed.layout.origin_y = area.y;
        placed.first_byte = buffer.offsets[0];
        placed.map_size = end.value_or(0);
        return placed;
    }
    // The last row counts up to its final pixel, not up to the pitch. For 1920x1080 at 4 bytes
    // with pitch 8192 and offset 0, row_end is 7680 and map_size is 8192 * 1079 + 7680 = 8846848.
    const auto row_end = mul_add(buffer.width, bpp, buffer.offsets[0]);
    const auto map_size = mul_add(pitch, buffer.height - 1, row_end.value_or(0));
    // The byte of the area's top left pixel: with pitch 7680, 4 bytes a pixel, offset 0 and an
    // area at x 100, y 50, it is 7680 * 50 + 400 = 384400.
    const auto first = mul_add(pitch, area.y, uint64_t{area.x} * bpp + buffer.offsets[0]);
    // An overflowed row_end went into map_size as 0, so map_size can look valid on its own. All
    // three have to be tested.
    if (!row_end || !map_size || !first) {
        return refusal + "pitch=" + num(pitch) + ", offset=" + num(buffer.offsets[0]) +
               " (the buffer's size overflows)";
    }
    scanout_placement placed;
    placed.layout = {area.width,  area.height, bpp,        static_cast<size_t>(pitch),
                     channels[0], channels[1], channels[2]};
    placed.first_byte = *first;
    placed.map_size = *map_size;
    return placed;
}

// On success the caller owns the descriptor. On failure the result is -1 and *failed names the
// call, for a message built together with errno.
int open_card_read_only(const char* path, const char** failed) {
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        *failed = "open";
        return -1;
    }
    // The kernel makes the first opener of a card its master; a master kept here would keep the
    // device's own UI from becoming one. EINVAL, or EACCES for a caller without CAP_SYS_ADMIN
    // that never was master: not master, nothing to drop.
    if (drm_ioctl(fd.get(), DRM_IOCTL_DROP_MASTER, nullptr) != 0 && errno != EINVAL &&
        errno != EACCES) {
        *failed = "DRM_IOCTL_DROP_MASTER";
        return -1;
    }
    // Without the release the descriptor would be closed as the local owner goes out of scope.
    return fd.release();
}

// Prefers the primary plane that is on the CRTC now and falls back to the first primary that could
// drive it. 0 means there is none.
uint32_t primary_plane_of(const std::vector<plane_description>& planes, uint32_t crtc_id,
                          uint32_t crtc_index) {
    uint32_t fallback = 0;
    for (const plane_description& plane : planes) {
        // possible_crtcs has one bit for each place in the card's CRTC list, not for each id:
        // index 1 is tested with 0x2. The range test comes first because shifting a 32-bit value
        // by 32 or more is undefined.
        if (crtc_index >= 32 || !(plane.possible_crtcs & (1u << crtc_index)) || !plane.primary) {
            continue;
        }
        if (plane.crtc_id == crtc_id) {
            return plane.plane_id;
        }
        if (fallback == 0) {
            fallback = plane.plane_id;
        }
    }
    return fallback;
}

// Returns errno instead of throwing, because a framebuffer that has just been removed is an
// ordinary event for look_crtc(). On success `out` holds newly made handles that the caller must
// release.
int describe_fb(int card_fd, uint32_t fb_id, scanout_buffer& out) {
    drm_mode_fb_cmd2 fb{};
    fb.fb_id = fb_id;
    if (drm_ioctl(card_fd, DRM_IOCTL_MODE_GETFB2, &fb) != 0) {
        return errno;
    }
    out = from_kernel(fb);
    return 0;
}

namespace {

// DRM_CLIENT_CAP_CURSOR_PLANE_HOTSPOT, which older uapi headers do not have.
constexpr uint64_t cursor_plane_hotspot_cap = 6;

// A failed reopen waits this long, twice as long after every further one, up to the maximum.
constexpr std::chrono::milliseconds first_back_off{50};
// With a first wait of 50 ms the waits run 50, 100, 200, 400, 800 and then stay at 1000, as 1600
// is capped.
constexpr std::chrono::milliseconds max_back_off{1000};

// The value of a plane's "type" enum property for a primary plane (Overlay 0, Primary 1,
// Cursor 2): part of the kernel's interface, though no uapi header names it.
constexpr uint64_t primary_plane = 1;

bool holds(const held_keys& held, uint64_t key) {
    return std::find(held.begin(), held.end(), key) != held.end();
}

// Reads and maps the card in this process. Mappings are handed over in `fresh`: slot 0 for the
// main buffer, slot 1 + i for state.others[i]. A slot left empty tells the caller to use the
// mapping it already holds under that key.
class direct_access final : public card_access {
public:
    direct_access(std::string path, std::string output)
        : reader_(std::move(path), std::move(output)) {}

    look_result look(scanout_state& state, const held_keys& held,
                     fresh_mappings& fresh) override {
        const look_result result = reader_.look(state);
        if (result != look_result::shown) {
            return result;
        }
        if (!holds(held, state.key)) {
            // std::get cannot fail here: card_reader placed the same buffer, area and colour
            // during the look and throws on a refusal.
            const auto placed =
                std::get<scanout_placement>(place_scanout(state.buffer, state.area, state.colour));
            fresh[0] = reader_.map_new(state, placed.map_size);
        }
        // The handles are needed until map_new() is done, and a mapping outlives them. Clearing
        // the numbers afterwards keeps anyone from using or closing a handle that no longer
        // exists.
        reader_.release(state.buffer);
        state.buffer.handles = {};
        for (uint32_t i = 0; i < state.other_count; ++i) {
            other_plane& o = state.others[i];
            // Planes left out of the picture are never mapped, and those already held are not
            // mapped twice.
            if (o.why == left_out::no && !holds(held, o.key)) {
                fresh[1 + i] = reader_.map_other(o, plane_map_size(o.buffer));
            }
        }
        reader_.release_others(state);
        return result;
    }

private:
    card_reader reader_;
};

}  // namespace

std::unique_ptr<card_access> direct_card_access(std::string path, std::string output) {
    return std::make_unique<direct_access>(std::move(path), std::move(output));
}

card_reader::card_reader(std::string path, std::string output)
    : path_(std::move(path)),
      output_(std::move(output)),
      colour_reader_(std::make_unique<plane_colour_reader>()),
      plane_reader_(std::make_unique<plane_property_reader>()) {}

card_reader::~card_reader() {
    close();
}

// Reads errno at the time of the call, so nothing that may change it can come between the failed
// call and this one.
void card_reader::fail(const std::string& call) const {
    throw display_error("fbmirror: " + path_ + ": " + call + ": " + std::strerror(errno));
}

// Opens the card and settles which connector, CRTC and primary plane to follow. True means all
// three are known; false means the output has nothing to show yet and the card is closed again
// with a new waiting time. Refusals and failed calls throw.
bool card_reader::open() {
    const char* failed = nullptr;
    fd_.reset(open_card_read_only(path_.c_str(), &failed));
    if (!fd_.valid()) {
        throw display_error("fbmirror: " + path_ + ": " + failed + ": " + std::strerror(errno));
    }
    const int fd = fd_.get();
    // Without it the primary planes are not listed, and their "type" is what finds them.
    drm_set_client_cap cap{DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1};
    if (drm_ioctl(fd, DRM_IOCTL_SET_CLIENT_CAP, &cap) != 0) {
        fail("DRM_CLIENT_CAP_UNIVERSAL_PLANES");
    }
    // The planes' SRC_*, CRTC_* and FB_ID are atomic properties, given only to a file that asks
    // for them (no master needed); a card without atomic support shows its primary alone.
    drm_set_client_cap atomic{DRM_CLIENT_CAP_ATOMIC, 1};
    atomic_ = drm_ioctl(fd, DRM_IOCTL_SET_CLIENT_CAP, &atomic) == 0;
    // Since Linux 6.8 a virtual card (virtio-gpu, vmwgfx, qxl) lists its cursor plane to an
    // atomic file only when it says it knows of the hotspot; the image's corner stays at
    // CRTC_X/Y either way. Older kernels refuse the cap: nothing is lost there.
    drm_set_client_cap hotspot{cursor_plane_hotspot_cap, 1};
    if (atomic_) drm_ioctl(fd, DRM_IOCTL_SET_CLIENT_CAP, &hotspot);
    plane_reader_->forget();

    const auto crtcs =
        id_list([fd, this](uint32_t* ids, uint32_t count) -> std::optional<uint32_t> {
            drm_mode_card_res res{};
            res.crtc_id_ptr = reinterpret_cast<uintptr_t>(ids);
            res.count_crtcs = count;
            if (drm_ioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0) {
                fail("DRM_IOCTL_MODE_GETRESOURCES");
            }
            return res.count_crtcs;
        });
    if (crtcs.empty()) {
        throw display_error(refusal + path_ + " has no CRTC (not a display controller)");
    }
    // Kept because read_output() needs the list again on every look.
    crtcs_ = crtcs;
    const std::vector<output_description> outputs = read_outputs(fd, path_);
    // Until the wanted output has been seen connected, an unplugged one is refused as a start-up
    // mistake. After that the same state is only a wait.
    const output_choice choice = choose_output(outputs, output_, path_, !seen_connected_);
    if (choice.what == output_choice::kind::refused) {
        throw display_error(choice.line);
    }
    // Done before the waiting case returns, so that look() can report a named output and whether
    // it is plugged in even while nothing is shown on it.
    for (const output_description& o : outputs) {
        if (!output_.empty() && o.name == output_) {
            served_ = o.name;
            served_connected_ = o.connected;
            seen_connected_ = seen_connected_ || o.connected;
        }
    }
    if (choice.what == output_choice::kind::waiting) {
        // Nothing is shown on it: no client and no console, or the output is off. Try again later.
        close();
        return false;
    }
    const output_description& chosen = outputs[choice.index];
    served_ = chosen.name;
    served_connected_ = true;
    connector_id_ = chosen.connector_id;
    crtc_id_ = chosen.crtc_id;
    const uint32_t crtc_index = chosen.crtc_index;

    const auto planes =
        id_list([fd, this](uint32_t* ids, uint32_t count) -> std::optional<uint32_t> {
            drm_mode_get_plane_res res{};
            res.plane_id_ptr = reinterpret_cast<uintptr_t>(ids);
            res.count_planes = count;
            if (drm_ioctl(fd, DRM_IOCTL_MODE_GETPLANERESOURCES, &res) != 0) {
                fail("DRM_IOCTL_MODE_GETPLANERESOURCES");
            }
            return res.count_planes;
        });
    std::vector<plane_description> described;
    for (uint32_t id : planes) {
        drm_mode_get_plane plane{};
        plane.plane_id = id;
        // A plane that cannot be described is passed over; the search goes on with the others.
        if (drm_ioctl(fd, DRM_IOCTL_MODE_GETPLANE, &plane) != 0) {
            continue;
        }
        const auto type = property_value(fd, id, DRM_MODE_OBJECT_PLANE, "type");
        // property_value() may return nothing, which never equals primary_plane, so a plane
        // without a readable type counts as not primary.
        described.push_back({id, plane.crtc_id, plane.possible_crtcs, type == primary_plane});
    }
    plane_id_ = primary_plane_of(described, crtc_id_, crtc_index);
    plane_ids_ = planes;
    if (plane_id_ == 0) {
        throw display_error(refusal + path_ + " has no primary plane for CRTC " + num(crtc_id_));
    }
    // A successful open ends the series of waits: the next close() starts again at the shortest
    // one.
    back_off_ = std::chrono::milliseconds{0};
    return true;
}

// Also sets the earliest time of the next open, doubling the wait on each close() that no
// successful open() came between.
void card_reader::close() {
    // Every mapping holds the card's file open as well.
    kept_ = {};
    fd_.reset();
    connector_id_ = 0;
    back_off_ = back_off_.count() == 0 ? first_back_off : std::min(back_off_ * 2, max_back_off);
    next_open_ = std::chrono::steady_clock::now() + back_off_;
}

// Planes may share one buffer object, and the kernel then reports the same handle for each. Only
// its first appearance is closed: {5, 5, 0, 0} closes 5 once, where a second close would fail and
// throw. Zero marks an unused entry.
void card_reader::release(const scanout_buffer& buffer) {
    for (size_t i = 0; i < buffer.handles.size(); ++i) {
        const uint32_t handle = buffer.handles[i];
        if (handle == 0 || std::find(buffer.handles.begin(), buffer.handles.begin() + i, handle) !=
                               buffer.handles.begin() + i) {
            continue;
        }
        drm_gem_close close{handle, 0};
        // Each GETFB2 made new handles: left open, they would hold every buffer ever shown.
        if (drm_ioctl(fd_.get(), DRM_IOCTL_GEM_CLOSE, &close) != 0) {
            fail("DRM_IOCTL_GEM_CLOSE");
        }
    }
}

look_result card_reader::look(scanout_state& state) {
    // The output's name and state are filled in afterwards because look_crtc() resets the whole
    // state on its way, and they are wanted for every result, also when nothing is shown.
    const look_result result = look_crtc(state);
    std::snprintf(state.output, sizeof state.output, "%s", served_.c_str());
    state.output_connected = served_connected_;
    return result;
}

// Asks about the one connector being served and compares its CRTC with the one found at open(). A
// connected output that is switched off counts as gone, just like an unplugged one.
card_reader::output_now card_reader::where_is_output() {
    output_description now;
    if (!read_output(fd_.get(), connector_id_, crtcs_, now)) {
        return output_now::gone;
    }
    served_connected_ = now.connected;
    if (!now.connected || !now.active) {
        return output_now::gone;
    }
    return now.crtc_id == crtc_id_ ? output_now::here : output_now::moved;
}

// Uses the open card when there is one. Otherwise it opens the card for this call alone and closes
// it on return, leaving the back-off and the served output untouched. why_not is emptied unless
// the choice is a refusal.
std::vector<output_description> card_reader::outputs(std::string& why_not) {
    unique_fd opened;
    int fd = fd_.get();
    if (!fd_.valid()) {
        const char* failed = nullptr;
        opened.reset(open_card_read_only(path_.c_str(), &failed));
        if (!opened.valid()) {
            throw display_error("fbmirror: " + path_ + ": " + failed + ": " + std::strerror(errno));
        }
        fd = opened.get();
    }
    std::vector<output_description> list = read_outputs(fd, path_);
    const output_choice choice = choose_output(list, output_, path_, !seen_connected_);
    why_not = choice.what == output_choice::kind::refused ? choice.line : "";
    return list;
}

// One ioctl that makes no handles, so nothing has to be released. 0 stands for no open card, no
// plane, a failed call and a plane without a framebuffer alike.
uint32_t card_reader::plane_fb() {
    if (!fd_.valid() || plane_id_ == 0) {
        return 0;
    }
    drm_mode_get_plane plane{};
    plane.plane_id = plane_id_;
    return drm_ioctl(fd_.get(), DRM_IOCTL_MODE_GETPLANE, &plane) == 0 ? plane.fb_id : 0;
}

// With the result `shown`, state.buffer still has its open handles: the caller maps what it needs
// and then releases them. Every other way out leaves no handle open.
look_result card_reader::look_crtc(scanout_state& state) {
    if (!fd_.valid()) {
        // While the card is closed, looks before next_open_ cost no system call on it.
        if (std::chrono::steady_clock::now() < next_open_ || !open()) {
            return look_result::nothing;
        }
    }
    if (const output_now now = where_is_output(); now != output_now::here) {
        // Unplugged or off (the client gone, too): nothing to show, and the card closed so that
        // the kernel can bring the console back. Driven by another CRTC: found again at once.
        close();
        if (now == output_now::gone) {
            return look_result::nothing;
        }
        // The close() above started a wait meant for outputs that are gone. This one only moved to
        // another CRTC, so the wait is cleared and the card opened at once.
        back_off_ = std::chrono::milliseconds{0};
        if (!open()) {
            return look_result::nothing;
        }
    }
    drm_mode_crtc crtc{};
    crtc.crtc_id = crtc_id_;
    if (drm_ioctl(fd_.get(), DRM_IOCTL_MODE_GETCRTC, &crtc) != 0) {
        fail("DRM_IOCTL_MODE_GETCRTC");
    }
    if (crtc.fb_id == 0 || !crtc.mode_valid) {
        // The client is gone and the console comes back only once no file of the card is open.
        close();
        return look_result::nothing;
    }
    const scanout_area area{crtc.x, crtc.y, crtc.mode.hdisplay, crtc.mode.vdisplay};
    // Every look asks what the fb id names now, even an id it saw before: the kernel gives a
    // removed fb's id to the next fb at once, so a client that reallocates its buffers shows a
    // new buffer under an old id. The buffer's mmap offset tells a new one from a mapped one.
    scanout_buffer buffer;
    const int error = describe_fb(fd_.get(), crtc.fb_id, buffer);
    // The framebuffer was removed between GETCRTC and GETFB2, as happens when a client changes
    // buffers. The next look will find its successor.
    if (error == ENOENT) {
        return look_result::again;
    }
    if (error != 0) {
        // describe_fb() returned the error as a value, and fail() takes it from errno.
        errno = error;
        fail("DRM_IOCTL_MODE_GETFB2");
    }
    if (unreadable_modifier(buffer)) {
        // Nothing of it can be shown: described, not mapped.
        release(buffer);
        state = {};
        state.crtc_id = crtc_id_;
        state.plane_id = plane_id_;
        state.area = area;
        state.buffer = buffer;
        state.buffer.handles = {};
        return look_result::unreadable;
    }
    // Only YUV needs the plane's colour properties, so RGB buffers are spared the extra ioctls.
    const plane_colour colour =
        is_yuv_format(buffer.fourcc) ? colour_reader_->read(fd_.get(), plane_id_) : plane_colour{};
    auto placed = place_scanout(buffer, area, colour);
    if (auto* refused = std::get_if<std::string>(&placed)) {
        release(buffer);
        throw display_error(*refused);
    }
    // GETFB2 succeeds without the privilege but leaves the handles at 0, so the missing right
    // shows up here and not as a failed call.
    if (buffer.handles[0] == 0) {
        throw display_error("fbmirror: " + path_ + ": no buffer handle for fb " +
                            num(buffer.fb_id) + " (format " + format_name(buffer.fourcc) +
                            "): reading another program's scanout needs CAP_SYS_ADMIN");
    }
    // Asks for the buffer's mmap offset without mapping anything. It serves as the key that tells
    // whether a mapping is already held.
    drm_mode_map_dumb dumb{};
    dumb.handle = buffer.handles[0];
    if (drm_ioctl(fd_.get(), DRM_IOCTL_MODE_MAP_DUMB, &dumb) != 0) {
        // release() makes ioctls of its own that could overwrite the errno to be reported.
        const int map_error = errno;
        release(buffer);
        errno = map_error;
        fail("DRM_IOCTL_MODE_MAP_DUMB of fb " + num(buffer.fb_id));
    }
    state = {};
    state.crtc_id = crtc_id_;
    state.plane_id = plane_id_;
    state.area = area;
    state.buffer = buffer;
    state.key = dumb.offset;
    state.colour = colour;
    read_planes(state);
    return look_result::shown;
}

read_only_mapping card_reader::map_new(const scanout_state& state, uint64_t size) {
    // The buffer's mmap offset is a 64-bit cookie, whatever this machine's off_t. mmap() is
    // allowed only while this file holds a handle of the buffer.
    const bool fits = size <= SIZE_MAX && state.key <= uint64_t{INT64_MAX};
    // The 64-bit variant keeps the offset whole where off_t has 32 bits. The mapping is read-only
    // and shared, so it shows what the client draws later.
    void* data = fits ? ::mmap64(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED,
                                 fd_.get(), static_cast<off64_t>(state.key))
                      : MAP_FAILED;
    if (data == MAP_FAILED) {
        // When the size or offset does not fit, mmap() was never called and errno would be stale,
        // so EOVERFLOW is reported in its place.
        const int error = fits ? errno : EOVERFLOW;
        release(state.buffer);
        errno = error;
        fail("mmap of fb " + num(state.buffer.fb_id));
    }
    return read_only_mapping(data, static_cast<size_t>(size));
}

// Returns a mapping from the small cache, or maps the buffer into the least recently used slot.
// The pointer is good until that slot goes to another buffer or close() empties the cache.
const uint8_t* card_reader::map_kept(const scanout_state& state, uint64_t size) {
    ++uses_;
    kept_mapping* oldest = &kept_[0];
    for (auto& m : kept_) {
        // A mapping under the right key but shorter than `size` is not used, since reading to the
        // end would run past it.
        if (m.map.data() != nullptr && m.key == state.key && m.map.size() >= size) {
            m.last_use = uses_;
            return m.map.data();
        }
        if (m.last_use < oldest->last_use) {
            oldest = &m;
        }
    }
    // If map_new() throws, the slot still has its old mapping together with its old key.
    oldest->map = map_new(state, size);
    oldest->key = state.key;
    oldest->last_use = uses_;
    return oldest->map.data();
}

drm_scanout::drm_scanout(std::string path, std::unique_ptr<card_access> access)
    : path_(std::move(path)), access_(std::move(access)) {
    // The first look maps what the card shows now.
    refresh();
}

drm_scanout::~drm_scanout() {
    cache_ = {};
}

// One pass: look at the card, take over new mappings, and tell the caller whether the view stayed,
// moved to another buffer or changed its layout. Errors of the card and refusals leave as
// display_error.
display_change drm_scanout::refresh() {
    held_keys held{};
    // The first half of `held` lists the main buffers and the second half the other planes, with 0
    // for an empty slot. The shared index needs both caches to have the same length.
    for (size_t i = 0; i < cache_.size(); ++i) {
        held[i] = cache_[i].map.data() != nullptr ? cache_[i].key : 0;
        held[cache_.size() + i] = other_cache_[i].map.data() != nullptr ? other_cache_[i].key : 0;
    }
    scanout_state state;
    fresh_mappings fresh;
    const look_result result = access_->look(state, held, fresh);
    follow_output(state);
    // The earlier view and its mappings stay as they are until the next pass.
    if (result == look_result::again) {
        return display_change::none;
    }
    if (result == look_result::nothing) {
        // The mappings would keep the card's file open and the console away. view_ may still point
        // into one of them, so show_blank() has to follow at once to point it at black memory.
        cache_ = {};
        other_cache_ = {};
        return show_blank();
    }
    blank_ = false;
    if (result == look_result::unreadable) {
        const auto why = unreadable_modifier(state.buffer);
        return show_black(
            state, why ? *why : "fbmirror: unsupported scanout of fb " + num(state.buffer.fb_id));
    }
    // Once a readable buffer is shown, the same reason is worth a new line if it comes back later.
    said_.clear();
    auto placed = place_scanout(state.buffer, state.area, state.colour);
    if (auto* refused = std::get_if<std::string>(&placed)) {
        throw display_error(*refused);
    }
    scanout_placement placement = std::get<scanout_placement>(placed);
    // A copy holds just the visible area with its rows packed. For 1920x1080 at 4 bytes the stride
    // is 7680 even if the card's pitch is 8192, the first pixel is at byte 0 and the size is
    // 8294400.
    if (state.copied) {
        placement.layout.stride = size_t{placement.layout.width} * placement.layout.bytes_per_pixel;
        placement.first_byte = 0;
        placement.map_size = uint64_t{placement.layout.stride} * placement.layout.height;
    }
    ++uses_;
    mapping* m = nullptr;
    // A new mapping takes the least recently used slot. Without one, the buffer must already be in
    // the cache under its key.
    if (fresh[0].data() != nullptr) {
        m = &cache_[0];
        for (auto& c : cache_) {
            if (c.last_use < m->last_use) {
                m = &c;
            }
        }
        m->map = std::move(fresh[0]);
        m->key = state.key;
    } else {
        for (auto& c : cache_) {
            if (c.map.data() != nullptr && c.key == state.key) {
                m = &c;
            }
        }
    }
    // Checked before any pixel is read: a view past the end of the mapping would crash the
    // process.
    if (m == nullptr || m->map.size() < placement.map_size) {
        throw display_error("fbmirror: " + path_ + ": no mapping of fb " + num(state.buffer.fb_id) +
                            " that holds its " + num(placement.map_size) + " bytes");
    }
    m->last_use = uses_;

    return show(compose(m->map.data(), {m->map.data() + placement.first_byte, placement.layout},
                        state, fresh),
                state);
}

// Stands in for a buffer whose modifier cannot be read, at the size of the visible area, so that
// viewers keep the right geometry.
display_change drm_scanout::show_black(const scanout_state& state, const std::string& why) {
    const scanout_area& area = state.area;
    if (why != said_) {
        // Said once for each buffer that cannot be read, not on every pass it stays on show.
        const std::string line = why + "\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        said_ = why;
    }
    frame_layout black{std::min(area.width, max_frame_side),
                       std::min(area.height, max_frame_side),
                       4,
                       size_t{std::min(area.width, max_frame_side)} * 4,
                       {16, 8},
                       {8, 8},
                       {0, 8}};
    // A mode with a zero side would give an empty frame, so the smallest possible one, 1x1, is
    // used.
    if (black.width == 0 || black.height == 0) black.width = black.height = 1;
    const size_t bytes = black.stride * black.height;
    // Only zeros are ever written to black_, so a buffer of the right size is black already.
    // Keeping it also keeps its address, which lets show() report no change while the same black
    // frame stays.
    if (black_.size() != bytes) black_.assign(bytes, 0);
    // Nothing of the card's stays mapped while it is on show.
    cache_ = {};
    other_cache_ = {};
    return show({black_.data(), black}, state);
}

display_change drm_scanout::show_blank() {
    if (view_.first_byte == nullptr || blank_) {
        // Nothing shown yet (the server waits for a picture before it listens), or black already.
        return display_change::none;
    }
    // Keeping the last layout where possible means a picture that goes away is a change of page
    // and not of mode.
    frame_layout layout = view_.layout;
    // Zero bytes are black in RGB but green in YUV, and a tiled layout would need a size in whole
    // tiles. Both are replaced by a plain 32-bit layout of the same width and height.
    const bool zero_is_black = layout.format == pixel_format::packed_rgb &&
                               layout.tiles == tiling::none && layout.yuv == yuv_layout::none;
    if (!zero_is_black) {
        layout = {layout.width, layout.height, 4,     size_t{layout.width} * 4,
                  {16, 8},      {8, 8},        {0, 8}};
    }
    const size_t bytes = layout.stride * layout.height;
    if (black_.size() != bytes) black_.assign(bytes, 0);
    const frame_view before = view_;
    view_ = {black_.data(), layout};
    blank_ = true;
    return same_layout(before.layout, layout) ? display_change::page : display_change::mode;
}

// Writes a line only when the output already being followed changes its connection. The first
// output seen, or a switch to another name, is recorded silently.
void drm_scanout::follow_output(const scanout_state& state) {
    // The length is bounded by the array, so a name that fills it without a terminating zero is
    // still read correctly.
    const std::string name(state.output, strnlen(state.output, sizeof state.output));
    if (name.empty()) return;
    if (name == output_ && state.output_connected != output_connected_) {
        const std::string line =
            "fbmirror: output " + name +
            (state.output_connected ? " is connected again"
                                    : " is disconnected; the viewers see black until it is back") +
            "\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    }
    output_ = name;
    output_connected_ = state.output_connected;
}

// Makes `next` the current view and works out the change from the address and layout alone. `none`
// therefore means the same memory in the same layout; the pixels in it may well have changed.
display_change drm_scanout::show(const frame_view& next, const scanout_state& state) {
    const frame_view before = view_;
    view_ = next;
    state_ = state;
    if (before.first_byte == nullptr || !same_layout(before.layout, view_.layout)) {
        // For the very first picture there is no earlier address, but the layout is still compared
        // with the one view_ started with: equal gives `page`, different gives `mode`.
        return before.first_byte == nullptr && same_layout(before.layout, view_.layout)
                   ? display_change::page
                   : display_change::mode;
    }
    return before.first_byte == view_.first_byte ? display_change::none : display_change::page;
}

// Describes the state last passed to show(). show_blank() does not update it, so the line keeps
// naming the last buffer while the screen is blank. The pitch is the card's own, even when the
// pixels were copied with packed rows.
std::string drm_scanout::geometry_line() const {
    const scanout_buffer& b = state_.buffer;
    const scanout_area& a = state_.area;
    return "card=" + path_ + ", crtc=" + num(state_.crtc_id) + ", plane=" + num(state_.plane_id) +
           ", fb=" + num(fb_id()) + ", format=" + format_name(b.fourcc) + ", xres=" + num(a.width) +
           ", yres=" + num(a.height) + ", fbw=" + num(b.width) + ", fbh=" + num(b.height) +
           ", xoffs=" + num(a.x) + ", yoffs=" + num(a.y) + ", pitch=" + num(b.pitches[0]) +
           ", bpp=" + num(bits_per_pixel());
}

}  // namespace fbmirror
