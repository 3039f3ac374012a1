// Viewers on slow and broken networks, over a link emulated in user space between two network
// namespaces: a viewer whose link is slow gets the latest picture when its link allows and holds
// up nobody; a message that trickles in slowly but steadily is read to its end; a viewer whose
// network vanishes is given up, and nobody waits for it meanwhile.
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "tests/e2e/e2e.hpp"
#include "tests/support/emulated_link.hpp"
#include "tests/support/rfb_peer.hpp"
#include "tests/support/served_colours.hpp"
#include "tests/support/ws_peer.hpp"

namespace fbmirror::test {
namespace {

using namespace rfb_message;

constexpr uint32_t width = 320;
constexpr uint32_t height = 240;

// Waits until `done()` holds or the (hang-only) time-out passes; returns `done()`.
template <class Done>
bool wait_for(Done done, milliseconds timeout = patient(milliseconds(30000))) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    return done();
}

// A modem-class link, as a viewer in the field may have.
link_settings slow_link() {
    link_settings s;
    s.bits_per_second = 256e3;
    s.delay = milliseconds(50);
    s.queue_bytes = 32 * 1024;
    return s;
}

class SlowNetwork : public testing::Test {
protected:
    void SetUp() override {
        std::mt19937 random(3);
        frame_.resize(size_t{width} * height);
        for (uint32_t& p : frame_) p = random() & 0xffff;  // noise: nothing compresses it
        fb.set_frame(frame_);
    }

    // Draws a square in a colour not shown before (also into the expected frame) and waits until
    // `viewer` has it.
    bool change_reaches(vnc_viewer& viewer) {
        const uint32_t colour = change_colour(next_change_++);
        const std::vector<uint32_t> row(16, colour);
        for (uint32_t y = 0; y < 16; ++y) {
            fb.set_pixels(8, 8 + y, row);
            std::fill_n(frame_.begin() + (8 + y) * width + 8, 16, colour);
        }
        return viewer.wait_until([&] { return viewer.region_is(8, 8, 16, 16, served_565(colour)); },
                                 change_timeout);
    }

    std::vector<rgb> expected() const { return served_frame_565(frame_); }

