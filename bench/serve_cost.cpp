// What the running server costs the device, end to end: CPU while idle and while serving a static
// frame, resident memory, and the time from a change on the display to the viewers' screens.
// Runs the real fbmirror on a fake 1920x1080 framebuffer in a private network namespace (root).
//
//   build/bench/serve_cost [SECONDS] [-- server options, e.g. -deferupdate 0]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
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

constexpr uint32_t width = 1920;
constexpr uint32_t height = 1080;
constexpr int changes = 50;

// CPU use of the server, in percent of one core, over `seconds` of wall time.
double cpu_percent_over(pid_t pid, double seconds) {
    const double before = cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return 100.0 * (cpu_seconds(pid) - before) / seconds;
}

struct latency_figures {
    double median_ms, p95_ms;
    int missed;
};

// Draws `changes` squares one after another and measures, on every viewer, the time until each
// is on its screen.
latency_figures measure_latency(fake_framebuffer& fb, int viewers) {
    std::atomic<int> current{-1};
    std::atomic<long long> drawn_at_ns{0};
    std::atomic<int> seen{0};
    std::atomic<bool> ready_fail{false};
    std::atomic<int> connected{0};
    std::vector<std::vector<double>> samples(viewers);
    std::vector<std::thread> threads;
    for (int v = 0; v < viewers; ++v) {
        threads.emplace_back([&, v] {
            vnc_viewer viewer;
            if (viewer.result() != connect_result::connected) {
                ready_fail = true;
                ++connected;
                return;
            }
            viewer.wait_until([] { return false; }, std::chrono::milliseconds(500));
            ++connected;
            for (int i = 0; i < changes; ++i) {
                while (current.load() < i) viewer.pump(std::chrono::milliseconds(1));
                const rgb want = served_565(change_colour(i));
                const bool arrived = viewer.wait_until(
                    [&] { return viewer.pixel(100, 100) == want; }, std::chrono::seconds(3));
                const long long now = clock_type::now().time_since_epoch().count();
                if (arrived) samples[v].push_back(double(now - drawn_at_ns.load()) / 1e6);
                ++seen;
            }
        });
    }
    while (connected.load() < viewers) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::mt19937 random(5);
    for (int i = 0; i < changes && !ready_fail; ++i) {
        // Changes come at random moments, not in step with the server's passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 150));
        const std::vector<uint32_t> row(64, change_colour(i));
        for (uint32_t y = 80; y < 144; ++y) fb.set_pixels(80, y, row);
        drawn_at_ns = clock_type::now().time_since_epoch().count();
        current = i;
        const auto deadline = clock_type::now() + std::chrono::seconds(4);
        while (seen.load() < viewers * (i + 1) && clock_type::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    current = changes;
    for (std::thread& t : threads) t.join();
    std::vector<double> all;
    for (const auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    return {percentile(all, 0.5), percentile(all, 0.95),
            viewers * changes - static_cast<int>(all.size())};
}

}  // namespace
}  // namespace fbmirror::bench

int main(int argc, char** argv) {
    using namespace fbmirror::bench;
    double seconds = 10;
    std::vector<std::string> server_args;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--") {
            server_args.assign(argv + i + 1, argv + argc);
            break;
        }
        seconds = std::atof(argv[i]);
    }
    enter_namespace_or_exit("serve_cost");
    fake_framebuffer fb(rgb565_screen(width, height));
    fb.set_frame(noise_frame(width, height, 3));

    server_process server(FBMIRROR_BINARY, server_args, fb.child_environment());
    wait_listening_or_exit(server);
    const pid_t pid = server.pid();
    std::printf("fbmirror serving a fake %ux%u 16-bit framebuffer\n", width, height);
    std::printf("idle, no viewer, %.0f s:           CPU %5.2f %%, RSS %ld KiB\n", seconds,
                cpu_percent_over(pid, seconds), resident_kib(pid));

    {
        std::atomic<bool> stop{false};
        std::thread watcher([&] {
            vnc_viewer viewer;
            while (!stop) viewer.pump(std::chrono::milliseconds(50));
        });
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the first full frame
        const double cpu = cpu_percent_over(pid, seconds);
        std::printf("one viewer, static frame, %.0f s:  CPU %5.2f %%, RSS %ld KiB\n", seconds, cpu,
                    resident_kib(pid));
        stop = true;
        watcher.join();
    }
    for (int viewers : {1, 16}) {
        const latency_figures f = measure_latency(fb, viewers);
        std::printf("change to screen, %2d viewer%s, %d changes: median %6.1f ms, p95 %6.1f ms%s\n",
                    viewers, viewers == 1 ? " " : "s", changes, f.median_ms, f.p95_ms,
                    f.missed ? (", " + std::to_string(f.missed) + " not seen").c_str() : "");
    }
    std::printf("RSS after the runs: %ld KiB\n", resident_kib(pid));
    server.stop();
    return 0;
}
