// Where a device pixel lands in the served screen: shared by the scans of every layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/frame_scan.hpp"

namespace fbmirror {

class placement {
public:
    placement(uint32_t width, uint32_t height, rotation turn)
        : w_(width), h_(height), turn_(turn) {}

    size_t index(uint32_t x, uint32_t y) const {
        switch (turn_) {
            case rotation::none:
                break;
            case rotation::cw90:
                return size_t{x} * h_ + (h_ - 1 - y);
            case rotation::cw180:
                return size_t{h_ - 1 - y} * w_ + (w_ - 1 - x);
            case rotation::cw270:
                return size_t{w_ - 1 - x} * h_ + y;
        }
        return size_t{y} * w_ + x;
    }

private:
    uint32_t w_, h_;
    rotation turn_;
};

}  // namespace fbmirror
