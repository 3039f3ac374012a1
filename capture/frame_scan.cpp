/*
 * Finds which pixels of a live frame differ from a private copy, `seen`, and converts just those
 * to 16-bit output pixels of five bits a channel, red lowest. scan_frame_rows() picks the scanner
 * by pixel format; for packed RGB, a row_scanner skips equal blocks, then compares pixel pairs and
 * converts through pixel_converter. `seen` and `out` carry over from pass to pass, so they must
 * belong to the same frame and change together. The scanners report changes in unrotated frame
 * coordinates as a dirty_box of pair starts, which screen_rect() turns into a rectangle on the
 * rotated screen.
 */
#include "capture/frame_scan.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "capture/block_ops.hpp"
#include "capture/indexed_pixels.hpp"
#include "capture/placement.hpp"
#include "capture/tiled_pixels.hpp"
#include "capture/yuv_pixels.hpp"

namespace fbmirror {

namespace {

// Compares both 16-bit pixels as one word, so the grey pattern is recognised only as a whole pair;
// a pixel converted alone never passes through here.
uint32_t flatten_dithered_grey(uint32_t word) {
    return word == grey_pair_a || word == grey_pair_b ? flat_grey_pair : word;
}

// Shift amounts count modulo 32, so a channel below bit 5 (a negative amount) stays defined.
uint32_t shift_right(uint32_t word, int32_t amount) {
    // A shift of -1 becomes 31. That is defined but leaves no usable colour, which is why channels
    // under five bits go through pixel_converter's table instead.
    return word >> (static_cast<uint32_t>(amount) & 31U);
}

}  // namespace

// Each shift brings the top five bits of its channel down to bit 0. RGB565 gives red 11+5-5 = 11,
// green 5+6-5 = 6 and blue 0+5-5 = 0; green loses its lowest bit.
channel_shifts derive_channel_shifts(const fb_var_screeninfo& var) {
    auto top_five = [](const fb_bitfield& field) {
        return static_cast<int32_t>(field.offset + field.length) - 5;
    };
    return {top_five(var.red), top_five(var.green), top_five(var.blue)};
}

channel_shifts derive_channel_shifts(const frame_layout& layout) {
    auto top_five = [](const channel& c) { return static_cast<int32_t>(c.offset + c.length) - 5; };
    return {top_five(layout.red), top_five(layout.green), top_five(layout.blue)};
}

// Converts two 16-bit pixels at once. Red of 0xF800F800 shifted by 11 is 0x001F001F, one value in
// each half. Bits of the upper pixel that slide into the lower half are masked off, as long as the
// channel ends within its own 16 bits. The grey test comes first because it compares device
// values, not converted ones.
uint32_t convert_word(uint32_t word, const channel_shifts& shifts) {
    word = flatten_dithered_grey(word);
    const uint32_t r = shift_right(word, shifts.red_shift) & pair_mask;
    const uint32_t g = shift_right(word, shifts.green_shift) & pair_mask;
    const uint32_t b = shift_right(word, shifts.blue_shift) & pair_mask;
    return r | (g << 5) | (b << 10);
}

// Takes rows as whole 32-bit words, two pixels each, with no stride: it needs an even width and no
// padding between the rows of `live`.
dirty_box scan_words(const uint32_t* live, uint32_t* seen, uint32_t* out, uint32_t width,
                     uint32_t height, const channel_shifts& shifts) {
    dirty_box box;
    const uint32_t words_per_row = width / 2;
    for (uint32_t y = 0; y < height; ++y) {
        const size_t row = size_t{y} * words_per_row;
        for (uint32_t i = 0; i < words_per_row; ++i) {
            // One value feeds the comparison, `seen` and `out`, so that `seen` does not record a
            // pixel that `out` never got.
            const uint32_t word = live[row + i];
            if (word == seen[row + i]) {
                continue;
            }
            seen[row + i] = word;
            out[row + i] = convert_word(word, shifts);
            box.add(static_cast<int32_t>(2 * i), static_cast<int32_t>(y));
        }
    }
    return box;
}

// Compares field by field, so a field added to frame_layout must be added here too, or a change in
// it passes as the same layout.
bool same_layout(const frame_layout& a, const frame_layout& b) {
    auto same = [](const channel& x, const channel& y) {
        return x.offset == y.offset && x.length == y.length;
    };
    return a.width == b.width && a.height == b.height && a.bytes_per_pixel == b.bytes_per_pixel &&
           a.stride == b.stride && same(a.red, b.red) && same(a.green, b.green) &&
           same(a.blue, b.blue) && a.format == b.format && a.bits_per_pixel == b.bits_per_pixel &&
           a.leftmost_high == b.leftmost_high && a.tiles == b.tiles &&
           a.origin_x == b.origin_x && a.origin_y == b.origin_y && a.yuv == b.yuv &&
           std::equal(a.plane_offsets, a.plane_offsets + 3, b.plane_offsets) &&
           std::equal(a.plane_pitches, a.plane_pitches + 3, b.plane_pitches) &&
           a.sand_rows == b.sand_rows && a.encoding == b.encoding &&
           a.full_range == b.full_range;
}

uint32_t screen_width(uint32_t width, uint32_t height, rotation turn) {
    return turn == rotation::cw90 || turn == rotation::cw270 ? height : width;
}

// Swapping the arguments yields the other side: 1920x1080 at cw90 has width 1080, and here
// screen_width(1080, 1920) returns 1920.
uint32_t screen_height(uint32_t width, uint32_t height, rotation turn) {
    return screen_width(height, width, turn);
}

// The box holds the left pixel of each changed pair and inclusive rows; the result has exclusive
// right and bottom edges, hence +2 and +1. In an 800x600 frame, x 10 to 12 on row 5 becomes {10,
// 5, 14, 6}, and at cw90 {594, 10, 595, 14}.
rect screen_rect(const dirty_box& box, uint32_t width, uint32_t height, rotation turn) {
    const auto w = static_cast<int32_t>(width);
    const auto h = static_cast<int32_t>(height);
    // The last pair of an odd row is a single pixel: never reach past the frame.
    const rect r{box.min_x, box.min_y, std::min(box.max_x + 2, w), box.max_y + 1};
    // Edges are exclusive, so a mirrored axis swaps its two ends and needs no -1: at cw90 the
    // bottom edge y2 becomes the left edge h - y2.
    switch (turn) {
        case rotation::none:
            return r;
        case rotation::cw90:
            return {h - r.y2, r.x1, h - r.y1, r.x2};
        case rotation::cw180:
            return {w - r.x2, h - r.y2, w - r.x1, h - r.y1};
        case rotation::cw270:
            return {r.y1, w - r.x2, r.y2, w - r.x1};
    }
    return r;
}

// Channels of one to four bits get a table that stretches them to 0..31 with rounding, so full
// intensity stays full. For four bits, 8 becomes (8*31 + 7) / 15 = 17 and 15 becomes 31.
pixel_converter::pixel_converter(const frame_layout& layout, const channel_shifts& shifts)
    : shifts_(shifts), channels_{layout.red, layout.green, layout.blue} {
    bool all_long = true;
    for (int c = 0; c < 3; ++c) {
        const uint32_t length = channels_[c].length;
        if (length >= 1 && length < 5) {
            short_channel_[c] = true;
            all_long = false;
            const uint32_t full = (1U << length) - 1;
            for (uint32_t v = 0; v <= full; ++v) {
                scale_[c][v] = static_cast<uint8_t>((v * 31 + full / 2) / full);
            }
        }
    }
    // With every channel five bits or longer inside a 16-bit pixel, one shift and one mask convert
    // a channel of both pixels of a pair at once.
    pairs_by_shift_ = all_long && layout.bytes_per_pixel == 2;
}

// `which` is 0 for red, 1 for green, 2 for blue. A four-bit channel at offset 8 of 0x0800 reads 8
// and returns 17 from the table; longer channels just drop their low bits.
uint16_t pixel_converter::channel5(uint32_t value, int which) const {
    if (short_channel_[which]) {
        const channel& c = channels_[which];
        return scale_[which][(value >> c.offset) & ((1U << c.length) - 1)];
    }
    const int32_t shift = which == 0   ? shifts_.red_shift
                          : which == 1 ? shifts_.green_shift
                                       : shifts_.blue_shift;
    return static_cast<uint16_t>(shift_right(value, shift) & 0x1fU);
}

uint16_t pixel_converter::pixel(uint32_t value) const {
    return static_cast<uint16_t>(channel5(value, 0) | (channel5(value, 1) << 5) |
                                 (channel5(value, 2) << 10));
}

// Each pixel stays in the half of the word it came from, so the pair can be copied back to memory
// in the same order on either endianness.
uint32_t pixel_converter::pair16(uint32_t word) const {
    if (pairs_by_shift_) {
        return convert_word(word, shifts_);
    }
    word = flatten_dithered_grey(word);
    return uint32_t{pixel(word & 0xffffU)} | (uint32_t{pixel(word >> 16)} << 16);
}

namespace {

// A pixel value from the bytes of one device pixel, in host order.
template <unsigned Bpp>
uint32_t load_pixel(const uint8_t* p) {
    // Copied with memcpy because `p` points into a byte buffer and need not be aligned for the
    // wider type.
    if constexpr (Bpp == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    } else if constexpr (Bpp == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    } else {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
#else
        return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
#endif
    }
}

// Pixels compared at once before any of them is looked at alone: 64 bytes of a 16 or 32-bit
// frame, 192 of a 24-bit one (whole pixel pairs in whole chunks). Only a changed block is taken
// apart.
template <unsigned Bpp>
constexpr uint32_t block_pixels = Bpp == 3 ? 64 : 64 / Bpp;

// Scans one row at a time; first_ and last_ belong to the current scan() call. The converter is
// held by reference and must outlive the scanner.
template <unsigned Bpp>
class row_scanner {
public:
    row_scanner(uint16_t* out, const frame_layout& layout, const pixel_converter& convert,
                rotation turn)
        : out_(out),
          width_(layout.width),
          convert_(convert),
          place_(layout.width, layout.height, turn),
          upright_(turn == rotation::none),
          // Whole blocks of pixel pairs convert in vector lanes when one shift per channel does.
          lanes_(Bpp == 2 && turn == rotation::none && convert.pairs_by_shift()) {}

