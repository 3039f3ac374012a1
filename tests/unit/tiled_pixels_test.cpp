// The detiler against reference tilers written from drm_fourcc.h's descriptions: a linear
// picture is laid out in the tiled buffer the way each comment describes it, and the scan must
// give back the linear picture, exactly, at odd sizes, odd origins and pitches with spare tiles.
#include "capture/tiled_pixels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <variant>
#include <vector>

#include "capture/scanout_formats.hpp"

namespace fbmirror {
namespace {

// Byte offset of byte `xb` of row `y` in a buffer of `pitch`-byte rows, for each tiling.
using tiler = size_t (*)(uint32_t xb, uint32_t y, size_t pitch);

// "4Kb tiles in row-major layout. Within the tile bytes are laid out row-major": 512 bytes x 8.
size_t intel_x(uint32_t xb, uint32_t y, size_t pitch) {
    const size_t tile = size_t{y / 8} * (pitch / 512) + xb / 512;
    return tile * 4096 + (y % 8) * 512 + xb % 512;
}

// "Within the tile bytes are laid out in OWORD (16 bytes) chunks column-major": 128 bytes x 32.
size_t intel_y(uint32_t xb, uint32_t y, size_t pitch) {
    const size_t tile = size_t{y / 32} * (pitch / 128) + xb / 128;
    return tile * 4096 + (xb % 128 / 16) * (32 * 16) + (y % 32) * 16 + xb % 16;
}

// "The same shape as Tile Y at two granularities: 4KB (128B x 32) and 64B (16B x 4)", with
// 64B x 8-row blocks in between: 16 x 4 blocks, four across and two down in a 64 x 8 block; those
// two across and four down in the tile, each level in row-major order.
size_t intel_4(uint32_t xb, uint32_t y, size_t pitch) {
    const size_t tile = size_t{y / 32} * (pitch / 128) + xb / 128;
    const uint32_t in_x = xb % 128, in_y = y % 32;
    const uint32_t big = (in_y / 8) * 2 + in_x / 64;            // 64 x 8 block in the tile
    const uint32_t small = (in_y % 8 / 4) * 4 + in_x % 64 / 16;  // 16 x 4 block in it
    return tile * 4096 + big * 512 + small * 64 + (in_y % 4) * 16 + in_x % 16;
}

// "64b utiles ... 4x4 pixels at 32 bit depth; 1k subtiles made of a 4x4 raster-order grid of
// utiles; 4k tiles made of a 2x2 grid of 1k subtiles. On even 4k tile rows, they're arranged as
// (BL, TL, TR, BR), and on odd rows they're (TR, BR, BL, TL), where bottom left is start of
// memory; an image made of 4k tiles in rows either left-to-right (even rows) or right-to-left
// (odd rows)."
size_t vc4_t(uint32_t xb, uint32_t y, size_t pitch) {
    const uint32_t x = xb / 4;
    const size_t across = pitch / 128;
    const uint32_t tx = x / 32, ty = y / 32;
    const size_t tile = ty * across + ((ty & 1) ? across - 1 - tx : tx);
    enum corner { BL, TL, TR, BR };
    const bool top = y % 32 >= 16, right = x % 32 >= 16;
    const corner c = top ? (right ? TR : TL) : (right ? BR : BL);
    static const corner even[4] = {BL, TL, TR, BR};
    static const corner odd[4] = {TR, BR, BL, TL};
    const corner* order = (ty & 1) ? odd : even;
    size_t slot = 0;
    while (order[slot] != c) ++slot;
    const uint32_t utile = (y % 16 / 4) * 4 + x % 16 / 4;
    return tile * 4096 + slot * 1024 + utile * 64 + (y % 4) * 16 + (x % 4) * 4 + xb % 4;
}

struct tiling_case {
    const char* name;
    tiling tiles;
    tiler reference;
    uint32_t tile_width_bytes, tile_rows;
};

const tiling_case tilings[] = {
    {"X", tiling::intel_x, intel_x, 512, 8},
    {"Y", tiling::intel_y, intel_y, 128, 32},
    {"Tile4", tiling::intel_4, intel_4, 128, 32},
    {"VC4T", tiling::vc4_t, vc4_t, 128, 32},
};

uint16_t served(uint32_t xrgb) {
    return static_cast<uint16_t>(((xrgb >> 19) & 0x1f) | ((xrgb >> 11) & 0x1f) << 5 |
                                 ((xrgb >> 3) & 0x1f) << 10);
}

// A tiled XRGB8888 buffer of `width` x `height` holding `picture`, noise in every byte no pixel
// of the picture occupies.
struct tiled_buffer {
    const tiling_case& t;
    uint32_t width, height;
    size_t pitch;
    std::vector<uint32_t> picture;
    std::vector<uint8_t> bytes;

