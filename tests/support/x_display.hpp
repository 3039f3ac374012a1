// A virtual X display (Xvfb) for tests of desktop viewers, and screenshots of it as a person would
// see them: the picture a viewer shows in its window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/server_process.hpp"

namespace fbmirror::test {

// An RGB image, 8 bits a channel, rows packed.
struct rgb_image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width x height x 3

    // Where `part` appears, pixel for pixel, as (x, y); nothing when it does not.
    std::optional<std::pair<int, int>> find(const rgb_image& part) const;
    // Writes the image as a PPM file, for a person to look at after a failure.
    void save_ppm(const std::string& path) const;
};

class x_display {
public:
    // Starts Xvfb on a free display number with one 24-bit screen of this size. Throws
    // std::runtime_error when Xvfb is missing or does not start.
    x_display(int width, int height);
    ~x_display();
    x_display(const x_display&) = delete;
    x_display& operator=(const x_display&) = delete;

    // ":N", for DISPLAY.
    const std::string& name() const { return name_; }
    // The whole screen now (xwd). Throws std::runtime_error when it cannot be taken.
    rgb_image screenshot() const;

    // Why these tests cannot run here, or empty when they can.
    static std::string missing();

private:
    std::string name_;
    std::unique_ptr<server_process> server_;
};

}  // namespace fbmirror::test
