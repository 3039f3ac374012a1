#include "service/relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "capture/ownership.hpp"
#include "service/client_stream.hpp"
#include "service/log.hpp"
#include "service/login_brake.hpp"
#include "service/options.hpp"
#include "service/server_stream.hpp"
#include "service/sharing.hpp"
#include "service/tls.hpp"
#include "service/websocket.hpp"

namespace fbmirror {

void viewer_link::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

bool viewer_link::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

void viewer_link::drop(const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || !drop_reason_.empty()) return;
        drop_reason_ = reason;
    }
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

std::string viewer_link::take_drop_reason() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(drop_reason_, std::string());
}

std::chrono::milliseconds reconnect_delay(unsigned failures, double jitter) {
    constexpr long first_ms = 2000, longest_ms = 60000;
    long delay = first_ms;
    for (unsigned i = 1; i < failures && delay < longest_ms; ++i) delay *= 2;
    delay = std::min(delay, longest_ms);
    return std::chrono::milliseconds(
        static_cast<long>(static_cast<double>(delay) * (1.0 - jitter / 4)));
}

connection_caps caps_within_descriptor_limits(size_t viewers, size_t unfinished) {
    // Listeners, the device, the standard streams, the log: what the process holds besides.
    constexpr size_t reserved = 32;
    constexpr size_t fds_per_connection = 3;  // the TCP connection and both ends of its pair
    size_t limit = FD_SETSIZE;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        limit = std::min<size_t>(limit, files.rlim_cur);
    }
    const size_t fit = limit > reserved ? (limit - reserved) / fds_per_connection : 0;
    // Viewers first; what is left, up to the wanted pool, for connections in their handshake.
    connection_caps caps{};
    caps.viewers = std::max<size_t>(1, std::min(viewers, fit > 1 ? fit - 1 : 1));
    caps.unfinished =
        std::max<size_t>(1, std::min(unfinished, fit > caps.viewers ? fit - caps.viewers : 1));
    return caps;
}

namespace {

using clock = std::chrono::steady_clock;

// Bytes of a viewer's messages held for the library at most: a longer message ends the
// connection, and the viewer is not read while this much waits.
constexpr size_t inbound_limit = 64 * 1024;
// One read from the library's end.
constexpr size_t chunk_bytes = 64 * 1024;
// Unsent bytes the kernel may hold for a viewer: more stay in the relay's queue, so the kernel
// never holds a long backlog that a later, newer picture would have to wait behind.
constexpr int kernel_unsent_limit = 64 * 1024;
// How long accepting pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds accept_pause{200};
// A browser speaks first (an HTTP request, or TLS's hello); an RFB viewer waits for the server.
// Silence this long means RFB.
constexpr std::chrono::milliseconds sniff_time{100};

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string numeric_address(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                    sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
        // An IPv4 viewer on the IPv6 listener reads better as the IPv4 address it is.
        if (std::strncmp(text, "::ffff:", 7) == 0 && std::strchr(text + 7, '.') != nullptr) {
            return text + 7;
        }
    }
    return text;
}

// A viewer's TCP connection: bounded time-outs for dead peers, no small-packet delay, and the
// kernel's own backlog kept short.
void tune_viewer_socket(int fd, std::chrono::milliseconds stalled) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    const int idle_s = 60, interval_s = 10, probes = 6;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    const auto user_timeout = static_cast<unsigned>(stalled.count());
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kernel_unsent_limit,
                 sizeof kernel_unsent_limit);
}

void append_be32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
}

std::string seconds_text(std::chrono::milliseconds limit) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(limit.count()) / 1000);
    return text;
}

// How a connection's bytes are wrapped on the network.
enum class wrapping {
    unknown,            // nothing heard yet: RFB, or a browser about to speak
    rfb,                // plain RFB
    websocket_request,  // a browser's HTTP request, not yet whole
    websocket,          // RFB inside WebSocket frames
};

struct connection {
    unique_fd net;      // the viewer's TCP connection
    unique_fd library;  // the relay's end of the pair the library holds the other end of
    std::shared_ptr<viewer_link> link;
    clock::time_point accepted;
    clock::time_point last_heard;
    bool heard_from = false;      // the viewer has sent at least one byte
    bool handed_over = false;     // the library has it
    bool library_closed = false;  // the library ended the session: send what it left, then close
    // The page closed the WebSocket: nothing more of it is read, and its closing frame goes out
    // once the library has sent all it was sending (closing_frame waits for that).
    bool viewer_closed = false;
    std::string closing_frame;

    wrapping wrap = wrapping::unknown;
    std::unique_ptr<tls_session> tls;
    std::string http_request;
    websocket_decoder frames;
    client_stream stream;

    std::vector<uint8_t> from_viewer;             // unwrapped, not yet cut into messages
    size_t discarding = 0;                        // bytes still to come of a message being dropped
    std::optional<clock::time_point> held_until;  // a password answer waits for its turn
    bool scale_noted = false;
    std::vector<char> to_library;        // whole messages, not yet taken by the library
    std::deque<size_t> message_lengths;  // of the messages in to_library
    size_t front_written = 0;            // bytes of the first of them the library has already
    size_t greeting_left = 0;            // bytes of the library's own greeting, not passed on

    std::deque<std::vector<char>> outbound;  // for the network, not yet taken by it
    size_t outbound_offset = 0;              // bytes of outbound.front() already sent
    size_t outbound_bytes = 0;
    clock::time_point last_progress;  // of the output, while some is queued
    uint64_t acked = 0;               // bytes the viewer had acknowledged when last looked
    std::string ended;                // why the relay ends it; empty while it runs
    size_t key = 0;                   // names it in epoll's events
    uint32_t net_events = 0;          // what epoll waits for on each descriptor now
    uint32_t library_events = 0;

    // Made by connecting out to a target (its index in relay_setup::connect), not accepted.
    std::optional<size_t> target;
    bool connecting = false;  // its connect() has not completed yet

    // What the library sends it, read as messages from the end of the handshake on (none
    // before, and none once it could not be read: then it passes as it comes and is never shared).
    std::optional<server_stream> parse;
    std::vector<uint8_t> from_library;  // the head of a part not yet whole

    // Sharing its group's encoding (see struct group).
    struct group* sharing = nullptr;  // a member: it gets the group's updates
    struct group* joining = nullptr;  // asked to join: its requests wait for the group
    bool resuming = false;            // it left: its own updates start again at "resume"
    bool own_muted = false;           // from "joined" to "resume": its own client's bytes dropped
    bool own_asked = false;           // a request given to its own client not yet answered
    bool wants = false;               // a request of it that its group has not answered yet
    bool last_was_request = false;    // the last message given to the library asked for the screen
    std::deque<std::shared_ptr<const std::string>> held;  // group updates it has not asked for
    clock::time_point share_after{};                      // it shares again no sooner
    std::optional<std::optional<share_key>> share;  // its key, cached; reset by a new format or list

    connection(bool password, bool vencrypt) : stream(password, vencrypt) {}
    bool in_handshake() const { return !link->viewing(); }
};

