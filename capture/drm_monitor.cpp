#include "capture/drm_monitor.hpp"

#include <drm.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "capture/drm_outputs.hpp"
#include "capture/plane_scanout.hpp"

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

namespace fbmirror {

namespace {

constexpr uint32_t look_request = 1;
constexpr uint32_t outputs_request = 2;

struct request {
    uint32_t kind = 0;
    // After a look: how long to watch for flips, until the next look is due (0: not at all).
    uint32_t watch_ms = 0;
    held_keys held{};
};

// Long enough for a refusal that names every output of a card.
constexpr size_t error_capacity = 640;

struct reply {
    uint32_t result = 0;  // look_result
    uint32_t failed = 0;  // 1: `error` holds the line that says why
    // Bytes to map of each descriptor passed with it, in this order: the primary's, then each
    // other plane's; 0 where none is passed.
    std::array<uint64_t, 1 + max_other_planes> map_sizes{};
    scanout_state state{};
    char error[error_capacity] = {};
};

// The card's outputs, at most this many (a card has a handful).
constexpr size_t max_listed_outputs = 16;

struct listed_output {
    char name[32] = {};
    uint32_t connector_id = 0;
    uint32_t connected = 0;
    uint32_t active = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct outputs_reply {
    uint32_t count = 0;
    uint32_t failed = 0;
    listed_output outputs[max_listed_outputs] = {};
    char error[error_capacity] = {};
};

// The descriptors passed with one reply, in the order of its map_sizes.
using passed_fds = std::array<unique_fd, 1 + max_other_planes>;

static_assert(std::is_trivially_copyable_v<scanout_state>);
static_assert(std::is_trivially_copyable_v<reply>);
static_assert(std::is_trivially_copyable_v<outputs_reply>);

// While the server looks (a viewer watches), the plane's fb id is read this often between two
// looks: a flip reaches the server this much after it at most, and a still screen costs one
// GETPLANE each time. Flips are watched for no longer than this after a look.
constexpr auto flip_poll_interval = std::chrono::milliseconds(4);
constexpr uint32_t max_watch_ms = 2000;

// The most the helper copies for a driver that exports no buffer read-only: 64 MiB, a 32-bit
// picture of 4096x4096, allocated once (its pages as they are written) and never grown.
constexpr uint64_t copy_capacity = uint64_t{64} << 20;

// What the helper grants, at most, per second, with the bursts it lets through at once: looks
// (one per pass of the server's) and exported buffers (one per new buffer a UI shows). Past that
// it waits: a server that floods it slows down, a legitimate one never gets there.
constexpr double looks_per_second = 1000, look_burst = 100;
constexpr double exports_per_second = 120, export_burst = 32;

bool send_reply(int sock, const void* data, size_t size, const passed_fds* passed) {
    iovec io{const_cast<void*>(data), size};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    int fds[1 + max_other_planes];
    size_t count = 0;
    if (passed != nullptr) {
        for (const unique_fd& fd : *passed) {
            if (fd.valid()) fds[count++] = fd.get();
        }
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    if (count > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
    }
    ssize_t sent;
    do {
        sent = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

// A token bucket: take() returns at once while the rate holds, and sleeps off the excess.
class pace {
public:
    pace(double per_second, double burst) : rate_(per_second), burst_(burst), tokens_(burst) {}

    void take() {
        const auto now = std::chrono::steady_clock::now();
        tokens_ =
            std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
        last_ = now;
        if (tokens_ < 1) {
            std::this_thread::sleep_for(std::chrono::duration<double>((1 - tokens_) / rate_));
            last_ = std::chrono::steady_clock::now();
            tokens_ = 1;
        }
        tokens_ -= 1;
    }

private:
    double rate_, burst_, tokens_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Keeps CAP_SYS_ADMIN where the process has it and gives up every other capability, in every
// set, for good. The bounding set can only be cut with CAP_SETPCAP (a root start, or a unit that
// grants it); a service manager that grants only CAP_SYS_ADMIN has already cut it.
const char* keep_only_sys_admin() {
    for (int cap = 0; cap <= 63; ++cap) {
        if (cap != CAP_SYS_ADMIN && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 &&
            errno == EINVAL) {
            break;  // past the kernel's last capability
        }
    }
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return "capget";
    }
    const uint32_t sys_admin = 1u << (CAP_SYS_ADMIN % 32);
    const uint32_t had = data[CAP_SYS_ADMIN / 32].permitted & sys_admin;
    for (auto& d : data) {
        d = {};
    }
    data[CAP_SYS_ADMIN / 32].permitted = had;
    data[CAP_SYS_ADMIN / 32].effective = had;
    if (::syscall(SYS_capset, &header, data) != 0) {
        return "capset";
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return "PR_SET_NO_NEW_PRIVS";
    }
    // Nothing of the server's may read its memory or take its descriptors (ptrace,
    // /proc/PID/mem, pidfd_getfd), even under one uid.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return "PR_SET_DUMPABLE";
    }
    return nullptr;
}

// Sends one request to the helper: -1 once it is sent, else the errno of the failure (0: sent
// short, the helper gone).
int send_request(int sock, const request& r) {
    ssize_t sent;
    do {
        sent = ::send(sock, &r, sizeof r, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(sizeof r)) return -1;
    return sent < 0 ? errno : 0;
}

bool holds(const held_keys& held, uint64_t key) {
    return std::find(held.begin(), held.end(), key) != held.end();
}

// The helper's side of a look: the card, the exports, the copy.
class helper {
public:
    helper(const std::string& path, const std::string& output) : reader_(path, output) {}

    // The card's outputs.
    void outputs(outputs_reply& answer) {
        std::string refusal;
        const std::vector<output_description> list = reader_.outputs(refusal);
        for (const output_description& o : list) {
            if (answer.count == max_listed_outputs) break;
            listed_output& entry = answer.outputs[answer.count++];
            std::snprintf(entry.name, sizeof entry.name, "%s", o.name.c_str());
            entry.connector_id = o.connector_id;
            entry.connected = o.connected;
            entry.active = o.active;
            entry.width = o.width;
            entry.height = o.height;
        }
    }

    uint32_t plane_fb() { return reader_.plane_fb(); }

    // Fills `answer` for the buffer on screen; `passed` gets the descriptors to pass with it.
    void look(const request& r, reply& answer, passed_fds& passed) {
        looks_.take();
        scanout_state& state = answer.state;
        const look_result result = reader_.look(state);
        answer.result = static_cast<uint32_t>(result);
        if (result != look_result::shown) {
            return;
        }
        // The other planes first: their handles are closed before anything can throw.
        for (uint32_t i = 0; i < state.other_count; ++i) {
            other_plane& o = state.others[i];
            if (o.why != left_out::no || holds(r.held, o.key)) continue;
            if (!prime_) {
                o.why = left_out::no_export;  // a copy of every plane would cost every pass
                continue;
            }
            exports_.take();
            const uint64_t size = plane_map_size(o.buffer);
            passed[1 + i] = export_read_only(o.buffer.handles[0], size);
            if (passed[1 + i].valid()) {
                answer.map_sizes[1 + i] = size;
            } else {
                o.why = left_out::no_export;
            }
        }
        reader_.release_others(state);
        // Handles stay in the helper's file: closed on every way out.
        struct release_on_exit {
            card_reader& reader;
            const scanout_buffer buffer;
            ~release_on_exit() {
                try {
                    reader.release(buffer);
                } catch (const display_error&) {
                    // Already closed on the error path that got here.
                }
            }
        } release{reader_, state.buffer};
        const auto placed =
            std::get<scanout_placement>(place_scanout(state.buffer, state.area, state.colour));
        state.buffer.handles = {};
        if (prime_) {
            if (holds(r.held, state.key)) {
                return;
            }
            exports_.take();
            unique_fd exported = export_read_only(release.buffer.handles[0], placed.map_size);
            if (exported.valid()) {
                passed[0] = std::move(exported);
                answer.map_sizes[0] = placed.map_size;
                return;
            }
            prime_ = false;  // from now on every buffer is copied
        }
        copy(state, placed, release.buffer);
        if (!holds(r.held, copy_key)) {
            passed[0].reset(::fcntl(copy_read_only_.get(), F_DUPFD_CLOEXEC, 0));
            answer.map_sizes[0] = copy_capacity;
        }
    }

private:
    // The buffer as a dma-buf the holder can only read, or nothing when the driver has no such
    // export. The kernel keeps one dma-buf per buffer and hands out the file of the first export
    // again: a file that a UI exported read-write first would let the holder write, so only a
    // file opened read-only is passed on.
    unique_fd export_read_only(uint32_t handle, uint64_t size) {
        drm_prime_handle prime{};
        prime.handle = handle;
        prime.flags = DRM_CLOEXEC;  // no DRM_RDWR
        if (::ioctl(reader_.fd(), DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime) != 0) {
            return {};
        }
        unique_fd fd(prime.fd);
        if ((::fcntl(fd.get(), F_GETFL) & O_ACCMODE) != O_RDONLY || size > SIZE_MAX) {
            return {};
        }
        // Some drivers export buffers that cannot be mapped: tried here, once per buffer.
        void* probe =
            ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd.get(), 0);
        if (probe == MAP_FAILED) {
            return {};
        }
        ::munmap(probe, static_cast<size_t>(size));
        return fd;
    }

    // Copies the visible area, packed rows, into the shared memory the server reads.
    void copy(scanout_state& state, const scanout_placement& placed, const scanout_buffer& buffer) {
        // Rows of pixels: what the drivers that export nothing (bochs, cirrus) scan out.
        if (placed.layout.tiles != tiling::none || placed.layout.yuv != yuv_layout::none) {
            throw display_error("fbmirror: unsupported scanout: fb " +
                                std::to_string(buffer.fb_id) + " is tiled or YUV, and " +
                                reader_.path() + " exports no buffer read-only for it");
        }
        const size_t row = size_t{placed.layout.width} * placed.layout.bytes_per_pixel;
        const uint64_t bytes = uint64_t{row} * placed.layout.height;
        if (bytes > copy_capacity) {
            throw display_error(
                "fbmirror: unsupported scanout: mode=" + std::to_string(state.area.width) + "x" +
                std::to_string(state.area.height) + " of fb " + std::to_string(buffer.fb_id) +
                " needs a copy of " + std::to_string(bytes) + " bytes, more than the " +
                std::to_string(copy_capacity) + " the helper copies (" + reader_.path() +
                " exports no buffer read-only)");
        }
        if (copy_ == nullptr) {
            make_copy_memory();
        }
        scanout_state shown = state;
        shown.buffer = buffer;
        const uint8_t* from = reader_.map_kept(shown, placed.map_size) + placed.first_byte;
        if (placed.layout.stride == row) {
            std::memcpy(copy_, from, static_cast<size_t>(bytes));
        } else {
            for (uint32_t y = 0; y < placed.layout.height; ++y) {
                std::memcpy(copy_ + size_t{y} * row, from + size_t{y} * placed.layout.stride, row);
            }
        }
        state.key = copy_key;
        state.copied = true;
    }

    // A memfd the helper maps writable once and then seals against every further write, so that
    // no one else can map it writable, write to it, or resize it (whatever file they reach it
    // through: the descriptor passed is opened read-only besides).
    void make_copy_memory() {
        unique_fd memory(static_cast<int>(
            ::syscall(SYS_memfd_create, "fbmirror-copy", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
        if (!memory.valid()) {
            fail("memfd_create");
        }
        if (::ftruncate(memory.get(), static_cast<off_t>(copy_capacity)) != 0) {
            fail("ftruncate");
        }
        void* data =
            ::mmap(nullptr, copy_capacity, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
        if (data == MAP_FAILED) {
            fail("mmap");
        }
        if (::fcntl(memory.get(), F_ADD_SEALS,
                    F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
            fail("F_ADD_SEALS");
        }
        copy_ = static_cast<uint8_t*>(data);
        // A memfd is created open to everyone (0777): anyone holding it could open it anew
        // through /proc, read-write. Only the helper's user may open it now, and only to read.
        if (::fchmod(memory.get(), 0400) != 0) {
            fail("fchmod");
        }
        const std::string self = "/proc/self/fd/" + std::to_string(memory.get());
        copy_read_only_.reset(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
        if (!copy_read_only_.valid()) {
            copy_read_only_ = std::move(memory);  // no /proc: the seals alone hold
        }
    }

    [[noreturn]] void fail(const char* call) {
        throw display_error("fbmirror: the privileged helper for " + reader_.path() + ": " + call +
                            ": " + std::strerror(errno));
    }

    card_reader reader_;
    bool prime_ = true;
    uint8_t* copy_ = nullptr;
    unique_fd copy_read_only_;
    pace looks_{looks_per_second, look_burst};
    pace exports_{exports_per_second, export_burst};
};

// Between two looks, while the server asks to: the plane's fb id, read at a short interval, and a
// byte on `flips` when it changes (a page flip, an atomic commit, the output switched off), so
// that the server looks at once instead of at its next idle pass. With no viewer the server
// looks no more, and the watch ends with the window the last look opened.
class flip_watch {
public:
    explicit flip_watch(int flips) : flips_(flips) {}

    // After a look that saw `fb_id` (0: nothing): watch for `watch_ms` from now.
    void looked(uint32_t fb_id, uint32_t watch_ms) {
        seen_ = fb_id;
        until_ = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(std::min(watch_ms, max_watch_ms));
    }

    // How long the helper may wait for the next request before it reads the fb id again; -1:
    // for ever.
    int wait_ms() const {
        return std::chrono::steady_clock::now() < until_
                   ? static_cast<int>(flip_poll_interval.count())
                   : -1;
    }

    void probe(helper& h) {
        const uint32_t fb = h.plane_fb();
        if (fb == seen_) return;
        seen_ = fb;
        const char flipped = 'f';
        // A full pipe holds a byte the server has not read yet: it will look anyway.
        [[maybe_unused]] const ssize_t n = ::write(flips_, &flipped, 1);
    }

private:
    int flips_;
    uint32_t seen_ = 0;
    std::chrono::steady_clock::time_point until_{};
};

// The monitor process: answers requests until the server closes its end or sends anything but
// a well-formed request.
[[noreturn]] void serve(int sock, int flips, const std::string& path, const std::string& output) {
    helper h(path, output);
    flip_watch watch(flips);
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        const int ready = ::poll(&p, 1, watch.wait_ms());
        if (ready == 0) {
            watch.probe(h);
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            ::_exit(2);
        }
        request r{};
        ssize_t got;
        do {
            got = ::recv(sock, &r, sizeof r, MSG_TRUNC);
        } while (got < 0 && errno == EINTR);
        if (got != static_cast<ssize_t>(sizeof r) ||
            (r.kind != look_request && r.kind != outputs_request)) {
            ::_exit(got == 0 ? 0 : 2);
        }
        if (r.kind == outputs_request) {
            outputs_reply answer;
            try {
                h.outputs(answer);
            } catch (const std::exception& e) {
                answer = {};
                answer.failed = 1;
                std::snprintf(answer.error, sizeof answer.error, "%s", e.what());
            }
            if (!send_reply(sock, &answer, sizeof answer, nullptr)) {
                ::_exit(0);
            }
            continue;
        }
        reply answer;
        passed_fds passed;
        try {
            h.look(r, answer, passed);
        } catch (const std::exception& e) {
            answer = {};
            answer.failed = 1;
            std::snprintf(answer.error, sizeof answer.error, "%s", e.what());
            passed = {};
        }
        const auto result = static_cast<look_result>(answer.result);
        watch.looked(
            !answer.failed && (result == look_result::shown || result == look_result::unreadable)
                ? answer.state.buffer.fb_id
                : 0,
            r.watch_ms);
        if (!send_reply(sock, &answer, sizeof answer, &passed)) {
            ::_exit(0);
        }
    }
}

[[noreturn]] void monitor_main(int sock, int flips, pid_t parent, const std::string& path,
                               const std::string& output) {
    // Ends with the server, even one killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != parent) {
        ::_exit(0);
    }
    ::signal(SIGPIPE, SIG_IGN);
    // No descriptor of the server's but the pair: not its listener, its log or its terminal.
    // Both are moved out of the way first, so that /dev/null lands on 0-2 and the pair on 3
    // whichever descriptors were free.
    const int high_sock = ::fcntl(sock, F_DUPFD, 10);
    const int high_flips = ::fcntl(flips, F_DUPFD, 10);
    const int high_null = ::fcntl(::open("/dev/null", O_RDWR), F_DUPFD, 10);
    if (high_sock < 0 || high_flips < 0 || high_null < 0) {
        ::_exit(3);
    }
    for (int fd = 0; fd < 3; ++fd) {
        if (::dup2(high_null, fd) != fd) {
            ::_exit(3);
        }
    }
    if (::dup2(high_sock, 3) != 3 || ::dup2(high_flips, 4) != 4) {
        ::_exit(3);
    }
    ::syscall(SYS_close_range, 5u, ~0u, 0u);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::fcntl(4, F_SETFD, FD_CLOEXEC);
    ::fcntl(4, F_SETFL, O_NONBLOCK);
    ::chdir("/");

    reply ready;
    if (const char* failed = keep_only_sys_admin()) {
        ready.failed = 1;
        std::snprintf(ready.error, sizeof ready.error, "%s: %s", failed, std::strerror(errno));
    }
    if (!send_reply(3, &ready, sizeof ready, nullptr) || ready.failed) {
        ::_exit(1);
    }
    serve(3, 4, path, output);
}

}  // namespace

std::unique_ptr<drm_monitor> drm_monitor::start(const std::string& card_path,
                                                const std::string& output) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        throw display_error(std::string("fbmirror: socketpair: ") + std::strerror(errno));
    }
    unique_fd server_end(pair[0]);
    unique_fd monitor_end(pair[1]);
    // One way only: the server reads, the helper writes.
    int flip_pipe[2];
    if (::pipe2(flip_pipe, O_CLOEXEC) != 0) {
        throw display_error(std::string("fbmirror: pipe2: ") + std::strerror(errno));
    }
    unique_fd flips_read(flip_pipe[0]);
    unique_fd flips_write(flip_pipe[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw display_error(std::string("fbmirror: fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        server_end.reset();
        flips_read.reset();
        monitor_main(monitor_end.release(), flips_write.release(), parent, card_path, output);
    }
    monitor_end.reset();
    flips_write.reset();
    std::unique_ptr<drm_monitor> monitor(
        new drm_monitor(card_path, pid, std::move(server_end), std::move(flips_read)));
    reply ready{};
    ssize_t got;
    do {
        got = ::recv(monitor->socket_.get(), &ready, sizeof ready, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        monitor->lost(got == 0 ? 0 : errno);
    }
    if (got != static_cast<ssize_t>(sizeof ready) || ready.failed) {
        ready.error[sizeof ready.error - 1] = '\0';
        throw display_error("fbmirror: the privileged helper for " + card_path +
                            " failed: " + ready.error);
    }
    return monitor;
}

drm_monitor::~drm_monitor() {
    socket_.reset();
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string drm_monitor::gone_line(int error) {
    std::string how = "its socket failed: " + std::string(std::strerror(error));
    int status = 0;
    if (error == 0 || error == EPIPE || error == ECONNRESET) {
        how = "it ended";
        pid_t reaped;
        do {
            reaped = ::waitpid(pid_, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        if (reaped == pid_) {
            if (WIFSIGNALED(status)) {
                how = "it was killed by signal " + std::to_string(WTERMSIG(status));
            } else if (WIFEXITED(status)) {
                how = "it exited with status " + std::to_string(WEXITSTATUS(status));
            }
        }
    }
    return "fbmirror: the privileged helper (pid " + std::to_string(pid_) + ") for " + path_ +
           " is gone: " + how;
}

std::string drm_monitor::wait_until_gone() {
    // No events asked for: poll() still reports the hang-up of the other end, and the replies
    // stay for look() to read.
    pollfd p{socket_.get(), 0, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, -1);
        if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            return gone_line(0);
        }
        if (ready < 0 && errno != EINTR) {
            return gone_line(errno);
        }
    }
}

bool drm_monitor::wait_for_flip() {
    char flipped[64];
    for (;;) {
        const ssize_t got = ::read(flips_.get(), flipped, sizeof flipped);
        if (got > 0) return true;
        if (got < 0 && errno == EINTR) continue;
        return false;  // the helper is gone: wait_until_gone() says so
    }
}

std::vector<output_description> drm_monitor::outputs() {
    request r;
    r.kind = outputs_request;
    if (const int error = send_request(socket_.get(), r); error >= 0) lost(error);
    outputs_reply answer;
    ssize_t got;
    do {
        got = ::recv(socket_.get(), &answer, sizeof answer, MSG_TRUNC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        lost(got == 0 ? 0 : errno);
    }
    if (got != static_cast<ssize_t>(sizeof answer) || answer.count > max_listed_outputs) {
        throw display_error("fbmirror: the privileged helper for " + path_ +
                            " sent a malformed answer");
    }
    if (answer.failed) {
        answer.error[sizeof answer.error - 1] = '\0';
        throw display_error(answer.error);
    }
    std::vector<output_description> list;
    for (uint32_t i = 0; i < answer.count; ++i) {
        const listed_output& entry = answer.outputs[i];
        output_description o;
        o.name.assign(entry.name, strnlen(entry.name, sizeof entry.name));
        o.connector_id = entry.connector_id;
        o.connected = entry.connected != 0;
        o.active = entry.active != 0;
        o.width = entry.width;
        o.height = entry.height;
        list.push_back(std::move(o));
    }
    return list;
}

look_result drm_monitor::look(scanout_state& state, const held_keys& held,
                              fresh_mappings& fresh) {
    request r;
    r.kind = look_request;
    r.watch_ms = watch_ms_;
    r.held = held;
    if (const int error = send_request(socket_.get(), r); error >= 0) lost(error);
    reply answer;
    iovec io{&answer, sizeof answer};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (1 + max_other_planes))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = ::recvmsg(socket_.get(), &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        lost(got == 0 ? 0 : errno);
    }
    // Every descriptor received is owned at once, so that none leaks whatever the answer.
    std::array<unique_fd, 1 + max_other_planes> received;
    size_t received_count = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
            c->cmsg_len >= CMSG_LEN(0)) {
            const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < n; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                unique_fd owned(fd);
                if (received_count < received.size()) received[received_count++] = std::move(owned);
            }
        }
    }
    if (got != static_cast<ssize_t>(sizeof answer) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
        answer.result > static_cast<uint32_t>(look_result::unreadable)) {
        throw display_error("fbmirror: the privileged helper for " + path_ +
                            " sent a malformed answer");
    }
    if (answer.failed) {
        answer.error[sizeof answer.error - 1] = '\0';
        throw display_error(answer.error);
    }
    state = answer.state;
    state.output[sizeof state.output - 1] = '\0';
    if (state.other_count > max_other_planes) {
        throw display_error("fbmirror: the privileged helper for " + path_ +
                            " sent a malformed answer");
    }
    // The descriptors come in the order of the sizes that are not 0.
    size_t next = 0;
    for (size_t i = 0; i < fresh.size(); ++i) {
        const uint64_t size = answer.map_sizes[i];
        if (size == 0) continue;
        if (next == received_count) {
            throw display_error("fbmirror: the privileged helper for " + path_ +
                                " sent a malformed answer");
        }
        const unique_fd& passed = received[next++];
        void* data = size <= SIZE_MAX ? ::mmap(nullptr, static_cast<size_t>(size), PROT_READ,
                                               MAP_SHARED, passed.get(), 0)
                                      : MAP_FAILED;
        if (data == MAP_FAILED) {
            const uint32_t fb = i == 0 ? state.buffer.fb_id : state.others[i - 1].buffer.fb_id;
            if (i == 0) {
                throw display_error("fbmirror: " + path_ + ": mmap of fb " + std::to_string(fb) +
                                    ": " + std::strerror(errno));
            }
            state.others[i - 1].why = left_out::no_handle;
            continue;
        }
        // The mapping keeps the memory; the descriptor goes.
        fresh[i] = read_only_mapping(data, static_cast<size_t>(size));
    }
    return static_cast<look_result>(answer.result);
}

}  // namespace fbmirror
