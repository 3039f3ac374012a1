// The command line: fbmirror's own options, and the library's as this server takes them.
#include "tests/e2e/e2e.hpp"

namespace fbmirror::test {
namespace {

// The same size describes the fake screen and bounds the region checked in the viewer, so the
// check covers all 32 x 8 = 256 pixels.
constexpr uint32_t width = 32;
constexpr uint32_t height = 8;

// Options the fixed settings override, or that are not the library's at all: the server still
// serves "Morvel" on 5901 for both families, with no HTTP listener and no other port.
struct overridden_case {
    // Becomes the suffix of the generated test's name, so it must be unique in the list and made
    // of characters googletest accepts there.
    const char* name;
    std::vector<std::string> args;
};

class OverriddenOption : public testing::TestWithParam<overridden_case> {};

// Starts the server with the case's options, then checks from the outside in: the port it prints,
// the sockets it holds, and the name and picture a viewer gets with default options.
TEST_P(OverriddenOption, ServesMorvelOn5901Only) {
    fake_framebuffer fb(rgb565_screen(width, height));
    // Only the top five bits of the 5-6-5 pixel are set. The viewer is expected to show 0x001f,
    // the lowest five bits of a 15-bit pixel, so a server that kept the channel order would fail.
    fb.fill(0xf800);
    auto server = serve(fb, GetParam().args);
    // The output comes from another process, so this line is waited for before the port lines are
    // read.
    ASSERT_TRUE(server->wait_for_line(stream::out, "Initializing server...", startup_timeout));
    // The whole list is compared: a second port line fails as surely as a wrong number, such as
    // 6000 from "-rfbport".
    EXPECT_EQ(server->lines_containing(stream::out, "\tport:"),
              std::vector<std::string>{"\tport:   5901"});
    // An exact match of sets, so an additional listener on 5800 or 6001 fails just as a missing
    // one does.
    EXPECT_EQ(listening_tcp_sockets(), service_listeners);

    auto viewer = connect_viewer();
    ASSERT_TRUE(viewer->connected());
    EXPECT_EQ(viewer->desktop_name(), "Morvel");
    // The picture arrives some time after the connection, hence a wait and not a single look.
    EXPECT_TRUE(viewer->wait_until(
        [&] { return viewer->region_is(0, 0, width, height, from_555(0x001f)); }, change_timeout));
    EXPECT_TRUE(server->running()) << server->transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Options, OverriddenOption,
    testing::Values(overridden_case{"OtherPort", {"-rfbport", "6000"}},
                    overridden_case{"OtherPorts", {"-rfbport", "6000", "-rfbportv6", "6001"}},
                    overridden_case{"OtherDesktop", {"-desktop", "X"}},
                    overridden_case{"HttpDir", {"-httpdir", "/tmp"}},
                    overridden_case{"HttpDirAndPort", {"-httpdir", "/tmp", "-httpport", "5800"}},
                    overridden_case{"StrayWord", {"stray"}}),
    [](const testing::TestParamInfo<overridden_case>& p) { return p.param.name; });

// -help and --help, with a display or without one (the usage needs none).
class HelpOption : public testing::TestWithParam<std::vector<std::string>> {};

// The process is expected to end by itself, so its exit is awaited first and its output examined
// afterwards.
TEST_P(HelpOption, PrintsUsageAndStopsWithoutListening) {
    fake_framebuffer fb(rgb565_screen(width, height));
    auto server = start_server(fb, GetParam());
    const auto status = server->wait_exit(exit_timeout);
    ASSERT_TRUE(status) << server->transcript();
    // Both halves are needed: a non-zero code counts only together with an ordinary exit.
    EXPECT_TRUE(status->exited && status->code != 0) << status->describe();

    const auto err = server->lines(stream::err);
    // fbmirror's own options, then the library's usage text with its options, -rfbport among them.
    EXPECT_FALSE(server->lines_containing(stream::err, "-device PATH").empty())
        << server->transcript();
    EXPECT_FALSE(server->lines_containing(stream::err, "-rfbport").empty()) << server->transcript();
    const auto stop = server->lines_containing(stream::err, "init_fb_server");
    // Must stop the test on failure: stop[0] below needs an element, and one matching line also
    // guarantees that err is not empty when err.back() is read.
    ASSERT_EQ(stop.size(), 1u) << server->transcript();
    // The expression is matched as literal text, so a message spelling the null pointer as NULL
    // would not pass.
    EXPECT_NE(stop[0].find("vncscr != ((void *)0)"), std::string::npos) << stop[0];
    EXPECT_EQ(err.back(), stop[0]) << "the stop line comes after the usage text";
    EXPECT_TRUE(listening_tcp_sockets().empty());
    EXPECT_EQ(fb.requests_seen(FBIOGET_VSCREENINFO), 0) << "the display was opened";
}

// Without a name generator googletest numbers these cases from 0, in this order.
INSTANTIATE_TEST_SUITE_P(Forms, HelpOption,
                         testing::Values(std::vector<std::string>{"-help"},
                                         std::vector<std::string>{"--help"},
                                         std::vector<std::string>{"-help", "-device",
                                                                  "/dev/fb7"}));

// fbmirror's own options, taken before the library sees the command line.
TEST(OwnOptions, VersionDeviceAndTheirErrors) {
    // One display serves all the blocks below, while each block starts a server of its own that is
    // released at its closing brace.
    fake_framebuffer fb(rgb565_screen(width, height));
    {
        SCOPED_TRACE("-version: one line, exit status 0, the device left alone");
        auto server = start_server(fb, {"-version", "-rfbport", "6000"});
        const auto status = server->wait_exit(exit_timeout);
        ASSERT_TRUE(status) << server->transcript();
        EXPECT_TRUE(status->success()) << status->describe();
    }
    {
        SCOPED_TRACE("--version, as many programs take it");
        // This path makes the server exit with 1 in the next block; success here shows that the
        // version is answered before the device is opened.
        auto server = start_server(fb, {"--version", "-device", "/dev/fb7"});
        const auto status = server->wait_exit(exit_timeout);
        ASSERT_TRUE(status) << server->transcript();
        EXPECT_TRUE(status->success()) << status->describe();
        // FBMIRROR_VERSION has to be a string literal, since it is joined to its neighbours at
        // compile time.
        EXPECT_EQ(server->lines(stream::out),
                  std::vector<std::string>{"fbmirror " FBMIRROR_VERSION " (LibVNCServer 0.9.14)"});
        EXPECT_TRUE(server->lines(stream::err).empty()) << server->transcript();
        EXPECT_EQ(fb.requests_seen(FBIOGET_VSCREENINFO), 0);
    }
    {
        SCOPED_TRACE("-device names the display to open");
        // Relies on /dev/fb7 not existing where the server runs: the expected error is the one for
        // a missing file.
        auto server = start_server(fb, {"-device", "/dev/fb7"});
        const auto status = server->wait_exit(exit_timeout);
        ASSERT_TRUE(status) << server->transcript();
        EXPECT_EQ(status->code, 1) << status->describe();
        // The announcement precedes the attempt to open, so it is printed even though opening
        // fails, and nothing may follow it.
        EXPECT_EQ(server->lines(stream::out),
                  std::vector<std::string>{"Initializing framebuffer device /dev/fb7..."});
        EXPECT_EQ(server->lines(stream::err),
                  std::vector<std::string>{"open: No such file or directory"});
    }
    {
        SCOPED_TRACE("-device without its path");
        // "-device" comes last, so no argument is left to be its path; the pair before it is a
        // library option with its value, which must not change the outcome.
        auto server = start_server(fb, {"-rfbwait", "5000", "-device"});
        const auto status = server->wait_exit(exit_timeout);
        ASSERT_TRUE(status) << server->transcript();
        EXPECT_EQ(status->code, 1) << status->describe();
        EXPECT_EQ(server->lines(stream::err),
                  std::vector<std::string>{
                      "fbmirror: -device needs the path of a display device"});
    }
}

}  // namespace
}  // namespace fbmirror::test
