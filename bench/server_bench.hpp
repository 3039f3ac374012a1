// What the benchmarks of the running server share: their own network namespace, a started server
// and frames of noise.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "tests/support/net_namespace.hpp"
#include "tests/support/server_process.hpp"

namespace fbmirror::bench {

// Moves the benchmark into a network namespace of its own, or explains why it cannot and exits.
inline void enter_namespace_or_exit(const char* tool) {
    try {
        test::enter_private_network_namespace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s needs root for a private network namespace: %s\n", tool, e.what());
        std::exit(1);
    }
}

// Returns once the server listens; exits with its output if it does not start.
inline void wait_listening_or_exit(test::server_process& server) {
    if (!server.wait_for_line(test::stream::err, "Listening for VNC connections",
                              std::chrono::seconds(10))) {
        std::fprintf(stderr, "the server did not start:\n%s\n", server.transcript().c_str());
        std::exit(1);
    }
}

// Random 5-6-5 pixels: the frame on which updates are largest.
inline std::vector<uint32_t> noise_frame(uint32_t width, uint32_t height, uint32_t seed) {
    std::vector<uint32_t> pixels(size_t{width} * height);
    std::mt19937 random(seed);
    for (uint32_t& p : pixels) p = random() & 0xffff;
    return pixels;
}

// The p-quantile (0..1) of some samples; 0 for none.
inline double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<size_t>(p * double(samples.size())))];
}

// A bench's command line: the runs it names (all of them when it names none), then "--" and the
// server's options.
struct run_selection {
    std::vector<std::string> wanted, server_args;
    bool selected(const std::string& name) const {
        return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    }
};

inline run_selection select_runs(int argc, char** argv) {
    run_selection runs;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--") {
            runs.server_args.assign(argv + i + 1, argv + argc);
            break;
        }
        runs.wanted.push_back(argv[i]);
    }
    return runs;
}

}  // namespace fbmirror::bench
