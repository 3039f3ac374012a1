// Whatever pixel format and encoding a viewer asks for, it sees the device's screen and nothing
// else: every lossless encoding gives exactly the raw picture, first and after changes.
#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>

#include "tests/e2e/e2e.hpp"
#include "tests/support/rfb_peer.hpp"
#include "tests/support/served_colours.hpp"

namespace fbmirror::test {
namespace {

constexpr uint32_t frame_width = 320;
constexpr uint32_t frame_height = 240;

enum class content { noise, flat };

// A device frame of 5-6-5 pixels: random ones, or large blocks of a few flat colours (the case
// where run-length and palette encodings take their other paths).
std::vector<uint32_t> device_frame(content kind, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint32_t> pixels(size_t{frame_width} * frame_height);
    const uint32_t flat[] = {0xf800, 0x07e0, 0x001f, 0xffff, 0x0000, 0x8410, 0xfbe0, 0x18e3};
    for (uint32_t y = 0; y < frame_height; ++y) {
        for (uint32_t x = 0; x < frame_width; ++x) {
            pixels[size_t{y} * frame_width + x] =
                kind == content::noise ? random() & 0xffffU
                                       : flat[(x / 40 + y / 30 + seed) % std::size(flat)];
        }
    }
    return pixels;
}

struct encoding_case {
    const char* name;
    const char* encodings;
    bool jpeg;
    // libvncclient 0.9.14 unpacks Tight's 3-byte pixels and ZRLE's 3-byte CPIXELs in the host's
    // byte order, so it garbles them for a format of the other byte order (the server's bytes are
    // right: they follow the protocol). Those cases can only be checked on a host of that order.
    bool client_needs_host_order = false;
    int compress_level = 3;
};

const encoding_case lossless[] = {
    {"raw", "raw", false},
    {"copyrect", "copyrect raw", false},
    {"rre", "rre raw", false},
    {"corre", "corre raw", false},
    {"hextile", "hextile raw", false},
    {"zlib", "zlib raw", false},
    {"tight", "tight raw", false, true},
    {"tight-level0", "tight raw", false, true, 0},
    {"zrle", "zrle raw", false, true},
    // The library has no TRLE encoder: it logs the request as unsupported and takes the next
    // encoding of the list, here ZRLE (for 16-bit viewers the next after it, raw here).
    {"trle-unsupported-then-zrle", "trle zrle raw", false, true},
    {"ultra", "ultra raw", false},
};

const encoding_case lossy[] = {
    {"tight-jpeg", "tight raw", true, true},
    {"zywrle", "zywrle raw", false, true},
};

struct format_case {
    const char* name;
    pixel_format format;
};

constexpr bool host_is_big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

const format_case formats[] = {
    {"server555", pixel_format::server_555()}, {"rgb565", pixel_format::rgb565()},
    {"rgb888le", pixel_format::rgb888(false)}, {"rgb888be", pixel_format::rgb888(true)},
    {"rgb332", pixel_format::rgb332()},
};

struct matrix_case {
    format_case format;
    content kind;
};

std::string case_name(const testing::TestParamInfo<matrix_case>& info) {
    return std::string(info.param.format.name) +
           (info.param.kind == content::noise ? "Noise" : "Flat");
}

size_t pixels_differing(const std::vector<rgb>& a, const std::vector<rgb>& b) {
    if (a.size() != b.size()) return std::max(a.size(), b.size());
    size_t wrong = 0;
    for (size_t i = 0; i < a.size(); ++i) wrong += a[i] != b[i];
    return wrong;
}

// Where two pictures of the frame's size first differ, for a failure message.
std::string first_difference(const std::vector<rgb>& got, const std::vector<rgb>& expected) {
    for (size_t i = 0; i < got.size() && i < expected.size(); ++i) {
        if (got[i] != expected[i]) {
            return "first difference at (" + std::to_string(i % frame_width) + ", " +
                   std::to_string(i / frame_width) + "): " + to_string(got[i]) + " instead of " +
                   to_string(expected[i]);
        }
    }
    return "";
}

// Mean absolute difference per channel, as a fraction of the channel's range.
double mean_error(const std::vector<rgb>& a, const std::vector<rgb>& b, const pixel_format& f) {
    if (a.size() != b.size() || a.empty()) return 1.0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sum += std::abs(a[i].r - b[i].r) / double(f.red_max) +
               std::abs(a[i].g - b[i].g) / double(f.green_max) +
               std::abs(a[i].b - b[i].b) / double(f.blue_max);
    }
    return sum / (3.0 * double(a.size()));
}

class EncodingMatrix : public testing::TestWithParam<matrix_case> {};

TEST_P(EncodingMatrix, EveryLosslessEncodingShowsTheRawPicture) {
    const matrix_case& c = GetParam();
    fake_framebuffer fb(rgb565_screen(frame_width, frame_height));
    std::vector<uint32_t> device = device_frame(c.kind, 1);
    fb.set_frame(device);
    auto server = serve(fb);

    auto open = [&](const encoding_case& e) {
        viewer_options options;
        options.format = c.format.format;
        options.encodings = e.encodings;
        options.jpeg = e.jpeg;
        options.compress_level = e.compress_level;
        return connect_viewer(options);
    };
    const bool foreign_order =
        c.format.format.bits_per_pixel > 8 && c.format.format.big_endian != host_is_big_endian;
    auto checkable = [&](const encoding_case& e) {
        return !(e.client_needs_host_order && foreign_order);
    };

    std::vector<std::unique_ptr<vnc_viewer>> viewers;
    for (const encoding_case& e : lossless) viewers.push_back(checkable(e) ? open(e) : nullptr);
    for (const encoding_case& e : lossy) viewers.push_back(checkable(e) ? open(e) : nullptr);

    // The first picture, then an update of part of the frame: new content in a block that is not
    // aligned to any encoder's tiles, and a single pixel at the far corner.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first picture" : "after a change");
        if (round == 1) {
            const std::vector<uint32_t> next = device_frame(c.kind, 2);
            for (uint32_t y = 37; y < 37 + 101; ++y) {
                const auto row = next.begin() + y * frame_width;
                fb.set_pixels(23, y, {row + 23, row + 23 + 150});
                std::copy(row + 23, row + 23 + 150, device.begin() + y * frame_width + 23);
            }
            fb.set_pixel(frame_width - 1, frame_height - 1, 0x07e0);
            device.back() = 0x07e0;
        }
        // The raw picture in the viewers' format, from a viewer that connects once the server
        // has all of it: its first update is the whole screen.
        ASSERT_TRUE(serves_picture(device));
        const std::vector<rgb> expected = open(lossless[0])->frame();
        for (size_t i = 0; i < viewers.size(); ++i) {
            if (!viewers[i]) continue;
            vnc_viewer& viewer = *viewers[i];
            const bool is_lossy = i >= std::size(lossless);
            const encoding_case& e = is_lossy ? lossy[i - std::size(lossless)] : lossless[i];
            SCOPED_TRACE(e.name);
            ASSERT_TRUE(viewer.connected()) << viewer.error();
            if (!is_lossy) {
                viewer.wait_until([&] { return viewer.frame() == expected; }, change_timeout);
                EXPECT_EQ(pixels_differing(viewer.frame(), expected), 0U)
                    << c.format.name << " + " << e.name << "\n"
                    << first_difference(viewer.frame(), expected) << "\n"
                    << viewer.error();
            } else {
                // Lossy encodings come close to the picture. On noise, ZYWRLE's wavelet keeps
                // little of any picture (measured: a third of the range on a big-endian host),
                // so only Tight's JPEG is held to a bound there.
                const double bound = c.kind == content::flat ? 0.05 : e.jpeg ? 0.25 : 1.0;
                auto error = [&] { return mean_error(viewer.frame(), expected, c.format.format); };
                viewer.wait_until([&] { return error() <= bound; }, change_timeout);
                EXPECT_LE(error(), bound) << c.format.name << " + " << e.name;
            }
            EXPECT_TRUE(viewer.pump(milliseconds(0))) << "connection lost: " << viewer.error();
        }
    }
}

