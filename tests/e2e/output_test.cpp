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
    // Said once, though every line of the banner was meant for standard output: by the library's
    // line about its listener, the last of them has been tried.
    ASSERT_TRUE(server->wait_for_line(stream::err, "Listening for VNC connections", change_timeout))
        << server->transcript();
    EXPECT_EQ(server->lines_containing(stream::err, "cannot write to standard output").size(), 1U)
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

// Every line the server meant to write while its log was not read is either shown once the log
// flows again or counted in the line about the dropped ones. Connections that send a byte and
// leave give exactly one line each ("Got connection from client ..."), one after the other, far
// more of them than the pipe and the server's queue hold.
TEST_F(Output, LinesShownAndLinesCountedAsDroppedAddUpToTheLinesWritten) {
    output_setup output;
    output.stderr_held = true;
    output.pipe_size = 4096;
    auto server = serve(fb, {}, output);
    constexpr int connections = 8000;
    for (int i = 0; i < connections; ++i) {
        rfb_peer peer;
        std::string greeting;
        // The greeting shows that the server has taken the connection: the next is the only one
        // it holds, and none is ever shed to make room.
        ASSERT_TRUE(peer.send("x") && peer.read_exact(greeting, 12, change_timeout))
            << "connection " << i;
    }
    server->resume_stderr();
    const std::regex dropped_line(
        "fbmirror: ([0-9]+) lines of output were dropped while the output was blocked");
    auto accounted = [&](unsigned long& dropped) {
        unsigned long shown = 0;
        dropped = 0;
        for (const std::string& line : server->lines(stream::err)) {
            std::smatch m;
            if (std::regex_search(line, m, dropped_line)) dropped += std::stoul(m[1]);
            if (line.find("Got connection from client 127.0.0.1") != std::string::npos) ++shown;
        }
        return shown + dropped;
    };
    unsigned long dropped = 0;
    const auto deadline = std::chrono::steady_clock::now() + change_timeout;
    while (accounted(dropped) < connections && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_GT(dropped, 0U) << "nothing was dropped: the test shows nothing";
    EXPECT_EQ(accounted(dropped), static_cast<unsigned long>(connections));
    EXPECT_TRUE(server->running());
}

// When stderr is the journal (systemd names it in JOURNAL_STREAM), every line says how much it
// matters in the prefix the journal reads: errors, warnings, progress, the Dirty page lines as
// debugging; stdout, not the journal here, is left as it is.
TEST_F(Output, ToTheJournalEveryLineCarriesItsPriority) {
    output_setup journal;
    journal.stderr_is_journal = true;
    {
        auto server = serve(fb, {}, journal);
        auto viewer = connect_viewer();
        ASSERT_TRUE(viewer->connected());
        EXPECT_TRUE(change_reaches(*viewer));
        EXPECT_TRUE(server->wait_for_line(stream::err, std::regex("^<7>Dirty page: "), change_timeout));
        EXPECT_TRUE(server->wait_for_line(stream::err, std::regex("^<6>xres=64, yres=48"), change_timeout));
        EXPECT_TRUE(server->wait_for_line(
            stream::err, std::regex("^<6>[0-9/]+ [0-9:]+ Listening for VNC connections"),
            change_timeout));
        for (const std::string& line : server->lines(stream::err)) {
            EXPECT_TRUE(std::regex_search(line, std::regex("^<[3467]>"))) << line;
        }
        EXPECT_EQ(server->lines(stream::out).at(0), "Initializing framebuffer device /dev/fb0...");
    }
    auto failing = start_server(fb, {"-device", "/dev/fb7"}, journal);
    ASSERT_TRUE(failing->wait_exit(exit_timeout));
    EXPECT_EQ(failing->lines(stream::err),
              std::vector<std::string>{"<3>open: No such file or directory"});
}

}  // namespace
}  // namespace fbmirror::test
