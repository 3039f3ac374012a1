// Many viewers on an animated screen: the server's CPU and resident memory over the run, the update
// rate each viewer sees, and whether every viewer ends with the exact final picture.
// Runs the real fbmirror on a fake 800x480 framebuffer in a private network namespace (root); the
// viewers are libvncclient threads on loopback, one each.
//
//   build/bench/viewer_load [SECONDS [VIEWERS [MODE]]] [-- server options]
//     (default 60 s, 64 viewers, raw). MODE: raw (the server's 15-bit pixels), tight (32-bit
//     pixels, Tight at compression 3, lossless) or jpeg (libvncclient's defaults, which TigerVNC
//     and noVNC ask for too: 32-bit pixels, Tight, JPEG quality 5, compression 3). With jpeg the
//     final pictures are compared with a lone viewer's, which JPEG makes inexact too.
//   FBMIRROR_BENCH_CALLGRIND=FILE runs the server under callgrind, counting its instructions (all
//   threads, the whole run) into FILE, which must exist and be writable by the user the server
//   becomes: bench/viewer-instructions uses it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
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

struct mode {
    const char* name;
    fbmirror::test::viewer_options options;
};

fbmirror::test::viewer_options options_of(const std::string& name) {
    fbmirror::test::viewer_options o;
    if (name == "raw") return o;
    o.format = fbmirror::test::pixel_format::rgb888();
    o.encodings = "tight zrle ultra copyrect hextile zlib corre rre raw";
    o.compress_level = 3;
    o.jpeg = name == "jpeg";
    return o;
}

// Mean of the channels' differences, on 0..255.
double mean_error(const std::vector<fbmirror::test::rgb>& a,
                  const std::vector<fbmirror::test::rgb>& b) {
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sum += std::abs(a[i].r - b[i].r) + std::abs(a[i].g - b[i].g) + std::abs(a[i].b - b[i].b);
    }
    return sum / (3.0 * static_cast<double>(a.size()));
}

// Bytes sent on loopback in this network namespace so far (/proc/net/dev is the namespace's own):
// the updates, mostly.
long long loopback_bytes() {
    long long bytes = 0;
    if (FILE* f = std::fopen("/proc/net/dev", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            long long received = 0, sent = 0, skip = 0;
            if (std::sscanf(line, " lo: %lld %lld %lld %lld %lld %lld %lld %lld %lld", &received,
                            &skip, &skip, &skip, &skip, &skip, &skip, &skip, &sent) == 9) {
                bytes = sent;
            }
        }
        std::fclose(f);
    }
    return bytes;
}

struct viewer_result {
    bool connected = false;
    bool stayed = false;
    bool exact_final = false;
    double final_error = 0;
    int updates_during_run = 0;
};

}  // namespace
}  // namespace fbmirror::bench

