// Panels of 1 to 8 bits a pixel: monochrome and grey panels, 3-3-2 true colour, pseudo-colour
// through the colour map the driver reports. Each reaches the viewer pixel for pixel, and a new
// colour map reaches it while the pixels stay.
#include <algorithm>
#include <cmath>
#include <random>

#include "tests/e2e/e2e.hpp"

namespace fbmirror::test {
namespace {

struct indexed_case {
    const char* name;
    uint32_t xres, yres, bpp, visual, grayscale;
    fb_bitfield red, green, blue;
    uint32_t line_length;
};

// A driver's colour map: a distinct colour for every value.
struct colour_map {
    std::vector<uint16_t> red, green, blue;
};

colour_map random_map(size_t entries, uint32_t seed) {
    std::mt19937 random(seed);
    colour_map m;
    for (size_t i = 0; i < entries; ++i) {
        m.red.push_back(static_cast<uint16_t>(random()));
        m.green.push_back(static_cast<uint16_t>(random()));
        m.blue.push_back(static_cast<uint16_t>(random()));
    }
    return m;
}

// Pixel x of a row as the kernel stores it: the leftmost pixel of a byte in its least
// significant bits on a little-endian machine, in its most significant ones on a big-endian one.
uint32_t value_at(const std::vector<uint8_t>& row, uint32_t x, uint32_t bpp) {
    const size_t bit = size_t{x} * bpp;
    const size_t shift = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? bit % 8 : 8 - bpp - bit % 8;
    return (row[bit / 8] >> shift) & ((1U << bpp) - 1);
}

// What the panel shows for a value, in the viewer's five bits a channel.
rgb shown(const indexed_case& d, const colour_map& map, uint32_t value) {
    switch (d.visual) {
        case FB_VISUAL_MONO01:
            return value ? rgb{0, 0, 0} : rgb{31, 31, 31};
        case FB_VISUAL_MONO10:
            return value ? rgb{31, 31, 31} : rgb{0, 0, 0};
        case FB_VISUAL_PSEUDOCOLOR:
        case FB_VISUAL_STATIC_PSEUDOCOLOR:
            return {map.red[value] >> 11, map.green[value] >> 11, map.blue[value] >> 11};
        default:
            break;
    }
    // True colour: a field of five bits or more keeps its top five, a shorter one is scaled.
    auto five = [&](const fb_bitfield& c) {
        const uint32_t full = (1U << c.length) - 1;
        const uint32_t v = (value >> c.offset) & full;
        if (c.length >= 5) return static_cast<int>(v >> (c.length - 5));
        return static_cast<int>(std::lround(31.0 * v / full));
    };
    return {five(d.red), five(d.green), five(d.blue)};
}

const indexed_case displays[] = {
    // An e-paper or memory-LCD panel: 1 bit, odd width, rows padded to 16 bytes.
    {"Mono01", 101, 40, 1, FB_VISUAL_MONO01, 0, {0, 1, 0}, {0, 1, 0}, {0, 1, 0}, 16},
    {"Mono10", 128, 64, 1, FB_VISUAL_MONO10, 0, {0, 1, 0}, {0, 1, 0}, {0, 1, 0}, 16},
    {"Grey4", 75, 30, 4, FB_VISUAL_TRUECOLOR, 1, {0, 4, 0}, {0, 4, 0}, {0, 4, 0}, 40},
    {"Grey2", 64, 30, 2, FB_VISUAL_STATIC_PSEUDOCOLOR, 1, {0, 2, 0}, {0, 2, 0}, {0, 2, 0}, 16},
    {"Rgb332", 161, 50, 8, FB_VISUAL_TRUECOLOR, 0, {5, 3, 0}, {2, 3, 0}, {0, 2, 0}, 168},
    {"Pseudo8", 160, 50, 8, FB_VISUAL_PSEUDOCOLOR, 0, {0, 8, 0}, {0, 8, 0}, {0, 8, 0}, 160},
    {"Pseudo4", 99, 50, 4, FB_VISUAL_PSEUDOCOLOR, 0, {0, 4, 0}, {0, 4, 0}, {0, 4, 0}, 52},
};

fb_var_screeninfo screen_of(const indexed_case& d) {
    fb_var_screeninfo var = rgb565_screen(d.xres, d.yres);
    var.bits_per_pixel = d.bpp;
    var.grayscale = d.grayscale;
    var.red = d.red;
    var.green = d.green;
    var.blue = d.blue;
    return var;
}

// A fake device of the case, with noise in every byte of its memory and, for a grey map, the
// ramp of its depth.
void set_up(fake_framebuffer& fb, const indexed_case& d, colour_map& map) {
    fb_fix_screeninfo fix = fb.fix();
    fix.visual = d.visual;
    fix.line_length = d.line_length;
    fb.set_fix(fix);
    // A device's memory never shrinks under the server (it maps what the kernel said).
    fb.resize_memory(std::max(fb.memory_size(), size_t{d.line_length} * d.yres));
    std::mt19937 random(d.xres);
    std::vector<uint8_t> memory(fb.memory_size());
    for (uint8_t& byte : memory) byte = static_cast<uint8_t>(random());
    fb.write_bytes(0, memory.data(), memory.size());
    map = random_map(size_t{1} << d.bpp, d.yres);
    if (d.grayscale) {
        for (size_t v = 0; v < map.red.size(); ++v) {
            const auto level = static_cast<uint16_t>(v * 0xffff / (map.red.size() - 1));
            map.red[v] = map.green[v] = map.blue[v] = level;
        }
    }
    fb.set_colour_map(map.red, map.green, map.blue);
}

std::vector<rgb> expected_frame(const fake_framebuffer& fb, const indexed_case& d,
                                const colour_map& map) {
    std::vector<rgb> frame;
    for (uint32_t y = 0; y < d.yres; ++y) {
        const std::vector<uint8_t> row = fb.read_bytes(size_t{y} * d.line_length, d.line_length);
        for (uint32_t x = 0; x < d.xres; ++x) frame.push_back(shown(d, map, value_at(row, x, d.bpp)));
    }
    return frame;
}

class IndexedDisplay : public testing::TestWithParam<indexed_case> {};

TEST_P(IndexedDisplay, ReachesTheViewerPixelForPixel) {
    const indexed_case& d = GetParam();
    fake_framebuffer fb(screen_of(d));
    colour_map map;
    set_up(fb, d, map);

    auto server = serve(fb);
    auto viewer = connect_viewer();
    ASSERT_TRUE(viewer->connected());
    ASSERT_EQ(viewer->width(), static_cast<int>(d.xres));
    ASSERT_EQ(viewer->height(), static_cast<int>(d.yres));
    EXPECT_TRUE(comes_to_show(*viewer, expected_frame(fb, d, map))) << "first picture";

    // The last pixel of the last row changes: the change is found inside its byte.
    const uint32_t x = d.xres - 1, y = d.yres - 1;
    const size_t bit = size_t{x} * d.bpp;
    const size_t at = size_t{y} * d.line_length + bit / 8;
    const size_t shift = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? bit % 8 : 8 - d.bpp - bit % 8;
    const uint8_t flipped = static_cast<uint8_t>(fb.read_bytes(at, 1)[0] ^ (1U << shift));
    const size_t lines_before = server->line_count(stream::err);
    fb.write_bytes(at, &flipped, 1);
    EXPECT_TRUE(comes_to_show(*viewer, expected_frame(fb, d, map))) << "after a change";
    const uint32_t pair_x = x & ~1U;
    const std::string line = "Dirty page: " + std::to_string(d.xres - pair_x) + "x1+" +
                             std::to_string(pair_x) + "+" + std::to_string(y) + "...";
    EXPECT_TRUE(server->wait_for_line(stream::err, line, change_timeout, lines_before))
        << "no \"" << line << "\"\n"
        << server->transcript();
}

INSTANTIATE_TEST_SUITE_P(Layouts, IndexedDisplay, testing::ValuesIn(displays),
                         [](const testing::TestParamInfo<indexed_case>& p) {
                             return p.param.name;
                         });

// A program loads a new colour map (a palette fade, a theme) and leaves every pixel as it is: the
// viewer sees the new colours.
TEST(ColourMap, ANewMapReachesTheViewerWhileThePixelsStay) {
    const indexed_case d = displays[5];
    fake_framebuffer fb(screen_of(d));
    colour_map map;
    set_up(fb, d, map);
    auto server = serve(fb);
    auto viewer = connect_viewer();
    ASSERT_TRUE(viewer->connected());
    ASSERT_TRUE(comes_to_show(*viewer, expected_frame(fb, d, map)));

    for (uint32_t seed : {1U, 2U}) {
        map = random_map(map.red.size(), seed);
        fb.set_colour_map(map.red, map.green, map.blue);
        EXPECT_TRUE(comes_to_show(*viewer, expected_frame(fb, d, map))) << "map " << seed;
    }
}

// A UI that switches a 16-bit panel to 8-bit pseudo-colour while a viewer watches: the viewer
// resizes and shows the new mode through its colour map.
TEST(ColourMap, AModeChangeIntoPseudoColourIsFollowed) {
    fake_framebuffer fb(rgb565_screen(64, 48));
    fb.fill(0xf800);
    auto server = serve(fb);
    auto viewer = connect_viewer();
    ASSERT_TRUE(viewer->connected());
    ASSERT_TRUE(viewer->wait_until([&] { return viewer->region_is(0, 0, 64, 48, {31, 0, 0}); },
                                   change_timeout));

    const indexed_case d = {"Pseudo8", 80, 40, 8, FB_VISUAL_PSEUDOCOLOR, 0,
                            {0, 8, 0}, {0, 8, 0}, {0, 8, 0}, 80};
    colour_map map;
    set_up(fb, d, map);
    fb.set_var(screen_of(d));
    EXPECT_TRUE(viewer->wait_until([&] { return viewer->width() == 80; }, change_timeout));
    EXPECT_TRUE(comes_to_show(*viewer, expected_frame(fb, d, map)));
    EXPECT_TRUE(server->wait_for_line(stream::err,
                                      "fbmirror: the display mode changed from 64x48, 16 bpp to",
                                      change_timeout))
        << server->transcript();
}

// A pseudo-colour panel whose driver gives no colour map cannot be shown: one line naming the
// call, exit status 1.
TEST(ColourMap, AnUnreadableMapEndsTheServerWithTheCall) {
    const indexed_case d = displays[5];
    fake_framebuffer fb(screen_of(d));
    colour_map map;
    set_up(fb, d, map);
    fb.set_colour_map({}, {}, {});
    auto server = start_server(fb);
    const auto status = server->wait_exit(exit_timeout);
    ASSERT_TRUE(status) << server->transcript();
    EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
    EXPECT_FALSE(server->lines_containing(stream::err, "FBIOGETCMAP: Invalid argument").empty())
        << server->transcript();
}

}  // namespace
}  // namespace fbmirror::test
