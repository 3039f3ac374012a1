// What viewers see: the desktop, the converted colours, and the updates after the display changes.
#include <thread>

#include "tests/e2e/e2e.hpp"

namespace fbmirror::test {
namespace {

constexpr uint32_t width = 64;
constexpr uint32_t height = 16;

std::string dirty_line(uint32_t w, uint32_t h, uint32_t x, uint32_t y) {
    return "Dirty page: " + std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) +
           "+" + std::to_string(y) + "...";
}

// A device colour (5-6-5) and the server pixel (15-bit, red at bits 0-4) it must arrive as.
struct colour_case {
    const char* name;
    uint16_t device;
    uint16_t served;
};

const colour_case colours[] = {
    {"Black", 0x0000, 0x0000},
    {"White", 0xffff, 0x7fff},
    {"Red", 0xf800, 0x001f},
    {"Green", 0x07e0, 0x03e0},
    {"Blue", 0x001f, 0x7c00},
    {"DarkGrey", 0x18e3, 0x0c63},
    {"DarkGreyNeighbour", 0x20e4, 0x1064},
};

class Picture : public testing::Test {
protected:
    fake_framebuffer fb{rgb565_screen(width, height)};
};

TEST_F(Picture, ViewerSeesMorvelAtTheFrameSize) {
    auto server = serve(fb);
    auto viewer = connect_viewer();
    ASSERT_TRUE(viewer->connected());
    EXPECT_EQ(viewer->desktop_name(), "Morvel");
    EXPECT_EQ(viewer->width(), static_cast<int>(width));
    EXPECT_EQ(viewer->height(), static_cast<int>(height));
}

// Every colour in a stripe of its own, eight pixels wide so that no pixel pair mixes two colours.
TEST_F(Picture, ColoursArriveConvertedExactly) {
    std::vector<uint32_t> frame(size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) frame[y * width + x] = colours[(x / 8) % 7].device;
    }
    fb.set_frame(frame);
    auto server = serve(fb);
    auto viewer = connect_viewer();
    ASSERT_TRUE(viewer->connected());

    for (uint32_t stripe = 0; stripe * 8 < width; ++stripe) {
        const colour_case& c = colours[stripe % 7];
        const rgb want = from_555(c.served);
        // The first frame may come before the first scan: wait until the scan has reached it.
        EXPECT_TRUE(viewer->wait_until(
            [&] { return viewer->region_is(static_cast<int>(stripe * 8), 0, 8, height, want); },
            change_timeout))
            << c.name << " (device 0x" << std::hex << c.device << ") at stripe " << std::dec
            << stripe << " is " << to_string(viewer->pixel(static_cast<int>(stripe * 8), 0))
            << ", want " << to_string(want);
    }
}

// Rows of device words: the two mixed dark-grey pairs reach viewers as one flat grey.
TEST_F(Picture, MixedDarkGreyPairsArriveAsOneGrey) {
    struct row_case {
        uint16_t left, right;
        uint16_t served_left, served_right;
    };
    const row_case rows[] = {
        {0x20e4, 0x18e3, 0x0c63, 0x0c63},  // word 0x18e320e4
        {0x18e3, 0x20e4, 0x0c63, 0x0c63},  // word 0x20e418e3
        {0x20e4, 0x20e4, 0x1064, 0x1064},  // a plain pair is converted as it is
        {0x18e3, 0x18e3, 0x0c63, 0x0c63},
    };
    std::vector<uint32_t> frame(size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const row_case& r = rows[y % 4];
            frame[y * width + x] = x % 2 == 0 ? r.left : r.right;
        }
    }
    fb.set_frame(frame);
    auto server = serve(fb);
    auto viewer = connect_viewer();
    ASSERT_TRUE(viewer->connected());

    auto frame_as_expected = [&] {
        for (uint32_t y = 0; y < height; ++y) {
            const row_case& r = rows[y % 4];
            for (uint32_t x = 0; x < width; x += 2) {
                if (viewer->pixel(static_cast<int>(x), static_cast<int>(y)) !=
                        from_555(r.served_left) ||
                    viewer->pixel(static_cast<int>(x + 1), static_cast<int>(y)) !=
                        from_555(r.served_right)) {
                    return false;
                }
            }
        }
        return true;
    };
    EXPECT_TRUE(viewer->wait_until(frame_as_expected, change_timeout))
        << "row 0 starts " << to_string(viewer->pixel(0, 0)) << " "
        << to_string(viewer->pixel(1, 0));
}

