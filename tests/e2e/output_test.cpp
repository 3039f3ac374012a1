// The server's output never stops the service: a closed stdout (`fbmirror | head -n1`) and a log
// reader that stops reading leave every viewer served; lines that could not be written are
// counted and the count is reported once the output flows again.
#include "tests/e2e/e2e.hpp"
#include "tests/support/rfb_peer.hpp"
#include "tests/support/served_colours.hpp"

namespace fbmirror::test {
namespace {

class Output : public testing::Test {
protected:
    bool change_reaches(vnc_viewer& viewer) {
        const uint32_t colour = change_colour(next_change_++);
        fb.set_pixels(0, 0, std::vector<uint32_t>(16, colour));
        return viewer.wait_until([&] { return viewer.region_is(0, 0, 16, 1, served_565(colour)); },
                                 change_timeout);
    }

    fake_framebuffer fb{rgb565_screen(64, 48)};
    int next_change_ = 0;
};

TEST_F(Output, AClosedStdoutNeitherStopsNorSilencesTheServer) {
    output_setup output;
    output.stdout_closed = true;
    auto server = serve(fb, {}, output);
    auto viewer = connect_viewer();
    ASSERT_TRUE(viewer->connected());
    EXPECT_TRUE(change_reaches(*viewer));
    EXPECT_TRUE(server->running()) << server->transcript();
    EXPECT_TRUE(server->wait_for_line(stream::err, "cannot write to standard output",
                                      change_timeout))
        << server->transcript();
}

// Viewers that come and go fill the log with the library's lines while nobody reads it.
TEST_F(Output, AStuckLogReaderHoldsUpNoViewerAndMissedLinesAreCounted) {
    output_setup output;
    output.stderr_held = true;
    output.pipe_size = 4096;
    auto server = serve(fb, {}, output);
    auto viewer = connect_viewer();
    ASSERT_TRUE(viewer->connected());
    // Far more lines than the pipe and the server's own queue hold.
    for (int round = 0; round < 600; ++round) {
        rfb_peer peer;
        peer.handshake(true);
        if (round % 60 == 0) {
            EXPECT_TRUE(change_reaches(*viewer)) << "round " << round;
        }
    }
    EXPECT_TRUE(change_reaches(*viewer));
    EXPECT_TRUE(server->running());
    server->resume_stderr();
    EXPECT_TRUE(server->wait_for_line(
        stream::err, std::regex("fbmirror: [0-9]+ lines of output were dropped while the output "
                                "was blocked"),
        change_timeout))
        << server->transcript();
}

}  // namespace
}  // namespace fbmirror::test
