// The composition of a CRTC's planes against pictures worked out by hand from the kernel's
// description of each plane property (drm_blend.c's "Plane Composition Properties": the blend
// formulas, rotation counter-clockwise, reflection along an axis), on screens of a few pixels.
#include "capture/plane_compose.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace fbmirror {
namespace {

constexpr channel no_alpha{0, 0};
constexpr channel alpha8{24, 8};

// A plane showing all of a w x h buffer of 32-bit pixels (XRGB8888, or ARGB8888 with alpha8)
// unscaled at x, y.
struct scene {
    std::deque<std::vector<uint8_t>> buffers;
    std::vector<plane_layer> layers;

    plane_layer& add(const std::vector<uint32_t>& pixels, uint32_t w, uint32_t h, int32_t x,
                     int32_t y, channel alpha = no_alpha) {
        std::vector<uint8_t>& bytes = buffers.emplace_back(pixels.size() * 4);
        std::memcpy(bytes.data(), pixels.data(), bytes.size());
        plane_layer l;
        l.plane_id = static_cast<uint32_t>(30 + layers.size());
        l.pixels = {bytes.data(), {w, h, 4, size_t{w} * 4, {16, 8}, {8, 8}, {0, 8}}};
        l.alpha = alpha;
        l.src_w = w << 16;
        l.src_h = h << 16;
        l.crtc_x = x;
        l.crtc_y = y;
        l.crtc_w = w;
        l.crtc_h = h;
        l.zpos = static_cast<uint32_t>(layers.size());
        return layers.emplace_back(l);
    }

