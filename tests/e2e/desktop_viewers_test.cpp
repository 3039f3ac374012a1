// Desktop viewers as people run them, in windows on a virtual X display: what their windows show
// must be the device's picture, pixel for pixel, at every Tight compression level they offer.
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <tuple>

#include "tests/e2e/e2e.hpp"
#include "tests/support/test_certificate.hpp"
#include "tests/support/x_display.hpp"

namespace fbmirror::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t width = 320;
constexpr uint32_t height = 240;
// Long enough for TigerVNC to have asked for a new size after an update that told it a size.
constexpr milliseconds request_pause{1500};

struct desktop_viewer {
    const char* name;
    const char* program;
    // The viewer's arguments for Tight at `level`, without JPEG, to 127.0.0.1:5901.
    std::vector<std::string> (*arguments)(int level);
};

const desktop_viewer viewers[] = {
    {"TightVNC", "/usr/bin/xtightvncviewer",
     [](int level) {
         return std::vector<std::string>{"-encodings",          "tight",   "-compresslevel",
                                         std::to_string(level), "-nojpeg", "-viewonly",
                                         "127.0.0.1::5901"};
     }},
    {"TigerVNC", "/usr/bin/xtigervncviewer",
     [](int level) {
         return std::vector<std::string>{"-PreferredEncoding=Tight",
                                         "-AutoSelect=0",
                                         "-CompressLevel=" + std::to_string(level),
                                         "-NoJPEG",
                                         "-ViewOnly",
                                         "-Shared",
                                         "127.0.0.1::5901"};
     }},
};

// What a 24-bit viewer holds, as an image to look for on a screen.
rgb_image picture_of(const vnc_viewer& viewer) {
    rgb_image image;
    image.width = viewer.width();
    image.height = viewer.height();
    for (const rgb& p : viewer.frame()) {
        image.pixels.insert(
            image.pixels.end(),
            {static_cast<uint8_t>(p.r), static_cast<uint8_t>(p.g), static_cast<uint8_t>(p.b)});
    }
    return image;
}

// What a 24-bit viewer holds of `device`, once the server serves it: the first update of a
// libvncclient viewer of that format.
rgb_image expected_picture(const std::vector<uint32_t>& device) {
    EXPECT_TRUE(serves_picture(device));
    viewer_options options;
    options.format = pixel_format::rgb888();
    auto reference = connect_viewer(options);
    return picture_of(*reference);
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

// A home of its own for a viewer's settings, removed with it.
struct viewer_home {
    viewer_home() {
        if (::mkdtemp(path) == nullptr) path[0] = '\0';
    }
    ~viewer_home() {
        if (path[0] != '\0') std::system((std::string("rm -rf ") + path).c_str());
    }
    std::string environment() const { return std::string("HOME=") + path; }
    char path[40] = "/tmp/fbmirror-viewer-home-XXXXXX";
};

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
    viewer_home home;
    server_process window(viewer.program, viewer.arguments(level),
                          {"DISPLAY=" + display.name(), home.environment()});
    EXPECT_TRUE(shows(display, expected, change_timeout * 4)) << window.transcript() << "\n"
                                                              << server->transcript();
    EXPECT_TRUE(window.running()) << window.transcript();
}

// Switches the fake device to a new mode of `w` x `h` at 16 bpp, as a driver reports one, and
// fills it with noise; returns the device's new frame.
std::vector<uint32_t> switch_to_noise(fake_framebuffer& fb, uint32_t w, uint32_t h,
                                      std::mt19937& random) {
    fb_fix_screeninfo fix = fb.fix();
    fix.line_length = w * 2;
    fb.set_fix(fix);
    fb.resize_memory(std::max(fb.memory_size(), size_t{fix.line_length} * h));
    fb.set_var(rgb565_screen(w, h));
    std::vector<uint32_t> noise(size_t{w} * h);
    for (uint32_t& p : noise) p = random() & 0xffff;
    fb.set_frame(noise);
    return noise;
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
    viewer_home home;
    server_process window(tiger.program, tiger.arguments(1),
                          {"DISPLAY=" + display.name(), home.environment()});
    ASSERT_TRUE(shows(display, expected_picture(noise), change_timeout * 4)) << window.transcript();

    const rgb_image after = expected_picture(switch_to_noise(fb, 400, 300, random));
    ASSERT_EQ(after.width, 400);
    EXPECT_TRUE(shows(display, after, change_timeout * 4)) << window.transcript();
    EXPECT_TRUE(window.running()) << window.transcript();
}

