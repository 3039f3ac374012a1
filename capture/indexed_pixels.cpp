/*
 * Builds the colour tables of indexed frames and scans such frames for changes. The scan first
 * repaints pixels whose value has a new colour, working from the stored copy, then compares live
 * rows with that copy and converts what differs. Both steps write the turned output and widen one
 * dirty box. The copy, the output and the painted table describe the same picture, so they must be
 * kept together between passes.
 */
#include "capture/indexed_pixels.hpp"

#include <algorithm>
#include <cstring>

#include "capture/block_ops.hpp"
#include "capture/placement.hpp"

namespace fbmirror {

namespace {

// Each argument must already be at most 31, or it spills into the next channel.
uint16_t rgb15(uint32_t r, uint32_t g, uint32_t b) {
    return static_cast<uint16_t>(r | (g << 5) | (b << 10));
}

// A field's value in five bits: its top five, or scaled up when it is shorter.
uint32_t five_bits(uint32_t value, const channel& c) {
    // An empty channel is black; going on would divide by a full value of 0.
    if (c.length == 0) return 0;
    const uint32_t full = (1U << c.length) - 1;
    const uint32_t v = (value >> c.offset) & full;
    if (c.length >= 5) return v >> (c.length - 5);
    // Rounds to the nearest step and keeps full intensity full: the 2-bit values 0, 1, 2 and 3
    // become 0, 10, 21 and 31.
    return (v * 31 + full / 2) / full;
}

}  // namespace

colour_table mono_colours(bool set_bit_is_black) {
    colour_table t{};
    t[set_bit_is_black ? 0 : 1] = rgb15(31, 31, 31);
    return t;
}

colour_table channel_colours(const channel& red, const channel& green, const channel& blue) {
    colour_table t{};
    for (uint32_t v = 0; v < t.size(); ++v) {
        t[v] = rgb15(five_bits(v, red), five_bits(v, green), five_bits(v, blue));
    }
    return t;
}

colour_table map_colours(const uint16_t* red, const uint16_t* green, const uint16_t* blue,
                         size_t count, bool grey) {
    colour_table t{};
    for (size_t v = 0; v < std::min(count, t.size()); ++v) {
        if (grey) {
            // The weights the kernel's drivers use to turn a map entry into a grey level.
            const uint32_t y = (77U * red[v] + 151U * green[v] + 28U * blue[v]) >> 8;
            // The weights add up to 256, so a full white entry gives 65535 again, and its top five
            // bits are 31.
            t[v] = rgb15(y >> 11, y >> 11, y >> 11);
        } else {
            t[v] = rgb15(red[v] >> 11U, green[v] >> 11U, blue[v] >> 11U);
        }
    }
    return t;
}

dirty_box scan_indexed_rows(const uint8_t* live, uint8_t* seen, uint16_t* out,
                            const frame_layout& layout, colour_table& painted, rotation turn) {
    dirty_box box;
    if (layout.colours == nullptr) return box;
    const colour_table& colours = *layout.colours;
    const uint32_t bits = layout.bits_per_pixel;
    // Other depths would break the pixels-per-byte division below; they yield an empty box.
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8) return box;
    const size_t row_bytes = indexed_row_bytes(layout.width, bits);
    const placement place(layout.width, layout.height, turn);

    // A new colour map while the pixels stay: what `out` shows of the recoloured values changes.
    if (colours != painted) {
        bool recoloured[256];
        for (size_t v = 0; v < 256; ++v) recoloured[v] = colours[v] != painted[v];
        for (uint32_t y = 0; y < layout.height; ++y) {
            const uint8_t* row = seen + y * row_bytes;
            // These starting values leave first above last when no pixel of the row is recoloured,
            // so the row adds nothing.
            uint32_t first = UINT32_MAX, last = 0;
            for (uint32_t x = 0; x < layout.width; ++x) {
                const uint32_t v = indexed_value(row, x, bits, layout.leftmost_high);
                if (!recoloured[v]) continue;
                out[place.index(x, y)] = colours[v];
                first = std::min(first, x);
                last = x;
            }
            if (first <= last) {
                box.add(static_cast<int32_t>(first & ~1U), static_cast<int32_t>(y));
                box.add(static_cast<int32_t>(last & ~1U), static_cast<int32_t>(y));
            }
        }
        // Set only after all rows are repainted, so the next pass skips this step until the table
        // changes again.
        painted = colours;
    }

    // Whole chunks are compared in bulk; the byte loop then finds the exact byte and covers the
    // row's tail.
    const size_t chunked = row_bytes / chunk_bytes * chunk_bytes;
    const uint32_t per_byte = 8 / bits;
    for (uint32_t y = 0; y < layout.height; ++y) {
        const uint8_t* live_row = live + y * layout.stride;
        uint8_t* seen_row = seen + y * row_bytes;
        size_t a = same_prefix(live_row, seen_row, chunked);
        while (a < row_bytes && live_row[a] == seen_row[a]) ++a;
        if (a == row_bytes) continue;
        size_t b = row_bytes;
        while (b > a + 1 && live_row[b - 1] == seen_row[b - 1]) --b;
        // The changed bytes are read once; what is converted is the copy in `seen`.
        const uint8_t first_was = seen_row[a];
        // Both old bytes are saved before the copy overwrites them, since the slot loops compare
        // old with new.
        const uint8_t last_was = seen_row[b - 1];
        std::memcpy(seen_row + a, live_row + a, b - a);
        // The first and last changed pixels within their bytes.
        uint32_t first_slot = 0, last_slot = per_byte - 1;
        while (first_slot + 1 < per_byte &&
               slot_value(first_was, first_slot, bits, layout.leftmost_high) ==
                   slot_value(seen_row[a], first_slot, bits, layout.leftmost_high)) {
            ++first_slot;
        }
        // If a single changed byte reverts before the copy, 1-bit slots end at first 7 and last 0,
        // an empty range that is skipped below.
        while (last_slot > 0 &&
               slot_value(last_was, last_slot, bits, layout.leftmost_high) ==
                   slot_value(seen_row[b - 1], last_slot, bits, layout.leftmost_high)) {
            --last_slot;
        }
        const auto x1 = static_cast<uint32_t>(a * per_byte + first_slot);
        // At 1 bit, a=2 with slot 3 gives x1=19, and b=4 with slot 1 gives x2=26, so pixels 19 to
        // 25 are converted. The width limit cuts off padding slots.
        const auto x2 = static_cast<uint32_t>(
            std::min<size_t>(layout.width, (b - 1) * per_byte + last_slot + 1));
        if (x1 >= x2) continue;  // only padding bits after the last pixel changed
        for (uint32_t x = x1; x < x2; ++x) {
            out[place.index(x, y)] = colours[indexed_value(seen_row, x, bits, layout.leftmost_high)];
        }
        // The box takes the left pixel of each pair, and x2 is exclusive: 19 to 25 adds 18 and 24.
        box.add(static_cast<int32_t>(x1 & ~1U), static_cast<int32_t>(y));
        box.add(static_cast<int32_t>((x2 - 1) & ~1U), static_cast<int32_t>(y));
    }
    return box;
}

}  // namespace fbmirror
