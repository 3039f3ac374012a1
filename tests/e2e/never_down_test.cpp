// Whatever one viewer does in the middle of an update, the server stays up and everybody else's
// picture stays right: browser tabs (ws and wss) closed at any point of a full update of a moving
// screen, and pixel formats changed under the encoder, unusable ones and valid ones switched
// hundreds of times a second, in every encoding.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <random>
#include <thread>

#include "tests/e2e/e2e.hpp"
#include "tests/support/process_stats.hpp"
#include "tests/support/rfb_peer.hpp"
#include "tests/support/served_colours.hpp"
#include "tests/support/test_certificate.hpp"
#include "tests/support/ws_peer.hpp"

namespace fbmirror::test {
namespace {

using namespace rfb_message;
using namespace std::chrono_literals;

// A packed display: 16 bits 5-6-5 or 32 bits XRGB.
struct screen {
    uint32_t width, height, bpp;

    fb_var_screeninfo var() const {
        fb_var_screeninfo v = rgb565_screen(width, height);
        if (bpp == 32) {
            v.bits_per_pixel = 32;
            v.red = {16, 8, 0};
            v.green = {8, 8, 0};
            v.blue = {0, 8, 0};
        }
        return v;
    }
    size_t pixels() const { return size_t{width} * height; }

    std::vector<uint32_t> noise(uint32_t seed) const {
        std::mt19937 random(seed);
        std::vector<uint32_t> frame(pixels());
        const uint32_t mask = bpp == 32 ? 0xffffffU : 0xffffU;
        for (uint32_t& p : frame) p = static_cast<uint32_t>(random()) & mask;
        return frame;
    }

