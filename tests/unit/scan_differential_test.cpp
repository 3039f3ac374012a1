// The fast scan against a plain pixel-by-pixel reference, over random frames of every layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "capture/frame_scan.hpp"

namespace fbmirror {
namespace {

// The top five bits of a channel; shorter channels scaled so that full stays full.
uint16_t reference_channel(uint32_t pixel, const channel& c) {
    // The length must be 1 to 31: 0 would divide by zero below, and 32 would overflow the shift.
    const uint32_t full = (1U << c.length) - 1;
    const uint32_t value = (pixel >> c.offset) & full;
    if (c.length >= 5) return static_cast<uint16_t>(value >> (c.length - 5));
    // Adding half of full rounds to nearest. With 3 bits, full is 7: 7 gives (217 + 3) / 7 = 31,
    // and 5 gives (155 + 3) / 7 = 22.
    return static_cast<uint16_t>((value * 31 + full / 2) / full);
}

// Red ends up in the low five bits and blue in the top ones, whatever the source order: pure red
// in RGB565, 0xf800, becomes 0x001f.
uint16_t reference_pixel(uint32_t pixel, const frame_layout& l) {
    return static_cast<uint16_t>(reference_channel(pixel, l.red) |
                                 (reference_channel(pixel, l.green) << 5) |
                                 (reference_channel(pixel, l.blue) << 10));
}

// Gives the pixel as a number in host byte order, so that channel offsets count from its lowest
// bit. The bytes 11 22 33 become 0x332211 on a little-endian host and 0x112233 on a big-endian
// one.
uint32_t read_pixel(const uint8_t* p, uint32_t bytes) {
    uint32_t value = 0;
    if (bytes == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        value = v;
    } else if (bytes == 4) {
        std::memcpy(&value, p, 4);
    } else if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) {
        value = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[2]};
    } else {
        value = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
    }
    return value;
}

// Where source pixel x, y lands in the turned picture. A quarter turn swaps the sides, so output
// rows are h long there. For a 3x2 source, pixel 0,0 goes to index 1 under cw90, the top right of
// a 2x3 picture, and to index 4 under cw270, its bottom left.
size_t served_index(uint32_t x, uint32_t y, uint32_t w, uint32_t h, rotation turn) {
    switch (turn) {
        case rotation::cw90:
            return size_t{x} * h + (h - 1 - y);
        case rotation::cw180:
            return size_t{h - 1 - y} * w + (w - 1 - x);
        case rotation::cw270:
            return size_t{w - 1 - x} * h + y;
        case rotation::none:
            break;
    }
    return size_t{y} * w + x;
}

// One pass, pair by pair, written for clarity only.
dirty_box reference_scan(const std::vector<uint8_t>& live, std::vector<uint8_t>& seen,
                         std::vector<uint16_t>& out, const frame_layout& l, rotation turn) {
    dirty_box box;
    const uint32_t bpp = l.bytes_per_pixel;
    for (uint32_t y = 0; y < l.height; ++y) {
        for (uint32_t x = 0; x < l.width; x += 2) {
            // An odd width leaves a lone last pixel, compared and converted by itself.
            const uint32_t count = x + 1 < l.width ? 2 : 1;
            const uint8_t* src = live.data() + y * l.stride + x * bpp;
            // The remembered copy has no row padding, so it is indexed by width where the live
            // frame goes by stride.
            uint8_t* last = seen.data() + (size_t{y} * l.width + x) * bpp;
            if (std::memcmp(src, last, count * bpp) == 0) continue;
            // The raw bytes are remembered before the grey pair is replaced below; storing the
            // replaced value would make an unchanged pair look changed on the next pass.
            std::memcpy(last, src, count * bpp);
            uint32_t pixels[2] = {read_pixel(src, bpp),
                                  count == 2 ? read_pixel(src + bpp, bpp) : 0};
            const uint32_t word = pixels[0] | (pixels[1] << 16);
            // The two words hold the same two greys, 0x18e3 and 0x20e4, in either order. Both
            // pixels are output as 0x18e3, so swapping the greys leaves the output the same,
            // though the pair still counts as changed.
            if (bpp == 2 && count == 2 && (word == 0x18e320e4 || word == 0x20e418e3)) {
                pixels[0] = pixels[1] = 0x18e3;
            }
            for (uint32_t i = 0; i < count; ++i) {
                out[served_index(x + i, y, l.width, l.height, turn)] =
                    reference_pixel(pixels[i], l);
            }
            // The box takes the pair's even x in source coordinates, even if only the right pixel
            // changed or the output is turned.
            box.add(static_cast<int32_t>(x), static_cast<int32_t>(y));
        }
    }
    return box;
}