int main(int argc, char** argv) {
    using namespace fbmirror::bench;
    double seconds = 60;
    int viewers = 64;
    std::vector<std::string> server_args;
    std::string mode_name = "raw";
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--") {
            server_args.assign(argv + i + 1, argv + argc);
            break;
        }
        switch (positional++) {
            case 0: seconds = std::atof(argv[i]); break;
            case 1: viewers = std::atoi(argv[i]); break;
            default: mode_name = argv[i]; break;
        }
    }
    if (seconds <= 0 || seconds > max_seconds || viewers < 1 || viewers > max_viewers ||
        (mode_name != "raw" && mode_name != "tight" && mode_name != "jpeg")) {
        std::fprintf(stderr,
                     "usage: viewer_load [SECONDS (0-%.0f] [VIEWERS (1-%d) [raw|tight|jpeg]]] "
                     "[-- options]\n",
                     max_seconds, max_viewers);
        return 2;
    }
    const fbmirror::test::viewer_options viewer_options = options_of(mode_name);
    const bool lossy = mode_name == "jpeg";
    enter_namespace_or_exit("viewer_load");
    fake_framebuffer fb(rgb565_screen(width, height));
    fb.fill(0x3186);
    const char* callgrind = std::getenv("FBMIRROR_BENCH_CALLGRIND");
    std::string program = FBMIRROR_BINARY;
    if (callgrind != nullptr) {
        server_args.insert(server_args.begin(),
                           {"--tool=callgrind", std::string("--callgrind-out-file=") + callgrind,
                            FBMIRROR_BINARY});
        program = "/usr/bin/valgrind";
    }
    server_process server(program, server_args, fb.child_environment());
    wait_listening_or_exit(server);
    const pid_t pid = server.pid();
    const long rss_idle = resident_kib(pid);
    const long size_idle = status_field(pid, "VmSize:");

    // Phases the viewer threads follow: connect, run (count updates), final (check the picture).
    std::atomic<int> ready{0};
    std::atomic<bool> running{false}, finished{false};
    std::vector<fbmirror::test::rgb> want = served_frame_565(final_picture());
    if (mode_name != "raw") {
        // 5 bits a channel made 8, as the library scales them.
        for (auto& p : want) p = {(p.r * 255 + 15) / 31, (p.g * 255 + 15) / 31, (p.b * 255 + 15) / 31};
    }
    std::vector<viewer_result> results(viewers);
    std::vector<std::thread> threads;
    const auto connect_start = clock_type::now();
    for (int v = 0; v < viewers; ++v) {
        threads.emplace_back([&, v] {
            viewer_result& r = results[v];
            vnc_viewer viewer(viewer_options);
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
                viewer.wait_until([&] { return viewer.frame() == want; },
                                  lossy ? std::chrono::seconds(3) : std::chrono::seconds(30));
            r.final_error = mean_error(viewer.frame(), want);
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
    const long long bytes_start = loopback_bytes();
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
    const long long bytes = loopback_bytes() - bytes_start;
    const long rss_end = resident_kib(pid);
    fb.set_frame(final_picture());
    finished = true;
    for (std::thread& t : threads) t.join();

    std::vector<double> rates;
    int connected = 0, stayed = 0, exact = 0;
    long delivered = 0;
    for (const viewer_result& r : results) {
        delivered += r.updates_during_run;
        connected += r.connected;
        stayed += r.stayed;
        exact += r.exact_final;
        if (r.connected) rates.push_back(r.updates_during_run / wall);
    }
    std::printf(
        "fbmirror, fake %ux%u 16-bit framebuffer, %d viewers (%s), a %ux%u region "
        "changing %d times a second for %.0f s\n",
        width, height, viewers, mode_name.c_str(), box_w, box_h, frames_per_second, wall);
    std::printf(
        "viewers: %d connected (all within %.1f s), %d stayed, %d with the exact final "
        "picture\n",
        connected, connect_seconds, stayed, exact);
    std::printf(
        "updates per viewer per second: min %.1f, median %.1f, max %.1f (%d frames drawn)\n",
        percentile(rates, 0), percentile(rates, 0.5), percentile(rates, 1.0), frame);
    std::printf("server CPU during the animation: %.1f %% of one core\n", cpu);
    std::printf("viewer-updates delivered during the animation: %ld\n", delivered);
    std::printf("bytes on loopback during the animation: %.1f KiB a second a viewer, %.1f KiB an "
                "update\n",
                static_cast<double>(bytes) / 1024 / wall / viewers,
                static_cast<double>(bytes) / 1024 / static_cast<double>(std::max(1L, delivered)));
    std::printf(
        "server VmRSS: idle %ld KiB, viewers connected %ld KiB, after warm-up (%.0f s) %ld "
        "KiB, min/max after warm-up %ld/%ld KiB, end %ld KiB\n",
        rss_idle, rss_connected, warm_up, rss_after_warm_up, rss_min, rss_max, rss_end);
    std::printf(
        "server VmSize (address space): idle %ld KiB, viewers connected %ld KiB: %.0f KiB a "
        "viewer\n",
        size_idle, size_connected,
        static_cast<double>(size_connected - size_idle) / std::max(1, viewers));
    // A lone viewer that comes now: how faithful a picture is without any other viewer.
    double lone_error = 0;
    {
        vnc_viewer lone(viewer_options);
        lone.wait_for_update(std::chrono::seconds(30));
        lone.wait_until([&] { return lone.frame() == want; }, std::chrono::seconds(2));
        lone_error = mean_error(lone.frame(), want);
    }
    double worst_error = 0;
    for (const viewer_result& r : results) worst_error = std::max(worst_error, r.final_error);
    std::printf("final picture, mean error per channel (0-255): worst viewer %.3f, a lone viewer %.3f\n",
                worst_error, lone_error);
    if (std::getenv("FBMIRROR_BENCH_TRANSCRIPT") != nullptr) {
        std::fprintf(stderr, "%s\n", server.transcript().c_str());
    }
    const bool up = server.running();
    std::printf("server %s\n", up ? "still running" : "ENDED");
    server.stop();
    return up && (lossy ? worst_error <= lone_error + 1.0 : exact == viewers) ? 0 : 1;
}
