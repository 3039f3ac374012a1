// Viewers that misbehave: bytes that are not RFB, handshakes and messages cut short, thousands of
// connections that come and go, one that never reads. Whatever they do, the server stays up and the
// well-behaved viewer next to them keeps getting its picture.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "tests/e2e/e2e.hpp"
#include "tests/support/process_stats.hpp"
#include "tests/support/rfb_peer.hpp"
#include "tests/support/served_colours.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(FBMIRROR_TEST_SERVER_SANITIZED)
#define FBMIRROR_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FBMIRROR_TEST_SANITIZED 1
#endif
#endif

namespace fbmirror::test {
namespace {

using namespace rfb_message;

constexpr uint32_t width = 320;
constexpr uint32_t height = 240;

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

class Hostile : public testing::Test {
protected:
    // Draws a square in a colour not shown before and waits until `viewer` has it.
    bool change_reaches(vnc_viewer& viewer, milliseconds timeout = change_timeout) {
        const int i = next_change_++;
        const std::vector<uint32_t> row(16, change_colour(i));
        for (uint32_t y = 0; y < 16; ++y) fb.set_pixels(8, 8 + y, row);
        return viewer.wait_until(
            [&] { return viewer.region_is(8, 8, 16, 16, served_565(change_colour(i))); }, timeout);
    }

    fake_framebuffer fb{rgb565_screen(width, height)};
    int next_change_ = 0;
};

// What a hostile peer does: optionally the whole handshake first, then these bytes; it then either
// keeps the connection open, silent, or closes it at once.
struct garbage_case {
    const char* name;
    bool handshake_first;
    std::string bytes;
    bool keep_open;
    // The server ends the connection by itself (when false it may keep it: an idle viewer is
    // allowed to stay). A message cut short and left open is given up once nothing more has come
    // for -rfbwait, a handshake left unfinished three times -rfbwait after the connection.
    bool dropped = false;
};

// Short, so that a peer stopped halfway through a message is given up within the test.
const std::vector<std::string> short_wait = {"-rfbwait", "3000"};
constexpr milliseconds short_wait_ms{3000};

class Garbage : public Hostile, public testing::WithParamInterface<garbage_case> {};

TEST_P(Garbage, HealthyViewerKeepsGettingUpdates) {
    const garbage_case& c = GetParam();
    auto server = serve(fb, short_wait);
    auto healthy = connect_viewer();
    ASSERT_TRUE(healthy->connected());
    ASSERT_TRUE(change_reaches(*healthy));

    rfb_peer peer;
    ASSERT_TRUE(peer.connected());
    if (c.handshake_first) {
        ASSERT_TRUE(peer.handshake());
    }
    peer.send(c.bytes);
    if (!c.keep_open) peer.abort();

    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(change_reaches(*healthy)) << "round " << round << "\n" << server->transcript();
    }
    if (c.dropped) {
        // At most three times -rfbwait: the bound on a handshake that never ends.
        EXPECT_TRUE(peer.wait_closed_by_server(3 * short_wait_ms + change_timeout));
    }
    EXPECT_TRUE(server->running()) << server->transcript();
    auto newcomer = connect_viewer();
    EXPECT_TRUE(newcomer->connected());
}

const std::string version_38 = "RFB 003.008\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Garbage,
    testing::Values(
        // name, handshake first, bytes, keep open, dropped
        garbage_case{"RandomBytesForVersion", false, random_bytes(4096, 1), true, true},
        garbage_case{"OldMajorVersion", false, "RFB 002.000\n", true, true},
        garbage_case{"HttpRequestForVersion", false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true,
                     true},
        garbage_case{"HalfVersionThenSilence", false, "RFB 003", true, true},
        garbage_case{"HalfVersionThenClose", false, "RFB 003", false},
        garbage_case{"VersionThenSilence", false, version_38, true, true},
        garbage_case{"UnknownSecurityType", false, version_38 + "\x4d", true, true},
        garbage_case{"SilenceAfterHandshake", true, "", true, true},
        garbage_case{"RandomBytesAfterHandshake", true, random_bytes(4096, 2), true, true},
        garbage_case{"UnknownMessageType", true, "\xff\xff\xff\xff", true, true},
        garbage_case{"TruncatedSetEncodingsThenSilence", true, set_encodings(10, {0, 1}), true,
                     true},
        garbage_case{"TruncatedSetEncodingsThenClose", true, set_encodings(10, {0, 1}), false},
        garbage_case{"HugeSetEncodingsCountThenSilence", true, set_encodings(65535, {0}), true,
                     true},
        garbage_case{"HugeSetEncodingsCountThenClose", true, set_encodings(65535, {0, 5}), false},
        garbage_case{"HugeCutTextThenSilence", true, cut_text(0xffffffff, "abc"), true, true},
        garbage_case{"HugeCutTextThenClose", true, cut_text(0x7fffffff, "abc"), false},
        garbage_case{"TruncatedUpdateRequestThenSilence", true, "\x03\x00\x00", true, true},
        garbage_case{"UpdateRequestOffScreen", true, update_request(false, 65000, 65000, 500, 500),
                     true},
        // Once crashed the server with a division by zero inside the library: Ultra alone, then a
        // request of width 0 (02 00 00 01 00 00 00 09, 03 00 00 03 00 64 00 00 01 df).
        garbage_case{"UltraThenZeroWidthRequest", true,
                     set_encodings(1, {9}) + update_request(false, 3, 100, 0, 479), true},
        garbage_case{"PixelFormat24Bits", true, set_pixel_format(24, 24, true, 255, 16, 8, 0),
                     true},
        garbage_case{"PixelFormatZeroBits", true, set_pixel_format(0, 0, true, 0, 0, 0, 0), true,
                     true},
        garbage_case{"PixelFormatShiftsBeyondPixel", true,
                     set_pixel_format(16, 16, true, 0xffff, 40, 200, 255) +
                         update_request(false, 0, 0, width, height),
                     true}),
    [](const testing::TestParamInfo<garbage_case>& p) { return p.param.name; });

