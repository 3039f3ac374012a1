// YUV scanouts (NV12, NV21, NV16, YUYV, UYVY, YUV420; planes of plain rows or Broadcom SAND128
// columns): the conversion of Y'CbCr into the served 15-bit colour, for the plane's encoding and
// range, and the change scan that compares the raw planes and converts the pixels whose samples
// changed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/frame_scan.hpp"

namespace fbmirror {

// Y'CbCr to 5-bit R'G'B' in 16.16 fixed point, rounding to the nearest step.
struct yuv_matrix {
    int32_t luma_offset;  // 16 for limited range, 0 for full
    int32_t y, r_cr, g_cb, g_cr, b_cb;
};

yuv_matrix matrix_of(yuv_encoding encoding, bool full_range);

// One pixel: red in bits 0-4, green 5-9, blue 10-14; values outside the range clamp.
inline uint16_t yuv_to_rgb15(int32_t y, int32_t cb, int32_t cr, const yuv_matrix& m) {
    const int32_t luma = (y - m.luma_offset) * m.y + 32768;
    cb -= 128;
    cr -= 128;
    auto clamp5 = [](int32_t v) {
        return static_cast<uint16_t>(v < 0 ? 0 : v > (31 << 16) ? 31 : v >> 16);
    };
    return static_cast<uint16_t>(clamp5(luma + m.r_cr * cr) |
                                 clamp5(luma - m.g_cb * cb - m.g_cr * cr) << 5 |
                                 clamp5(luma + m.b_cb * cb) << 10);
}

// Bytes the scan's copy needs a visible pixel: the luma of the visible pixels and the chroma of
// the pairs of pixels that touch them, at any size and origin.
inline constexpr uint32_t yuv_copy_bytes_per_pixel = 4;

// One change scan of a YUV scanout (layout.format == pixel_format::yuv).
//   live: the buffer's first byte; the planes lie at layout.plane_offsets from it.
//   seen: the samples of the visible pixels as last read, row of chroma after row of chroma.
//   out:  the served screen.
dirty_box scan_yuv(const uint8_t* live, uint8_t* seen, uint16_t* out, const frame_layout& layout,
                   rotation turn);

}  // namespace fbmirror
