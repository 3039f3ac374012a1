// Start-up failures: the device, the frames this version cannot serve, and a port taken already.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/e2e/e2e.hpp"

namespace fbmirror::test {
namespace {

bool has_geometry_line(const server_process& server) {
    return !server.lines_containing(stream::err, "xres=").empty();
}

// One row per call that can fail, each with one errno: they all go through the same perror-style
// report, so more errnos of one call would only test strerror().
struct device_case {
    const char* name;
    device_node node;
    unsigned long failing_request;  // 0: every query succeeds
    int ioctl_errno;
    bool geometry_printed;
    std::string error_line;
};

class DeviceFailure : public testing::TestWithParam<device_case> {};

TEST_P(DeviceFailure, ReportsTheCallAndExitsWithOne) {
    const device_case& c = GetParam();
    if (c.node == device_node::missing && fake_framebuffer::host_has_real_device()) {
        GTEST_SKIP() << "this machine has a real /dev/fb0, which umockdev cannot hide";
    }
    fake_framebuffer fb(rgb565_screen(32, 8), c.node);
    if (c.failing_request != 0) fb.fail_request(c.failing_request, c.ioctl_errno);
    auto server = start_server(fb);
    const auto status = server->wait_exit(exit_timeout);
    ASSERT_TRUE(status) << server->transcript();
    EXPECT_TRUE(status->exited && status->code == 1) << status->describe();

    EXPECT_EQ(server->lines(stream::out),
              std::vector<std::string>{"Initializing framebuffer device /dev/fb0..."});
    const auto err = server->lines(stream::err);
    EXPECT_EQ(has_geometry_line(*server), c.geometry_printed) << server->transcript();
    std::vector<std::string> expected_err;
    if (c.geometry_printed)
        expected_err.push_back("xres=32, yres=8, xresv=32, yresv=8, xoffs=0, yoffs=0, bpp=16");
    expected_err.push_back(c.error_line);
    EXPECT_EQ(err, expected_err) << server->transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Device, DeviceFailure,
    testing::Values(
        device_case{"NoDevice", device_node::missing, 0, 0, false,
                    "open: No such file or directory"},
        device_case{"VariableQuery", device_node::memory, FBIOGET_VSCREENINFO, EINVAL, false,
                    "ioctl: Invalid argument"},
        // Ignored, this failure would leave an empty fixed record, refused for another reason.
        device_case{"FixedQuery", device_node::memory, FBIOGET_FSCREENINFO, EIO, false,
                    "ioctl: Input/output error"},
        device_case{"MapRefused", device_node::unmappable, 0, 0, true, "mmap: No such device"}),
    [](const testing::TestParamInfo<device_case>& p) { return p.param.name; });

// Frames this version refuses after printing the geometry: one line naming the field and value.
struct frame_case {
    const char* name;
    uint32_t xres, yres, bpp;
    std::string field_and_value;
    uint32_t fix_type = FB_TYPE_PACKED_PIXELS;
    uint32_t fix_visual = FB_VISUAL_TRUECOLOR;
};

class UnsupportedFrame : public testing::TestWithParam<frame_case> {};

TEST_P(UnsupportedFrame, IsRefusedWithTheValueNamed) {
    const frame_case& c = GetParam();
    fb_var_screeninfo var = rgb565_screen(c.xres, c.yres);
    var.bits_per_pixel = c.bpp;
    fake_framebuffer fb(var);
    fb_fix_screeninfo fix = fb.fix();
    fix.type = c.fix_type;
    fix.visual = c.fix_visual;
    fb.set_fix(fix);
    auto server = start_server(fb);
    const auto status = server->wait_exit(exit_timeout);
    ASSERT_TRUE(status) << server->transcript();
    EXPECT_TRUE(status->exited && status->code == 1) << status->describe();

    const auto err = server->lines(stream::err);
    ASSERT_EQ(err.size(), 2u) << server->transcript();
    EXPECT_EQ(
        err[0].rfind("xres=" + std::to_string(c.xres) + ", yres=" + std::to_string(c.yres), 0), 0u)
        << err[0];
    EXPECT_EQ(err[1].rfind("fbmirror: unsupported framebuffer:", 0), 0u) << err[1];
    EXPECT_NE(err[1].find(c.field_and_value), std::string::npos) << err[1];
    EXPECT_TRUE(server->lines_containing(stream::out, "Initializing VNC server").empty());
    EXPECT_TRUE(listening_tcp_sockets().empty());
}

// The unit table (UnsupportedReason) holds every refusal; these two show that the server refuses
// what the variable record says and what the fixed record says.
INSTANTIATE_TEST_SUITE_P(Frames, UnsupportedFrame,
                         testing::Values(frame_case{"Bpp12", 32, 8, 12, "bits_per_pixel=12"},
                                         frame_case{"Planar", 32, 8, 16, "type=1", FB_TYPE_PLANES}),
                         [](const testing::TestParamInfo<frame_case>& p) { return p.param.name; });

// Holds a TCP port on one address family, listening, for the life of the object.
class port_holder {
public:
    port_holder(int family, int port) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        int rc;
        if (family == AF_INET6) {
            const int on = 1;
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            a.sin6_addr = in6addr_any;
            rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (rc != 0 || ::listen(fd_, 1) != 0) {
            throw std::runtime_error(std::string("bind/listen: ") + std::strerror(errno));
        }
    }
    ~port_holder() { ::close(fd_); }
    port_holder(const port_holder&) = delete;
    port_holder& operator=(const port_holder&) = delete;

private:
    int fd_ = -1;
};

// Also where the local time cannot be read (no /etc/localtime, as on many boards' images): the
// library's log line then fails to look it up, which must not change the reason given.
TEST(PortInUse, StopsWithOneLineNamingPortAndReason) {
    port_holder v4(AF_INET, service_port);
    port_holder v6(AF_INET6, service_port);
    fake_framebuffer fb(rgb565_screen(32, 8));
    for (const char* zone : {"", "TZ=:/fbmirror/no/such/zone"}) {
        SCOPED_TRACE(zone);
        std::vector<std::string> env = fb.child_environment();
        if (*zone != '\0') env.push_back(zone);
        server_process server(server_binary, {}, env);
        const auto status = server.wait_exit(exit_timeout);
        ASSERT_TRUE(status) << server.transcript();
        EXPECT_TRUE(status->exited && status->code != 0) << status->describe();

        const auto stop = server.lines_containing(stream::err, "init_fb_server");
        ASSERT_EQ(stop.size(), 1u) << server.transcript();
        EXPECT_NE(stop[0].find("5901"), std::string::npos) << stop[0];
        EXPECT_NE(stop[0].find("Address already in use"), std::string::npos) << stop[0];
    }
}

}  // namespace
}  // namespace fbmirror::test
