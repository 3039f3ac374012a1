// YUV scanouts: the conversion against the encodings' definitions, the sampling against buffers
// laid out as drm_fourcc.h describes each format (and SAND128 columns as its comment does), and
// the placement of a YUV buffer's planes.
#include "capture/yuv_pixels.hpp"

#include <drm.h>
#include <drm_mode.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "capture/scanout_formats.hpp"

namespace fbmirror {
namespace {

struct weights {
    double kr, kb;
};

weights weights_of(yuv_encoding e) {
    switch (e) {
        case yuv_encoding::bt709:
            return {0.2126, 0.0722};
        case yuv_encoding::bt2020:
            return {0.2627, 0.0593};
        case yuv_encoding::bt601:
            break;
    }
    return {0.299, 0.114};
}

// R'G'B' in 0..1 from 8-bit Y'CbCr: E'Y = (Y - 16) / 219, E'Cb = (Cb - 128) / 224 in limited
// range, / 255 in full; R = Y + 2(1 - Kr) Cr, B = Y + 2(1 - Kb) Cb, G = (Y - Kr R - Kb B) / Kg.
void exact_rgb(int y, int cb, int cr, yuv_encoding e, bool full, double rgb[3]) {
    const weights w = weights_of(e);
    const double ey = full ? y / 255.0 : (y - 16) / 219.0;
    const double pb = (cb - 128) / (full ? 255.0 : 224.0);
    const double pr = (cr - 128) / (full ? 255.0 : 224.0);
    const double r = ey + 2 * (1 - w.kr) * pr;
    const double b = ey + 2 * (1 - w.kb) * pb;
    const double g = (ey - w.kr * r - w.kb * b) / (1 - w.kr - w.kb);
    rgb[0] = r;
    rgb[1] = g;
    rgb[2] = b;
}

int step5(double v) {
    return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 31));
}

constexpr yuv_encoding encodings[] = {yuv_encoding::bt601, yuv_encoding::bt709,
                                      yuv_encoding::bt2020};

// Every encoding and range, over a grid of the whole Y'CbCr cube: within one step of five bits
// of the exact conversion, each channel.
TEST(YuvConversion, WithinOneStepOfTheExactConversion) {
    for (const yuv_encoding e : encodings) {
        for (const bool full : {false, true}) {
            SCOPED_TRACE(testing::Message() << "encoding " << static_cast<int>(e)
                                            << (full ? " full" : " limited"));
            const yuv_matrix m = matrix_of(e, full);
            int worst = 0;
            for (int y = 0; y < 256; y += 3) {
                for (int cb = 0; cb < 256; cb += 5) {
                    for (int cr = 0; cr < 256; cr += 5) {
                        double rgb[3];
                        exact_rgb(y, cb, cr, e, full, rgb);
                        const uint16_t got = yuv_to_rgb15(y, cb, cr, m);
                        for (int c = 0; c < 3; ++c) {
                            worst = std::max(worst, std::abs(((got >> (5 * c)) & 31) - step5(rgb[c])));
                        }
                    }
                }
            }
            EXPECT_LE(worst, 1);
        }
    }
}

// Known colours, encoded as each standard defines them, come back as themselves.
TEST(YuvConversion, KnownColours) {
    struct row {
        yuv_encoding e;
        bool full;
        int y, cb, cr;
        uint16_t served;
    };
    const row rows[] = {
        {yuv_encoding::bt601, false, 16, 128, 128, 0x0000},    // black
        {yuv_encoding::bt601, false, 235, 128, 128, 0x7fff},   // white
        {yuv_encoding::bt601, false, 81, 90, 240, 0x001f},     // red
        {yuv_encoding::bt709, false, 63, 102, 240, 0x001f},    // red
        {yuv_encoding::bt709, false, 173, 42, 26, 0x03e0},     // green
        {yuv_encoding::bt709, false, 32, 240, 118, 0x7c00},    // blue
        {yuv_encoding::bt601, true, 0, 128, 128, 0x0000},
        {yuv_encoding::bt601, true, 255, 128, 128, 0x7fff},
        {yuv_encoding::bt601, false, 0, 0, 0, 0x0200},          // all zero: green, red and blue clamp
        {yuv_encoding::bt601, false, 255, 255, 255, 0x7dff},    // red and blue past full clamp
    };
    for (const row& r : rows) {
        const uint16_t got = yuv_to_rgb15(r.y, r.cb, r.cr, matrix_of(r.e, r.full));
        for (int c = 0; c < 3; ++c) {
            EXPECT_LE(std::abs(((got >> (5 * c)) & 31) - ((r.served >> (5 * c)) & 31)), 1)
                << std::hex << r.y << " " << r.cb << " " << r.cr << ": 0x" << got;
        }
    }
}