// One changed pixel pair at (x, y) while a viewer watches: one "Dirty page" line for exactly that
// pair, and the viewer gets the new colour.
struct change_case {
    const char* name;
    uint32_t x, y;                                                // the pixel written
    uint16_t before_left, before_right, after_left, after_right;  // device pixels
    uint16_t served_left, served_right;                           // what viewers get after
    uint32_t reported_x;  // the pair starts at the even column
};

class OneChangedPair : public testing::TestWithParam<change_case> {};

TEST_P(OneChangedPair, IsReportedAsTwoByOneAndSeen) {
    const change_case& c = GetParam();
    const uint32_t pair_x = c.x & ~1u;
    fake_framebuffer fb(rgb565_screen(width, height));
    std::vector<uint32_t> frame(size_t{width} * height, 0x001f);
    frame[c.y * width + pair_x] = c.before_left;
    frame[c.y * width + pair_x + 1] = c.before_right;
    fb.set_frame(frame);
    auto server = serve(fb);
    auto viewer = connect_viewer();
    ASSERT_TRUE(viewer->connected());
    // The first scan compares with an all-zero copy and reports the whole blue frame.
    ASSERT_TRUE(viewer->wait_until([&] { return viewer->pixel(0, 0) == from_555(0x7c00); },
                                   change_timeout));
    // The first scan's report; the frame stays as it is until the change, so nothing else is
    // reported before it.
    ASSERT_TRUE(server->wait_for_line(stream::err, "Dirty page", change_timeout));
    const size_t from = server->line_count(stream::err);

    fb.set_pixels(pair_x, c.y, {c.after_left, c.after_right});

    const std::string expected = dirty_line(2, 1, c.reported_x, c.y);
    const auto line = server->wait_for_line(stream::err, "Dirty page", change_timeout, from);
    ASSERT_TRUE(line) << server->transcript();
    EXPECT_EQ(*line, expected);
    viewer->pump(quiet_window);
    EXPECT_EQ(server->lines_containing(stream::err, "Dirty page", from),
              std::vector<std::string>{expected});

    const int x = static_cast<int>(pair_x);
    const int y = static_cast<int>(c.y);
    EXPECT_TRUE(viewer->wait_until(
        [&] {
            return viewer->pixel(x, y) == from_555(c.served_left) &&
                   viewer->pixel(x + 1, y) == from_555(c.served_right);
        },
        change_timeout))
        << "viewer has " << to_string(viewer->pixel(x, y)) << " "
        << to_string(viewer->pixel(x + 1, y));
}

INSTANTIATE_TEST_SUITE_P(
    Positions, OneChangedPair,
    testing::Values(
        change_case{"TopLeft", 0, 0, 0x001f, 0x001f, 0xf800, 0xf800, 0x001f, 0x001f, 0},
        change_case{"Inside", 10, 12, 0x001f, 0x001f, 0xffff, 0x07e0, 0x7fff, 0x03e0, 10},
        // Only the right pixel of the pair changes: the pair is reported from its even column.
        change_case{"RightPixelOnly", 21, 3, 0x001f, 0x001f, 0x001f, 0xf800, 0x7c00, 0x001f, 20},
        change_case{"BottomRight", width - 2, height - 1, 0x001f, 0x001f, 0x07e0, 0x07e0, 0x03e0,
                    0x03e0, width - 2},
        // The word changes although both forms reach viewers as the same grey.
        change_case{"GreyPairSwapped", 30, 7, 0x20e4, 0x18e3, 0x18e3, 0x20e4, 0x0c63, 0x0c63, 30}),
    [](const testing::TestParamInfo<change_case>& p) { return p.param.name; });

}  // namespace
}  // namespace fbmirror::test