    // Scans row y; returns the first and last x of a changed pair, or first > last.
    std::pair<uint32_t, uint32_t> scan(const uint8_t* live_row, uint8_t* seen_row, uint32_t y) {
        constexpr uint32_t block = block_pixels<Bpp>;
        // These start values give first > last, the sign of an unchanged row, until changed() is
        // called.
        first_ = UINT32_MAX;
        last_ = 0;
        // A 16-bit row of 100 pixels has blocks of 32, so blocks end at 96 and the last four
        // pixels go through the pair loop below.
        const uint32_t blocks_end = width_ / block * block;
        uint32_t x = 0;
        while (x < blocks_end) {
            // Skip the unchanged blocks in one tight loop, then take the changed ones.
            const size_t at = size_t{x} * Bpp;
            const size_t same =
                same_prefix(live_row + at, seen_row + at, size_t{blocks_end - x} * Bpp);
            // The division rounds down to whole blocks, so a block that matches only in part is
            // still examined: 100 equal bytes at 64 a block skip one block.
            x += static_cast<uint32_t>(same / (block * Bpp)) * block;
            if (x >= blocks_end) break;
            if (lanes_) {
                // Covers at least one block even when nothing was taken, so the loop always
                // advances.
                x += changed_run_in_lanes(live_row, seen_row, x, y, (blocks_end - x) / block);
                continue;
            }
            for (uint32_t pair = x; pair < x + block; pair += 2) {
                this->pair(live_row, seen_row, pair, y);
            }
            x += block;
        }
        for (x = blocks_end; x < width_; x += 2) pair(live_row, seen_row, x, y);
        return {first_, last_};
    }

private:
    void changed(uint32_t x) {
        if (x < first_) first_ = x;
        if (x > last_) last_ = x;
    }

