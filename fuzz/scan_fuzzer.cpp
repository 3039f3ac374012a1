// libFuzzer target over what the server does with a framebuffer it does not control: the screen
// information the driver reports (accepted or refused with a message), then passes of the scan
// over the mapped memory with random changes, page flips and changes of mode. Under ASan and
// UBSan any access outside the mapping or the two copies is a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/frame_scan.hpp"
#include "capture/framebuffer.hpp"

namespace {

// Reads the fuzzer's bytes in order, zeros once they run out.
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
    // Small values are the interesting ones for sizes: mostly below `limit`, sometimes anything.
    uint32_t size_like(uint32_t limit) {
        const uint32_t raw = take<uint32_t>();
        return (raw & 0x80000000U) != 0 ? raw : raw % limit;
    }
    bool done() const { return at_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Stays well inside libFuzzer's memory limit.
constexpr uint64_t max_memory = 4U << 20;

// Screen information as a driver might report it, good or bad.
void read_mode(input& in, fb_var_screeninfo& var, fb_fix_screeninfo& fix) {
    var = {};
    fix = {};
    var.xres = in.size_like(300);
    var.yres = in.size_like(200);
    var.xres_virtual = in.size_like(400);
    var.yres_virtual = in.size_like(500);
    var.xoffset = in.size_like(64);
    var.yoffset = in.size_like(300);
    const uint8_t depths[] = {16, 24, 32, 8, 1, 2, 4, 15, 0, 255};
    var.bits_per_pixel = depths[in.take<uint8_t>() % std::size(depths)];
    const uint8_t grey = in.take<uint8_t>();
    var.grayscale = grey % 8 == 0 ? in.take<uint32_t>() : grey % 8 == 1 ? 1 : 0;
    for (fb_bitfield* field : {&var.red, &var.green, &var.blue}) {
        field->offset = in.take<uint8_t>() % 40;
        field->length = in.take<uint8_t>() % 12;
    }
    fix.type = in.take<uint8_t>() % 7 == 0 ? in.take<uint8_t>() : FB_TYPE_PACKED_PIXELS;
    const uint8_t visual = in.take<uint8_t>();
    fix.visual = visual % 7 == 0   ? in.take<uint8_t>()
                 : visual % 7 == 1 ? FB_VISUAL_PSEUDOCOLOR
                 : visual % 7 == 2 ? FB_VISUAL_MONO01
                                   : FB_VISUAL_TRUECOLOR;
    fix.line_length = in.size_like(2000);
    fix.smem_len = in.size_like(static_cast<uint32_t>(max_memory));
}

// What the server holds for one mode: the mapped memory (exactly as much as the mapping would
// have, so any access past it is caught), the two copies and the conversion.
struct served_mode {
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    uint64_t mapped = 0;
    fbmirror::frame_layout layout{};
    std::vector<uint8_t> memory, seen;
    std::vector<uint16_t> out;
    std::unique_ptr<fbmirror::pixel_converter> convert;

    // Takes the mode as the server does, or refuses it (false) as the server ends on it.
    bool adopt(const fb_var_screeninfo& v, const fb_fix_screeninfo& f) {
        using namespace fbmirror;
        if (const auto reason = unsupported_reason(v, f)) {
            // Every refusal is one readable line.
            if (reason->empty() || reason->find('\n') != std::string::npos) std::abort();
            return false;
        }
        frame_layout l = layout_of(v, f);
        // A pseudo-colour mode's map comes from the device; any table will do here.
        static const colour_table colours = [] {
            colour_table t{};
            for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint16_t>(i * 0x123);
            return t;
        }();
        if (l.format == pixel_format::indexed) l.colours = &colours;
        const uint64_t bytes = reachable_bytes(v, f);
        if (bytes > max_memory || uint64_t{l.width} * l.height * 6 > max_memory) return false;
        var = v;
        fix = f;
        mapped = bytes;
        layout = l;
        memory.assign(static_cast<size_t>(mapped), 0);
        seen.assign(size_t{layout.width} * layout.height * layout.bytes_per_pixel, 0);
        out.assign(size_t{layout.width} * layout.height, 0);
        convert = std::make_unique<pixel_converter>(layout, derive_channel_shifts(layout));
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fbmirror;
    input in(data, size);
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    read_mode(in, var, fix);
    served_mode mode;
    if (!mode.adopt(var, fix)) return 0;
    const rotation turn = static_cast<rotation>(90 * (in.take<uint8_t>() % 4));

    for (int pass = 0; pass < 8 && !in.done(); ++pass) {
        const uint16_t changes = in.take<uint16_t>() % 64;
        for (uint16_t i = 0; i < changes && !mode.memory.empty(); ++i) {
            mode.memory[in.take<uint32_t>() % mode.memory.size()] = in.take<uint8_t>();
        }
        // Now and then a new mode, as the service follows it; otherwise a page flip, where a
        // flip outside the memory ends the server as it would.
        if (in.take<uint8_t>() % 4 == 0) {
            read_mode(in, var, fix);
            if (!same_mode(mode.var, var) && !mode.adopt(var, fix)) return 0;
        } else {
            fb_var_screeninfo flipped = mode.var;
            flipped.xoffset = in.size_like(64);
            flipped.yoffset = in.size_like(600);
            if (!same_mode(mode.var, flipped)) std::abort();
            if (page_outside(flipped, mode.fix, mode.mapped)) return 0;
            mode.var = flipped;
        }
        const frame_layout& layout = mode.layout;
        const size_t column_bytes = layout.format == pixel_format::indexed
                                        ? size_t{mode.var.xoffset} * layout.bits_per_pixel / 8
                                        : size_t{mode.var.xoffset} * layout.bytes_per_pixel;
        const size_t page = size_t{mode.var.yoffset} * layout.stride + column_bytes;
        const dirty_box box = scan_frame_rows(mode.memory.data() + page, mode.seen.data(),
                                              mode.out.data(), layout, *mode.convert, turn);
        if (!box.empty()) {
            const rect r = screen_rect(box, layout.width, layout.height, turn);
            const auto w = static_cast<int32_t>(screen_width(layout.width, layout.height, turn));
            const auto h = static_cast<int32_t>(screen_height(layout.width, layout.height, turn));
            if (r.x1 < 0 || r.y1 < 0 || r.x2 > w || r.y2 > h || r.x1 >= r.x2 || r.y1 >= r.y2) {
                std::abort();
            }
        }
    }
    return 0;
}
