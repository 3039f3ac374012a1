// Who gets in while others crowd the door, in two runs of the real fbmirror on a fake 800x480
// framebuffer of noise, in a private network namespace (root), everything on loopback:
//
//   silent-crowd  200 connections that never speak opened at once from 127.0.0.9 and held open,
//                 and 20 new ones a second; meanwhile a libvncclient viewer
//                 from 127.0.0.1 arrives every 2 s: how long until it has its first full picture,
//                 and whether it stays connected to the end.
//   guessing      -passwd: 16 connections at once from 127.0.0.2 answer the challenge wrongly,
//                 200 answers in all: how long they take; meanwhile, every second, a viewer from
//                 127.0.0.3 with the right password: how long until it is in.
//
//   build/bench/admission [silent-crowd] [guessing] [-- more server options]
//   ADMISSION_VIEWERS=N      viewers of the silent-crowd run (default 15: 30 s)
//   ADMISSION_REFILL=1       the crowd opens another at once for each the server ends
//   ADMISSION_GUESS_LIMIT=S  the guessing run gives up after S seconds (default 120)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/server_bench.hpp"
#include "tests/support/admission_lines.hpp"
#include "tests/support/fake_framebuffer.hpp"
#include "tests/support/rfb_peer.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/vnc_viewer.hpp"

namespace fbmirror::bench {
namespace {

using namespace fbmirror::test;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Measures how long an honest viewer waits for a server that other connections keep busy. main
// picks the runs and passes one fake framebuffer to them in turn. A run starts its own server,
// waits until it listens, loads it from background threads while timing viewers, joins those
// threads, then prints its figures and stops the server. The threads share atomics and, for the
// viewers' results, containers under a mutex. The server's error output is searched before it is
// stopped, so the printed counts come from the same run as the timings.
constexpr uint32_t width = 800;
constexpr uint32_t height = 480;
const std::string password = "hunter2secret";
// As long as a VNC authentication response, 16 bytes, so the server has a complete answer to
// judge. The count constructor is needed because a literal would end at its first NUL.
const std::string wrong_answer(16, '\0');

// Unset, non-numeric, zero and negative values all give the fallback: ADMISSION_VIEWERS=0 still
// runs 15 viewers, and ADMISSION_REFILL=0 stays off because its fallback is 0.
int env_int(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

void print_distribution(const char* what, const std::vector<double>& ms) {
    if (ms.empty()) {
        std::printf("  %s: no samples\n", what);
        return;
    }
    std::printf("  %s (%zu): min %.0f, median %.0f, p95 %.0f, max %.0f ms\n", what, ms.size(),
                percentile(ms, 0), percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 1.0));
}

size_t lines_with(const server_process& server, const std::string& text) {
    return server.lines_containing(stream::err, text).size();
}

// Opens `held` silent connections from `source` at once, then `per_second` new ones, until
// stopped. A connection the server ends is let go; with `refill`, another is opened in its place
// (at most `refill_per_tick` every 10 ms, so that a server that refuses them at once is not
// hammered without bound).
class silent_crowd {
public:
    // The lambda copies the arguments, but `source` is copied as a pointer, so the string must
    // outlive the thread; the caller passes a literal.
    silent_crowd(int held, int per_second, const char* source, bool refill)
        : thread_([=] { run(held, per_second, source, refill); }) {}
    ~silent_crowd() { stop(); }
    // May be called again: the destructor calls it after an explicit stop, and joinable() then
    // skips the second join. It returns once the thread has ended and its remaining connections
    // are closed.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Counts attempts, including connections that failed to open; those are not in
    // ended_by_server(), which counts connections that opened and were later found closed.
    int made() const { return made_; }
    int ended_by_server() const { return ended_; }
    // The average over the 10 ms ticks, not over connections: ticks that saw 200, 201 and 199 open
    // give 600 / 3 = 200. The opening burst comes before the first tick and is left out. Zero if
    // no tick has run.
    double mean_open() const { return ticks_ > 0 ? double(open_sum_) / double(ticks_) : 0; }

private:
    static constexpr int refill_per_tick = 5;
    // Bounds the whole run when the server keeps ending connections. It is checked once a tick, so
    // the total can pass it by a few; reaching it ends run(), which closes what is still open.
    static constexpr int most_made = 100000;