    fake_framebuffer fb{rgb565_screen(width, height)};
    std::vector<uint32_t> frame_;
    int next_change_ = 0;
};

// One viewer on a slow link receives a whole noisy frame for seconds; the viewer next to it keeps
// getting every change at once, and the slow one ends with the latest picture, not with a queue of
// old ones.
TEST_F(SlowNetwork, AViewerOnASlowLinkHoldsUpNobodyAndEndsWithTheLatestPicture) {
    auto server = serve(fb);
    auto healthy = connect_viewer();
    ASSERT_TRUE(healthy->connected());

    // Slow enough that the first frame takes several times the time a change may take to reach
    // the other viewer.
    link_settings slower = slow_link();
    slower.bits_per_second = 64e3;
    emulated_link link(slower);
    const auto slow = viewer_across(link);
    ASSERT_EQ(slow->result(), connect_result::connected) << slow->error();
    const size_t first_frame_bytes = size_t{width} * height * 2;
    {
        reading_thread reading(*slow);
        for (int round = 0; round < 5; ++round) {
            EXPECT_TRUE(change_reaches(*healthy)) << "round " << round << "\n"
                                                  << server->transcript();
        }
        // All of that happened while the slow viewer's first frame was still on its way.
        EXPECT_LT(link.bytes_out(), first_frame_bytes);
    }
    EXPECT_TRUE(slow->wait_until([&] { return slow->frame() == expected(); }, milliseconds(60000)))
        << "the slow viewer never got the latest picture";
    EXPECT_TRUE(slow->connected()) << slow->error();
    EXPECT_TRUE(server->running());
}

// A viewer's network goes away without a word (no FIN, no RST: a Wi-Fi link out of range). Its
// updates go nowhere; the others are served as before, and it is given up after -rfbwait.
TEST_F(SlowNetwork, AViewerWhoseNetworkVanishesIsGivenUpAndHoldsUpNobody) {
    auto server = serve(fb, {"-rfbwait", "3000"});
    auto healthy = connect_viewer();
    ASSERT_TRUE(healthy->connected());

    link_settings good = slow_link();
    good.bits_per_second = 20e6;
    emulated_link link(good);
    const auto gone = viewer_across(link);
    ASSERT_EQ(gone->result(), connect_result::connected) << gone->error();
    ASSERT_TRUE(gone->wait_until([&] { return gone->updates() > 0; }, change_timeout));

    link_settings vanished = good;
    vanished.vanished = true;
    link.change(vanished);
    const size_t from = server->line_count(stream::err);
    for (int round = 0; round < 5; ++round) {
        EXPECT_TRUE(change_reaches(*healthy)) << "round " << round << "\n" << server->transcript();
    }
    EXPECT_TRUE(server->wait_for_line(stream::err, "Client " + link.far_address() + " gone",
                                      milliseconds(3000) + change_timeout, from))
        << server->transcript();
    EXPECT_TRUE(change_reaches(*healthy));
    EXPECT_TRUE(server->running());
}

// Reads one raw FramebufferUpdate of the server's 16-bit format.
bool read_raw_update(rfb_peer& peer, milliseconds timeout) {
    std::string header;
    if (!peer.read_exact(header, 4, timeout) || header[0] != 0) return false;
    const int rects = static_cast<uint8_t>(header[2]) << 8 | static_cast<uint8_t>(header[3]);
    for (int i = 0; i < rects; ++i) {
        std::string rect, pixels;
        if (!peer.read_exact(rect, 12, timeout)) return false;
        const int w = static_cast<uint8_t>(rect[4]) << 8 | static_cast<uint8_t>(rect[5]);
        const int h = static_cast<uint8_t>(rect[6]) << 8 | static_cast<uint8_t>(rect[7]);
        if (!peer.read_exact(pixels, size_t(w) * h * 2, timeout)) return false;
    }
    return true;
}

// A 100 kB clipboard paste on a 256 kbit/s link takes over three seconds to arrive, longer than
// -rfbwait here, but it arrives steadily: it is read to its end, the viewer is kept, and the
// others are served meanwhile.
TEST_F(SlowNetwork, ALongMessageOnASlowLinkIsReadToItsEnd) {
    auto server = serve(fb, {"-rfbwait", "2000"});
    auto healthy = connect_viewer();
    ASSERT_TRUE(healthy->connected());

    emulated_link link(slow_link());
    std::unique_ptr<rfb_peer> paster;
    link.on_far_side([&] {
        paster = std::make_unique<rfb_peer>(service_port, 0, link.near_address().c_str());
    });
    ASSERT_TRUE(paster->handshake());
    ASSERT_TRUE(paster->send(update_request(false, 0, 0, 16, 16)));
    ASSERT_TRUE(read_raw_update(*paster, change_timeout));

    constexpr size_t paste = 100 * 1000;
    const size_t before = link.bytes_in();
    std::thread pasting([&] { paster->send(cut_text(paste, std::string(paste, 'x'))); });
    int round = 0;
    for (; link.bytes_in() < before + paste; ++round) {
        EXPECT_TRUE(change_reaches(*healthy)) << "round " << round << "\n"
                                              << server->transcript();
    }
    pasting.join();
    EXPECT_GE(round, 3) << "the paste did not take the time it should on this link";
    ASSERT_TRUE(paster->send(update_request(false, 0, 0, 16, 16)));
    EXPECT_TRUE(read_raw_update(*paster, change_timeout)) << "the viewer was dropped\n"
                                                          << server->transcript();
    EXPECT_TRUE(server->running());
}

// A viewer whose one update takes longer than -rfbwait to cross its link takes it all the while:
// its progress is the bytes it takes, so it is kept and its picture completes. After a still
// period longer than -rfbwait, the next such update is taken the same way.
TEST_F(SlowNetwork, AnUpdateLongerThanTheWaitIsTakenToItsEnd) {
    constexpr milliseconds wait{3000};
    auto server = serve(fb, {"-rfbwait", std::to_string(wait.count())});
    // 150 kB of noise at 256 kbit/s: about 5 s a frame.
    emulated_link link(slow_link());
    const auto start = std::chrono::steady_clock::now();
    const auto viewer = viewer_across(link);
    ASSERT_EQ(viewer->result(), connect_result::connected) << viewer->error();
    ASSERT_TRUE(viewer->wait_until([&] { return viewer->frame() == expected(); },
                                   patient(milliseconds(30000))))
        << (viewer->connected() ? "" : "dropped: " + viewer->error()) << "\n"
        << server->transcript();
    // Else the test showed nothing: the update did take longer than the wait.
    EXPECT_GT(std::chrono::steady_clock::now() - start, wait);

    // Still for longer than the wait, the viewer's next request waiting; then all new.
    const auto still_until = std::chrono::steady_clock::now() + wait + wait / 3;
    while (std::chrono::steady_clock::now() < still_until) {
        ASSERT_TRUE(viewer->pump(milliseconds(50))) << server->transcript();
    }
    std::mt19937 random(11);
    for (uint32_t& p : frame_) p = random() & 0xffff;
    fb.set_frame(frame_);
    EXPECT_TRUE(viewer->wait_until([&] { return viewer->frame() == expected(); },
                                   patient(milliseconds(30000))))
        << (viewer->connected() ? "" : "dropped: " + viewer->error()) << "\n"
        << server->transcript();
    EXPECT_TRUE(server->lines_containing(stream::err, "fbmirror: dropped").empty())
        << server->transcript();
}

// The same on a link that carries less than the kernel may hold unsent for a viewer in one
// -rfbwait (64 kbit/s, 1 s): the viewer takes bytes all the while, so it is still taking its
// updates, and must not be dropped as one that "took none of its updates".
TEST_F(SlowNetwork, AViewerTakingItsUpdateSlowerThanTheKernelQueueDrainsIsKept) {
    // The server tells that progress from the kernel's TCP_INFO, which qemu-user does not pass
    // through to the emulated program.
    if (emulated()) GTEST_SKIP() << "qemu-user has no TCP_INFO for the program it runs";
    constexpr milliseconds wait{1000};
    auto server = serve(fb, {"-rfbwait", std::to_string(wait.count())});
    link_settings slower = slow_link();
    slower.bits_per_second = 64e3;
    emulated_link link(slower);
    const auto viewer = viewer_across(link);
    ASSERT_EQ(viewer->result(), connect_result::connected) << viewer->error();
    EXPECT_TRUE(viewer->wait_until([&] { return viewer->frame() == expected(); },
                                   patient(milliseconds(30000))))
        << (viewer->connected() ? "" : "dropped: " + viewer->error()) << "\n"
        << server->transcript();
    EXPECT_TRUE(viewer->connected());
    EXPECT_TRUE(server->lines_containing(stream::err, "took none of its updates").empty())
        << "dropped while its link still carried its update at 8 kB/s\n"
        << server->transcript();
}

// What a session ends with still reaches the viewer on a slow link: the update it was being sent
// when its browser tab closed the connection, and then the server's own close frame; the reason a
// wrong password was refused.
TEST_F(SlowNetwork, WhatASessionEndsWithReachesTheViewerBeforeTheClose) {
    link_settings settings = slow_link();
    settings.bits_per_second = 1e6;
    {
        auto server = serve(fb);
        emulated_link link(settings);
        std::unique_ptr<ws_peer> tab;
        ws_options options;
        const std::string near = link.near_address();
        options.host = near.c_str();
        link.on_far_side([&] { tab = std::make_unique<ws_peer>(options); });
        ASSERT_TRUE(tab->open() && tab->handshake()) << tab->error();
        ASSERT_TRUE(tab->send(update_request(false, 0, 0, width, height)));
        std::string head, rest;
        ASSERT_TRUE(tab->read_exact(head, 4 + 12, change_timeout)) << tab->error();
        // The page closes the connection while most of the frame is still on its way.
        ASSERT_TRUE(tab->send_close());
        EXPECT_TRUE(tab->read_exact(rest, size_t{width} * height * 2, patient(milliseconds(20000))))
            << "the update was cut short\n" << server->transcript();
        EXPECT_TRUE(tab->wait_closed(change_timeout)) << tab->error();
    }
    {
        auto server = serve(fb, {"-passwd", "hunter2secret"});
        emulated_link link(settings);
        std::unique_ptr<rfb_peer> guesser;
        link.on_far_side([&] {
            guesser = std::make_unique<rfb_peer>(service_port, 0, link.near_address().c_str());
        });
        ASSERT_EQ(guesser->answer_challenge(std::string(16, '\0'), change_timeout),
                  rfb_peer::auth_reply::refused)
            << server->transcript();
        std::string length, reason;
        ASSERT_TRUE(guesser->read_exact(length, 4, change_timeout)) << "no reason came";
        const size_t size = size_t(uint8_t(length[2])) << 8 | uint8_t(length[3]);
        EXPECT_TRUE(guesser->read_exact(reason, size, change_timeout));
        EXPECT_EQ(reason, "password check failed!");
        EXPECT_TRUE(guesser->wait_closed_by_server(change_timeout));
    }
}

// A bare viewer that asks for an update every 50 ms whether or not the last one has come, as some
// viewers do: keeps the picture it is sent (raw, in the server's format) on a thread of its own.
class asking_viewer {
public:
    explicit asking_viewer(emulated_link& link) {
        link.on_far_side([&] {
            peer_ = std::make_unique<rfb_peer>(service_port, 0, link.near_address().c_str());
        });
        if (!peer_->handshake(true) || !peer_->send(set_encodings(1, {0})) ||
            !peer_->send(update_request(false, 0, 0, width, height))) {
            return;
        }
        frame_.assign(size_t{width} * height, rgb{-1, -1, -1});
        reader_ = std::thread([this] { read_updates(); });
        asker_ = std::thread([this] {
            while (!stop_) {
                if (!peer_->send(update_request(true, 0, 0, width, height))) break;
                std::this_thread::sleep_for(milliseconds(50));
            }
        });
        started_ = true;
    }
    ~asking_viewer() {
        stop_ = true;
        if (asker_.joinable()) asker_.join();
        ::shutdown(peer_->fd(), SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
    }
    bool started() const { return started_; }
    bool lost() const { return lost_; }
    bool shows(const std::vector<rgb>& expected) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return frame_ == expected;
    }

private:
    static int be16(const std::string& b, size_t at) {
        return uint8_t(b[at]) << 8 | uint8_t(b[at + 1]);
    }
    void read_updates() {
        const milliseconds patient_read = patient(milliseconds(60000));
        std::string header, rect, pixels;
        while (!stop_) {
            if (!peer_->read_exact(header, 4, patient_read) || header[0] != 0) break;
            for (int i = 0; i < be16(header, 2); ++i) {
                if (!peer_->read_exact(rect, 12, patient_read)) return fail();
                const int x = be16(rect, 0), y = be16(rect, 2), w = be16(rect, 4),
                          h = be16(rect, 6);
                if (x + w > int(width) || y + h > int(height) ||
                    !peer_->read_exact(pixels, size_t(w) * h * 2, patient_read)) {
                    return fail();
                }
                std::lock_guard<std::mutex> lock(mutex_);
                for (int r = 0; r < h; ++r) {
                    for (int c = 0; c < w; ++c) {
                        const size_t at = (size_t(r) * w + c) * 2;
                        frame_[size_t(y + r) * width + x + c] =
                            from_555(uint16_t(uint8_t(pixels[at]) | uint8_t(pixels[at + 1]) << 8));
                    }
                }
            }
        }
        fail();
    }
    void fail() { lost_ = !stop_; }