    tiled_buffer(const tiling_case& tc, uint32_t w, uint32_t h, uint32_t spare_tiles)
        : t(tc), width(w), height(h),
          pitch((size_t{w} * 4 + tc.tile_width_bytes - 1) / tc.tile_width_bytes *
                    tc.tile_width_bytes +
                size_t{spare_tiles} * tc.tile_width_bytes),
          picture(size_t{w} * h) {
        std::mt19937 random(w * 31 + h);
        const size_t rows = (size_t{h} + tc.tile_rows - 1) / tc.tile_rows * tc.tile_rows;
        bytes.resize(rows * pitch);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) set(x, y, static_cast<uint32_t>(random()));
        }
    }

    void set(uint32_t x, uint32_t y, uint32_t value) {
        picture[size_t{y} * width + x] = value;
        for (uint32_t b = 0; b < 4; ++b) {
            bytes.at(t.reference(x * 4 + b, y, pitch)) = static_cast<uint8_t>(value >> (8 * b));
        }
    }
};

// XRGB8888 is little-endian in memory: the scan reads pixels in this machine's order.
constexpr bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

frame_layout tiled_layout(const tiled_buffer& b, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    frame_layout l{w, h, 4, b.pitch, {little_endian ? 16U : 8U, 8}, {little_endian ? 8U : 16U, 8},
                   {little_endian ? 0U : 24U, 8}};
    l.format = pixel_format::tiled;
    l.tiles = b.t.tiles;
    l.origin_x = x;
    l.origin_y = y;
    return l;
}

size_t wrong_pixels(const tiled_buffer& b, const frame_layout& l, const std::vector<uint16_t>& out) {
    size_t wrong = 0;
    for (uint32_t y = 0; y < l.height; ++y) {
        for (uint32_t x = 0; x < l.width; ++x) {
            wrong += out[size_t{y} * l.width + x] !=
                     served(b.picture[size_t{y + l.origin_y} * b.width + x + l.origin_x]);
        }
    }
    return wrong;
}

// The reference tiler itself is a permutation: no two pixels share a byte.
TEST(TiledReference, EveryByteOfTheTilesOnce) {
    for (const tiling_case& t : tilings) {
        const size_t pitch = 3 * t.tile_width_bytes;
        std::vector<int> hits(pitch * t.tile_rows * 2, 0);
        for (uint32_t y = 0; y < 2 * t.tile_rows; ++y) {
            for (uint32_t xb = 0; xb < pitch; ++xb) ++hits.at(t.reference(xb, y, pitch));
        }
        EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<long>(hits.size()))
            << t.name;
    }
}

