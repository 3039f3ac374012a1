// The listening sockets: both wildcards on 5901 by default, only the named addresses with
// "-listen" and "-listenv6", and a viewer over each family that reaches the screen.
#include <cstdlib>

#include "tests/e2e/e2e.hpp"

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

struct listen_case {
    const char* name;
    std::vector<std::string> args;
    std::set<std::string> listeners;
    bool loopback4, loopback6, other;  // which addresses reach the screen
};

class Listeners : public testing::TestWithParam<listen_case> {};

TEST_P(Listeners, OnlyTheNamedAddressesReachTheScreen) {
    const listen_case& c = GetParam();
    add_other_address();
    fake_framebuffer fb(rgb565_screen(width, height));
    fb.fill(0x001f);
    auto server = serve(fb, c.args);
    EXPECT_EQ(listening_tcp_sockets(), c.listeners) << server->transcript();
    for (const auto& [host, reaches] :
         {std::pair{"127.0.0.1", c.loopback4}, std::pair{"::1", c.loopback6},
          std::pair{other_address, c.other}}) {
        SCOPED_TRACE(host);
        viewer_options options;
        options.host = host;
        if (!reaches) {
            EXPECT_EQ(vnc_viewer(options).result(), connect_result::refused);
            continue;
        }
        auto viewer = connect_viewer(options);
        ASSERT_TRUE(viewer->connected());
        EXPECT_EQ(viewer->desktop_name(), "Morvel");
        EXPECT_TRUE(viewer->wait_until(
            [&] { return viewer->region_is(0, 0, width, height, from_555(0x7c00)); },
            change_timeout));
    }
    EXPECT_TRUE(server->running()) << server->transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, Listeners,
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

}  // namespace
}  // namespace fbmirror::test
