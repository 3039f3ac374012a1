// Who can watch: password files and passwords, listening on chosen addresses, and a password that
// stays out of the process list.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/e2e/e2e.hpp"

// LibVNCServer's writer of the classic VNC password file (its header lacks C linkage for C++).
extern "C" int rfbEncryptAndStorePasswd(char* passwd, char* fname);

namespace fbmirror::test {
namespace {

constexpr uint32_t width = 32;
constexpr uint32_t height = 8;

// An address of this namespace that is not loopback: the end of a veth pair inside it.
constexpr const char* other_address = "10.211.0.1";

void add_other_address() {
    const std::string commands = std::string("ip link add fbm0 type veth peer name fbm1 && ") +
                                 "ip addr add " + other_address + "/24 dev fbm0 && " +
                                 "ip link set fbm0 up && ip link set fbm1 up";
    ASSERT_EQ(std::system(commands.c_str()), 0) << commands;
}

connect_result connect_to(const std::string& host) {
    viewer_options options;
    options.host = host;
    return vnc_viewer(options).result();
}

struct listen_case {
    const char* name;
    std::vector<std::string> args;
    std::set<std::string> listeners;
    bool loopback4, loopback6, other;  // which addresses reach the screen
};

class ListenOption : public testing::TestWithParam<listen_case> {};

TEST_P(ListenOption, OnlyTheNamedAddressesReachTheScreen) {
    const listen_case& c = GetParam();
    add_other_address();
    fake_framebuffer fb(rgb565_screen(width, height));
    auto server = serve(fb, c.args);
    EXPECT_EQ(listening_tcp_sockets(), c.listeners) << server->transcript();
    auto reaches = [](bool yes) {
        return yes ? connect_result::connected : connect_result::refused;
    };
    EXPECT_EQ(connect_to("127.0.0.1"), reaches(c.loopback4));
    EXPECT_EQ(connect_to("::1"), reaches(c.loopback6));
    EXPECT_EQ(connect_to(other_address), reaches(c.other));
    EXPECT_TRUE(server->running()) << server->transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ListenOption,
    testing::Values(
        listen_case{"Everywhere", {}, service_listeners, true, true, true},
        listen_case{
            "LoopbackOnly", {"-listen", "127.0.0.1"}, {"127.0.0.1:5901"}, true, false, false},
        listen_case{"Ipv6LoopbackOnly", {"-listenv6", "::1"}, {"[::1]:5901"}, false, true, false},
        listen_case{"BothLoopbacks",
                    {"-listen", "127.0.0.1", "-listenv6", "::1"},
                    {"127.0.0.1:5901", "[::1]:5901"},
                    true,
                    true,
                    false}),
    [](const testing::TestParamInfo<listen_case>& p) { return p.param.name; });

// "-rfbauth FILE": the classic VNC password file, as vncpasswd writes it.
TEST(PasswordFile, LetsInOnlyTheRightPassword) {
    char path[] = "/tmp/fbmirror-passwd-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    char password[] = "letmein";
    ASSERT_EQ(rfbEncryptAndStorePasswd(password, path), 0);

    fake_framebuffer fb(rgb565_screen(width, height));
    fb.fill(0xf800);
    auto server = serve(fb, {"-rfbauth", path});
    for (const auto& [offered, expected] :
         {std::pair{std::optional<std::string>("letmein"), connect_result::connected},
          std::pair{std::optional<std::string>("letmeout"), connect_result::auth_failed},
          std::pair{std::optional<std::string>(), connect_result::auth_failed}}) {
        viewer_options options;
        options.password = offered;
        vnc_viewer viewer(options);
        EXPECT_EQ(viewer.result(), expected) << offered.value_or("(none)") << "\n"
                                             << viewer.error();
        if (expected == connect_result::connected) {
            EXPECT_TRUE(viewer.wait_until(
                [&] { return viewer.region_is(0, 0, width, height, from_555(0x001f)); },
                change_timeout));
        }
    }
    std::remove(path);
}

std::string command_line_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every user on the device can read a process's command line: the password must not stay there.
// A password file the server cannot use would leave every viewer refused by a server that looks
// healthy: it is refused at start-up instead, with the reason.
TEST(PasswordFile, OneThatCannotBeUsedStopsTheStart) {
    char empty[] = "/tmp/fbmirror-passwd-XXXXXX";
    const int fd = mkstemp(empty);
    ASSERT_GE(fd, 0);
    close(fd);
    struct bad_file {
        const char* name;
        std::string path;
        const char* line;
    };
    const bad_file cases[] = {
        {"missing", "/tmp/fbmirror-no-such-passwd",
         "fbmirror: cannot read the password file /tmp/fbmirror-no-such-passwd: No such file or "
         "directory"},
        {"empty", empty, "is not a VNC password file"},
    };
    fake_framebuffer fb(rgb565_screen(width, height));
    for (const bad_file& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = start_server(fb, {"-rfbauth", c.path});
        const auto status = server->wait_exit(exit_timeout);
        ASSERT_TRUE(status) << server->transcript();
        EXPECT_EQ(status->code, 1) << status->describe();
        EXPECT_FALSE(server->lines_containing(stream::err, c.line).empty()) << server->transcript();
        EXPECT_TRUE(listening_tcp_sockets().empty());
    }
    std::remove(empty);
}

TEST(PasswordOnTheCommandLine, IsNotReadableByOthersAndStillWorks) {
    if (server_binary.size() >= 9 &&
        server_binary.compare(server_binary.size() - 9, 9, "-emulated") == 0) {
        GTEST_SKIP() << "under qemu-user the command line is the emulator's, which the program "
                        "cannot change";
    }
    fake_framebuffer fb(rgb565_screen(width, height));
    auto server = serve(fb, {"-passwd", "hunter2secret"});
    const std::string cmdline = command_line_of(server->pid());
    EXPECT_NE(cmdline.find("-passwd"), std::string::npos);
    EXPECT_EQ(cmdline.find("hunter2secret"), std::string::npos) << cmdline;
    for (const std::string& line : server->lines(stream::err)) {
        EXPECT_EQ(line.find("hunter2secret"), std::string::npos) << line;
    }

    viewer_options options;
    options.password = "hunter2secret";
    EXPECT_EQ(vnc_viewer(options).result(), connect_result::connected);
    options.password = "hunter2";
    EXPECT_EQ(vnc_viewer(options).result(), connect_result::auth_failed);
}

}  // namespace
}  // namespace fbmirror::test
