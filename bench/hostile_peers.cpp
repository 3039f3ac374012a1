// What one misbehaving peer, or one viewer on a bad network, costs the well-behaved viewers: their
// change-to-screen latency while it is there, and whether and when the server drops it.
// Runs the real fbmirror (library defaults unless given) on a fake 800x480 framebuffer in a private
// network namespace (root), four libvncclient viewers on loopback measuring. The bad networks are
// links emulated in user space (tests/support/emulated_link.hpp).
//
//   build/bench/hostile_peers [SCENARIO...] [-- server options, e.g. -rfbwait 5000]
//   scenarios: baseline never-reads stuck-mid-message trickle silent-connects link-1mbit
//              link-256kbit link-vanishes (default: all)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/server_bench.hpp"
#include "tests/support/emulated_link.hpp"
#include "tests/support/fake_framebuffer.hpp"
#include "tests/support/process_stats.hpp"
#include "tests/support/rfb_peer.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/vnc_viewer.hpp"

namespace fbmirror::bench {
namespace {

using namespace fbmirror::test;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint32_t width = 800;
constexpr uint32_t height = 480;
constexpr int healthy_viewers = 4;
constexpr int max_changes = 4000;
constexpr int box = 32;

long long now_ns() {
    return clock_type::now().time_since_epoch().count();
}

// Change k as a device colour whose served form gives k back: 15 bits, green's lowest bit unused.
uint16_t device_colour(int k) {
    return static_cast<uint16_t>(((k >> 10) & 31) << 11 | ((k >> 5) & 31) << 6 | (k & 31));
}
int change_index(const rgb& p) {
    return p.r << 10 | p.g << 5 | p.b;
}

struct figures {
    std::vector<double> latencies_ms;  // per change and viewer: drawn until shown (or a later one)
    int unseen = 0;                    // changes no viewer showed before the end
    double dropped_after_s = -1;       // when the server let go of the peer, -1 if it never did
};

// One run: a fresh server, the healthy viewers, changes at random moments for `duration`, and
// `hostile` (on its own thread, told to stop by the flag) doing its worst from the start; it may
// look at the last change drawn.
figures run(fake_framebuffer& fb, const std::vector<std::string>& args, seconds duration,
            const std::function<void(const std::atomic<bool>& stop,
                                     const std::atomic<int>& last_drawn)>& hostile) {
    // Every run counts its changes from 0 again.
    const std::vector<uint32_t> black(box, device_colour(0));
    for (uint32_t y = 0; y < box; ++y) fb.set_pixels(100, 100 + y, black);
    server_process server(FBMIRROR_BINARY, args, fb.child_environment());
    wait_listening_or_exit(server);
    const pid_t pid = server.pid();
    std::vector<std::atomic<long long>> drawn_at(max_changes);
    std::atomic<int> last_drawn{0};
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::vector<std::vector<double>> samples(healthy_viewers);
    std::vector<int> shown(healthy_viewers, 0);
    std::vector<std::thread> threads;
    for (int v = 0; v < healthy_viewers; ++v) {
        threads.emplace_back([&, v] {
            vnc_viewer viewer;
            viewer.wait_for_update(seconds(10));
            ++ready;
            int seen = 0;
            while (!stop && viewer.connected()) {
                viewer.pump(milliseconds(2));
                const int k = std::min(change_index(viewer.pixel(100, 100)), last_drawn.load());
                const long long t = now_ns();
                for (; seen < k; ++seen) {
                    samples[v].push_back(double(t - drawn_at[seen + 1].load()) / 1e6);
                }
            }
            shown[v] = seen;
        });
    }
    while (ready < healthy_viewers) std::this_thread::sleep_for(milliseconds(10));
    std::this_thread::sleep_for(milliseconds(500));
    const int fds_without = open_descriptors(pid);

    figures f;
    std::atomic<bool> hostile_stop{false};
    const auto start = clock_type::now();
    std::thread peer([&] { hostile(hostile_stop, last_drawn); });
    std::thread watcher([&] {
        bool joined = false;
        while (!stop) {
            const int fds = open_descriptors(pid);
            if (fds > fds_without) joined = true;
            if (joined && fds <= fds_without && f.dropped_after_s < 0) {
                f.dropped_after_s =
                    std::chrono::duration<double>(clock_type::now() - start).count();
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    std::mt19937 random(11);
    int k = 0;
    while (clock_type::now() - start < duration && k + 1 < max_changes) {
        std::this_thread::sleep_for(milliseconds(50 + random() % 100));
        ++k;
        const std::vector<uint32_t> row(box, device_colour(k));
        for (uint32_t y = 0; y < box; ++y) fb.set_pixels(100, 100 + y, row);
        drawn_at[k] = now_ns();
        last_drawn = k;
    }
    hostile_stop = true;
    peer.join();
    // The last changes get a moment to arrive; what still has not is counted as unseen.
    std::this_thread::sleep_for(seconds(1));
    stop = true;
    for (std::thread& t : threads) t.join();
    watcher.join();
    for (int v = 0; v < healthy_viewers; ++v) {
        f.latencies_ms.insert(f.latencies_ms.end(), samples[v].begin(), samples[v].end());
        f.unseen += k - shown[v];
    }
    if (!server.running()) std::printf("  the server ENDED\n");
    if (std::getenv("HOSTILE_PEERS_LOG") != nullptr) {
        for (const auto& l : server.lines(stream::err)) {
            if (l.find("Dirty page") == std::string::npos) std::printf("  | %s\n", l.c_str());
        }
    }
    server.stop();
    return f;
}

void report(const char* name, const figures& f, const std::string& drop_note) {
    std::printf("%-18s latency median %7.1f ms, p95 %8.1f ms, max %8.1f ms; %d unseen; %s\n", name,
                percentile(f.latencies_ms, 0.5), percentile(f.latencies_ms, 0.95),
                percentile(f.latencies_ms, 1.0), f.unseen,
                f.dropped_after_s >= 0 ? ("peer dropped after " +
                                          std::to_string(f.dropped_after_s).substr(0, 5) + " s")
                                             .c_str()
                                       : drop_note.c_str());
    std::fflush(stdout);
}

void sleep_unless(const std::atomic<bool>& stop, milliseconds total) {
    const auto end = clock_type::now() + total;
    while (!stop && clock_type::now() < end) std::this_thread::sleep_for(milliseconds(10));
}

// A viewer on an emulated link, reading all the time; once the run stops, how long it takes to
// show the last change (it gets the latest picture, not a queue of old ones).
struct remote_viewer {
    link_settings link;
    bool vanishes_after_first_frame = false;
    int updates = 0;
    double caught_up_s = -1;

    void operator()(const std::atomic<bool>& stop, const std::atomic<int>& last_drawn) {
        emulated_link emulated(link);
        const auto viewer = viewer_across(emulated);
        if (vanishes_after_first_frame) {
            viewer->wait_for_update(seconds(60));
            link_settings gone = link;
            gone.vanished = true;
            emulated.change(gone);
            sleep_unless(stop, seconds(120));
            return;
        }
        while (!stop && viewer->pump(milliseconds(50))) {
        }
        updates = viewer->updates();
        const auto end = clock_type::now();
        const int last = last_drawn.load();
        if (viewer->wait_until([&] { return change_index(viewer->pixel(100, 100)) >= last; },
                               seconds(120))) {
            caught_up_s = std::chrono::duration<double>(clock_type::now() - end).count();
        }
    }
};

}  // namespace
}  // namespace fbmirror::bench

int main(int argc, char** argv) {
    using namespace fbmirror::bench;
    const run_selection runs = select_runs(argc, argv);
    const std::vector<std::string>& server_args = runs.server_args;
    auto selected = [&runs](const std::string& name) { return runs.selected(name); };
    enter_namespace_or_exit("hostile_peers");
    fake_framebuffer fb(rgb565_screen(width, height));
    // Noise, for big updates, except a black box where the changes are drawn: change 0.
    std::vector<uint32_t> noise = noise_frame(width, height, 3);
    for (int y = 0; y < box; ++y) {
        for (int x = 0; x < box; ++x) noise[(100 + y) * width + 100 + x] = device_colour(0);
    }
    fb.set_frame(noise);
    std::printf("fbmirror on a fake %ux%u framebuffer of noise, %d viewers measuring, options:",
                width, height, healthy_viewers);
    for (const auto& a : server_args) std::printf(" %s", a.c_str());
    std::printf("%s\n", server_args.empty() ? " none (library defaults)" : "");

    if (selected("baseline")) {
        report("baseline", run(fb, server_args, seconds(10), [](const std::atomic<bool>&, const std::atomic<int>&) {}),
               "no peer");
    }
    if (selected("never-reads")) {
        // A small window, and a whole frame of noise asked for every 100 ms and never read: the
        // server's send buffer (several MiB on loopback) fills after a few frames.
        const figures f = run(fb, server_args, seconds(35), [](const std::atomic<bool>& stop, const std::atomic<int>&) {
            rfb_peer peer(5901, 4096);
            if (!peer.handshake()) return;
            while (!stop && peer.send(rfb_message::update_request(false, 0, 0, width, height))) {
                sleep_unless(stop, milliseconds(100));
            }
            sleep_unless(stop, seconds(60));
        });
        report("never-reads", f, "peer never dropped");
    }
    if (selected("stuck-mid-message")) {
        const figures f = run(fb, server_args, seconds(30), [](const std::atomic<bool>& stop, const std::atomic<int>&) {
            rfb_peer peer;
            if (!peer.handshake()) return;
            peer.send(rfb_message::set_encodings(10, {0, 1}));
            sleep_unless(stop, seconds(60));
        });
        report("stuck-mid-message", f, "peer never dropped");
    }
    if (selected("trickle")) {
        // One more byte of a long SetEncodings every 5 s, for the whole run.
        const figures f = run(fb, server_args, seconds(45), [](const std::atomic<bool>& stop, const std::atomic<int>&) {
            rfb_peer peer;
            if (!peer.handshake()) return;
            peer.send(rfb_message::set_encodings(1000, {}));
            while (!stop) {
                sleep_unless(stop, seconds(5));
                if (!peer.send(std::string(1, '\0'))) return;
            }
        });
        report("trickle", f, "peer still connected at the end");
    }
    if (selected("silent-connects")) {
        // Ten connections a second that never speak, for 10 s, then all closed.
        const figures f = run(fb, server_args, seconds(15), [](const std::atomic<bool>& stop, const std::atomic<int>&) {
            std::vector<std::unique_ptr<rfb_peer>> peers;
            for (int i = 0; i < 100 && !stop; ++i) {
                peers.push_back(std::make_unique<rfb_peer>());
                sleep_unless(stop, milliseconds(100));
            }
        });
        report("silent-connects", f, "(100 peers, closed after 10 s)");
    }
    auto on_link = [&](const char* name, remote_viewer viewer, seconds duration) {
        if (!selected(name)) return;
        const figures f = run(fb, server_args, duration,
                              [&](const std::atomic<bool>& stop, const std::atomic<int>& last) {
                                  viewer(stop, last);
                              });
        report(name, f, viewer.vanishes_after_first_frame ? "peer never dropped" : "");
        if (!viewer.vanishes_after_first_frame) {
            std::printf("%-18s the viewer on the link: %d updates, showed the last change %s\n",
                        "", viewer.updates,
                        viewer.caught_up_s >= 0
                            ? (std::to_string(viewer.caught_up_s).substr(0, 5) + " s after the end")
                                  .c_str()
                            : "NEVER");
        }
    };
    link_settings mbit;
    mbit.bits_per_second = 1e6;
    mbit.delay = milliseconds(100);
    on_link("link-1mbit", {mbit}, seconds(30));
    link_settings modem;
    modem.bits_per_second = 256e3;
    modem.delay = milliseconds(100);
    on_link("link-256kbit", {modem}, seconds(40));
    link_settings wifi;
    wifi.bits_per_second = 20e6;
    wifi.delay = milliseconds(5);
    on_link("link-vanishes", {wifi, true}, seconds(40));
    return 0;
}
