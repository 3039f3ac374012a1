// Who gets in while others crowd the door. Connections that have not finished their handshake wait
// in a pool of their own: when it is full the oldest of them makes room, never a viewer and never
// the newest, so connections that never speak cannot lock the viewers out. A source whose
// passwords are wrong waits longer after each one, while the right password from anywhere else
// gets in at once.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/support/admission_lines.hpp"
#include "tests/support/process_stats.hpp"
#include "tests/support/rfb_peer.hpp"
#include "tests/support/served_colours.hpp"

namespace fbmirror::test {
namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr uint32_t width = 320;
constexpr uint32_t height = 240;

// Long enough that no connection of these tests is dropped for its silence (half of it) or its
// unfinished handshake (three times it): whatever is dropped here was shed to make room.
const std::vector<std::string> long_wait = {"-rfbwait", "60000"};

// Connections that never say a word, opened by a thread of their own: `initial` at once, then
// `per_second` more each second until stopped, `at_most` in all. Those the server ends are let go
// at once, so the crowd holds no more descriptors than the server leaves open.
class silent_crowd {
public:
    silent_crowd(int initial, int per_second, int at_most)
        : thread_([=] { run(initial, per_second, at_most); }) {}
    ~silent_crowd() { stop(); }
    silent_crowd(const silent_crowd&) = delete;
    silent_crowd& operator=(const silent_crowd&) = delete;

