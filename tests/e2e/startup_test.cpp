// What the server prints while it starts, and that it prints it while it is still running.
#include <cstdio>

#include "tests/e2e/e2e.hpp"

namespace fbmirror::test {
namespace {

struct geometry_case {
    const char* name;
    uint32_t xres, yres, xres_virtual, yres_virtual, xoffset, yoffset;
};

class StartupOutput : public testing::TestWithParam<geometry_case> {};

std::string geometry_line(const fb_var_screeninfo& v) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "xres=%u, yres=%u, xresv=%u, yresv=%u, xoffs=%u, yoffs=%u, bpp=%u", v.xres,
                  v.yres, v.xres_virtual, v.yres_virtual, v.xoffset, v.yoffset, v.bits_per_pixel);
    return line;
}

TEST_P(StartupOutput, PrintsProgressBannerAndGeometryWhileRunning) {
    const geometry_case& c = GetParam();
    fb_var_screeninfo var = rgb565_screen(c.xres, c.yres);
    var.xres_virtual = c.xres_virtual;
    var.yres_virtual = c.yres_virtual;
    var.xoffset = c.xoffset;
    var.yoffset = c.yoffset;
    fake_framebuffer fb(var);
    auto server = serve(fb);

    // Read through the pipe before the process ends: stdout must not wait in a full buffer.
    ASSERT_TRUE(server->wait_for_line(stream::out, "Initializing server...", startup_timeout))
        << server->transcript();
    ASSERT_TRUE(server->running()) << server->transcript();

    const std::vector<std::string> expected_stdout = {
        "Initializing framebuffer device /dev/fb0...",
        "Initializing VNC server:",
        "\twidth:  " + std::to_string(c.xres),
        "\theight: " + std::to_string(c.yres),
        "\tbpp:    16",
        "\tport:   5901",
        "Initializing server...",
    };
    EXPECT_EQ(server->lines(stream::out), expected_stdout);

    // stderr is another pipe, read by another thread: wait for it rather than assume its order.
    ASSERT_TRUE(server->wait_for_line(stream::err, "xres=", startup_timeout))
        << server->transcript();
    EXPECT_EQ(server->lines(stream::err).front(), geometry_line(var)) << server->transcript();
    EXPECT_TRUE(server->running());
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, StartupOutput,
    testing::Values(geometry_case{"Small", 64, 48, 64, 48, 0, 0},
                    geometry_case{"Vga", 640, 480, 640, 480, 0, 0},
                    geometry_case{"OddWidth", 33, 9, 33, 9, 0, 0},
                    // The virtual size and the offsets are reported, never applied.
                    geometry_case{"DoubleBufferedPanned", 320, 240, 320, 480, 0, 240},
                    geometry_case{"WideVirtual", 320, 240, 640, 240, 16, 0}),
    [](const testing::TestParamInfo<geometry_case>& p) { return p.param.name; });

}  // namespace
}  // namespace fbmirror::test
