#include "capture/frame_scan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace fbmirror {
namespace {

fb_var_screeninfo rgb565() {
    fb_var_screeninfo var{};
    var.bits_per_pixel = 16;
    var.red = {11, 5, 0};
    var.green = {5, 6, 0};
    var.blue = {0, 5, 0};
    return var;
}

const channel_shifts shifts565 = derive_channel_shifts(rgb565());

TEST(ChannelShifts, FollowTheReportedChannelPositions) {
    EXPECT_EQ(shifts565.red_shift, 11);
    EXPECT_EQ(shifts565.green_shift, 6);
    EXPECT_EQ(shifts565.blue_shift, 0);

    fb_var_screeninfo bgr555{};
    bgr555.red = {0, 5, 0};
    bgr555.green = {5, 5, 0};
    bgr555.blue = {10, 5, 0};
    const channel_shifts s = derive_channel_shifts(bgr555);
    EXPECT_EQ(s.red_shift, 0);
    EXPECT_EQ(s.green_shift, 5);
    EXPECT_EQ(s.blue_shift, 10);
}

// Each half of a word converts on its own: put the pixel in both halves and in each alone.
TEST(ConvertWord, MatchesTheConversionTable) {
    struct row {
        uint16_t device;
        uint16_t screen;
    };
    const row table[] = {
        {0x0000, 0x0000}, {0xffff, 0x7fff}, {0xf800, 0x001f}, {0x07e0, 0x03e0},
        {0x001f, 0x7c00}, {0x18e3, 0x0c63}, {0x20e4, 0x1064},
    };
    for (const row& r : table) {
        SCOPED_TRACE(testing::Message() << std::hex << "device 0x" << r.device);
        EXPECT_EQ(convert_word(r.device, shifts565), r.screen);
        EXPECT_EQ(convert_word(uint32_t{r.device} << 16, shifts565), uint32_t{r.screen} << 16);
        EXPECT_EQ(convert_word((uint32_t{r.device} << 16) | r.device, shifts565),
                  (uint32_t{r.screen} << 16) | r.screen);
    }
    // Neighbouring pixels keep their own colours: red on the left, blue on the right.
    EXPECT_EQ(convert_word(0x001ff800, shifts565), 0x7c00001fU);
}

TEST(ConvertWord, FlattensTheDitheredGreyPairOnly) {
    EXPECT_EQ(convert_word(0x18e320e4, shifts565), 0x0c630c63U);
    EXPECT_EQ(convert_word(0x20e418e3, shifts565), 0x0c630c63U);
    EXPECT_EQ(convert_word(0x20e420e4, shifts565), 0x10641064U);
    EXPECT_EQ(convert_word(0x18e318e3, shifts565), 0x0c630c63U);
}

TEST(ConvertWord, NegativeShiftsWrapModulo32InsteadOfBeingUndefined) {
    // A 4-bit red channel at offset 0 gives a shift of -1, taken as 31.
    const channel_shifts s{-1, 0, 0};
    EXPECT_EQ(convert_word(0x80000000U, s) & 0x1fU, 1U);
}

// A device frame of any layout, with the copies the server keeps.
struct device_frame {
    frame_layout layout;
    std::vector<uint8_t> live, seen;
    std::vector<uint16_t> out;
    rotation turn;

    device_frame(const frame_layout& l, rotation t = rotation::none)
        : layout(l),
          live(l.stride * l.height),
          seen(size_t{l.width} * l.height * l.bytes_per_pixel),
          out(size_t{l.width} * l.height),
          turn(t) {}