// A YUV buffer built from drm_fourcc.h's descriptions: NV12 "index 1 = Cr:Cb plane, [15:0]
// Cr:Cb little endian" (Cb first), NV21 the other way, NV16 with a chroma row for every row,
// YUYV "[31:0] Cr0:Y1:Cb0:Y0 little endian", UYVY "Y1:Cr0:Y0:Cb0", YUV420 "Cb (1) and Cr (2)
// planes". SAND128: each plane in 128-byte columns of `sand_rows` rows, one after the other.
struct yuv_buffer {
    yuv_layout kind;
    uint32_t width, height, sand_rows;
    size_t offsets[3] = {}, pitches[3] = {};
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> luma, cb, cr;  // the samples, by pixel and by chroma position

    bool halved() const {
        return kind == yuv_layout::nv12 || kind == yuv_layout::nv21 || kind == yuv_layout::yuv420;
    }
    uint32_t pairs() const { return (width + 1) / 2; }
    uint32_t chroma_rows() const { return halved() ? (height + 1) / 2 : height; }

    yuv_buffer(yuv_layout k, uint32_t w, uint32_t h, uint32_t sand = 0)
        : kind(k), width(w), height(h), sand_rows(sand), luma(size_t{w} * h),
          cb(size_t{(w + 1) / 2} * h), cr(size_t{(w + 1) / 2} * h) {
        const bool packed = k == yuv_layout::yuyv || k == yuv_layout::uyvy;
        const size_t chroma_bytes = k == yuv_layout::yuv420 ? pairs() : size_t{pairs()} * 2;
        size_t end = 64;  // the planes start past the object's first bytes
        const int planes = packed ? 1 : k == yuv_layout::yuv420 ? 3 : 2;
        for (int p = 0; p < planes; ++p) {
            const size_t row_bytes = p == 0 ? (packed ? size_t{pairs()} * 4 : w) : chroma_bytes;
            const size_t rows = p == 0 ? h : chroma_rows();
            offsets[p] = end;
            pitches[p] = sand ? row_bytes : row_bytes + 24 + 8 * p;  // spare bytes in every row
            end += sand ? (size_t{sand} * 128 * ((row_bytes + 127) / 128)) : pitches[p] * rows;
            if (sand) {
                // SAND: the planes share the columns, the chroma rows after the luma rows.
                offsets[p] = 64 + (p == 0 ? 0 : size_t{h} * 128);
                end = 64 + size_t{sand} * 128 * ((row_bytes + 127) / 128);
            }
        }
        std::mt19937 random(w * 7 + h);
        bytes.resize(end + 64);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) set_luma(x, y, static_cast<uint8_t>(random()));
        }
        for (uint32_t y = 0; y < chroma_rows(); ++y) {
            for (uint32_t c = 0; c < pairs(); ++c) {
                set_chroma(c, y, static_cast<uint8_t>(random()), static_cast<uint8_t>(random()));
            }
        }
    }

    size_t address(int p, size_t xb, uint32_t row) const {
        if (sand_rows) return offsets[p] + xb / 128 * sand_rows * 128 + size_t{row} * 128 + xb % 128;
        return offsets[p] + row * pitches[p] + xb;
    }

    void set_luma(uint32_t x, uint32_t y, uint8_t v) {
        luma[size_t{y} * width + x] = v;
        if (kind == yuv_layout::yuyv) bytes[address(0, x / 2 * 4 + (x & 1) * 2, y)] = v;
        else if (kind == yuv_layout::uyvy) bytes[address(0, x / 2 * 4 + 1 + (x & 1) * 2, y)] = v;
        else bytes[address(0, x, y)] = v;
    }

    void set_chroma(uint32_t c, uint32_t row, uint8_t b, uint8_t r) {
        cb[size_t{row} * pairs() + c] = b;
        cr[size_t{row} * pairs() + c] = r;
        switch (kind) {
            case yuv_layout::yuyv:
                bytes[address(0, c * 4 + 1, row)] = b;
                bytes[address(0, c * 4 + 3, row)] = r;
                break;
            case yuv_layout::uyvy:
                bytes[address(0, c * 4, row)] = b;
                bytes[address(0, c * 4 + 2, row)] = r;
                break;
            case yuv_layout::nv21:
                bytes[address(1, c * 2, row)] = r;
                bytes[address(1, c * 2 + 1, row)] = b;
                break;
            case yuv_layout::yuv420:
                bytes[address(1, c, row)] = b;
                bytes[address(2, c, row)] = r;
                break;
            default:
                bytes[address(1, c * 2, row)] = b;
                bytes[address(1, c * 2 + 1, row)] = r;
                break;
        }
    }

    uint16_t expected(uint32_t x, uint32_t y, const yuv_matrix& m) const {
        const uint32_t row = halved() ? y / 2 : y;
        const size_t c = size_t{row} * pairs() + x / 2;
        return yuv_to_rgb15(luma[size_t{y} * width + x], cb[c], cr[c], m);
    }

    frame_layout layout(uint32_t x, uint32_t y, uint32_t w, uint32_t h) const {
        frame_layout l{w, h, yuv_copy_bytes_per_pixel, pitches[0], {}, {}, {}};
        l.format = pixel_format::yuv;
        l.yuv = kind;
        l.origin_x = x;
        l.origin_y = y;
        for (int p = 0; p < 3; ++p) {
            l.plane_offsets[p] = offsets[p];
            l.plane_pitches[p] = pitches[p];
        }
        l.sand_rows = sand_rows;
        l.encoding = yuv_encoding::bt709;
        return l;
    }
};