// Viewers that share one encoding of each update (service/sharing.hpp). The relay's own client of
// the library (the leader) asks for the screen as its members do, and each update the library
// encodes for it goes to every member that asked. A viewer joins where its own client has sent it
// what the group's next update does not (the library's thread decides, and says where with a
// mark); one that falls behind, or asks for anything else, leaves for its own client again, which
// sends it what changed meanwhile. Tight's zlib streams are started anew at each join, and at each
// leave for the viewer's own, and its decoder told to reset them: what a viewer's decoder holds
// always matches the encoder whose bytes it gets.
struct group {
    share_key key;
    unique_fd library;
    std::shared_ptr<viewer_link> link;
    size_t epoll_key = 0;
    uint32_t events = 0;
    size_t greeting_left = 0;
    server_stream parse;
    std::vector<uint8_t> from_library;
    std::string message;  // the part of the message being read
    std::vector<char> to_library;
    bool asked = false;  // its request is not answered yet
    std::vector<connection*> members;
    std::vector<connection*> joiners;
    bool ended = false;
};

// What an epoll event is about: a listener, the wake-up of drop(), or one side of a connection.
enum class side : uint64_t { listener, wake, net, library };

uint64_t event_key(size_t index_or_zero, side which) {
    return static_cast<uint64_t>(index_or_zero) << 2 | static_cast<uint64_t>(which);
}

// What the relay knows of one target of -connect.
struct target_state {
    connect_target where;
    std::string name;           // HOST:PORT, for log lines
    unsigned failures = 0;      // in a row
    bool said_failing = false;  // the line for the first failure is out
    bool ever_connected = false;
    bool live = false;  // a connection to it is open or being made
    clock::time_point next_try{};
    clock::time_point connected_at{};
    // Name resolution runs on a thread of its own (getaddrinfo() blocks); its result lands here.
    struct resolution {
        std::mutex mutex;
        bool done = false;
        std::vector<sockaddr_storage> addresses;
        std::string error;
    };
    std::shared_ptr<resolution> resolving;
    std::vector<sockaddr_storage> addresses;
    size_t address_at = 0;
};

// A connection that lasted this long was a good one: the next failure starts the back-off anew.
constexpr std::chrono::seconds lasting_connection{30};
// A connect() that has not completed by then has failed.
constexpr std::chrono::seconds connect_timeout{10};

class relay {
public:
    relay(relay_setup setup, admit_function admit, share_function share)
        : setup_(std::move(setup)),
          limits_(setup_.limits),
          admit_(admit),
          share_(share),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        for (const connect_target& t : setup_.connect) {
            target_state state;
            state.where = t;
            state.name = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) +
                         ":" + std::to_string(t.port);
            targets_.push_back(std::move(state));
        }
    }

    void run() {
        epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll_.valid()) {
            log::errf(log::priority::err, "fbmirror: relay: epoll_create1: %s",
                      std::strerror(errno));
            log::exit(1);
        }
        watch_listeners(true);
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.u64 = event_key(0, side::wake);
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &wake);
        std::vector<epoll_event> events(256);
        for (;;) {
            const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                                       next_timeout_ms());
            if (n < 0 && errno != EINTR) {
                log::errf(log::priority::err, "fbmirror: relay: epoll_wait: %s",
                          std::strerror(errno));
                ::usleep(100000);
                continue;
            }
            const auto now = clock::now();
            if (accept_paused_ && now >= accept_paused_until_) watch_listeners(true);
            for (int i = 0; i < n; ++i) {
                const uint64_t key = events[i].data.u64;
                const auto which = static_cast<side>(key & 3);
                const auto index = static_cast<size_t>(key >> 2);
                if (which == side::listener) {
                    accept_all(setup_.listeners[index], now);
                    continue;
                }
                if (which == side::wake) {
                    uint64_t count = 0;
                    (void)!::read(wake_.get(), &count, sizeof count);
                    continue;
                }
                const auto found = by_key_.find(index);
                if (found != by_key_.end()) {
                    serve(*found->second, which, events[i].events, now);
                } else if (const auto g = groups_by_key_.find(index); g != groups_by_key_.end()) {
                    serve_group(*g->second, events[i].events, now);
                }  // else ended earlier in this round
            }
            for (auto& c : open_) {
                on_time(*c, now);
                watch(*c);
            }
            open_.remove_if([this, now](const std::unique_ptr<connection>& c) {
                if (!finish(*c)) return false;
                if (c->target) target_ended(targets_[*c->target], *c, now);
                forget_group(*c);
                by_key_.erase(c->key);
                return true;
            });
            for (auto& g : groups_) {
                if (!g->ended && !g->link->take_drop_reason().empty()) end_group(*g, now);
                watch_group(*g);
            }
            groups_.remove_if([this](const std::unique_ptr<group>& g) {
                if (!g->ended) return false;
                groups_by_key_.erase(g->epoll_key);
                g->link->close();
                return true;
            });
            serve_targets(now);
        }
    }