struct channels {
    uint32_t bytes;
    channel red, green, blue;
};

// Each channel is {offset, length}. Besides the usual formats there are channels shorter than five
// bits, which take the scaling branch of reference_channel, and layouts with unused bits between
// channels.
const channels channel_sets[] = {
    {2, {11, 5}, {5, 6}, {0, 5}},  {2, {0, 5}, {5, 6}, {11, 5}},  {2, {10, 5}, {5, 5}, {0, 5}},
    {2, {0, 5}, {5, 5}, {10, 5}},  {2, {8, 4}, {4, 4}, {0, 4}},   {2, {12, 4}, {6, 6}, {0, 6}},
    {3, {16, 8}, {8, 8}, {0, 8}},  {3, {0, 8}, {8, 8}, {16, 8}},  {4, {16, 8}, {8, 8}, {0, 8}},
    {4, {0, 8}, {8, 8}, {16, 8}},  {4, {24, 8}, {16, 8}, {8, 8}}, {4, {8, 8}, {16, 8}, {24, 8}},
    {4, {20, 6}, {10, 6}, {0, 6}}, {4, {28, 3}, {14, 2}, {3, 1}},
};

TEST(ScanDifferential, MatchesThePixelByPixelReferenceForEveryLayout) {
    // A fixed seed makes each run see the same frames, so a failing round can be repeated.
    std::mt19937 random(2024);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    const rotation turns[] = {rotation::none, rotation::cw90, rotation::cw180, rotation::cw270};
    for (int round = 0; round < 400; ++round) {
        const channels& c = channel_sets[round % std::size(channel_sets)];
        // The turn advances once per full run through the 14 layouts, so 56 rounds cover every
        // pairing and 400 rounds meet each at least seven times.
        const rotation turn = turns[(round / std::size(channel_sets)) % 4];
        // Widths around the block size and beyond, odd and even; some rows padded.
        const uint32_t width = 1 + below(75);
        const uint32_t height = 1 + below(6);
        // Up to 8 bytes of padding, not always a whole number of pixels, so rows may start at
        // unaligned addresses.
        const size_t stride = size_t{width} * c.bytes + (round % 3 == 0 ? 0 : below(9));
        const frame_layout l{width, height, c.bytes, stride, c.red, c.green, c.blue};
        SCOPED_TRACE(testing::Message()
                     << "round " << round << ": " << width << "x" << height << ", " << c.bytes
                     << " bytes, stride " << stride << ", turn " << static_cast<int>(turn));

        std::vector<uint8_t> live(stride * height);
        // Each scan has its own copy and output, kept over all passes. Both start at zero, so a
        // pair that is zero in the first frame counts as unchanged.
        std::vector<uint8_t> seen(size_t{width} * height * c.bytes), ref_seen(seen.size());
        std::vector<uint16_t> out(size_t{width} * height), ref_out(out.size());
        // offset + length - 5 is the shift that brings a channel's top five bits to the bottom: 11
        // for red {11, 5}, 6 for green {5, 6}. A short channel can make it negative, as {0, 4}
        // gives -1, hence the signed casts.
        const pixel_converter convert(l, {static_cast<int32_t>(c.red.offset + c.red.length) - 5,
                                          static_cast<int32_t>(c.green.offset + c.green.length) - 5,
                                          static_cast<int32_t>(c.blue.offset + c.blue.length) - 5});
        for (int pass = 0; pass < 4; ++pass) {
            // Change a few bytes, a run of bytes, or everything; sometimes plant the grey pair.
            const int changes = pass == 0 ? 1000 : static_cast<int>(below(12));
            // Later passes write 0 to 11 bytes, so some frames do not change at all and must give
            // an empty box. A write may also land in row padding, which must not count as a
            // change.
            for (int n = 0; n < changes; ++n)
                live[below(uint32_t(live.size()))] = uint8_t(random());
            if (pass == 2 && c.bytes == 2 && width >= 2) {
                const uint32_t word = random() % 2 ? 0x18e320e4 : 0x20e418e3;
                // Planted at a multiple of 4 bytes, since the grey pair is only recognised when it
                // starts at an even x.
                std::memcpy(live.data() + below(height) * stride + 4 * below(width / 2), &word, 4);
            }
            const dirty_box expected = reference_scan(live, ref_seen, ref_out, l, turn);
            const dirty_box got =
                scan_frame_rows(live.data(), seen.data(), out.data(), l, convert, turn);
            ASSERT_EQ(got.empty(), expected.empty()) << "pass " << pass;
            EXPECT_EQ(got.min_x, expected.min_x) << "pass " << pass;
            EXPECT_EQ(got.min_y, expected.min_y) << "pass " << pass;
            EXPECT_EQ(got.max_x, expected.max_x) << "pass " << pass;
            EXPECT_EQ(got.max_y, expected.max_y) << "pass " << pass;
            // The remembered bytes are compared as well as the output: a wrong copy would only
            // show up in a later pass. A mismatch ends the test, as further passes would build on
            // it.
            ASSERT_EQ(seen, ref_seen) << "pass " << pass;
            ASSERT_EQ(out, ref_out) << "pass " << pass;
        }
    }
}

