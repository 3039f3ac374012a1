// Scan passes over one 1920x1080 frame of each pixel layout, for counting instructions under
// callgrind (bench/layout-instructions drives it): a full frame (every pixel changed since the
// last pass) and an unchanged one.
//
//   layout_passes LAYOUT full|unchanged PASSES
//   layout_passes list
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture/frame_scan.hpp"
#include "capture/indexed_pixels.hpp"
#include "capture/tiled_pixels.hpp"
#include "capture/yuv_pixels.hpp"

namespace fbmirror::bench {
namespace {

// Each layout gets a frame description and a matching buffer size, and the layout named on the
// command line is the one scanned. Its workload holds two frames of noise plus the buffers that
// scans carry over from pass to pass. One pass first brings those buffers in line with frame 0.
// The counted passes then either swap frames each time or rescan the same one, so the order of
// these two steps decides what the count measures.
constexpr uint32_t width = 1920, height = 1080;

struct layout_case {
    const char* name;
    frame_layout layout;
    size_t bytes;  // of the buffer the scan reads
};

frame_layout rgb32() {
    return {width, height, 4, size_t{width} * 4, {16, 8}, {8, 8}, {0, 8}};
}

// Starts from the linear 32-bit description and changes only format and tiling. The buffer size
// comes from tiled_size, not from stride * height.
layout_case tiled(const char* name, tiling t) {
    frame_layout l = rgb32();
    l.format = pixel_format::tiled;
    l.tiles = t;
    return {name, l, tiled_size(t, l.stride, height)};
}

layout_case indexed(const char* name, uint32_t bits) {
    // Static because the returned layout keeps a pointer to this table, which must outlive the
    // call.
    static const colour_table colours = channel_colours({5, 3}, {2, 3}, {0, 2});
    // Rows round up to whole bytes: 1 bit a pixel gives 240 bytes, 4 bits give 960. The 1 is bytes
    // per pixel, so the seen buffer takes a byte per pixel even at 1 bit.
    frame_layout l{width, height, 1, (size_t{width} * bits + 7) / 8, {}, {}, {}};
    l.format = pixel_format::indexed;
    l.bits_per_pixel = bits;
    l.colours = &colours;
    return {name, l, l.stride * height};
}

layout_case yuv(const char* name, yuv_layout kind, uint32_t sand_rows = 0) {
    frame_layout l{width, height, yuv_copy_bytes_per_pixel, width, {}, {}, {}};
    l.format = pixel_format::yuv;
    l.yuv = kind;
    l.sand_rows = sand_rows;
    size_t bytes = 0;
    if (kind == yuv_layout::yuyv || kind == yuv_layout::uyvy) {
        l.stride = size_t{width} * 2;
        bytes = l.stride * height;
    } else if (sand_rows != 0) {
        // Here 1620 rows are 1080 of luma and 540 of chroma, so chroma starts 138240 bytes into a
        // column. 1920 / 128 is exactly 15 columns; the + 1 adds a sixteenth.
        l.plane_offsets[1] = size_t{height} * 128;
        bytes = size_t{sand_rows} * 128 * (width / 128 + 1);
    } else {
        const size_t chroma_rows = kind == yuv_layout::nv16 ? height : height / 2;
        l.plane_offsets[1] = size_t{width} * height;
        l.plane_pitches[1] = kind == yuv_layout::yuv420 ? width / 2 : width;
        // For the two-plane kinds this offset is simply the end of the chroma plane, which the
        // size below relies on. nv12 ends at 2073600 + 1920 * 540 = 3110400; yuv420 reaches the
        // same total with two planes of 518400.
        l.plane_offsets[2] = l.plane_offsets[1] + l.plane_pitches[1] * chroma_rows;
        l.plane_pitches[2] = width / 2;
        bytes = l.plane_offsets[2] + (kind == yuv_layout::yuv420 ? l.plane_pitches[2] * chroma_rows : 0);
    }
    return {name, l, bytes};
}

std::vector<layout_case> cases() {
    return {
        {"linear_xrgb8888", rgb32(), size_t{width} * 4 * height},
        tiled("intel_x", tiling::intel_x),
        tiled("intel_y", tiling::intel_y),
        tiled("intel_4", tiling::intel_4),
        tiled("vc4_t", tiling::vc4_t),
        yuv("nv12", yuv_layout::nv12),
        yuv("nv21", yuv_layout::nv21),
        yuv("nv16", yuv_layout::nv16),
        yuv("yuyv", yuv_layout::yuyv),
        yuv("uyvy", yuv_layout::uyvy),
        yuv("yuv420", yuv_layout::yuv420),
        yuv("nv12_sand128", yuv_layout::nv12, height * 3 / 2),
        indexed("indexed8", 8),
        indexed("indexed4", 4),
        indexed("indexed2", 2),
        indexed("mono1", 1),
    };
}

struct workload {
    layout_case c;
    std::vector<uint8_t> frames[2];
    std::vector<uint8_t> seen;
    std::vector<uint16_t> out;
    std::unique_ptr<pixel_converter> convert;
    int next = 0;

    explicit workload(const layout_case& lc)
        : c(lc), seen(size_t{width} * height * lc.layout.bytes_per_pixel),
          out(size_t{width} * height) {
        // The fixed seed gives the same noise on each run, so counts can be compared. Both frames
        // draw from one generator in turn, which makes their contents differ.
        std::mt19937 random(1);
        for (auto& f : frames) {
            f.resize(c.bytes);
            for (uint8_t& b : f) b = static_cast<uint8_t>(random());
        }
        convert = std::make_unique<pixel_converter>(c.layout, derive_channel_shifts(c.layout));
    }

    // With alternate set, the passes after the first one scan frames 1, 0, 1 and so on; without
    // it, next stays put and the frame matches what was last seen.
    void pass(bool alternate) {
        if (alternate) next ^= 1;
        dirty_box box = scan_frame_rows(frames[next].data(), seen.data(), out.data(), c.layout,
                                        *convert, rotation::none);
        // Emits no instructions, but makes the compiler assume box and memory are read here, so it
        // cannot drop the scan.
        asm volatile("" : : "g"(&box) : "memory");
    }
};

// Kept out of line so that callgrind can count exactly the passes.
__attribute__((noinline)) void counted_passes(workload& w, bool full, int passes) {
    for (int i = 0; i < passes; ++i) w.pass(full);
}

}  // namespace
}  // namespace fbmirror::bench

int main(int argc, char** argv) {
    using namespace fbmirror::bench;
    if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
        for (const auto& c : cases()) std::printf("%s\n", c.name);
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s LAYOUT full|unchanged PASSES | list\n", argv[0]);
        return 2;
    }
    const std::string name = argv[1], scenario = argv[2];
    const int passes = std::atoi(argv[3]);
    for (const auto& c : cases()) {
        if (name != c.name) continue;
        workload w(c);
        // seen starts as zeros, so without this pass even an unchanged run would begin by finding
        // changes.
        w.pass(false);  // the first picture, not counted
        counted_passes(w, scenario == "full", passes);
        return 0;
    }
    std::fprintf(stderr, "layout_passes: no layout %s\n", name.c_str());
    return 2;
}