struct layout_case {
    const char* name;
    yuv_layout kind;
    uint32_t sand_rows;
};

const layout_case layouts[] = {
    {"NV12", yuv_layout::nv12, 0},     {"NV21", yuv_layout::nv21, 0},
    {"NV16", yuv_layout::nv16, 0},     {"YUYV", yuv_layout::yuyv, 0},
    {"UYVY", yuv_layout::uyvy, 0},     {"YUV420", yuv_layout::yuv420, 0},
    {"NV12 SAND128", yuv_layout::nv12, 120},
};

// Odd sizes and an area at odd x and y: every visible pixel from its own samples; an unchanged
// pass finds nothing; one changed luma sample changes its pixel's pair; one changed chroma
// sample every pixel that shares it, and no other.
TEST(ScanYuv, EveryLayoutSamplesItsOwnPixels) {
    struct geometry {
        uint32_t width, height, x, y, w, h;
    };
    const geometry geometries[] = {{37, 23, 0, 0, 37, 23}, {301, 41, 3, 5, 290, 33},
                                   {4, 4, 1, 1, 1, 1}};
    for (const layout_case& lc : layouts) {
        for (const geometry& g : geometries) {
            SCOPED_TRACE(testing::Message() << lc.name << " " << g.width << "x" << g.height
                                            << " area " << g.w << "x" << g.h << "+" << g.x
                                            << "+" << g.y);
            yuv_buffer b(lc.kind, g.width, g.height, lc.sand_rows);
            const frame_layout l = b.layout(g.x, g.y, g.w, g.h);
            const yuv_matrix m = matrix_of(l.encoding, l.full_range);
            std::vector<uint8_t> seen(size_t{g.w} * g.h * yuv_copy_bytes_per_pixel, 0);
            std::vector<uint16_t> out(size_t{g.w} * g.h, 0);
            auto scan = [&] {
                return scan_yuv(b.bytes.data(), seen.data(), out.data(), l, rotation::none);
            };
            auto wrong = [&] {
                size_t n = 0;
                for (uint32_t y = 0; y < g.h; ++y) {
                    for (uint32_t x = 0; x < g.w; ++x) {
                        n += out[size_t{y} * g.w + x] != b.expected(x + g.x, y + g.y, m);
                    }
                }
                return n;
            };
            scan();
            EXPECT_EQ(wrong(), 0U);
            EXPECT_TRUE(scan().empty());

            // The last visible pixel's luma.
            const uint32_t lx = g.x + g.w - 1, ly = g.y + g.h - 1;
            b.set_luma(lx, ly, static_cast<uint8_t>(b.luma[size_t{ly} * g.width + lx] ^ 0x80));
            dirty_box box = scan();
            EXPECT_EQ(wrong(), 0U);
            ASSERT_FALSE(box.empty());
            EXPECT_EQ(box.max_x, static_cast<int32_t>((g.w - 1) & ~1U));
            EXPECT_EQ(box.max_y, static_cast<int32_t>(g.h - 1));
            EXPECT_GE(box.min_x, static_cast<int32_t>(g.w) - 3);

            // The first visible pixel's chroma: its pair (and for 4:2:0 the row next to it).
            const uint32_t crow = b.halved() ? g.y / 2 : g.y;
            const size_t c = size_t{crow} * b.pairs() + g.x / 2;
            b.set_chroma(g.x / 2, crow, static_cast<uint8_t>(b.cb[c] ^ 0x40), b.cr[c]);
            box = scan();
            EXPECT_EQ(wrong(), 0U);
            ASSERT_FALSE(box.empty());
            EXPECT_EQ(box.min_x, 0);
            EXPECT_EQ(box.min_y, 0);
            EXPECT_LE(box.max_x, 2);
            EXPECT_LE(box.max_y, 1);
        }
    }
}

