// The change scan and the pixel conversion: pure functions over plain arrays, so tests drive them
// with hand-made frames and the server drives them with the mapped device.
#pragma once

#include <linux/fb.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace fbmirror {

// Right shifts that bring the five most significant bits of each channel to bits 0-4.
struct channel_shifts {
    int32_t red_shift;
    int32_t green_shift;
    int32_t blue_shift;
};

// Shifts for the channel positions the display reports: offset + length - 5 for each channel.
channel_shifts derive_channel_shifts(const fb_var_screeninfo& var);

// Converts one 16-bit device word (two pixels) into two pixels of the screen's 15-bit format: red
// in bits 0-4, green 5-9, blue 10-14 of each half. Both halves convert alike, so the result holds
// its pixels in the same places as the device word, whatever the host's byte order.
uint32_t convert_word(uint32_t word, const channel_shifts& shifts);

// Bounding box of the pixel pairs one scan found changed. x values are the left pixel of a pair.
struct dirty_box {
    int32_t min_x = 9999;
    int32_t min_y = 9999;
    int32_t max_x = -1;
    int32_t max_y = -1;

    // Emptiness is decided by the maxima, which any change raises to at least 0; the minima's 9999
    // sentinel is only safe because frames of 9999 pixels or more are refused at start-up.
    bool empty() const { return max_x < 0; }
    int32_t width() const { return max_x + 2 - min_x; }
    int32_t height() const { return max_y - min_y + 1; }
    void add(int32_t x, int32_t y) {
        if (x < min_x) min_x = x;
        if (x > max_x) max_x = x;
        if (y < min_y) min_y = y;
        if (y > max_y) max_y = y;
    }
};

// The reference scan of a packed 16-bit frame, `width` even, `width / 2` words per row: every word
// of `live` that differs from `seen` is stored in `seen`, converted into `out` and added to the
// box.
dirty_box scan_words(const uint32_t* live, uint32_t* seen, uint32_t* out, uint32_t width,
                     uint32_t height, const channel_shifts& shifts);

// A rectangle with exclusive right and bottom edges.
struct rect {
    int32_t x1, y1, x2, y2;
    int32_t width() const { return x2 - x1; }
    int32_t height() const { return y2 - y1; }
};

// How a panel is mounted: the served picture is the device's turned clockwise by this much.
enum class rotation { none = 0, cw90 = 90, cw180 = 180, cw270 = 270 };

struct channel {
    uint32_t offset;
    uint32_t length;
};

// Served colours of the pixel values of a frame of at most 8 bits a pixel, by value.
using colour_table = std::array<uint16_t, 256>;

// How the pixels of a frame are stored.
enum class pixel_format : uint8_t {
    packed_rgb,  // 2, 3 or 4 bytes a pixel, each channel at its bit positions
    indexed,     // 1, 2, 4 or 8 bits a pixel, each value looked up in `colours`
    tiled,       // 4-byte RGB pixels in 4 KiB tiles of a scanout buffer (`tiles`)
    yuv,         // luma and chroma planes of a scanout buffer (`yuv`)
};

// The YUV layouts of scanout buffers that are read.
enum class yuv_layout : uint8_t {
    none,
    nv12,    // Y plane, then Cb Cr pairs for each 2 x 2 pixels
    nv21,    // Y plane, then Cr Cb pairs for each 2 x 2 pixels
    nv16,    // Y plane, then Cb Cr pairs for each 2 x 1 pixels
    yuyv,    // Y0 Cb Y1 Cr for each 2 x 1 pixels
    uyvy,    // Cb Y0 Cr Y1 for each 2 x 1 pixels
    yuv420,  // Y, Cb and Cr planes, one Cb and one Cr for each 2 x 2 pixels
};

// The plane's COLOR_ENCODING: the matrix from Y'CbCr to R'G'B'.
enum class yuv_encoding : uint8_t { bt601, bt709, bt2020 };

// The tilings of scanout buffers that are read: 4 KiB tiles, each a grid of 16-byte spans of
// pixels of one row.
enum class tiling : uint8_t {
    none,
    intel_x,  // I915_FORMAT_MOD_X_TILED: 512 bytes x 8 rows, rows in order
    intel_y,  // I915_FORMAT_MOD_Y_TILED: 128 bytes x 32 rows, 16-byte columns in order
    intel_4,  // I915_FORMAT_MOD_4_TILED: 128 bytes x 32 rows, 64-byte x 8-row blocks
    vc4_t,    // DRM_FORMAT_MOD_BROADCOM_VC4_T_TILED: 32 x 32 pixels, rows of tiles winding
};