    void put(uint32_t x, uint32_t y, uint16_t value) { out_[place_.index(x, y)] = value; }

    // The run of changed 16-bit blocks that starts at x, converted in vector lanes; returns the
    // pixels it covered. Unchanged words inside the run are written again with the value they
    // already have.
    uint32_t changed_run_in_lanes(const uint8_t* live_row, uint8_t* seen_row, uint32_t x,
                                  uint32_t y, uint32_t blocks) {
        // Fixed at two bytes because scan() tests lanes_ at run time: this body is compiled for
        // the other pixel sizes too, though never run for them.
        constexpr uint32_t block = block_pixels<2>;
        const channel_shifts& s = convert_.shifts();
        const pair_shifts shifts{static_cast<uint32_t>(s.red_shift),
                                 static_cast<uint32_t>(s.green_shift),
                                 static_cast<uint32_t>(s.blue_shift)};
        size_t first = 0, last = 0;
        const size_t taken =
            take_changed_blocks16(live_row + size_t{x} * 2, seen_row + size_t{x} * 2,
                                  out_ + size_t{y} * width_ + x, blocks, shifts, first, last);
        if (taken == 0) return block;  // the block only differed while it was being compared
        // `first` and `last` count words from the start of the run, two pixels each: with x = 64,
        // word 3 is the pair at 70.
        changed(x + 2 * static_cast<uint32_t>(first));
        changed(x + 2 * static_cast<uint32_t>(last));
        return static_cast<uint32_t>(taken) * block;
    }

