// The network side of the service. fbmirror accepts the viewers' connections itself and hands the
// library one end of a socket pair per viewer; a relay thread moves the bytes between that pair and
// the viewer's TCP connection. The library's writes therefore never wait on a slow or vanished
// network (the relay takes them at memory speed and queues them), its threads never see a
// descriptor select() cannot hold, and connections that never get going are ended on time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fbmirror {

// One viewer's connection as the library's side sees it; shared by the relay and the library's
// record of the client, so either may go first.
class viewer_link {
public:
    // `wake_fd`: an eventfd the relay waits on, to hear of drop().
    viewer_link(std::string peer, int wake_fd) : peer_(std::move(peer)), wake_fd_(wake_fd) {}

    // The viewer's numeric address, for log lines.
    const std::string& peer() const { return peer_; }

    // The viewer has come through the handshake and asked for the screen.
    void mark_viewing() { viewing_ = true; }
    bool viewing() const { return viewing_; }

    // Blocks until the output queued for this viewer has gone onto the network, or the connection
    // has ended. A viewer that asks for updates faster than its link carries them waits here, so
    // the next update it gets is the picture of the moment its link is free: frames are skipped,
    // never queued behind each other.
    void wait_for_drained_output();

    // Asks the relay to end the connection, with `reason` in its log line. The library's own
    // threads then see the end of their stream and take the client down themselves.
    void drop(const std::string& reason);

    // Called by the relay.
    void set_queued(size_t bytes);
    void close();
    bool closed() const;
    // The reason drop() was given, once; empty when there is none.
    std::string take_drop_reason();

private:
    const std::string peer_;
    const int wake_fd_;
    std::atomic<bool> viewing_{false};
    std::string drop_reason_;
    mutable std::mutex mutex_;
    std::condition_variable drained_;
    size_t queued_ = 0;
    bool closed_ = false;
};

// Bounds on what a connection may do before the relay ends it.
struct relay_limits {
    // Connections served at once; more are refused with a log line.
    size_t max_viewers;
    // A peer that has sent nothing at all for this long.
    std::chrono::milliseconds silent;
    // A peer that has not asked for the screen (the end of the handshake) this long after it
    // connected.
    std::chrono::milliseconds handshake;
    // Output queued for a peer that takes none of it for this long: a viewer that stopped reading
    // or whose network vanished.
    std::chrono::milliseconds stalled;
};

// Hands a new connection to the library: `library_fd` is the library's end of the pair (its to
// close). Called on a thread of its own, which may block while the library starts the session.
using admit_function = void (*)(int library_fd, std::shared_ptr<viewer_link> link);

// How many viewers the process can serve at once with `fds_per_viewer` descriptors each, all
// below select()'s limit and within the process's descriptor limit.
size_t viewers_within_descriptor_limits(size_t wanted, size_t fds_per_viewer);

// Starts the relay thread, accepting on `listeners` (the service's listening sockets).
void start_relay(const std::vector<int>& listeners, const relay_limits& limits,
                 admit_function admit);

}  // namespace fbmirror
