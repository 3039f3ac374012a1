// Desktop viewers as people run them, in windows on a virtual X display: what their windows show
// must be the device's picture, pixel for pixel, at every Tight compression level they offer.
#include <random>
#include <tuple>

#include "tests/e2e/e2e.hpp"
#include "tests/support/x_display.hpp"

namespace fbmirror::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t width = 320;
constexpr uint32_t height = 240;

struct desktop_viewer {
    const char* name;
    const char* program;
    // The viewer's arguments for Tight at `level`, without JPEG, to 127.0.0.1:5901.
    std::vector<std::string> (*arguments)(int level);
};

const desktop_viewer viewers[] = {
    {"TightVNC", "/usr/bin/xtightvncviewer",
     [](int level) {
         return std::vector<std::string>{"-encodings", "tight", "-compresslevel",
                                         std::to_string(level), "-nojpeg", "-viewonly",
                                         "127.0.0.1::5901"};
     }},
    {"TigerVNC", "/usr/bin/xtigervncviewer",
     [](int level) {
         return std::vector<std::string>{"-PreferredEncoding=Tight", "-AutoSelect=0",
                                         "-CompressLevel=" + std::to_string(level), "-NoJPEG",
                                         "-ViewOnly", "-Shared", "127.0.0.1::5901"};
     }},
};

// What a 24-bit viewer holds of `device`, once the server serves it: the first update of a
// libvncclient viewer of that format.
rgb_image expected_picture(const std::vector<uint32_t>& device) {
    EXPECT_TRUE(serves_picture(device));
    viewer_options options;
    options.format = pixel_format::rgb888();
    auto reference = connect_viewer(options);
    rgb_image image;
    image.width = reference->width();
    image.height = reference->height();
    for (const rgb& p : reference->frame()) {
        image.pixels.insert(image.pixels.end(), {static_cast<uint8_t>(p.r),
                                                 static_cast<uint8_t>(p.g),
                                                 static_cast<uint8_t>(p.b)});
    }
    return image;
}

// Waits until the display shows `picture` somewhere. A screenshot that fails (the X server busy
// with a window coming or going) is only taken again; the last one is kept in /tmp on failure.
testing::AssertionResult shows(const x_display& display, const rgb_image& picture,
                               milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<rgb_image> last;
    do {
        try {
            last = display.screenshot();
            if (last->find(picture)) return testing::AssertionSuccess();
        } catch (const std::runtime_error&) {
        }
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    if (!last) return testing::AssertionFailure() << "no screenshot could be taken";
    const std::string path = "/tmp/fbmirror-screen-" + std::to_string(::getpid()) + ".ppm";
    last->save_ppm(path);
    return testing::AssertionFailure() << "the picture is not on the screen: see " << path;
}

// One viewer at one compression level a test: a window started and watched is a few seconds
// alone, so that all ten levels in one test came near its time-out on a busy machine.
class DesktopViewer : public testing::TestWithParam<std::tuple<desktop_viewer, int>> {};

// A noisy frame: Tight sends it as full-colour data, the form whose level-0 variant TightVNC's
// viewer refused ("bad subencoding value").
TEST_P(DesktopViewer, ShowsThePictureExactlyAtCompressionLevel) {
    const auto& [viewer, level] = GetParam();
    if (!x_display::missing().empty()) GTEST_SKIP() << x_display::missing();
    if (::access(viewer.program, X_OK) != 0) GTEST_SKIP() << viewer.program << " not found";

    fake_framebuffer fb(rgb565_screen(width, height));
    std::vector<uint32_t> noise(size_t{width} * height);
    std::mt19937 random(5);
    for (uint32_t& p : noise) p = random() & 0xffff;
    fb.set_frame(noise);
    auto server = serve(fb);
    const rgb_image expected = expected_picture(noise);
    ASSERT_EQ(expected.width, int(width));

    x_display display(640, 480);
    char home[] = "/tmp/fbmirror-viewer-home-XXXXXX";
    ASSERT_NE(::mkdtemp(home), nullptr);
    server_process window(viewer.program, viewer.arguments(level),
                          {"DISPLAY=" + display.name(), std::string("HOME=") + home});
    EXPECT_TRUE(shows(display, expected, change_timeout * 4))
        << window.transcript() << "\n" << server->transcript();
    EXPECT_TRUE(window.running()) << window.transcript();
    std::system((std::string("rm -rf ") + home).c_str());
}

// TigerVNC follows a change of the display's mode as a person sees it: its window takes the new
// size and shows the new picture, without a reconnection.
TEST(TigerVnc, FollowsAChangeOfSizeInItsWindow) {
    const desktop_viewer& tiger = viewers[1];
    if (!x_display::missing().empty()) GTEST_SKIP() << x_display::missing();
    if (::access(tiger.program, X_OK) != 0) GTEST_SKIP() << tiger.program << " not found";

    fake_framebuffer fb(rgb565_screen(width, height));
    std::mt19937 random(6);
    std::vector<uint32_t> noise(size_t{width} * height);
    for (uint32_t& p : noise) p = random() & 0xffff;
    fb.set_frame(noise);
    auto server = serve(fb);
    x_display display(640, 480);
    char home[] = "/tmp/fbmirror-viewer-home-XXXXXX";
    ASSERT_NE(::mkdtemp(home), nullptr);
    server_process window(tiger.program, tiger.arguments(1),
                          {"DISPLAY=" + display.name(), std::string("HOME=") + home});
    ASSERT_TRUE(shows(display, expected_picture(noise), change_timeout * 4)) << window.transcript();

    // 400x300 now, as a driver reports a new mode, with a new picture in it.
    fb_var_screeninfo var = rgb565_screen(400, 300);
    fb_fix_screeninfo fix = fb.fix();
    fix.line_length = 800;
    fb.set_fix(fix);
    fb.resize_memory(800 * 300);
    fb.set_var(var);
    std::vector<uint32_t> bigger(400 * 300);
    for (uint32_t& p : bigger) p = random() & 0xffff;
    fb.set_frame(bigger);
    const rgb_image after = expected_picture(bigger);
    ASSERT_EQ(after.width, 400);
    EXPECT_TRUE(shows(display, after, change_timeout * 4)) << window.transcript();
    EXPECT_TRUE(window.running()) << window.transcript();
    std::system((std::string("rm -rf ") + home).c_str());
}

INSTANTIATE_TEST_SUITE_P(Viewers, DesktopViewer,
                         testing::Combine(testing::ValuesIn(viewers), testing::Range(0, 10)),
                         [](const testing::TestParamInfo<DesktopViewer::ParamType>& p) {
                             return std::string(std::get<0>(p.param).name) + "_" +
                                    std::to_string(std::get<1>(p.param));
                         });

}  // namespace
}  // namespace fbmirror::test
