#include "service/relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "capture/ownership.hpp"
#include "service/log.hpp"

namespace fbmirror {

void viewer_link::wait_for_drained_output() {
    std::unique_lock<std::mutex> lock(mutex_);
    drained_.wait(lock, [this] { return closed_ || queued_ == 0; });
}

void viewer_link::set_queued(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_ = bytes;
    if (bytes == 0) drained_.notify_all();
}

void viewer_link::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    drained_.notify_all();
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

size_t viewers_within_descriptor_limits(size_t wanted, size_t fds_per_viewer) {
    // Listeners, the device, the standard streams, the log: what the process holds besides viewers.
    constexpr size_t reserved = 32;
    size_t limit = FD_SETSIZE;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        limit = std::min<size_t>(limit, files.rlim_cur);
    }
    const size_t fit = limit > reserved ? (limit - reserved) / fds_per_viewer : 0;
    return std::max<size_t>(1, std::min(wanted, fit));
}

namespace {

using clock = std::chrono::steady_clock;

// Bytes from a viewer held for the library at most; the viewer is not read while they wait.
constexpr size_t inbound_limit = 64 * 1024;
// One read from the library's end.
constexpr size_t chunk_bytes = 64 * 1024;
// Unsent bytes the kernel may hold for a viewer: more stay in the relay's queue, so the kernel
// never holds a long backlog that a later, newer picture would have to wait behind.
constexpr int kernel_unsent_limit = 64 * 1024;
// How long accepting pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds accept_pause{200};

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

struct connection {
    unique_fd net;      // the viewer's TCP connection
    unique_fd library;  // the relay's end of the pair the library holds the other end of
    std::shared_ptr<viewer_link> link;
    clock::time_point accepted;
    bool heard_from = false;       // the viewer has sent at least one byte
    bool library_closed = false;   // the library ended the session: send what it left, then close
    std::vector<char> inbound;     // from the viewer, not yet taken by the library
    std::deque<std::vector<char>> outbound;  // from the library, not yet taken by the network
    size_t outbound_offset = 0;    // bytes of outbound.front() already sent
    size_t outbound_bytes = 0;
    clock::time_point last_progress;  // of the output, while some is queued
    std::string ended;                // why the relay ends it; empty while it runs
    size_t key = 0;                   // names it in epoll's events
    uint32_t net_events = 0;          // what epoll waits for on each descriptor now
    uint32_t library_events = 0;
};

// What an epoll event is about: a listener, the wake-up of drop(), or one side of a connection.
enum class side : uint64_t { listener, wake, net, library };

uint64_t event_key(size_t index_or_zero, side which) {
    return index_or_zero << 2 | static_cast<uint64_t>(which);
}

class relay {
public:
    relay(std::vector<int> listeners, const relay_limits& limits, admit_function admit)
        : listeners_(std::move(listeners)),
          limits_(limits),
          admit_(admit),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void run() {
        epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll_.valid()) {
            log::errf(log::priority::err, "fbmirror: relay: epoll_create1: %s", std::strerror(errno));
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
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            const auto now = clock::now();
            if (accept_paused_ && now >= accept_paused_until_) watch_listeners(true);
            for (int i = 0; i < n; ++i) {
                const uint64_t key = events[i].data.u64;
                const auto which = static_cast<side>(key & 3);
                const auto index = static_cast<size_t>(key >> 2);
                if (which == side::listener) {
                    accept_all(listeners_[index], now);
                    continue;
                }
                if (which == side::wake) {
                    uint64_t count = 0;
                    (void)!::read(wake_.get(), &count, sizeof count);
                    continue;
                }
                const auto found = by_key_.find(index);
                if (found == by_key_.end()) continue;  // ended earlier in this round
                connection& c = *found->second;
                serve(c, which, events[i].events, now);
            }
            for (auto& c : open_) {
                enforce_limits(*c, now);
                watch(*c);
            }
            open_.remove_if([this](const std::unique_ptr<connection>& c) {
                if (!finish(*c)) return false;
                by_key_.erase(c->key);
                return true;
            });
        }
    }

private:
    void watch_listeners(bool on) {
        for (size_t i = 0; i < listeners_.size(); ++i) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = event_key(i, side::listener);
            ::epoll_ctl(epoll_.get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listeners_[i], &e);
        }
        accept_paused_ = !on;
    }

    // Tells epoll what each side of `c` waits for now, where that changed.
    void watch(connection& c) {
        if (!c.ended.empty()) return;
        uint32_t net = 0, lib = 0;
        if (!c.library_closed && c.inbound.size() < inbound_limit) net |= EPOLLIN;
        if (c.outbound_bytes > 0) net |= EPOLLOUT;
        if (!c.library_closed) lib |= EPOLLIN;
        if (!c.inbound.empty() && !c.library_closed) lib |= EPOLLOUT;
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

    // Milliseconds until the nearest limit runs out, or -1 (wait for traffic only).
    int next_timeout_ms() const {
        auto nearest = clock::time_point::max();
        if (accept_paused_) nearest = accept_paused_until_;
        for (const auto& c : open_) {
            if (!c->heard_from) nearest = std::min(nearest, c->accepted + limits_.silent);
            if (!c->link->viewing()) nearest = std::min(nearest, c->accepted + limits_.handshake);
            if (c->outbound_bytes > 0) {
                nearest = std::min(nearest, c->last_progress + limits_.stalled);
            }
        }
        if (nearest == clock::time_point::max()) return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(nearest - clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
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
            if (open_.size() >= limits_.max_viewers) {
                log::errf(log::priority::warning,
                          "fbmirror: refused a viewer from %s: %zu viewers are connected, the "
                          "most served at once",
                          peer.c_str(), open_.size());
                continue;
            }
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
                log::errf(log::priority::err, "fbmirror: refused a viewer from %s: socketpair: %s",
                          peer.c_str(), std::strerror(errno));
                continue;
            }
            unique_fd ours(pair[0]);
            unique_fd theirs(pair[1]);
            // The library waits on its descriptors with select(), which cannot hold higher ones.
            if (theirs.get() >= FD_SETSIZE || !set_nonblocking(ours.get())) {
                log::errf(log::priority::err,
                          "fbmirror: refused a viewer from %s: out of low descriptors",
                          peer.c_str());
                continue;
            }
            tune_viewer_socket(net.get(), limits_.stalled);
            log::library(log::priority::info, "Got connection from client " + peer);

            auto c = std::make_unique<connection>();
            c->net = std::move(net);
            c->library = std::move(ours);
            c->link = std::make_shared<viewer_link>(peer, wake_.get());
            c->accepted = now;
            try {
                std::thread(admit_, theirs.get(), c->link).detach();
            } catch (const std::system_error& e) {
                log::errf(log::priority::err, "fbmirror: refused a viewer from %s: %s",
                          peer.c_str(), e.what());
                continue;
            }
            (void)theirs.release();  // the library's now
            c->key = next_key_++;
            epoll_event e{};
            e.data.u64 = event_key(c->key, side::net);
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->net.get(), &e);
            e.data.u64 = event_key(c->key, side::library);
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->library.get(), &e);
            watch(*c);
            by_key_[c->key] = c.get();
            open_.push_back(std::move(c));
        }
    }

    void serve(connection& c, side which, uint32_t events, clock::time_point now) {
        if (!c.ended.empty()) return;
        const bool readable = (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
        const bool writable = (events & EPOLLOUT) != 0;
        if (which == side::net) {
            if (readable) read_viewer(c);
            // What the viewer sent goes on to the library at once, its output out at once.
            if (c.ended.empty() && !c.inbound.empty() && c.library.valid()) write_library(c);
            if (c.ended.empty() && writable) write_viewer(c, now);
        } else {
            if (readable) read_library(c, now);
            if (c.ended.empty() && writable) write_library(c);
            if (c.ended.empty() && c.outbound_bytes > 0) write_viewer(c, now);
        }
    }

    void read_viewer(connection& c) {
        char buffer[16 * 1024];
        while (c.inbound.size() < inbound_limit) {
            const ssize_t n = ::recv(c.net.get(), buffer, sizeof buffer, 0);
            if (n > 0) {
                c.heard_from = true;
                c.inbound.insert(c.inbound.end(), buffer, buffer + n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // The viewer has gone (an ordinary close or a reset): the library hears of it by the
            // end of its own stream.
            c.ended = "gone";
            return;
        }
    }

    void write_library(connection& c) {
        while (!c.inbound.empty()) {
            const ssize_t n = ::send(c.library.get(), c.inbound.data(), c.inbound.size(),
                                     MSG_NOSIGNAL);
            if (n > 0) {
                c.inbound.erase(c.inbound.begin(), c.inbound.begin() + n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            c.library_closed = true;
            c.inbound.clear();
            return;
        }
    }

    void read_library(connection& c, clock::time_point now) {
        for (;;) {
            const ssize_t n = ::recv(c.library.get(), chunk_.data(), chunk_.size(), 0);
            if (n > 0) {
                std::vector<char> chunk(chunk_.data(), chunk_.data() + n);
                if (c.outbound_bytes == 0) c.last_progress = now;
                c.outbound_bytes += chunk.size();
                c.outbound.push_back(std::move(chunk));
                c.link->set_queued(c.outbound_bytes);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // The library has ended the session: what it sent last (a reason, a refusal) still
            // goes out, then the connection closes.
            c.library_closed = true;
            c.library.reset();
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
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            c.ended = "gone";
            return;
        }
        c.link->set_queued(c.outbound_bytes);
    }

    void enforce_limits(connection& c, clock::time_point now) {
        if (!c.ended.empty()) return;
        if (std::string reason = c.link->take_drop_reason(); !reason.empty()) {
            c.ended = reason;
            log::errf(log::priority::warning, "fbmirror: dropped the viewer at %s: %s",
                      c.link->peer().c_str(), reason.c_str());
            return;
        }
        auto seconds = [](std::chrono::milliseconds limit) {
            char text[32];
            std::snprintf(text, sizeof text, "%g", static_cast<double>(limit.count()) / 1000);
            return std::string(text);
        };
        if (!c.heard_from && now - c.accepted >= limits_.silent) {
            c.ended = "it sent nothing for " + seconds(limits_.silent) + " s";
        } else if (!c.link->viewing() && now - c.accepted >= limits_.handshake) {
            c.ended = "it did not finish its handshake within " + seconds(limits_.handshake) + " s";
        } else if (c.outbound_bytes > 0 && now - c.last_progress >= limits_.stalled) {
            c.ended = "it took none of its updates for " + seconds(limits_.stalled) + " s";
        }
        if (!c.ended.empty()) {
            log::errf(log::priority::warning, "fbmirror: dropped the viewer at %s: %s",
                      c.link->peer().c_str(), c.ended.c_str());
        }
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

    const std::vector<int> listeners_;
    const relay_limits limits_;
    const admit_function admit_;
    unique_fd epoll_;
    unique_fd wake_;  // written by viewer_link::drop()
    std::list<std::unique_ptr<connection>> open_;
    std::unordered_map<size_t, connection*> by_key_;
    size_t next_key_ = 1;
    std::vector<char> chunk_ = std::vector<char>(chunk_bytes);
    bool accept_paused_ = false;
    clock::time_point accept_paused_until_{};
};

}  // namespace

void start_relay(const std::vector<int>& listeners, const relay_limits& limits,
                 admit_function admit) {
    for (const int fd : listeners) set_nonblocking(fd);
    std::thread([listeners, limits, admit] { relay(listeners, limits, admit).run(); }).detach();
}

}  // namespace fbmirror