// Where a churning peer goes away.
enum class vanish { at_connect, after_version, after_security_type, after_handshake, mid_update };
constexpr int vanish_kinds = 5;

// One peer that connects and goes away at `where`, with a reset or an ordinary close. It speaks
// first, as the library then skips its wait for a WebSocket request (100 ms a connection).
// Returns whether it went away while an update was being sent to it.
bool vanish_at(vanish where, bool reset) {
    // A window smaller than one update keeps the server writing when the peer goes.
    rfb_peer peer(service_port, where == vanish::mid_update ? 4096 : 0);
    if (!peer.connected()) return false;
    std::string sink;
    bool mid_update = false;
    switch (where) {
        case vanish::at_connect:
            break;
        case vanish::after_version:
            peer.exchange_versions(true);
            break;
        case vanish::after_security_type:
            if (peer.exchange_versions(true)) peer.choose_no_security();
            break;
        case vanish::after_handshake:
            peer.handshake(true);
            break;
        case vanish::mid_update:
            // The first bytes of the update show that the server has started sending it.
            if (peer.handshake(true) && peer.send(update_request(false, 0, 0, width, height))) {
                mid_update = peer.read_exact(sink, 64);
            }
            break;
    }
    if (reset) {
        peer.abort();
    } else {
        peer.close();
    }
    return mid_update;
}

