#include "capture/drm_monitor.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>

namespace fbmirror {

namespace {

enum request_kind : uint32_t { open_request = 1, close_request = 2, describe_request = 3 };

struct request {
    uint32_t kind;
    uint32_t fb_id;
};

// Which call failed, for an answer whose error is not 0.
enum failed_call : uint32_t {
    no_call = 0,
    open_call,
    drop_master_call,
    getfb2_call,
    capabilities_call,
    no_new_privs_call,
};

const char* call_name(uint32_t call) {
    switch (call) {
        case open_call: return "open";
        case drop_master_call: return "DRM_IOCTL_DROP_MASTER";
        case getfb2_call: return "DRM_IOCTL_MODE_GETFB2";
        case capabilities_call: return "capset";
        case no_new_privs_call: return "PR_SET_NO_NEW_PRIVS";
        default: return "?";
    }
}

struct reply {
    int32_t error = 0;
    uint32_t failed = no_call;
    scanout_buffer buffer{};
};

static_assert(std::is_trivially_copyable_v<scanout_buffer>);

bool send_reply(int sock, const void* data, size_t size, int passed_fd) {
    iovec io{const_cast<void*>(data), size};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passed_fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passed_fd, sizeof(int));
    }
    ssize_t sent;
    do {
        sent = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

// Keeps CAP_SYS_ADMIN where the process has it and gives up every other capability, in every
// set, for good. The bounding set can only be cut with CAP_SETPCAP (a root start); a service
// manager that grants the capability ambiently has already cut it.
failed_call keep_only_sys_admin() {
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
        return capabilities_call;
    }
    const uint32_t sys_admin = 1u << (CAP_SYS_ADMIN % 32);
    const uint32_t had = data[CAP_SYS_ADMIN / 32].permitted & sys_admin;
    for (auto& d : data) {
        d = {};
    }
    data[CAP_SYS_ADMIN / 32].permitted = had;
    data[CAP_SYS_ADMIN / 32].effective = had;
    if (::syscall(SYS_capset, &header, data) != 0) {
        return capabilities_call;
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return no_new_privs_call;
    }
    return no_call;
}

// The monitor process: answers requests until the server closes its end or sends anything but
// a well-formed request.
[[noreturn]] void serve(int sock, const std::string& path) {
    unique_fd card;
    for (;;) {
        request r{};
        ssize_t got;
        do {
            got = ::recv(sock, &r, sizeof r, 0);
        } while (got < 0 && errno == EINTR);
        if (got != static_cast<ssize_t>(sizeof r)) {
            ::_exit(got == 0 ? 0 : 2);
        }
        reply answer;
        int passed = -1;
        switch (r.kind) {
            case open_request: {
                card.reset();
                const char* failed = nullptr;
                card.reset(open_card_read_only(path.c_str(), &failed));
                if (!card.valid()) {
                    answer.error = errno;
                    answer.failed = std::strcmp(failed, "open") == 0 ? open_call : drop_master_call;
                } else {
                    passed = card.get();
                }
                break;
            }
            case close_request:
                card.reset();
                break;
            case describe_request:
                if (!card.valid()) {
                    answer.error = EBADF;
                } else {
                    answer.error = describe_fb(card.get(), r.fb_id, answer.buffer);
                }
                answer.failed = answer.error ? getfb2_call : no_call;
                break;
            default:
                ::_exit(2);
        }
        if (!send_reply(sock, &answer, sizeof answer, passed)) {
            ::_exit(0);
        }
    }
}

[[noreturn]] void monitor_main(int sock, pid_t parent, const std::string& path) {
    // Ends with the server, even one killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != parent) {
        ::_exit(0);
    }
    ::signal(SIGPIPE, SIG_IGN);
    // No descriptor of the server's but the pair: not its listener, its log or its terminal.
    const int null = ::open("/dev/null", O_RDWR);
    if (sock != 3 && ::dup2(sock, 3) != 3) {
        ::_exit(3);
    }
    for (int fd = 0; fd < 3; ++fd) {
        if (null < 0 || ::dup2(null, fd) != fd) {
            ::_exit(3);
        }
    }
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::chdir("/");

