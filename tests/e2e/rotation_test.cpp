// A panel mounted sideways or upside down: the server built for its rotation serves the picture
// turned upright, tells viewers the turned size, and reports each change where it is on screen.
#include <random>

#include "tests/e2e/e2e.hpp"

namespace fbmirror::test {
namespace {

// A device frame wider than high, so that a size left unturned shows.
constexpr uint32_t width = 64;
constexpr uint32_t height = 48;

struct rotation_case {
    const char* name;
    const char* binary;
    int degrees;
    int served_width, served_height;
    // The pair of device pixels (10, 3) and (11, 3), as the server reports it.
    const char* pair_line;
};

// The device pixel that shows at (x, y) of the served screen, the device's picture turned
// clockwise by `degrees`.
size_t device_index(int degrees, uint32_t x, uint32_t y) {
    switch (degrees) {
        case 90:
            return size_t{height - 1 - x} * width + y;
        case 180:
            return size_t{height - 1 - y} * width + (width - 1 - x);
        case 270:
            return size_t{x} * width + (width - 1 - y);
    }
    return size_t{y} * width + x;
}

std::vector<rgb> turned(const std::vector<rgb>& device, const rotation_case& c) {
    std::vector<rgb> screen;
    for (uint32_t y = 0; y < uint32_t(c.served_height); ++y) {
        for (uint32_t x = 0; x < uint32_t(c.served_width); ++x) {
            screen.push_back(device[device_index(c.degrees, x, y)]);
        }
    }
    return screen;
}

class Rotation : public testing::TestWithParam<rotation_case> {};

TEST_P(Rotation, ThePictureIsUprightTheSizeTurnedAndChangesReportedWhereTheyShow) {
    const rotation_case& c = GetParam();
    fake_framebuffer fb(rgb565_screen(width, height));
    std::vector<uint32_t> device(size_t{width} * height);
    std::mt19937 random(17);
    for (uint32_t& p : device) p = random() & 0xffff;
    fb.set_frame(device);
    server_handle server(new server_process(c.binary, {}, fb.child_environment()));
    ASSERT_TRUE(wait_listening(*server)) << server->transcript();

    EXPECT_EQ(server->lines_containing(stream::out, "\twidth:"),
              std::vector<std::string>{"\twidth:  " + std::to_string(c.served_width)});
    EXPECT_EQ(server->lines_containing(stream::out, "\theight:"),
              std::vector<std::string>{"\theight: " + std::to_string(c.served_height)});
    // The geometry line is the device's own.
    EXPECT_FALSE(server->lines_containing(stream::err, "xres=64, yres=48,").empty())
        << server->transcript();

    auto viewer = connect_viewer();
    ASSERT_TRUE(viewer->connected());
    ASSERT_EQ(viewer->width(), c.served_width);
    ASSERT_EQ(viewer->height(), c.served_height);
    std::vector<rgb> expected = turned(served_frame_565(device), c);
    EXPECT_TRUE(viewer->wait_until([&] { return viewer->frame() == expected; }, change_timeout))
        << "first picture";

    const size_t from = server->line_count(stream::err);
    fb.set_pixels(10, 3, {0xf800, 0x07e0});
    device[3 * width + 10] = 0xf800;
    device[3 * width + 11] = 0x07e0;
    EXPECT_TRUE(server->wait_for_line(stream::err, c.pair_line, change_timeout, from))
        << "no \"" << c.pair_line << "\"\n"
        << server->transcript();
    expected = turned(served_frame_565(device), c);
    EXPECT_TRUE(viewer->wait_until([&] { return viewer->frame() == expected; }, change_timeout))
        << "after the change";
}

INSTANTIATE_TEST_SUITE_P(Turns, Rotation,
                         testing::Values(rotation_case{"Clockwise90", FBMIRROR_ROTATED_90_BINARY,
                                                       90, 48, 64, "Dirty page: 1x2+44+10..."},
                                         rotation_case{"Clockwise180", FBMIRROR_ROTATED_180_BINARY,
                                                       180, 64, 48, "Dirty page: 2x1+52+44..."},
                                         rotation_case{"Clockwise270", FBMIRROR_ROTATED_270_BINARY,
                                                       270, 48, 64, "Dirty page: 1x2+3+52..."}),
                         [](const testing::TestParamInfo<rotation_case>& p) {
                             return p.param.name;
                         });

}  // namespace
}  // namespace fbmirror::test