// The server gives the scan a copy of yuv_copy_bytes_per_pixel bytes a visible pixel: at every
// small size and origin, the scan stays inside it; and a turned screen gets each pixel in its
// turned place.
TEST(ScanYuv, StaysInsideItsCopyAndTurns) {
    constexpr uint8_t guard = 0xee;
    for (const layout_case& lc : layouts) {
        for (uint32_t w = 1; w <= 6; ++w) {
            for (uint32_t h = 1; h <= 6; ++h) {
                for (uint32_t origin = 0; origin < 4; ++origin) {
                    const uint32_t x = origin & 1, y = origin >> 1;
                    yuv_buffer b(lc.kind, w + x + 1, h + y + 1, lc.sand_rows ? 16 : 0);
                    const frame_layout l = b.layout(x, y, w, h);
                    const size_t copy = size_t{w} * h * yuv_copy_bytes_per_pixel;
                    std::vector<uint8_t> seen(copy + 64, guard);
                    std::fill(seen.begin(), seen.begin() + static_cast<long>(copy), 0);
                    std::vector<uint16_t> out(size_t{w} * h, 0);
                    scan_yuv(b.bytes.data(), seen.data(), out.data(), l, rotation::none);
                    EXPECT_EQ(std::count(seen.begin() + static_cast<long>(copy), seen.end(), guard), 64)
                        << lc.name << " " << w << "x" << h << "+" << x << "+" << y;
                }
            }
        }
    }

    yuv_buffer b(yuv_layout::nv12, 41, 23);
    const frame_layout l = b.layout(1, 3, 37, 19);
    const yuv_matrix m = matrix_of(l.encoding, l.full_range);
    std::vector<uint8_t> seen(size_t{l.width} * l.height * yuv_copy_bytes_per_pixel, 0);
    std::vector<uint16_t> out(size_t{l.width} * l.height, 0);
    scan_yuv(b.bytes.data(), seen.data(), out.data(), l, rotation::cw270);
    size_t wrong = 0;
    for (uint32_t y = 0; y < l.height; ++y) {
        for (uint32_t x = 0; x < l.width; ++x) {
            // Turned counter-clockwise: device (x, y) lands at column y of row w-1-x.
            wrong += out[size_t{l.width - 1 - x} * l.height + y] != b.expected(x + 1, y + 3, m);
        }
    }
    EXPECT_EQ(wrong, 0U);
}

