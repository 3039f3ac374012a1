// libFuzzer target over the composition of planes whose properties another program sets: up to
// four layers of any geometry (source rectangle in 16.16, CRTC rectangle on or off screen, any
// rotation bits, plane alpha, blend mode) over buffers of exactly the bytes their layout needs,
// each composed only once layer_refusal() accepts it, as the server does. Under ASan a read past
// a buffer, or a write past the output, is a crash; a write outside the clip is an abort.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "capture/plane_compose.hpp"

namespace {

class input {
public:
    input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    template <typename T>
    T take() {
        T value{};
        const size_t n = std::min(sizeof value, size_ - at_);
        std::memcpy(&value, data_ + at_, n);
        at_ += n;
        return value;
    }
    uint32_t small(uint32_t limit) { return take<uint16_t>() % limit; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

struct format {
    uint32_t bytes;
    fbmirror::channel red, green, blue, alpha;
};

constexpr format formats[] = {
    {4, {16, 8}, {8, 8}, {0, 8}, {0, 0}},   // XRGB8888
    {4, {16, 8}, {8, 8}, {0, 8}, {24, 8}},  // ARGB8888
    {4, {0, 8}, {8, 8}, {16, 8}, {24, 8}},  // ABGR8888
    {3, {16, 8}, {8, 8}, {0, 8}, {0, 0}},   // RGB888
    {2, {11, 5}, {5, 6}, {0, 5}, {0, 0}},   // RGB565
};

constexpr uint32_t sentinel = 0xa5a5a5a5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fbmirror;
    input in(data, size);
    const uint32_t width = 1 + in.small(40), height = 1 + in.small(40);
    const rect clip{static_cast<int32_t>(in.small(60)) - 10, static_cast<int32_t>(in.small(60)) - 10,
                    static_cast<int32_t>(in.small(60)) - 10, static_cast<int32_t>(in.small(60)) - 10};
    const size_t count = in.small(5);
    std::deque<std::vector<uint8_t>> buffers;
    std::vector<plane_layer> layers;
    for (size_t i = 0; i < count; ++i) {
        const format& f = formats[in.small(sizeof formats / sizeof formats[0])];
        const uint32_t w = 1 + in.small(24), h = 1 + in.small(24);
        const size_t stride = size_t{w} * f.bytes + in.small(8);
        // Exactly the bytes of its rows: the last row ends at the last pixel.
        std::vector<uint8_t>& bytes = buffers.emplace_back(stride * (h - 1) + size_t{w} * f.bytes);
        for (uint8_t& b : bytes) b = in.take<uint8_t>();
        plane_layer l;
        l.plane_id = in.take<uint8_t>();
        l.pixels = {bytes.data(), {w, h, f.bytes, stride, f.red, f.green, f.blue}};
        l.alpha = f.alpha;
        // Mostly within the buffer, sometimes past it (refused).
        l.src_x = in.small(uint32_t{w} << 16);
        l.src_y = in.small(uint32_t{h} << 16);
        l.src_w = in.take<uint8_t>() & 1 ? in.take<uint32_t>() : (w << 16) - l.src_x;
        l.src_h = in.take<uint8_t>() & 1 ? in.take<uint32_t>() : (h << 16) - l.src_y;
        l.crtc_x = in.take<int16_t>() % 64;
        l.crtc_y = in.take<int16_t>() % 64;
        l.crtc_w = in.take<uint8_t>() & 1 ? in.take<uint32_t>() : in.small(80);
        l.crtc_h = in.take<uint8_t>() & 1 ? in.take<uint32_t>() : in.small(80);
        l.zpos = in.small(4);
        l.rotation = in.take<uint8_t>();
        l.plane_alpha = in.take<uint16_t>();
        l.blend = static_cast<blend_mode>(in.small(3));
        if (layer_refusal(l).empty()) layers.push_back(l);
    }
    std::vector<uint32_t> out(size_t{width} * height, sentinel);
    compose_planes(layers.data(), layers.size(), width, height, out.data(), clip);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const bool inside = static_cast<int32_t>(x) >= clip.x1 &&
                                static_cast<int32_t>(x) < clip.x2 &&
                                static_cast<int32_t>(y) >= clip.y1 && static_cast<int32_t>(y) < clip.y2;
            if (!inside && out[size_t{y} * width + x] != sentinel) std::abort();
        }
    }
    return 0;
}