// Odd sizes, odd origins inside the buffer, pitches with spare tiles: every visible pixel exact,
// an unchanged pass finds nothing, a changed pixel is found alone, and a pixel outside the
// visible area changes nothing.
TEST(ScanTiled, GivesBackTheLinearPicture) {
    struct geometry {
        uint32_t width, height, spare, x, y, w, h;
    };
    const geometry geometries[] = {
        {77, 45, 0, 0, 0, 77, 45},    // partial tiles at the right and bottom
        {256, 64, 1, 0, 0, 256, 64},  // whole tiles only, a spare tile per row of tiles
        {201, 99, 2, 13, 7, 150, 71}, // an area at odd x, y
        {33, 33, 0, 32, 32, 1, 1},    // one pixel in the last tile
    };
    for (const tiling_case& t : tilings) {
        for (const geometry& g : geometries) {
            SCOPED_TRACE(testing::Message() << t.name << " " << g.width << "x" << g.height
                                            << " area " << g.w << "x" << g.h << "+" << g.x
                                            << "+" << g.y);
            tiled_buffer b(t, g.width, g.height, g.spare);
            const frame_layout l = tiled_layout(b, g.x, g.y, g.w, g.h);
            const pixel_converter convert(l, derive_channel_shifts(l));
            std::vector<uint8_t> seen(size_t{g.w} * g.h * 4, 0);
            std::vector<uint16_t> out(size_t{g.w} * g.h, 0);
            auto scan = [&] {
                return scan_frame_rows(b.bytes.data(), seen.data(), out.data(), l, convert,
                                       rotation::none);
            };
            dirty_box box = scan();
            EXPECT_EQ(wrong_pixels(b, l, out), 0U);
            EXPECT_TRUE(scan().empty());

            b.set(g.x + g.w - 1, g.y + g.h - 1, b.picture[0] ^ 0x00808080);
            box = scan();
            EXPECT_EQ(wrong_pixels(b, l, out), 0U);
            ASSERT_FALSE(box.empty());
            EXPECT_EQ(box.min_x, static_cast<int32_t>((g.w - 1) & ~1U));
            EXPECT_EQ(box.max_x, static_cast<int32_t>((g.w - 1) & ~1U));
            EXPECT_EQ(box.min_y, static_cast<int32_t>(g.h - 1));
            EXPECT_EQ(box.max_y, static_cast<int32_t>(g.h - 1));

            if (g.x > 0) {
                b.set(g.x - 1, g.y, 0x00ffffff);
                EXPECT_TRUE(scan().empty()) << "left of the area";
            }
            if (g.x + g.w < g.width) {
                b.set(g.x + g.w, g.y + g.h - 1, 0x00ffffff);
                EXPECT_TRUE(scan().empty()) << "right of the area";
            }
        }
    }
}

// The server gives the scan a copy of 4 bytes a visible pixel: at small sizes and origins that
// cut tiles anywhere, the scan stays inside it.
TEST(ScanTiled, StaysInsideItsCopy) {
    constexpr uint8_t guard = 0xee;
    for (const tiling_case& t : tilings) {
        tiled_buffer b(t, 150, 70, 1);
        for (const uint32_t w : {1U, 3U, 31U, 33U, 129U}) {
            for (const uint32_t h : {1U, 7U, 9U, 33U}) {
                for (const uint32_t x : {0U, 1U, 17U}) {
                    const uint32_t y = x % 2 == 0 ? 0 : 5;
                    const frame_layout l = tiled_layout(b, x, y, w, h);
                    const pixel_converter convert(l, derive_channel_shifts(l));
                    const size_t copy = size_t{w} * h * 4;
                    std::vector<uint8_t> seen(copy + 64, guard);
                    std::fill(seen.begin(), seen.begin() + static_cast<long>(copy), 0);
                    std::vector<uint16_t> out(size_t{w} * h, 0);
                    scan_frame_rows(b.bytes.data(), seen.data(), out.data(), l, convert,
                                    rotation::none);
                    EXPECT_EQ(std::count(seen.begin() + static_cast<long>(copy), seen.end(), guard), 64)
                        << t.name << " " << w << "x" << h << "+" << x << "+" << y;
                    EXPECT_EQ(wrong_pixels(b, l, out), 0U) << t.name;
                }
            }
        }
    }
}

TEST(ScanTiled, RotationTurnsThePicture) {
    tiled_buffer b(tilings[3], 70, 40, 0);
    const frame_layout l = tiled_layout(b, 3, 5, 61, 33);
    const pixel_converter convert(l, derive_channel_shifts(l));
    std::vector<uint8_t> seen(size_t{l.width} * l.height * 4, 0);
    std::vector<uint16_t> out(size_t{l.width} * l.height, 0);
    scan_frame_rows(b.bytes.data(), seen.data(), out.data(), l, convert, rotation::cw90);
    size_t wrong = 0;
    for (uint32_t y = 0; y < l.height; ++y) {
        for (uint32_t x = 0; x < l.width; ++x) {
            // Turned clockwise: device (x, y) lands at column h-1-y of row x.
            wrong += out[size_t{x} * l.height + (l.height - 1 - y)] !=
                     served(b.picture[size_t{y + 5} * b.width + x + 3]);
        }
    }
    EXPECT_EQ(wrong, 0U);
}

