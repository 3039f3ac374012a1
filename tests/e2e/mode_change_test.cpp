// The display changes its mode while viewers watch (a UI that switches resolution or depth, a
// hot-plugged monitor): the server follows it, and the viewers resize and stay connected.
#include <cstdio>
#include <functional>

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

// Pseudo-encodings a viewer announces to be told of a new size.
constexpr int32_t new_fb_size = -223;
constexpr int32_t ext_desktop_size = -308;

// An ExtendedDesktopSize rectangle as it came.
struct size_reply {
    int reason = 0;  // 0 the server's change, 1 an answer to this viewer's own request
    int status = 0;  // 0 success
    int width = 0;
    int height = 0;
};

// A viewer on a bare connection, in the server's own pixel format with raw rectangles, that
// keeps its picture and records what libvncclient does not show: each ExtendedDesktopSize as it
// came, and every message that resizes its frame. It follows a size as TigerVNC does: an
// ExtendedDesktopSize that answers its own request with a failure leaves the frame as it is.
// Pixels no update has covered since the last resize read as `unset`.
class screen_peer {
public:
    static constexpr rgb unset{-1, -1, -1};

    // Handshake, the server's format (15 bits, red lowest), raw and `size_encoding`, and a
    // request for the whole screen.
    bool start(int32_t size_encoding) {
        if (!peer_.handshake(true)) return fail("no handshake");
        resize(peer_.width(), peer_.height());
        return peer_.send(rfb_message::set_pixel_format(16, 15, true, 31, 0, 5, 10)) &&
               peer_.send(rfb_message::set_encodings(2, {0, size_encoding})) &&
               peer_.send(rfb_message::update_request(false, 0, 0, uint16_t(width_),
                                                      uint16_t(height_)));
    }
    bool send(const std::string& bytes) { return peer_.send(bytes) || fail("send failed"); }

    // Handles the server's messages until `done()` holds; false on a time-out, a lost
    // connection or a message this peer does not know.
    bool wait_until(const std::function<bool()>& done, milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            const auto left = std::chrono::duration_cast<milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !error_.empty() || !read_message(left)) return done();
        }
        return true;
    }
    // Handles what arrives for `window`; false if the connection failed meanwhile.
    bool pump(milliseconds window) {
        wait_until([] { return false; }, window);
        return error_.empty();
    }
    bool shows(int w, int h, const std::vector<rgb>& picture, milliseconds timeout) {
        return wait_until([&] { return width_ == w && height_ == h && frame_ == picture; },
                          timeout);
    }

    int width() const { return width_; }
    int height() const { return height_; }
    int updates() const { return updates_; }
    const std::vector<size_reply>& size_replies() const { return size_replies_; }
    // Every size the frame was given after the handshake's, "WxH" each.
    const std::vector<std::string>& resizes() const { return resizes_; }
    const std::string& error() const { return error_; }

private:
    bool fail(const std::string& why) {
        if (error_.empty()) error_ = why;
        return false;
    }
    static int be16(const std::string& b, size_t at) {
        return uint8_t(b[at]) << 8 | uint8_t(b[at + 1]);
    }
    bool read(std::string& out, size_t size, milliseconds timeout) {
        return peer_.read_exact(out, size, timeout) || fail("short read");
    }
    void resize(int w, int h) {
        width_ = w;
        height_ = h;
        frame_.assign(size_t(w) * h, unset);
    }
    void resized(int w, int h) {
        resizes_.push_back(std::to_string(w) + "x" + std::to_string(h));
        resize(w, h);
    }

    bool read_message(milliseconds timeout) {
        pollfd readable{peer_.fd(), POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(timeout.count())) == 0) return false;
        std::string type;
        if (!peer_.read_exact(type, 1, patient_read)) return fail("connection lost");
        std::string b;
        switch (uint8_t(type[0])) {
            case 0:
                return read(b, 3, patient_read) && read_update(be16(b, 1));
            case 2:  // bell
                return true;
            case 3:  // server cut text
                return read(b, 7, patient_read) &&
                       read(b, size_t(be16(b, 3)) << 16 | size_t(be16(b, 5)), patient_read);
            case 4:  // ResizeFrameBuffer
                if (!read(b, 5, patient_read)) return false;
                resized(be16(b, 1), be16(b, 3));
                return true;
            case 15:  // PalmVNC's ReSizeFrameBuffer: the buffer's size follows the desktop's
                if (!read(b, 11, patient_read)) return false;
                resized(be16(b, 5), be16(b, 7));
                return true;
            default:
                return fail("server message " + std::to_string(uint8_t(type[0])));
        }
    }

    bool read_update(int rects) {
        for (int i = 0; i < rects; ++i) {
            std::string h, data;
            if (!read(h, 12, patient_read)) return false;
            const int x = be16(h, 0), y = be16(h, 2), w = be16(h, 4), ht = be16(h, 6);
            const int32_t encoding = int32_t(uint32_t(be16(h, 8)) << 16 | uint32_t(be16(h, 10)));
            if (encoding == new_fb_size) {
                resized(w, ht);
            } else if (encoding == ext_desktop_size) {
                if (!read(data, 4, patient_read) ||
                    !read(data, size_t(uint8_t(data[0])) * 16, patient_read)) {
                    return false;
                }
                size_replies_.push_back({x, y, w, ht});
                if (x != 1 || y == 0) resized(w, ht);
            } else if (encoding == 0) {
                if (x + w > width_ || y + ht > height_) {
                    return fail("a rectangle outside the frame: " + std::to_string(w) + "x" +
                                std::to_string(ht) + "+" + std::to_string(x) + "+" +
                                std::to_string(y));
                }
                if (!read(data, size_t(w) * ht * 2, patient_read)) return false;
                for (int r = 0; r < ht; ++r) {
                    for (int c = 0; c < w; ++c) {
                        const size_t at = (size_t(r) * w + c) * 2;
                        const uint16_t v = uint16_t(uint8_t(data[at]) | uint8_t(data[at + 1]) << 8);
                        frame_[size_t(y + r) * width_ + x + c] = from_555(v);
                    }
                }
            } else {
                return fail("encoding " + std::to_string(encoding));
            }
        }
        ++updates_;
        // As viewers do: the next update is asked for once this one is in.
        return send(rfb_message::update_request(true, 0, 0, uint16_t(width_), uint16_t(height_)));
    }

    // A message that has begun arrives whole at once; only a hang outlasts this.
    static constexpr milliseconds patient_read = change_timeout;

    rfb_peer peer_;
    int width_ = 0;
    int height_ = 0;
    std::vector<rgb> frame_;
    int updates_ = 0;
    std::vector<size_reply> size_replies_;
    std::vector<std::string> resizes_;
    std::string error_;
};

