// Viewers that ask for the same pixels and encoding share one encoding of each update. Whatever a
// viewer does meanwhile (it came first or late, kept up or stopped reading for a while, is one of
// a group or alone with its format), it ends with the device's picture, exactly.
#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "tests/e2e/e2e.hpp"
#include "tests/support/served_colours.hpp"

namespace fbmirror::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t width = 320;
constexpr uint32_t height = 200;

std::vector<uint32_t> noise(uint32_t seed) {
    std::vector<uint32_t> pixels(size_t{width} * height);
    std::mt19937 random(seed);
    for (uint32_t& p : pixels) p = random() & 0xffff;
    return pixels;
}

// What a viewer of `format` shows of the device's picture: the server's 5 bits a channel, scaled
// by the library to the viewer's.
std::vector<rgb> seen_as(const pixel_format& format, const std::vector<uint32_t>& device) {
    std::vector<rgb> seen = served_frame_565(device);
    auto scale = [](int v, int max) { return (v * max + 15) / 31; };
    for (rgb& p : seen) {
        p = {scale(p.r, format.red_max), scale(p.g, format.green_max),
             scale(p.b, format.blue_max)};
    }
    return seen;
}

// libvncclient decodes Tight's 32-bit pixels in the wrong order on a big-endian host (see
// vnc_viewer.hpp): there the Tight viewers take 16-bit pixels.
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
const pixel_format tight_pixels = pixel_format::rgb565();
#else
const pixel_format tight_pixels = pixel_format::rgb888();
#endif

// Draws band after band of new noise, `frames` times, calling `at(frame)` before each.
template <typename At>
void animate(fake_framebuffer& fb, int frames, At at) {
    for (int frame = 0; frame < frames; ++frame) {
        at(frame);
        const std::vector<uint32_t> next = noise(100 + frame);
        const uint32_t y = frame * 25 % height;
        for (uint32_t row = y; row < std::min(height, y + 25); ++row) {
            fb.set_pixels(0, row,
                          std::vector<uint32_t>(next.begin() + row * width,
                                                next.begin() + (row + 1) * width));
        }
        std::this_thread::sleep_for(50ms);
    }
}

struct kind {
    const char* name;
    pixel_format format;
    const char* encodings;
    int count;
};

viewer_options options_of(const kind& k) {
    viewer_options o;
    o.format = k.format;
    o.encodings = k.encodings;
    return o;
}

// One viewer on a thread of its own. A slow one stops reading for a while now and then, as a
// viewer on a congested link does, so that updates of its group pass it by.
class watcher {
public:
    watcher(const kind& k, bool slow)
        : kind_(k), viewer_(std::make_unique<vnc_viewer>(options_of(k))), thread_([this, slow] {
              for (int n = 0; !stop_; ++n) {
                  if (const char* e = switch_to_.exchange(nullptr)) switched_ = viewer_->use_encodings(e);
                  viewer_->pump(std::chrono::milliseconds(20));
                  if (slow && n % 20 == 10) std::this_thread::sleep_for(patient(600ms));
              }
          }) {}
    ~watcher() { join(); }
    void join() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    vnc_viewer& viewer() { return *viewer_; }
    const kind& what() const { return kind_; }
    // Asks for `encodings` from its next round on.
    void switch_to(const char* encodings) { switch_to_ = encodings; }
    bool switched() const { return switched_; }

private:
    kind kind_;
    std::unique_ptr<vnc_viewer> viewer_;
    std::atomic<bool> stop_{false};
    std::atomic<const char*> switch_to_{nullptr};
    std::atomic<bool> switched_{false};
    std::thread thread_;
};

struct mix {
    const char* name;
    std::vector<kind> kinds;
};

void PrintTo(const mix& m, std::ostream* out) { *out << m.name; }

class Sharing : public testing::TestWithParam<mix> {
protected:
    fake_framebuffer fb{rgb565_screen(width, height)};
};

