/*
 * Decides which framebuffer layouts can be read and describes the YUV ones. Modifiers are matched
 * against tables, giving a name for messages and a tiling for reading; SAND128 is judged together
 * with the pixel format, since it is read for NV12 and NV21 only. place_yuv checks a buffer and
 * its visible area step by step, answers with one line of refusal at the first mismatch, and
 * otherwise computes how many bytes must be mapped and where each plane lies. The colour reader
 * supplies the encoding and range for that layout from the plane's properties, keeping the
 * property ids of the last plane asked about.
 */
#include "capture/scanout_formats.hpp"

#include <drm.h>
#include <drm_fourcc.h>
#include <drm_mode.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "capture/yuv_pixels.hpp"

namespace fbmirror {

namespace {

struct named_modifier {
    uint64_t value;
    const char* name;
};

// The # operator takes the argument unexpanded, so the text is the macro's own name while the
// value beside it is its number.
#define FBMIRROR_MODIFIER(name) \
    { name, #name }
constexpr named_modifier named_modifiers[] = {
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_LINEAR),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_INVALID),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_X_TILED),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_Y_TILED),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_Yf_TILED),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_Y_TILED_CCS),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_Yf_TILED_CCS),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_Y_TILED_GEN12_RC_CCS),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_Y_TILED_GEN12_MC_CCS),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_Y_TILED_GEN12_RC_CCS_CC),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_4_TILED),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_4_TILED_DG2_RC_CCS),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_4_TILED_DG2_MC_CCS),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_4_TILED_DG2_RC_CCS_CC),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_SAMSUNG_64_32_TILE),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_SAMSUNG_16_16_TILE),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_QCOM_COMPRESSED),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_QCOM_TILED3),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_QCOM_TILED2),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_VIVANTE_TILED),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_VIVANTE_SUPER_TILED),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_VIVANTE_SPLIT_TILED),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_VIVANTE_SPLIT_SUPER_TILED),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_NVIDIA_TEGRA_TILED),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_BROADCOM_VC4_T_TILED),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_BROADCOM_UIF),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_ALLWINNER_TILED),
};
#undef FBMIRROR_MODIFIER

// Families whose modifiers carry parameters in their low bits, by vendor and the bits that tell
// the family.
struct modifier_family {
    uint64_t value, mask;
    const char* name;
};
// A modifier keeps its vendor in the top byte and the vendor's own code in the 56 bits below.
constexpr uint64_t vendor_mask = 0xffULL << 56;
// modifier_name takes the first match, so AFBC and AFRC must stand before the entry that matches
// any ARM modifier. The SAND masks leave out the bits from 8 up to the vendor, where the column
// height is kept.
constexpr modifier_family families[] = {
    // The top four of ARM's 56 bits are the category: 0 is AFBC, 2 AFRC.
    {fourcc_mod_code(ARM, 0), vendor_mask | (0xfULL << 52), "ARM AFBC"},
    {fourcc_mod_code(ARM, 2ULL << 52), vendor_mask | (0xfULL << 52), "ARM AFRC"},
    {fourcc_mod_code(ARM, 0), vendor_mask, "ARM"},
    {fourcc_mod_code(AMD, 0), vendor_mask, "AMD"},
    {fourcc_mod_code(NVIDIA, 0), vendor_mask, "NVIDIA"},
    {fourcc_mod_code(AMLOGIC, 0), vendor_mask, "AMLOGIC"},
    {fourcc_mod_broadcom_code(2, 0), vendor_mask | 0xff, "DRM_FORMAT_MOD_BROADCOM_SAND32"},
    {fourcc_mod_broadcom_code(3, 0), vendor_mask | 0xff, "DRM_FORMAT_MOD_BROADCOM_SAND64"},
    {fourcc_mod_broadcom_code(4, 0), vendor_mask | 0xff, "DRM_FORMAT_MOD_BROADCOM_SAND128"},
    {fourcc_mod_broadcom_code(5, 0), vendor_mask | 0xff, "DRM_FORMAT_MOD_BROADCOM_SAND256"},
};

