#include "capture/indexed_pixels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace fbmirror {
namespace {

uint16_t rgb15(uint32_t r, uint32_t g, uint32_t b) {
    return static_cast<uint16_t>(r | (g << 5) | (b << 10));
}

constexpr uint16_t white = 0x7fff;

// Packs pixel values the way the kernel's fbdev drawing code stores them: pixel after pixel in
// `bits`-bit slots from the first bit position of the machine's order, which is the least
// significant bit of a byte on a little-endian machine and the most significant on a big-endian
// one (FB_LEFT_POS, FB_SHIFT_HIGH).
std::vector<uint8_t> pack_row(const std::vector<uint32_t>& values, uint32_t bits, bool high_first,
                              size_t bytes) {
    std::vector<uint8_t> row(bytes, 0);
    for (size_t i = 0; i < values.size(); ++i) {
        const size_t bit = i * bits;
        const size_t slot = bit % 8;
        const unsigned shift = high_first ? static_cast<unsigned>(8 - bits - slot)
                                          : static_cast<unsigned>(slot);
        row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | (values[i] << shift));
    }
    return row;
}

// A frame of indexed pixels with the copies the server keeps, and its colour table.
struct indexed_frame {
    frame_layout layout{};
    colour_table colours{};
    colour_table painted{};
    std::vector<uint32_t> values;  // the pixel values, row by row
    std::vector<uint8_t> live, seen;
    std::vector<uint16_t> out;
    rotation turn;

    indexed_frame(uint32_t w, uint32_t h, uint32_t bits, bool high_first, size_t stride,
                  rotation t = rotation::none)
        : values(size_t{w} * h, 0),
          live(stride * h, 0),
          seen(size_t{w} * h, 0),
          out(size_t{w} * h, 0),
          turn(t) {
        layout.width = w;
        layout.height = h;
        layout.bytes_per_pixel = 1;
        layout.stride = stride;
        layout.format = pixel_format::indexed;
        layout.bits_per_pixel = bits;
        layout.leftmost_high = high_first;
        layout.colours = &colours;
        for (uint32_t v = 0; v < 256; ++v) colours[v] = static_cast<uint16_t>(v * 0x77 & 0x7fff);
    }

    void set(uint32_t x, uint32_t y, uint32_t value) {
        values[size_t{y} * layout.width + x] = value;
        const std::vector<uint32_t> row(values.begin() + y * layout.width,
                                        values.begin() + (y + 1) * layout.width);
        const auto bytes = pack_row(row, layout.bits_per_pixel, layout.leftmost_high,
                                    indexed_row_bytes(layout.width, layout.bits_per_pixel));
        std::copy(bytes.begin(), bytes.end(), live.begin() + y * layout.stride);
    }

    dirty_box scan() {
        return scan_indexed_rows(live.data(), seen.data(), out.data(), layout, painted, turn);
    }

    // The served pixel of device pixel (x, y).
    uint16_t served(uint32_t x, uint32_t y) const {
        const uint32_t w = layout.width, h = layout.height;
        switch (turn) {
            case rotation::cw90:
                return out[size_t{x} * h + (h - 1 - y)];
            case rotation::cw180:
                return out[size_t{h - 1 - y} * w + (w - 1 - x)];
            case rotation::cw270:
                return out[size_t{w - 1 - x} * h + y];
            case rotation::none:
                break;
        }
        return out[size_t{y} * w + x];
    }

    size_t wrong_pixels() const {
        size_t wrong = 0;
        for (uint32_t y = 0; y < layout.height; ++y) {
            for (uint32_t x = 0; x < layout.width; ++x) {
                wrong += served(x, y) != colours[values[size_t{y} * layout.width + x]];
            }
        }
        return wrong;
    }
};