private:
    void watch_listeners(bool on) {
        for (size_t i = 0; i < setup_.listeners.size(); ++i) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = event_key(i, side::listener);
            ::epoll_ctl(epoll_.get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, setup_.listeners[i], &e);
        }
        accept_paused_ = !on;
    }

    // Tells epoll what each side of `c` waits for now, where that changed.
    void watch(connection& c) {
        if (!c.ended.empty()) return;
        uint32_t net = 0, lib = 0;
        if (c.connecting) {
            update(c.net.get(), c.key, side::net, c.net_events, EPOLLOUT);
            return;
        }
        if (!c.library_closed && !c.viewer_closed &&
            c.from_viewer.size() + c.to_library.size() < inbound_limit) {
            net |= EPOLLIN;
        }
        if (c.outbound_bytes > 0) net |= EPOLLOUT;
        if (!c.library_closed) lib |= EPOLLIN;
        if (may_write_library(c)) lib |= EPOLLOUT;
        update(c.net.get(), c.key, side::net, c.net_events, net);
        if (c.library.valid()) update(c.library.get(), c.key, side::library, c.library_events, lib);
    }

    void update(int fd, size_t key, side which, uint32_t& registered, uint32_t wanted) {
        if (registered == wanted) return;
        epoll_event e{};
        e.events = wanted;
        e.data.u64 = event_key(key, which);
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &e);
        registered = wanted;
    }

    // A viewer's messages wait while output is queued for it: the update it asks for next is
    // made once its link is free, so it gets the picture of that moment, and frames are skipped,
    // never queued behind each other.
    static bool may_write_library(const connection& c) {
        if (!c.library.valid() || c.library_closed || c.viewer_closed || c.to_library.empty() ||
            c.resuming) {
            return false;
        }
        // Never half a message: the library would wait for the rest with everyone else.
        return c.front_written > 0 || c.stream.phase() != client_phase::normal ||
               c.outbound_bytes == 0;
    }

    // Milliseconds until the nearest limit runs out, or -1 (wait for traffic only).
    int next_timeout_ms() const {
        auto nearest = clock::time_point::max();
        if (accept_paused_) nearest = accept_paused_until_;
        for (const target_state& t : targets_) {
            if (!t.live) nearest = std::min(nearest, t.next_try);
        }
        for (const auto& c : open_) {
            if (c->wrap == wrapping::unknown) nearest = std::min(nearest, c->accepted + sniff_time);
            if (c->connecting) nearest = std::min(nearest, c->accepted + connect_timeout);
            if (!c->heard_from) nearest = std::min(nearest, c->accepted + limits_.silent);
            if (c->in_handshake()) nearest = std::min(nearest, c->accepted + limits_.handshake);
            if (c->outbound_bytes > 0) {
                nearest = std::min(nearest, c->last_progress + limits_.stalled);
            }
            if (!c->from_viewer.empty() || c->discarding > 0) {
                nearest = std::min(nearest, c->last_heard + limits_.stalled);
            }
            if (c->held_until) nearest = std::min(nearest, *c->held_until);
        }
        if (nearest == clock::time_point::max()) return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(nearest - clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
    }

    size_t count_open(bool handshaking) const {
        size_t count = 0;
        for (const auto& c : open_) {
            if (c->ended.empty() && c->in_handshake() == handshaking) ++count;
        }
        return count;
    }

    // Room for one more connection in its handshake: the oldest one still in it goes.
    void shed_oldest_unfinished() {
        for (auto& c : open_) {
            if (!c->ended.empty() || !c->in_handshake() || c->target) continue;
            end(*c,
                std::to_string(limits_.max_unfinished) +
                    " connections are in their handshake, the most held at once",
                "dropped the unfinished connection from");
            return;
        }
    }

    void accept_all(int listener, clock::time_point now) {
        for (;;) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    log::errf(log::priority::err, "fbmirror: cannot accept a viewer: %s",
                              std::strerror(errno));
                    watch_listeners(false);
                    accept_paused_until_ = now + accept_pause;
                }
                return;  // EAGAIN: all taken; others: the peer gave up before it was taken
            }
            unique_fd net(fd);
            const std::string peer = numeric_address(address);
            if (count_open(true) >= limits_.max_unfinished) shed_oldest_unfinished();
            tune_viewer_socket(net.get(), limits_.stalled);
            log::library(log::priority::info, "Got connection from client " + peer);

            watch(add_connection(std::move(net), peer, now));
        }
    }

    // A connection to serve from now on, on `net`, with the viewer at `peer`.
    connection& add_connection(unique_fd net, const std::string& peer, clock::time_point now) {
        auto c = std::make_unique<connection>(setup_.password, setup_.vencrypt);
        c->net = std::move(net);
        c->link = std::make_shared<viewer_link>(peer, wake_.get());
        c->accepted = now;
        c->last_heard = now;
        c->key = next_key_++;
        epoll_event e{};
        e.data.u64 = event_key(c->key, side::net);
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->net.get(), &e);
        connection& added = *c;
        by_key_[c->key] = c.get();
        open_.push_back(std::move(c));
        return added;
    }

    void serve(connection& c, side which, uint32_t events, clock::time_point now) {
        if (!c.ended.empty()) return;
        if (c.connecting) {
            if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) connected(c, now);
            return;
        }
        const bool readable = (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
        const bool writable = (events & EPOLLOUT) != 0;
        if (which == side::net) {
            if (readable) read_viewer(c, now);
            if (c.ended.empty() && writable) write_viewer(c, now);
        } else {
            if (readable) read_library(c, now);
            if (c.ended.empty() && writable) write_library(c);
        }
        // What the viewer sent goes on to the library at once, its output out at once.
        if (c.ended.empty() && may_write_library(c)) write_library(c);
        if (c.ended.empty() && c.outbound_bytes > 0) write_viewer(c, now);
    }

    // Ends `c` with a line: "fbmirror: dropped the viewer at PEER: REASON" by default.
    void end(connection& c, const std::string& reason, const char* what = "dropped the viewer at") {
        if (!c.ended.empty()) return;
        c.ended = reason;
        log::errf(log::priority::warning, "fbmirror: %s %s: %s", what, c.link->peer().c_str(),
                  reason.c_str());
    }

    // Ends `c` without a line: the viewer went away, as viewers do.
    static void gone(connection& c) {
        if (c.ended.empty()) c.ended = "gone";
    }

    void read_viewer(connection& c, clock::time_point now) {
        uint8_t buffer[16 * 1024];
        while (c.ended.empty() && c.from_viewer.size() + c.to_library.size() < inbound_limit) {
            const ssize_t n = ::recv(c.net.get(), buffer, sizeof buffer, 0);
            if (n > 0) {
                c.heard_from = true;
                c.last_heard = now;
                unwrap(c, buffer, static_cast<size_t>(n), now);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // An ordinary close or a reset: the library hears of it by the end of its stream.
            gone(c);
            return;
        }
        if (c.ended.empty()) cut_messages(c, now);
    }

    // The network's bytes, less TLS and WebSocket, onto from_viewer.
    void unwrap(connection& c, const uint8_t* data, size_t size, clock::time_point now) {
        if (c.viewer_closed) return;  // nothing it sends after its closing frame counts
        if (c.wrap == wrapping::unknown) {
            if (data[0] == 0x16) {  // a TLS handshake record: wss://
                if (!setup_.tls) {
                    end(c, "it asked for TLS, and the server has no certificate (-sslcertfile)");
                    return;
                }
                c.tls = std::make_unique<tls_session>(*setup_.tls);
                c.wrap = wrapping::websocket_request;
            } else if (data[0] == 'G') {
                c.wrap = wrapping::websocket_request;
            } else {
                start_rfb(c, now);
            }
        }
        std::vector<uint8_t> plain;
        if (c.tls) {
            const bool ok = c.tls->receive(data, size, plain);
            queue_output(c, c.tls->take_output(), now);
            if (!ok) {
                if (c.tls->error() == "closed") {
                    gone(c);
                } else {
                    end(c, c.tls->error());
                }
                return;
            }
            data = plain.data();
            size = plain.size();
        }
        if (c.wrap == wrapping::websocket_request) {
            const size_t had = c.http_request.size();
            c.http_request.append(reinterpret_cast<const char*>(data), size);
            const size_t head_end = c.http_request.find("\r\n\r\n");
            if (head_end == std::string::npos) {
                if (c.http_request.size() > websocket_request_limit) {
                    end(c, "its HTTP request is longer than " +
                               std::to_string(websocket_request_limit) + " bytes");
                }
                return;
            }
            const size_t used = head_end + 4 - had;  // of this call's bytes
            if (setup_.vencrypt && !c.tls) {
                send_wrapped(c, "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n", now, false);
                c.library_closed = true;
                log::errf(log::priority::warning,
                          "fbmirror: dropped the viewer at %s: it asked for WebSocket without TLS, "
                          "and -tls serves only encrypted connections",
                          c.link->peer().c_str());
                return;
            }
            // Inside wss:// the session is encrypted already: the library's own security types.
            c.stream = client_stream(setup_.password);
            const websocket_upgrade upgrade =
                answer_upgrade(c.http_request.substr(0, head_end + 4));
            if (!upgrade.refusal.empty()) {
                send_wrapped(c, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n", now,
                             false);
                c.library_closed = true;  // nothing more: close once that is out
                log::errf(log::priority::warning, "fbmirror: dropped the viewer at %s: %s",
                          c.link->peer().c_str(), upgrade.refusal.c_str());
                return;
            }
            send_wrapped(c, upgrade.response, now, false);
            c.wrap = wrapping::websocket;
            c.http_request.clear();
            c.http_request.shrink_to_fit();
            start_rfb(c, now);
            data += used;
            size -= used;
        }
        if (c.wrap == wrapping::websocket) {
            std::vector<char> reply;
            const auto status = c.frames.feed(data, size, c.from_viewer, reply);
            if (status == websocket_decoder::status::closed) {
                close_after_library(c, std::string(reply.begin(), reply.end()), now);
                return;
            }
            if (!reply.empty())
                send_wrapped(c, std::string(reply.begin(), reply.end()), now, false);
            if (status == websocket_decoder::status::failed) end(c, c.frames.error());
            return;
        }
        c.from_viewer.insert(c.from_viewer.end(), data, data + size);
    }

    // The page closed the WebSocket. What the library is in the middle of sending (the update the
    // tab asked for, on a slow link or from a slow library mostly still to come) goes out first,
    // then `reply` (the closing frame), then the connection ends: the library hears of the end
    // through its input, which it reads only between updates, and closes its end when it has.
    // The messages it has not been handed yet are dropped.
    void close_after_library(connection& c, std::string reply, clock::time_point now) {
        c.viewer_closed = true;
        c.from_viewer.clear();
        c.discarding = 0;
        c.held_until.reset();
        c.to_library.clear();
        c.message_lengths.clear();
        c.front_written = 0;
        if (c.library.valid() && !c.library_closed) {
            c.closing_frame = std::move(reply);
            ::shutdown(c.library.get(), SHUT_WR);
            return;
        }
        send_wrapped(c, reply, now, false);
        c.library_closed = true;
    }

    // RFB begins: the server's greeting, said for the library.
    void start_rfb(connection& c, clock::time_point now) {
        if (c.wrap == wrapping::unknown) c.wrap = wrapping::rfb;
        send_wrapped(c, setup_.greeting, now, true);
    }

    // Sends `bytes` the way the connection is wrapped: in a WebSocket frame once it speaks
    // WebSocket (`framed`), through TLS where it has it.
    void send_wrapped(connection& c, const std::string& bytes, clock::time_point now, bool framed) {
        std::vector<char> out;
        if (framed && c.wrap == wrapping::websocket) {
            websocket_frame(bytes.data(), bytes.size(), out);
        } else {
            out.assign(bytes.begin(), bytes.end());
        }
        if (c.tls) {
            if (!c.tls->send(out.data(), out.size())) {
                end(c, c.tls->error());
                return;
            }
            out = c.tls->take_output();
        }
        queue_output(c, std::move(out), now);
    }

    void queue_output(connection& c, std::vector<char> bytes, clock::time_point now) {
        if (bytes.empty()) return;
        if (c.outbound_bytes == 0) c.last_progress = now;
        c.outbound_bytes += bytes.size();
        c.outbound.push_back(std::move(bytes));
    }

    // Whole messages from from_viewer onto to_library, as the protocol allows.
    void cut_messages(connection& c, clock::time_point now) {
        using action = message_cut::action;
        size_t at = 0;
        while (c.ended.empty()) {
            const uint8_t* data = c.from_viewer.data() + at;
            const size_t size = c.from_viewer.size() - at;
            if (c.discarding > 0) {
                const size_t n = std::min(c.discarding, size);
                at += n;
                c.discarding -= n;
                if (c.discarding > 0) break;
                continue;
            }
            const message_cut cut = c.stream.cut(data, size);
            if (cut.what == action::incomplete) {
                if (size >= inbound_limit) {
                    end(c, "it sent a message longer than " + std::to_string(inbound_limit) +
                               " bytes");
                }
                break;
            }
            if (cut.what == action::refuse) {
                end(c, cut.reason);
                break;
            }
            if (c.stream.phase() == client_phase::auth_response && setup_.brake != nullptr) {
                const auto turn = setup_.brake->turn(c.link->peer(), now);
                if (turn > now) {
                    c.held_until = turn;
                    break;
                }
                c.held_until.reset();
                setup_.brake->take_turn(c.link->peer(), now);
            }
            const size_t length = std::min(cut.length, size);
            const bool initialising = c.stream.phase() == client_phase::client_init;
            const client_event event = c.stream.take(data, length);
            // The library's ServerInit is next in its stream: from there on it is read.
            if (initialising && c.stream.phase() == client_phase::normal) c.parse.emplace(true);
            const bool normal = !initialising && c.stream.phase() == client_phase::normal;
            if (normal && cut.what == action::forward && shares_message(c, data, now)) {
                // The group's to answer.
            } else if (event == client_event::encodings_given) {
                // What the library gets instead (client_stream::encodings_for_library()).
            } else if (cut.what == action::forward) {
                c.to_library.insert(c.to_library.end(), data, data + length);
                c.message_lengths.push_back(length);
                if (normal) c.last_was_request = data[0] == 3 && whole_screen(c, data);
            } else {
                c.discarding = cut.length - length;
            }
            at += length;
            on_event(c, event, now);
            if (event == client_event::tls_begins && c.ended.empty()) {
                // What came after the subtype is TLS already.
                std::vector<uint8_t> rest(c.from_viewer.begin() + static_cast<std::ptrdiff_t>(at),
                                          c.from_viewer.end());
                c.from_viewer.clear();
                at = 0;
                if (!rest.empty()) {
                    std::vector<uint8_t> plain;
                    const bool ok = c.tls->receive(rest.data(), rest.size(), plain);
                    queue_output(c, c.tls->take_output(), now);
                    if (!ok) {
                        end(c, c.tls->error());
                        return;
                    }
                    c.from_viewer = std::move(plain);
                }
            }
        }
        c.from_viewer.erase(c.from_viewer.begin(),
                            c.from_viewer.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void on_event(connection& c, client_event event, clock::time_point now) {
        switch (event) {
            case client_event::version_given:
                if (c.stream.vencrypts() && c.stream.minor_version() < 7) {
                    // RFB 3.3 lets the server name one type, and none of them is encrypted.
                    const std::string reason = "this server takes only VeNCrypt (RFB 3.7 or later)";
                    std::string failure(4, '\0');
                    append_be32(failure, static_cast<uint32_t>(reason.size()));
                    send_wrapped(c, failure + reason, now, true);
                    c.library_closed = true;
                    log::errf(log::priority::warning,
                              "fbmirror: dropped the viewer at %s: it speaks RFB 3.3, which cannot "
                              "take TLS",
                              c.link->peer().c_str());
                    break;
                }
                hand_over(c);
                if (c.stream.vencrypts()) {
                    // The library's list of its one security type is not passed on: VeNCrypt is
                    // offered instead.
                    c.greeting_left += 2;
                    send_wrapped(c, std::string{1, static_cast<char>(vencrypt_type)}, now, true);
                }
                break;
            case client_event::vencrypt_chosen:
                send_wrapped(c, std::string{0, 2}, now, true);  // VeNCrypt 0.2
                break;
            case client_event::vencrypt_agreed: {
                std::string subtypes{0, 1};  // the version is fine; one subtype
                append_be32(subtypes, setup_.password ? vencrypt_x509_vnc : vencrypt_x509_none);
                send_wrapped(c, subtypes, now, true);
                break;
            }
            case client_event::tls_begins:
                send_wrapped(c, std::string{1}, now, true);  // accepted: TLS begins
                c.tls = std::make_unique<tls_session>(*setup_.tls);
                // The library chose its own type (a password or none): it hears that it was taken.
                c.to_library.push_back(setup_.password ? 2 : 1);
                c.message_lengths.push_back(1);
                break;
            case client_event::update_requested:
                if (c.link->viewing()) break;
                if (count_open(false) >= limits_.max_viewers) {
                    end(c,
                        std::to_string(count_open(false)) +
                            " viewers are connected, the most served at once",
                        "refused a viewer from");
                    break;
                }
                c.link->mark_viewing();
                break;
            case client_event::scale_refused:
                if (!c.scale_noted) {
                    log::errf(
                        log::priority::info,
                        "fbmirror: the viewer at %s asked for a scaled screen: it is served at "
                        "the screen's own size",
                        c.link->peer().c_str());
                    c.scale_noted = true;
                }
                break;
            case client_event::encodings_given:
            case client_event::format_given:
                c.share.reset();
                if (auto encodings = c.stream.encodings_for_library()) {
                    c.to_library.insert(c.to_library.end(), encodings->begin(), encodings->end());
                    c.message_lengths.push_back(encodings->size());
                }
                break;
            case client_event::auth_answered:
            case client_event::none:
                break;
        }
        (void)now;
    }

    // The viewer has said it speaks RFB: the library takes it now, through a socket pair.
    void hand_over(connection& c) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            end(c, std::string("socketpair: ") + std::strerror(errno));
            return;
        }
        unique_fd ours(pair[0]);
        unique_fd theirs(pair[1]);
        // The library waits on its descriptors with select(), which cannot hold higher ones.
        if (theirs.get() >= FD_SETSIZE || !set_nonblocking(ours.get())) {
            end(c, "out of low descriptors");
            return;
        }
        c.library = std::move(ours);
        c.greeting_left = setup_.greeting.size();
        c.handed_over = true;
        epoll_event e{};
        e.data.u64 = event_key(c.key, side::library);
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c.library.get(), &e);
        c.library_events = 0;
        admit_(theirs.release(), c.link, false);
    }

    void write_library(connection& c) {
        while (may_write_library(c)) {
            const ssize_t n =
                ::send(c.library.get(), c.to_library.data(), c.to_library.size(), MSG_NOSIGNAL);
            if (n > 0) {
                c.to_library.erase(c.to_library.begin(), c.to_library.begin() + n);
                c.front_written += static_cast<size_t>(n);
                while (!c.message_lengths.empty() && c.front_written >= c.message_lengths.front()) {
                    c.front_written -= c.message_lengths.front();
                    c.message_lengths.pop_front();
                }
                if (c.to_library.empty()) maybe_share(c, clock::now());
                if (!may_write_library(c)) return;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            c.library_closed = true;
            c.to_library.clear();
            c.message_lengths.clear();
            c.front_written = 0;
            return;
        }
    }

    void read_library(connection& c, clock::time_point now) {
        for (;;) {
            const ssize_t n = ::recv(c.library.get(), chunk_.data(), chunk_.size(), 0);
            if (n > 0) {
                const char* data = chunk_.data();
                size_t size = static_cast<size_t>(n);
                // The greeting went out already, said by the relay.
                const size_t skip = std::min(c.greeting_left, size);
                c.greeting_left -= skip;
                data += skip;
                size -= skip;
                if (size > 0) from_own(c, data, size, now);
                if (!c.ended.empty()) return;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // The library has ended the session: what it sent last (a reason, a refusal) still
            // goes out, then the connection closes.
            c.library_closed = true;
            c.library.reset();
            if (!c.closing_frame.empty()) {
                send_wrapped(c, std::exchange(c.closing_frame, std::string()), now, false);
            }
            return;
        }
    }

    void write_viewer(connection& c, clock::time_point now) {
        while (!c.outbound.empty()) {
            const std::vector<char>& front = c.outbound.front();
            const ssize_t n = ::send(c.net.get(), front.data() + c.outbound_offset,
                                     front.size() - c.outbound_offset, MSG_NOSIGNAL);
            if (n > 0) {
                c.last_progress = now;
                c.outbound_offset += static_cast<size_t>(n);
                c.outbound_bytes -= static_cast<size_t>(n);
                if (c.outbound_offset == front.size()) {
                    c.outbound.pop_front();
                    c.outbound_offset = 0;
                }
                if (c.outbound_bytes == 0 && c.sharing && c.wants && !c.held.empty()) {
                    deliver_held(c, now);
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The kernel holds all it takes: what the viewer acknowledges from here on is
                // its progress (kernel_sent_more()).
                tcp_info info{};
                socklen_t length = sizeof info;
                if (::getsockopt(c.net.get(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
                    c.acked = info.tcpi_bytes_acked;
                }
                break;
            }
            gone(c);
            return;
        }
    }

    // The bounds in time, and what waited for a moment.
    void on_time(connection& c, clock::time_point now) {
        if (!c.ended.empty()) return;
        if (std::string reason = c.link->take_drop_reason(); !reason.empty()) {
            end(c, reason);
            return;
        }
        if (c.connecting) {
            if (now - c.accepted >= connect_timeout) next_address(c, "no answer", now);
            return;
        }
        if (c.wrap == wrapping::unknown && now - c.accepted >= sniff_time) start_rfb(c, now);
        if (c.held_until && now >= *c.held_until) {
            cut_messages(c, now);
            if (c.ended.empty() && may_write_library(c)) write_library(c);
        }
        if (c.ended.empty() && c.outbound_bytes > 0) write_viewer(c, now);
        if (!c.ended.empty()) return;
        if (!c.heard_from && now - c.accepted >= limits_.silent) {
            end(c, "it sent nothing for " + seconds_text(limits_.silent) + " s");
        } else if (c.in_handshake() && now - c.accepted >= limits_.handshake) {
            end(c,
                "it did not finish its handshake within " + seconds_text(limits_.handshake) + " s");
        } else if (c.outbound_bytes > 0 && now - c.last_progress >= limits_.stalled &&
                   !kernel_sent_more(c, now)) {
            end(c, "it took none of its updates for " + seconds_text(limits_.stalled) + " s");
        } else if ((!c.from_viewer.empty() || c.discarding > 0) && !c.held_until &&
                   now - c.last_heard >= limits_.stalled) {
            end(c, "it stopped in the middle of a message for " + seconds_text(limits_.stalled) +
                       " s");
        }
    }

    // On a link slower than the kernel's own queue drains in a wait (or one that lost packets and
    // waits to send them again), the relay may hand the kernel nothing for a while although the
    // viewer is taking its bytes: what the viewer acknowledged since, or its answer within the
    // wait with room in its window, is progress too. A viewer that stopped reading answers with
    // no room; one whose network vanished does not answer at all.
    bool kernel_sent_more(connection& c, clock::time_point now) const {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(c.net.get(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
        const bool acked_more = info.tcpi_bytes_acked > c.acked;
        const bool answering =
            info.tcpi_last_ack_recv < static_cast<uint32_t>(limits_.stalled.count()) &&
            info.tcpi_snd_wnd > 0;
        c.acked = info.tcpi_bytes_acked;
        if (!acked_more && !answering) return false;
        c.last_progress = now;
        return true;
    }

    // Closes what has ended; true when the connection is done with.
    static bool finish(connection& c) {
        const bool flushed = c.library_closed && c.outbound_bytes == 0;
        if (c.ended.empty() && !flushed) return false;
        // Closing our end of the pair is how the library learns that the viewer has gone.
        c.library.reset();
        c.net.reset();
        c.link->close();
        return true;
    }

    // --- viewers that share an encoding (struct group) ---

    // An incremental request for all of the screen, as a viewer that follows it asks.
    static bool whole_screen(const connection& c, const uint8_t* message) {
        const update_request r = read_update_request(message);
        return r.incremental && r.x == 0 && r.y == 0 && c.parse && r.w >= c.parse->width() &&
               r.h >= c.parse->height();
    }

    // A viewer's message in its normal phase, before it goes to the library: true when it is
    // the group's to answer.
    bool shares_message(connection& c, const uint8_t* data, clock::time_point now) {
        if (data[0] != 3) {
            // Anything else is its own client's: a new format, new encodings, a resize.
            if (c.sharing || c.joining) leave(c, now);
            return false;
        }
        if (!c.sharing && !c.joining) {
            if (!c.resuming) c.own_asked = true;
            return false;
        }
        if (!whole_screen(c, data)) {
            leave(c, now);
            return false;
        }
        c.wants = true;
        if (c.sharing) {
            if (!c.held.empty() && c.outbound_bytes == 0) deliver_held(c, now);
            ask(*c.sharing);
        }
        return true;
    }

    const std::optional<share_key>& key_of(connection& c) {
        if (!c.share) c.share = share_key_of(c.stream.pixel_format(), c.stream.library_encodings());
        return *c.share;
    }

    bool may_share(connection& c, clock::time_point now) {
        return c.ended.empty() && c.parse && !c.parse->failed() && !c.sharing && !c.joining &&
               !c.resuming && !c.library_closed && c.link->viewing() && now >= c.share_after &&
               key_of(c).has_value();
    }

    // Its last request is with its own client now, nothing else waits: it joins the group of
    // viewers that ask for the same, the first two of them making one.
    void maybe_share(connection& c, clock::time_point now) {
        if (!c.last_was_request || !may_share(c, now)) return;
        const share_key& key = *key_of(c);
        group* g = nullptr;
        for (auto& each : groups_) {
            if (!each->ended && each->key.key == key.key) g = each.get();
        }
        if (g == nullptr) {
            bool another = false;
            for (auto& other : open_) {
                if (other.get() != &c && other->last_was_request && may_share(*other, now) &&
                    key_of(*other)->key == key.key) {
                    another = true;
                    break;
                }
            }
            if (!another || (g = start_group(key)) == nullptr) return;
        }
        c.joining = g;
        g->joiners.push_back(&c);
        share_({share_command::kind::join, c.key, c.link, g->link});
        ask(*g);
    }

    group* start_group(const share_key& key) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
        unique_fd ours(pair[0]);
        unique_fd theirs(pair[1]);
        if (theirs.get() >= FD_SETSIZE || !set_nonblocking(ours.get())) return nullptr;
        auto g = std::make_unique<group>();
        g->key = key;
        g->library = std::move(ours);
        g->link = std::make_shared<viewer_link>("a group of viewers", wake_.get());
        g->link->mark_viewing();
        g->epoll_key = next_key_++;
        g->greeting_left = setup_.greeting.size();
        // It says its protocol version, which the library looks for, and asks for what its
        // members asked for.
        g->to_library.assign(setup_.greeting.begin(), setup_.greeting.end());
        g->to_library.insert(g->to_library.end(), key.leader_messages.begin(),
                             key.leader_messages.end());
        write_group(*g);
        epoll_event e{};
        e.data.u64 = event_key(g->epoll_key, side::library);
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, g->library.get(), &e);
        admit_(theirs.release(), g->link, true);
        group* made = g.get();
        log::errf(log::priority::info,
                  "fbmirror: viewers that ask for the same pixels and encoding share one "
                  "encoding of each update");
        groups_by_key_[made->epoll_key] = made;
        groups_.push_back(std::move(g));
        return made;
    }

    // The leader asks for the next update once a member or a viewer joining waits for one.
    void ask(group& g) {
        if (g.asked || g.ended) return;
        bool waited = !g.joiners.empty();
        for (const connection* m : g.members) waited = waited || (m->wants && m->held.empty());
        if (!waited) return;
        const std::vector<uint8_t> request = update_request_message({true, 0, 0, 0xffff, 0xffff});
        g.to_library.insert(g.to_library.end(), request.begin(), request.end());
        g.asked = true;
        write_group(g);
    }

    void deliver_held(connection& c, clock::time_point now) {
        const std::shared_ptr<const std::string> update = c.held.front();
        c.held.pop_front();
        c.wants = false;
        send_wrapped(c, *update, now, true);
    }

    // A member asked for something else, fell behind, or its group ended: its own client takes
    // it up again from the "resume" mark on.
    void leave(connection& c, clock::time_point now) {
        group* g = c.sharing ? c.sharing : c.joining;
        if (g == nullptr) return;
        remove_from(*g, c);
        c.held.clear();
        c.resuming = true;
        // One that falls behind would come back only to fall behind again.
        c.share_after = now + std::chrono::seconds(2);
        share_({share_command::kind::detach, c.key, c.link, nullptr});
    }

    void remove_from(group& g, connection& c) {
        auto drop = [&c](std::vector<connection*>& list) {
            list.erase(std::remove(list.begin(), list.end(), &c), list.end());
        };
        drop(g.members);
        drop(g.joiners);
        c.sharing = nullptr;
        c.joining = nullptr;
        if (g.members.empty() && g.joiners.empty()) g.ended = true;  // closed with the round
    }

    // The viewer's connection is done with: the library sees its own client end.
    void forget_group(connection& c) {
        if (group* g = c.sharing ? c.sharing : c.joining) remove_from(*g, c);
    }

    void end_group(group& g, clock::time_point now) {
        for (connection* m : std::vector<connection*>(g.members)) leave(*m, now);
        for (connection* j : std::vector<connection*>(g.joiners)) leave(*j, now);
        g.ended = true;
    }

    void watch_group(group& g) {
        if (g.ended) return;
        update(g.library.get(), g.epoll_key, side::library, g.events,
               EPOLLIN | (g.to_library.empty() ? 0u : uint32_t{EPOLLOUT}));
    }

    void write_group(group& g) {
        while (!g.to_library.empty()) {
            const ssize_t n =
                ::send(g.library.get(), g.to_library.data(), g.to_library.size(), MSG_NOSIGNAL);
            if (n > 0) {
                g.to_library.erase(g.to_library.begin(), g.to_library.begin() + n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            end_group(g, clock::now());
            return;
        }
    }

    void serve_group(group& g, uint32_t events, clock::time_point now) {
        if (g.ended) return;
        if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) read_group(g, now);
        if (!g.ended && (events & EPOLLOUT)) write_group(g);
    }

    void read_group(group& g, clock::time_point now) {
        for (;;) {
            const ssize_t n = ::recv(g.library.get(), chunk_.data(), chunk_.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                end_group(g, now);
                return;
            }
            const char* data = chunk_.data();
            size_t size = static_cast<size_t>(n);
            const size_t skip = std::min(g.greeting_left, size);
            g.greeting_left -= skip;
            g.from_library.insert(g.from_library.end(), data + skip, data + size);
            const bool read = read_messages(
                g.parse, g.from_library, [&](const uint8_t* bytes, size_t count) {
                    g.message.append(reinterpret_cast<const char*>(bytes), count);
                },
                [&](const server_stream::event& e) { on_group_event(g, e, now); });
            if (!read) {
                log::errf(log::priority::warning,
                          "fbmirror: cannot read the updates of a group of viewers: each is "
                          "served on its own again");
                end_group(g, now);
                return;
            }
            if (g.ended) return;
        }
    }

    void on_group_event(group& g, const server_stream::event& e, clock::time_point now) {
        using kind = server_stream::event::kind;
        if (g.ended) return;  // its last member left while it was read
        if (e.what == kind::other_end) {
            for (connection* m : g.members) send_wrapped(*m, g.message, now, true);
            g.message.clear();
        } else if (e.what == kind::update_end) {
            auto update = std::make_shared<const std::string>(std::move(g.message));
            g.message.clear();
            g.asked = false;
            std::vector<connection*> behind;
            for (connection* m : g.members) {
                m->held.push_back(update);
                if (m->wants && m->outbound_bytes == 0) {
                    deliver_held(*m, now);
                } else if (m->held.size() > 1) {
                    behind.push_back(m);
                }
            }
            for (connection* m : behind) {
                log::errf(log::priority::debug,
                          "fbmirror: the viewer at %s fell behind its group: served on its own",
                          m->link->peer().c_str());
                leave(*m, now);
            }
            ask(g);
        } else if (e.what == kind::mark) {
            if (e.text.rfind("format=", 0) == 0) {
                g.parse.set_format(format_of_mark(e.text));
            } else if (e.text.rfind("join=", 0) == 0) {
                // The leader's streams start anew here, whether or not the viewer is still there
                // to join: every member's decoder is told.
                g.parse.reset_zlib_streams();
                joined(g, std::strtoull(e.text.c_str() + 5, nullptr, 10), now);
            }
        }
    }

    // The library's thread made the join: the viewer's own client has sent its last, and the
    // group's updates from here on are the viewer's.
    void joined(group& g, uint64_t id, clock::time_point now) {
        const auto found = by_key_.find(static_cast<size_t>(id));
        if (found == by_key_.end()) return;
        connection& c = *found->second;
        if (c.joining != &g || !c.ended.empty()) return;
        if (c.library.valid()) read_library(c, now);  // the last of its own
        if (c.joining != &g) return;
        c.joining = nullptr;
        g.joiners.erase(std::remove(g.joiners.begin(), g.joiners.end(), &c), g.joiners.end());
        c.sharing = &g;
        g.members.push_back(&c);
        // The request its own client had is the group's now.
        if (c.own_asked) c.wants = true;
        c.own_asked = false;
    }

    static stream_format format_of_mark(const std::string& text) {
        stream_format f;
        f.bytes_per_pixel = std::atoi(text.c_str() + 7);
        f.tight_24 = text.find(",24") != std::string::npos;
        return f;
    }

    // What the viewer's own client sent.
    void from_own(connection& c, const char* data, size_t size, clock::time_point now) {
        if (!c.parse || c.parse->failed()) {
            send_wrapped(c, std::string(data, size), now, true);
            return;
        }
        c.from_library.insert(c.from_library.end(), data, data + size);
        std::string out;
        const bool read = read_messages(
            *c.parse, c.from_library,
            [&](const uint8_t* bytes, size_t count) {
                if (!c.own_muted) out.append(reinterpret_cast<const char*>(bytes), count);
            },
            [&](const server_stream::event& e) { on_own_event(c, e, out, now); });
        if (!out.empty()) send_wrapped(c, out, now, true);
        if (!read) {
            log::errf(log::priority::warning,
                      "fbmirror: cannot read the updates sent to the viewer at %s: it is served "
                      "on its own",
                      c.link->peer().c_str());
            leave(c, now);
            // Whatever is left goes as it is.
            send_wrapped(c, std::string(c.from_library.begin(), c.from_library.end()), now, true);
            c.from_library.clear();
        }
    }

    void on_own_event(connection& c, const server_stream::event& e, std::string& out,
                      clock::time_point now) {
        using kind = server_stream::event::kind;
        if (e.what == kind::update_end) {
            // The answer to its request; while it joins, to the one held for the group, which
            // its own client was given to catch up. One it never gets answers nothing.
            if (c.own_muted) {
                return;
            } else if (c.own_asked) {
                c.own_asked = false;
            } else if (c.joining) {
                c.wants = false;
            }
        } else if (e.what == kind::mark) {
            if (e.text.rfind("format=", 0) == 0) {
                c.parse->set_format(format_of_mark(e.text));
            } else if (e.text == "joined") {
                // Its group's updates are its own from the leader's mark on: nothing of its own
                // client goes in between.
                c.own_muted = true;
            } else if (e.text == "resume" && c.resuming) {
                c.own_muted = false;
                // Its own client starts its zlib streams anew; what the viewer asked for and its
                // group did not answer, that client answers.
                c.parse->reset_zlib_streams();
                c.resuming = false;
                if (c.wants || c.own_asked) {
                    // After what it sent since it left (a new format applies to this answer).
                    const std::vector<uint8_t> request =
                        update_request_message({true, 0, 0, c.parse->width(), c.parse->height()});
                    c.to_library.insert(c.to_library.end(), request.begin(), request.end());
                    c.message_lengths.push_back(request.size());
                    c.own_asked = true;
                    c.wants = false;
                }
                if (!out.empty()) {
                    send_wrapped(c, out, now, true);
                    out.clear();
                }
            }
        }
    }

    // Parses `pending` as far as it is whole: `keep` gets the bytes that go on, in order, and
    // `on_event` each event where it falls among them. False when the stream cannot be read.
    template <typename Keep, typename OnEvent>
    static bool read_messages(server_stream& parse, std::vector<uint8_t>& pending, Keep keep,
                              OnEvent on_event) {
        size_t start = 0;
        std::vector<server_stream::event> events;
        bool ok = true;
        while (start < pending.size()) {
            size_t used = 0, kept = 0;
            events.clear();
            ok = parse.advance(pending.data() + start, pending.size() - start, used, kept, events);
            const uint8_t* bytes = pending.data() + start;
            size_t at = 0;
            for (const auto& e : events) {
                if (e.at > at) keep(bytes + at, e.at - at);
                at = e.at;
                on_event(e);
            }
            if (kept > at) keep(bytes + at, kept - at);
            start += used;
            if (!ok || used == 0) break;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start));
        return ok;
    }

    // --- connecting out ---

    // Starts what is due: a name to resolve, or a connection to a resolved address.
    void serve_targets(clock::time_point now) {
        for (size_t i = 0; i < targets_.size(); ++i) {
            target_state& t = targets_[i];
            if (t.live || now < t.next_try) continue;
            if (!t.resolving) {
                resolve(t);
                continue;
            }
            const std::shared_ptr<target_state::resolution> resolved = t.resolving;
            {
                std::lock_guard<std::mutex> lock(resolved->mutex);
                if (!resolved->done) continue;
            }
            // Done: the resolver's thread writes nothing more into it.
            t.resolving.reset();
            if (resolved->addresses.empty()) {
                failed(t, "cannot resolve " + t.where.host + ": " + resolved->error, now);
                continue;
            }
            t.addresses = std::move(resolved->addresses);
            t.address_at = 0;
            start_connect(i, now);
        }
    }

    void resolve(target_state& t) {
        auto result = std::make_shared<target_state::resolution>();
        t.resolving = result;
        const int wake = wake_.get();
        const connect_target where = t.where;
        try {
            std::thread([result, where, wake] {
                addrinfo hints{};
                hints.ai_family = AF_UNSPEC;
                hints.ai_socktype = SOCK_STREAM;
                addrinfo* found = nullptr;
                const int code = ::getaddrinfo(where.host.c_str(),
                                               std::to_string(where.port).c_str(), &hints, &found);
                std::lock_guard<std::mutex> lock(result->mutex);
                if (code != 0) result->error = ::gai_strerror(code);
                for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
                    sockaddr_storage address{};
                    std::memcpy(&address, a->ai_addr, a->ai_addrlen);
                    result->addresses.push_back(address);
                }
                if (found != nullptr) ::freeaddrinfo(found);
                result->done = true;
                const uint64_t one = 1;
                (void)!::write(wake, &one, sizeof one);
            }).detach();
        } catch (const std::system_error& e) {
            std::lock_guard<std::mutex> lock(result->mutex);
            result->error = e.what();
            result->done = true;
        }
    }

    // Connects to the target's current address, without waiting.
    void start_connect(size_t index, clock::time_point now) {
        target_state& t = targets_[index];
        const sockaddr_storage& address = t.addresses[t.address_at];
        unique_fd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const socklen_t length =
            address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (!fd.valid() ||
            (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 &&
             errno != EINPROGRESS)) {
            const std::string why = std::strerror(errno);
            if (++t.address_at < t.addresses.size()) return start_connect(index, now);
            failed(t, why, now);
            return;
        }
        tune_viewer_socket(fd.get(), limits_.stalled);
        connection& c = add_connection(std::move(fd), numeric_address(address), now);
        c.target = index;
        c.connecting = true;
        c.wrap = wrapping::rfb;
        watch(c);
        t.live = true;
    }

    // The connect() of `c` completed, or failed.
    void connected(connection& c, clock::time_point now) {
        target_state& t = targets_[*c.target];
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(c.net.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error != 0) {
            next_address(c, std::strerror(error), now);
            return;
        }
        c.connecting = false;
        c.accepted = now;
        c.last_heard = now;
        t.connected_at = now;
        // One line when a target goes down, one when it is back.
        if (t.said_failing) {
            log::errf(log::priority::info, "fbmirror: reached the viewer at %s again",
                      t.name.c_str());
        } else if (!t.ever_connected) {
            log::errf(log::priority::info, "fbmirror: connected to the viewer at %s",
                      t.name.c_str());
        }
        t.said_failing = false;
        t.ever_connected = true;
        // A repeater pairs the server with the viewer that waits for the same ID: 250 bytes,
        // "ID:" and the number, padded with zeros.
        if (!setup_.repeater_id.empty()) {
            std::string id = "ID:" + setup_.repeater_id;
            id.resize(250, '\0');
            send_wrapped(c, id, now, false);
        }
        // The server speaks first, as on any connection.
        start_rfb(c, now);
    }

    // The address `c` tried failed: the next of the target's, or the target has failed.
    void next_address(connection& c, const std::string& why, clock::time_point now) {
        target_state& t = targets_[*c.target];
        c.ended = "connect failed";
        c.target.reset();  // this connection's end is not the target's
        t.live = false;
        if (++t.address_at < t.addresses.size()) {
            start_connect(static_cast<size_t>(&t - targets_.data()), now);
            return;
        }
        failed(t, why, now);
    }

    void failed(target_state& t, const std::string& why, clock::time_point now) {
        t.live = false;
        ++t.failures;
        const auto delay = reconnect_delay(t.failures, jitter_(random_));
        t.next_try = now + delay;
        if (!t.said_failing) {
            log::errf(log::priority::warning,
                      "fbmirror: cannot reach the viewer at %s: %s; trying again, at longest "
                      "every 60 s",
                      t.name.c_str(), why.c_str());
            t.said_failing = true;
        }
    }

    // A connection to a target is over: try again, at once after one that lasted.
    void target_ended(target_state& t, const connection& c, clock::time_point now) {
        t.live = false;
        if (now - t.connected_at >= lasting_connection) t.failures = 0;
        ++t.failures;
        t.next_try = now + reconnect_delay(t.failures, jitter_(random_));
        if (!t.said_failing) {
            log::errf(log::priority::info,
                      "fbmirror: the connection to the viewer at %s ended (%s); connecting again",
                      t.name.c_str(), c.ended.empty() ? "closed" : c.ended.c_str());
            t.said_failing = true;
        }
    }

    std::vector<target_state> targets_;
    std::mt19937 random_{std::random_device{}()};
    std::uniform_real_distribution<double> jitter_{0.0, 1.0};

    const relay_setup setup_;
    const relay_limits& limits_;
    const admit_function admit_;
    const share_function share_;
    unique_fd epoll_;
    unique_fd wake_;  // written by viewer_link::drop()
    std::list<std::unique_ptr<connection>> open_;
    std::unordered_map<size_t, connection*> by_key_;
    std::list<std::unique_ptr<group>> groups_;
    std::unordered_map<size_t, group*> groups_by_key_;
    size_t next_key_ = 1;
    std::vector<char> chunk_ = std::vector<char>(chunk_bytes);
    bool accept_paused_ = false;
    clock::time_point accept_paused_until_{};
};

}  // namespace

void start_relay(relay_setup setup, admit_function admit, share_function share) {
    for (const int fd : setup.listeners) set_nonblocking(fd);
    std::thread([setup = std::move(setup), admit, share]() mutable {
        relay(std::move(setup), admit, share).run();
    }).detach();
}

}  // namespace fbmirror