// In full screen TigerVNC asks the server for the size of its screen as soon as it knows the
// server can be asked, and again after each change of size; the server cannot change the
// display's mode and says so. The answer must reach it on its own, whatever the screen does:
// merged into the announcement of a new mode, it reads as "your request failed" and the viewer
// keeps its old frame on the new screen. On a screen larger than every mode, each mode (the
// first change on a still screen included) is shown whole and exact.
TEST(TigerVnc, InFullScreenFollowsEveryChangeOfMode) {
    const desktop_viewer& tiger = viewers[1];
    if (!x_display::missing().empty()) GTEST_SKIP() << x_display::missing();
    if (::access(tiger.program, X_OK) != 0) GTEST_SKIP() << tiger.program << " not found";

    fake_framebuffer fb(rgb565_screen(800, 480));
    std::mt19937 random(7);
    const std::vector<uint32_t> first = switch_to_noise(fb, 800, 480, random);
    auto server = serve(fb);
    x_display display(1280, 800);
    viewer_home home;
    std::vector<std::string> arguments = tiger.arguments(1);
    arguments.insert(arguments.begin(), "-FullScreen");
    server_process window(tiger.program, arguments,
                          {"DISPLAY=" + display.name(), home.environment()});
    ASSERT_TRUE(shows(display, expected_picture(first), change_timeout * 4))
        << window.transcript() << server->transcript();
    // It asks half a second or so after its first update; the screen stays still meanwhile.
    std::this_thread::sleep_for(request_pause);

    const struct { uint32_t width, height; } modes[] = {{1024, 600}, {640, 400}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(std::to_string(mode.width) + "x" + std::to_string(mode.height));
        const rgb_image picture =
            expected_picture(switch_to_noise(fb, mode.width, mode.height, random));
        ASSERT_EQ(picture.width, int(mode.width));
        EXPECT_TRUE(shows(display, picture, change_timeout * 4))
            << window.transcript() << server->transcript();
        EXPECT_TRUE(window.running()) << window.transcript();
        std::this_thread::sleep_for(request_pause);
    }
}

INSTANTIATE_TEST_SUITE_P(Viewers, DesktopViewer,
                         testing::Combine(testing::ValuesIn(viewers), testing::Range(0, 10)),
                         [](const testing::TestParamInfo<DesktopViewer::ParamType>& p) {
                             return std::string(std::get<0>(p.param).name) + "_" +
                                    std::to_string(std::get<1>(p.param));
                         });

}  // namespace
}  // namespace fbmirror::test

// LibVNCServer's writer of the classic VNC password file (its header lacks C linkage for C++).
extern "C" int rfbEncryptAndStorePasswd(char* passwd, char* fname);

namespace fbmirror::test {
namespace {

// A device behind NAT: TigerVNC listens (-listen), the server connects out to it, and when the
// viewer is closed and started again the server reaches it again within its first retries.
TEST(TigerVnc, ListeningIsReachedAndReachedAgainAfterARestart) {
    const char* program = "/usr/bin/xtigervncviewer";
    if (!x_display::missing().empty()) GTEST_SKIP() << x_display::missing();
    if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " not found";
    fake_framebuffer fb(rgb565_screen(width, height));
    std::vector<uint32_t> noise(size_t{width} * height);
    std::mt19937 random(11);
    for (uint32_t& p : noise) p = random() & 0xffff;
    fb.set_frame(noise);
    auto server = serve(fb, {"-connect", "127.0.0.1"});
    const rgb_image expected = expected_picture(noise);
    x_display display(640, 480);
    viewer_home home;
    const std::vector<std::string> args = {
        "-listen",       "5500",   "-ViewOnly", "-Shared", "-PreferredEncoding=Tight",
        "-AutoSelect=0", "-NoJPEG"};
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        server_process window(program, args, {"DISPLAY=" + display.name(), home.environment()});
        // The first retry comes within 2 s, later ones further apart: up to about 30 s in all.
        EXPECT_TRUE(shows(display, expected, change_timeout * 8)) << window.transcript() << "\n"
                                                                  << server->transcript();
    }
    EXPECT_TRUE(server->running());
}

// TigerVNC over VeNCrypt with the server's certificate as its CA: X509None, and X509Vnc with the
// password from a file, as a person sets it up for a device in the field.
TEST(TigerVnc, TakesVeNCryptWithTheCertificateAsItsCa) {
    const char* program = "/usr/bin/xtigervncviewer";
    if (!x_display::missing().empty()) GTEST_SKIP() << x_display::missing();
    if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " not found";
    test_certificate certificate;
    ASSERT_TRUE(certificate.made);
    fake_framebuffer fb(rgb565_screen(width, height));
    std::vector<uint32_t> noise(size_t{width} * height);
    std::mt19937 random(12);
    for (uint32_t& p : noise) p = random() & 0xffff;
    fb.set_frame(noise);
    viewer_home home;
    std::string password_file = std::string(home.path) + "/passwd";
    char secret[] = "s3cret";
    ASSERT_EQ(rfbEncryptAndStorePasswd(secret, password_file.data()), 0);
    readable_by_the_server(home.path);
    readable_by_the_server(password_file);
    for (const char* type : {"X509None", "X509Vnc"}) {
        SCOPED_TRACE(type);
        const bool with_password = std::string(type) == "X509Vnc";
        std::vector<std::string> args = certificate.server_args();
        args.push_back("-tls");
        if (with_password) args.insert(args.end(), {"-rfbauth", password_file});
        auto server = serve(fb, args);
        viewer_options reference;
        reference.ca_file = certificate.certificate();
        if (with_password) reference.password = "s3cret";
        rgb_image expected;
        {
            reference.format = pixel_format::rgb888();
            auto viewer = connect_viewer(reference);
            ASSERT_TRUE(viewer->connected()) << viewer->error();
            ASSERT_TRUE(
                viewer->wait_until([&] { return viewer->full_updates() > 0; }, change_timeout));
            expected = picture_of(*viewer);
        }
        x_display display(640, 480);
        std::vector<std::string> viewer_args = {"-SecurityTypes",
                                                type,
                                                "-X509CA",
                                                certificate.certificate(),
                                                "-ViewOnly",
                                                "-Shared",
                                                "-PreferredEncoding=Tight",
                                                "-AutoSelect=0",
                                                "-NoJPEG"};
        if (with_password) viewer_args.insert(viewer_args.end(), {"-PasswordFile", password_file});
        viewer_args.push_back("127.0.0.1::5901");
        server_process window(program, viewer_args,
                              {"DISPLAY=" + display.name(), home.environment()});
        EXPECT_TRUE(shows(display, expected, change_timeout * 4)) << window.transcript() << "\n"
                                                                  << server->transcript();
    }
}

}  // namespace
}  // namespace fbmirror::test

