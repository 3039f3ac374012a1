// The change scan and the pixel conversion: pure functions over plain word arrays, so tests drive
// them with hand-made frames and the server drives them with the mapped device.
#pragma once

#include <linux/fb.h>

#include <cstdint>

namespace fbmirror {

// Right shifts that bring the five most significant bits of each channel to bits 0-4.
struct channel_shifts {
    int32_t red_shift;
    int32_t green_shift;
    int32_t blue_shift;
};

// Bounding box of the words one scan found changed. x values are the left pixel of a pair.
struct dirty_box {
    int32_t min_x = 9999;
    int32_t min_y = 9999;
    int32_t max_x = -1;
    int32_t max_y = -1;

    // Emptiness is decided by the maxima, which any changed word raises to at least 0; the minima's
    // 9999 sentinel is only safe because frames of 9999 pixels or more are refused at start-up.
    bool empty() const { return max_x < 0; }
    int32_t width() const { return max_x + 2 - min_x; }
    int32_t height() const { return max_y - min_y + 1; }
};

// Shifts for the channel positions the display reports: offset + length - 5 for each channel.
channel_shifts derive_channel_shifts(const fb_var_screeninfo& var);

// Converts one device word (two 16-bit pixels, left pixel in the low half) into two pixels of the
// screen's 15-bit format: red in bits 0-4, green 5-9, blue 10-14 of each half.
uint32_t convert_word(uint32_t word, const channel_shifts& shifts);

// One pass over a packed frame of `width` x `height` 16-bit pixels (`width` even), `width / 2`
// words per row. Every word of `live` that differs from `seen` is stored in `seen`, converted into
// `out` and added to the returned box. Each live word is read exactly once, so `seen` and `out`
// always agree even while the display draws.
dirty_box scan_words(const uint32_t* live, uint32_t* seen, uint32_t* out, uint32_t width,
                     uint32_t height, const channel_shifts& shifts);

}  // namespace fbmirror
