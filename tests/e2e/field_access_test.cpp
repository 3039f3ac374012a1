// Devices behind NAT: the server connects out to a listening viewer or a repeater (-connect), and
// again whenever that connection fails or ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "tests/e2e/e2e.hpp"
#include "tests/support/emulated_link.hpp"
#include "tests/support/rfb_peer.hpp"
#include "tests/support/test_certificate.hpp"
#include "tests/support/ws_peer.hpp"

namespace fbmirror::test {
namespace {

constexpr uint32_t width = 64;
constexpr uint32_t height = 40;
// How long the server may take to (re)connect: its first retry comes within 2 s, the next within
// 4 s; the rest is for a busy machine.
constexpr milliseconds reconnect_timeout = patient(milliseconds{10000});

// A listening viewer's socket: what TigerVNC's -listen and the like open.
class listener {
public:
    explicit listener(int port, const std::string& address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;
    bool ok() const { return fd_ >= 0; }

    // The next connection within `timeout`, or -1.
    int accept_one(milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
};

// A viewer on the connection the server made to it.
std::unique_ptr<vnc_viewer> viewer_on(int fd) {
    viewer_options options;
    options.accepted_socket = fd;
    return std::make_unique<vnc_viewer>(options);
}

class FieldAccess : public testing::Test {
protected:
    FieldAccess() : fb(rgb565_screen(width, height)) { show(3); }
    // A picture of its own for each seed, on the display; what a viewer must see of it.
    void show(uint32_t seed) {
        std::vector<uint32_t> pixels(size_t{width} * height);
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<uint32_t>((i * 2654435761u + seed * 40503u) >> 7) & 0xffff;
        }
        fb.set_frame(pixels);
        picture = served_frame_565(pixels);
    }
    fake_framebuffer fb;
    std::vector<rgb> picture;
};

// A viewer that is not listening yet gets one line, not one a retry; once it listens the server
// reaches it, it gets the exact picture and its changes while the server still listens on its own
// port, and when the viewer quits the server connects again at once.
TEST_F(FieldAccess, AListeningViewerIsReachedWheneverItListens) {
    auto server = serve(fb, {"-connect", "127.0.0.1"});
    EXPECT_TRUE(server->wait_for_line(stream::err, "cannot reach the viewer at 127.0.0.1:5500",
                                      reconnect_timeout))
        << server->transcript();
    std::this_thread::sleep_for(milliseconds(3000));  // a retry or two
    EXPECT_EQ(server->lines_containing(stream::err, "cannot reach the viewer").size(), 1u)
        << server->transcript();

    listener waiting(5500);
    ASSERT_TRUE(waiting.ok());
    int fd = waiting.accept_one(patient(milliseconds{20000}));
    ASSERT_GE(fd, 0) << server->transcript();
    auto viewer = viewer_on(fd);
    ASSERT_TRUE(viewer->connected()) << viewer->error();
    EXPECT_TRUE(comes_to_show(*viewer, picture));
    EXPECT_TRUE(server->wait_for_line(stream::err, "reached the viewer at 127.0.0.1:5500 again",
                                      change_timeout));
    auto local = connect_viewer();
    EXPECT_TRUE(local->connected());
    show(4);
    EXPECT_TRUE(comes_to_show(*viewer, picture));

    // The viewer quits; it is still listening, so the server is back within its first retry.
    viewer.reset();
    EXPECT_TRUE(server->wait_for_line(
        stream::err, "the connection to the viewer at 127.0.0.1:5500 ended", reconnect_timeout))
        << server->transcript();
    fd = waiting.accept_one(reconnect_timeout);
    ASSERT_GE(fd, 0) << server->transcript();
    viewer = viewer_on(fd);
    ASSERT_TRUE(viewer->connected()) << viewer->error();
    EXPECT_TRUE(comes_to_show(*viewer, picture));
    EXPECT_TRUE(comes_to_show(*local, picture));
}

// The path to the listening viewer is cut (no FIN, no RST: a network that vanished) while the
// screen changes: the server notices by its bounds, keeps trying, and once the path is back a
// viewer that listens there gets the current picture.
TEST_F(FieldAccess, ACutPathIsNoticedAndTheLinkMadeAgainWhenItReturns) {
    // The server notices through TCP's own options (TCP_USER_TIMEOUT, TCP_INFO), which qemu-user
    // does not always pass through to the program it runs (armhf's did not).
    if (emulated()) GTEST_SKIP() << "qemu-user does not pass every TCP option through";
    emulated_link link(link_settings{});
    std::unique_ptr<listener> waiting;
    link.on_far_side([&] { waiting = std::make_unique<listener>(5500, link.far_address()); });
    ASSERT_TRUE(waiting->ok());
    auto server = serve(fb, {"-connect", link.far_address(), "-rfbwait", "3000"});
    int fd = waiting->accept_one(reconnect_timeout);
    ASSERT_GE(fd, 0) << server->transcript();
    auto viewer = viewer_on(fd);
    ASSERT_TRUE(viewer->connected()) << viewer->error();
    EXPECT_TRUE(comes_to_show(*viewer, picture));
    // The viewer's request for the next update, sent as it took this one, reaches the server
    // before the path goes: the server owes it the next change, whose bytes nobody acknowledges.
    // (Of a viewer that is owed nothing, only TCP's keepalive tells, minutes later.)
    viewer->pump(patient(milliseconds(500)));

    link.change(link_settings{.vanished = true});
    for (uint32_t seed = 10; seed < 20; ++seed) {
        show(seed);
        viewer->pump(milliseconds(100));
    }
    EXPECT_TRUE(server->wait_for_line(
        stream::err, "the connection to the viewer at " + link.far_address() + ":5500 ended",
        patient(milliseconds{15000})))
        << server->transcript();
    viewer.reset();
    waiting.reset();

    // A viewer listening after the cut, on the path once it is back.
    link.change(link_settings{});
    show(30);
    link.on_far_side([&] { waiting = std::make_unique<listener>(5500, link.far_address()); });
    ASSERT_TRUE(waiting->ok());
    fd = waiting->accept_one(patient(milliseconds{40000}));
    ASSERT_GE(fd, 0) << server->transcript();
    viewer = viewer_on(fd);
    ASSERT_TRUE(viewer->connected()) << viewer->error();
    EXPECT_TRUE(comes_to_show(*viewer, picture));
}

// With -nolisten the server serves its -connect targets only; a password is asked of them as of
// any viewer.
TEST_F(FieldAccess, NoListenServesTheTargetsOnlyAndAsksThemForThePassword) {
    listener waiting(5599);
    ASSERT_TRUE(waiting.ok());
    auto server =
        start_server(fb, {"-connect", "127.0.0.1:5599", "-nolisten", "-passwd", "s3cret"});
    const int fd = waiting.accept_one(reconnect_timeout);
    ASSERT_GE(fd, 0) << server->transcript();
    EXPECT_FALSE(tcp_port_listening(service_port));
    viewer_options options;
    options.accepted_socket = fd;
    options.password = "s3cret";
    vnc_viewer viewer(options);
    ASSERT_TRUE(viewer.connected()) << viewer.error();
    EXPECT_TRUE(comes_to_show(viewer, picture));
    EXPECT_EQ(listening_tcp_sockets(), std::set<std::string>{"127.0.0.1:5599"});  // ours alone
}

// A repeater pairs the server with the viewer that waits for the same ID: the server says
// "ID:1234", padded with zeros to 250 bytes, before anything else; then it is RFB as usual.
TEST_F(FieldAccess, ARepeaterIsToldTheIdFirst) {
    listener repeater(5500);
    ASSERT_TRUE(repeater.ok());
    auto server = serve(fb, {"-connect", "127.0.0.1:5500", "-repeaterid", "1234"});
    const int fd = repeater.accept_one(reconnect_timeout);
    ASSERT_GE(fd, 0) << server->transcript();
    std::string id(250, '\0');
    size_t got = 0;
    while (got < id.size()) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, static_cast<int>(change_timeout.count())), 1);
        const ssize_t n = ::recv(fd, &id[got], id.size() - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(id, std::string("ID:1234") + std::string(243, '\0'));
    // What follows is the server's side of RFB, which the repeater passes to its viewer.
    auto viewer = viewer_on(fd);
    ASSERT_TRUE(viewer->connected()) << viewer->error();
    EXPECT_TRUE(comes_to_show(*viewer, picture));
}

// A target that cannot be resolved gets one line and is tried again later; the local viewers are
// served meanwhile.
TEST_F(FieldAccess, AnUnresolvableTargetGetsALineAndTheLocalViewersAreServed) {
    auto server = serve(fb, {"-connect", "no-such-viewer.invalid"});
    EXPECT_TRUE(server->wait_for_line(stream::err,
                                      "cannot reach the viewer at no-such-viewer.invalid:5500: "
                                      "cannot resolve",
                                      reconnect_timeout))
        << server->transcript();
    auto local = connect_viewer();
    ASSERT_TRUE(local->connected());
    EXPECT_TRUE(comes_to_show(*local, picture));
    EXPECT_TRUE(server->running());
}

// -tls: VeNCrypt with the server's certificate, X509None without a password and X509Vnc with one;
// a viewer that trusts the certificate gets the exact picture, connecting in or listening.
TEST_F(FieldAccess, VeNCryptServesViewersThatTrustTheCertificate) {
    test_certificate certificate;
    ASSERT_TRUE(certificate.made);
    for (const bool password : {false, true}) {
        SCOPED_TRACE(password ? "X509Vnc" : "X509None");
        listener waiting(5500);
        ASSERT_TRUE(waiting.ok());
        std::vector<std::string> args = certificate.server_args();
        args.insert(args.end(), {"-tls", "-connect", "127.0.0.1"});
        if (password) args.insert(args.end(), {"-passwd", "s3cret"});
        auto server = serve(fb, args);
        viewer_options options;
        options.ca_file = certificate.certificate();
        if (password) options.password = "s3cret";
        auto in = connect_viewer(options);
        ASSERT_TRUE(in->connected()) << in->error() << server->transcript();
        EXPECT_TRUE(comes_to_show(*in, picture));
        const int fd = waiting.accept_one(reconnect_timeout);
        ASSERT_GE(fd, 0) << server->transcript();
        options.accepted_socket = fd;
        vnc_viewer listening(options);
        ASSERT_TRUE(listening.connected()) << listening.error();
        EXPECT_TRUE(comes_to_show(listening, picture));
        if (password) {
            viewer_options wrong = options;
            wrong.accepted_socket = -1;
            wrong.password = "guess";
            EXPECT_EQ(vnc_viewer(wrong).result(), connect_result::auth_failed);
        }
    }
}

// With -tls nothing unencrypted is offered to anyone: a 3.7 or 3.8 viewer is offered VeNCrypt
// alone, and one that chooses another type is dropped; a 3.3 viewer, which the server must name a
// type to, is told why it is refused; a WebSocket without TLS is refused at its upgrade.
TEST_F(FieldAccess, TlsOffersNothingUnencrypted) {
    test_certificate certificate;
    ASSERT_TRUE(certificate.made);
    std::vector<std::string> args = certificate.server_args();
    args.push_back("-tls");
    auto server = serve(fb, args);
    for (const char* choice : {"\x01", "\x02", "\x10"}) {
        rfb_peer peer;
        std::string greeting, types;
        ASSERT_TRUE(peer.read_exact(greeting, 12));
        ASSERT_TRUE(peer.send("RFB 003.008\n"));
        ASSERT_TRUE(peer.read_exact(types, 2));
        EXPECT_EQ(types, std::string("\x01\x13", 2));
        ASSERT_TRUE(peer.send(choice));
        EXPECT_TRUE(peer.wait_closed_by_server(change_timeout));
    }
    rfb_peer old;
    std::string greeting, refusal;
    ASSERT_TRUE(old.read_exact(greeting, 12));
    ASSERT_TRUE(old.send("RFB 003.003\n"));
    const std::string reason = "this server takes only VeNCrypt (RFB 3.7 or later)";
    ASSERT_TRUE(old.read_exact(refusal, 8 + reason.size()));
    EXPECT_EQ(refusal.substr(0, 4), std::string(4, '\0'));
    EXPECT_EQ(refusal.substr(8), reason);
    EXPECT_TRUE(old.wait_closed_by_server(change_timeout));

    ws_peer browser;
    EXPECT_FALSE(browser.open());
    EXPECT_TRUE(
        server->wait_for_line(stream::err, "it asked for WebSocket without TLS", change_timeout));
    viewer_options plain;  // a viewer that cannot take VeNCrypt gets nothing
    EXPECT_FALSE(vnc_viewer(plain).connected());
    EXPECT_TRUE(server->running());
}

// Bad options end the start with a line that names them.
TEST(OwnOptions, BadOnesStopTheStart) {
    const struct {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"-connect"}, "fbmirror: -connect needs HOST[:PORT]"},
        {{"-connect", "viewer:0"}, "the port must be a number from 1 to 65535"},
        {{"-connect", "viewer:99999"}, "the port must be a number from 1 to 65535"},
        {{"-connect", "[::1"}, "no ] after the IPv6 address"},
        {{"-nolisten"}, "fbmirror: -nolisten needs a -connect target to serve"},
        {{"-connect", "viewer", "-repeaterid", "abc"}, "-repeaterid needs the number"},
        {{"-repeaterid", "1234"}, "-repeaterid needs a -connect target"},
        {{"-tls"}, "fbmirror: -tls needs a certificate: -sslcertfile FILE"},
        {{"-idlepass", "9"}, "fbmirror: -idlepass takes milliseconds from 10 to 1000"},
        {{"-idlepass", "1001"}, "fbmirror: -idlepass takes milliseconds from 10 to 1000"},
        {{"-idlepass", "fast"}, "fbmirror: -idlepass takes milliseconds from 10 to 1000"},
        {{"-idlepass"}, "fbmirror: -idlepass takes milliseconds from 10 to 1000"},
        {{"-tls", "-sslcertfile", "/tmp/fbmirror-no-such.pem"},
         "fbmirror: cannot read /tmp/fbmirror-no-such.pem: No such file or directory"},
    };
    fake_framebuffer fb(rgb565_screen(width, height));
    // A certificate with another one's key.
    test_certificate one, other;
    ASSERT_TRUE(one.made && other.made);
    std::vector<std::pair<std::vector<std::string>, std::string>> all;
    for (const auto& c : cases) all.emplace_back(c.args, c.line);
    all.push_back({{"-tls", "-sslcertfile", one.certificate(), "-sslkeyfile", other.key()},
                   "fbmirror: cannot use the certificate " + one.certificate() + " with the key " +
                       other.key()});
    for (const auto& [args, line] : all) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        auto server = start_server(fb, args);
        const auto status = server->wait_exit(exit_timeout);
        ASSERT_TRUE(status) << server->transcript();
        EXPECT_EQ(status->code, 1) << status->describe();
        EXPECT_FALSE(server->lines_containing(stream::err, line).empty()) << server->transcript();
    }
}

}  // namespace
}  // namespace fbmirror::test