std::vector<matrix_case> all_cases() {
    std::vector<matrix_case> cases;
    for (const format_case& f : formats) {
        cases.push_back({f, content::noise});
        cases.push_back({f, content::flat});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, EncodingMatrix, testing::ValuesIn(all_cases()), case_name);

// The raw picture itself is the device's: each 5-6-5 colour reaches a viewer of the server's own
// format as the top five bits of each channel.
TEST(EncodingMatrixReference, RawPictureIsTheDeviceScreen) {
    fake_framebuffer fb(rgb565_screen(frame_width, frame_height));
    const std::vector<uint32_t> pixels = device_frame(content::noise, 3);
    fb.set_frame(pixels);
    auto server = serve(fb);
    viewer_options options;
    options.format = pixel_format::server_555();
    auto viewer = connect_viewer(options);
    ASSERT_TRUE(viewer->connected());
    // Like the server, the dithered grey pair is served flat.
    const std::vector<rgb> expected = served_frame_565(pixels);
    viewer->wait_until([&] { return viewer->frame() == expected; }, change_timeout);
    size_t wrong = 0;
    for (uint32_t y = 0; y < frame_height; ++y) {
        for (uint32_t x = 0; x < frame_width; ++x) {
            const size_t at = size_t{y} * frame_width + x;
            if (viewer->pixel(int(x), int(y)) != expected[at] && wrong < 5) {
                ADD_FAILURE() << "(" << x << ", " << y << ") device 0x" << std::hex << pixels[at]
                              << ": " << to_string(viewer->pixel(int(x), int(y))) << " instead of "
                              << to_string(expected[at]);
            }
            wrong += viewer->pixel(int(x), int(y)) != expected[at];
        }
    }
    EXPECT_EQ(wrong, 0U);
}

// Tight at compression level 0 would come uncompressed under a mark (0x0A) that only some viewers
// read: noVNC takes it for PNG data and disconnects, TightVNC's viewer refuses it. The first
// rectangle of a noisy frame is the full-colour kind whose mark is at stake.
TEST(TightLevelZero, IsSentInTheFormEveryViewerReads) {
    fake_framebuffer fb(rgb565_screen(frame_width, frame_height));
    fb.set_frame(device_frame(content::noise, 4));
    auto server = serve(fb);
    rfb_peer peer;
    ASSERT_TRUE(peer.handshake());
    constexpr int32_t tight = 7, compress_level_0 = -256;
    ASSERT_TRUE(peer.send(rfb_message::set_encodings(2, {tight, compress_level_0}) +
                          rfb_message::update_request(false, 0, 0, frame_width, frame_height)));
    std::string header, rect, control;
    ASSERT_TRUE(peer.read_exact(header, 4) && peer.read_exact(rect, 12) &&
                peer.read_exact(control, 1));
    const auto encoding = static_cast<int32_t>(static_cast<uint8_t>(rect[8]) << 24 |
                                               static_cast<uint8_t>(rect[9]) << 16 |
                                               static_cast<uint8_t>(rect[10]) << 8 |
                                               static_cast<uint8_t>(rect[11]));
    EXPECT_EQ(encoding, tight);
    EXPECT_NE(static_cast<uint8_t>(control[0]) >> 4, 0x0A) << "uncompressed Tight data";
}

// A viewer that does not take cursor shapes must not get a cursor painted into the picture: the
// device has no pointer.
TEST(Cursor, IsNeverDrawnIntoThePicture) {
    fake_framebuffer fb(rgb565_screen(64, 48));
    fb.fill(0xffff);
    auto server = serve(fb);
    for (const char* encodings : {"raw", "tight raw", "hextile raw"}) {
        SCOPED_TRACE(encodings);
        viewer_options options;
        options.cursor_shape_updates = false;
        options.encodings = encodings;
        auto viewer = connect_viewer(options);
        ASSERT_TRUE(viewer->connected());
        // A drawn cursor would be in every update, the first one included.
        const rgb white{31, 31, 31};
        EXPECT_TRUE(viewer->wait_until([&] { return viewer->region_is(0, 0, 64, 48, white); },
                                       change_timeout))
            << "top-left pixel: " << to_string(viewer->pixel(0, 0));
        EXPECT_EQ(viewer->cursor_shapes(), 0);
    }
}

}  // namespace
}  // namespace fbmirror::test