    void pair(const uint8_t* live_row, uint8_t* seen_row, uint32_t x, uint32_t y) {
        const uint8_t* src = live_row + size_t{x} * Bpp;
        uint8_t* last = seen_row + size_t{x} * Bpp;
        // The last pixel of an odd row stands alone. Handling two would run into the next row of
        // `seen`, whose rows are packed.
        const unsigned bytes = x + 1 < width_ ? 2 * Bpp : Bpp;

        // Read the device once; that one copy feeds the comparison, `seen` and the conversion.
        uint8_t now[2 * Bpp];
        std::memcpy(now, src, bytes);
        if (std::memcmp(now, last, bytes) == 0) return;
        std::memcpy(last, now, bytes);
        changed(x);

        if constexpr (Bpp == 2) {
            if (bytes == 4) {
                uint32_t word;
                std::memcpy(&word, now, 4);
                const uint32_t pair = convert_.pair16(word);
                if (upright_) {
                    std::memcpy(out_ + size_t{y} * width_ + x, &pair, 4);
                } else {
                    // Once turned, the two pixels may no longer be neighbours in `out`, so each is
                    // placed on its own.
                    uint16_t halves[2];
                    std::memcpy(halves, &pair, 4);
                    put(x, y, halves[0]);
                    put(x + 1, y, halves[1]);
                }
                return;
            }
        }
        // Reached by 24 and 32-bit pixels, and by the single last pixel of an odd 16-bit row.
        put(x, y, convert_.pixel(load_pixel<Bpp>(now)));
        if (bytes == 2 * Bpp) put(x + 1, y, convert_.pixel(load_pixel<Bpp>(now + Bpp)));
    }

    uint16_t* out_;
    uint32_t width_;
    const pixel_converter& convert_;
    placement place_;
    bool upright_;
    bool lanes_;
    uint32_t first_ = UINT32_MAX;
    uint32_t last_ = 0;
};

template <unsigned Bpp>
dirty_box scan_rows(const uint8_t* live, uint8_t* seen, uint16_t* out, const frame_layout& layout,
                    const pixel_converter& convert, rotation turn) {
    dirty_box box;
    row_scanner<Bpp> rows(out, layout, convert, turn);
    // Rows of `seen` are packed while those of `live` are a stride apart, so the two advance by
    // different steps.
    const size_t seen_row_bytes = size_t{layout.width} * Bpp;
    for (uint32_t y = 0; y < layout.height; ++y) {
        const auto [first, last] =
            rows.scan(live + y * layout.stride, seen + y * seen_row_bytes, y);
        if (first <= last) {
            box.add(static_cast<int32_t>(first), static_cast<int32_t>(y));
            box.add(static_cast<int32_t>(last), static_cast<int32_t>(y));
        }
    }
    return box;
}

}  // namespace

dirty_box scan_frame_rows(const uint8_t* live, uint8_t* seen, uint16_t* out,
                          const frame_layout& layout, const pixel_converter& convert,
                          rotation turn) {
    // The format is tested before the pixel size, because a tiled frame can have the same bytes
    // per pixel as a linear one.
    if (layout.format == pixel_format::indexed) {
        return scan_indexed_rows(live, seen, out, layout, convert.painted(), turn);
    }
    if (layout.format == pixel_format::tiled) {
        return scan_tiled(live, seen, out, layout, convert, turn);
    }
    if (layout.format == pixel_format::yuv) {
        return scan_yuv(live, seen, out, layout, turn);
    }
    switch (layout.bytes_per_pixel) {
        case 2:
            return scan_rows<2>(live, seen, out, layout, convert, turn);
        case 3:
            return scan_rows<3>(live, seen, out, layout, convert, turn);
        case 4:
            return scan_rows<4>(live, seen, out, layout, convert, turn);
        // For any other pixel size nothing is read or written, and the box comes back as
        // constructed.
        default:
            return {};
    }
}

}  // namespace fbmirror
