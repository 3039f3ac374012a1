// Starts the server RUNS times on a fake 800x480 5-6-5 framebuffer, in a network namespace of its
// own, and prints how long each start took until its port listened: minimum, median and maximum.
//
//   startup_time SERVER [RUNS]      SERVER: the fbmirror binary, or a cross build's fbmirror-emulated
#include "tests/support/fake_framebuffer.hpp"
#include "tests/support/net_namespace.hpp"
#include "tests/support/server_process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

using namespace fbmirror::test;
using clock_type = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: startup_time SERVER [RUNS]\n");
        return 2;
    }
    const std::string server = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    try {
        enter_private_network_namespace();
        fake_framebuffer fb(rgb565_screen(800, 480));
        fb.fill(0x07e0);
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i) {
            const auto start = clock_type::now();
            server_process process(server, {}, fb.child_environment());
            bool listening = false;
            // Polling costs a read of /proc/net/tcp{,6}; 1 ms steps keep the error below that.
            while (clock_type::now() - start < std::chrono::seconds(20)) {
                if (tcp_port_listening(5901)) {
                    listening = true;
                    break;
                }
                if (!process.running()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const auto took = clock_type::now() - start;
            if (!listening) {
                std::fprintf(stderr, "run %d: the server did not listen\n%s\n", i,
                             process.transcript().c_str());
                return 1;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(took).count());
            process.stop();
        }
        std::sort(ms.begin(), ms.end());
        std::printf("start to listening over %d runs: min %.1f ms, median %.1f ms, max %.1f ms\n",
                    runs, ms.front(), ms[ms.size() / 2], ms.back());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "startup_time: %s\n", e.what());
        return 1;
    }
    return 0;
}
