// The display changes its mode while viewers watch (a UI that switches resolution or depth, a
// hot-plugged monitor): the server follows it, and the viewers resize and stay connected.
#include <cstdio>

#include "tests/e2e/e2e.hpp"
#include "tests/support/process_stats.hpp"
#include "tests/support/rfb_peer.hpp"
#include "tests/support/served_colours.hpp"

namespace fbmirror::test {
namespace {

fb_var_screeninfo xrgb8888_screen(uint32_t xres, uint32_t yres) {
    fb_var_screeninfo var = rgb565_screen(xres, yres);
    var.bits_per_pixel = 32;
    var.red = {16, 8, 0};
    var.green = {8, 8, 0};
    var.blue = {0, 8, 0};
    return var;
}

// A picture that differs at every size and depth: stripes whose colours depend on the mode.
uint32_t stripe_565(uint32_t x, uint32_t y, uint32_t seed) {
    return change_colour(static_cast<int>(x / 16 + y / 16 + seed));
}

// What a viewer of the server's format sees of a device pixel in `var`'s layout.
rgb served(uint32_t device, const fb_var_screeninfo& var) {
    auto top_five = [&](const fb_bitfield& c) {
        const uint32_t value = (device >> c.offset) & ((1U << c.length) - 1);
        return c.length >= 5 ? static_cast<int>(value >> (c.length - 5))
                             : static_cast<int>((value * 31 + ((1U << c.length) - 1) / 2) /
                                                ((1U << c.length) - 1));
    };
    return {top_five(var.red), top_five(var.green), top_five(var.blue)};
}

// The device pixel of the picture in `var`'s format.
uint32_t device_pixel(uint32_t x, uint32_t y, const fb_var_screeninfo& var, uint32_t seed) {
    const rgb c = served_565(stripe_565(x, y, seed));
    auto place = [&](int five, const fb_bitfield& f) {
        const uint32_t value = f.length >= 5 ? uint32_t(five) << (f.length - 5)
                                             : uint32_t(five) >> (5 - f.length);
        return value << f.offset;
    };
    return place(c.r, var.red) | place(c.g, var.green) | place(c.b, var.blue);
}

// Switches the fake device to `var` as a driver would (rows and memory for the new mode), then
// draws the picture in it. Returns the picture as a viewer must see it.
std::vector<rgb> switch_mode(fake_framebuffer& fb, const fb_var_screeninfo& var, uint32_t seed) {
    fb_fix_screeninfo fix = fb.fix();
    fix.line_length = var.xres_virtual * var.bits_per_pixel / 8;
    fb.set_fix(fix);
    fb.resize_memory(std::max(fb.memory_size(), size_t{fix.line_length} * var.yres_virtual));
    fb.set_var(var);
    std::vector<uint32_t> frame(size_t{var.xres} * var.yres);
    std::vector<rgb> seen(frame.size());
    for (uint32_t y = 0; y < var.yres; ++y) {
        for (uint32_t x = 0; x < var.xres; ++x) {
            frame[size_t{y} * var.xres + x] = device_pixel(x, y, var, seed);
            seen[size_t{y} * var.xres + x] = served(frame[size_t{y} * var.xres + x], var);
        }
    }
    fb.set_frame(frame);
    return seen;
}

// One viewer connects and leaves again; then nobody watches `server` any more.
testing::AssertionResult watched_once_and_left(server_process& server, const fake_framebuffer& fb) {
    {
        auto first = connect_viewer();
        if (!first->connected()) return testing::AssertionFailure() << "no first viewer";
    }
    return wait_until_unwatched(server, fb);
}

bool shows(vnc_viewer& viewer, const fb_var_screeninfo& var, const std::vector<rgb>& picture) {
    return viewer.wait_until(
        [&] {
            return viewer.width() == int(var.xres) && viewer.height() == int(var.yres) &&
                   viewer.frame() == picture;
        },
        change_timeout);
}

// 800x480 at 16 bpp, 1024x600, 32 bpp, and back: two viewers with different encodings end every
// step with the new picture at the new size, connected all along.
TEST(ModeChange, ViewersFollowEveryModeWithoutReconnecting) {
    fake_framebuffer fb(rgb565_screen(800, 480));
    auto picture = switch_mode(fb, rgb565_screen(800, 480), 0);
    auto server = serve(fb);
    auto raw = connect_viewer();
    viewer_options hextile;
    hextile.encodings = "hextile raw";
    auto other = connect_viewer(hextile);
    ASSERT_TRUE(raw->connected() && other->connected());
    ASSERT_TRUE(shows(*raw, rgb565_screen(800, 480), picture));

    const fb_var_screeninfo modes[] = {rgb565_screen(1024, 600), xrgb8888_screen(1024, 600),
                                       rgb565_screen(800, 480)};
    uint32_t seed = 1;
    for (const fb_var_screeninfo& mode : modes) {
        SCOPED_TRACE(std::to_string(mode.xres) + "x" + std::to_string(mode.yres) + "x" +
                     std::to_string(mode.bits_per_pixel));
        const size_t from = server->line_count(stream::err);
        picture = switch_mode(fb, mode, seed++);
        for (vnc_viewer* viewer : {raw.get(), other.get()}) {
            EXPECT_TRUE(shows(*viewer, mode, picture)) << viewer->error() << server->transcript();
            EXPECT_TRUE(viewer->connected());
        }
        const std::string geometry = "xres=" + std::to_string(mode.xres) +
                                     ", yres=" + std::to_string(mode.yres);
        EXPECT_TRUE(server->wait_for_line(stream::err, geometry, change_timeout, from));
        EXPECT_EQ(server->lines_containing(stream::err, "fbmirror: the display mode changed from",
                                           from)
                      .size(),
                  1U)
            << server->transcript();
    }
    EXPECT_TRUE(server->running());
}

// Each field of the mode alone is a new mode, the visible height and one channel among them: the
// picture is read with the new layout, at the new size.
TEST(ModeChange, EachFieldAloneIsFollowed) {
    struct field_case {
        const char* name;
        void (*apply)(fb_var_screeninfo&);
    };
    const field_case cases[] = {
        {"a shorter visible height", [](fb_var_screeninfo& v) { v.yres = 200; }},
        {"a red channel of four bits higher up", [](fb_var_screeninfo& v) { v.red = {12, 4, 0}; }},
        {"a wider virtual screen", [](fb_var_screeninfo& v) { v.xres_virtual = 400; }},
    };
    for (const field_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_framebuffer fb(rgb565_screen(320, 240));
        switch_mode(fb, rgb565_screen(320, 240), 0);
        auto server = serve(fb);
        auto viewer = connect_viewer();
        ASSERT_TRUE(viewer->connected());
        fb_var_screeninfo mode = rgb565_screen(320, 240);
        c.apply(mode);
        const auto picture = switch_mode(fb, mode, 3);
        EXPECT_TRUE(shows(*viewer, mode, picture)) << server->transcript();
    }
}

// A change while nobody watches is found when the next viewer connects, before it is told the
// screen's size: it gets the new mode, and is never dropped.
TEST(ModeChange, AViewerArrivingAfterAChangeWhileNobodyWatchedGetsTheNewMode) {
    fake_framebuffer fb(rgb565_screen(320, 240));
    switch_mode(fb, rgb565_screen(320, 240), 0);
    auto server = serve(fb);
    ASSERT_TRUE(watched_once_and_left(*server, fb));
    const fb_var_screeninfo mode = xrgb8888_screen(400, 300);
    const auto picture = switch_mode(fb, mode, 5);
    // Even a viewer that cannot resize: the size it is told is already the new one.
    rfb_peer fixed_size;
    ASSERT_TRUE(fixed_size.handshake());
    EXPECT_EQ(fixed_size.width(), 400);
    EXPECT_EQ(fixed_size.height(), 300);
    auto late = connect_viewer();
    ASSERT_TRUE(late->connected());
    EXPECT_EQ(late->width(), 400);
    EXPECT_EQ(late->height(), 300);
    EXPECT_TRUE(shows(*late, mode, picture)) << server->transcript();
    EXPECT_TRUE(late->connected()) << late->error();
}

// A viewer that asked for neither DesktopSize nor ExtendedDesktopSize cannot take the screen's
// new size: it is let go with a line that says why, and the others carry on.
TEST(ModeChange, AViewerThatCannotResizeIsLetGoWithALine) {
    fake_framebuffer fb(rgb565_screen(320, 240));
    switch_mode(fb, rgb565_screen(320, 240), 0);
    auto server = serve(fb);
    auto resizing = connect_viewer();
    rfb_peer fixed_size;
    ASSERT_TRUE(fixed_size.handshake());
    ASSERT_TRUE(fixed_size.send(rfb_message::update_request(false, 0, 0, 16, 16)));

    const fb_var_screeninfo mode = rgb565_screen(400, 300);
    const auto picture = switch_mode(fb, mode, 2);
    EXPECT_TRUE(fixed_size.wait_closed_by_server(change_timeout));
    EXPECT_TRUE(server->wait_for_line(stream::err,
                                      "dropped the viewer at 127.0.0.1: it cannot follow the "
                                      "screen to 400x300",
                                      change_timeout))
        << server->transcript();
    EXPECT_TRUE(shows(*resizing, mode, picture));
    EXPECT_TRUE(server->running());
}

// Viewers let go at a change leave while the library swaps its screen: however their leaving
// falls against the swap, each of them goes completely (its threads and descriptors), round after
// round, and the server stops scanning once the last viewer is gone.
TEST(ModeChange, ViewersLetGoAtEveryChangeLeaveNothingBehind) {
    fake_framebuffer fb(rgb565_screen(320, 240));
    switch_mode(fb, rgb565_screen(320, 240), 0);
    auto server = serve(fb);
    ASSERT_TRUE(watched_once_and_left(*server, fb));
    const int fds_idle = open_descriptors(server->pid());
    const int threads_idle = thread_count(server->pid());

    auto resizing = connect_viewer();
    ASSERT_TRUE(resizing->connected());
    // 60 rounds take 7 s alone, 29 s in the ThreadSanitizer build beside three other copies of
    // the suite on four cores: on a busier machine, as many as fit in 15 s.
    const round_budget rounds(scaled_work(60, 12), 12, std::chrono::seconds(15));
    constexpr int let_go = 8;
    int round = 0;
    for (; rounds.more(round); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // All connected first, and each speaks first: the server's handshakes overlap, and it has
        // no reason to wait for a WebSocket request.
        std::vector<std::unique_ptr<rfb_peer>> fixed_size;
        for (int i = 0; i < let_go; ++i) fixed_size.push_back(std::make_unique<rfb_peer>());
        for (auto& peer : fixed_size) {
            ASSERT_TRUE(peer->handshake(true));
            // Updates in flight when the screen changes, and more asked for.
            for (int r = 0; r < 3; ++r) {
                ASSERT_TRUE(peer->send(rfb_message::update_request(false, 0, 0, 320, 240)));
            }
        }
        const fb_var_screeninfo mode = rgb565_screen(round % 2 == 0 ? 400 : 320,
                                                     round % 2 == 0 ? 300 : 240);
        const auto picture = switch_mode(fb, mode, uint32_t(round));
        for (auto& peer : fixed_size) ASSERT_TRUE(peer->wait_closed_by_server(change_timeout));
        ASSERT_TRUE(shows(*resizing, mode, picture)) << server->transcript();
    }
    std::printf("%d rounds of %d viewers let go\n", round, let_go);
    const size_t from = server->line_count(stream::err);
    resizing.reset();
    ASSERT_TRUE(wait_until_unwatched(*server, fb, from)) << server->transcript();
    EXPECT_EQ(wait_descriptors(server->pid(), fds_idle, leave_timeout), fds_idle);
    EXPECT_EQ(wait_threads(server->pid(), threads_idle, leave_timeout), threads_idle);
    EXPECT_TRUE(server->running());
}

// Viewers that keep asking for the whole screen while it shrinks and grows again: what they asked
// for before a change, and is sent after it, is cut to the new screen. Unchecked, the encoders
// read past the end of the smaller frame (the ASan build reports it at once).
TEST(ModeChange, RequestsMadeBeforeTheScreenShrankReadNothingPastIt) {
    fake_framebuffer fb(rgb565_screen(640, 480));
    switch_mode(fb, rgb565_screen(640, 480), 0);
    auto server = serve(fb);
    std::atomic<bool> done{false};
    std::vector<std::thread> peers;
    for (int p = 0; p < 4; ++p) {
        peers.emplace_back([&] {
            rfb_peer peer;
            if (!peer.handshake(true)) return;
            // Raw, and the new size announced.
            peer.send(rfb_message::set_encodings(2, {0, -223}));
            char sink[65536];
            while (!done) {
                peer.send(rfb_message::update_request(false, 0, 0, 640, 480));
                peer.send(rfb_message::update_request(false, 300, 200, 340, 280));
                while (::recv(peer.fd(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
    }
    const int changes = scaled_work(30, 10);
    for (int change = 0; change < changes; ++change) {
        switch_mode(fb, change % 2 == 0 ? rgb565_screen(200, 100) : rgb565_screen(640, 480),
                    uint32_t(change));
        std::this_thread::sleep_for(milliseconds(120));
    }
    done = true;
    for (std::thread& t : peers) t.join();
    EXPECT_TRUE(server->running()) << server->transcript();
}

// A mode the server cannot serve, or a device that went away, ends it with the line that says
// why and exit status 1.
TEST(ModeChange, AModeThatCannotBeServedOrAVanishedDeviceEndsTheServer) {
    struct end_case {
        const char* name;
        void (*apply)(fake_framebuffer&);
        const char* line;
    };
    const end_case cases[] = {
        {"8 bits per pixel",
         [](fake_framebuffer& fb) {
             fb_var_screeninfo v = fb.var();
             v.bits_per_pixel = 8;
             v.red = v.green = v.blue = {0, 8, 0};
             fb_fix_screeninfo f = fb.fix();
             f.visual = FB_VISUAL_PSEUDOCOLOR;
             f.line_length = v.xres_virtual;
             fb.set_fix(f);
             fb.set_var(v);
         },
         "fbmirror: unsupported framebuffer: visual=3"},
        {"the device gone",
         [](fake_framebuffer& fb) { fb.fail_request(FBIOGET_VSCREENINFO, ENODEV); },
         "ioctl: No such device"},
        {"the fixed record of a new mode unreadable",
         [](fake_framebuffer& fb) {
             fb.fail_request(FBIOGET_FSCREENINFO, EIO);
             fb_var_screeninfo v = fb.var();
             v.yres = 40;
             fb.set_var(v);
         },
         "ioctl: Input/output error"},
    };
    for (const end_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_framebuffer fb(rgb565_screen(64, 48));
        auto server = serve(fb);
        auto viewer = connect_viewer();
        ASSERT_TRUE(viewer->connected());
        c.apply(fb);
        const auto status = server->wait_exit(exit_timeout);
        ASSERT_TRUE(status.has_value()) << server->transcript();
        EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
        const auto err = server->lines(stream::err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back().rfind(c.line, 0), 0U) << err.back();
    }
}

}  // namespace
}  // namespace fbmirror::test