std::string describe(const std::vector<size_reply>& replies) {
    std::string text;
    for (const size_reply& r : replies) {
        text += "[reason " + std::to_string(r.reason) + ", status " + std::to_string(r.status) +
                ", " + std::to_string(r.width) + "x" + std::to_string(r.height) + "] ";
    }
    return text;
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

// Each of the two ways to be told of a new size is enough alone; a viewer that took neither is let
// go within moments of the change, alone on a still screen too, where nothing else happens that
// would wake the server to end its connection.
TEST(ModeChange, EachResizeFormAloneIsFollowedAndAViewerWithNeitherIsLetGoAtOnce) {
    struct form_case {
        const char* name;
        int32_t size_encoding;  // raw's own number: no size encoding at all
        bool follows;
    };
    const form_case cases[] = {
        {"DesktopSize alone", new_fb_size, true},
        {"ExtendedDesktopSize alone", ext_desktop_size, true},
        {"neither", 0, false},
    };
    for (const form_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_framebuffer fb(rgb565_screen(320, 240));
        auto picture = switch_mode(fb, rgb565_screen(320, 240), 0);
        auto server = serve(fb);
        screen_peer peer;
        ASSERT_TRUE(peer.start(c.size_encoding)) << peer.error();
        ASSERT_TRUE(peer.shows(320, 240, picture, change_timeout)) << peer.error();
        // Still: its next request waits in the server.
        ASSERT_TRUE(peer.pump(quiet_window)) << peer.error();
        picture = switch_mode(fb, rgb565_screen(400, 300), 1);
        if (c.follows) {
            EXPECT_TRUE(peer.shows(400, 300, picture, change_timeout))
                << peer.width() << "x" << peer.height() << " " << peer.error()
                << server->transcript();
        } else {
            peer.wait_until([&] { return !peer.error().empty(); }, change_timeout);
            EXPECT_EQ(peer.error(), "connection lost") << server->transcript();
            EXPECT_TRUE(server->wait_for_line(stream::err,
                                              "dropped the viewer at 127.0.0.1: it cannot follow "
                                              "the screen to 400x300",
                                              change_timeout))
                << server->transcript();
        }
        EXPECT_TRUE(server->running());
    }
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

// The server cannot change the display's mode for a viewer, and says so to one that asks: a
// SetDesktopSize is answered at once by an ExtendedDesktopSize of its own that gives the failure,
// even on a still screen, and never merged with the announcement of a mode that follows it (a
// viewer that takes the failure to mean "keep your size" would keep its old frame on the new
// screen). A viewer that asks again at every change, as TigerVNC in full screen does, follows
// every mode exactly.
TEST(ModeChange, ARefusedSizeRequestIsAnsweredAtOnceAndApartFromTheNextMode) {
    fake_framebuffer fb(rgb565_screen(800, 480));
    auto picture = switch_mode(fb, rgb565_screen(800, 480), 0);
    auto server = serve(fb);
    screen_peer peer;
    ASSERT_TRUE(peer.start(ext_desktop_size)) << peer.error();
    ASSERT_TRUE(peer.shows(800, 480, picture, change_timeout)) << peer.error();
    // Still: nothing is marked from here on, and a request is outstanding.
    ASSERT_TRUE(peer.pump(quiet_window)) << peer.error();

    auto refusals = [&] {
        size_t n = 0;
        for (const size_reply& r : peer.size_replies()) n += r.reason == 1;
        return n;
    };
    ASSERT_TRUE(peer.send(rfb_message::set_desktop_size(1280, 800)));
    ASSERT_TRUE(peer.wait_until([&] { return refusals() == 1; }, change_timeout))
        << peer.error() << " " << describe(peer.size_replies()) << server->transcript();
    const size_reply refusal = peer.size_replies().back();
    EXPECT_NE(refusal.status, 0);
    EXPECT_EQ(refusal.width, 800);
    EXPECT_EQ(refusal.height, 480);
    ASSERT_TRUE(peer.shows(800, 480, picture, change_timeout)) << peer.error();

    // Asked again the moment before each change, as a full-screen viewer asks after each size it
    // is told.
    const fb_var_screeninfo modes[] = {rgb565_screen(1024, 600), rgb565_screen(640, 400)};
    uint32_t seed = 1;
    for (const fb_var_screeninfo& mode : modes) {
        SCOPED_TRACE(std::to_string(mode.xres) + "x" + std::to_string(mode.yres));
        const size_t before = refusals();
        ASSERT_TRUE(peer.send(rfb_message::set_desktop_size(1280, 800)));
        picture = switch_mode(fb, mode, seed++);
        EXPECT_TRUE(peer.shows(int(mode.xres), int(mode.yres), picture, change_timeout))
            << peer.error() << " " << describe(peer.size_replies()) << server->transcript();
        EXPECT_TRUE(peer.wait_until([&] { return refusals() == before + 1; }, change_timeout))
            << describe(peer.size_replies());
    }
    for (const size_reply& r : peer.size_replies()) {
        EXPECT_TRUE(r.reason == 1 ? r.status != 0 : r.status == 0) << describe(peer.size_replies());
    }
    EXPECT_TRUE(server->running());
}

// The screen is served 1:1 only: a viewer's request to scale it (SetScale, or PalmVNC's
// SetScaleFactor) is not served. The viewer stays connected and keeps the whole screen at its
// size, before and after a change of mode, every pixel exact.
TEST(ModeChange, AViewerThatAsksForAScaleKeepsTheWholeScreenUnscaled) {
    struct scale_case {
        const char* name;
        uint8_t message;
        int32_t size_encoding;
    };
    const scale_case cases[] = {
        {"SetScale, told of sizes by ExtendedDesktopSize", 8, ext_desktop_size},
        {"PalmVNC's SetScaleFactor, told of sizes by DesktopSize", 15, new_fb_size},
    };
    for (const scale_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_framebuffer fb(rgb565_screen(800, 480));
        auto picture = switch_mode(fb, rgb565_screen(800, 480), 0);
        auto server = serve(fb);
        screen_peer peer;
        ASSERT_TRUE(peer.start(c.size_encoding)) << peer.error();
        ASSERT_TRUE(peer.shows(800, 480, picture, change_timeout)) << peer.error();
        const size_t sizes_before = peer.resizes().size();

        ASSERT_TRUE(peer.send(rfb_message::set_scale(c.message, 2)));
        // Whatever answers the request has come with the update after it.
        ASSERT_TRUE(peer.send(rfb_message::update_request(false, 0, 0, 800, 480)));
        const int updates = peer.updates();
        ASSERT_TRUE(peer.wait_until([&] { return peer.updates() > updates; }, change_timeout))
            << peer.error() << server->transcript();
        ASSERT_TRUE(peer.pump(quiet_window)) << peer.error();
        EXPECT_TRUE(peer.shows(800, 480, picture, change_timeout))
            << peer.width() << "x" << peer.height() << " " << peer.error();

        picture = switch_mode(fb, rgb565_screen(1024, 600), 1);
        EXPECT_TRUE(peer.shows(1024, 600, picture, change_timeout))
            << peer.width() << "x" << peer.height() << " " << peer.error()
            << server->transcript();
        // Told of the new mode and of nothing else.
        for (size_t i = sizes_before; i < peer.resizes().size(); ++i) {
            EXPECT_TRUE(peer.resizes()[i] == "800x480" || peer.resizes()[i] == "1024x600")
                << peer.resizes()[i];
        }
        EXPECT_TRUE(peer.pump(quiet_window)) << peer.error();
        EXPECT_TRUE(server->running());
    }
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
        {"pseudo-colour at 16 bits per pixel",
         [](fake_framebuffer& fb) {
             fb_var_screeninfo v = fb.var();
             v.red = v.green = v.blue = {0, 16, 0};
             fb_fix_screeninfo f = fb.fix();
             f.visual = FB_VISUAL_PSEUDOCOLOR;
             fb.set_fix(f);
             fb.set_var(v);
         },
         "fbmirror: unsupported framebuffer: visual=3 with bits_per_pixel=16"},
        {"pseudo-colour at 8 bits per pixel without a colour map",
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
         "FBIOGETCMAP: Invalid argument"},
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
