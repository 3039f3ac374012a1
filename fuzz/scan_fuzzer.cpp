// libFuzzer target over what the server does with a framebuffer it does not control: the screen
// information the driver reports (accepted or refused with a message), then passes of the scan
// over the mapped memory with random changes and page flips. Under ASan and UBSan any access
// outside the mapping or the two copies is a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fbmirror;
    input in(data, size);
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    var.xres = in.size_like(300);
    var.yres = in.size_like(200);
    var.xres_virtual = in.size_like(400);
    var.yres_virtual = in.size_like(500);
    var.xoffset = in.size_like(64);
    var.yoffset = in.size_like(300);
    const uint8_t depths[] = {16, 24, 32, 8, 1, 15, 0, 255};
    var.bits_per_pixel = depths[in.take<uint8_t>() % std::size(depths)];
    var.grayscale = in.take<uint8_t>() % 8 == 0 ? in.take<uint32_t>() : 0;
    for (fb_bitfield* field : {&var.red, &var.green, &var.blue}) {
        field->offset = in.take<uint8_t>() % 40;
        field->length = in.take<uint8_t>() % 12;
    }
    fix.type = in.take<uint8_t>() % 7 == 0 ? in.take<uint8_t>() : FB_TYPE_PACKED_PIXELS;
    fix.visual = in.take<uint8_t>() % 7 == 0 ? in.take<uint8_t>() : FB_VISUAL_TRUECOLOR;
    fix.line_length = in.size_like(2000);
    fix.smem_len = in.size_like(static_cast<uint32_t>(max_memory));

    if (const auto reason = unsupported_reason(var, fix)) {
        // Every refusal is one readable line.
        if (reason->empty() || reason->find('\n') != std::string::npos) std::abort();
        return 0;
    }
    const uint64_t mapped = reachable_bytes(var, fix);
    const frame_layout layout = layout_of(var, fix);
    const uint64_t copies = uint64_t{layout.width} * layout.height * 6;
    if (mapped > max_memory || copies > max_memory) return 0;

    // Exactly as much memory as the mapping would have, so any access past it is caught.
    std::vector<uint8_t> memory(static_cast<size_t>(mapped));
    std::vector<uint8_t> seen(size_t{layout.width} * layout.height * layout.bytes_per_pixel);
    std::vector<uint16_t> out(size_t{layout.width} * layout.height);
    const pixel_converter convert(layout, derive_channel_shifts(var));
    const rotation turn = static_cast<rotation>(90 * (in.take<uint8_t>() % 4));

    for (int pass = 0; pass < 6 && !in.done(); ++pass) {
        const uint16_t changes = in.take<uint16_t>() % 64;
        for (uint16_t i = 0; i < changes && !memory.empty(); ++i) {
            memory[in.take<uint32_t>() % memory.size()] = in.take<uint8_t>();
        }
        // A page flip, as the service follows it: refused flips leave the page where it was.
        fb_var_screeninfo flipped = var;
        flipped.xoffset = in.size_like(64);
        flipped.yoffset = in.size_like(600);
        if (same_mode(var, flipped) && !page_outside(flipped, fix, mapped)) var = flipped;
        const size_t page =
            size_t{var.yoffset} * layout.stride + size_t{var.xoffset} * layout.bytes_per_pixel;
        const dirty_box box =
            scan_frame_rows(memory.data() + page, seen.data(), out.data(), layout, convert, turn);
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