// Thousands of viewers that come and go, most of them halfway through the handshake or an update:
// the server gives back every descriptor and its memory, and still serves.
TEST_F(Hostile, ChurnLeavesNothingBehind) {
    constexpr int warm_up = 100;
    // Noise: an update of the whole frame is big and compresses badly.
    std::vector<uint32_t> noise(size_t{width} * height);
    std::mt19937 random(7);
    for (uint32_t& p : noise) p = random() & 0xffff;
    fb.set_frame(noise);
    auto server = serve(fb);
    const pid_t pid = server->pid();

    // The first viewers make the library and the C library allocate what they keep for good.
    const auto warm_up_start = std::chrono::steady_clock::now();
    for (int i = 0; i < warm_up; ++i) vanish_at(static_cast<vanish>(i % vanish_kinds), i % 2);
    // Natively about 1 ms a cycle; a tenth of them still holds every kind of vanishing many
    // times over, and real viewers. On a machine where they would not fit in 15 s (2000 took 24 s
    // in the ThreadSanitizer build beside three other copies of the suite on four cores), as many
    // as do at the warm-up's pace, one at a time as it went.
    const std::chrono::nanoseconds per_cycle = std::max<std::chrono::nanoseconds>(
        (std::chrono::steady_clock::now() - warm_up_start) / warm_up, std::chrono::microseconds(1));
    const auto fit = patient(std::chrono::nanoseconds(std::chrono::seconds(15))) / per_cycle;
    const int cycles = static_cast<int>(std::clamp<long long>(fit, 200, scaled_work(2000, 200)));
    // Listeners, device, standard streams: what an idle server holds once the last peer is gone.
    std::this_thread::sleep_for(quiet_window);
    const int fds_before = open_descriptors(pid);

    // Several at a time, so that the server also sees them overlap and the test stays short.
    const int threads = peer_threads(8);
    std::atomic<int> peak_fds{fds_before};
    std::atomic<int> mid_update{0};
    // Runs cycles [from, to) and waits until the server is idle again; its VmRSS then.
    auto churn = [&](int from, int to) {
        std::atomic<int> next{from};
        std::vector<std::thread> churners;
        for (int t = 0; t < threads; ++t) {
            churners.emplace_back([&] {
                for (int i = next++; i < to; i = next++) {
                    // Every 100th is a real viewer that takes its first frame and leaves.
                    if (i % 100 == 99) {
                        vnc_viewer viewer;
                        viewer.wait_for_update(change_timeout);
                    } else if (vanish_at(static_cast<vanish>(i % vanish_kinds),
                                         (i / vanish_kinds) % 2 == 1)) {
                        ++mid_update;
                    }
                    const int fds = open_descriptors(pid);
                    for (int seen = peak_fds;
                         fds > seen && !peak_fds.compare_exchange_weak(seen, fds);) {
                    }
                }
            });
        }
        for (std::thread& t : churners) t.join();
        wait_descriptors(pid, fds_before, leave_timeout);
        return resident_kib(pid);
    };
    // Memory is compared between the two halves: what the first half leaves allocated for good
    // (the allocator's arenas for its threads) is no leak, and a leak grows in the second half as
    // in the first.
    const auto start = std::chrono::steady_clock::now();
    const long rss_first_half = churn(0, cycles / 2);
    const long rss_after = churn(cycles / 2, cycles);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(server->running()) << server->transcript();

    const int fds_after = open_descriptors(pid);
    std::printf(
        "churn: %d cycles in %.1f s, %d at a time; descriptors %d before, peak %d, %d after; "
        "VmRSS %ld KiB after the first half, %ld KiB after the second\n",
        cycles, seconds, threads, fds_before, peak_fds.load(), fds_after, rss_first_half,
        rss_after);
    EXPECT_EQ(fds_after, fds_before);
    // Peers did go away while their update was on its way.
    EXPECT_GT(mid_update.load(), 0);
#ifndef FBMIRROR_TEST_SANITIZED
    // The sanitizer's quarantine holds freed memory on purpose; only a plain build is measured.
    // Nor can it be measured under qemu-user: the emulator keeps about 280 KiB of its own for
    // every thread that ever ran in it (a program that starts and joins 1000 threads ends at
    // 300 MB under qemu-aarch64 7.2, at 3.4 MB natively), and each viewer has threads.
    if (!emulated()) {
        EXPECT_LT(rss_after - rss_first_half, 4 * 1024)
            << "VmRSS grew from " << rss_first_half << " KiB";
    }
#endif

    auto healthy = connect_viewer();
    ASSERT_TRUE(healthy->connected());
    EXPECT_TRUE(change_reaches(*healthy));
}

// A viewer that asks for updates and never reads freezes everybody once the socket buffers are
// full and the library waits to write to it (all viewers share one thread); after -rfbwait it is
// dropped and the others go on.
TEST_F(Hostile, ViewerThatNeverReadsIsDroppedAndOthersGoOn) {
    // The library checks a blocked write every 5 s: the shortest wait it can have, used here to
    // keep the test short. bench/hostile_peers measures the default.
    auto server = serve(fb, {"-rfbwait", "5000"});
    const pid_t pid = server->pid();
    auto healthy = connect_viewer();
    ASSERT_TRUE(healthy->connected());
    ASSERT_TRUE(change_reaches(*healthy));
    const int fds_without = open_descriptors(pid);

    rfb_peer slow(service_port, 4096);
    ASSERT_TRUE(slow.handshake());
    // Whole frames of fresh noise, asked for again and again, until its window and the server's
    // send buffer are full and the server has given up on it. The time-out only ends a hung test.
    std::vector<uint32_t> noise(size_t{width} * height);
    std::mt19937 random(9);
    const auto deadline = std::chrono::steady_clock::now() + patient(std::chrono::seconds(40));
    bool dropped = false;
    while (!dropped && std::chrono::steady_clock::now() < deadline) {
        for (uint32_t& p : noise) p = random() & 0xffff;
        fb.set_frame(noise);
        slow.send(update_request(true, 0, 0, width, height));
        healthy->pump(milliseconds(50));
        dropped = open_descriptors(pid) == fds_without;
    }
    EXPECT_TRUE(dropped) << server->transcript();
    EXPECT_TRUE(healthy->connected()) << healthy->error();
    EXPECT_TRUE(change_reaches(*healthy)) << server->transcript();
    EXPECT_TRUE(server->running());
}