    // What a viewer of the server's own 15-bit format must show of `device`.
    std::vector<rgb> served(const std::vector<uint32_t>& device) const {
        if (bpp == 16) return served_frame_565(device);
        std::vector<rgb> frame(device.size());
        for (size_t i = 0; i < device.size(); ++i) {
            const uint32_t p = device[i];
            frame[i] = {static_cast<int>(p >> 19 & 0x1f), static_cast<int>(p >> 11 & 0x1f),
                        static_cast<int>(p >> 3 & 0x1f)};
        }
        return frame;
    }
};

// The frame in the device's memory layout (little-endian, no padding), for fast writes of bands.
std::vector<uint8_t> memory_of(const screen& s, const std::vector<uint32_t>& frame) {
    const size_t size = s.bpp / 8;
    std::vector<uint8_t> bytes(frame.size() * size);
    for (size_t i = 0; i < frame.size(); ++i) {
        for (size_t b = 0; b < size; ++b) {
            bytes[i * size + b] = static_cast<uint8_t>(frame[i] >> 8 * b);
        }
    }
    return bytes;
}

// Keeps the screen moving on a thread of its own until it is destroyed: a band of rows (an
// eighth of the screen) from one of two noise frames every 20 ms, so that a full update (40 ms
// and more at 1080p) is always being made of a picture that changes under it.
class moving_screen {
public:
    moving_screen(fake_framebuffer& fb, const screen& s)
        : frames_{memory_of(s, s.noise(101)), memory_of(s, s.noise(202))},
          thread_([this, &fb, s] {
              const size_t row = size_t{s.width} * s.bpp / 8;
              const uint32_t band = std::max<uint32_t>(1, s.height / 8);
              for (uint32_t n = 0; !stop_; ++n) {
                  const uint32_t y = n * band % s.height;
                  const uint32_t rows = std::min(band, s.height - y);
                  fb.write_bytes(y * row, frames_[n / 8 % 2].data() + y * row, rows * row);
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~moving_screen() {
        stop_ = true;
        thread_.join();
    }
    moving_screen(const moving_screen&) = delete;
    moving_screen& operator=(const moving_screen&) = delete;

private:
    const std::vector<uint8_t> frames_[2];
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The last lines of the server's stderr and its end, for a failure message: the whole transcript
// of a server that saw a hundred connections is mostly the library's greetings.
std::string last_words(server_process& server, size_t count = 25) {
    const std::vector<std::string> lines = server.lines(stream::err);
    std::string text;
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        text += lines[i] + "\n";
    }
    const auto status = server.wait_exit(0ms);
    return text + "[" + (status ? status->describe() : "still running") + "]";
}

// A fresh viewer of the server's own format connects and shows `expected`, all of it.
testing::AssertionResult fresh_viewer_shows(const std::vector<rgb>& expected) {
    auto viewer = connect_viewer();
    if (!viewer->connected()) return testing::AssertionFailure() << "no viewer could connect";
    return comes_to_show(*viewer, expected);
}

// SetPixelFormat for `f`, with true colour as given.
std::string pixel_format_message(const pixel_format& f, bool true_colour = true) {
    std::string s{'\0', '\0', '\0', '\0'};
    s += static_cast<char>(f.bits_per_pixel);
    s += static_cast<char>(f.depth);
    s += f.big_endian ? '\x01' : '\0';
    s += true_colour ? '\x01' : '\0';
    put16(s, static_cast<uint16_t>(f.red_max));
    put16(s, static_cast<uint16_t>(f.green_max));
    put16(s, static_cast<uint16_t>(f.blue_max));
    s += static_cast<char>(f.red_shift);
    s += static_cast<char>(f.green_shift);
    s += static_cast<char>(f.blue_shift);
    return s + std::string(3, '\0');
}

// ---------------------------------------------------------------------------------------------
// Browser tabs that go away in the middle of an update.

struct departure_case {
    const char* name;
    screen display;
    bool tls;
    bool tight_jpeg;  // else raw
};

// noVNC's pixel format: 32 bits, 8 per channel, red in the lowest byte.
const pixel_format novnc_format{32, 24, false, 255, 255, 255, 0, 8, 16};

// What noVNC asks for: Tight with JPEG at its default quality and compression (6 and 2), last
// rectangle and desktop size; or raw alone.
std::string novnc_encodings(bool tight_jpeg) {
    return tight_jpeg ? set_encodings(5, {7, -32 + 6, -256 + 2, -224, -223})
                      : set_encodings(2, {0, -223});
}

// Departures per case: each costs a connection and (for wss) a TLS handshake plus part of a full
// update, a few tens of milliseconds natively; a tab closed in the middle of an update once
// crashed the server within 2 to 5 of them. On a machine so busy that they take longer than the
// budget, fewer are made, never fewer than the least. The budget leaves room within the test's
// time limit for what follows when the server has stopped serving: a viewer that waits for its
// picture, then leave_timeout for the descriptors.
constexpr int departures = 40;
constexpr int least_departures = 5;
constexpr auto departure_budget = patient(10s);

struct departure_counts {
    int done = 0;
    int before_any_byte = 0;  // reset while the update was being made
    long long bytes = 0;      // of updates received before the resets
};

// One tab: connects, takes noVNC's format and encodings, asks for the whole screen, and resets
// the connection at a random point: at once, after a short wait, or after a random number of
// bytes of the updates (more full requests follow while it reads, so the stream does not stop),
// but no later than `end`. False, with the reason in `why`, when it did not get as far as asking.
bool depart_once(const departure_case& c, std::mt19937& random, departure_counts& counts,
                 std::chrono::steady_clock::time_point end, std::string& why) {
    const int windows[] = {4096, 16384, 65536, 0};
    ws_options options;
    options.tls = c.tls;
    options.receive_buffer = windows[random() % 4];
    ws_peer tab(options);
    if (!tab.open() || !tab.handshake()) {
        why = tab.error();
        return false;
    }
    const auto w = static_cast<uint16_t>(c.display.width);
    const auto h = static_cast<uint16_t>(c.display.height);
    const std::string request = update_request(false, 0, 0, w, h);
    if (!tab.send(pixel_format_message(novnc_format) + novnc_encodings(c.tight_jpeg) + request)) {
        why = "could not ask for an update";
        return false;
    }
    switch (random() % 4) {
        case 0:
            ++counts.before_any_byte;
            break;
        case 1:
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
            break;
        default: {
            // Up to one full raw update's worth: a point within the first update, or (Tight's
            // being smaller) within one of those that follow it.
            const size_t wanted = 1 + random() % (c.display.pixels() * 4);
            size_t got = 0;
            while (got < wanted) {
                const size_t chunk = std::min<size_t>(wanted - got, 65536);
                const size_t n = tab.discard(chunk, 1000ms);
                got += n;
                if (n < chunk || std::chrono::steady_clock::now() > end || !tab.send(request)) {
                    break;
                }
            }
            counts.bytes += static_cast<long long>(got);
        }
    }
    tab.abort();
    ++counts.done;
    return true;
}

void PrintTo(const departure_case& c, std::ostream* out) { *out << c.name; }

class Departures : public testing::TestWithParam<departure_case> {};

TEST_P(Departures, LeaveTheServerUpServingAndHoldingNothing) {
    const departure_case& c = GetParam();
    fake_framebuffer fb(c.display.var());
    const std::vector<uint32_t> first = c.display.noise(7);
    fb.set_frame(first);
    std::optional<test_certificate> tls;
    if (c.tls) {
        tls.emplace();
        ASSERT_TRUE(tls->made) << "openssl could not make a certificate";
    }
    auto server = serve(fb, c.tls ? tls->server_args() : std::vector<std::string>{});
    const pid_t pid = server->pid();
    // Listeners, device, standard streams and the relay's own: what the server holds with nobody
    // connected. The port listens before the server has made all of its own (the relay's thread
    // makes its eventfd and epoll descriptors once it runs: under qemu-user on a busy machine,
    // long after), so they are counted once a first viewer has been served and its connection
    // closed: the library closes it before its "gone" line.
    ASSERT_TRUE(fresh_viewer_shows(c.display.served(first))) << last_words(*server);
    ASSERT_TRUE(server->wait_for_line(stream::err, "Client 127.0.0.1 gone", change_timeout))
        << last_words(*server);
    const descriptor_count before = resting_descriptors(pid);
    const int fds_before = before.count;

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    departure_counts counts;
    int refused = 0;  // tabs that did not get as far as asking for an update
    std::string why;
    {
        moving_screen moving(fb, c.display);
        const auto end = std::chrono::steady_clock::now() + departure_budget;
        // Past the budget, only until the least are made.
        for (int i = 0; i < departures &&
                        (counts.done < least_departures || std::chrono::steady_clock::now() < end);
             ++i) {
            if (depart_once(c, random, counts, end, why)) continue;
            if (!server->running()) break;
            ++refused;
        }
    }
    ASSERT_TRUE(server->running()) << "the server ended after " << counts.done << " departures ("
                                   << why << ")\n"
                                   << last_words(*server);
    std::printf("%s: %d departures (%d before any byte), %lld bytes read before the resets\n",
                c.name, counts.done, counts.before_any_byte, counts.bytes);
    EXPECT_GE(counts.done, least_departures);
    EXPECT_EQ(refused, 0) << "last refusal: " << why;

    const std::vector<uint32_t> last = c.display.noise(8);
    fb.set_frame(last);
    // A server that serves no more holds whatever it held: its descriptors are not waited for.
    ASSERT_TRUE(fresh_viewer_shows(c.display.served(last))) << last_words(*server);
    EXPECT_EQ(wait_descriptors(pid, fds_before, leave_timeout), fds_before)
        << "descriptors left behind by the viewers that went away; before:\n"
        << before.list << "after:\n" << descriptor_list(pid) << last_words(*server);
    EXPECT_TRUE(server->running()) << last_words(*server);
}

constexpr screen small{800, 480, 16};
constexpr screen full_hd{1920, 1080, 32};

INSTANTIATE_TEST_SUITE_P(
    NeverDown, Departures,
    testing::Values(departure_case{"Ws800x480Tight", small, false, true},
                    departure_case{"Ws800x480Raw", small, false, false},
                    departure_case{"Ws1080pTight", full_hd, false, true},
                    departure_case{"Ws1080pRaw", full_hd, false, false},
                    departure_case{"Wss800x480Tight", small, true, true},
                    departure_case{"Wss800x480Raw", small, true, false},
                    departure_case{"Wss1080pTight", full_hd, true, true},
                    departure_case{"Wss1080pRaw", full_hd, true, false}),
    [](const testing::TestParamInfo<departure_case>& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// Pixel formats changed while an update is being encoded.

struct encoding_list {
    const char* name;
    std::vector<int32_t> encodings;
};

// Every encoding the library has an encoder for, each alone (so that it is the one used), and
// Tight with JPEG. (ZlibHex and TRLE it has none for: it sends raw instead.)
const encoding_list every_encoding[] = {
    {"Raw", {0}},          {"Rre", {2}},         {"CoRre", {4}},      {"Hextile", {5}},
    {"Zlib", {6}},         {"Tight", {7}},       {"TightJpeg", {7, -32 + 6}},
    {"Ultra", {9}},        {"Zrle", {16}},       {"Zywrle", {17}},
};

void PrintTo(const encoding_list& e, std::ostream* out) { *out << e.name; }

std::string encodings_message(const encoding_list& e) {
    return set_encodings(static_cast<uint16_t>(e.encodings.size()), e.encodings);
}

// A server on a noise-filled 320x240 screen, watched by an ordinary viewer whose picture must
// stay exact whatever the peers beside it do. Small, since every peer asks for the whole screen
// again and again: still far more than a peer's small window takes in one go, and more than one
// rectangle of every encoding that splits the screen.
constexpr screen abused{320, 240, 16};

class FormatAbuse : public testing::Test {
protected:
    void SetUp() override {
        fb.set_frame(frames[0]);
        server = serve(fb);
        healthy = connect_viewer();
        ASSERT_TRUE(healthy->connected());
        ASSERT_TRUE(shows(0));
    }

    // Puts frame `i` on the screen.
    void show(int i) { fb.set_frame(frames[i % 2]); }
    // Whether the ordinary viewer shows frame `i`, all of it.
    testing::AssertionResult shows(int i) {
        const std::vector<rgb>& want = expected[i % 2];
        if (healthy->wait_until([&] { return healthy->frame() == want; }, change_timeout)) {
            return testing::AssertionSuccess();
        }
        const std::vector<rgb> got = healthy->frame();
        size_t wrong = 0;
        for (size_t p = 0; p < got.size() && p < want.size(); ++p) wrong += got[p] != want[p];
        return testing::AssertionFailure()
               << "the ordinary viewer has " << wrong << " wrong pixels"
               << (healthy->connected() ? "" : " and was disconnected: " + healthy->error());
    }

    const uint16_t w = static_cast<uint16_t>(abused.width);
    const uint16_t h = static_cast<uint16_t>(abused.height);
    const std::vector<uint32_t> frames[2] = {abused.noise(31), abused.noise(32)};
    const std::vector<rgb> expected[2] = {abused.served(frames[0]), abused.served(frames[1])};
    fake_framebuffer fb{abused.var()};
    server_handle server;
    std::unique_ptr<vnc_viewer> healthy;
};

// What must happen to the peer that sent the format.
enum class verdict {
    refused,    // a format nobody can be served in: that peer's connection ends
    undecided,  // usable, or refused: the server may do either, but stays up
};

struct bad_format {
    const char* name;
    pixel_format format;
    bool true_colour;
    verdict expect;
};

void PrintTo(const bad_format& c, std::ostream* out) { *out << c.name; }

class BadFormat : public FormatAbuse, public testing::WithParamInterface<bad_format> {};

// When the format comes, in the middle of the update the peer asked for just before.
enum class moment {
    at_once,     // right behind the request, while the update is being made
    soon,        // a millisecond or two later
    while_sent,  // after its first bytes, through a small window, so the server is still writing
};
const char* const moment_names[] = {"at once", "soon after", "while sent"};

// Every encoding at every moment, twice, while the screen changes too.
TEST_P(BadFormat, EndsOnlyThatViewer) {
    const bad_format& c = GetParam();
    std::mt19937 random(5);
    int changes = 0;
    for (int round = 0; round < 2; ++round) {
        for (const moment when : {moment::at_once, moment::soon, moment::while_sent}) {
            for (const encoding_list& e : every_encoding) {
                SCOPED_TRACE(std::string(e.name) + ", " + moment_names[static_cast<int>(when)]);
                rfb_peer peer(service_port, 4096);
                ASSERT_TRUE(peer.handshake(true)) << last_words(*server);
                const std::string request = update_request(false, 0, 0, w, h);
                ASSERT_TRUE(peer.send(encodings_message(e) + request));
                std::string first;
                if (when == moment::soon) {
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
                } else if (when == moment::while_sent) {
                    ASSERT_TRUE(peer.read_exact(first, 4, change_timeout)) << last_words(*server);
                }
                peer.send(pixel_format_message(c.format, c.true_colour) + request);
                show(++changes);
                if (c.expect == verdict::refused) {
                    // The first is enough: each more would cost the whole time-out.
                    ASSERT_TRUE(peer.wait_closed_by_server(change_timeout))
                        << "a peer that asked for " << c.format.name() << " is still served";
                }
                ASSERT_TRUE(server->running()) << last_words(*server);
                ASSERT_TRUE(shows(changes)) << last_words(*server);
            }
        }
    }
    EXPECT_TRUE(fresh_viewer_shows(expected[changes % 2]));
}

pixel_format format_of(int bpp, int depth, int max, int red_shift, int green_shift,
                       int blue_shift) {
    return {bpp, depth, false, max, max, max, red_shift, green_shift, blue_shift};
}

INSTANTIATE_TEST_SUITE_P(
    NeverDown, BadFormat,
    testing::Values(
        bad_format{"ZeroBits", format_of(0, 0, 0, 0, 0, 0), true, verdict::refused},
        bad_format{"OneBit", format_of(1, 1, 1, 0, 0, 0), true, verdict::refused},
        bad_format{"TwentyFourBits", format_of(24, 24, 255, 16, 8, 0), true, verdict::refused},
        bad_format{"SixtyFourBits", format_of(64, 24, 255, 16, 8, 0), true, verdict::refused},
        bad_format{"ColourMapAt16Bits", pixel_format::rgb565(), false, verdict::refused},
        bad_format{"ColourMapAt32Bits", pixel_format::rgb888(), false, verdict::refused},
        // RFB lets a viewer of 8 bits ask for a colour map, which the server may fill or refuse.
        bad_format{"ColourMapAt8Bits", pixel_format::rgb332(), false, verdict::undecided},
        bad_format{"ShiftsBeyondThePixel", format_of(16, 16, 31, 40, 200, 255), true,
                   verdict::refused},
        bad_format{"ChannelsWiderThanThePixel", format_of(32, 24, 0xffff, 0, 16, 32), true,
                   verdict::refused},
        bad_format{"ZeroMaxima", format_of(32, 24, 0, 16, 8, 0), true, verdict::undecided}),
    [](const testing::TestParamInfo<bad_format>& p) { return p.param.name; });

// Reads and drops everything a peer is sent, on a thread of its own, until destroyed; counts
// the bytes and notices when the server ends the connection.
class draining_thread {
public:
    explicit draining_thread(int fd)
        : thread_([this, fd] {
              char sink[65536];
              while (!stop_) {
                  pollfd p{fd, POLLIN, 0};
                  if (::poll(&p, 1, 50) <= 0) continue;
                  const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
                  if (n < 0 && errno == EINTR) continue;
                  if (n <= 0) {
                      closed_ = true;
                      return;
                  }
                  bytes_ += n;
              }
          }) {}
    ~draining_thread() {
        stop_ = true;
        thread_.join();
    }
    draining_thread(const draining_thread&) = delete;
    draining_thread& operator=(const draining_thread&) = delete;

    long long bytes() const { return bytes_; }
    bool closed() const { return closed_; }
    // Waits until nothing has arrived for `quiet`; false if the stream never rested.
    bool wait_quiet(milliseconds quiet, milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        long long seen = bytes_;
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline && !closed_) {
            std::this_thread::sleep_for(10ms);
            if (bytes_ != seen) {
                seen = bytes_;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since >= quiet) {
                return true;
            }
        }
        return false;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::atomic<long long> bytes_{0};
    std::thread thread_;
};

class FormatSwitches : public FormatAbuse, public testing::WithParamInterface<encoding_list> {};

// A viewer that switches between two valid formats (8 bits 3-3-2 and 32 bits) about 300 times a
// second, each switch followed by a request for the whole screen, while the screen changes: it
// stays connected and served, and the ordinary viewer's picture is exact after every burst.
TEST_P(FormatSwitches, KeepTheViewerServedAndTheOthersExact) {
    const encoding_list& e = GetParam();
    rfb_peer peer(service_port);
    ASSERT_TRUE(peer.handshake(true));
    ASSERT_TRUE(peer.send(encodings_message(e)));
    const std::string formats[2] = {pixel_format_message(pixel_format::rgb332()),
                                    pixel_format_message(pixel_format::rgb888())};
    const std::string request = update_request(false, 0, 0, w, h);
    draining_thread draining(peer.fd());
    constexpr int bursts = 4;
    constexpr int switches_per_burst = 150;
    int switches = 0;
    for (int burst = 0; burst < bursts; ++burst) {
        {
            reading_thread reading(*healthy);
            for (int i = 0; i < switches_per_burst && !draining.closed(); ++i, ++switches) {
                ASSERT_TRUE(peer.send(formats[switches % 2] + request))
                    << "after " << switches << " switches\n" << last_words(*server);
                if (i % 30 == 0) show(switches / 30);
                std::this_thread::sleep_for(3ms);
            }
        }
        ASSERT_TRUE(server->running()) << "after " << switches << " switches\n"
                                       << last_words(*server);
        ASSERT_FALSE(draining.closed())
            << "a valid format ended the connection after " << switches << " switches";
        show(burst);
        EXPECT_TRUE(shows(burst)) << "after burst " << burst;
    }
    // Still served: once what it asked for has come, one more request is answered.
    ASSERT_TRUE(draining.wait_quiet(300ms, leave_timeout))
        << (draining.closed() ? "the connection ended after the switches\n"
                              : "the updates never stopped\n")
        << last_words(*server);
    const long long before = draining.bytes();
    ASSERT_TRUE(peer.send(request));
    const auto deadline = std::chrono::steady_clock::now() + change_timeout;
    while (draining.bytes() == before && !draining.closed() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(draining.bytes(), before) << "no update after the switches";
    EXPECT_FALSE(draining.closed());
    EXPECT_TRUE(server->running()) << last_words(*server);
}

INSTANTIATE_TEST_SUITE_P(NeverDown, FormatSwitches, testing::ValuesIn(every_encoding),
                         [](const testing::TestParamInfo<encoding_list>& p) {
                             return p.param.name;
                         });

}  // namespace
}  // namespace fbmirror::test