    reply ready;
    ready.failed = keep_only_sys_admin();
    ready.error = ready.failed == no_call ? 0 : errno;
    if (!send_reply(3, &ready, sizeof ready, -1) || ready.failed != no_call) {
        ::_exit(1);
    }
    serve(3, path);
}

}  // namespace

std::unique_ptr<drm_monitor> drm_monitor::start(const std::string& card_path) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        throw display_error(std::string("fbmirror: socketpair: ") + std::strerror(errno));
    }
    unique_fd server_end(pair[0]);
    unique_fd monitor_end(pair[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw display_error(std::string("fbmirror: fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        server_end.reset();
        monitor_main(monitor_end.release(), parent, card_path);
    }
    monitor_end.reset();
    std::unique_ptr<drm_monitor> monitor(new drm_monitor(card_path, pid, std::move(server_end)));
    reply ready{};
    const ssize_t got = ::recv(monitor->socket_.get(), &ready, sizeof ready, 0);
    if (got == 0 || (got < 0 && errno != EINTR)) {
        monitor->lost(got == 0 ? 0 : errno);
    }
    if (got != static_cast<ssize_t>(sizeof ready) || ready.error != 0) {
        throw display_error("fbmirror: the privileged helper for " + card_path + " failed: " +
                            call_name(ready.failed) + ": " + std::strerror(ready.error));
    }
    return monitor;
}

drm_monitor::~drm_monitor() {
    socket_.reset();
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

void drm_monitor::lost(int error) {
    std::string how = "its socket failed: " + std::string(std::strerror(error));
    int status = 0;
    if (error == 0 || error == EPIPE || error == ECONNRESET) {
        how = "it ended";
        if (::waitpid(pid_, &status, 0) == pid_) {
            if (WIFSIGNALED(status)) {
                how = "it was killed by signal " + std::to_string(WTERMSIG(status));
            } else if (WIFEXITED(status)) {
                how = "it exited with status " + std::to_string(WEXITSTATUS(status));
            }
        }
    }
    throw display_error("fbmirror: the privileged helper (pid " + std::to_string(pid_) +
                        ") for " + path_ + " is gone: " + how);
}

int drm_monitor::ask(uint32_t kind, uint32_t fb_id, scanout_buffer* buffer, unique_fd* passed,
                     const char** failed) {
    const request r{kind, fb_id};
    ssize_t sent;
    do {
        sent = ::send(socket_.get(), &r, sizeof r, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof r)) {
        lost(sent < 0 ? errno : 0);
    }
    reply answer;
    iovec io{&answer, sizeof answer};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = ::recvmsg(socket_.get(), &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        lost(got == 0 ? 0 : errno);
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
            c->cmsg_len == CMSG_LEN(sizeof(int))) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            unique_fd received(fd);
            if (passed != nullptr && !passed->valid()) {
                *passed = std::move(received);
            }
        }
    }
    if (got != static_cast<ssize_t>(sizeof answer) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        throw display_error("fbmirror: the privileged helper for " + path_ +
                            " sent a malformed answer");
    }
    if (buffer != nullptr && answer.error == 0) {
        *buffer = answer.buffer;
    }
    if (failed != nullptr) {
        *failed = call_name(answer.failed);
    }
    return answer.error;
}

unique_fd drm_monitor::open_card() {
    unique_fd card;
    const char* failed = nullptr;
    if (const int error = ask(open_request, 0, nullptr, &card, &failed)) {
        throw display_error("fbmirror: " + path_ + ": " + failed + ": " + std::strerror(error));
    }
    if (!card.valid()) {
        throw display_error("fbmirror: the privileged helper for " + path_ +
                            " passed no open card");
    }
    return card;
}

void drm_monitor::close_card() {
    ask(close_request, 0, nullptr, nullptr, nullptr);
}

int drm_monitor::describe(int, uint32_t fb_id, scanout_buffer& out) {
    return ask(describe_request, fb_id, &out, nullptr, nullptr);
}

}  // namespace fbmirror