// Update requests for nothing (a zero width or height, or clipped to nothing at the screen's edge)
// in every encoding the library knows: some of its encoders divide by the width. Each is answered
// (or at worst the peer dropped); the server lives on.
TEST_F(Hostile, EmptyUpdateRequestsAreHarmlessInEveryEncoding) {
    auto server = serve(fb);
    auto healthy = connect_viewer();
    ASSERT_TRUE(healthy->connected());
    const auto w = static_cast<uint16_t>(width);
    const auto h = static_cast<uint16_t>(height);
    for (const int32_t encoding : {0, 1, 2, 4, 5, 6, 7, 8, 9, 15, 16, 17, -260}) {
        for (const std::string& request :
             {update_request(false, 3, 100, 0, 100), update_request(false, 3, 100, 100, 0),
              update_request(false, w, h, 0, 0)}) {
            rfb_peer peer;
            ASSERT_TRUE(peer.handshake(true)) << "after encoding " << encoding << "\n"
                                              << server->transcript();
            peer.send(set_encodings(1, {encoding}) + request);
            std::string reply;
            peer.read_exact(reply, 4, milliseconds(500));
            ASSERT_TRUE(server->running()) << "encoding " << encoding << "\n" << server->transcript();
        }
    }
    EXPECT_TRUE(change_reaches(*healthy));
}

// What a request for nothing at the screen's edge is answered with: one raw FramebufferUpdate of
// the server's format, each of its rectangles inside the screen and not empty; empty when the
// reply did not come or broke that.
std::string rectangles_outside(rfb_peer& peer, milliseconds timeout) {
    std::string header;
    if (!peer.read_exact(header, 4, timeout)) return "no reply";
    if (header[0] != 0) return "a message of type " + std::to_string(uint8_t(header[0]));
    const int rects = uint8_t(header[2]) << 8 | uint8_t(header[3]);
    if (rects == 0) return "an update without a rectangle";
    std::string wrong;
    for (int i = 0; i < rects; ++i) {
        std::string r, pixels;
        if (!peer.read_exact(r, 12, timeout)) return "a rectangle cut short";
        auto at = [&](size_t n) { return uint8_t(r[n]) << 8 | uint8_t(r[n + 1]); };
        const int x = at(0), y = at(2), w = at(4), h = at(6);
        if (w == 0 || h == 0 || x + w > int(width) || y + h > int(height)) {
            wrong += std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                     std::to_string(y) + " ";
        }
        if (!peer.read_exact(pixels, size_t(w) * h * 2, timeout)) return "pixels cut short";
    }
    return wrong;
}

// A request for nothing (a zero width or height, up to the screen's edge) is owed an answer all
// the same: a pixel next to it, inside the screen.
TEST_F(Hostile, EmptyRequestsAtTheEdgeAreAnsweredInsideTheScreen) {
    auto server = serve(fb);
    const auto w = static_cast<uint16_t>(width);
    const auto h = static_cast<uint16_t>(height);
    struct request_case {
        const char* name;
        uint16_t x, y, w, h;
    };
    const request_case cases[] = {
        {"the bottom right corner, no size", w, h, 0, 0},
        {"no width at the right edge", w, 10, 0, 20},
        {"no height at the bottom edge", 10, h, 20, 0},
        {"no width inside", 3, 100, 0, 100},
    };
    rfb_peer peer;
    ASSERT_TRUE(peer.handshake(true));
    ASSERT_TRUE(peer.send(set_encodings(1, {0})));
    for (const request_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer.send(update_request(false, c.x, c.y, c.w, c.h)));
        EXPECT_EQ(rectangles_outside(peer, change_timeout), "") << server->transcript();
    }
    EXPECT_TRUE(server->running());
}