scanout_buffer yuv_scanout(uint32_t fourcc, uint32_t w, uint32_t h, int planes) {
    scanout_buffer b;
    b.fb_id = 5;
    b.width = w;
    b.height = h;
    b.fourcc = fourcc;
    for (int p = 0; p < planes; ++p) b.handles[p] = 3;
    return b;
}

constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

TEST(YuvPlacement, PlanesAndRefusals) {
    scanout_buffer nv12 = yuv_scanout(fourcc('N', 'V', '1', '2'), 1919, 1081, 2);
    nv12.pitches[0] = nv12.pitches[1] = 1920;
    nv12.offsets[1] = 1920 * 1088;
    auto placed = place_scanout(nv12, {1, 1, 1918, 1080}, {yuv_encoding::bt709, true});
    ASSERT_TRUE(std::holds_alternative<scanout_placement>(placed));
    const auto& p = std::get<scanout_placement>(placed);
    EXPECT_EQ(p.layout.format, pixel_format::yuv);
    EXPECT_EQ(p.layout.yuv, yuv_layout::nv12);
    EXPECT_EQ(p.layout.plane_offsets[1], 1920U * 1088);
    EXPECT_EQ(p.layout.encoding, yuv_encoding::bt709);
    EXPECT_TRUE(p.layout.full_range);
    EXPECT_EQ(p.layout.bits_per_pixel, 12U);
    // The chroma plane's last row: 541 rows of 960 pairs after its offset.
    EXPECT_EQ(p.map_size, 1920ULL * 1088 + 1920ULL * 540 + 1920);

    scanout_buffer yu12 = yuv_scanout(fourcc('Y', 'U', '1', '2'), 640, 480, 3);
    yu12.pitches[0] = 640;
    yu12.pitches[1] = yu12.pitches[2] = 320;
    yu12.offsets[1] = 640 * 480;
    yu12.offsets[2] = 640 * 480 + 320 * 240;
    EXPECT_TRUE(std::holds_alternative<scanout_placement>(place_scanout(yu12, {0, 0, 640, 480})));

    scanout_buffer sand = nv12;
    sand.flags = 2;
    sand.modifiers[0] = sand.modifiers[1] = 0x0700000000044004ULL;  // SAND128, 1088 rows
    sand.pitches[0] = sand.pitches[1] = 1919;
    sand.offsets[1] = 1081 * 128;
    placed = place_scanout(sand, {0, 0, 1919, 1081});
    ASSERT_TRUE(std::holds_alternative<scanout_placement>(placed));
    EXPECT_EQ(std::get<scanout_placement>(placed).layout.sand_rows, 0x440U);
    EXPECT_FALSE(unreadable_modifier(sand).has_value());

    scanout_buffer sand_yuyv = yuv_scanout(fourcc('Y', 'U', 'Y', 'V'), 64, 64, 1);
    sand_yuyv.flags = 2;
    sand_yuyv.modifiers[0] = 0x0700000000044004ULL;
    EXPECT_TRUE(unreadable_modifier(sand_yuyv).has_value()) << "SAND is NV12 and NV21 only";

    struct refusal {
        const char* what;
        scanout_buffer buffer;
        const char* named;
    };
    scanout_buffer short_pitch = nv12;
    short_pitch.pitches[1] = 1918;
    scanout_buffer two_objects = nv12;
    two_objects.handles[1] = 4;
    scanout_buffer tiled = nv12;
    tiled.flags = 2;
    tiled.modifiers[0] = 0x0100000000000002ULL;
    scanout_buffer short_columns = sand;
    short_columns.modifiers[0] = 0x0700000000010004ULL;  // 256 rows
    const refusal refusals[] = {
        {"short chroma pitch", short_pitch, "pitch=1918 of plane 1 of NV12"},
        {"planes in two objects", two_objects, "plane 1 in another buffer object"},
        {"tiled YUV", tiled, "format=NV12 with modifier=0x0100000000000002 (I915_FORMAT_MOD_Y_TILED"},
        {"short SAND columns", short_columns, "SAND128 columns of 256 rows"},
    };
    for (const refusal& r : refusals) {
        const auto got = place_scanout(r.buffer, {0, 0, 1919, 1081});
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << r.what;
        EXPECT_NE(std::get<std::string>(got).find(r.named), std::string::npos)
            << std::get<std::string>(got);
    }
}