namespace fbmirror::test {
namespace {

using namespace rfb_message;

// The encoding of the first rectangle of the next update `peer` gets for the whole 64x32 screen.
int32_t first_rectangle_encoding(rfb_peer& peer) {
    if (!peer.send(update_request(false, 0, 0, 64, 32))) return -1000;
    std::string header, rect;
    if (!peer.read_exact(header, 4) || header[0] != 0 || !peer.read_exact(rect, 12)) return -1000;
    uint32_t encoding = 0;
    for (int i = 8; i < 12; ++i) encoding = encoding << 8 | static_cast<uint8_t>(rect[i]);
    return static_cast<int32_t>(encoding);
}

// The library's ZRLE and ZYWRLE garble 16-bit pixels: a 16-bit viewer whose first choice is one
// of them gets the next encoding it announced (raw only when nothing better is on its list), a
// 32-bit viewer gets ZRLE, and a viewer that changes its pixel size later gets what suits the new
// one from its next update on.
TEST(EncodingChoice, ZrleAt16BitsGivesWayToTheNextEncodingAnnounced) {
    fake_framebuffer fb(rgb565_screen(64, 32));
    auto server = serve(fb);
    const std::string bits16 = set_pixel_format(16, 15, true, 31, 10, 5, 0);
    const std::string bits32 = set_pixel_format(32, 24, true, 255, 16, 8, 0);
    const struct {
        const char* name;
        std::string format;
        std::vector<int32_t> encodings;
        int32_t expected;
    } cases[] = {
        {"16-bit, ZRLE then hextile", bits16, {16, 5, 0}, 5},
        {"16-bit, ZYWRLE, ZRLE then zlib", bits16, {17, 16, 6, 0}, 6},
        {"16-bit, ZRLE then raw", bits16, {16, 0}, 0},
        {"32-bit, ZRLE then hextile", bits32, {16, 5, 0}, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rfb_peer peer;
        ASSERT_TRUE(peer.handshake());
        const auto count = static_cast<uint16_t>(c.encodings.size());
        ASSERT_TRUE(peer.send(c.format + set_encodings(count, c.encodings)));
        EXPECT_EQ(first_rectangle_encoding(peer), c.expected);
    }
    rfb_peer switching;
    ASSERT_TRUE(switching.handshake());
    ASSERT_TRUE(switching.send(bits32 + set_encodings(3, {16, 5, 0})));
    EXPECT_EQ(first_rectangle_encoding(switching), 16);
    std::string rest;
    while (switching.read_exact(rest, 1, milliseconds(300))) {
    }
    ASSERT_TRUE(switching.send(bits16));
    EXPECT_EQ(first_rectangle_encoding(switching), 5);
}

}  // namespace
}  // namespace fbmirror::test
