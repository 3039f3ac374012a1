// Who can watch: password files and passwords, and a password that stays out of the process list.

#include <sys/stat.h>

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

std::string command_line_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A password file the server cannot use would leave every viewer refused by a server that looks
// healthy: it is refused at start-up instead, with the reason.
TEST(PasswordFile, OneThatCannotBeUsedStopsTheStart) {
    char empty[] = "/tmp/fbmirror-passwd-XXXXXX";
    const int fd = mkstemp(empty);
    ASSERT_GE(fd, 0);
    close(fd);
    readable_by_the_server(empty);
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

// A password from a file (-rfbauth, as vncpasswd writes it) or from the command line (-passwd):
// only the right one gets in, and one given on the command line does not stay readable there.
struct password_case {
    const char* name;
    bool from_file;
};

class Password : public testing::TestWithParam<password_case> {};

TEST_P(Password, OnlyTheRightOneGetsIn) {
    const password_case& c = GetParam();
    char path[] = "/tmp/fbmirror-passwd-XXXXXX";
    std::vector<std::string> args = {"-passwd", "hunter2secret"};
    if (c.from_file) {
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        char password[] = "hunter2secret";
        ASSERT_EQ(rfbEncryptAndStorePasswd(password, path), 0);
        // Root's alone: the server reads it before it gives root up.
        ::chmod(path, 0600);
        args = {"-rfbauth", path};
    }
    fake_framebuffer fb(rgb565_screen(width, height));
    fb.fill(0xf800);
    auto server = serve(fb, args);
    for (const auto& [offered, expected] :
         {std::pair{std::optional<std::string>("hunter2secret"), connect_result::connected},
          std::pair{std::optional<std::string>("hunter2"), connect_result::auth_failed},
          std::pair{std::optional<std::string>(), connect_result::auth_failed}}) {
        SCOPED_TRACE(offered.value_or("(none)"));
        viewer_options options;
        options.password = offered;
        vnc_viewer viewer(options);
        EXPECT_EQ(viewer.result(), expected) << viewer.error();
        if (expected == connect_result::connected) {
            EXPECT_TRUE(viewer.wait_until(
                [&] { return viewer.region_is(0, 0, width, height, from_555(0x001f)); },
                change_timeout));
        }
    }
    EXPECT_TRUE(server->running()) << server->transcript();
    if (c.from_file) {
        std::remove(path);
        return;
    }
    // Every user on the device can read a process's command line. Under qemu-user it is the
    // emulator's, which the program cannot change.
    if (server_binary.size() >= 9 &&
        server_binary.compare(server_binary.size() - 9, 9, "-emulated") == 0) {
        return;
    }
    const std::string cmdline = command_line_of(server->pid());
    EXPECT_NE(cmdline.find("-passwd"), std::string::npos);
    EXPECT_EQ(cmdline.find("hunter2secret"), std::string::npos) << cmdline;
    for (const std::string& line : server->lines(stream::err)) {
        EXPECT_EQ(line.find("hunter2secret"), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, Password,
                         testing::Values(password_case{"File", true},
                                         password_case{"CommandLine", false}),
                         [](const testing::TestParamInfo<password_case>& p) {
                             return p.param.name;
                         });

}  // namespace
}  // namespace fbmirror::test
