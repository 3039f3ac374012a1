#include "capture/drm_scanout.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

namespace fbmirror {
namespace {

constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

constexpr uint32_t xrgb8888 = fourcc('X', 'R', '2', '4');
constexpr uint32_t argb8888 = fourcc('A', 'R', '2', '4');
constexpr uint32_t xbgr8888 = fourcc('X', 'B', '2', '4');
constexpr uint32_t abgr8888 = fourcc('A', 'B', '2', '4');
constexpr uint32_t rgb888 = fourcc('R', 'G', '2', '4');
constexpr uint32_t bgr888 = fourcc('B', 'G', '2', '4');
constexpr uint32_t rgb565 = fourcc('R', 'G', '1', '6');
constexpr uint32_t bgr565 = fourcc('B', 'G', '1', '6');
constexpr uint32_t nv12 = fourcc('N', 'V', '1', '2');
constexpr uint32_t yuyv = fourcc('Y', 'U', 'Y', 'V');
constexpr uint32_t big_endian = 1u << 31;
constexpr uint32_t with_modifiers = 2;  // DRM_MODE_FB_MODIFIERS
constexpr uint64_t x_tiled = 0x0100000000000001ull;  // I915_FORMAT_MOD_X_TILED
constexpr uint64_t afbc = 0x0800000000000001ull;     // ARM AFBC, 16x16 blocks
constexpr bool host_little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
// 5-6-5 in this machine's byte order: the only one served (see ChannelsOfEveryServedFormat).
constexpr uint32_t rgb565_here = host_little_endian ? rgb565 : rgb565 | big_endian;
constexpr uint32_t bgr565_here = host_little_endian ? bgr565 : bgr565 | big_endian;

scanout_buffer buffer(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch,
                      uint32_t offset = 0) {
    scanout_buffer b;
    b.fb_id = 42;
    b.width = width;
    b.height = height;
    b.fourcc = format;
    b.handles[0] = 7;
    b.pitches[0] = pitch;
    b.offsets[0] = offset;
    return b;
}

// Where each served format puts its geometry: size, stride, the first visible byte, and how much
// of the buffer a mapping must cover.
TEST(ScanoutPlacement, GeometryOfTheVisibleArea) {
    struct row {
        const char* what;
        scanout_buffer buffer;
        scanout_area area;
        uint32_t bytes_per_pixel;
        uint64_t first_byte;
        uint64_t map_size;
    };
    const row rows[] = {
        {"XRGB8888 packed", buffer(xrgb8888, 1280, 800, 5120), {0, 0, 1280, 800}, 4, 0,
         5120ull * 800},
        {"RGB888 packed", buffer(rgb888, 1024, 768, 3072), {0, 0, 1024, 768}, 3, 0, 3072ull * 768},
        {"RGB565 odd width, padded rows", buffer(rgb565_here, 1001, 600, 2048), {0, 0, 1001, 600}, 2, 0,
         2048ull * 599 + 2002},
        // The second page of a buffer twice the mode's height: what a panning client shows.
        {"second page", buffer(xrgb8888, 1280, 1600, 5120), {0, 800, 1280, 800}, 4, 5120ull * 800,
         5120ull * 1600},
        // The area at x, y inside a buffer that starts past its object's first byte; the last
        // row ends at the buffer's last pixel, not at a full pitch.
        {"offset, x and y", buffer(xbgr8888, 1024, 768, 4352, 256), {16, 8, 800, 600}, 4,
         256 + 8ull * 4352 + 16 * 4, 256 + 4352ull * 767 + 1024 * 4},
        {"mode the size of the buffer's corner", buffer(bgr565_here, 800, 600, 1600), {799, 599, 1, 1},
         2, 599ull * 1600 + 799 * 2, 1600ull * 600},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto placed = place_scanout(r.buffer, r.area);
        ASSERT_TRUE(std::holds_alternative<scanout_placement>(placed))
            << std::get<std::string>(placed);
        const auto& p = std::get<scanout_placement>(placed);
        EXPECT_EQ(p.layout.width, r.area.width);
        EXPECT_EQ(p.layout.height, r.area.height);
        EXPECT_EQ(p.layout.bytes_per_pixel, r.bytes_per_pixel);
        EXPECT_EQ(p.layout.stride, r.buffer.pitches[0]);
        EXPECT_EQ(p.first_byte, r.first_byte);
        EXPECT_EQ(p.map_size, r.map_size);
    }
}

// The pixel value of `bytes` read the way the scan reads a device pixel: in host order.
uint32_t host_value(const uint8_t* bytes, uint32_t size) {
    if (size == 2) {
        uint16_t v;
        std::memcpy(&v, bytes, 2);
        return v;
    }
    if (size == 4) {
        uint32_t v;
        std::memcpy(&v, bytes, 4);
        return v;
    }
    return host_little_endian ? bytes[0] | bytes[1] << 8 | bytes[2] << 16
                              : bytes[0] << 16 | bytes[1] << 8 | bytes[2];
}

uint32_t extract(uint32_t value, const channel& c) {
    return (value >> c.offset) & ((1u << c.length) - 1);
}

// Every served format, as the bytes a client stores for red 0x12, green 0x34, blue 0x56 (top
// bits in 5-6-5) per the fourcc's definition: the layout must find each channel in them on any
// host. Alpha and padding bytes hold 0xff so that a channel read from them shows.
TEST(ScanoutPlacement, ChannelsOfEveryServedFormat) {
    constexpr uint32_t r5 = 0x12 >> 3, g6 = 0x34 >> 2, b5 = 0x56 >> 3;
    const uint16_t rgb = uint16_t(r5 << 11 | g6 << 5 | b5), bgr = uint16_t(b5 << 11 | g6 << 5 | r5);
    struct row {
        uint32_t format;
        const char* name;
        std::vector<uint8_t> bytes;  // one pixel, in memory order
        uint32_t red, green, blue;   // what the channels must hold
    };
    const row rows[] = {
        {xrgb8888, "XRGB8888", {0x56, 0x34, 0x12, 0xff}, 0x12, 0x34, 0x56},
        {argb8888, "ARGB8888", {0x56, 0x34, 0x12, 0xff}, 0x12, 0x34, 0x56},
        {xbgr8888, "XBGR8888", {0x12, 0x34, 0x56, 0xff}, 0x12, 0x34, 0x56},
        {abgr8888, "ABGR8888", {0x12, 0x34, 0x56, 0xff}, 0x12, 0x34, 0x56},
        {rgb888, "RGB888", {0x56, 0x34, 0x12}, 0x12, 0x34, 0x56},
        {bgr888, "BGR888", {0x12, 0x34, 0x56}, 0x12, 0x34, 0x56},
        {rgb565, "RGB565", {uint8_t(rgb), uint8_t(rgb >> 8)}, r5, g6, b5},
        {bgr565, "BGR565", {uint8_t(bgr), uint8_t(bgr >> 8)}, r5, g6, b5},
        // The same with the big-endian flag: the bytes of the value the other way round.
        {xrgb8888 | big_endian, "XRGB8888 big-endian", {0xff, 0x12, 0x34, 0x56}, 0x12, 0x34, 0x56},
        {bgr888 | big_endian, "BGR888 big-endian", {0x56, 0x34, 0x12}, 0x12, 0x34, 0x56},
        {rgb565 | big_endian, "RGB565 big-endian", {uint8_t(rgb >> 8), uint8_t(rgb)}, r5, g6, b5},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(format_name(r.format), r.name);
        const auto bpp = static_cast<uint32_t>(r.bytes.size());
        const auto placed = place_scanout(buffer(r.format, 64, 2, 64 * bpp), {0, 0, 64, 2});
        const bool stored_little_endian = (r.format & big_endian) == 0;
        if (bpp == 2 && stored_little_endian != host_little_endian) {
            // 5-6-5 channels straddle the bytes: not servable in the other byte order.
            ASSERT_TRUE(std::holds_alternative<std::string>(placed));
            EXPECT_NE(std::get<std::string>(placed).find("byte order"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<scanout_placement>(placed))
            << std::get<std::string>(placed);
        const frame_layout& layout = std::get<scanout_placement>(placed).layout;
        EXPECT_EQ(layout.bytes_per_pixel, bpp);
        const uint32_t value = host_value(r.bytes.data(), bpp);
        EXPECT_EQ(extract(value, layout.red), r.red);
        EXPECT_EQ(extract(value, layout.green), r.green);
        EXPECT_EQ(extract(value, layout.blue), r.blue);
    }
}

// Each refusal is one line that names the value refused.
TEST(ScanoutPlacement, RefusalsNameTheValue) {
    auto compressed = buffer(xrgb8888, 1280, 800, 5120);
    compressed.flags = with_modifiers;
    compressed.modifiers[0] = afbc;
    auto tiled565 = buffer(rgb565_here, 1280, 800, 2560);
    tiled565.flags = with_modifiers;
    tiled565.modifiers[0] = x_tiled;
    auto tiled_odd_pitch = buffer(xrgb8888, 1280, 800, 5120 + 64);
    tiled_odd_pitch.flags = with_modifiers;
    tiled_odd_pitch.modifiers[0] = x_tiled;
    auto two_planes = buffer(fourcc('P', '0', '1', '0'), 1280, 800, 2560);
    two_planes.handles[1] = 7;
    two_planes.pitches[1] = 2560;
    two_planes.offsets[1] = 2560 * 800;
    auto extra_plane = buffer(xrgb8888, 1280, 800, 5120);
    extra_plane.pitches[1] = 5120;
    struct row {
        const char* what;
        scanout_buffer buffer;
        scanout_area area;
        const char* named;
    };
    const row rows[] = {
        {"compressed modifier", compressed, {0, 0, 1280, 800},
         "modifier=0x0800000000000001 (ARM AFBC)"},
        {"tiled 16-bit pixels", tiled565, {0, 0, 1280, 800},
         "modifier=0x0100000000000001 (I915_FORMAT_MOD_X_TILED; tiled buffers are read in the "
         "32-bit formats)"},
        {"pitch not whole tiles", tiled_odd_pitch, {0, 0, 1280, 800},
         "pitch=5184 of a I915_FORMAT_MOD_X_TILED buffer"},
        {"10-bit YUV", two_planes, {0, 0, 1280, 800}, "format=P010 (0x30313050"},
        {"packed YUV of another order", buffer(fourcc('Y', 'V', 'Y', 'U'), 1280, 800, 2560),
         {0, 0, 1280, 800}, "format=YVYU"},
        {"a served format with a second plane", extra_plane, {0, 0, 1280, 800},
         "format=XR24 with a plane 1"},
        {"mode past the buffer's right edge", buffer(xrgb8888, 1280, 800, 5120),
         {1, 0, 1280, 800}, "mode=1280x800+1+0 leaves the 1280x800 buffer of fb 42"},
        {"mode past the buffer's bottom", buffer(xrgb8888, 1280, 800, 5120), {0, 0, 1280, 801},
         "mode=1280x801+0+0 leaves"},
        {"no mode", buffer(xrgb8888, 1280, 800, 5120), {0, 0, 0, 800}, "mode=0x800+0+0"},
        {"mode larger than served", buffer(xrgb8888, 10000, 100, 40000), {0, 0, 10000, 100},
         "mode=10000x100+0+0 (at most 9998"},
        {"pitch shorter than a row", buffer(rgb565_here, 800, 600, 1598), {0, 0, 800, 600},
         "pitch=1598"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto placed = place_scanout(r.buffer, r.area);
        ASSERT_TRUE(std::holds_alternative<std::string>(placed));
        const std::string& line = std::get<std::string>(placed);
        EXPECT_EQ(line.rfind("fbmirror: unsupported scanout: ", 0), 0U) << line;
        EXPECT_NE(line.find(r.named), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }

    // A linear modifier, stated or implied, is served.
    auto linear = buffer(xrgb8888, 1280, 800, 5120);
    linear.flags = with_modifiers;
    EXPECT_TRUE(std::holds_alternative<scanout_placement>(place_scanout(linear, {0, 0, 1280, 800})));
    linear.flags = 0;
    linear.modifiers[0] = x_tiled;  // no DRM_MODE_FB_MODIFIERS: the kernel has no modifier
    EXPECT_TRUE(std::holds_alternative<scanout_placement>(place_scanout(linear, {0, 0, 1280, 800})));
}

TEST(ScanoutPlacement, FourccText) {
    EXPECT_EQ(fourcc_text(nv12), "NV12");
    EXPECT_EQ(fourcc_text(0x01020304), "????");
    EXPECT_EQ(format_name(xrgb8888), "XRGB8888");
    EXPECT_EQ(format_name(yuyv | big_endian), "YUYV big-endian");
}

// The plane mirrored is the primary plane bound to the active CRTC, on cards that no emulated
// card resembles: several primary planes that may drive one CRTC, overlays and cursors bound to
// it, a second CRTC with planes of its own.
TEST(PrimaryPlane, TheOneBoundToTheCrtc) {
    constexpr uint32_t crtc = 40, other_crtc = 41;
    constexpr uint32_t first_crtc = 0b01, second_crtc = 0b10, both = 0b11;
    struct row {
        const char* what;
        std::vector<plane_description> planes;
        uint32_t crtc_index;  // of `crtc`
        uint32_t chosen;
    };
    const row rows[] = {
        {"two primaries may drive it, the second is bound",
         {{31, 0, both, true}, {32, crtc, both, true}}, 0, 32},
        {"two primaries may drive it, the first is bound",
         {{31, crtc, both, true}, {32, 0, both, true}}, 0, 31},
        {"the other primary shows the other CRTC",
         {{31, other_crtc, both, true}, {32, crtc, both, true}}, 0, 32},
        {"an overlay and a cursor bound to it are not its primary",
         {{30, crtc, first_crtc, false}, {33, crtc, first_crtc, false}, {31, crtc, first_crtc, true}},
         0, 31},
        {"the second CRTC: the plane its index allows",
         {{31, 0, first_crtc, true}, {32, 0, second_crtc, true}}, 1, 32},
        {"none bound yet: the first primary that may drive it",
         {{30, 0, both, false}, {31, 0, second_crtc, true}, {32, 0, first_crtc, true},
          {33, 0, first_crtc, true}},
         0, 32},
        {"no primary may drive it", {{30, crtc, first_crtc, false}, {31, 0, second_crtc, true}}, 0,
         0},
        {"no planes", {}, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(primary_plane_of(r.planes, crtc, r.crtc_index), r.chosen);
    }
}

}  // namespace
}  // namespace fbmirror
