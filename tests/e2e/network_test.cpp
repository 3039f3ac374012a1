// The listening sockets, and viewers over both address families.
#include "tests/e2e/e2e.hpp"

namespace fbmirror::test {
namespace {

constexpr uint32_t width = 32;
constexpr uint32_t height = 8;

TEST(Listeners, AreExactlyBothWildcardsOn5901) {
    fake_framebuffer fb(rgb565_screen(width, height));
    auto server = serve(fb);
    EXPECT_EQ(listening_tcp_sockets(), service_listeners) << server->transcript();
}

struct family_case {
    const char* name;
    std::string host;
};

class ViewerOverFamily : public testing::TestWithParam<family_case> {};

TEST_P(ViewerOverFamily, GetsThePicture) {
    fake_framebuffer fb(rgb565_screen(width, height));
    fb.fill(0x001f);
    auto server = serve(fb);
    viewer_options options;
    options.host = GetParam().host;
    auto viewer = connect_viewer(options);
    ASSERT_TRUE(viewer->connected());
    EXPECT_EQ(viewer->desktop_name(), "Morvel");
    EXPECT_TRUE(viewer->wait_until(
        [&] { return viewer->region_is(0, 0, width, height, from_555(0x7c00)); }, change_timeout));
}

INSTANTIATE_TEST_SUITE_P(Families, ViewerOverFamily,
                         testing::Values(family_case{"Ipv4", "127.0.0.1"},
                                         family_case{"Ipv6", "::1"}),
                         [](const testing::TestParamInfo<family_case>& p) { return p.param.name; });

TEST(Listeners, OtherPortsAreRefused) {
    fake_framebuffer fb(rgb565_screen(width, height));
    auto server = serve(fb, {"-rfbport", "6000"});
    for (const std::string host : {"127.0.0.1", "::1"}) {
        for (const int port : {5900, 6000}) {
            viewer_options options;
            options.host = host;
            options.port = port;
            vnc_viewer viewer(options);
            EXPECT_EQ(viewer.result(), connect_result::refused)
                << host << " port " << port << ": " << to_string(viewer.result());
        }
    }
    EXPECT_TRUE(server->running());
}

}  // namespace
}  // namespace fbmirror::test
