#include "capture/frame_scan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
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

// A tiny frame with its two copies, as the server keeps them.
struct frame {
    uint32_t width;
    uint32_t height;
    std::vector<uint32_t> live, seen, out;

    frame(uint32_t w, uint32_t h)
        : width(w), height(h), live(w / 2 * h), seen(w / 2 * h), out(w / 2 * h) {}
    uint32_t& at(uint32_t x, uint32_t y) { return live[y * (width / 2) + x / 2]; }
    dirty_box scan() {
        return scan_words(live.data(), seen.data(), out.data(), width, height, shifts565);
    }
};

TEST(ScanWords, UnchangedFrameLeavesTheBoxAtItsResetValues) {
    frame f(16, 8);
    f.at(4, 2) = 0x12345678;
    f.scan();
    const dirty_box box = f.scan();
    EXPECT_TRUE(box.empty());
    EXPECT_EQ(box.min_x, 9999);
    EXPECT_EQ(box.min_y, 9999);
    EXPECT_EQ(box.max_x, -1);
    EXPECT_EQ(box.max_y, -1);
}

TEST(ScanWords, FirstPassComparesAgainstTheZeroCopy) {
    frame f(8, 4);
    f.at(2, 1) = 0xffffffff;
    f.at(6, 3) = 0xf800f800;
    const dirty_box box = f.scan();
    EXPECT_EQ(box.min_x, 2);
    EXPECT_EQ(box.max_x, 6);
    EXPECT_EQ(box.min_y, 1);
    EXPECT_EQ(box.max_y, 3);
    EXPECT_EQ(f.seen, f.live);
    for (size_t i = 0; i < f.live.size(); ++i) {
        EXPECT_EQ(f.out[i], convert_word(f.live[i], shifts565)) << "word " << i;
    }
}

TEST(ScanWords, BoxCoversEveryChangedWord) {
    struct point {
        uint32_t x, y;
    };
    struct box_case {
        const char* name;
        std::vector<point> changes;
        int32_t min_x, min_y, max_x, max_y, width, height;
    };
    const box_case cases[] = {
        {"one word", {{10, 20}}, 10, 20, 10, 20, 2, 1},
        {"later word further left", {{10, 5}, {4, 9}}, 4, 5, 10, 9, 8, 5},
        {"one column", {{6, 3}, {6, 7}}, 6, 3, 6, 7, 2, 5},
        {"corners", {{0, 0}, {30, 23}}, 0, 0, 30, 23, 32, 24},
    };
    for (const box_case& c : cases) {
        SCOPED_TRACE(c.name);
        frame f(32, 24);
        f.scan();
        for (const point& p : c.changes) f.at(p.x, p.y) = 0x07e0001f;
        const dirty_box box = f.scan();
        EXPECT_FALSE(box.empty());
        EXPECT_EQ(box.min_x, c.min_x);
        EXPECT_EQ(box.min_y, c.min_y);
        EXPECT_EQ(box.max_x, c.max_x);
        EXPECT_EQ(box.max_y, c.max_y);
        EXPECT_EQ(box.width(), c.width);
        EXPECT_EQ(box.height(), c.height);
    }
}

TEST(ScanWords, SwappedGreyPairIsAChangeWithTheSameOutput) {
    frame f(4, 2);
    f.at(2, 1) = 0x18e320e4;
    f.scan();
    f.at(2, 1) = 0x20e418e3;
    const dirty_box box = f.scan();
    EXPECT_EQ(box.min_x, 2);
    EXPECT_EQ(box.min_y, 1);
    EXPECT_EQ(f.seen[3], 0x20e418e3U);
    EXPECT_EQ(f.out[3], 0x0c630c63U);
}

TEST(ScanWords, ZeroSizesVisitNothing) {
    uint32_t untouched = 0xdeadbeef;
    for (auto [w, h] : {std::pair{0U, 4U}, std::pair{4U, 0U}, std::pair{0U, 0U}}) {
        const dirty_box box =
            scan_words(&untouched, &untouched, &untouched, w, h, shifts565);
        EXPECT_TRUE(box.empty());
        EXPECT_EQ(untouched, 0xdeadbeefU);
    }
}

}  // namespace
}  // namespace fbmirror