    // Waits until `count` have connected, or the time-out passes.
    bool wait_opened(int count, milliseconds timeout) const {
        const auto deadline = clock_type::now() + timeout;
        while (opened_ < count && clock_type::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        return opened_ >= count;
    }
    int opened() const { return opened_; }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    void run(int initial, int per_second, int at_most) {
        std::vector<std::unique_ptr<rfb_peer>> held;
        auto open_one = [&] {
            held.push_back(std::make_unique<rfb_peer>());
            if (held.back()->connected()) ++opened_;
        };
        for (int i = 0; i < initial && i < at_most && !stop_; ++i) open_one();
        auto next = clock_type::now();
        for (int made = initial; !stop_;) {
            if (per_second > 0 && made < at_most && clock_type::now() >= next) {
                open_one();
                ++made;
                next += milliseconds(1000 / per_second);
            }
            held.erase(std::remove_if(held.begin(), held.end(),
                                      [](const auto& peer) { return peer->closed_by_server_now(); }),
                       held.end());
            std::this_thread::sleep_for(milliseconds(10));
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0};
    std::thread thread_;
};

class Admission : public testing::Test {
protected:
    Admission() : device_(noise(width, height)) { fb.set_frame(device_); }

    static std::vector<uint32_t> noise(uint32_t w, uint32_t h) {
        std::vector<uint32_t> pixels(size_t{w} * h);
        uint32_t state = 12345;
        for (uint32_t& p : pixels) {
            state = state * 1103515245 + 12345;
            p = (state >> 8) & 0xffff;
        }
        return pixels;
    }

    // A viewer that got in and shows the whole picture of the device, or why not.
    testing::AssertionResult shows_picture(vnc_viewer& viewer) const {
        if (viewer.result() != connect_result::connected) {
            return testing::AssertionFailure()
                   << "viewer: " << to_string(viewer.result()) << "\n" << viewer.error();
        }
        const std::vector<rgb> expected = served_frame_565(device_);
        if (viewer.wait_until([&] { return viewer.full_updates() > 0 && viewer.frame() == expected; },
                              change_timeout)) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure()
               << "no full picture (" << viewer.full_updates() << " full updates)\n"
               << viewer.error();
    }

    // Draws a square in a colour not shown before and waits until every viewer has it.
    bool change_reaches(const std::vector<std::unique_ptr<vnc_viewer>>& viewers) {
        const uint32_t colour = change_colour(next_change_++);
        const std::vector<uint32_t> row(16, colour);
        for (uint32_t y = 0; y < 16; ++y) fb.set_pixels(8, 8 + y, row);
        for (uint32_t y = 0; y < 16; ++y) {
            std::copy(row.begin(), row.end(), device_.begin() + (8 + y) * width + 8);
        }
        bool all = true;
        for (const auto& viewer : viewers) {
            all = viewer->connected() &&
                  viewer->wait_until(
                      [&] { return viewer->region_is(8, 8, 16, 16, served_565(colour)); },
                      change_timeout) &&
                  all;
        }
        return all;
    }

    std::vector<uint32_t> device_;
    fake_framebuffer fb{rgb565_screen(width, height)};
    int next_change_ = 0;
};

// Viewers each on a thread that keeps them reading, as on their own machines.
struct watching {
    std::vector<std::unique_ptr<vnc_viewer>> viewers;
    std::vector<std::unique_ptr<reading_thread>> readers;

    void add(std::unique_ptr<vnc_viewer> viewer) {
        viewers.push_back(std::move(viewer));
        readers.push_back(std::make_unique<reading_thread>(*viewers.back()));
    }
    // The viewers are the caller's thread's again.
    void join() {
        for (auto& r : readers) r->join();
    }
};

// With the pool of unfinished connections full of silent ones, and more arriving all the time, a
// viewer still gets in and gets its whole picture, time after time, and the viewers already
// watching stay.
TEST_F(Admission, ViewersGetInPastAPoolFullOfSilentConnections) {
    auto server = serve(fb, long_wait);
    watching watched;
    for (int i = 0; i < 2; ++i) {
        auto viewer = connect_viewer();
        ASSERT_TRUE(shows_picture(*viewer));
        watched.add(std::move(viewer));
    }

    // 150 at once, then 20 a second, for as long as the newcomers take.
    silent_crowd crowd(150, 20, 600);
    ASSERT_TRUE(crowd.wait_opened(150, change_timeout));
    for (int i = 0; i < 4; ++i) {
        // Ten more silent ones between two newcomers.
        std::this_thread::sleep_for(milliseconds(500));
        auto newcomer = std::make_unique<vnc_viewer>();
        const auto shown = shows_picture(*newcomer);
        EXPECT_TRUE(shown) << "newcomer " << i << ", " << crowd.opened()
                           << " silent connections made\n"
                           << server->transcript();
        if (shown) watched.add(std::move(newcomer));
    }
    crowd.stop();
    watched.join();

    ASSERT_TRUE(server->running()) << server->transcript();
    for (const auto& viewer : watched.viewers) {
        EXPECT_TRUE(viewer->connected()) << "a viewer was let go:\n" << viewer->error();
    }
    EXPECT_TRUE(change_reaches(watched.viewers));
    EXPECT_TRUE(server->wait_for_line(stream::err, shed_line("127.0.0.1"), change_timeout))
        << server->transcript();
}

// A pool that overflows sheds its oldest connections, in the order they came, and keeps the
// newest; the viewers, older than all of them, are never counted in it.
TEST_F(Admission, ThePoolShedsItsOldestNeverTheNewestNorAViewer) {
    auto server = serve(fb, long_wait);
    watching watched;
    for (int i = 0; i < 2; ++i) watched.add(connect_viewer());

    // From an address of their own, so that the lines tell them from the viewers.
    constexpr int crowd = 200;
    std::vector<std::unique_ptr<rfb_peer>> silent;
    for (int i = 0; i < crowd; ++i) {
        silent.push_back(std::make_unique<rfb_peer>(service_port, 0, "127.0.0.1", "127.0.0.9"));
        ASSERT_TRUE(silent.back()->connected()) << "connection " << i;
    }
    // Accepted after all of them: once it is in, the server has seen every one.
    auto last = std::make_unique<vnc_viewer>();
    const auto shown = shows_picture(*last);
    EXPECT_TRUE(shown) << server->transcript();
    if (shown) watched.add(std::move(last));
    EXPECT_TRUE(silent.front()->wait_closed_by_server(change_timeout))
        << "the oldest silent connection is still open\n" << server->transcript();
    watched.join();
    EXPECT_TRUE(change_reaches(watched.viewers));

    // Closed: a run of the oldest; open: all the rest.
    std::vector<bool> closed;
    for (auto& peer : silent) closed.push_back(peer->closed_by_server_now());
    const auto first_open = std::find(closed.begin(), closed.end(), false);
    const long shed = first_open - closed.begin();
    const long closed_later = std::count(first_open, closed.end(), true);
    const long kept = std::count(closed.begin(), closed.end(), false);
    std::printf("of %d silent connections: the oldest %ld shed, %ld kept, %ld shed out of order\n",
                crowd, shed, kept, closed_later);
    EXPECT_GT(shed, 0);
    EXPECT_EQ(closed_later, 0) << "connections shed out of their order of arrival";
    EXPECT_FALSE(closed.back()) << "the newest was shed";
    for (const auto& viewer : watched.viewers) {
        EXPECT_TRUE(viewer->connected()) << "a viewer was shed:\n" << viewer->error();
    }
    EXPECT_FALSE(server->lines_containing(stream::err, shed_line("127.0.0.9")).empty())
        << server->transcript();
    EXPECT_TRUE(server->lines_containing(stream::err, shed_line("127.0.0.1")).empty())
        << server->transcript();
}

// The viewers have a cap of their own, 64: silent connections do not take their places, and the
// viewer beyond the cap is kept out until one of them leaves.
TEST_F(Admission, ViewersKeepTheirOwnCap) {
    constexpr int cap = 64;
    auto server = serve(fb, long_wait);
    // Peers that asked for the screen: viewers like any other, but without the cost of a decoder.
    std::vector<std::unique_ptr<rfb_peer>> viewers;
    for (int i = 0; i < cap - 1; ++i) {
        viewers.push_back(std::make_unique<rfb_peer>());
        std::string header;
        ASSERT_TRUE(viewers.back()->handshake(true) &&
                    viewers.back()->send(rfb_message::update_request(false, 0, 0, width, height)) &&
                    viewers.back()->read_exact(header, 4, change_timeout))
            << "viewer " << i << "\n" << server->transcript();
    }
    std::vector<std::unique_ptr<vnc_viewer>> last;
    last.push_back(connect_viewer());
    ASSERT_TRUE(shows_picture(*last.back()));

    {
        reading_thread reading(*last.back());
        silent_crowd crowd(100, 0, 100);
        EXPECT_TRUE(crowd.wait_opened(100, change_timeout));
        vnc_viewer one_too_many;
        EXPECT_FALSE(one_too_many.connected() &&
                     one_too_many.wait_until([&] { return one_too_many.full_updates() > 0; },
                                             change_timeout))
            << "a viewer beyond the cap was served\n" << server->transcript();
    }
    for (int i = 0; i < cap - 1; ++i) {
        EXPECT_FALSE(viewers[i]->closed_by_server_now()) << "viewer " << i << " was dropped";
    }
    EXPECT_TRUE(change_reaches(last));

    // One leaves: its place is free again once the server has seen it go.
    viewers.back()->close();
    const auto deadline = clock_type::now() + change_timeout;
    std::unique_ptr<vnc_viewer> newcomer;
    for (int tries = 0; tries < 100 && clock_type::now() < deadline; ++tries) {
        newcomer = std::make_unique<vnc_viewer>();
        if (newcomer->connected() &&
            newcomer->wait_until([&] { return newcomer->full_updates() > 0; }, change_timeout)) {
            break;
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_TRUE(newcomer);
    EXPECT_TRUE(shows_picture(*newcomer)) << server->transcript();
    EXPECT_TRUE(server->running()) << server->transcript();
}

const std::string password = "hunter2secret";
// Never the challenge encrypted with the password (a chance of 2^-128).
const std::string wrong_answer(16, '\0');

struct answer {
    rfb_peer::auth_reply reply = rfb_peer::auth_reply::no_answer;
    clock_type::time_point at;  // when the reply arrived
};

// Answers the challenge from `source` until the server replies. A connection it ends without a
// reply (it may turn a source away while it holds it back) is tried again after a pause; the
// tries are bounded by `timeout` and in number.
answer answer_from(const char* source, const std::string& bytes, milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    for (int tries = 0; tries < 1000; ++tries) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) break;
        rfb_peer peer(service_port, 0, "127.0.0.1", source);
        const auto reply = peer.answer_challenge(bytes, left);
        if (reply != rfb_peer::auth_reply::no_answer) return {reply, clock_type::now()};
        std::this_thread::sleep_for(milliseconds(100));
    }
    return {};
}

double seconds_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Each wrong answer from one address makes its next try wait longer (at least 1, 2, 4 s after the
// first three), with a line that counts them; meanwhile the right password from another address
// gets in at once, and another address's first wrong answer is not held back for it.
TEST_F(Admission, WrongPasswordsSlowTheirSourceDownAndOnlyIt) {
    auto server = serve(fb, {"-passwd", password});
    // The longest these waits can be is 8 s; only a hang outlasts this.
    const milliseconds held_at_most = patient(milliseconds(40000));
    std::vector<clock_type::time_point> refused_at;
    for (int i = 0; i < 3; ++i) {
        const answer a = answer_from("127.0.0.2", wrong_answer, held_at_most);
        ASSERT_EQ(a.reply, rfb_peer::auth_reply::refused) << "answer " << i << "\n"
                                                          << server->transcript();
        refused_at.push_back(a.at);
    }

    // The fourth is held back for 4 s or more; other sources go on meanwhile.
    std::atomic<bool> fourth_replied{false};
    answer fourth;
    std::thread held([&] {
        fourth = answer_from("127.0.0.2", wrong_answer, held_at_most);
        fourth_replied = true;
    });
    viewer_options right;
    right.source = "127.0.0.3";
    right.password = password;
    vnc_viewer elsewhere(right);
    const bool in_while_held = !fourth_replied;
    EXPECT_TRUE(shows_picture(elsewhere));
    const answer other = answer_from("127.0.0.5", wrong_answer, change_timeout);
    const bool other_while_held = !fourth_replied;
    held.join();
    refused_at.push_back(fourth.at);

    EXPECT_TRUE(in_while_held) << "the right password from 127.0.0.3 waited for 127.0.0.2";
    EXPECT_EQ(other.reply, rfb_peer::auth_reply::refused);
    EXPECT_TRUE(other_while_held) << "127.0.0.5's first wrong answer waited for 127.0.0.2";
    ASSERT_EQ(fourth.reply, rfb_peer::auth_reply::refused) << server->transcript();
    // Lower bounds only, with a tenth off for when the reply left the server.
    for (int i = 1; i < 4; ++i) {
        const double at_least = 0.9 * (1 << (i - 1));
        EXPECT_GE(seconds_between(refused_at[i - 1], refused_at[i]), at_least)
            << "wrong answer " << i + 1 << " from 127.0.0.2 came too soon after answer " << i;
    }
    for (int count = 1; count <= 4; ++count) {
        EXPECT_TRUE(server->wait_for_line(stream::err, failed_logins_line(count, "127.0.0.2"),
                                          change_timeout))
            << server->transcript();
    }
    EXPECT_TRUE(server->wait_for_line(stream::err, failed_logins_line(1, "127.0.0.5"),
                                      change_timeout))
        << server->transcript();
}

// The right password from an address that was held back gets in after its wait, and its count of
// failures starts again from none.
TEST_F(Admission, ASuccessClearsItsSourcesFailures) {
    auto server = serve(fb, {"-passwd", password});
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(answer_from("127.0.0.4", wrong_answer, patient(milliseconds(40000))).reply,
                  rfb_peer::auth_reply::refused)
            << server->transcript();
    }
    EXPECT_TRUE(server->wait_for_line(stream::err, failed_logins_line(2, "127.0.0.4"),
                                      change_timeout))
        << server->transcript();
    viewer_options right;
    right.source = "127.0.0.4";
    right.password = password;
    vnc_viewer viewer(right);
    ASSERT_TRUE(shows_picture(viewer)) << server->transcript();

    const size_t after_success = server->line_count(stream::err);
    EXPECT_EQ(answer_from("127.0.0.4", wrong_answer, patient(milliseconds(40000))).reply,
              rfb_peer::auth_reply::refused);
    EXPECT_TRUE(server->wait_for_line(stream::err, failed_logins_line(1, "127.0.0.4"),
                                      change_timeout, after_success))
        << server->transcript();
    EXPECT_TRUE(server->lines_containing(stream::err, failed_logins_line(3, "127.0.0.4")).empty())
        << server->transcript();
}

// The server started by a shell under `ulimit -n files`, as a service or a user may start it.
server_handle serve_with_descriptor_limit(const fake_framebuffer& fb, int files,
                                          std::vector<std::string> args = {}) {
    std::vector<std::string> shell_args = {
        "-c", "ulimit -n " + std::to_string(files) + " && exec \"$0\" \"$@\"", server_binary};
    shell_args.insert(shell_args.end(), args.begin(), args.end());
    server_handle server(new server_process("/bin/sh", shell_args, fb.child_environment()));
    if (!wait_listening(*server)) ADD_FAILURE() << "not listening\n" << server->transcript();
    return server;
}

// A peer that got in as a viewer: through the handshake, asked for the screen, answered.
testing::AssertionResult got_in(rfb_peer& peer) {
    std::string header;
    if (!peer.handshake(true) ||
        !peer.send(rfb_message::update_request(false, 0, 0, width, height)) ||
        !peer.read_exact(header, 4, change_timeout)) {
        return testing::AssertionFailure() << "not served";
    }
    return testing::AssertionSuccess();
}

// Under `ulimit -n 150` the viewers' cap is what the descriptors hold: three a viewer, 32 kept
// for the rest of the process, one connection's worth for a handshake: (150 - 32) / 3 - 1 = 38.
// The 38th gets in, the 39th is refused with the line that says so.
TEST_F(Admission, TheViewersCapFollowsTheDescriptorLimit) {
    auto server = serve_with_descriptor_limit(fb, 150, long_wait);
    std::vector<std::unique_ptr<rfb_peer>> viewers;
    for (int i = 0; i < 38; ++i) {
        viewers.push_back(std::make_unique<rfb_peer>());
        ASSERT_TRUE(got_in(*viewers.back())) << "viewer " << i + 1 << "\n" << server->transcript();
    }
    rfb_peer one_too_many;
    EXPECT_FALSE(got_in(one_too_many)) << "a 39th viewer was served";
    EXPECT_TRUE(server->wait_for_line(
        stream::err,
        "fbmirror: refused a viewer from 127.0.0.1: 38 viewers are connected, the most served at "
        "once",
        change_timeout))
        << server->transcript();
    for (auto& viewer : viewers) EXPECT_FALSE(viewer->closed_by_server_now());
    EXPECT_TRUE(server->running());
}

// The number the process's next descriptor gets: what it holds from 0 on, without gaps. (A
// descriptor the test's own environment passed on, numbered high, takes no place below the limit.)
int lowest_free_descriptor(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    int n = 0;
    while (n < 4096 && ::access((dir + std::to_string(n)).c_str(), F_OK) == 0) ++n;
    return n;
}

// Out of descriptors, accepting pauses rather than spins: the connection waiting to be taken
// costs about one line a pause and next to no CPU, and is taken once a descriptor is free again.
// The limit leaves the idle server one descriptor, so that one silent connection uses the last.
TEST_F(Admission, OutOfDescriptorsAcceptingPausesAndResumes) {
#if defined(FBMIRROR_TEST_SERVER_UBSAN)
    GTEST_SKIP() << "UndefinedBehaviorSanitizer needs a descriptor of its own to check a pointer "
                    "(it writes the memory into a pipe), and this server is left none";
#endif
    int idle = 0;
    {
        auto probe = serve_with_descriptor_limit(fb, 1024);
        std::this_thread::sleep_for(quiet_window);
        idle = lowest_free_descriptor(probe->pid());
    }
    ASSERT_GT(idle, 0);
    auto server = serve_with_descriptor_limit(fb, idle + 1, long_wait);
    const pid_t pid = server->pid();
    rfb_peer last_descriptor;
    std::string greeting;
    ASSERT_TRUE(last_descriptor.send("x") && last_descriptor.read_exact(greeting, 12))
        << server->transcript();
    ASSERT_EQ(lowest_free_descriptor(pid), idle + 1);

    const std::string out_of_descriptors = "fbmirror: cannot accept a viewer: Too many open files";
    const size_t from = server->line_count(stream::err);
    rfb_peer waiting;
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(server->wait_for_line(stream::err, out_of_descriptors, change_timeout, from))
        << server->transcript();
    const size_t first = server->line_count(stream::err);
    const double cpu_before = cpu_seconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(milliseconds(2000));
    const double cpu = cpu_seconds(pid) - cpu_before;
    const double window =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t lines = server->lines_containing(stream::err, out_of_descriptors, first).size();
    std::printf("out of descriptors for %.1f s: %zu lines, %.2f s of CPU\n", window, lines, cpu);
    // A pause is 200 ms: about ten in the window; a spinning loop says it thousands of times.
    EXPECT_LE(lines, 20U) << server->transcript();
    EXPECT_GE(lines, 1U) << "accepting was not tried again\n" << server->transcript();
    EXPECT_LT(cpu, 0.25 * window);

    last_descriptor.close();
    EXPECT_TRUE(waiting.read_exact(greeting, 12, change_timeout))
        << "the waiting connection was not taken\n" << server->transcript();
    EXPECT_TRUE(server->running());
}

}  // namespace
}  // namespace fbmirror::test