    std::unique_ptr<rfb_peer> peer_;
    mutable std::mutex mutex_;
    std::vector<rgb> frame_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> lost_{false};
    bool started_ = false;
    std::thread reader_;
    std::thread asker_;
};

// A viewer that asks faster than its link carries gets, once the screen stops changing, the newest
// picture about one update later: the server makes each update when the link has taken the last,
// so no backlog of old pictures waits in front of the newest. Counted in bytes: what the link
// carries from the last change to the last picture is about what the kernel holds and one update,
// never the seconds of updates that the changes would have made.
TEST_F(SlowNetwork, TheNewestPictureIsNotQueuedBehindOlderOnes) {
    // What it measures is the server keeping up with a 1 Mbit/s viewer while the picture changes
    // fast; emulated, the server itself is slower than that.
    if (emulated()) GTEST_SKIP() << "the emulated server is slower than the link it is measured on";
    auto server = serve(fb);
    link_settings settings = slow_link();
    settings.bits_per_second = 1e6;  // 125 kB/s
    emulated_link link(settings);
    asking_viewer viewer(link);
    ASSERT_TRUE(viewer.started()) << server->transcript();
    ASSERT_TRUE(wait_for([&] { return viewer.shows(expected()) || viewer.lost(); }) &&
                !viewer.lost())
        << "no first picture\n" << server->transcript();

    // A 128x128 patch of fresh noise every 20 ms: 32 kB an update, twenty updates asked for a
    // second, five times what the link carries.
    constexpr uint32_t patch = 128;
    std::mt19937 random(5);
    const auto changes_end = std::chrono::steady_clock::now() + milliseconds(5000);
    while (std::chrono::steady_clock::now() < changes_end && !viewer.lost()) {
        for (uint32_t y = 0; y < patch; ++y) {
            std::vector<uint32_t> row(patch);
            for (uint32_t& p : row) p = random() & 0xffff;
            fb.set_pixels(16, 16 + y, row);
            std::copy(row.begin(), row.end(), frame_.begin() + (16 + y) * width + 16);
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    const size_t at_end = link.bytes_out();
    // The kernel's share (what it may hold unsent, in flight and in the link's queue) and a few
    // updates; the backlog of five seconds would be megabytes.
    constexpr size_t bound = 600 * 1000;
    const auto deadline = std::chrono::steady_clock::now() + patient(milliseconds(30000));
    while (!viewer.shows(expected()) && !viewer.lost() && link.bytes_out() - at_end < bound &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    const size_t after = link.bytes_out() - at_end;
    std::printf("the newest picture came %zu bytes after the last change\n", after);
    EXPECT_TRUE(viewer.shows(expected()))
        << (viewer.lost() ? "the viewer was dropped\n" : "") << after << " bytes after the end\n"
        << server->transcript();
    EXPECT_LT(after, bound);
    EXPECT_TRUE(server->running());
}

}  // namespace
}  // namespace fbmirror::test