    void set(uint32_t x, uint32_t y, uint32_t value) {
        uint8_t* p = live.data() + y * layout.stride + x * layout.bytes_per_pixel;
        if (layout.bytes_per_pixel == 3) {
            // 24-bit pixels are stored in host order, as the kernel's fbdev helpers write them.
            const bool big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
            const uint8_t bytes[3] = {uint8_t(value >> (big ? 16 : 0)), uint8_t(value >> 8),
                                      uint8_t(value >> (big ? 0 : 16))};
            std::memcpy(p, bytes, 3);
        } else if (layout.bytes_per_pixel == 2) {
            const auto v = static_cast<uint16_t>(value);
            std::memcpy(p, &v, 2);
        } else {
            std::memcpy(p, &value, 4);
        }
    }
    uint16_t screen(uint32_t x, uint32_t y) const {
        return out[size_t{y} * screen_width(layout.width, layout.height, turn) + x];
    }
    dirty_box scan() {
        const fb_var_screeninfo var = as_var();
        return scan_frame_rows(live.data(), seen.data(), out.data(), layout,
                               pixel_converter(layout, derive_channel_shifts(var)), turn);
    }
    fb_var_screeninfo as_var() const {
        fb_var_screeninfo var{};
        var.red = {layout.red.offset, layout.red.length, 0};
        var.green = {layout.green.offset, layout.green.length, 0};
        var.blue = {layout.blue.offset, layout.blue.length, 0};
        return var;
    }
};

frame_layout layout565(uint32_t width, uint32_t height, size_t stride) {
    return {width, height, 2, stride, {11, 5}, {5, 6}, {0, 5}};
}

// The box of one pass covers every changed pair, from the pair's even column; an unchanged frame
// leaves it empty at its reset values.
TEST(ScanFrameRows, BoxCoversEveryChangedPair) {
    struct point {
        uint32_t x, y;
    };
    struct box_case {
        const char* name;
        std::vector<point> changes;
        int32_t min_x, min_y, max_x, max_y, width, height;
    };
    const box_case cases[] = {
        {"nothing", {}, 9999, 9999, -1, -1, 0, 0},
        {"one pair", {{10, 20}}, 10, 20, 10, 20, 2, 1},
        {"the right pixel of a pair", {{11, 20}}, 10, 20, 10, 20, 2, 1},
        {"later pair further left", {{10, 5}, {4, 9}}, 4, 5, 10, 9, 8, 5},
        {"one column", {{6, 3}, {6, 7}}, 6, 3, 6, 7, 2, 5},
        {"corners", {{0, 0}, {31, 23}}, 0, 0, 30, 23, 32, 24},
    };
    for (const box_case& c : cases) {
        SCOPED_TRACE(c.name);
        device_frame f(layout565(32, 24, 64));
        f.scan();
        for (const point& p : c.changes) f.set(p.x, p.y, 0x07e0);
        const dirty_box box = f.scan();
        EXPECT_EQ(box.empty(), c.changes.empty());
        EXPECT_EQ(box.min_x, c.min_x);
        EXPECT_EQ(box.min_y, c.min_y);
        EXPECT_EQ(box.max_x, c.max_x);
        EXPECT_EQ(box.max_y, c.max_y);
        if (!box.empty()) {
            EXPECT_EQ(box.width(), c.width);
            EXPECT_EQ(box.height(), c.height);
        }
    }
}

TEST(ScanFrameRows, RowPaddingIsNeitherReadAsPixelsNorReported) {
    // 4 pixels a row, one padding word after each row.
    device_frame f(layout565(4, 3, 12));
    f.set(0, 1, 0xf800);
    f.set(3, 2, 0x001f);
    std::memset(f.live.data() + 8, 0xff, 4);  // padding of row 0
    dirty_box box = f.scan();
    EXPECT_EQ(box.min_x, 0);
    EXPECT_EQ(box.min_y, 1);
    EXPECT_EQ(box.max_x, 2);
    EXPECT_EQ(box.max_y, 2);
    EXPECT_EQ(f.screen(0, 1), 0x001f);
    EXPECT_EQ(f.screen(3, 2), 0x7c00);
    EXPECT_EQ(f.screen(0, 0), 0);  // row 0 did not pick up the padding
    EXPECT_EQ(f.screen(0, 2), 0);  // nor did row 2 start inside row 1's padding

    std::memset(f.live.data() + 20, 0x5a, 4);  // padding of row 1 changes
    EXPECT_TRUE(f.scan().empty());
}

TEST(ScanFrameRows, OddWidthsEndEveryRowWithASinglePixel) {
    // 3 pixels a row in 6 bytes, rows packed: the last pixel must not read into the next row.
    device_frame f(layout565(3, 2, 6));
    f.set(2, 0, 0xffff);
    f.set(0, 1, 0xf800);
    dirty_box box = f.scan();
    EXPECT_EQ(f.screen(2, 0), 0x7fff);
    EXPECT_EQ(f.screen(0, 1), 0x001f);
    EXPECT_EQ(f.screen(1, 1), 0);
    EXPECT_EQ(box.max_x, 2);
    const rect r = screen_rect(box, 3, 2, rotation::none);
    EXPECT_EQ(r.x2, 3);  // clipped to the frame, not 4
    EXPECT_EQ(r.width(), 3);
    EXPECT_EQ(r.height(), 2);

    f.set(2, 1, 0x07e0);
    box = f.scan();
    EXPECT_EQ(box.min_x, 2);
    EXPECT_EQ(box.min_y, 1);
    EXPECT_EQ(f.screen(2, 1), 0x03e0);
    EXPECT_EQ(screen_rect(box, 3, 2, rotation::none).width(), 1);
}

TEST(ScanFrameRows, EveryLayoutShowsTheSameColours) {
    struct layout_case {
        const char* name;
        uint32_t bytes;
        channel red, green, blue;
    };
    const layout_case cases[] = {
        {"RGB 5-6-5", 2, {11, 5}, {5, 6}, {0, 5}}, {"BGR 5-6-5", 2, {0, 5}, {5, 6}, {11, 5}},
        {"RGB 5-5-5", 2, {10, 5}, {5, 5}, {0, 5}}, {"BGR 5-5-5", 2, {0, 5}, {5, 5}, {10, 5}},
        {"RGB 4-4-4", 2, {8, 4}, {4, 4}, {0, 4}},  {"RGB 8-8-8", 3, {16, 8}, {8, 8}, {0, 8}},
        {"BGR 8-8-8", 3, {0, 8}, {8, 8}, {16, 8}}, {"XRGB", 4, {16, 8}, {8, 8}, {0, 8}},
        {"XBGR", 4, {0, 8}, {8, 8}, {16, 8}},      {"RGBX", 4, {24, 8}, {16, 8}, {8, 8}},
        {"BGRX", 4, {8, 8}, {16, 8}, {24, 8}},
    };
    auto value = [](const channel& c, uint32_t level_of_31) {
        const uint32_t full = (1U << c.length) - 1;
        return (level_of_31 * full / 31) << c.offset;
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Five pixels and an odd width, so the single last pixel is covered for every depth.
        device_frame f({5, 1, c.bytes, 5 * c.bytes + 3, c.red, c.green, c.blue});
        f.set(0, 0, value(c.red, 31));
        f.set(1, 0, value(c.green, 31));
        f.set(2, 0, value(c.blue, 31));
        f.set(3, 0,
              value(c.red, 31) | value(c.green, 31) | value(c.blue, 31) |
                  (c.bytes == 4 ? 0xffU << (c.red.offset == 16 || c.red.offset == 0 ? 24 : 0)
                                : 0));  // padding or alpha bits set
        f.set(4, 0, value(c.red, 31) | value(c.blue, 31));
        f.scan();
        EXPECT_EQ(f.screen(0, 0), 0x001f);
        EXPECT_EQ(f.screen(1, 0), 0x03e0);
        EXPECT_EQ(f.screen(2, 0), 0x7c00);
        EXPECT_EQ(f.screen(3, 0), 0x7fff);
        EXPECT_EQ(f.screen(4, 0), 0x7c1f);
    }
}

TEST(ScanFrameRows, GreyPairSubstitutionBelongsToSixteenBitFramesOnly) {
    device_frame f16(layout565(2, 1, 4));
    f16.set(0, 0, 0x20e4);
    f16.set(1, 0, 0x18e3);
    f16.scan();
    EXPECT_EQ(f16.screen(0, 0), 0x0c63);
    EXPECT_EQ(f16.screen(1, 0), 0x0c63);

    // The same two colours in a 32-bit frame stay as they are.
    device_frame f32({2, 1, 4, 8, {16, 8}, {8, 8}, {0, 8}});
    f32.set(0, 0, 0x201c20);
    f32.set(1, 0, 0x181818);
    f32.scan();
    EXPECT_EQ(f32.screen(0, 0), 0x1064);
    EXPECT_EQ(f32.screen(1, 0), 0x0c63);
}

TEST(ScanFrameRows, RotationTurnsThePictureAndTheReportedRectangle) {
    // Device frame 3x2:  a b c / d e f, each pixel a different shade of red.
    struct rotation_case {
        rotation turn;
        uint32_t width, height;
        std::vector<uint16_t> picture;  // served rows, top to bottom
        rect pixel_c;                   // where the device pixel c (2, 0) is served
    };
    const rotation_case cases[] = {
        {rotation::none, 3, 2, {1, 2, 3, 4, 5, 6}, {2, 0, 3, 1}},
        {rotation::cw90, 2, 3, {4, 1, 5, 2, 6, 3}, {1, 2, 2, 3}},
        {rotation::cw180, 3, 2, {6, 5, 4, 3, 2, 1}, {0, 1, 1, 2}},
        {rotation::cw270, 2, 3, {3, 6, 2, 5, 1, 4}, {0, 0, 1, 1}},
    };
    for (const rotation_case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.turn));
        EXPECT_EQ(screen_width(3, 2, c.turn), c.width);
        EXPECT_EQ(screen_height(3, 2, c.turn), c.height);
        device_frame f(layout565(3, 2, 6), c.turn);
        for (uint32_t i = 0; i < 6; ++i) f.set(i % 3, i / 3, (i + 1) << 11);
        f.scan();
        EXPECT_EQ(f.out, c.picture);

        f.set(2, 0, 0x07e0);
        const rect r = screen_rect(f.scan(), 3, 2, c.turn);
        EXPECT_EQ(r.x1, c.pixel_c.x1);
        EXPECT_EQ(r.y1, c.pixel_c.y1);
        EXPECT_EQ(r.x2, c.pixel_c.x2);
        EXPECT_EQ(r.y2, c.pixel_c.y2);
    }
}

}  // namespace
}  // namespace fbmirror
