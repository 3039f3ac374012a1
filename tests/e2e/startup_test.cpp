// What the server prints while it starts, and that it prints it while it is still running.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "tests/e2e/e2e.hpp"

namespace fbmirror::test {
namespace {

struct geometry_case {
    const char* name;
    uint32_t xres, yres, xres_virtual, yres_virtual, xoffset, yoffset;
};

class StartupOutput : public testing::TestWithParam<geometry_case> {};

std::string geometry_line(const fb_var_screeninfo& v) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "xres=%u, yres=%u, xresv=%u, yresv=%u, xoffs=%u, yoffs=%u, bpp=%u", v.xres,
                  v.yres, v.xres_virtual, v.yres_virtual, v.xoffset, v.yoffset, v.bits_per_pixel);
    return line;
}

TEST_P(StartupOutput, PrintsProgressBannerAndGeometryWhileRunning) {
    const geometry_case& c = GetParam();
    fb_var_screeninfo var = rgb565_screen(c.xres, c.yres);
    var.xres_virtual = c.xres_virtual;
    var.yres_virtual = c.yres_virtual;
    var.xoffset = c.xoffset;
    var.yoffset = c.yoffset;
    fake_framebuffer fb(var);
    auto server = serve(fb);

    // Read through the pipe before the process ends: stdout must not wait in a full buffer.
    ASSERT_TRUE(server->wait_for_line(stream::out, "Initializing server...", startup_timeout))
        << server->transcript();
    ASSERT_TRUE(server->running()) << server->transcript();

    const std::vector<std::string> expected_stdout = {
        "Initializing framebuffer device /dev/fb0...",
        "Initializing VNC server:",
        "\twidth:  " + std::to_string(c.xres),
        "\theight: " + std::to_string(c.yres),
        "\tbpp:    16",
        "\tport:   5901",
        "Initializing server...",
    };
    EXPECT_EQ(server->lines(stream::out), expected_stdout);

    // stderr is another pipe, read by another thread: wait for it rather than assume its order.
    ASSERT_TRUE(server->wait_for_line(stream::err, "xres=", startup_timeout))
        << server->transcript();
    EXPECT_EQ(server->lines(stream::err).front(), geometry_line(var)) << server->transcript();
    EXPECT_TRUE(server->running());
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, StartupOutput,
    testing::Values(geometry_case{"Small", 64, 48, 64, 48, 0, 0},
                    geometry_case{"Vga", 640, 480, 640, 480, 0, 0},
                    geometry_case{"OddWidth", 33, 9, 33, 9, 0, 0},
                    // The virtual size and the offsets are reported, never applied.
                    geometry_case{"DoubleBufferedPanned", 320, 240, 320, 480, 0, 240},
                    geometry_case{"WideVirtual", 320, 240, 640, 240, 16, 0}),
    [](const testing::TestParamInfo<geometry_case>& p) { return p.param.name; });


// The service manager's end of NOTIFY_SOCKET: a datagram socket on a path of its own.
class notify_listener {
public:
    notify_listener() : path_("/tmp/fbmirror-notify-" + std::to_string(::getpid())) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un self{};
        self.sun_family = AF_UNIX;
        std::snprintf(self.sun_path, sizeof self.sun_path, "%s", path_.c_str());
        ::unlink(path_.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
            throw std::runtime_error(std::string("notify socket: ") + std::strerror(errno));
        }
        // As systemd's own: the server, started as root, has become nobody when it notifies.
        ::chmod(path_.c_str(), 0777);
    }
    ~notify_listener() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    notify_listener(const notify_listener&) = delete;
    notify_listener& operator=(const notify_listener&) = delete;

    // The server's environment with NOTIFY_SOCKET naming this socket.
    std::vector<std::string> environment(const fake_framebuffer& fb) const {
        std::vector<std::string> env = fb.child_environment();
        env.push_back("NOTIFY_SOCKET=" + path_);
        return env;
    }
    // Queues datagrams of its own until the socket takes no more, so that the next sender waits;
    // how many.
    int fill() {
        const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::snprintf(to.sun_path, sizeof to.sun_path, "%s", path_.c_str());
        int count = 0;
        while (count < 100000 && ::sendto(sender, "filler", 6, 0,
                                          reinterpret_cast<sockaddr*>(&to), sizeof to) == 6) {
            ++count;
        }
        ::close(sender);
        return count;
    }
    // The next datagram, or nothing within `timeout`.
    std::optional<std::string> receive(milliseconds timeout) {
        pollfd readable{fd_, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buffer[256];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<size_t>(n));
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Whether a TCP connection to `address` (an IPv4 or IPv6 literal) on the service port is taken.
bool accepts_connection(const char* address) {
    sockaddr_storage peer{};
    socklen_t length = 0;
    int family = AF_INET;
    if (std::strchr(address, ':') != nullptr) {
        family = AF_INET6;
        auto& a6 = reinterpret_cast<sockaddr_in6&>(peer);
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(service_port);
        ::inet_pton(AF_INET6, address, &a6.sin6_addr);
        length = sizeof a6;
    } else {
        auto& a4 = reinterpret_cast<sockaddr_in&>(peer);
        a4.sin_family = AF_INET;
        a4.sin_port = htons(service_port);
        ::inet_pton(AF_INET, address, &a4.sin_addr);
        length = sizeof a4;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool taken = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&peer), length) == 0;
    if (fd >= 0) ::close(fd);
    return taken;
}