// The viewers of a mix connect, a few more while the screen moves (one of each kind), one of
// each kind reads slowly; then the screen stops on a last picture.
TEST_P(Sharing, EveryViewerEndsWithThePicture) {
    fb.set_frame(noise(1));
    auto server = serve(fb);
    std::vector<std::unique_ptr<watcher>> watchers;
    for (const kind& k : GetParam().kinds) {
        for (int i = 0; i < k.count; ++i) {
            watchers.push_back(std::make_unique<watcher>(k, i == 1));
        }
    }
    animate(fb, 40, [&](int frame) {
        if (frame != 20) return;
        for (const kind& k : GetParam().kinds) watchers.push_back(std::make_unique<watcher>(k, false));
    });
    const std::vector<uint32_t> last = noise(7);
    fb.set_frame(last);
    for (auto& w : watchers) {
        w->join();
        ASSERT_TRUE(w->viewer().connected())
            << w->what().name << ": " << w->viewer().error() << "\n" << server->transcript();
        EXPECT_TRUE(comes_to_show(w->viewer(), seen_as(w->what().format, last)))
            << w->what().name << "\n" << server->transcript();
    }
    // Some did share.
    EXPECT_TRUE(server->wait_for_line(stream::err, "share one encoding of each update", 0ms))
        << server->transcript();
}

// Members that ask for other encodings leave their group for them, and a viewer that asks for
// those of a group joins it: each ends with the picture.
TEST(SharingChanges, AViewerThatChangesItsEncodingsLeavesOrJoinsAGroup) {
    fake_framebuffer fb{rgb565_screen(width, height)};
    fb.set_frame(noise(1));
    auto server = serve(fb);
    const kind tight{"Tight", tight_pixels, "tight raw", 0};
    const kind hextile{"Hextile", tight_pixels, "hextile raw", 0};
    std::vector<std::unique_ptr<watcher>> watchers;
    for (int i = 0; i < 4; ++i) watchers.push_back(std::make_unique<watcher>(tight, false));
    watchers.push_back(std::make_unique<watcher>(hextile, false));  // alone, until it asks for Tight
    animate(fb, 40, [&](int frame) {
        if (frame == 12) {
            watchers[0]->switch_to("hextile raw");
            watchers[1]->switch_to("zrle raw");
        } else if (frame == 24) {
            watchers[0]->switch_to("tight raw");
            watchers[4]->switch_to("tight raw");
        }
    });
    const std::vector<uint32_t> last = noise(9);
    fb.set_frame(last);
    for (auto& w : watchers) {
        w->join();
        ASSERT_TRUE(w->viewer().connected()) << w->viewer().error() << "\n" << server->transcript();
        EXPECT_TRUE(comes_to_show(w->viewer(), seen_as(w->what().format, last)))
            << w->viewer().options().encodings << "\n" << server->transcript();
    }
    EXPECT_TRUE(watchers[0]->switched() && watchers[1]->switched() && watchers[4]->switched());
}

const kind tight{"Tight", tight_pixels, "tight raw", 5};
const kind raw{"raw", pixel_format::server_555(), "raw", 5};
const kind hextile{"Hextile", pixel_format::rgb565(), "hextile raw", 3};
const kind tight_565{"Tight 5-6-5", pixel_format::rgb565(), "tight raw", 3};
// ZRLE's stream runs on from update to update: these viewers never share, but watch beside those
// that do.
const kind zrle{"ZRLE", pixel_format::rgb888(), "zrle raw", 2};

INSTANTIATE_TEST_SUITE_P(
    Groups, Sharing,
    testing::Values(mix{"Tight", {tight}}, mix{"Raw", {raw}},
                    mix{"TwoGroupsAndALoneEncoding", {hextile, tight_565, zrle}}),
    [](const testing::TestParamInfo<mix>& p) { return p.param.name; });

}  // namespace
}  // namespace fbmirror::test