    // Body of the crowd's thread. The connections belong to this thread alone; other threads see
    // just the atomic counters.
    void run(int held, int per_second, const char* source, bool refill) {
        std::vector<std::unique_ptr<rfb_peer>> open;
        auto open_one = [&] {
            auto peer = std::make_unique<rfb_peer>(5901, 0, "127.0.0.1", source);
            ++made_;
            if (peer->connected()) open.push_back(std::move(peer));
        };
        for (int i = 0; i < held && !stop_; ++i) open_one();
        auto next_new = clock_type::now();
        // One tick: drop what the server closed, refill, add a timed newcomer, then sample.
        // Sweeping first lets the refill see the true number open.
        while (!stop_ && made_ < most_made) {
            const size_t before = open.size();
            open.erase(std::remove_if(open.begin(), open.end(),
                                      [](const auto& p) { return p->closed_by_server_now(); }),
                       open.end());
            ended_ += static_cast<int>(before - open.size());
            // Tops up to `held` and no further. If the server ends 12 of 200, three ticks open 5,
            // 5 and 2. A failed attempt uses up its turn too, so a refusing server cannot keep
            // this loop spinning.
            for (int i = 0; refill && i < refill_per_tick && static_cast<int>(open.size()) < held;
                 ++i) {
                open_one();
            }
            if (clock_type::now() >= next_new) {
                open_one();
                // Steps from the planned time, not from now, so a late tick does not lower the
                // rate: at 20 a second the step is 50 ms. `per_second` must be from 1 to 1000 for
                // a usable step, and one newcomer a tick caps the real rate at about 100.
                next_new += milliseconds(1000 / per_second);
            }
            open_ = static_cast<int>(open.size());
            open_sum_ += open_;
            ++ticks_;
            std::this_thread::sleep_for(milliseconds(10));
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0};
    std::atomic<int> made_{0};
    std::atomic<int> ended_{0};
    std::atomic<long long> open_sum_{0};
    std::atomic<long long> ticks_{0};
    // Declared last so that the counters and the stop flag are initialised before the thread that
    // uses them starts.
    std::thread thread_;
};

void silent_crowd_run(fake_framebuffer& fb, const std::vector<std::string>& args) {
    const int viewers = env_int("ADMISSION_VIEWERS", 15);
    const bool refill = env_int("ADMISSION_REFILL", 0) != 0;
    std::printf("silent-crowd: 200 silent connections opened at once and 20 new ones a second "
                "from 127.0.0.9%s, a viewer every 2 s from 127.0.0.1 (%d in all)\n",
                refill ? ", each one the server ends opened again" : "", viewers);
    server_process server(FBMIRROR_BINARY, args, fb.child_environment());
    wait_listening_or_exit(server);
    silent_crowd crowd(200, 20, "127.0.0.9", refill);
    // Gives the crowd a head start, so the first viewer already meets a crowded door.
    std::this_thread::sleep_for(milliseconds(500));

    // Guards first_picture_ms and failures, which the viewer threads fill; the main thread reads
    // them after joining.
    std::mutex mutex;
    std::vector<double> first_picture_ms;
    std::map<std::string, int> failures;
    std::atomic<int> dropped_later{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < viewers; ++i) {
        threads.emplace_back([&] {
            // Taken before the viewer is constructed, because constructing it connects: the figure
            // covers connecting, the handshake and the first picture.
            const auto start = clock_type::now();
            vnc_viewer viewer;
            std::string failure;
            if (viewer.result() != connect_result::connected) {
                failure = std::string("not connected (") + to_string(viewer.result()) + ")";
            } else if (!viewer.wait_until([&] { return viewer.full_updates() > 0; },
                                          seconds(10))) {
                failure = "no full picture within 10 s";
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (failure.empty()) {
                    first_picture_ms.push_back(ms_since(start));
                } else {
                    ++failures[failure];
                }
            }
            if (!failure.empty()) return;
            // Keeps serving the connection after the first picture, so that a later drop is
            // noticed. The 50 ms pump also bounds how long the stop flag goes unseen.
            while (!stop) {
                if (!viewer.pump(milliseconds(50))) {
                    ++dropped_later;
                    return;
                }
            }
        });
        // Viewers arrive on a fixed beat whether or not the previous one got in, and those that
        // got in stay, so they add up towards the end.
        std::this_thread::sleep_for(seconds(2));
    }
    std::this_thread::sleep_for(seconds(1));
    // Ends just the staying-connected loops. A viewer still waiting for its first picture keeps
    // its full 10 s, and the join below waits for it.
    stop = true;
    for (std::thread& t : threads) t.join();
    // Stopped before the report so that its counters no longer move while they are printed.
    crowd.stop();

    print_distribution("first full picture", first_picture_ms);
    // Set against all viewers, not just the successful ones: with 15 viewers, 12 quick, 1 slow and
    // 2 failed, it prints 12 of 15.
    const long within_2s = std::count_if(first_picture_ms.begin(), first_picture_ms.end(),
                                         [](double ms) { return ms <= 2000; });
    std::printf("  within 2 s: %ld of %d viewers\n", within_2s, viewers);
    for (const auto& [why, count] : failures) std::printf("  %d viewers: %s\n", count, why.c_str());
    std::printf("  viewers let go after their first picture: %d\n", dropped_later.load());
    std::printf("  silent connections: %d made, %d ended by the server, %.0f open on average\n",
                crowd.made(), crowd.ended_by_server(), crowd.mean_open());
    std::printf("  shed lines: %zu for 127.0.0.9, %zu for 127.0.0.1 (the viewers); "
                "refusal lines: %zu\n",
                lines_with(server, shed_line("127.0.0.9")), lines_with(server, shed_line("127.0.0.1")),
                lines_with(server, "fbmirror: refused a viewer from"));
    // Asked before stop(), so that an end seen here is the server's own.
    if (!server.running()) std::printf("  the server ENDED\n");
    server.stop();
    std::fflush(stdout);
}

// A viewer with the right password from `source`: milliseconds until it is in (the server's
// initialisation received), or -1 when it is not let in.
double right_password_ms(const char* source, std::string& failure) {
    viewer_options options;
    options.source = source;
    options.password = password;
    const auto start = clock_type::now();
    vnc_viewer viewer(options);
    if (viewer.result() == connect_result::connected) return ms_since(start);
    failure = to_string(viewer.result());
    return -1;
}

void guessing_run(fake_framebuffer& fb, std::vector<std::string> args) {
    constexpr int wanted = 200;
    constexpr int parallel = 16;
    const int limit_s = env_int("ADMISSION_GUESS_LIMIT", 120);
    std::printf("guessing: %d wrong answers from %d connections at once from 127.0.0.2 (given up "
                "after %d s), the right password from 127.0.0.3 every second\n",
                wanted, parallel, limit_s);
    // Prepended to this function's own copy of the options, so the other run's server does not get
    // a password.
    args.insert(args.begin(), {"-passwd", password});
    server_process server(FBMIRROR_BINARY, args, fb.child_environment());
    wait_listening_or_exit(server);

    std::vector<double> unloaded_ms;
    std::string failure;
    // The baseline: five logins one after another before any guesser starts. Failed ones are left
    // out, so a sample count below 5 reveals them.
    for (int i = 0; i < 5; ++i) {
        const double ms = right_password_ms("127.0.0.3", failure);
        if (ms >= 0) unloaded_ms.push_back(ms);
    }

    std::atomic<int> answers{0};
    std::atomic<int> unanswered{0};
    std::atomic<long long> last_answer_ns{0};
    const auto start = clock_type::now();
    const auto deadline = start + seconds(limit_s);
    std::vector<std::thread> guessers;
    for (int t = 0; t < parallel; ++t) {
        guessers.emplace_back([&] {
            // The count is checked before connecting, so guesses under way when it reaches 200
            // still finish: with 16 threads the total can end as high as 215.
            while (answers < wanted && clock_type::now() < deadline) {
                // The remaining time plus a second keeps the wait positive even if the deadline
                // passes just after the check above; the join can therefore last slightly beyond
                // the limit.
                const auto left = std::chrono::duration_cast<milliseconds>(deadline -
                                                                           clock_type::now()) +
                                  seconds(1);
                rfb_peer peer(5901, 0, "127.0.0.1", "127.0.0.2");
                const auto reply = peer.answer_challenge(wrong_answer, left);
                if (reply == rfb_peer::auth_reply::refused) {
                    // The atomic increment gives each thread a different number, so exactly one
                    // sees 200 and records the time; answers arriving later do not move it.
                    if (++answers == wanted) {
                        last_answer_ns = (clock_type::now() - start).count();
                    }
                } else {
                    ++unanswered;
                    // Without the pause, a server that closes connections at once would make this
                    // a tight reconnect loop.
                    std::this_thread::sleep_for(milliseconds(50));
                }
            }
        });
    }
    std::vector<double> meanwhile_ms;
    std::map<std::string, int> refused;
    while (answers < wanted && clock_type::now() < deadline) {
        const auto round = clock_type::now();
        const double ms = right_password_ms("127.0.0.3", failure);
        if (ms >= 0) {
            meanwhile_ms.push_back(ms);
        } else {
            ++refused[failure];
        }
        // Paces from start to start: a login that took 300 ms is followed by a 700 ms wait, one
        // that took over a second by none. Oversleeping the last answer does not distort the
        // total, which uses last_answer_ns.
        std::this_thread::sleep_until(round + seconds(1));
    }
    for (std::thread& t : guessers) t.join();

    // At least, not equal, because of the guesses that finish after the 200th.
    if (answers >= wanted) {
        std::printf("  %d wrong answers in %.1f s\n", wanted, double(last_answer_ns) / 1e9);
    } else {
        std::printf("  only %d wrong answers in %d s (stopped there)\n", answers.load(), limit_s);
    }
    std::printf("  connections ended without an answer: %d\n", unanswered.load());
    print_distribution("right password, nobody guessing", unloaded_ms);
    print_distribution("right password from 127.0.0.3 meanwhile", meanwhile_ms);
    for (const auto& [why, count] : refused) {
        std::printf("  right password NOT let in %d times: %s\n", count, why.c_str());
    }
    const auto lines = server.lines_containing(stream::err, " failed logins from 127.0.0.2");
    std::printf("  failed-login lines for 127.0.0.2: %zu%s%s\n", lines.size(),
                lines.empty() ? "" : ", the last: ", lines.empty() ? "" : lines.back().c_str());
    if (!server.running()) std::printf("  the server ENDED\n");
    server.stop();
    std::fflush(stdout);
}

}  // namespace
}  // namespace fbmirror::bench

int main(int argc, char** argv) {
    using namespace fbmirror::bench;
    const run_selection runs = select_runs(argc, argv);
    const std::vector<std::string>& server_args = runs.server_args;
    auto selected = [&runs](const std::string& name) { return runs.selected(name); };
    // Done before the server or any thread is started: on Linux a network namespace belongs to the
    // calling thread and is inherited by what it creates afterwards.
    enter_namespace_or_exit("admission");
    fbmirror::test::fake_framebuffer fb(fbmirror::test::rgb565_screen(width, height));
    // The frame is set once and not changed again, so both runs serve the same picture.
    fb.set_frame(noise_frame(width, height, 5));
    // The runs go one after the other, since both use port 5901. The exit status is 0 whatever the
    // figures say; the result is the printed text.
    if (selected("silent-crowd")) silent_crowd_run(fb, server_args);
    if (selected("guessing")) guessing_run(fb, server_args);
    return 0;
}
