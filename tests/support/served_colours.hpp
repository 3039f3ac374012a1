// What a viewer of the server's own 15-bit format must see of 5-6-5 device pixels: the expected
// side of the tests and benchmarks.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/vnc_viewer.hpp"

namespace fbmirror::test {

// The top five bits of each channel of a 5-6-5 device pixel.
inline rgb served_565(uint32_t device) {
    return {static_cast<int>((device >> 11) & 0x1f), static_cast<int>((device >> 6) & 0x1f),
            static_cast<int>(device & 0x1f)};
}

// A packed frame of 5-6-5 pixels, rows of an even width, as served: the two mixed dark-grey pairs
// (0x18e3 and 0x20e4 side by side, either order) arrive as one flat grey.
inline std::vector<rgb> served_frame_565(const std::vector<uint32_t>& device) {
    std::vector<rgb> out(device.size());
    for (size_t i = 0; i + 1 < device.size(); i += 2) {
        uint32_t left = device[i], right = device[i + 1];
        const uint32_t word = right << 16 | left;
        if (word == 0x18e320e4 || word == 0x20e418e3) left = right = 0x18e3;
        out[i] = served_565(left);
        out[i + 1] = served_565(right);
    }
    return out;
}

// A 5-6-5 colour for change number i of a sequence: never black, and different from the
// colours just before and after it.
inline uint16_t change_colour(int i) {
    return static_cast<uint16_t>(((i * 7 + 3) % 31 + 1) << 11 | ((i * 13 + 5) % 64) << 5 |
                                 (i % 31));
}

}  // namespace fbmirror::test
