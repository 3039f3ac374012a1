// When the server scans: only while somebody watches. And several viewers at once.
#include <thread>

#include "tests/e2e/e2e.hpp"

namespace fbmirror::test {
namespace {

constexpr uint32_t width = 32;
constexpr uint32_t height = 8;
const rgb served_black = from_555(0x0000);
const rgb served_red = from_555(0x001f);
const rgb served_green = from_555(0x03e0);

class Watching : public testing::Test {
protected:
    fake_framebuffer fb{rgb565_screen(width, height)};
};

// Changes made while nobody watches are not scanned; the first viewer's first pass reports their
// bounding box and the viewer sees them.
TEST_F(Watching, NoScanWithoutViewerThenChangesReportedOnConnect) {
    auto server = serve(fb);
    const int queries_at_start = fb.requests_seen(FBIOGET_VSCREENINFO);
    fb.set_pixels(4, 2, {0xf800, 0xf800});
    fb.set_pixels(8, 5, {0xf800, 0xf800});
    std::this_thread::sleep_for(quiet_window);
    EXPECT_TRUE(server->lines_containing(stream::err, "Dirty page").empty())
        << server->transcript();
    // Every serving pass asks for the current page before it scans; an idle server asks nothing.
    EXPECT_EQ(fb.requests_seen(FBIOGET_VSCREENINFO), queries_at_start);

    auto viewer = connect_viewer();
    ASSERT_TRUE(viewer->connected());
    const auto line = server->wait_for_line(stream::err, "Dirty page", change_timeout);
    ASSERT_TRUE(line) << server->transcript();
    EXPECT_EQ(*line, "Dirty page: 6x4+4+2...");
    EXPECT_TRUE(viewer->wait_until(
        [&] {
            return viewer->region_is(4, 2, 2, 1, served_red) &&
                   viewer->region_is(8, 5, 2, 1, served_red);
        },
        change_timeout));
    EXPECT_EQ(viewer->pixel(6, 2), served_black);
    EXPECT_GT(fb.requests_seen(FBIOGET_VSCREENINFO), queries_at_start);
}

// After the last viewer has left, scanning stops again; the next viewer catches up.
TEST_F(Watching, ScanningStopsWhenTheLastViewerLeaves) {
    auto server = serve(fb);
    {
        auto first = connect_viewer();
        ASSERT_TRUE(first->connected());
        fb.set_pixels(0, 0, {0x07e0, 0x07e0});
        ASSERT_TRUE(server->wait_for_line(stream::err, "Dirty page: 2x1+0+0...", change_timeout))
            << server->transcript();
        ASSERT_TRUE(
            first->wait_until([&] { return first->pixel(0, 0) == served_green; }, change_timeout));
    }
    ASSERT_TRUE(wait_until_unwatched(*server, fb));
    const size_t from = server->line_count(stream::err);
    fb.set_pixels(30, 7, {0xf800, 0xf800});
    std::this_thread::sleep_for(quiet_window);
    EXPECT_TRUE(server->lines_containing(stream::err, "Dirty page", from).empty())
        << server->transcript();

    auto second = connect_viewer();
    ASSERT_TRUE(second->connected());
    const auto line = server->wait_for_line(stream::err, "Dirty page", change_timeout, from);
    ASSERT_TRUE(line) << server->transcript();
    EXPECT_EQ(*line, "Dirty page: 2x1+30+7...");
    EXPECT_TRUE(second->wait_until([&] { return second->region_is(30, 7, 2, 1, served_red); },
                                   change_timeout));
    EXPECT_EQ(second->pixel(0, 0), served_green);
}

// A second viewer shares the desktop with the first: both stay and both get every change (a first
// viewer let go when the second came would not see it).
TEST_F(Watching, SecondViewerShares) {
    auto server = serve(fb);
    auto first = connect_viewer();
    auto second = connect_viewer();
    ASSERT_TRUE(first->connected());
    ASSERT_TRUE(second->connected());

    fb.set_pixels(12, 3, {0xf800, 0xf800});
    auto both_see = [&] {
        first->pump(milliseconds(20));
        second->pump(milliseconds(20));
        return first->connected() && second->connected() &&
               first->region_is(12, 3, 2, 1, served_red) &&
               second->region_is(12, 3, 2, 1, served_red);
    };
    const auto deadline = std::chrono::steady_clock::now() + change_timeout;
    bool seen = false;
    while (!(seen = both_see()) && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_TRUE(seen) << "first " << (first->connected() ? "connected" : "dropped") << ", second "
                      << (second->connected() ? "connected" : "dropped") << "\n"
                      << server->transcript();
}

}  // namespace
}  // namespace fbmirror::test
