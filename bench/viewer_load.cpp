// Many viewers on an animated screen: the server's CPU and resident memory over the run, the update
// rate each viewer sees, and whether every viewer ends with the exact final picture.
// Runs the real fbmirror on a fake 800x480 framebuffer in a private network namespace (root); the
// viewers are libvncclient threads on loopback, one each.
//
//   build/bench/viewer_load [SECONDS [VIEWERS]] [-- server options]   (default 60 s, 64 viewers)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/server_bench.hpp"
#include "tests/support/fake_framebuffer.hpp"
#include "tests/support/process_stats.hpp"
#include "tests/support/served_colours.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/vnc_viewer.hpp"

namespace fbmirror::bench {
namespace {

using namespace fbmirror::test;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t width = 800;
constexpr uint32_t height = 480;
// The animated region and its rate.
constexpr uint32_t box_x = 320, box_y = 180, box_w = 160, box_h = 120;
constexpr int frames_per_second = 20;
constexpr int max_viewers = 256;
constexpr double max_seconds = 600;

std::vector<uint32_t> final_picture() {
    std::vector<uint32_t> frame(size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            frame[y * width + x] = ((x * 37u + y * 11u) ^ (y * 101u)) & 0xffff;
        }
    }
    return frame;
}

// Frame i of the animation: a gradient that moves, so every frame differs in every row.
void draw_box(fake_framebuffer& fb, int i) {
    std::vector<uint32_t> row(box_w);
    for (uint32_t y = 0; y < box_h; ++y) {
        for (uint32_t x = 0; x < box_w; ++x) row[x] = ((x + y + 3u * i) * 0x0841u + i) & 0xffff;
        fb.set_pixels(box_x, box_y + y, row);
    }
}

struct viewer_result {
    bool connected = false;
    bool stayed = false;
    bool exact_final = false;
    int updates_during_run = 0;
};

}  // namespace
}  // namespace fbmirror::bench

int main(int argc, char** argv) {
    using namespace fbmirror::bench;
    double seconds = 60;
    int viewers = 64;
    std::vector<std::string> server_args;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--") {
            server_args.assign(argv + i + 1, argv + argc);
            break;
        }
        if (positional++ == 0) {
            seconds = std::atof(argv[i]);
        } else {
            viewers = std::atoi(argv[i]);
        }
    }
    if (seconds <= 0 || seconds > max_seconds || viewers < 1 || viewers > max_viewers) {
        std::fprintf(stderr,
                     "usage: viewer_load [SECONDS (0-%.0f] [VIEWERS (1-%d)]] [-- options]\n",
                     max_seconds, max_viewers);
        return 2;
    }
    enter_namespace_or_exit("viewer_load");
    fake_framebuffer fb(rgb565_screen(width, height));
    fb.fill(0x3186);
    server_process server(FBMIRROR_BINARY, server_args, fb.child_environment());
    wait_listening_or_exit(server);
    const pid_t pid = server.pid();
    const long rss_idle = resident_kib(pid);
    const long size_idle = status_field(pid, "VmSize:");

    // Phases the viewer threads follow: connect, run (count updates), final (check the picture).
    std::atomic<int> ready{0};
    std::atomic<bool> running{false}, finished{false};
    const std::vector<fbmirror::test::rgb> want = served_frame_565(final_picture());
    std::vector<viewer_result> results(viewers);
    std::vector<std::thread> threads;
    const auto connect_start = clock_type::now();
    for (int v = 0; v < viewers; ++v) {
        threads.emplace_back([&, v] {
            viewer_result& r = results[v];
            vnc_viewer viewer;
            r.connected = viewer.result() == connect_result::connected &&
                          viewer.wait_for_update(std::chrono::seconds(30));
            ++ready;
            if (!r.connected) return;
            while (!running) viewer.pump(milliseconds(20));
            const int before = viewer.updates();
            while (!finished && viewer.connected()) viewer.pump(milliseconds(20));
            r.updates_during_run = viewer.updates() - before;
            r.stayed = viewer.connected();
            r.exact_final =
                viewer.wait_until([&] { return viewer.frame() == want; }, std::chrono::seconds(30));
        });
    }
    while (ready < viewers) std::this_thread::sleep_for(milliseconds(10));
    const double connect_seconds =
        std::chrono::duration<double>(clock_type::now() - connect_start).count();
    const long rss_connected = resident_kib(pid);
    const long size_connected = status_field(pid, "VmSize:");

    // The animation, with one sample of memory a second; the first tenth (at least 2 s) is warm-up.
    running = true;
    const auto start = clock_type::now();
    const double cpu_start = cpu_seconds(pid);
    const double warm_up = std::max(2.0, seconds / 10);
    long rss_after_warm_up = -1, rss_min = -1, rss_max = -1;
    int frame = 0;
    for (auto next = start; std::chrono::duration<double>(next - start).count() < seconds;
         next += milliseconds(1000 / frames_per_second)) {
        std::this_thread::sleep_until(next);
        draw_box(fb, frame++);
        if (frame % frames_per_second == 0 &&
            std::chrono::duration<double>(clock_type::now() - start).count() >= warm_up) {
            const long rss = resident_kib(pid);
            if (rss_after_warm_up < 0) rss_after_warm_up = rss_min = rss_max = rss;
            rss_min = std::min(rss_min, rss);
            rss_max = std::max(rss_max, rss);
        }
    }
    const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
    const double cpu = 100.0 * (cpu_seconds(pid) - cpu_start) / wall;
    const long rss_end = resident_kib(pid);
    fb.set_frame(final_picture());
    finished = true;
    for (std::thread& t : threads) t.join();

    std::vector<double> rates;
    int connected = 0, stayed = 0, exact = 0;
    for (const viewer_result& r : results) {
        connected += r.connected;
        stayed += r.stayed;
        exact += r.exact_final;
        if (r.connected) rates.push_back(r.updates_during_run / wall);
    }
    std::printf(
        "fbmirror, fake %ux%u 16-bit framebuffer, %d viewers (raw), a %ux%u region "
        "changing %d times a second for %.0f s\n",
        width, height, viewers, box_w, box_h, frames_per_second, wall);
    std::printf(
        "viewers: %d connected (all within %.1f s), %d stayed, %d with the exact final "
        "picture\n",
        connected, connect_seconds, stayed, exact);
    std::printf(
        "updates per viewer per second: min %.1f, median %.1f, max %.1f (%d frames drawn)\n",
        percentile(rates, 0), percentile(rates, 0.5), percentile(rates, 1.0), frame);
    std::printf("server CPU during the animation: %.1f %% of one core\n", cpu);
    std::printf(
        "server VmRSS: idle %ld KiB, viewers connected %ld KiB, after warm-up (%.0f s) %ld "
        "KiB, min/max after warm-up %ld/%ld KiB, end %ld KiB\n",
        rss_idle, rss_connected, warm_up, rss_after_warm_up, rss_min, rss_max, rss_end);
    std::printf(
        "server VmSize (address space): idle %ld KiB, viewers connected %ld KiB: %.0f KiB a "
        "viewer\n",
        size_idle, size_connected,
        static_cast<double>(size_connected - size_idle) / std::max(1, viewers));
    const bool up = server.running();
    std::printf("server %s\n", up ? "still running" : "ENDED");
    server.stop();
    return up && exact == viewers ? 0 : 1;
}