namespace fbmirror::test {
namespace {

// GTK-VNC (the library behind GNOME's viewers) over VeNCrypt, trusting the certificate where it
// looks for its CA, ~/.pki/CA/cacert.pem.
TEST(GtkVnc, TakesVeNCryptWithTheCertificateAsItsCa) {
    const char* program = "/usr/bin/gvncviewer";
    if (!x_display::missing().empty()) GTEST_SKIP() << x_display::missing();
    if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " not found";
    test_certificate certificate;
    ASSERT_TRUE(certificate.made);
    fake_framebuffer fb(rgb565_screen(width, height));
    // Blocks of one colour: GTK-VNC takes Tight's lossy form, which sends them as exact fills.
    std::vector<uint32_t> blocks(size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x)
            blocks[y * width + x] = ((x / 40) * 0x1863 + (y / 40) * 0x4a69) & 0xffff;
    }
    fb.set_frame(blocks);
    std::vector<std::string> args = certificate.server_args();
    args.push_back("-tls");
    auto server = serve(fb, args);
    viewer_options reference;
    reference.ca_file = certificate.certificate();
    reference.format = pixel_format::rgb888();
    auto viewer = connect_viewer(reference);
    ASSERT_TRUE(viewer->connected()) << viewer->error();
    ASSERT_TRUE(viewer->wait_until([&] { return viewer->full_updates() > 0; }, change_timeout));
    const rgb_image expected = picture_of(*viewer);
    // GTK-VNC looks in the user's home directory from the password database, whatever $HOME
    // says: in a mount namespace of this test's own, a fresh one holds the CA.
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    const std::string home = user->pw_dir;
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", home.c_str(), "tmpfs", 0, "mode=0700"), 0) << std::strerror(errno);
    const std::string ca_dir = home + "/.pki/CA";
    ASSERT_EQ(std::system(("mkdir -p " + ca_dir + " && cp " + certificate.certificate() + " " +
                           ca_dir + "/cacert.pem")
                              .c_str()),
              0);
    x_display display(640, 480);
    server_process window(program, {"127.0.0.1:1"}, {"DISPLAY=" + display.name(), "HOME=" + home});
    // Lossy encoding and GTK-VNC's own widening of the pixels to the screen's may move each
    // channel by a few steps. The window's picture sits under its menu bar.
    auto near_enough = [&](const rgb_image& screen) {
        for (int y = 0; y + expected.height <= screen.height && y < 100; ++y) {
            bool all = true;
            for (int row = 0; row < expected.height && all; ++row) {
                for (int i = 0; i < expected.width * 3 && all; ++i) {
                    const int got = screen.pixels[size_t(y + row) * screen.width * 3 + i];
                    const int want = expected.pixels[size_t(row) * expected.width * 3 + i];
                    all = std::abs(got - want) <= 8;
                }
            }
            if (all) return true;
        }
        return false;
    };
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + change_timeout * 4;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        try {
            seen = near_enough(display.screenshot());
        } catch (const std::runtime_error&) {
        }
        if (!seen) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(seen) << window.transcript() << "\n" << server->transcript();
}

}  // namespace
}  // namespace fbmirror::test