// Where the pixels of the live frame are and how they are laid out.
struct frame_layout {
    uint32_t width;            // visible pixels per row
    uint32_t height;           // visible rows
    uint32_t bytes_per_pixel;  // 2, 3 or 4; 1 for an indexed frame (what its copy needs a pixel)
    size_t stride;             // bytes from the start of one live row to the next
    channel red, green, blue;  // bit positions within a pixel value in host order
    pixel_format format = pixel_format::packed_rgb;
    // Indexed frames: bits a pixel, whether the leftmost pixel of a byte holds its most
    // significant bits, and the served colour of every value (owned by the display source).
    uint32_t bits_per_pixel = 0;
    bool leftmost_high = false;
    const colour_table* colours = nullptr;
    // Tiled scanouts: the tiling, and the first visible pixel's place in the buffer, whose first
    // byte is the view's first byte and whose rows of pixels are `stride` bytes long.
    tiling tiles = tiling::none;
    uint32_t origin_x = 0;
    uint32_t origin_y = 0;
    // YUV scanouts (the origin as above): the layout, each plane's first byte from the view's
    // first byte and its bytes from one row to the next (plane 0's is `stride`), and for Broadcom
    // SAND128 buffers the rows of a 128-byte column (0 for planes of plain rows). The plane's
    // COLOR_ENCODING and COLOR_RANGE.
    yuv_layout yuv = yuv_layout::none;
    size_t plane_offsets[3] = {};
    size_t plane_pitches[3] = {};
    uint32_t sand_rows = 0;
    yuv_encoding encoding = yuv_encoding::bt601;
    bool full_range = false;
};

// True when the scan's copies of one layout cannot stand for another's.
bool same_layout(const frame_layout& a, const frame_layout& b);

// The same shifts for the channels of a layout.
channel_shifts derive_channel_shifts(const frame_layout& layout);

// The served size of a frame of `width` x `height` device pixels.
uint32_t screen_width(uint32_t width, uint32_t height, rotation turn);
uint32_t screen_height(uint32_t width, uint32_t height, rotation turn);

// Turns a box of changed pairs into the rectangle of the served screen that covers them, clipped
// to the frame. The box must not be empty.
rect screen_rect(const dirty_box& box, uint32_t width, uint32_t height, rotation turn);

// Converts device pixels of any supported layout into the screen's 15-bit format.
class pixel_converter {
public:
    pixel_converter(const frame_layout& layout, const channel_shifts& shifts);

    // One pixel value (host order, the pixel's own bits only).
    uint16_t pixel(uint32_t value) const;
    // One 16-bit pixel pair as read from the device, with the dithered-grey substitution.
    uint32_t pair16(uint32_t word) const;
    // True when pair16() is convert_word() with shifts(): every channel of five bits or more in a
    // 16-bit pixel.
    bool pairs_by_shift() const { return pairs_by_shift_; }
    const channel_shifts& shifts() const { return shifts_; }

    // Indexed frames: the colour of each value as the served screen shows it now. It lives as
    // long as the copies it describes (one mode), so the scan keeps it here from pass to pass and
    // repaints the values whose colour the source's table no longer has. All black at first, as
    // the zeroed copies are.
    colour_table& painted() const { return painted_; }

private:
    uint16_t channel5(uint32_t value, int which) const;

    channel_shifts shifts_;
    channel channels_[3];
    // Channels of fewer than five bits are scaled up so that full intensity stays full.
    uint8_t scale_[3][16] = {};
    bool short_channel_[3] = {};
    bool pairs_by_shift_;
    mutable colour_table painted_{};
};

// One change scan of the visible frame.
//   live: the first byte of the visible page; rows of `layout.stride` bytes.
//   seen: the device pixels as last read, packed rows of width x bytes_per_pixel bytes.
//   out:  the served screen, screen_width x screen_height 16-bit pixels, rows packed.
// Pixels are compared in pairs (a single pixel at the end of an odd row); every pair that differs
// from `seen` is read from `live` exactly once, stored in `seen`, converted into `out` and added to
// the returned box. Nothing outside the visible page, `seen` or `out` is touched.
dirty_box scan_frame_rows(const uint8_t* live, uint8_t* seen, uint16_t* out,
                          const frame_layout& layout, const pixel_converter& convert,
                          rotation turn);

}  // namespace fbmirror
