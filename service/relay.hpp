// The network side of the service. fbmirror accepts the viewers' connections itself, and one relay
// thread serves them all with epoll, never blocking: it unwraps WebSocket and TLS, cuts what each
// viewer sends into whole messages (refusing the ones nothing may act on), and only then hands a
// viewer to the library, through one end of a socket pair, with nothing but plain RFB in it. So
// the library, which serves every viewer on one thread, never waits on a network, never meets
// half a message, and never sees a connection that has not said it is an RFB viewer; and the
// connections that never get going are shed or ended on time, without its help.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fbmirror {

class login_brake;
class tls_credentials;
struct connect_target;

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

    // Asks the relay to end the connection, with `reason` in its log line. The library then sees
    // the end of its stream and takes the client down itself.
    void drop(const std::string& reason);

    // Called by the relay.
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
    bool closed_ = false;
};

// Bounds on what a connection may do before the relay ends it.
struct relay_limits {
    // Viewers served at once (connections through their handshake); more are refused with a line.
    size_t max_viewers;
    // Connections still in their handshake at once; a new one beyond it sheds the oldest of them.
    size_t max_unfinished;
    // A peer that has sent nothing at all for this long.
    std::chrono::milliseconds silent;
    // A peer that has not asked for the screen (the end of the handshake) this long after it
    // connected.
    std::chrono::milliseconds handshake;
    // Output queued for a peer that takes none of it for this long (a viewer that stopped reading
    // or whose network vanished), or a message begun and not continued for this long.
    std::chrono::milliseconds stalled;
};

// What the relay needs to know of the service.
struct relay_setup {
    std::vector<int> listeners;  // the service's listening sockets
    relay_limits limits;
    // The library's protocol greeting ("RFB 003.008\n"): the relay says it for the library, so
    // that the library never waits to learn whether a connection is WebSocket.
    std::string greeting;
    bool password = false;  // the library asks viewers for a password
    // -tls: plain RFB viewers are offered VeNCrypt (X.509) alone, which the relay speaks and then
    // wraps the session in TLS; the library inside sees its own security type chosen.
    bool vencrypt = false;
    std::shared_ptr<const tls_credentials> tls;  // for wss://; none without a certificate
    login_brake* brake = nullptr;
    // Listening viewers and repeaters to connect out to, again whenever a connection fails or
    // ends, and the repeater ID said to each first (none: say nothing).
    std::vector<connect_target> connect;
    std::string repeater_id;
};

// The wait before the next try to reach a target that failed `failures` times in a row: 2 s,
// doubling up to 60 s, less up to a quarter at random (`jitter` in [0, 1)) so that many devices
// that lost the same network do not all come back at once.
std::chrono::milliseconds reconnect_delay(unsigned failures, double jitter);

// Hands a connection to the library: `library_fd` is the library's end of the pair (its to close).
// A group's `leader` is the relay's own client, which says no handshake: the library takes it as
// one that has. Called on the relay's thread: it must not block.
using admit_function = void (*)(int library_fd, std::shared_ptr<viewer_link> link, bool leader);

// What the relay asks of the library's thread for a viewer that comes to share its group's
// encoding (join) or leaves it for its own again (detach). Each is answered by a mark in the
// library's stream (server_stream): "join=ID" in the leader's where the viewer's first update of
// the group begins, "resume" in the viewer's own where its own updates begin again.
struct share_command {
    enum class kind { join, detach } what;
    uint64_t id = 0;  // names the viewer in the mark
    std::shared_ptr<viewer_link> viewer;
    std::shared_ptr<viewer_link> leader;  // join only
};
using share_function = void (*)(share_command command);

// Viewers and connections in their handshake that the process can hold at once, each with three
// descriptors, all below select()'s limit (the library's) and within the descriptor limit.
struct connection_caps {
    size_t viewers;
    size_t unfinished;
};
connection_caps caps_within_descriptor_limits(size_t viewers, size_t unfinished);

// Starts the relay thread.
void start_relay(relay_setup setup, admit_function admit, share_function share);

}  // namespace fbmirror