// The bounds on connections that never get going are no bounds on viewers: a viewer that watches
// a still screen sends nothing for long after its handshake, and it stays past every one of them
// (half of -rfbwait, -rfbwait, three times -rfbwait since it connected), and is served when the
// screen changes. A bare viewer that asked for the screen once and then only listens stays too.
TEST_F(Hostile, ViewersOnAStillScreenOutlastTheBoundsOfUnfinishedConnections) {
    constexpr milliseconds wait{1000};
    auto server = serve(fb, {"-rfbwait", std::to_string(wait.count())});
    const auto connected = std::chrono::steady_clock::now();
    auto viewer = connect_viewer();
    ASSERT_TRUE(viewer->connected());
    rfb_peer listener;
    ASSERT_TRUE(listener.handshake(true));
    ASSERT_TRUE(listener.send(update_request(false, 0, 0, 16, 16)));
    std::string update;
    ASSERT_TRUE(listener.read_exact(update, 4 + 12 + 16 * 16 * 2, change_timeout));
    ASSERT_TRUE(change_reaches(*viewer));
    const size_t from = server->line_count(stream::err);

    // Nothing changes: the viewer's request waits, and neither of them sends anything.
    while (std::chrono::steady_clock::now() < connected + 3 * wait + wait) {
        ASSERT_TRUE(viewer->pump(milliseconds(100))) << "the viewer was let go\n"
                                                     << server->transcript();
    }
    // The first change wakes the server; by the second, a bound that wrongly held for viewers
    // has ended them.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(change_reaches(*viewer)) << "round " << round << "\n" << server->transcript();
    }
    EXPECT_FALSE(listener.closed_by_server_now()) << server->transcript();
    EXPECT_TRUE(server->lines_containing(stream::err, "fbmirror: dropped", from).empty())
        << server->transcript();
}

// A peer that says nothing at all is given up at half of -rfbwait, its own bound, even when nothing
// else happens to wake the server (no viewer, a still screen): not at the later bound of a
// handshake, and the line says what happened.
TEST_F(Hostile, ASilentPeerAloneIsDroppedAtItsOwnBound) {
    // Silence: 2 s; an unfinished handshake: 12 s.
    auto server = serve(fb, {"-rfbwait", "4000"});
    const auto connected = std::chrono::steady_clock::now();
    rfb_peer silent;
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(silent.wait_closed_by_server(milliseconds(12000) + change_timeout))
        << server->transcript();
    const auto after = std::chrono::steady_clock::now() - connected;
    EXPECT_GE(after, milliseconds(2000)) << "given up before it had been silent for 2 s";
    EXPECT_LT(after, milliseconds(12000)) << "given up at the bound of a handshake\n"
                                          << server->transcript();
    EXPECT_TRUE(server->wait_for_line(
        stream::err, "fbmirror: dropped the viewer at 127.0.0.1: it sent nothing for 2 s",
        change_timeout))
        << server->transcript();
}

// Connections that never say a word are held apart from the viewers, and no more than the cap of
// them at once: one more sheds the oldest of them, never a viewer, with a line that says why; and
// each is ended at its own bound anyway.
TEST_F(Hostile, SilentConnectionsNeverHoldTheirPlacesForLong) {
    auto server = serve(fb, short_wait);
    auto healthy = connect_viewer();
    ASSERT_TRUE(healthy->connected());
    constexpr int held_at_once = 64;
    std::vector<std::unique_ptr<rfb_peer>> silent;
    {
        reading_thread reading(*healthy);
        for (int i = 0; i < held_at_once; ++i) {
            silent.push_back(std::make_unique<rfb_peer>());
            ASSERT_TRUE(silent.back()->connected());
        }
    }
    rfb_peer one_more;
    ASSERT_TRUE(one_more.connected());
    EXPECT_TRUE(silent.front()->wait_closed_by_server(change_timeout));
    EXPECT_TRUE(server->wait_for_line(
        stream::err, "dropped the unfinished connection from 127.0.0.1: 64 connections",
        change_timeout))
        << server->transcript();
    EXPECT_TRUE(change_reaches(*healthy));
    // A viewer gets in while they are held.
    auto newcomer = connect_viewer();
    EXPECT_TRUE(newcomer->connected());
    EXPECT_TRUE(change_reaches(*newcomer));

    // Half of -rfbwait: a peer that has said nothing at all by then is not a viewer.
    for (auto& peer : silent) EXPECT_TRUE(peer->wait_closed_by_server(short_wait_ms + change_timeout));
    EXPECT_TRUE(server->wait_for_line(stream::err, "it sent nothing for 1.5 s", change_timeout));
    EXPECT_TRUE(change_reaches(*healthy));
}

