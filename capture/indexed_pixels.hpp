// Frames of 1, 2, 4 or 8 bits a pixel whose values are looked up in a table of served colours:
// monochrome and grey panels, pseudo-colour through the colour map, small true-colour fields
// such as 3-3-2. The tables are built here from what the driver reports; the scan compares the
// raw bytes and converts what changed, and repaints the pixels whose value changed colour.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/frame_scan.hpp"

namespace fbmirror {

// Bytes a row of `width` pixels of `bits` bits takes (the last byte may be partly padding).
inline size_t indexed_row_bytes(uint32_t width, uint32_t bits) {
    return (size_t{width} * bits + 7) / 8;
}

// The value of pixel x of a row of `bits`-bit pixels (1, 2, 4 or 8), the leftmost pixel of each
// byte in its most or its least significant bits.
inline uint32_t slot_value(uint8_t byte, uint32_t slot, uint32_t bits, bool leftmost_high) {
    const uint32_t shift = leftmost_high ? 8 - bits * (slot + 1) : bits * slot;
    return (uint32_t{byte} >> shift) & ((1U << bits) - 1);
}

inline uint32_t indexed_value(const uint8_t* row, uint32_t x, uint32_t bits, bool leftmost_high) {
    if (bits == 8) return row[x];
    const uint32_t per_byte = 8 / bits;
    return slot_value(row[x / per_byte], x % per_byte, bits, leftmost_high);
}

// Monochrome: FB_VISUAL_MONO01 (a set bit is black) or MONO10 (a set bit is white).
colour_table mono_colours(bool set_bit_is_black);

// True colour in at most 8 bits: each value's channels at their positions, the top five bits of a
// channel of five bits or more, a shorter channel scaled so that full intensity stays full.
// Grey panels report the same field in all three channels.
colour_table channel_colours(const channel& red, const channel& green, const channel& blue);

// A colour map as FBIOGETCMAP returns it: `count` entries of 16 bits a channel. With `grey`, the
// panel shows each entry's luminance. Values past the map are black.
colour_table map_colours(const uint16_t* red, const uint16_t* green, const uint16_t* blue,
                         size_t count, bool grey);

// One change scan of an indexed frame (layout.format == pixel_format::indexed).
//   live: the first byte of the visible page, rows of layout.stride bytes.
//   seen: the rows as last read, packed at indexed_row_bytes() each.
//   out:  the served screen.
//   painted: the colour of each value as `out` shows it; brought up to *layout.colours.
// Pixels whose value got a new colour are repainted from `seen`; then the bytes of each row
// from its first to its last one that differs from `seen` are copied there and converted.
dirty_box scan_indexed_rows(const uint8_t* live, uint8_t* seen, uint16_t* out,
                            const frame_layout& layout, colour_table& painted, rotation turn);

}  // namespace fbmirror
