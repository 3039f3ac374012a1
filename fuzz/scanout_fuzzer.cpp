// libFuzzer target over what the server does with a scanout buffer another program describes:
// the description (format, modifier, pitches, offsets, the CRTC's area) accepted or refused with
// a line, then passes of the scan over exactly as many bytes as the placement says to map, with
// random changes. Under ASan any read past those bytes, or outside the two copies, is a crash:
// on a card it would be a read past the mapping.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <variant>
#include <vector>

#include "capture/drm_scanout.hpp"
#include "capture/frame_scan.hpp"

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
    bool done() const { return at_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

constexpr uint32_t code(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

constexpr uint32_t formats[] = {
    code('X', 'R', '2', '4'), code('A', 'B', '2', '4'), code('R', 'G', '2', '4'),
    code('R', 'G', '1', '6'), code('N', 'V', '1', '2'), code('N', 'V', '2', '1'),
    code('N', 'V', '1', '6'), code('Y', 'U', 'Y', 'V'), code('U', 'Y', 'V', 'Y'),
    code('Y', 'U', '1', '2'), code('P', '0', '1', '0'),
};

constexpr uint64_t modifiers[] = {
    0,                      // LINEAR
    0x00ffffffffffffffULL,  // INVALID
    0x0100000000000001ULL,  // Intel X
    0x0100000000000002ULL,  // Intel Y
    0x0100000000000009ULL,  // Intel Tile 4
    0x0700000000000001ULL,  // VC4 T
    0x0700000000000004ULL,  // SAND128, the column height added below
    0x0800000000000001ULL,  // AFBC
};

constexpr size_t max_memory = 4U << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fbmirror;
    input in(data, size);
    scanout_buffer b;
    b.fb_id = 1;
    b.width = in.small(700) + 1;
    b.height = in.small(400) + 1;
    b.fourcc = formats[in.take<uint8_t>() % std::size(formats)];
    const uint8_t m = in.take<uint8_t>();
    if (m % 3 != 0) {
        b.flags = 2;  // DRM_MODE_FB_MODIFIERS
        b.modifiers[0] = modifiers[m % std::size(modifiers)];
        if (b.modifiers[0] == 0x0700000000000004ULL) b.modifiers[0] |= uint64_t{in.small(2048)} << 8;
    }
    const uint32_t planes = in.take<uint8_t>() % 4;
    for (uint32_t p = 0; p < planes; ++p) {
        b.handles[p] = 3;
        b.pitches[p] = in.take<uint8_t>() % 4 == 0 ? in.take<uint32_t>() : in.small(4096);
        b.offsets[p] = in.take<uint8_t>() % 4 == 0 ? in.take<uint32_t>() : in.small(1 << 15) * 4;
    }
    scanout_area area;
    area.x = in.small(64);
    area.y = in.small(64);
    area.width = in.small(b.width + 8);
    area.height = in.small(b.height + 8);
    plane_colour colour;
    colour.encoding = static_cast<yuv_encoding>(in.take<uint8_t>() % 3);
    colour.full_range = in.take<uint8_t>() & 1;

    const auto placed = place_scanout(b, area, colour);
    if (const auto* refused = std::get_if<std::string>(&placed)) {
        if (refused->empty() || refused->find('\n') != std::string::npos) std::abort();
        return 0;
    }
    const scanout_placement& p = std::get<scanout_placement>(placed);
    const frame_layout& l = p.layout;
    if (p.map_size > max_memory || p.first_byte > p.map_size ||
        size_t{l.width} * l.height * (l.bytes_per_pixel + 2) > max_memory) {
        return 0;
    }
    // Exactly the bytes a mapping would hold: one more is past the end.
    std::vector<uint8_t> memory(static_cast<size_t>(p.map_size));
    std::vector<uint8_t> seen(size_t{l.width} * l.height * l.bytes_per_pixel);
    std::vector<uint16_t> out(size_t{l.width} * l.height);
    const pixel_converter convert(l, derive_channel_shifts(l));
    const rotation turn = static_cast<rotation>(90 * (in.take<uint8_t>() % 4));
    for (int pass = 0; pass < 4; ++pass) {
        for (int i = 0; i < 16 && !memory.empty(); ++i) {
            memory[in.take<uint32_t>() % memory.size()] = in.take<uint8_t>();
        }
        scan_frame_rows(memory.data() + p.first_byte, seen.data(), out.data(), l, convert, turn);
    }
    return 0;
}
