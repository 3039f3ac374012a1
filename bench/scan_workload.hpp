// The frames the scan benchmarks run on: two device frames that differ in a chosen region, so
// that scanning them in turn finds that region changed every time.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capture/frame_scan.hpp"

namespace fbmirror::bench {

enum class scenario { unchanged, square, tenth_of_rows, every_word };

inline const char* name_of(scenario s) {
    switch (s) {
        case scenario::unchanged:
            return "unchanged";
        case scenario::square:
            return "square32";
        case scenario::tenth_of_rows:
            return "rows10pct";
        case scenario::every_word:
            return "everyword";
    }
    return "?";
}

// A packed 16-bit 5-6-5 frame and the copies the server keeps.
struct workload {
    uint32_t width, height;
    std::vector<uint32_t> frames[2];  // the live frame alternates between these
    std::vector<uint32_t> seen, out;
    std::vector<uint32_t> same_as_first;  // frames[0] again, for the memcmp floor
    frame_layout layout;
    channel_shifts shifts{11, 6, 0};
    pixel_converter convert;
    int turn = 0;

    workload(uint32_t w, uint32_t h, scenario s)
        : width(w),
          height(h),
          frames{std::vector<uint32_t>(size_t{w} / 2 * h), {}},
          seen(size_t{w} / 2 * h),
          out(size_t{w} / 2 * h),
          layout{w, h, 2, size_t{w} * 2, {11, 5}, {5, 6}, {0, 5}},
          convert(layout, shifts) {
        std::mt19937 random(1);
        for (uint32_t& word : frames[0]) word = static_cast<uint32_t>(random());
        frames[1] = frames[0];
        auto change = [&](uint32_t x, uint32_t y) {
            frames[1][size_t{y} * (w / 2) + x / 2] ^= 0x08210821;
        };
        switch (s) {
            case scenario::unchanged:
                break;
            case scenario::square:
                for (uint32_t y = h / 2; y < h / 2 + 32 && y < h; ++y) {
                    for (uint32_t x = w / 2; x < w / 2 + 32 && x < w; x += 2) change(x, y);
                }
                break;
            case scenario::tenth_of_rows:
                for (uint32_t y = 0; y < h; y += 10) {
                    for (uint32_t x = 0; x < w; x += 2) change(x, y);
                }
                break;
            case scenario::every_word:
                for (uint32_t y = 0; y < h; ++y) {
                    for (uint32_t x = 0; x < w; x += 2) change(x, y);
                }
                break;
        }
        seen = frames[0];
        same_as_first = frames[0];
    }

    size_t bytes() const { return seen.size() * 4; }
    // The live frame of the next pass: the other one than last time.
    const uint32_t* next_live() { return frames[turn ^= 1].data(); }
};

}  // namespace fbmirror::bench