// Far more connections than select() can hold, with a descriptor limit that would let them all
// in: the cap keeps every descriptor the library sees low, and the server serves on.
TEST_F(Hostile, AFloodOfConnectionsIsCappedBelowWhatSelectHolds) {
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ASSERT_GE(files.rlim_cur, 4096U) << "the test needs a descriptor limit of 4096";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);  // the server inherits it
    // Silent connections are given up after half of -rfbwait: long enough here that none is
    // while the flood lasts, so that the descriptors are counted with the places all held and
    // not while dropped ones are being given back.
    auto server = serve(fb, {"-rfbwait", "120000"});
    auto healthy = connect_viewer();
    ASSERT_TRUE(healthy->connected());
    const int fds_with_one_viewer = open_descriptors(server->pid());

    std::vector<std::unique_ptr<rfb_peer>> flood;
    {
        reading_thread reading(*healthy);
        // Each one queued before the next: a server slower to accept than this loop is to
        // connect (any server on a busy machine) must not turn into a second of SYN
        // retransmission per backlog's worth of connections.
        for (int i = 0; i < 1200; ++i) {
            flood.push_back(rfb_peer::queued(change_timeout));
            ASSERT_TRUE(flood.back()->connected()) << "connection " << i << " not taken\n"
                                                   << server->transcript();
        }
    }
    EXPECT_TRUE(change_reaches(*healthy)) << server->transcript();
    EXPECT_LE(open_descriptors(server->pid()), 64 * 5 + 32);
    EXPECT_TRUE(server->running()) << server->transcript();
    flood.clear();
    // The places are free once the server has seen every one of them go, not at once.
    EXPECT_EQ(wait_descriptors(server->pid(), fds_with_one_viewer, leave_timeout),
              fds_with_one_viewer);

    auto newcomer = connect_viewer();
    EXPECT_TRUE(newcomer->connected());
    EXPECT_TRUE(change_reaches(*healthy));
}

// A peer whose message arrives a byte at a time, each byte well within -rfbwait, is slow, not
// dead: it is kept for as long as it goes on, holds up nobody else, and is given up only once
// -rfbwait has passed since its last byte.
TEST_F(Hostile, TricklingPeerIsKeptUntilItStopsAndHoldsUpNobody) {
    auto server = serve(fb, short_wait);
    auto healthy = connect_viewer();
    ASSERT_TRUE(healthy->connected());
    ASSERT_TRUE(change_reaches(*healthy));

    // A viewer like any other (it asks for the screen), then a long message on a slow link.
    rfb_peer trickler;
    ASSERT_TRUE(trickler.handshake());
    ASSERT_TRUE(trickler.send(update_request(false, 0, 0, 16, 16)));
    ASSERT_TRUE(trickler.send(set_encodings(1000, {0})));
    // Twice -rfbwait of trickling, the others served all along.
    const auto trickle_end = std::chrono::steady_clock::now() + 2 * short_wait_ms;
    auto last_byte = std::chrono::steady_clock::now();
    for (int round = 0; std::chrono::steady_clock::now() < trickle_end; ++round) {
        ASSERT_TRUE(trickler.send(std::string(1, '\0'))) << "dropped while it still sent";
        last_byte = std::chrono::steady_clock::now();
        EXPECT_TRUE(change_reaches(*healthy)) << "round " << round << "\n"
                                              << server->transcript();
        std::this_thread::sleep_for(short_wait_ms / 6);
    }
    ASSERT_TRUE(trickler.wait_closed_by_server(short_wait_ms + change_timeout))
        << server->transcript();
    const auto silent_for = std::chrono::steady_clock::now() - last_byte;
    EXPECT_GE(silent_for, short_wait_ms) << "given up before -rfbwait had passed";
    EXPECT_TRUE(change_reaches(*healthy));
    EXPECT_TRUE(server->running());
}

}  // namespace
}  // namespace fbmirror::test