// A card whose planes have properties the test sets: no emulated driver has a plane with
// COLOR_ENCODING or COLOR_RANGE, so the ioctls are answered here.
struct fake_plane {
    struct property {
        uint32_t id;
        const char* name;
        uint64_t value;
    };
    std::vector<property> properties;
    int calls = 0;
};
fake_plane* card = nullptr;

int answer(int, unsigned long request, void* arg) {
    ++card->calls;
    if (request == DRM_IOCTL_MODE_OBJ_GETPROPERTIES) {
        auto* props = static_cast<drm_mode_obj_get_properties*>(arg);
        const size_t n = card->properties.size();
        if (props->count_props >= n) {
            auto* ids = reinterpret_cast<uint32_t*>(props->props_ptr);
            auto* values = reinterpret_cast<uint64_t*>(props->prop_values_ptr);
            for (size_t i = 0; i < n; ++i) {
                ids[i] = card->properties[i].id;
                values[i] = card->properties[i].value;
            }
        }
        props->count_props = static_cast<uint32_t>(n);
        return 0;
    }
    if (request == DRM_IOCTL_MODE_GETPROPERTY) {
        auto* prop = static_cast<drm_mode_get_property*>(arg);
        for (const auto& p : card->properties) {
            if (p.id == prop->prop_id) {
                std::snprintf(prop->name, sizeof prop->name, "%s", p.name);
                return 0;
            }
        }
    }
    errno = EINVAL;
    return -1;
}

// The kernel numbers the encodings BT.601, BT.709, BT.2020 and the ranges limited, full; the
// names are looked up once, and each later read is one ioctl.
TEST(PlaneColour, ReadsTheEnumsByNameOnceThenOneCallAPass) {
    fake_plane plane{{{3, "type", 1}, {9, "COLOR_ENCODING", 2}, {11, "COLOR_RANGE", 1}}};
    card = &plane;
    plane_colour_reader reader(answer);
    plane_colour c = reader.read(-1, 31);
    EXPECT_EQ(c.encoding, yuv_encoding::bt2020);
    EXPECT_TRUE(c.full_range);

    plane.calls = 0;
    plane.properties[1].value = 1;
    plane.properties[2].value = 0;
    c = reader.read(-1, 31);
    EXPECT_EQ(c.encoding, yuv_encoding::bt709);
    EXPECT_FALSE(c.full_range);
    EXPECT_EQ(plane.calls, 1);

    // Another plane: its own ids. One without the properties: BT.601, limited.
    plane.properties = {{4, "type", 1}, {12, "COLOR_ENCODING", 0}, {13, "COLOR_RANGE", 1}};
    c = reader.read(-1, 32);
    EXPECT_EQ(c.encoding, yuv_encoding::bt601);
    EXPECT_TRUE(c.full_range);
    plane.properties = {{4, "type", 1}, {5, "rotation", 2}};
    c = reader.read(-1, 33);
    EXPECT_EQ(c.encoding, yuv_encoding::bt601);
    EXPECT_FALSE(c.full_range);

    // More properties than the first guess of room.
    plane.properties.clear();
    for (uint32_t id = 100; id < 160; ++id) plane.properties.push_back({id, "other", 7});
    plane.properties.push_back({200, "COLOR_RANGE", 1});
    c = reader.read(-1, 34);
    EXPECT_TRUE(c.full_range);
    card = nullptr;
}

}  // namespace
}  // namespace fbmirror
