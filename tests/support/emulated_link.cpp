/*
 * Builds a point-to-point IP link between two network namespaces and carries its packets in user
 * space. The constructor makes one TUN device in the calling thread's namespace and one in a new
 * namespace, then starts a worker thread. That thread reads packets from each device, gives each a
 * due time or drops it, and writes it to the opposite device once due. The mutex guards the
 * settings and both queues, since change() is called from outside the worker. The byte counters
 * are atomic and are read without the lock.
 */
#include "tests/support/emulated_link.hpp"

#include "tests/support/vnc_viewer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fbmirror::test {

namespace {

using clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("emulated_link: " + what + ": " + std::strerror(errno));
}

int open_namespace() {
    // A network namespace belongs to a thread, not to the process, so thread-self is needed:
    // /proc/self would give the main thread's.
    const int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open /proc/thread-self/ns/net");
    return fd;
}

void enter(int ns) {
    if (::setns(ns, CLONE_NEWNET) != 0) fail("setns");
}

sockaddr_in ipv4(const std::string& text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, text.c_str(), &a.sin_addr) != 1) fail("inet_pton " + text);
    return a;
}

// A TUN device in the calling thread's namespace, up, with a point-to-point address.
int make_tun(const std::string& name, const std::string& local, const std::string& peer) {
    // Non-blocking, because read_all() reads until the device has nothing left.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail("open /dev/net/tun");
    ifreq request{};
    // IFF_NO_PI leaves out the extra header before each packet, so what is read from one device
    // can be written unchanged to the other.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) fail("TUNSETIFF " + name);

    // Interface ioctls act in the namespace the socket was made in, so this socket must be created
    // after the thread has entered the right one.
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) fail("socket");
    auto set_address = [&](unsigned long call, const std::string& address, const char* what) {
        ifreq r{};
        std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
        const sockaddr_in a = ipv4(address);
        std::memcpy(&r.ifr_addr, &a, sizeof a);
        if (::ioctl(sock, call, &r) != 0) fail(what);
    };
    set_address(SIOCSIFADDR, local, "SIOCSIFADDR");
    set_address(SIOCSIFDSTADDR, peer, "SIOCSIFDSTADDR");
    set_address(SIOCSIFNETMASK, "255.255.255.255", "SIOCSIFNETMASK");
    ifreq flags{};
    std::strncpy(flags.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(sock, SIOCGIFFLAGS, &flags) != 0) fail("SIOCGIFFLAGS");
    flags.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(sock, SIOCSIFFLAGS, &flags) != 0) fail("SIOCSIFFLAGS");
    ::close(sock);
    // The caller owns the descriptor, and the device lasts only as long as it stays open.
    return fd;
}

std::atomic<int> links_made{0};

}  // namespace

struct emulated_link::state {
    // One direction of the link: packets wait for the line, cross it and arrive after the delay.
    struct direction {
        int from = -1, to = -1;
        struct packet {
            clock::time_point due;
            std::vector<char> bytes;
        };
        std::deque<packet> in_flight;
        // Bytes stay counted until deliver() takes the packet out, so the queue limit also covers
        // packets waiting out the delay.
        size_t queued = 0;
        clock::time_point line_free{};
        std::atomic<size_t> carried{0};
    };

    std::string near, far;
    int home_ns = -1, far_ns = -1;
    int near_tun = -1, far_tun = -1;
    int stop[2] = {-1, -1};
    std::mutex mutex;
    link_settings settings;
    direction to_far, to_near;
    // The fixed seed gives every link the same sequence of loss draws.
    std::mt19937 random{12345};
    std::thread worker;

    // A packet read from one side, timed as the line would carry it, or lost.
    void admit(direction& d, std::vector<char> bytes, clock::time_point now) {
        std::lock_guard<std::mutex> lock(mutex);
        std::uniform_real_distribution<double> chance(0, 1);
        if (settings.vanished || (settings.loss > 0 && chance(random) < settings.loss) ||
            d.queued + bytes.size() > settings.queue_bytes) {
            return;
        }
        const auto on_line = std::chrono::duration_cast<clock::duration>(
            std::chrono::duration<double>(static_cast<double>(bytes.size()) * 8.0 / settings.bits_per_second));
        // A packet starts only when the one before it has left the line. At 1e6 bits per second
        // 1500 bytes take 12 ms, so two such packets read at 0 ms with a 50 ms delay are due at 62
        // and 74 ms.
        d.line_free = std::max(now, d.line_free) + on_line;
        d.queued += bytes.size();
        d.in_flight.push_back({d.line_free + settings.delay, std::move(bytes)});
    }

