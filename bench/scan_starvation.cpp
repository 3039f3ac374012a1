// Whether the scan keeps its pace while encoders are busy: the real fbmirror on a fake 1920x1080
// framebuffer of noise redrawn 10 times a second, watched by VIEWERS libvncclient viewers at
// libvncclient's defaults (Tight, JPEG quality 5, compression 3, 32 bits a pixel), in a private
// network namespace (root). A pass that finds the frame changed prints a "Dirty page" line: their
// number against the frames drawn tells how many frames the viewers could have seen.
//
//   build/bench/scan_starvation [VIEWERS (1-64)] [SECONDS (1-120)]   (default 16 viewers, 20 s)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/server_bench.hpp"
#include "tests/support/fake_framebuffer.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/vnc_viewer.hpp"

int main(int argc, char** argv) {
    using namespace fbmirror::bench;
    using namespace fbmirror::test;
    constexpr uint32_t width = 1920, height = 1080;
    constexpr int frames_per_second = 10;
    const int viewers = argc > 1 ? std::atoi(argv[1]) : 16;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (viewers < 1 || viewers > 64 || seconds < 1 || seconds > 120) {
        std::fprintf(stderr, "usage: scan_starvation [VIEWERS (1-64)] [SECONDS (1-120)]\n");
        return 2;
    }
    enter_namespace_or_exit("scan_starvation");
    fake_framebuffer fb(rgb565_screen(width, height));
    std::vector<std::vector<uint32_t>> frames;
    for (uint32_t seed = 1; seed <= 8; ++seed) frames.push_back(noise_frame(width, height, seed));
    fb.set_frame(frames[0]);
    server_process server(FBMIRROR_BINARY, {}, fb.child_environment());
    wait_listening_or_exit(server);

    std::atomic<bool> stop{false};
    std::atomic<int> connected{0};
    std::atomic<long> updates{0};
    std::vector<std::thread> threads;
    for (int v = 0; v < viewers; ++v) {
        threads.emplace_back([&] {
            viewer_options options;
            options.format = pixel_format::rgb888();
            options.encodings = "tight zrle ultra copyrect hextile zlib corre rre raw";
            options.jpeg = true;
            options.compress_level = 3;
            vnc_viewer viewer(options);
            if (!viewer.connected()) return;
            ++connected;
            const int before = viewer.updates();
            while (!stop && viewer.connected()) viewer.pump(std::chrono::milliseconds(20));
            updates += viewer.updates() - before;
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // every viewer through its first update
    const size_t passes_before = server.lines_containing(stream::err, "Dirty page").size();
    const auto start = std::chrono::steady_clock::now();
    int drawn = 0;
    for (auto next = start; next - start < std::chrono::seconds(seconds);
         next += std::chrono::milliseconds(1000 / frames_per_second)) {
        std::this_thread::sleep_until(next);
        fb.set_frame(frames[static_cast<size_t>(++drawn) % frames.size()]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t passes = server.lines_containing(stream::err, "Dirty page").size() - passes_before;
    stop = true;
    for (std::thread& t : threads) t.join();
    std::printf(
        "fbmirror, fake %ux%u 16-bit framebuffer of noise, %d frames a second for %d s, "
        "%d viewers (%d connected) at libvncclient's defaults\n",
        width, height, frames_per_second, seconds, viewers, connected.load());
    std::printf("frames drawn %d, passes that found changes %zu: %.2f of the frames\n", drawn,
                passes, static_cast<double>(passes) / drawn);
    std::printf("updates per viewer per second: %.1f\n",
                static_cast<double>(updates) / std::max(1, connected.load()) / seconds);
    const bool up = server.running();
    server.stop();
    return up ? 0 : 1;
}
