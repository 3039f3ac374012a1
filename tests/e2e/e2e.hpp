// What the end-to-end tests share: the binary, the time-outs, and starting a served fake display.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/fake_framebuffer.hpp"
#include "tests/support/machine.hpp"
#include "tests/support/net_namespace.hpp"
#include "tests/support/served_colours.hpp"
#include "tests/support/server_files.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/vnc_viewer.hpp"

namespace fbmirror::test {

// Set by CMake to the fbmirror target's file.
inline const std::string server_binary = FBMIRROR_BINARY;

inline constexpr int service_port = 5901;

// Time-outs only end a test that hangs; nothing here measures speed.
inline constexpr milliseconds startup_timeout = patient(milliseconds{10000});
inline constexpr milliseconds change_timeout = patient(milliseconds{5000});
inline constexpr milliseconds exit_timeout = patient(milliseconds{10000});
// How long what the viewers that left held (threads, descriptors) may take to be given back on a
// machine busy with other tests; only a leak or a hang outlasts it.
inline constexpr milliseconds leave_timeout = patient(milliseconds{30000});
// How long "nothing happens" is watched for. The server scans about ten times a second while a
// viewer is connected, so this spans several passes.
inline constexpr milliseconds quiet_window{700};
// The longest pause between two of the server's passes while a viewer is connected.
inline constexpr milliseconds idle_pass{FBMIRROR_IDLE_PASS_US / 1000};

// The two listeners of a healthy server, as listening_tcp_sockets() names them.
inline const std::set<std::string> service_listeners = {"0.0.0.0:5901", "[::]:5901"};

// Stops the server at the end of a test, and fails the test if a sanitizer spoke in its output:
// memory misused or a data race, even if everything the test looked at was right.
struct stop_and_check {
    void operator()(server_process* server) const {
        server->stop();
        for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                 "WARNING: ThreadSanitizer", "runtime error:"}) {
            if (!server->lines_containing(stream::err, mark).empty()) {
                ADD_FAILURE() << "the server's sanitizer reported a fault:\n" << server->transcript();
                break;
            }
        }
        delete server;
    }
};
using server_handle = std::unique_ptr<server_process, stop_and_check>;

// Starts the server on `fb` with `args`; does not wait for anything.
inline server_handle start_server(const fake_framebuffer& fb, std::vector<std::string> args = {},
                                  output_setup output = {}) {
    return server_handle(
        new server_process(server_binary, std::move(args), fb.child_environment(), output));
}

// Waits until `port` listens, or the server ended, or the time-out passed.
inline bool wait_listening(server_process& server, int port = service_port) {
    const auto deadline = std::chrono::steady_clock::now() + startup_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (tcp_port_listening(port)) return true;
        if (!server.running()) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

// A server serving `fb` and listening, or a fatal test failure that shows its output.
inline server_handle serve(const fake_framebuffer& fb, std::vector<std::string> args = {},
                           output_setup output = {}) {
    auto server = start_server(fb, std::move(args), output);
    if (!wait_listening(*server)) {
        ADD_FAILURE() << "server did not start listening on " << service_port << "\n"
                      << server->transcript();
    }
    return server;
}

// The viewer-side value of a pixel of the server's 15-bit format (red at bits 0-4).
inline rgb from_555(uint16_t pixel) {
    return {pixel & 0x1f, (pixel >> 5) & 0x1f, (pixel >> 10) & 0x1f};
}

// A connected viewer that has its first full frame, or a fatal test failure.
inline std::unique_ptr<vnc_viewer> connect_viewer(viewer_options options = {}) {
    auto viewer = std::make_unique<vnc_viewer>(std::move(options));
    if (viewer->result() != connect_result::connected) {
        ADD_FAILURE() << "viewer: " << to_string(viewer->result()) << "\n" << viewer->error();
        return viewer;
    }
    if (!viewer->wait_until([&] { return viewer->full_updates() > 0; }, change_timeout)) {
        ADD_FAILURE() << "viewer got no update of the whole screen\n" << viewer->error();
    }
    return viewer;
}

// Waits until the server serves `device`, a packed 5-6-5 frame of the whole screen: a viewer of the
// server's own format shows it as served_frame_565() says. From then on, while the device stays
// as it is, a viewer that connects gets all of it in its first update.
// Waits until `viewer` shows `expected`, all of it; else says how many pixels differ.
inline testing::AssertionResult comes_to_show(vnc_viewer& viewer, const std::vector<rgb>& expected) {
    if (viewer.wait_until([&] { return viewer.frame() == expected; }, change_timeout)) {
        return testing::AssertionSuccess();
    }
    const std::vector<rgb> got = viewer.frame();
    size_t wrong = got.size() == expected.size() ? 0 : std::max(got.size(), expected.size());
    for (size_t i = 0; i < got.size() && i < expected.size(); ++i) wrong += got[i] != expected[i];
    return testing::AssertionFailure()
           << wrong << " of " << expected.size() << " pixels not the device's picture";
}

inline testing::AssertionResult serves_picture(const std::vector<uint32_t>& device) {
    viewer_options options;
    options.format = pixel_format::server_555();
    auto viewer = connect_viewer(options);
    if (!viewer->connected()) return testing::AssertionFailure() << "the oracle did not connect";
    return comes_to_show(*viewer, served_frame_565(device));
}

// After the last viewer (from `host`) left: waits for the library's "Client HOST gone" line (from
// line `from` of stderr on), then until the device has seen no query for two idle passes, as the
// scan loop queries it at the start of every pass. A change made after this is one nobody watches.
inline testing::AssertionResult wait_until_unwatched(server_process& server,
                                                     const fake_framebuffer& fb, size_t from = 0,
                                                     const std::string& host = "127.0.0.1") {
    if (!server.wait_for_line(stream::err, "Client " + host + " gone", change_timeout, from)) {
        return testing::AssertionFailure() << "no \"Client ... gone\" line\n"
                                           << server.transcript();
    }
    const auto deadline = std::chrono::steady_clock::now() + change_timeout;
    int seen = fb.requests_seen(FBIOGET_VSCREENINFO);
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
        const int now = fb.requests_seen(FBIOGET_VSCREENINFO);
        if (now != seen) {
            seen = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > 2 * idle_pass) {
            return testing::AssertionSuccess();
        }
    }
    return testing::AssertionFailure() << "the server kept querying the device";
}

// Keeps a viewer reading on a thread of its own, as a viewer on its own machine does, while the
// test's thread is busy elsewhere. The viewer is the thread's until join().
class reading_thread {
public:
    explicit reading_thread(vnc_viewer& viewer)
        : thread_([this, &viewer] {
              while (!stop_) viewer.pump(milliseconds(50));
          }) {}
    ~reading_thread() { join(); }
    reading_thread(const reading_thread&) = delete;
    reading_thread& operator=(const reading_thread&) = delete;
    void join() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace fbmirror::test
