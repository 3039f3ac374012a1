// Which scanout buffers the capture reads beyond linear RGB: the modifiers it knows by name, the
// tilings it reads, and the line that names a modifier it cannot read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <variant>

#include "capture/drm_scanout.hpp"
#include "capture/frame_scan.hpp"

namespace fbmirror {

// The modifier's name in drm_fourcc.h ("I915_FORMAT_MOD_Y_TILED_CCS"), a family's name for the
// modifiers that carry parameters ("ARM AFBC", "AMD"), or "" for one unknown here.
std::string modifier_name(uint64_t modifier);

// The tiling of a buffer with this modifier: tiling::none for a linear one (LINEAR, and INVALID,
// which leaves the layout to the driver: linear for the dumb buffers it can mean here); nothing
// for a layout that is not read (compressed, or unknown).
std::optional<tiling> tiling_of(uint64_t modifier);

// The buffer's modifier, or DRM_FORMAT_MOD_LINEAR for a buffer described without one.
uint64_t modifier_of(const scanout_buffer& buffer);

// The one line naming the modifier of a buffer that cannot be read, in hex and by name where
// known; nothing when its layout is read.
std::optional<std::string> unreadable_modifier(const scanout_buffer& buffer);

// The line that refuses `area` of `buffer` (nothing shown, more than the served size, or outside
// the buffer), whatever the buffer's format; empty when the area can be shown.
std::string area_refusal(const scanout_buffer& buffer, const scanout_area& area);

// True for the YUV formats that are read, in this machine's byte order or either (their samples
// are bytes): NV12, NV21, NV16, YUYV, UYVY and YUV420.
bool is_yuv_format(uint32_t fourcc);

// "NV12", ..., "YUV420"; and their list for the refusal of another format.
std::string yuv_format_name(uint32_t fourcc);
std::string yuv_format_list();

// The layout of `area` of a YUV buffer, its planes in plain rows (LINEAR) or, for NV12 and NV21,
// in Broadcom SAND128 columns; or the one line that refuses it.
std::variant<scanout_placement, std::string> place_yuv(const scanout_buffer& buffer,
                                                       const scanout_area& area,
                                                       const plane_colour& colour);

// How the plane readers call ioctl(2) on the card (replaced in tests, where no plane has the
// properties), and the call they make by default: ioctl(2), again while interrupted.
using card_ioctl_call = int (*)(int fd, unsigned long request, void* arg);
int interrupted_ioctl(int fd, unsigned long request, void* arg);

// The properties of plane `plane_id` and their values, through `call`; false when they cannot be
// read.
bool plane_properties(card_ioctl_call call, int fd, uint32_t plane_id, std::vector<uint32_t>& ids,
                      std::vector<uint64_t>& values);

// Reads the COLOR_ENCODING and COLOR_RANGE properties of a plane: the ids of the two are looked
// up by name once for each plane, after which a pass costs one DRM_IOCTL_MODE_OBJ_GETPROPERTIES.
class plane_colour_reader {
public:
    using ioctl_call = card_ioctl_call;
    explicit plane_colour_reader(ioctl_call call = nullptr);

    // The plane's colour properties now; BT.601 limited range for what it does not have or what
    // cannot be read.
    plane_colour read(int card_fd, uint32_t plane_id);

private:
    ioctl_call call_;
    uint32_t plane_id_ = 0;
    uint32_t encoding_id_ = 0;
    uint32_t range_id_ = 0;
};

}  // namespace fbmirror