std::string hex64(uint64_t value) {
    // "0x", 16 digits and the terminating null make 19.
    char text[19];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

std::string modifier_name(uint64_t modifier) {
    // Exact names come before families, or the Tegra tiling would be called just "NVIDIA".
    for (const auto& m : named_modifiers) {
        if (m.value == modifier) return m.name;
    }
    for (const auto& f : families) {
        if ((modifier & f.mask) == f.value) return f.name;
    }
    return "";
}

// Having a name does not make a layout readable: I915_FORMAT_MOD_Y_TILED_CCS is named above and
// still gives nothing here. SAND128 gives nothing either; callers that can read it ask sand128 as
// well.
std::optional<tiling> tiling_of(uint64_t modifier) {
    switch (modifier) {
        case DRM_FORMAT_MOD_LINEAR:
        case DRM_FORMAT_MOD_INVALID:
            return tiling::none;
        case I915_FORMAT_MOD_X_TILED:
            return tiling::intel_x;
        case I915_FORMAT_MOD_Y_TILED:
            return tiling::intel_y;
        case I915_FORMAT_MOD_4_TILED:
            return tiling::intel_4;
        case DRM_FORMAT_MOD_BROADCOM_VC4_T_TILED:
            return tiling::vc4_t;
        default:
            return std::nullopt;
    }
}

uint64_t modifier_of(const scanout_buffer& buffer) {
    // Without the flag the modifiers field says nothing. The first entry is enough, as the planes
    // of one framebuffer share a modifier.
    return (buffer.flags & DRM_MODE_FB_MODIFIERS) ? buffer.modifiers[0] : DRM_FORMAT_MOD_LINEAR;
}

namespace {

struct yuv_format {
    uint32_t fourcc;
    const char* name;
    yuv_layout layout;
    uint32_t planes;
    // Averaged over all planes: NV12 has 8 bits of luma and a quarter of 16 bits of chroma for
    // each pixel, which makes 12.
    uint32_t bits_per_pixel;
};

constexpr yuv_format yuv_formats[] = {
    {DRM_FORMAT_NV12, "NV12", yuv_layout::nv12, 2, 12},
    {DRM_FORMAT_NV21, "NV21", yuv_layout::nv21, 2, 12},
    {DRM_FORMAT_NV16, "NV16", yuv_layout::nv16, 2, 16},
    {DRM_FORMAT_YUYV, "YUYV", yuv_layout::yuyv, 1, 16},
    {DRM_FORMAT_UYVY, "UYVY", yuv_layout::uyvy, 1, 16},
    {DRM_FORMAT_YUV420, "YUV420", yuv_layout::yuv420, 3, 12},
};

const yuv_format* find_yuv(uint32_t fourcc) {
    for (const auto& f : yuv_formats) {
        if (f.fourcc == (fourcc & ~DRM_FORMAT_BIG_ENDIAN)) return &f;
    }
    return nullptr;
}

// SAND128 with any column height, for the semi-planar 4:2:0 formats only.
bool sand128(uint64_t modifier) {
    // Drops the column height from the modifier before comparing, so one constant matches them
    // all.
    return fourcc_mod_broadcom_mod(modifier) == DRM_FORMAT_MOD_BROADCOM_SAND128;
}

bool sand_format(uint32_t fourcc) {
    const yuv_format* f = find_yuv(fourcc);
    return f != nullptr && (f->layout == yuv_layout::nv12 || f->layout == yuv_layout::nv21);
}

const std::string refusal = "fbmirror: unsupported scanout: ";

std::string num(uint64_t value) {
    return std::to_string(value);
}

}  // namespace

std::string area_refusal(const scanout_buffer& buffer, const scanout_area& area) {
    const std::string area_text =
        num(area.width) + "x" + num(area.height) + "+" + num(area.x) + "+" + num(area.y);
    if (area.width == 0 || area.height == 0) {
        return refusal + "mode=" + area_text + " (the CRTC shows nothing)";
    }
    if (area.width > max_frame_side || area.height > max_frame_side) {
        return refusal + "mode=" + area_text + " (at most " + num(max_frame_side) +
               " pixels a side are served)";
    }
    // Added in 64 bits: x = 4294967295 with width 2 would wrap to 1 in 32 bits and seem to fit.
    if (uint64_t{area.x} + area.width > buffer.width ||
        uint64_t{area.y} + area.height > buffer.height) {
        return refusal + "mode=" + area_text + " leaves the " + num(buffer.width) + "x" +
               num(buffer.height) + " buffer of fb " + num(buffer.fb_id);
    }
    return "";
}

bool is_yuv_format(uint32_t fourcc) {
    return find_yuv(fourcc) != nullptr;
}

std::string yuv_format_name(uint32_t fourcc) {
    const yuv_format* f = find_yuv(fourcc);
    return f == nullptr ? "" : f->name;
}

std::string yuv_format_list() {
    std::string list;
    for (const auto& f : yuv_formats) list += (list.empty() ? "" : ", ") + std::string(f.name);
    return "the YUV formats " + list;
}

std::variant<scanout_placement, std::string> place_yuv(const scanout_buffer& buffer,
                                                       const scanout_area& area,
                                                       const plane_colour& colour) {
    const yuv_format* f = find_yuv(buffer.fourcc);
    if (f == nullptr) return refusal + "format=" + std::to_string(buffer.fourcc) + " is not YUV";
    const uint64_t modifier = modifier_of(buffer);
    const bool sand = sand128(modifier) && sand_format(buffer.fourcc);
    // An empty optional also differs from tiling::none, so unknown and compressed layouts are
    // refused here along with the tiled ones.
    if (!sand && tiling_of(modifier) != tiling::none) {
        return refusal + "format=" + f->name + " with modifier=" + hex64(modifier) + " (" +
               modifier_name(modifier) +
               "; YUV buffers are read in plain rows, NV12 and NV21 also in SAND128 columns)";
    }
    const uint32_t sand_rows =
        sand ? static_cast<uint32_t>(fourcc_mod_broadcom_param(modifier)) : 0;
    // Must precede the size arithmetic: an accepted area is at least one pixel each way and lies
    // in the buffer, so the buffer has a row and a column and the subtractions of 1 below cannot
    // wrap.
    if (std::string why = area_refusal(buffer, area); !why.empty()) return why;
    // With shorter columns, the lower rows of one column would run into the next.
    if (sand && sand_rows < buffer.height) {
        return refusal + "SAND128 columns of " + num(sand_rows) + " rows do not hold the " +
               num(buffer.height) + " rows of fb " + num(buffer.fb_id);
    }
    // A pitch or handle beyond the format's planes contradicts the format, so the description is
    // refused rather than partly used.
    for (uint32_t p = f->planes; p < 4; ++p) {
        if (buffer.pitches[p] != 0 || buffer.handles[p] != 0) {
            return refusal + "format=" + f->name + " with a plane " + num(p) + " (it has " +
                   num(f->planes) + ")";
        }
    }
    // Chroma is shared by two pixels across, and an odd last pixel still needs a sample: 1919
    // pixels make 960 pairs.
    const uint64_t pairs = (uint64_t{buffer.width} + 1) / 2;
    // NV16 and the packed formats keep chroma for every row, so only the 4:2:0 formats halve the
    // rows.
    const bool halved_rows = f->layout == yuv_layout::nv12 || f->layout == yuv_layout::nv21 ||
                             f->layout == yuv_layout::yuv420;
    uint64_t map_size = 0;
    for (uint32_t p = 0; p < f->planes; ++p) {
        // There is one mapping for the whole buffer, and the planes are found in it by offset
        // alone.
        if (buffer.handles[p] != buffer.handles[0]) {
            return refusal + "format=" + f->name + " with plane " + num(p) +
                   " in another buffer object than plane 0 (planes of one object are read)";
        }
        // For 1920 pixels: YUYV has 3840 bytes a row, NV12 1920 for luma and 1920 for interleaved
        // chroma, YUV420 960 for each chroma plane.
        const uint64_t row_bytes = p == 0 ? (f->planes == 1 ? pairs * 4 : buffer.width)
                                   : f->layout == yuv_layout::yuv420 ? pairs
                                                                     : pairs * 2;
        const uint64_t rows = p == 0 || !halved_rows ? buffer.height : (buffer.height + 1) / 2;
        const uint64_t pitch = buffer.pitches[p];
        uint64_t end;
        if (sand) {
            // All columns but the last count at full height. A 1920 byte row spans 15 columns;
            // with 1620 rows a column and 1080 rows shown, that is 14 * 1620 * 128 + 1080 * 128 =
            // 3041280 bytes after the offset.
            end = buffer.offsets[p] + ((row_bytes + 127) / 128 - 1) * uint64_t{sand_rows} * 128 +
                  rows * 128;
        } else {
            if (pitch < row_bytes) {
                return refusal + "pitch=" + num(pitch) + " of plane " + num(p) + " of " + f->name +
                       " is shorter than its rows of " + num(row_bytes) + " bytes";
            }
            // The last row ends with its pixels, as the object may stop before the padding: pitch
            // 2048, 1080 rows of 1920 bytes give 2048 * 1079 + 1920 = 2211712.
            end = buffer.offsets[p] + pitch * (rows - 1) + row_bytes;
        }
        // The furthest end counts, whatever order the planes have in the object.
        map_size = std::max(map_size, end);
    }
    scanout_placement placed;
    frame_layout& l = placed.layout;
    l = {area.width, area.height, yuv_copy_bytes_per_pixel, buffer.pitches[0], {}, {}, {}};
    l.format = pixel_format::yuv;
    l.bits_per_pixel = f->bits_per_pixel;
    l.yuv = f->layout;
    // The area is given as an origin in pixels while first_byte stays 0, because one byte offset
    // could not shift several planes with their own pitches.
    l.origin_x = area.x;
    l.origin_y = area.y;
    for (uint32_t p = 0; p < 3; ++p) {
        l.plane_offsets[p] = p < f->planes ? buffer.offsets[p] : 0;
        l.plane_pitches[p] = p < f->planes ? buffer.pitches[p] : 0;
    }
    // Zero tells that the planes lie in plain rows.
    l.sand_rows = sand_rows;
    l.encoding = colour.encoding;
    l.full_range = colour.full_range;
    placed.first_byte = 0;
    placed.map_size = map_size;
    return placed;
}

std::optional<std::string> unreadable_modifier(const scanout_buffer& buffer) {
    const uint64_t modifier = modifier_of(buffer);
    if (tiling_of(modifier)) return std::nullopt;
    if (sand128(modifier) && sand_format(buffer.fourcc)) return std::nullopt;
    const std::string name = modifier_name(modifier);
    return "fbmirror: unsupported scanout: modifier=" + hex64(modifier) + " (" +
           (name.empty() ? "unknown" : name) + ") of fb " + std::to_string(buffer.fb_id) +
           " is compressed or of an unknown layout: black until the card shows a readable "
           "scanout";
}

// EINTR and EAGAIN are the errors libdrm's own wrapper repeats on too; any other failure returns
// -1 with errno set.
int interrupted_ioctl(int fd, unsigned long request, void* arg) {
    int result;
    do {
        result = ::ioctl(fd, request, arg);
    } while (result == -1 && (errno == EINTR || errno == EAGAIN));
    return result;
}

// In one call while the plane has at most `room` properties.
bool plane_properties(card_ioctl_call call, int fd, uint32_t plane_id, std::vector<uint32_t>& ids,
                      std::vector<uint64_t>& values) {
    // Tries 32, 128 and 512 entries. The kernel reports the full count even when it exceeds the
    // room: a plane with 40 properties answers 40 to the first call, and the second fills the
    // vectors, which are then cut to 40. More than 512 gives false.
    for (size_t room = 32; room <= 1024; room *= 4) {
        ids.resize(room);
        values.resize(room);
        drm_mode_obj_get_properties props{};
        props.obj_id = plane_id;
        props.obj_type = DRM_MODE_OBJECT_PLANE;
        props.count_props = static_cast<uint32_t>(room);
        props.props_ptr = reinterpret_cast<uintptr_t>(ids.data());
        props.prop_values_ptr = reinterpret_cast<uintptr_t>(values.data());
        if (call(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &props) != 0) return false;
        if (props.count_props <= room) {
            ids.resize(props.count_props);
            values.resize(props.count_props);
            return true;
        }
    }
    return false;
}


plane_colour_reader::plane_colour_reader(ioctl_call call)
    : call_(call != nullptr ? call : interrupted_ioctl) {}

plane_colour plane_colour_reader::read(int card_fd, uint32_t plane_id) {
    plane_colour colour;
    std::vector<uint32_t> ids;
    std::vector<uint64_t> values;
    if (!plane_properties(call_, card_fd, plane_id, ids, values)) return colour;
    if (plane_id != plane_id_) {
        plane_id_ = plane_id;
        // Cleared before the search, so a plane without one of the properties does not inherit the
        // id found on another plane.
        encoding_id_ = range_id_ = 0;
        for (const uint32_t id : ids) {
            drm_mode_get_property prop{};
            prop.prop_id = id;
            if (call_(card_fd, DRM_IOCTL_MODE_GETPROPERTY, &prop) != 0) continue;
            // The limit keeps the comparison inside the fixed name array.
            if (std::strncmp(prop.name, "COLOR_ENCODING", sizeof prop.name) == 0) encoding_id_ = id;
            if (std::strncmp(prop.name, "COLOR_RANGE", sizeof prop.name) == 0) range_id_ = id;
        }
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        // The kernel's enum drm_color_encoding and drm_color_range, in the order it numbers them.
        if (ids[i] != 0 && ids[i] == encoding_id_) {
            if (values[i] == 1) colour.encoding = yuv_encoding::bt709;
            if (values[i] == 2) colour.encoding = yuv_encoding::bt2020;
        }
        if (ids[i] != 0 && ids[i] == range_id_) colour.full_range = values[i] == 1;
    }
    return colour;
}

}  // namespace fbmirror