// A service manager that waits for READY=1 may send viewers the moment it comes: by then the port
// takes connections on both families, and the word comes once. The manager's queue is full when
// the server starts, so the server waits in its notification until the test reads: whatever it
// has not done before it notifies, it has not done while the test looks.
TEST(Readiness, ReadyComesOnceThePortTakesConnections) {
    fake_framebuffer fb(rgb565_screen(64, 48));
    notify_listener manager;
    const int queued = manager.fill();
    ASSERT_GT(queued, 0);
    server_handle server(new server_process(server_binary, {}, manager.environment(fb)));
    const bool listening = wait_listening(*server);
    const bool ipv4 = accepts_connection("127.0.0.1");
    const bool ipv6 = accepts_connection("::1");
    EXPECT_TRUE(listening && ipv4 && ipv6)
        << "the port did not take connections before READY=1 (127.0.0.1: " << ipv4
        << ", [::1]: " << ipv6 << ")\n" << server->transcript();
    for (int i = 0; i < queued; ++i) manager.receive(milliseconds(0));
    EXPECT_EQ(manager.receive(startup_timeout), "READY=1") << server->transcript();
    auto viewer = connect_viewer();
    EXPECT_TRUE(viewer->connected());
    EXPECT_EQ(manager.receive(quiet_window), std::nullopt) << "more than one notification";
    EXPECT_TRUE(server->running());
}

// Holds a TCP port for the life of the object, listening on every address of both families.
class port_taken {
public:
    port_taken() {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int off = 0;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(service_port);
        a.sin6_addr = in6addr_any;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 1) != 0) {
            throw std::runtime_error(std::string("port 5901: ") + std::strerror(errno));
        }
    }
    ~port_taken() { ::close(fd_); }
    port_taken(const port_taken&) = delete;
    port_taken& operator=(const port_taken&) = delete;

private:
    int fd_ = -1;
};

// A start that fails never tells the manager it is ready, whichever step fails: the device, the
// password file, the certificate, the port.
TEST(Readiness, AFailedStartNeverSaysReady) {
    struct failure_case {
        const char* name;
        std::vector<std::string> args;
        bool port_in_use;
    };
    const failure_case cases[] = {
        {"no device", {"-device", "/dev/fb7"}, false},
        {"no password file", {"-rfbauth", "/nonexistent/fbmirror-passwd"}, false},
        {"no certificate", {"-sslcertfile", "/nonexistent/fbmirror-cert.pem"}, false},
        {"the port in use", {}, true},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_framebuffer fb(rgb565_screen(64, 48));
        notify_listener manager;
        std::optional<port_taken> holder;
        if (c.port_in_use) holder.emplace();
        server_process server(server_binary, c.args, manager.environment(fb));
        const auto status = server.wait_exit(exit_timeout);
        ASSERT_TRUE(status.has_value()) << server.transcript();
        EXPECT_TRUE(status->exited && status->code == 1) << status->describe() << "\n"
                                                         << server.transcript();
        EXPECT_EQ(manager.receive(milliseconds(0)), std::nullopt) << server.transcript();
    }
}

}  // namespace
}  // namespace fbmirror::test
