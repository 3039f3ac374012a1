// Real displays come in many layouts: padded rows, odd widths, 24 and 32 bits, BGR, several pages.
// Each one reaches the viewer pixel for pixel.
#include <random>

#include "tests/e2e/e2e.hpp"

namespace fbmirror::test {
namespace {

struct display_case {
    const char* name;
    uint32_t xres, yres, bpp;
    fb_bitfield red, green, blue;
    uint32_t line_length;  // bytes per row as the driver reports it
};

// The viewer-side value (the server's 15-bit format) of a device pixel: the top five bits of each
// channel.
rgb served(const display_case& d, uint32_t pixel) {
    auto top5 = [&](const fb_bitfield& c) {
        const uint32_t value = (pixel >> c.offset) & ((1U << c.length) - 1);
        return static_cast<int>(value >> (c.length - 5));
    };
    return {top5(d.red), top5(d.green), top5(d.blue)};
}

fb_var_screeninfo screen_of(const display_case& d) {
    fb_var_screeninfo var = rgb565_screen(d.xres, d.yres);
    var.bits_per_pixel = d.bpp;
    var.red = d.red;
    var.green = d.green;
    var.blue = d.blue;
    return var;
}

const display_case displays[] = {
    // 1366 is not a multiple of 16: drivers pad such rows (here to 1376 pixels).
    {"Padded1366x768", 1366, 768, 16, {11, 5, 0}, {5, 6, 0}, {0, 5, 0}, 2752},
    // An STM panel 480 wide with a 1024-byte stride.
    {"Stride1024", 480, 272, 16, {11, 5, 0}, {5, 6, 0}, {0, 5, 0}, 1024},
    {"OddWidth", 333, 50, 16, {11, 5, 0}, {5, 6, 0}, {0, 5, 0}, 668},
    {"Bgr565", 320, 240, 16, {0, 5, 0}, {5, 6, 0}, {11, 5, 0}, 640},
    {"Rgb555", 320, 240, 16, {10, 5, 0}, {5, 5, 0}, {0, 5, 0}, 640},
    {"Packed24", 321, 240, 24, {16, 8, 0}, {8, 8, 0}, {0, 8, 0}, 964},
    {"Xrgb32", 320, 240, 32, {16, 8, 0}, {8, 8, 0}, {0, 8, 0}, 1280},
    {"Bgrx32", 320, 240, 32, {8, 8, 0}, {16, 8, 0}, {24, 8, 0}, 1280},
};

class Display : public testing::TestWithParam<display_case> {};

TEST_P(Display, ReachesTheViewerPixelForPixel) {
    const display_case& d = GetParam();
    fake_framebuffer fb(screen_of(d));
    fb_fix_screeninfo fix = fb.fix();
    fix.line_length = d.line_length;
    fb.set_fix(fix);
    fb.resize_memory(size_t{d.line_length} * d.yres);

    // Noise everywhere, padding and unused bits included: none of it may show.
    std::mt19937 random(11);
    std::vector<uint8_t> memory(fb.memory_size());
    for (uint8_t& byte : memory) byte = static_cast<uint8_t>(random());
    fb.write_bytes(0, memory.data(), memory.size());

    auto server = serve(fb);
    auto viewer = connect_viewer();
    ASSERT_TRUE(viewer->connected());
    ASSERT_EQ(viewer->width(), static_cast<int>(d.xres));
    ASSERT_EQ(viewer->height(), static_cast<int>(d.yres));

    // From one read of the whole memory: a million fb.pixel() calls, a system call each, took
    // half a minute of a 1366x768 test on a busy machine.
    auto expected_frame = [&] {
        const std::vector<uint8_t> now = fb.read_bytes(0, fb.memory_size());
        const uint32_t size = d.bpp / 8;
        std::vector<rgb> frame;
        for (uint32_t y = 0; y < d.yres; ++y) {
            for (uint32_t x = 0; x < d.xres; ++x) {
                const uint8_t* at = &now.at(size_t{y} * d.line_length + size_t{x} * size);
                uint32_t pixel = 0;
                for (uint32_t i = 0; i < size; ++i) {  // in the device's (native) byte order
                    const bool big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
                    pixel |= uint32_t{at[i]} << (8 * (big ? size - 1 - i : i));
                }
                frame.push_back(served(d, pixel));
            }
        }
        return frame;
    };
    auto wrong_pixels = [&](const std::vector<rgb>& expected) {
        const std::vector<rgb> got = viewer->frame();
        size_t wrong = 0;
        for (size_t i = 0; i < got.size(); ++i) wrong += got[i] != expected[i];
        return wrong;
    };
    std::vector<rgb> expected = expected_frame();
    viewer->wait_until([&] { return wrong_pixels(expected) == 0; }, change_timeout);
    EXPECT_EQ(wrong_pixels(expected), 0U) << "first picture";

    // The last pixel of the last row changes, and so does the padding after it: only the pixel
    // is reported, and the rectangle ends at the frame's edge.
    const size_t lines_before = server->line_count(stream::err);
    const uint32_t x = d.xres - 1;
    const uint32_t y = d.yres - 1;
    fb.set_pixel(x, y, ~fb.pixel(x, y) & ((d.bpp == 32 ? 0 : 1U << d.bpp) - 1));
    const size_t row_end = size_t{y} * d.line_length + size_t{d.xres} * d.bpp / 8;
    if (row_end < fb.memory_size()) {
        const uint8_t flipped = static_cast<uint8_t>(~memory[row_end]);
        fb.write_bytes(row_end, &flipped, 1);
    }
    expected = expected_frame();
    viewer->wait_until([&] { return wrong_pixels(expected) == 0; }, change_timeout);
    EXPECT_EQ(wrong_pixels(expected), 0U) << "after a change";
    const uint32_t pair_x = x & ~1U;
    const std::string line = "Dirty page: " + std::to_string(d.xres - pair_x) + "x1+" +
                             std::to_string(pair_x) + "+" + std::to_string(y) + "...";
    EXPECT_TRUE(server->wait_for_line(stream::err, line, change_timeout, lines_before))
        << "no \"" << line << "\"\n"
        << server->transcript();
}

INSTANTIATE_TEST_SUITE_P(Layouts, Display, testing::ValuesIn(displays),
                         [](const testing::TestParamInfo<display_case>& p) {
                             return p.param.name;
                         });

// A double-buffered UI draws the next frame in a hidden page and pans to it, down or sideways: the
// viewer follows. The virtual screen holds four pages, two across and two down.
TEST(PageFlip, TheViewerFollowsThePageOnShow) {
    constexpr uint32_t w = 160, h = 120;
    fb_var_screeninfo var = rgb565_screen(w, h);
    var.xres_virtual = 2 * w;
    var.yres_virtual = 2 * h;
    fake_framebuffer fb(var);
    struct page {
        uint32_t xoffset, yoffset;
        uint32_t device;
        rgb served;
    };
    // A page read at a wrong offset shows another page's colour.
    const page pages[] = {{0, 0, 0xf800, {31, 0, 0}},
                          {0, h, 0x001f, {0, 0, 31}},
                          {w, 0, 0x07e0, {0, 31, 0}},
                          {w, h, 0xffff, {31, 31, 31}}};
    for (const page& p : pages) {
        for (uint32_t y = 0; y < h; ++y) {
            fb.set_pixels(p.xoffset, p.yoffset + y, std::vector<uint32_t>(w, p.device));
        }
    }

    auto server = serve(fb);
    auto viewer = connect_viewer();
    ASSERT_TRUE(viewer->connected());
    // Down, across, down and across at once, and back home.
    for (const page& p : {pages[0], pages[1], pages[2], pages[3], pages[0]}) {
        var.xoffset = p.xoffset;
        var.yoffset = p.yoffset;
        fb.set_var(var);
        EXPECT_TRUE(viewer->wait_until([&] { return viewer->region_is(0, 0, w, h, p.served); },
                                       change_timeout))
            << "xoffset " << p.xoffset << ", yoffset " << p.yoffset << ": "
            << to_string(viewer->pixel(0, 0)) << " instead of " << to_string(p.served);
    }
    EXPECT_TRUE(server->running()) << server->transcript();
}

}  // namespace
}  // namespace fbmirror::test