    void deliver(direction& d, clock::time_point now) {
        for (;;) {
            std::vector<char> bytes;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Only the front is examined, so order is kept: after the delay is shortened, a
                // newer packet with an earlier due time still waits behind older ones.
                if (d.in_flight.empty() || d.in_flight.front().due > now) return;
                bytes = std::move(d.in_flight.front().bytes);
                d.in_flight.pop_front();
                d.queued -= bytes.size();
                // Checked again here so that packets queued before the link vanished are lost too;
                // their bytes have already left the queue count.
                if (settings.vanished) continue;
            }
            if (::write(d.to, bytes.data(), bytes.size()) > 0) d.carried += bytes.size();
        }
    }

    void read_all(direction& d, clock::time_point now) {
        for (;;) {
            // Each read returns one whole packet, and 65536 bytes hold the largest IPv4 packet.
            std::vector<char> bytes(65536);
            const ssize_t n = ::read(d.from, bytes.data(), bytes.size());
            if (n <= 0) return;
            bytes.resize(static_cast<size_t>(n));
            admit(d, std::move(bytes), now);
        }
    }

    int timeout_ms(clock::time_point now) {
        std::lock_guard<std::mutex> lock(mutex);
        auto next = clock::time_point::max();
        for (direction* d : {&to_far, &to_near}) {
            if (!d->in_flight.empty()) next = std::min(next, d->in_flight.front().due);
        }
        // With nothing in flight, poll() waits until a packet or the stop byte arrives.
        if (next == clock::time_point::max()) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        // The cast cuts off fractions, so one is added: with 0.4 ms left, a timeout of 0 would
        // make the loop spin until the packet is due.
        return static_cast<int>(std::max<long long>(0, left + 1));
    }

    void run() {
        for (;;) {
            pollfd fds[3] = {{near_tun, POLLIN, 0}, {far_tun, POLLIN, 0}, {stop[0], POLLIN, 0}};
            ::poll(fds, 3, timeout_ms(clock::now()));
            if (fds[2].revents != 0) return;
            const auto now = clock::now();
            read_all(to_far, now);
            read_all(to_near, now);
            deliver(to_far, now);
            deliver(to_near, now);
        }
    }
};

emulated_link::emulated_link(const link_settings& settings) : state_(new state) {
    state& s = *state_;
    s.settings = settings;
    const int index = links_made++;
    const std::string prefix = "10.91." + std::to_string(index) + ".";
    s.near = prefix + "1";
    s.far = prefix + "2";
    const std::string name = "fbmlink" + std::to_string(index);

    s.home_ns = open_namespace();
    s.near_tun = make_tun(name, s.near, s.far);
    // The far side: a namespace of its own, made by this thread, which then comes back home.
    if (::unshare(CLONE_NEWNET) != 0) fail("unshare");
    s.far_ns = open_namespace();
    s.far_tun = make_tun(name, s.far, s.near);
    // Without this the caller would stay in the far namespace, and its later sockets would open
    // there.
    enter(s.home_ns);

    s.to_far.from = s.near_tun;
    s.to_far.to = s.far_tun;
    s.to_near.from = s.far_tun;
    s.to_near.to = s.near_tun;
    if (::pipe2(s.stop, O_CLOEXEC) != 0) fail("pipe2");
    // Started last, since the worker uses the descriptors and directions set above without a lock.
    s.worker = std::thread([&s] { s.run(); });
}

emulated_link::~emulated_link() {
    state& s = *state_;
    (void)!::write(s.stop[1], "x", 1);
    // The worker must have ended before its descriptors are closed and the state is freed.
    s.worker.join();
    for (const int fd : {s.near_tun, s.far_tun, s.home_ns, s.far_ns, s.stop[0], s.stop[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

const std::string& emulated_link::near_address() const {
    return state_->near;
}

const std::string& emulated_link::far_address() const {
    return state_->far;
}

void emulated_link::on_far_side(const std::function<void()>& work) {
    enter(state_->far_ns);
    try {
        work();
    } catch (...) {
        // The thread goes home before the exception travels on, so a failing test does not leave
        // it on the far side.
        enter(state_->home_ns);
        throw;
    }
    enter(state_->home_ns);
}

void emulated_link::change(const link_settings& settings) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->settings = settings;
}

size_t emulated_link::bytes_in() const {
    // Whole IP packets count, headers included, and only once written to the near device; dropped
    // ones do not.
    return state_->to_near.carried;
}

size_t emulated_link::bytes_out() const {
    return state_->to_far.carried;
}

std::unique_ptr<vnc_viewer> viewer_across(emulated_link& link) {
    std::unique_ptr<vnc_viewer> viewer;
    link.on_far_side([&] {
        viewer_options options;
        options.host = link.near_address();
        viewer = std::make_unique<vnc_viewer>(options);
    });
    return viewer;
}

}  // namespace fbmirror::test