TEST(IndexedColours, TablesOfEachVisual) {
    const colour_table mono01 = mono_colours(true);
    const colour_table mono10 = mono_colours(false);
    EXPECT_EQ(mono01[0], white);
    EXPECT_EQ(mono01[1], 0);
    EXPECT_EQ(mono10[0], 0);
    EXPECT_EQ(mono10[1], white);

    struct row {
        const char* name;
        channel r, g, b;
        uint32_t value;
        uint16_t served;
    };
    const row rows[] = {
        // 3-3-2: short fields scale so that full stays full and the steps stay even.
        {"332 red", {5, 3}, {2, 3}, {0, 2}, 0xe0, rgb15(31, 0, 0)},
        {"332 green", {5, 3}, {2, 3}, {0, 2}, 0x1c, rgb15(0, 31, 0)},
        {"332 blue", {5, 3}, {2, 3}, {0, 2}, 0x03, rgb15(0, 0, 31)},
        {"332 middle", {5, 3}, {2, 3}, {0, 2}, 0x49, rgb15(9, 9, 10)},
        {"332 white", {5, 3}, {2, 3}, {0, 2}, 0xff, white},
        // An 8-bit grey level keeps its top five bits, as every 8-bit channel does.
        {"grey8", {0, 8}, {0, 8}, {0, 8}, 0x87, rgb15(16, 16, 16)},
        {"grey8 white", {0, 8}, {0, 8}, {0, 8}, 0xff, white},
        // Four grey bits: 15 is white, 8 rounds to 17.
        {"grey4", {0, 4}, {0, 4}, {0, 4}, 8, rgb15(17, 17, 17)},
        {"grey4 white", {0, 4}, {0, 4}, {0, 4}, 15, white},
        {"grey2", {0, 2}, {0, 2}, {0, 2}, 1, rgb15(10, 10, 10)},
        // Bits above the fields are not part of any channel.
        {"grey4 high bits", {0, 4}, {0, 4}, {0, 4}, 0xf0, 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(channel_colours(r.r, r.g, r.b)[r.value], r.served) << r.name;
    }

    const uint16_t red[] = {0x0000, 0xffff, 0x8000, 0xffff};
    const uint16_t green[] = {0x0000, 0xffff, 0x0000, 0x0000};
    const uint16_t blue[] = {0x0000, 0xffff, 0x07ff, 0x0000};
    const colour_table colour = map_colours(red, green, blue, 4, false);
    EXPECT_EQ(colour[0], 0);
    EXPECT_EQ(colour[1], white);
    EXPECT_EQ(colour[2], rgb15(16, 0, 0)) << "the top five bits of each 16-bit entry";
    EXPECT_EQ(colour[3], rgb15(31, 0, 0));
    EXPECT_EQ(colour[4], 0) << "past the map";
    const colour_table grey = map_colours(red, green, blue, 4, true);
    EXPECT_EQ(grey[1], white);
    EXPECT_EQ(grey[3], rgb15(9, 9, 9)) << "pure red shows as its luminance";
}

// Every depth in both bit orders, at an odd width and with padded rows full of noise: the first
// pass paints every pixel, an unchanged pass finds nothing, and one changed pixel is found alone.
TEST(ScanIndexedRows, EveryDepthAndBitOrderAtOddWidths) {
    std::mt19937 random(23);
    for (const uint32_t bits : {1U, 2U, 4U, 8U}) {
        for (const bool high_first : {false, true}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, leftmost "
                                            << (high_first ? "high" : "low"));
            constexpr uint32_t w = 133, h = 5;
            const size_t row_bytes = indexed_row_bytes(w, bits);
            const size_t stride = row_bytes + 3;
            indexed_frame f(w, h, bits, high_first, stride);
            for (uint8_t& byte : f.live) byte = static_cast<uint8_t>(random());
            for (uint32_t y = 0; y < h; ++y) {
                for (uint32_t x = 0; x < w; ++x) f.set(x, y, static_cast<uint32_t>(random()) & ((1U << bits) - 1));
                // Past the last byte of the row: padding, never a pixel.
                for (size_t i = row_bytes; i < stride; ++i) f.live[y * stride + i] = 0xa5;
            }
            dirty_box box = f.scan();
            EXPECT_EQ(f.wrong_pixels(), 0U);
            EXPECT_FALSE(box.empty());

            for (size_t i = row_bytes; i < stride; ++i) f.live[2 * stride + i] ^= 0xff;
            EXPECT_TRUE(f.scan().empty()) << "padding is not compared";

            const uint32_t x = w - 1, y = 3;
            f.set(x, y, f.values[size_t{y} * w + x] ^ 1);
            box = f.scan();
            EXPECT_EQ(f.wrong_pixels(), 0U);
            EXPECT_EQ(box.min_x, static_cast<int32_t>(x & ~1U));
            EXPECT_EQ(box.max_x, static_cast<int32_t>(x & ~1U));
            EXPECT_EQ(box.min_y, 3);
            EXPECT_EQ(box.max_y, 3);

            f.set(0, 1, f.values[w] ^ 1);
            f.set(70, 1, f.values[w + 70] ^ 1);
            box = f.scan();
            EXPECT_EQ(f.wrong_pixels(), 0U);
            EXPECT_EQ(box.min_x, 0);
            EXPECT_EQ(box.max_x, 70);
        }
    }
}