    std::vector<uint32_t> compose(uint32_t w, uint32_t h, rect clip = {0, 0, 9999, 9999},
                                  uint32_t fill = 0xdeadbeef) const {
        std::vector<uint32_t> out(size_t{w} * h, fill);
        compose_planes(layers.data(), layers.size(), w, h, out.data(), clip);
        return out;
    }
};

std::vector<uint32_t> filled(uint32_t value, size_t n) {
    return std::vector<uint32_t>(n, value);
}

constexpr uint32_t grey = 0x808080, white = 0xffffff, red = 0xff0000, green = 0x00ff00;

// An opaque XRGB8888 plane's rows are copied as they are; wherever anything is converted or
// blended, the X byte is 0.
TEST(PlaneCompose, PrimaryAloneIsItsPixels) {
    scene s;
    s.add({0xff112233, 0x00445566, 0x12778899, 0xaabbccdd}, 2, 2, 0, 0);
    EXPECT_EQ(s.compose(2, 2), (std::vector<uint32_t>{0xff112233, 0x00445566, 0x12778899, 0xaabbccdd}));
    EXPECT_TRUE(shows_directly(s.layers[0], 2, 2));
    s.layers[0].crtc_w = 4;  // scaled
    EXPECT_EQ(s.compose(4, 1), (std::vector<uint32_t>{0x112233, 0x112233, 0x445566, 0x445566}));
}

TEST(PlaneCompose, BlackWhereNoPlaneLies) {
    scene s;
    s.add({red}, 1, 1, 1, 0);
    EXPECT_EQ(s.compose(3, 1), (std::vector<uint32_t>{0, red, 0}));
    scene none;
    EXPECT_EQ(none.compose(2, 1), (std::vector<uint32_t>{0, 0}));
}

// One foreground pixel over a grey primary, for each blend mode and plane alpha: the formulas of
// the "pixel blend mode" property, rounded to the nearest of 255 steps.
TEST(PlaneCompose, BlendModes) {
    struct row {
        const char* name;
        uint32_t pixel;
        channel alpha;
        blend_mode mode;
        uint16_t plane_alpha;
        uint32_t shown;
    };
    const row rows[] = {
        // Pre-multiplied: plane_alpha * fg.rgb + (1 - plane_alpha * fg.alpha) * bg.rgb.
        {"premultiplied opaque", 0xffff0000, alpha8, blend_mode::premultiplied, 0xffff, red},
        {"premultiplied transparent", 0x00000000, alpha8, blend_mode::premultiplied, 0xffff, grey},
        {"premultiplied half red", 0x80400000, alpha8, blend_mode::premultiplied, 0xffff, 0x804040},
        {"premultiplied half red, half plane", 0x80800000, alpha8, blend_mode::premultiplied,
         0x8000, 0xa06060},
        // Coverage: plane_alpha * fg.alpha * fg.rgb + (1 - plane_alpha * fg.alpha) * bg.rgb.
        {"coverage half red", 0x80ff0000, alpha8, blend_mode::coverage, 0xffff, 0xc04040},
        {"coverage transparent red", 0x00ff0000, alpha8, blend_mode::coverage, 0xffff, grey},
        {"coverage half plane", 0xffff0000, alpha8, blend_mode::coverage, 0x8000, 0xc04040},
        // None: plane_alpha * fg.rgb + (1 - plane_alpha) * bg.rgb, the pixel alpha ignored.
        {"none with pixel alpha 0", 0x00ff0000, alpha8, blend_mode::none, 0xffff, red},
        {"none half plane", 0x00ff0000, alpha8, blend_mode::none, 0x8000, 0xc04040},
        // A format without alpha: fg.alpha is 1 whatever the byte holds.
        {"XRGB half plane", 0x00ff0000, no_alpha, blend_mode::premultiplied, 0x8000, 0xc04040},
        {"XRGB transparent plane", 0xffff0000, no_alpha, blend_mode::coverage, 0, grey},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scene s;
        s.add({grey}, 1, 1, 0, 0);
        plane_layer& top = s.add({r.pixel}, 1, 1, 0, 0, r.alpha);
        top.blend = r.mode;
        top.plane_alpha = r.plane_alpha;
        EXPECT_EQ(s.compose(1, 1), (std::vector<uint32_t>{r.shown}));
    }
}

// A premultiplied ARGB8888 cursor with transparent and half-transparent pixels over a two-colour
// primary: only its opaque and half pixels change the picture, the rest shows through.
TEST(PlaneCompose, CursorWithTransparentPixels) {
    scene s;
    s.add({white, white, white, white, grey, grey, grey, grey}, 4, 2, 0, 0);
    s.add({0x00000000, 0xff00ff00, 0x80000000, 0x00000000}, 2, 2, 1, 0, alpha8);
    EXPECT_EQ(s.compose(4, 2), (std::vector<uint32_t>{white, white, green, white,  //
                                                      grey, 0x404040, grey, grey}));
}

TEST(PlaneCompose, OverlayAtAnOffsetWithPlaneAlpha) {
    scene s;
    s.add(filled(white, 12), 4, 3, 0, 0);
    s.add(filled(red, 4), 2, 2, 1, 1).plane_alpha = 0x8000;
    const uint32_t pink = 0xff7f7f;
    EXPECT_EQ(s.compose(4, 3), (std::vector<uint32_t>{white, white, white, white,  //
                                                      white, pink, pink, white,    //
                                                      white, pink, pink, white}));
}

// The CRTC rectangle may leave the screen on any side: only what is on screen is drawn, from
// the right part of the source.
TEST(PlaneCompose, PartlyOffScreen) {
    const uint32_t a = 0x0000aa, b = 0x0000bb, c = 0x0000cc, d = 0x0000dd;
    struct row {
        int32_t x, y;
        std::vector<uint32_t> shown;
    };
    const row rows[] = {
        {-1, -1, {d, 0, 0, 0, 0, 0}},
        {2, 1, {0, 0, 0, 0, 0, a}},
        {-1, 1, {0, 0, 0, b, 0, 0}},
        {1, -1, {0, c, d, 0, 0, 0}},
        {-2, 0, {0, 0, 0, 0, 0, 0}},
        {3, 0, {0, 0, 0, 0, 0, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.x) + "," + std::to_string(r.y));
        scene s;
        s.add({a, b, c, d}, 2, 2, r.x, r.y);
        EXPECT_EQ(s.compose(3, 2), r.shown);
    }
}

// Nearest sample: each screen pixel shows the source pixel under its centre.
TEST(PlaneCompose, ScaledPlane) {
    const uint32_t a = 0x0000aa, b = 0x0000bb, c = 0x0000cc, d = 0x0000dd;
    scene up;
    plane_layer& l = up.add({a, b, c, d}, 2, 2, 0, 0);
    l.crtc_w = 4;
    l.crtc_h = 4;
    EXPECT_EQ(up.compose(4, 4), (std::vector<uint32_t>{a, a, b, b,  //
                                                       a, a, b, b,  //
                                                       c, c, d, d,  //
                                                       c, c, d, d}));
    EXPECT_FALSE(shows_directly(l, 4, 4));

    // A source rectangle inside a larger buffer, shrunk by three: the middle pixel of each three.
    std::vector<uint32_t> pixels(6 * 4);
    for (uint32_t i = 0; i < pixels.size(); ++i) pixels[i] = i;
    scene down;
    plane_layer& m = down.add(pixels, 6, 4, 0, 0);
    m.src_x = 0;
    m.src_y = 1 << 16;
    m.src_w = 6 << 16;
    m.src_h = 3 << 16;
    m.crtc_w = 2;
    m.crtc_h = 1;
    EXPECT_EQ(down.compose(2, 1), (std::vector<uint32_t>{6 * 2 + 1, 6 * 2 + 4}));

    // A fractional source origin, three quarters of a pixel in: the centre of screen pixel 0
    // lies in source pixel 1.
    scene half;
    plane_layer& h = half.add({a, b, c, d}, 4, 1, 0, 0);
    h.src_x = 0xc000;
    h.src_w = 2 << 16;
    h.crtc_w = 2;
    EXPECT_EQ(half.compose(2, 1), (std::vector<uint32_t>{b, c}));

    // One source pixel stretched over a CRTC_W of 65537, whose 16.16 form does not fit 32 bits:
    // the source's width is not the CRTC's, whatever the wrapped product says.
    scene wide;
    plane_layer& w = wide.add({a, b}, 2, 1, 0, 0);
    w.src_w = 1 << 16;
    w.crtc_w = 65537;
    EXPECT_EQ(wide.compose(2, 1), (std::vector<uint32_t>{a, a}));
    EXPECT_FALSE(shows_directly(w, 2, 1));
}

// A 3x2 source  a b c / d e f  as each rotation and reflection shows it.
TEST(PlaneCompose, RotatedAndReflected) {
    const uint32_t a = 0xa, b = 0xb, c = 0xc, d = 0xd, e = 0xe, f = 0xf;
    struct row {
        const char* name;
        uint32_t rotation;
        uint32_t w, h;
        std::vector<uint32_t> shown;
    };
    const row rows[] = {
        {"0", plane_rotate_0, 3, 2, {a, b, c, d, e, f}},
        {"90 counter-clockwise", plane_rotate_90, 2, 3, {c, f, b, e, a, d}},
        {"180", plane_rotate_180, 3, 2, {f, e, d, c, b, a}},
        {"270 counter-clockwise", plane_rotate_270, 2, 3, {d, a, e, b, f, c}},
        {"reflect x", plane_rotate_0 | plane_reflect_x, 3, 2, {c, b, a, f, e, d}},
        {"reflect y", plane_rotate_0 | plane_reflect_y, 3, 2, {d, e, f, a, b, c}},
        {"reflect x and y", plane_rotate_0 | plane_reflect_x | plane_reflect_y, 3, 2,
         {f, e, d, c, b, a}},
        // Reflected first, then turned.
        {"reflect x, then 90", plane_rotate_90 | plane_reflect_x, 2, 3, {a, d, b, e, c, f}},
        {"reflect y, then 90", plane_rotate_90 | plane_reflect_y, 2, 3, {f, c, e, b, d, a}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scene s;
        plane_layer& l = s.add({a, b, c, d, e, f}, 3, 2, 0, 0);
        l.rotation = r.rotation;
        l.crtc_w = r.w;
        l.crtc_h = r.h;
        EXPECT_EQ(layer_refusal(l), "");
        EXPECT_EQ(s.compose(r.w, r.h), r.shown);
    }
    // Turned and scaled at once: the 3x2 source on a 4x6 rectangle, each pixel 2x2.
    scene s;
    plane_layer& l = s.add({a, b, c, d, e, f}, 3, 2, 0, 0);
    l.rotation = plane_rotate_90;
    l.crtc_w = 4;
    l.crtc_h = 6;
    EXPECT_EQ(s.compose(4, 6), (std::vector<uint32_t>{c, c, f, f, c, c, f, f, b, b, e, e,  //
                                                      b, b, e, e, a, a, d, d, a, a, d, d}));
}

TEST(PlaneCompose, ZposOrder) {
    struct row {
        const char* name;
        uint32_t red_zpos, green_zpos;
        uint32_t shown;
    };
    // Green is added after red, with the higher plane id.
    const row rows[] = {
        {"green above", 1, 2, green},
        {"red above, though listed first", 2, 1, red},
        {"equal: the higher plane id above", 1, 1, green},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scene s;
        s.add({white, white}, 2, 1, 0, 0).zpos = 0;
        s.add({red}, 1, 1, 1, 0).zpos = r.red_zpos;
        s.add({green}, 1, 1, 1, 0).zpos = r.green_zpos;
        EXPECT_EQ(s.compose(2, 1), (std::vector<uint32_t>{white, r.shown}));
    }
    // The primary need not be the lowest: an overlay below it is hidden where the primary is
    // opaque.
    scene s;
    s.add({white, white}, 2, 1, 0, 0).zpos = 5;
    s.add({red}, 1, 1, 0, 0).zpos = 0;
    EXPECT_EQ(s.compose(2, 1), (std::vector<uint32_t>{white, white}));
}

// Only the clip is written: a cursor that moved is composed into the cells it left and entered,
// the rest of the output kept as it is.
TEST(PlaneCompose, OnlyWithinTheClip) {
    scene s;
    s.add(filled(grey, 16), 4, 4, 0, 0);
    s.add({red, red, red, red}, 2, 2, 1, 1);
    const uint32_t kept = 0x123456;
    EXPECT_EQ(s.compose(4, 4, {2, 0, 4, 2}, kept),
              (std::vector<uint32_t>{kept, kept, grey, grey, kept, kept, red, grey,  //
                                     kept, kept, kept, kept, kept, kept, kept, kept}));
    // A clip half off screen, and one wholly off it.
    EXPECT_EQ(s.compose(4, 4, {-5, 3, 1, 10}, kept)[12], grey);
    EXPECT_EQ(s.compose(4, 4, {4, 0, 8, 4}, kept), filled(kept, 16));
}

// The served formats other than XRGB8888 as planes: 16-bit and 24-bit pixels, BGR order.
TEST(PlaneCompose, OtherFormats) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // The rows below are written as little-endian words, as DRM's formats are defined.
    GTEST_SKIP() << "the test's rows are built for a little-endian host";
#endif
    struct row {
        const char* name;
        std::vector<uint8_t> bytes;  // two pixels
        uint32_t bytes_per_pixel;
        channel r, g, b, a;
        std::vector<uint32_t> shown;
    };
    const row rows[] = {
        {"RGB565", {0x00, 0xf8, 0x10, 0x84}, 2, {11, 5}, {5, 6}, {0, 5}, {}, {red, 0x848284}},
        {"BGR888 (bytes R G B)", {0x11, 0x22, 0x33, 0xff, 0, 0}, 3, {0, 8}, {8, 8}, {16, 8}, {},
         {0x112233, red}},
        {"ABGR8888, half transparent", {0x80, 0, 0, 0x80, 0, 0, 0xff, 0xff}, 4, {0, 8}, {8, 8},
         {16, 8}, {24, 8}, {0xc04040, 0x0000ff}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scene s;
        s.add({grey, grey}, 2, 1, 0, 0);
        plane_layer l;
        l.plane_id = 99;
        l.zpos = 9;
        l.pixels = {r.bytes.data(), {2, 1, r.bytes_per_pixel, r.bytes.size(), r.r, r.g, r.b}};
        l.alpha = r.a;
        l.src_w = 2 << 16;
        l.src_h = 1 << 16;
        l.crtc_w = 2;
        l.crtc_h = 1;
        s.layers.push_back(l);
        EXPECT_EQ(s.compose(2, 1), r.shown);
    }
}

TEST(PlaneCompose, RefusalsAndTheDirectCase) {
    scene s;
    const plane_layer ok = s.add(filled(grey, 8), 4, 2, 0, 0);
    EXPECT_EQ(layer_refusal(ok), "");
    EXPECT_TRUE(shows_directly(ok, 4, 2));
    struct row {
        const char* name;
        void (*change)(plane_layer&);
        const char* refusal;  // "" when composed
        bool direct;          // on a 4x2 CRTC, whatever its layout
    };
    const row rows[] = {
        {"tiled", [](plane_layer& l) { l.pixels.layout.format = pixel_format::tiled; },
         "its buffer is not linear RGB (only such planes are composed with others)", true},
        {"source past the right edge", [](plane_layer& l) { l.src_x = 0x8000; },
         "its source 4x2+0.5+0 leaves its 4x2 buffer", false},
        {"empty source", [](plane_layer& l) { l.src_h = 0; },
         "its source 4x0+0+0 leaves its 4x2 buffer", false},
        {"two turns", [](plane_layer& l) { l.rotation = plane_rotate_90 | plane_rotate_180; },
         "rotation=6 is not one turn and reflections", false},
        {"no turn", [](plane_layer& l) { l.rotation = plane_reflect_x; },
         "rotation=16 is not one turn and reflections", false},
        {"no rows", [](plane_layer& l) { l.pixels.first_byte = nullptr; },
         "its buffer has no rows to read", true},
        {"shown at 1,0", [](plane_layer& l) { l.crtc_x = 1; }, "", false},
        {"reflected", [](plane_layer& l) { l.rotation |= plane_reflect_y; }, "", false},
        {"half transparent plane", [](plane_layer& l) { l.plane_alpha = 0xfffe; }, "", false},
        {"a part of a wider buffer", [](plane_layer& l) { l.src_w = 3 << 16; l.crtc_w = 3; },
         "", false},
        {"ARGB premultiplied over black", [](plane_layer& l) { l.alpha = alpha8; }, "", true},
        {"ARGB coverage",
         [](plane_layer& l) {
             l.alpha = alpha8;
             l.blend = blend_mode::coverage;
         },
         "", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        plane_layer l = ok;
        r.change(l);
        EXPECT_EQ(layer_refusal(l), r.refusal);
        EXPECT_EQ(shows_directly(l, 4, 2), r.direct);
    }
}

}  // namespace
}  // namespace fbmirror
