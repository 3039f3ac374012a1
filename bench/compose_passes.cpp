// Composition passes over a 1920x1080 CRTC, for counting instructions under callgrind
// (bench/compose-instructions drives it): an XRGB8888 primary alone; with a 640x360 XRGB8888
// overlay at half plane alpha; and with a 64x64 premultiplied ARGB8888 cursor over both. A lone
// primary that covers the CRTC is never composed (the scan reads it directly): its figure is
// what composing it would cost.
//
//   compose_passes PLANES PASSES
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "capture/plane_compose.hpp"

namespace fbmirror::bench {
namespace {

constexpr uint32_t width = 1920, height = 1080;

struct buffer {
    std::vector<uint32_t> pixels;
    plane_layer layer;

    buffer(uint32_t w, uint32_t h, int32_t x, int32_t y, uint32_t zpos, bool alpha)
        : pixels(size_t{w} * h) {
        std::mt19937 random(zpos);
        for (uint32_t& p : pixels) p = static_cast<uint32_t>(random());
        layer.plane_id = 31 + zpos;
        layer.pixels = {reinterpret_cast<const uint8_t*>(pixels.data()),
                        {w, h, 4, size_t{w} * 4, {16, 8}, {8, 8}, {0, 8}}};
        if (alpha) layer.alpha = {24, 8};
        layer.src_w = w << 16;
        layer.src_h = h << 16;
        layer.crtc_x = x;
        layer.crtc_y = y;
        layer.crtc_w = w;
        layer.crtc_h = h;
        layer.zpos = zpos;
    }
};

// Kept out of line so that callgrind can count exactly the passes.
__attribute__((noinline)) void counted_passes(const std::vector<plane_layer>& layers,
                                              uint32_t* out, int passes) {
    for (int i = 0; i < passes; ++i) {
        compose_planes(layers.data(), layers.size(), width, height, out,
                       {0, 0, int32_t{width}, int32_t{height}});
        asm volatile("" : : "g"(out) : "memory");
    }
}

}  // namespace
}  // namespace fbmirror::bench

int main(int argc, char** argv) {
    using namespace fbmirror::bench;
    const int planes = argc == 3 ? std::atoi(argv[1]) : 0;
    if (planes < 1 || planes > 3) {
        std::fprintf(stderr, "usage: %s 1|2|3 PASSES\n", argv[0]);
        return 2;
    }
    buffer primary(width, height, 0, 0, 0, false);
    buffer overlay(640, 360, 400, 300, 1, false);
    overlay.layer.plane_alpha = 0x8000;
    buffer cursor(64, 64, 600, 500, 2, true);
    std::vector<fbmirror::plane_layer> layers{primary.layer, overlay.layer, cursor.layer};
    layers.resize(static_cast<size_t>(planes));
    std::vector<uint32_t> out(size_t{width} * height);
    // The first picture, not counted.
    fbmirror::compose_planes(layers.data(), layers.size(), width, height, out.data(),
                             {0, 0, int32_t{width}, int32_t{height}});
    counted_passes(layers, out.data(), std::atoi(argv[2]));
    return 0;
}
