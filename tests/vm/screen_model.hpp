// What the guest's framebuffer holds after the drawing tool's commands, and what a viewer must
// therefore see: shared by the VM tests and the live-system tests.
#pragma once

#include "tests/support/vnc_viewer.hpp"
#include "tests/vm/guest_vm.hpp"
#include "tests/vm/pattern.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace fbmirror::test {

struct box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // exclusive right and bottom edges
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    box united(const box& o) const {
        if (empty()) return o;
        if (o.empty()) return *this;
        return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
    }
    bool contains(const box& o) const {
        return o.empty() || (o.x0 >= x0 && o.y0 >= y0 && o.x1 <= x1 && o.y1 <= y1);
    }
    bool operator==(const box& o) const {
        return (empty() && o.empty()) || (x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1);
    }
};

inline std::string describe(const box& b) {
    if (b.empty()) return "(nothing)";
    return std::to_string(b.x1 - b.x0) + "x" + std::to_string(b.y1 - b.y0) + "+" +
           std::to_string(b.x0) + "+" + std::to_string(b.y0);
}

// The visible picture in device pixels, kept in step with every drawing command sent.
class screen_model {
public:
    explicit screen_model(const device_info& info)
        : width_(info.number("xres")), height_(info.number("yres")),
          pixels_(size_t{width_} * height_, 0) {
        format_.bits_per_pixel = info.number("bpp");
        format_.red = channel(info, "red");
        format_.green = channel(info, "green");
        format_.blue = channel(info, "blue");
    }

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

    // Each returns the box of the pixel pairs that changed (the server scans two pixels a word).
    box pattern(fbm_pattern p, uint32_t seed) {
        return apply([&](uint32_t x, uint32_t y, uint32_t) {
            return fbm_pack(&format_, fbm_pattern_rgb(p, seed, x, y, width_, height_));
        });
    }
    box rect(uint32_t rx, uint32_t ry, uint32_t rw, uint32_t rh, uint32_t rgb) {
        return apply([&](uint32_t x, uint32_t y, uint32_t old) {
            return x >= rx && x < rx + rw && y >= ry && y < ry + rh ? fbm_pack(&format_, rgb) : old;
        });
    }

    // The test cursor of pattern.h with its corner at x, y (partly off screen, if so): its opaque
    // pixels over the picture, which shows through the transparent ones.
    box cursor(int cx, int cy) {
        return apply([&](uint32_t x, uint32_t y, uint32_t old) {
            const int64_t u = int64_t{x} - cx, v = int64_t{y} - cy;
            if (u < 0 || v < 0 || u >= FBM_CURSOR_SIZE || v >= FBM_CURSOR_SIZE) return old;
            const uint32_t argb =
                fbm_cursor_argb(static_cast<uint32_t>(u), static_cast<uint32_t>(v));
            return argb >> 24 ? fbm_pack(&format_, argb & 0xffffff) : old;
        });
    }

    // What the server must show: the top five bits of each channel; on a 16-bit display, a word
    // of the two neighbouring dark greys side by side shows as two of the darker one.
    rgb expected(uint32_t x, uint32_t y) const {
        uint32_t pixel = at(x, y);
        if (format_.bits_per_pixel == 16) {
            const uint32_t left = x & ~1u;
            if (left + 1 < width_) {
                const uint32_t word = at(left, y) | (at(left + 1, y) << 16);
                if (word == 0x18e320e4u || word == 0x20e418e3u) pixel = 0x18e3u;
            }
        }
        return {top_five(pixel, format_.red), top_five(pixel, format_.green),
                top_five(pixel, format_.blue)};
    }

private:
    static fbm_channel channel(const device_info& info, const std::string& name) {
        const auto it = info.fields.find(name);
        unsigned offset = 0, length = 0;
        if (it == info.fields.end() || std::sscanf(it->second.c_str(), "%u/%u", &offset, &length) != 2) {
            throw std::runtime_error("no " + name + " channel in: " + info.line);
        }
        return {offset, length};
    }
    static int top_five(uint32_t pixel, fbm_channel c) {
        const uint32_t v = fbm_channel_value(pixel, c);
        return static_cast<int>(c.length >= 5 ? v >> (c.length - 5) : v << (5 - c.length));
    }
    uint32_t at(uint32_t x, uint32_t y) const { return pixels_[size_t{y} * width_ + x]; }

    template <typename Paint>
    box apply(Paint paint) {
        box changed;
        for (uint32_t y = 0; y < height_; ++y) {
            for (uint32_t x = 0; x < width_; ++x) {
                uint32_t& p = pixels_[size_t{y} * width_ + x];
                const uint32_t next = paint(x, y, p);
                if (next == p) continue;
                p = next;
                const int left = static_cast<int>(x & ~1u);
                changed = changed.united({left, static_cast<int>(y), left + 2, static_cast<int>(y) + 1});
            }
        }
        if (!changed.empty()) changed.x1 = std::min(changed.x1, static_cast<int>(width_));
        return changed;
    }

    uint32_t width_, height_;
    fbm_format format_{};
    std::vector<uint32_t> pixels_;
};

// Pixels that differ from the model: their count and the first few, for the failure message.
inline std::string picture_mismatch(const vnc_viewer& viewer, const screen_model& model) {
    if (viewer.width() != static_cast<int>(model.width()) ||
        viewer.height() != static_cast<int>(model.height())) {
        return "viewer frame is " + std::to_string(viewer.width()) + "x" +
               std::to_string(viewer.height());
    }
    size_t wrong = 0;
    std::string first;
    uint32_t x1 = model.width(), y1 = model.height(), x2 = 0, y2 = 0;
    for (uint32_t y = 0; y < model.height(); ++y) {
        for (uint32_t x = 0; x < model.width(); ++x) {
            const rgb want = model.expected(x, y);
            const rgb got = viewer.pixel(static_cast<int>(x), static_cast<int>(y));
            if (got == want) continue;
            x1 = std::min(x1, x), y1 = std::min(y1, y), x2 = std::max(x2, x), y2 = std::max(y2, y);
            if (++wrong <= 5) {
                first += " (" + std::to_string(x) + "," + std::to_string(y) + ") " + to_string(got) +
                         " instead of " + to_string(want) + ";";
            }
        }
    }
    if (wrong == 0) return "";
    return std::to_string(wrong) + " pixels wrong, all within " + std::to_string(x2 - x1 + 1) +
           "x" + std::to_string(y2 - y1 + 1) + "+" + std::to_string(x1) + "+" +
           std::to_string(y1) + ":" + first;
}

inline bool shows(const vnc_viewer& viewer, const screen_model& model) {
    if (viewer.width() != static_cast<int>(model.width()) ||
        viewer.height() != static_cast<int>(model.height())) {
        return false;
    }
    for (uint32_t y = 0; y < model.height(); ++y) {
        for (uint32_t x = 0; x < model.width(); ++x) {
            if (viewer.pixel(static_cast<int>(x), static_cast<int>(y)) != model.expected(x, y)) return false;
        }
    }
    return true;
}

}  // namespace fbmirror::test