// A tiled buffer's placement: the whole rows of tiles mapped from its offset, the area's origin
// kept for the scan, the buffer's first byte as the view's.
TEST(TiledPlacement, MapsWholeRowsOfTiles) {
    struct row {
        uint64_t modifier;
        tiling tiles;
        uint32_t width, height, pitch, offset;
        uint64_t map_size;
    };
    const row rows[] = {
        {0x0100000000000001ULL, tiling::intel_x, 1366, 768, 5632, 0, 5632ULL * 768},
        {0x0100000000000001ULL, tiling::intel_x, 1366, 770, 5632, 4096, 4096 + 5632ULL * 776},
        {0x0100000000000002ULL, tiling::intel_y, 1920, 1080, 7680, 0, 7680ULL * 1088},
        {0x0100000000000009ULL, tiling::intel_4, 1001, 33, 4096, 0, 4096ULL * 64},
        {0x0700000000000001ULL, tiling::vc4_t, 1920, 1080, 7680, 0, 7680ULL * 1088},
    };
    for (const row& r : rows) {
        scanout_buffer b;
        b.fb_id = 1;
        b.width = r.width;
        b.height = r.height;
        b.fourcc = 0x34325258;  // XR24
        b.flags = 2;            // DRM_MODE_FB_MODIFIERS
        b.modifiers[0] = r.modifier;
        b.handles[0] = 1;
        b.pitches[0] = r.pitch;
        b.offsets[0] = r.offset;
        const auto placed = place_scanout(b, {3, 5, r.width - 3, r.height - 5});
        ASSERT_TRUE(std::holds_alternative<scanout_placement>(placed))
            << std::get<std::string>(placed);
        const scanout_placement& p = std::get<scanout_placement>(placed);
        EXPECT_EQ(p.layout.format, pixel_format::tiled);
        EXPECT_EQ(p.layout.tiles, r.tiles);
        EXPECT_EQ(p.layout.origin_x, 3U);
        EXPECT_EQ(p.layout.origin_y, 5U);
        EXPECT_EQ(p.layout.stride, r.pitch);
        EXPECT_EQ(p.first_byte, r.offset);
        EXPECT_EQ(p.map_size, r.map_size) << r.width << "x" << r.height;
    }
}

TEST(Modifiers, NamesAndTilings) {
    struct row {
        uint64_t modifier;
        const char* name;
        bool read;
    };
    const row rows[] = {
        {0, "DRM_FORMAT_MOD_LINEAR", true},
        {0x00ffffffffffffffULL, "DRM_FORMAT_MOD_INVALID", true},
        {0x0100000000000001ULL, "I915_FORMAT_MOD_X_TILED", true},
        {0x0100000000000002ULL, "I915_FORMAT_MOD_Y_TILED", true},
        {0x0100000000000009ULL, "I915_FORMAT_MOD_4_TILED", true},
        {0x0700000000000001ULL, "DRM_FORMAT_MOD_BROADCOM_VC4_T_TILED", true},
        {0x0100000000000003ULL, "I915_FORMAT_MOD_Yf_TILED", false},
        {0x0100000000000004ULL, "I915_FORMAT_MOD_Y_TILED_CCS", false},
        {0x0100000000000006ULL, "I915_FORMAT_MOD_Y_TILED_GEN12_RC_CCS", false},
        {0x010000000000000aULL, "I915_FORMAT_MOD_4_TILED_DG2_RC_CCS", false},
        {0x0800000000000061ULL, "ARM AFBC", false},
        {0x0820000000000001ULL, "ARM AFRC", false},
        {0x0200000000a01e04ULL, "AMD", false},
        {0x0700000000000006ULL, "DRM_FORMAT_MOD_BROADCOM_UIF", false},
        {0x0100000000000063ULL, "", false},
        {0x0f00000000000001ULL, "", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(modifier_name(r.modifier), r.name);
        EXPECT_EQ(tiling_of(r.modifier).has_value(), r.read);
        scanout_buffer b;
        b.fb_id = 9;
        b.flags = 2;  // DRM_MODE_FB_MODIFIERS
        b.modifiers[0] = r.modifier;
        const auto line = unreadable_modifier(b);
        EXPECT_EQ(line.has_value(), !r.read);
        if (line) {
            char hex[19];
            std::snprintf(hex, sizeof hex, "0x%016llx", static_cast<unsigned long long>(r.modifier));
            EXPECT_NE(line->find(std::string("modifier=") + hex + " (" +
                                 (*r.name ? r.name : "unknown") + ")"),
                      std::string::npos)
                << *line;
            EXPECT_EQ(line->find('\n'), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace fbmirror
