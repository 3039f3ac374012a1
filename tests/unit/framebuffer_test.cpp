/*
 * Checks how the kernel's description of a framebuffer, a var and a fix structure, becomes a row
 * stride, a mappable size, a layout, a colour table, or a one-line reason for refusing it. The
 * tests build these structures in memory with packed and indexed_mode, whose fields agree with
 * each other, and then bend single fields to reach one rule at a time. Modes are passed and
 * returned by value, so a change made for one case does not reach another. When a change affects
 * the row length or the virtual size, line_length and smem_len have to be adjusted too, or a
 * different rule may answer first.
 */
#include "capture/framebuffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace fbmirror {
namespace {

struct mode {
    // Both structures start zeroed, so whatever a builder leaves alone, such as xoffset, yoffset
    // and grayscale, is 0 in the finished mode.
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
};

// A packed frame of the given size and depth with one page of memory, RGB channel order.
mode packed(uint32_t xres, uint32_t yres, uint32_t bpp);

// A frame of 1 to 8 bits a pixel of the given visual, rows packed to whole bytes.
mode indexed_mode(uint32_t xres, uint32_t yres, uint32_t bpp, uint32_t visual) {
    mode m = packed(xres, yres, bpp);
    // One field covers the whole pixel value, at offset 0 and as long as the pixel, replacing the
    // 8-8-8 positions that packed gives to every depth but 16.
    m.var.red = m.var.green = m.var.blue = {0, bpp, 0};
    m.fix.visual = visual;
    // Rounds up so that a partly used last byte counts: 101 pixels of 1 bit give (101 + 7) / 8 =
    // 13 bytes. The value from packed cannot be kept, because its bpp / 8 is 0 below 8 bits.
    m.fix.line_length = (xres * bpp + 7) / 8;
    // Has to follow line_length, since packed computed the memory size from its own row length.
    m.fix.smem_len = m.fix.line_length * yres;
    return m;
}

mode packed(uint32_t xres, uint32_t yres, uint32_t bpp) {
    mode m;
    m.var.xres = m.var.xres_virtual = xres;
    m.var.yres = m.var.yres_virtual = yres;
    m.var.bits_per_pixel = bpp;
    // Every other depth gets 8-8-8 positions, even one too small to hold them. The refusal of an
    // 8-bit packed frame by its red.offset=16 depends on this.
    if (bpp == 16) {
        m.var.red = {11, 5, 0};
        m.var.green = {5, 6, 0};
        m.var.blue = {0, 5, 0};
    } else {
        m.var.red = {16, 8, 0};
        m.var.green = {8, 8, 0};
        m.var.blue = {0, 8, 0};
    }
    m.fix.type = FB_TYPE_PACKED_PIXELS;
    m.fix.visual = FB_VISUAL_TRUECOLOR;
    // Whole bytes only: depths 0 and 3 give a row length and memory size of 0, yet their refusals
    // must still name bits_per_pixel.
    m.fix.line_length = xres * (bpp / 8);
    m.fix.smem_len = m.fix.line_length * yres;
    return m;
}

TEST(FrameMemory, StrideAndReachFollowTheDriver) {
    mode m = packed(800, 600, 16);
    EXPECT_EQ(row_stride(m.var, m.fix), 1600U);
    EXPECT_EQ(reachable_bytes(m.var, m.fix), 1600U * 600U);

    // Padded rows and a second page: the mapping reaches every virtual row...
    m.var.xres_virtual = 1024;
    m.var.yres_virtual = 1200;
    m.fix.line_length = 2048;
    m.fix.smem_len = 4 << 20;
    // The 2048 * 1200 = 2457600 bytes of virtual rows are less than the 4 MiB of memory, so the
    // rows set the limit here.
    EXPECT_EQ(reachable_bytes(m.var, m.fix), 2048U * 1200U);
    // ...but never past the driver's memory.
    m.fix.smem_len = 2048 * 700;
    EXPECT_EQ(reachable_bytes(m.var, m.fix), 2048U * 700U);

    // A driver that reports no line length has packed virtual rows.
    m.fix.line_length = 0;
    // Packed rows are counted from xres_virtual, 1024 * 2 = 2048, and not from the visible 800
    // pixels, which would give 1600.
    EXPECT_EQ(row_stride(m.var, m.fix), 2048U);

    // Sizes far beyond 32 bits neither overflow nor wrap around.
    mode huge = packed(4, 4, 32);
    huge.var.yres_virtual = 0xffffffff;
    huge.fix.line_length = 0xffffffff;
    huge.fix.smem_len = 0xffffffff;
    // The product of rows and stride needs 64 bits. Cut to 32 bits it would be 1, which would then
    // pass for the smaller limit instead of smem_len.
    EXPECT_EQ(reachable_bytes(huge.var, huge.fix), 0xffffffffU);
}

TEST(UnsupportedReason, AcceptsEveryServedLayout) {
    struct accepted {
        const char* name;
        mode m;
    };
    mode padded = packed(1366, 768, 16);
    // 1366 pixels take 2732 bytes, which leaves 20 bytes of padding after each row.
    padded.fix.line_length = 2752;
    padded.fix.smem_len = 2752 * 768;
    mode odd = packed(1001, 600, 16);
    odd.fix.line_length = 2004;
    odd.fix.smem_len = 2004 * 600;
    mode panned = packed(800, 600, 16);
    panned.var.yres_virtual = 1200;
    // The second page ends exactly at the virtual height, 600 + 600 = 1200, and the memory below
    // is sized to hold both pages.
    panned.var.yoffset = 600;
    panned.fix.smem_len = 1600 * 1200;
    mode direct = packed(320, 240, 32);
    direct.fix.visual = FB_VISUAL_DIRECTCOLOR;
    mode rgb444 = packed(320, 240, 16);
    rgb444.var.red = {8, 4, 0};
    rgb444.var.green = {4, 4, 0};
    rgb444.var.blue = {0, 4, 0};
    mode rgb332 = indexed_mode(320, 240, 8, FB_VISUAL_TRUECOLOR);
    rgb332.var.red = {5, 3, 0};
    rgb332.var.green = {2, 3, 0};
    rgb332.var.blue = {0, 2, 0};
    mode grey8 = indexed_mode(320, 240, 8, FB_VISUAL_STATIC_PSEUDOCOLOR);
    grey8.var.grayscale = 1;
    mode grey4 = indexed_mode(320, 240, 4, FB_VISUAL_TRUECOLOR);
    grey4.var.grayscale = 1;
    // Channels of length 0 are accepted because grayscale is set; a colour frame with
    // blue.length=0 is refused in the next test.
    grey4.var.red = grey4.var.green = grey4.var.blue = {0, 0, 0};
    mode mono_panned = indexed_mode(128, 64, 1, FB_VISUAL_MONO01);
    mono_panned.var.xres_virtual = 256;
    // At 1 bit a pixel, 128 pixels are 16 whole bytes, so the visible part starts on a byte, and
    // 128 + 128 just reaches the virtual width of 256.
    mono_panned.var.xoffset = 128;
    mono_panned.fix.line_length = 32;
    mono_panned.fix.smem_len = 32 * 64;
    // The largest entry is the last accepted size: 9998 is served in both directions, while a
    // width of 9999 is refused below.
    const accepted cases[] = {
        {"5-6-5", packed(800, 480, 16)},
        {"24 bpp", packed(800, 600, 24)},
        {"32 bpp", packed(800, 600, 32)},
        {"padded rows", padded},
        {"odd width", odd},
        {"second page", panned},
        {"direct colour", direct},
        {"4-4-4", rgb444},
        {"smallest", packed(1, 1, 16)},
        {"largest", packed(9998, 9998, 16)},
        {"mono01", indexed_mode(128, 64, 1, FB_VISUAL_MONO01)},
        {"mono10 odd width", indexed_mode(101, 64, 1, FB_VISUAL_MONO10)},
        {"pseudo 8", indexed_mode(640, 480, 8, FB_VISUAL_PSEUDOCOLOR)},
        {"pseudo 4", indexed_mode(640, 480, 4, FB_VISUAL_PSEUDOCOLOR)},
        {"pseudo 2", indexed_mode(640, 480, 2, FB_VISUAL_PSEUDOCOLOR)},
        {"static pseudo", indexed_mode(640, 480, 8, FB_VISUAL_STATIC_PSEUDOCOLOR)},
        {"332", rgb332},
        {"grey 8", grey8},
        {"grey 4 without channels", grey4},
        {"mono panned by a byte", mono_panned},
    };
    for (const accepted& c : cases) {
        EXPECT_EQ(unsupported_reason(c.m.var, c.m.fix), std::nullopt) << c.name;
    }
}

TEST(UnsupportedReason, RefusesWhatCannotBeShownAndNamesTheValue) {
    struct refusal {
        mode m;
        // Text that the reason must contain, normally the field and its value; a null pointer
        // marks a row that is not checked.
        const char* names;
    };
    // Takes the mode by value and returns the changed copy, so base stays intact for the rows that
    // share it. The auto parameter accepts each row's own lambda type.
    auto with = [](mode m, auto change) {
        change(m);
        return m;
    };
    const mode base = packed(800, 480, 16);
    // Rows are built so that the named value is what stands out. The last yoffset tests the width
    // of the sum: 0xffffffff + 480 wraps to 479 in 32 bits and would seem to fit in 480 rows.
    const refusal cases[] = {
        {packed(800, 480, 0), "bits_per_pixel=0"},
        {packed(800, 480, 15), "bits_per_pixel=15"},
        {packed(800, 480, 3), "bits_per_pixel=3"},
        // 8-bit channels do not fit in a smaller pixel.
        {packed(800, 480, 8), "red.offset=16"},
        {indexed_mode(800, 480, 1, FB_VISUAL_MONO01), nullptr},
        {indexed_mode(800, 480, 8, FB_VISUAL_MONO10), "visual=1 with bits_per_pixel=8"},
        {indexed_mode(800, 480, 16, FB_VISUAL_PSEUDOCOLOR), "visual=3 with bits_per_pixel=16"},
        {indexed_mode(800, 480, 6, FB_VISUAL_STATIC_PSEUDOCOLOR), "bits_per_pixel=6"},
        {with(indexed_mode(800, 480, 8, FB_VISUAL_TRUECOLOR),
              [](mode& m) { m.var.green = {6, 3, 0}; }),
         "green.offset=6"},
        {with(packed(800, 480, 32), [](mode& m) { m.var.grayscale = 1; }),
         "grayscale=1 at bits_per_pixel=32"},
        {with(base, [](mode& m) { m.fix.visual = 6; }), "visual=6"},
        {with(indexed_mode(800, 480, 1, FB_VISUAL_MONO01),
              [](mode& m) {
                  // Widens the virtual row to 1600 pixels, or 200 bytes, so that 4 + 800 fits and
                  // only the start inside a byte is left to refuse.
                  m.var.xres_virtual = 1600;
                  m.fix.line_length = 200;
                  m.fix.smem_len = 200 * 480;
                  m.var.xoffset = 4;
              }),
         "xoffset=4 at bits_per_pixel=1 does not start on a byte"},
        {with(base, [](mode& m) { m.fix.visual = FB_VISUAL_PSEUDOCOLOR; }), "visual=3"},
        {with(base, [](mode& m) { m.fix.visual = FB_VISUAL_MONO01; }), "visual=0"},
        {with(base, [](mode& m) { m.var.grayscale = 1; }), "grayscale=1"},
        {with(base, [](mode& m) { m.var.grayscale = 0x56595559; }), "FOURCC"},
        {with(base, [](mode& m) { m.fix.type = FB_TYPE_PLANES; }), "type=1"},
        {with(base, [](mode& m) { m.fix.type = FB_TYPE_FOURCC; }), "type=5"},
        {with(packed(80, 48, 32),
              [](mode& m) {
                  // Bits 16 to 25 lie inside the 32-bit pixel, so the length of 10 is at issue and
                  // not the position.
                  m.var.red = {16, 10, 0};
              }),
         "red.length=10"},
        {with(base,
              [](mode& m) {
                  m.var.blue = {0, 0, 0};
              }),
         "blue.length=0"},
        {with(base,
              [](mode& m) {
                  // The field would end at bit 12 + 6 = 18, past the 16 bits of the pixel.
                  m.var.green = {12, 6, 0};
              }),
         "green.offset=12"},
        {packed(0, 480, 16), "xres=0"},
        {packed(800, 0, 16), "yres=0"},
        {packed(9999, 480, 16), "xres=9999"},
        {packed(800, 10000, 16), "yres=10000"},
        {with(base, [](mode& m) { m.fix.smem_len = 0; }), "smem_len=0"},
        {with(base, [](mode& m) { m.fix.smem_len -= 1; }), "does not fit"},
        {with(base, [](mode& m) { m.fix.line_length = 1598; }), "line_length=1598"},
        {with(base, [](mode& m) { m.var.yoffset = 1; }), "yoffset=1"},
        {with(base, [](mode& m) { m.var.xoffset = 2; }), "xoffset=2"},
        {with(base, [](mode& m) { m.var.yoffset = 0xffffffff; }), "yoffset=4294967295"},
    };
    for (const refusal& c : cases) {
        if (c.names == nullptr) continue;  // the base of the rows below it, served
        const auto reason = unsupported_reason(c.m.var, c.m.fix);
        // Ends the test at a mode that was wrongly accepted, since the checks below dereference
        // the optional.
        ASSERT_TRUE(reason.has_value()) << c.names;
        // With a start position of 0, rfind can match only at the beginning, which makes this a
        // prefix check.
        EXPECT_EQ(reason->rfind("fbmirror: unsupported framebuffer: ", 0), 0U) << *reason;
        EXPECT_NE(reason->find(c.names), std::string::npos) << *reason;
        EXPECT_EQ(reason->find('\n'), std::string::npos) << "one line: " << *reason;
    }
}

// The layout and the colours of each kind of frame of at most 8 bits: the kernel's bit order,
// packed rows, and a table only where the mode fixes the colours.
TEST(IndexedModes, LayoutAndFixedColours) {
    const mode mono = indexed_mode(101, 8, 1, FB_VISUAL_MONO01);
    const frame_layout l = layout_of(mono.var, mono.fix);
    EXPECT_EQ(l.format, pixel_format::indexed);
    EXPECT_EQ(l.bits_per_pixel, 1U);
    // Stays 1 although eight of these pixels share a byte; the packed depth is carried by
    // bits_per_pixel.
    EXPECT_EQ(l.bytes_per_pixel, 1U);
    EXPECT_EQ(l.stride, 13U);
    EXPECT_EQ(l.leftmost_high, __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
    // With a zeroed fix structure the stride comes from the width alone. Rounding down would give
    // 12 bytes and lose the last 5 of the 101 pixels.
    EXPECT_EQ(row_stride(mono.var, fb_fix_screeninfo{}), 13U) << "packed rows round up to bytes";

    EXPECT_EQ(layout_of(packed(8, 8, 16).var, packed(8, 8, 16).fix).format,
              pixel_format::packed_rgb);

    // The table is indexed by pixel value and holds 15-bit colours, five bits a channel, so white
    // is 0x7fff.
    const auto mono01 = fixed_colours(mono.var, mono.fix);
    ASSERT_TRUE(mono01.has_value());
    EXPECT_EQ((*mono01)[0], 0x7fff) << "MONO01: a clear bit is white";
    mode mono10 = mono;
    mono10.fix.visual = FB_VISUAL_MONO10;
    EXPECT_EQ((*fixed_colours(mono10.var, mono10.fix))[1], 0x7fff);

    mode grey = indexed_mode(8, 8, 4, FB_VISUAL_TRUECOLOR);
    grey.var.grayscale = 1;
    grey.var.red = grey.var.green = grey.var.blue = {0, 0, 0};
    // The channels are empty, so the scale has to come from the depth: 15 is the highest 4-bit
    // level and must be full white.
    EXPECT_EQ((*fixed_colours(grey.var, grey.fix))[15], 0x7fff) << "the level is the value";

    const mode pseudo = indexed_mode(8, 8, 8, FB_VISUAL_PSEUDOCOLOR);
    EXPECT_FALSE(fixed_colours(pseudo.var, pseudo.fix).has_value()) << "read from the map";
    // A 16-bit pixel carries its own channels, so there is no table to fix.
    EXPECT_FALSE(fixed_colours(packed(8, 8, 16).var, packed(8, 8, 16).fix).has_value());
}

// Every field the layout or the mapping depends on is a change of mode on its own; the offsets
// alone only move the visible page.
TEST(SameMode, EachFieldOfTheModeCountsAndTheOffsetsDoNot) {
    struct field_case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*apply)(fb_var_screeninfo&);
        bool same;
    };
    // Each new value must differ from what packed(800, 600, 16) sets, such as green.length 5
    // against 6; an equal value would leave the mode unchanged and fail a row that expects a
    // difference.
    const field_case cases[] = {
        {"xoffset", [](fb_var_screeninfo& v) { v.xoffset = 8; }, true},
        {"yoffset", [](fb_var_screeninfo& v) { v.yoffset = 600; }, true},
        {"xres", [](fb_var_screeninfo& v) { v.xres = 640; }, false},
        {"yres", [](fb_var_screeninfo& v) { v.yres = 480; }, false},
        {"xres_virtual", [](fb_var_screeninfo& v) { v.xres_virtual = 1024; }, false},
        {"yres_virtual", [](fb_var_screeninfo& v) { v.yres_virtual = 1200; }, false},
        {"bits_per_pixel", [](fb_var_screeninfo& v) { v.bits_per_pixel = 32; }, false},
        {"grayscale", [](fb_var_screeninfo& v) { v.grayscale = 1; }, false},
        {"red.offset", [](fb_var_screeninfo& v) { v.red.offset = 0; }, false},
        {"red.length", [](fb_var_screeninfo& v) { v.red.length = 4; }, false},
        {"green.offset", [](fb_var_screeninfo& v) { v.green.offset = 6; }, false},
        {"green.length", [](fb_var_screeninfo& v) { v.green.length = 5; }, false},
        {"blue.offset", [](fb_var_screeninfo& v) { v.blue.offset = 11; }, false},
        {"blue.length", [](fb_var_screeninfo& v) { v.blue.length = 4; }, false},
    };
    const mode m = packed(800, 600, 16);
    for (const field_case& c : cases) {
        // A fresh copy for every row keeps the changes from adding up, so each result depends on
        // one field.
        fb_var_screeninfo now = m.var;
        c.apply(now);
        EXPECT_EQ(same_mode(m.var, now), c.same) << c.name;
    }
}

}  // namespace
}  // namespace fbmirror
