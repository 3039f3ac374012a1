// Viewers on slow and broken networks, over a link emulated in user space between two network
// namespaces: a viewer whose link is slow gets the latest picture when its link allows and holds
// up nobody; a message that trickles in slowly but steadily is read to its end; a viewer whose
// network vanishes is given up, and nobody waits for it meanwhile.
#include <atomic>
#include <random>
#include <thread>

#include "tests/e2e/e2e.hpp"
#include "tests/support/emulated_link.hpp"
#include "tests/support/rfb_peer.hpp"
#include "tests/support/served_colours.hpp"

namespace fbmirror::test {
namespace {

using namespace rfb_message;

constexpr uint32_t width = 320;
constexpr uint32_t height = 240;

// A modem-class link, as a viewer in the field may have.
link_settings slow_link() {
    link_settings s;
    s.bits_per_second = 256e3;
    s.delay = milliseconds(50);
    s.queue_bytes = 32 * 1024;
    return s;
}

class SlowNetwork : public testing::Test {
protected:
    void SetUp() override {
        std::mt19937 random(3);
        frame_.resize(size_t{width} * height);
        for (uint32_t& p : frame_) p = random() & 0xffff;  // noise: nothing compresses it
        fb.set_frame(frame_);
    }

    // Draws a square in a colour not shown before (also into the expected frame) and waits until
    // `viewer` has it.
    bool change_reaches(vnc_viewer& viewer) {
        const uint32_t colour = change_colour(next_change_++);
        const std::vector<uint32_t> row(16, colour);
        for (uint32_t y = 0; y < 16; ++y) {
            fb.set_pixels(8, 8 + y, row);
            std::fill_n(frame_.begin() + (8 + y) * width + 8, 16, colour);
        }
        return viewer.wait_until([&] { return viewer.region_is(8, 8, 16, 16, served_565(colour)); },
                                 change_timeout);
    }

    std::vector<rgb> expected() const { return served_frame_565(frame_); }

    fake_framebuffer fb{rgb565_screen(width, height)};
    std::vector<uint32_t> frame_;
    int next_change_ = 0;
};

// One viewer on a slow link receives a whole noisy frame for seconds; the viewer next to it keeps
// getting every change at once, and the slow one ends with the latest picture, not with a queue of
// old ones.
TEST_F(SlowNetwork, AViewerOnASlowLinkHoldsUpNobodyAndEndsWithTheLatestPicture) {
    auto server = serve(fb);
    auto healthy = connect_viewer();
    ASSERT_TRUE(healthy->connected());

    // Slow enough that the first frame takes several times the time a change may take to reach
    // the other viewer.
    link_settings slower = slow_link();
    slower.bits_per_second = 64e3;
    emulated_link link(slower);
    const auto slow = viewer_across(link);
    ASSERT_EQ(slow->result(), connect_result::connected) << slow->error();
    const size_t first_frame_bytes = size_t{width} * height * 2;
    {
        reading_thread reading(*slow);
        for (int round = 0; round < 5; ++round) {
            EXPECT_TRUE(change_reaches(*healthy)) << "round " << round << "\n"
                                                  << server->transcript();
        }
        // All of that happened while the slow viewer's first frame was still on its way.
        EXPECT_LT(link.bytes_out(), first_frame_bytes);
    }
    EXPECT_TRUE(slow->wait_until([&] { return slow->frame() == expected(); }, milliseconds(60000)))
        << "the slow viewer never got the latest picture";
    EXPECT_TRUE(slow->connected()) << slow->error();
    EXPECT_TRUE(server->running());
}

// A viewer's network goes away without a word (no FIN, no RST: a Wi-Fi link out of range). Its
// updates go nowhere; the others are served as before, and it is given up after -rfbwait.
TEST_F(SlowNetwork, AViewerWhoseNetworkVanishesIsGivenUpAndHoldsUpNobody) {
    auto server = serve(fb, {"-rfbwait", "3000"});
    auto healthy = connect_viewer();
    ASSERT_TRUE(healthy->connected());

    link_settings good = slow_link();
    good.bits_per_second = 20e6;
    emulated_link link(good);
    const auto gone = viewer_across(link);
    ASSERT_EQ(gone->result(), connect_result::connected) << gone->error();
    ASSERT_TRUE(gone->wait_until([&] { return gone->updates() > 0; }, change_timeout));

    link_settings vanished = good;
    vanished.vanished = true;
    link.change(vanished);
    const size_t from = server->line_count(stream::err);
    for (int round = 0; round < 5; ++round) {
        EXPECT_TRUE(change_reaches(*healthy)) << "round " << round << "\n" << server->transcript();
    }
    EXPECT_TRUE(server->wait_for_line(stream::err, "Client " + link.far_address() + " gone",
                                      milliseconds(3000) + change_timeout, from))
        << server->transcript();
    EXPECT_TRUE(change_reaches(*healthy));
    EXPECT_TRUE(server->running());
}

// Reads one raw FramebufferUpdate of the server's 16-bit format.
bool read_raw_update(rfb_peer& peer, milliseconds timeout) {
    std::string header;
    if (!peer.read_exact(header, 4, timeout) || header[0] != 0) return false;
    const int rects = static_cast<uint8_t>(header[2]) << 8 | static_cast<uint8_t>(header[3]);
    for (int i = 0; i < rects; ++i) {
        std::string rect, pixels;
        if (!peer.read_exact(rect, 12, timeout)) return false;
        const int w = static_cast<uint8_t>(rect[4]) << 8 | static_cast<uint8_t>(rect[5]);
        const int h = static_cast<uint8_t>(rect[6]) << 8 | static_cast<uint8_t>(rect[7]);
        if (!peer.read_exact(pixels, size_t(w) * h * 2, timeout)) return false;
    }
    return true;
}

// A 100 kB clipboard paste on a 256 kbit/s link takes over three seconds to arrive, longer than
// -rfbwait here, but it arrives steadily: it is read to its end, the viewer is kept, and the
// others are served meanwhile.
TEST_F(SlowNetwork, ALongMessageOnASlowLinkIsReadToItsEnd) {
    auto server = serve(fb, {"-rfbwait", "2000"});
    auto healthy = connect_viewer();
    ASSERT_TRUE(healthy->connected());

    emulated_link link(slow_link());
    std::unique_ptr<rfb_peer> paster;
    link.on_far_side([&] {
        paster = std::make_unique<rfb_peer>(service_port, 0, link.near_address().c_str());
    });
    ASSERT_TRUE(paster->handshake());
    ASSERT_TRUE(paster->send(update_request(false, 0, 0, 16, 16)));
    ASSERT_TRUE(read_raw_update(*paster, change_timeout));

    constexpr size_t paste = 100 * 1000;
    const size_t before = link.bytes_in();
    std::thread pasting([&] { paster->send(cut_text(paste, std::string(paste, 'x'))); });
    int round = 0;
    for (; link.bytes_in() < before + paste; ++round) {
        EXPECT_TRUE(change_reaches(*healthy)) << "round " << round << "\n"
                                              << server->transcript();
    }
    pasting.join();
    EXPECT_GE(round, 3) << "the paste did not take the time it should on this link";
    ASSERT_TRUE(paster->send(update_request(false, 0, 0, 16, 16)));
    EXPECT_TRUE(read_raw_update(*paster, change_timeout)) << "the viewer was dropped\n"
                                                          << server->transcript();
    EXPECT_TRUE(server->running());
}

}  // namespace
}  // namespace fbmirror::test