// The copies start zeroed, as black: a frame whose value 0 is white (a MONO01 panel, a map whose
// first entry is white) must be painted white by the first pass although no byte differs.
TEST(ScanIndexedRows, TheFirstPassPaintsValueZeroInItsColour) {
    indexed_frame f(16, 4, 1, false, 2);
    f.colours = mono_colours(true);
    const dirty_box box = f.scan();
    EXPECT_EQ(f.wrong_pixels(), 0U);
    EXPECT_EQ(f.served(15, 3), white);
    EXPECT_EQ(box.width(), 16);
    EXPECT_EQ(box.height(), 4);
}

// A new colour map while the pixels stay: the pixels of the recoloured values change, and only
// their rows and columns are reported.
TEST(ScanIndexedRows, ANewColourMapRepaintsTheValuesWhoseColourChanged) {
    indexed_frame f(40, 6, 4, false, 20);
    for (uint32_t y = 0; y < 6; ++y) {
        for (uint32_t x = 0; x < 40; ++x) f.set(x, y, 1);
    }
    f.set(9, 2, 7);
    f.set(30, 4, 7);
    f.scan();
    ASSERT_EQ(f.wrong_pixels(), 0U);
    EXPECT_TRUE(f.scan().empty());

    f.colours[7] = white;
    f.colours[200] = 0x1234;  // a value no pixel has: nothing to repaint
    dirty_box box = f.scan();
    EXPECT_EQ(f.wrong_pixels(), 0U);
    EXPECT_EQ(f.served(9, 2), white);
    EXPECT_EQ(box.min_x, 8);
    EXPECT_EQ(box.max_x, 30);
    EXPECT_EQ(box.min_y, 2);
    EXPECT_EQ(box.max_y, 4);
    EXPECT_TRUE(f.scan().empty());

    f.colours[200] = 0x4321;
    EXPECT_TRUE(f.scan().empty()) << "no pixel shows value 200";

    // A new map and new pixels in one pass.
    f.colours[1] = 0x0001;
    f.set(0, 0, 7);
    box = f.scan();
    EXPECT_EQ(f.wrong_pixels(), 0U);
    EXPECT_EQ(box.width(), 40);
    EXPECT_EQ(box.height(), 6);
}

TEST(ScanIndexedRows, RotationTurnsThePicture) {
    for (const rotation turn : {rotation::cw90, rotation::cw180, rotation::cw270}) {
        indexed_frame f(11, 3, 2, true, 3, turn);
        for (uint32_t y = 0; y < 3; ++y) {
            for (uint32_t x = 0; x < 11; ++x) f.set(x, y, (x + y) % 4);
        }
        f.scan();
        EXPECT_EQ(f.wrong_pixels(), 0U) << static_cast<int>(turn);
        f.colours[2] = white;
        f.scan();
        EXPECT_EQ(f.wrong_pixels(), 0U) << static_cast<int>(turn);
    }
}

}  // namespace
}  // namespace fbmirror
