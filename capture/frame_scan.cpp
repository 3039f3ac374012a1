#include "capture/frame_scan.hpp"

#include <cstddef>

namespace fbmirror {

namespace {

// Two neighbouring dark greys (5-6-5 0x18e3 and 0x20e4) side by side, in either order, are served
// as a flat 0x18e3 pair, so an area dithered between them reaches viewers as one colour.
constexpr uint32_t grey_pair_a = 0x18e320e4;
constexpr uint32_t grey_pair_b = 0x20e418e3;
constexpr uint32_t flat_grey_pair = 0x18e318e3;

// Keeps bits 0-4 of each 16-bit half: one channel of both pixels at once.
constexpr uint32_t pair_mask = 0x001f001f;

// Shift amounts count modulo 32, so a channel below bit 5 (a negative amount) stays defined.
uint32_t shift_right(uint32_t word, int32_t amount) {
    return word >> (static_cast<uint32_t>(amount) & 31U);
}

}  // namespace

channel_shifts derive_channel_shifts(const fb_var_screeninfo& var) {
    auto top_five = [](const fb_bitfield& field) {
        return static_cast<int32_t>(field.offset + field.length) - 5;
    };
    return {top_five(var.red), top_five(var.green), top_five(var.blue)};
}

uint32_t convert_word(uint32_t word, const channel_shifts& shifts) {
    if (word == grey_pair_a || word == grey_pair_b) {
        word = flat_grey_pair;
    }
    const uint32_t r = shift_right(word, shifts.red_shift) & pair_mask;
    const uint32_t g = shift_right(word, shifts.green_shift) & pair_mask;
    const uint32_t b = shift_right(word, shifts.blue_shift) & pair_mask;
    return r | (g << 5) | (b << 10);
}

dirty_box scan_words(const uint32_t* live, uint32_t* seen, uint32_t* out, uint32_t width,
                     uint32_t height, const channel_shifts& shifts) {
    dirty_box box;
    const uint32_t words_per_row = width / 2;
    for (uint32_t y = 0; y < height; ++y) {
        const size_t row = size_t{y} * words_per_row;
        for (uint32_t i = 0; i < words_per_row; ++i) {
            const uint32_t word = live[row + i];
            if (word == seen[row + i]) {
                continue;
            }
            seen[row + i] = word;
            out[row + i] = convert_word(word, shifts);
            const auto x = static_cast<int32_t>(2 * i);
            const auto yy = static_cast<int32_t>(y);
            if (x < box.min_x) box.min_x = x;
            if (x > box.max_x) box.max_x = x;
            if (yy < box.min_y) box.min_y = yy;
            if (yy > box.max_y) box.max_y = yy;
        }
    }
    return box;
}

}  // namespace fbmirror