// The padded 16-bit frame of the most common panels, in its fast path, against the word scan.
TEST(ScanDifferential, SixteenBitRowsMatchTheWordScanAtEveryWidth) {
    std::mt19937 random(99);
    const channel_shifts shifts{11, 6, 0};
    // Only even widths and unpadded rows, because scan_words takes two pixels per 32-bit word: a
    // width of 6 is 3 words a row.
    for (uint32_t width = 2; width <= 80; width += 2) {
        const uint32_t height = 3;
        const frame_layout l{width, height, 2, size_t{width} * 2, {11, 5}, {5, 6}, {0, 5}};
        std::vector<uint32_t> live(width / 2 * height), seen(live.size()), out(live.size());
        std::vector<uint8_t> seen2(live.size() * 4);
        std::vector<uint16_t> out2(live.size() * 2);
        const pixel_converter convert(l, shifts);
        for (int pass = 0; pass < 5; ++pass) {
            for (uint32_t& w : live) {
                // About one word in four is redrawn, which mixes changed and unchanged pairs
                // within a row.
                if (random() % 4 == 0) w = static_cast<uint32_t>(random());
            }
            if (pass == 3) live[random() % live.size()] = 0x20e418e3;
            const dirty_box a =
                scan_words(live.data(), seen.data(), out.data(), width, height, shifts);
            // Reads the same live words as bytes, into buffers of equal size in bytes, so the
            // results can be compared with memcmp despite their different element types.
            const dirty_box b =
                scan_frame_rows(reinterpret_cast<const uint8_t*>(live.data()), seen2.data(),
                                out2.data(), l, convert, rotation::none);
            ASSERT_EQ(a.min_x, b.min_x) << width;
            ASSERT_EQ(a.max_x, b.max_x) << width;
            ASSERT_EQ(a.min_y, b.min_y) << width;
            ASSERT_EQ(a.max_y, b.max_y) << width;
            ASSERT_EQ(std::memcmp(seen.data(), seen2.data(), seen2.size()), 0) << width;
            ASSERT_EQ(std::memcmp(out.data(), out2.data(), out2.size() * 2), 0) << width;
        }
    }
}

}  // namespace
}  // namespace fbmirror
