#include "capture/plane_compose.hpp"

#include <drm_mode.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace fbmirror {

static_assert(plane_rotate_0 == DRM_MODE_ROTATE_0 && plane_rotate_90 == DRM_MODE_ROTATE_90 &&
              plane_rotate_180 == DRM_MODE_ROTATE_180 && plane_rotate_270 == DRM_MODE_ROTATE_270 &&
              plane_reflect_x == DRM_MODE_REFLECT_X && plane_reflect_y == DRM_MODE_REFLECT_Y);

namespace {

constexpr uint32_t rotations = plane_rotate_0 | plane_rotate_90 | plane_rotate_180 |
                               plane_rotate_270;
constexpr uint32_t reflections = plane_reflect_x | plane_reflect_y;

std::string num(uint64_t value) {
    return std::to_string(value);
}

// A 16.16 value in pixels, with up to four decimals where it has a fraction.
std::string fixed(uint32_t value) {
    std::string text = num(value >> 16);
    if (value & 0xffff) {
        std::string fraction = std::to_string(10000 + (value & 0xffff) * 10000 / 65536).substr(1);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text;
}

// a * b / 255, rounded, for a and b of 0..255.
inline uint32_t mul255(uint32_t a, uint32_t b) {
    const uint32_t t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}

inline uint32_t load(const uint8_t* p, uint32_t bytes) {
    if (bytes == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    if (bytes == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
#else
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
#endif
}

// A channel of `c.length` bits widened to 8 by repeating its bits, so that full stays full.
inline uint32_t widen(uint32_t value, channel c) {
    if (c.length == 0) return 0;
    const uint32_t length = std::min<uint32_t>(c.length, 8);
    // The most significant bits of a longer channel.
    uint32_t v = (value >> (c.offset + c.length - length)) & ((1u << length) - 1);
    v <<= 8 - length;
    for (uint32_t shift = length; shift < 8; shift *= 2) v |= v >> shift;
    return v;
}

// How one layer reads its pixels into 0xAARRGGBB.
struct pixel_reader {
    uint32_t bytes;
    channel red, green, blue, alpha;
    bool bytes8888;  // four bytes, every channel eight bits wide

    explicit pixel_reader(const plane_layer& l)
        : bytes(l.pixels.layout.bytes_per_pixel),
          red(l.pixels.layout.red),
          green(l.pixels.layout.green),
          blue(l.pixels.layout.blue),
          alpha(l.alpha),
          bytes8888(bytes == 4 && red.length == 8 && green.length == 8 && blue.length == 8 &&
                    (alpha.length == 0 || alpha.length == 8)) {}

    uint32_t from8888(uint32_t v) const {
        const uint32_t a = alpha.length ? (v >> alpha.offset) & 0xff : 0xff;
        return a << 24 | ((v >> red.offset) & 0xff) << 16 | ((v >> green.offset) & 0xff) << 8 |
               ((v >> blue.offset) & 0xff);
    }

    uint32_t operator()(const uint8_t* p) const {
        const uint32_t v = load(p, bytes);
        if (bytes8888) return from8888(v);
        const uint32_t a = alpha.length ? widen(v, alpha) : 0xff;
        return a << 24 | widen(v, red) << 16 | widen(v, green) << 8 | widen(v, blue);
    }
};

// The source pixel, on one axis of the buffer, of each of the destination positions `first` to
// `last - 1` of a CRTC extent of `dest` pixels: the one under the position's centre (the nearest
// sample), counted from the far end when the axis is flipped, kept within the source rectangle.
void map_axis(uint32_t start, uint32_t length, bool flip, uint32_t dest, int64_t first,
              int64_t last, uint32_t* out) {
    const uint32_t lowest = start >> 16;
    const uint32_t highest = static_cast<uint32_t>((uint64_t{start} + length - 1) >> 16);
    for (int64_t i = first; i < last; ++i) {
        const uint64_t centre = (uint64_t(2 * i + 1) * length) / (uint64_t{2} * dest);
        const uint64_t offset = flip ? length - centre : centre;
        const uint64_t index = (uint64_t{start} + offset) >> 16;
        out[i - first] = static_cast<uint32_t>(std::clamp<uint64_t>(index, lowest, highest));
    }
}

// True when every pixel of the layer hides what lies below it.
bool opaque(const plane_layer& l) {
    return l.plane_alpha == 0xffff && (l.alpha.length == 0 || l.blend == blend_mode::none);
}

// Blends a row of 0xAARRGGBB pixels over `out` as blend mode `Mode` says.
template <blend_mode Mode>
[[gnu::always_inline]] inline void blend_pixels(const uint32_t* __restrict fg,
                                                uint32_t* __restrict out, size_t n, uint32_t pa) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t f = fg[i];
        const uint32_t k = Mode == blend_mode::none ? pa : mul255(pa, f >> 24);
        // The colour's weight: the plane alpha alone for premultiplied colours.
        const uint32_t w = Mode == blend_mode::coverage ? k : pa;
        // No branch for the opaque and the transparent pixel (the sums give f and b exactly):
        // the loop stays one the compiler vectorises.
        const uint32_t b = out[i];
        const uint32_t r = mul255(w, f >> 16 & 0xff) + mul255(255 - k, b >> 16 & 0xff);
        const uint32_t g = mul255(w, f >> 8 & 0xff) + mul255(255 - k, b >> 8 & 0xff);
        const uint32_t bl = mul255(w, f & 0xff) + mul255(255 - k, b & 0xff);
        if (Mode == blend_mode::premultiplied) {
            // Colours larger than their alpha may add up past full.
            out[i] = std::min<uint32_t>(r, 255) << 16 | std::min<uint32_t>(g, 255) << 8 |
                     std::min<uint32_t>(bl, 255);
        } else {
            out[i] = r << 16 | g << 8 | bl;
        }
    }
}

template <blend_mode Mode>
void blend_generic(const uint32_t* fg, uint32_t* out, size_t n, uint32_t pa) {
    blend_pixels<Mode>(fg, out, n, pa);
}

using blend_function = void (*)(const uint32_t*, uint32_t*, size_t, uint32_t);

#if defined(__x86_64__) || defined(__i386__)
// The same loop where the processor has AVX2, whose 32-bit multiplies and variable shifts make
// it eight pixels a step: the baseline x86 build has neither.
template <blend_mode Mode>
__attribute__((target("avx2"))) void blend_avx2(const uint32_t* fg, uint32_t* out, size_t n,
                                                uint32_t pa) {
    blend_pixels<Mode>(fg, out, n, pa);
}
const bool has_avx2 = __builtin_cpu_supports("avx2");
#endif

template <blend_mode Mode>
blend_function best_blend() {
#if defined(__x86_64__) || defined(__i386__)
    if (has_avx2) return blend_avx2<Mode>;
#endif
    return blend_generic<Mode>;
}

void blend_row(const uint32_t* fg, uint32_t* out, size_t n, const plane_layer& l) {
    static const blend_function premultiplied = best_blend<blend_mode::premultiplied>();
    static const blend_function coverage = best_blend<blend_mode::coverage>();
    static const blend_function none = best_blend<blend_mode::none>();
    const uint32_t pa = (uint32_t{l.plane_alpha} * 255 + 32767) / 65535;
    switch (l.blend) {
        case blend_mode::premultiplied:
            return premultiplied(fg, out, n, pa);
        case blend_mode::coverage:
            return coverage(fg, out, n, pa);
        case blend_mode::none:
            return none(fg, out, n, pa);
    }
}

// XRGB8888 rows as they are, X byte and all: the scan reads no more of it than of the buffer
// itself, and a copy costs a quarter of what clearing it would.
void copy_row(const uint8_t* from, uint32_t* out, size_t n) {
    std::memcpy(out, from, n * 4);
}

// Reads `n` pixels of a row, one after the other.
template <bool Bytes8888>
[[gnu::always_inline]] inline void read_pixels(const pixel_reader& read,
                                               const uint8_t* __restrict from,
                                               uint32_t* __restrict fg, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if constexpr (Bytes8888) {
            uint32_t v;
            std::memcpy(&v, from + i * 4, 4);
            fg[i] = read.from8888(v);
        } else {
            fg[i] = read(from + i * read.bytes);
        }
    }
}

void read_8888_generic(const pixel_reader& read, const uint8_t* from, uint32_t* fg, size_t n) {
    read_pixels<true>(read, from, fg, n);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void read_8888_avx2(const pixel_reader& read,
                                                    const uint8_t* from, uint32_t* fg, size_t n) {
    read_pixels<true>(read, from, fg, n);
}
#endif

// The rows of the common formats, four bytes of eight-bit channels, on the processor's best path.
void read_row_8888(const pixel_reader& read, const uint8_t* from, uint32_t* fg, size_t n) {
#if defined(__x86_64__) || defined(__i386__)
    if (has_avx2) return read_8888_avx2(read, from, fg, n);
#endif
    read_8888_generic(read, from, fg, n);
}

struct box {
    int64_t x1, y1, x2, y2;
    bool empty() const { return x1 >= x2 || y1 >= y2; }
};

box intersect(box a, box b) {
    return {std::max(a.x1, b.x1), std::max(a.y1, b.y1), std::min(a.x2, b.x2),
            std::min(a.y2, b.y2)};
}

// Draws one layer within `area` (already within the screen and the clip).
void draw_layer(const plane_layer& l, uint32_t width, uint32_t* out, const box& area,
                std::vector<uint32_t>& columns, std::vector<uint32_t>& rows,
                std::vector<uint32_t>& scratch) {
    const box on_screen = intersect(
        area, {l.crtc_x, l.crtc_y, int64_t{l.crtc_x} + l.crtc_w, int64_t{l.crtc_y} + l.crtc_h});
    if (on_screen.empty()) return;
    const frame_layout& layout = l.pixels.layout;
    const uint8_t* base = l.pixels.first_byte;
    const uint32_t bytes = layout.bytes_per_pixel;
    const size_t n = static_cast<size_t>(on_screen.x2 - on_screen.x1);
    uint32_t* const first_out = out + static_cast<size_t>(on_screen.y1) * width +
                                static_cast<size_t>(on_screen.x1);

    const uint32_t turn = l.rotation & rotations;
    const bool rx = l.rotation & plane_reflect_x, ry = l.rotation & plane_reflect_y;
    // Reflected first, then turned counter-clockwise: undone in the other order, each turn
    // flips the source axes it maps.
    const bool swap = turn == plane_rotate_90 || turn == plane_rotate_270;
    const bool flip_x = turn == plane_rotate_90 || turn == plane_rotate_180 ? !rx : rx;
    const bool flip_y = turn == plane_rotate_180 || turn == plane_rotate_270 ? !ry : ry;

    // Unscaled across: the source's columns one after the other (in 64 bits: CRTC_W may be huge).
    const bool direct = !swap && !flip_x && (l.src_x & 0xffff) == 0 &&
                        uint64_t{l.src_w} == uint64_t{l.crtc_w} << 16;
    const bool copy_rows = direct && opaque(l) && bytes == 4 && layout.red.offset == 16 &&
                           layout.green.offset == 8 && layout.blue.offset == 0 &&
                           layout.red.length == 8 && layout.green.length == 8 &&
                           layout.blue.length == 8;

    columns.resize(n);
    rows.resize(static_cast<size_t>(on_screen.y2 - on_screen.y1));
    const int64_t i0 = on_screen.x1 - l.crtc_x, i1 = on_screen.x2 - l.crtc_x;
    const int64_t j0 = on_screen.y1 - l.crtc_y, j1 = on_screen.y2 - l.crtc_y;
    if (!swap) {
        map_axis(l.src_x, l.src_w, flip_x, l.crtc_w, i0, i1, columns.data());
        map_axis(l.src_y, l.src_h, flip_y, l.crtc_h, j0, j1, rows.data());
    } else {
        // Across the screen runs the buffer's y axis, down it the x axis.
        map_axis(l.src_y, l.src_h, flip_y, l.crtc_w, i0, i1, columns.data());
        map_axis(l.src_x, l.src_w, flip_x, l.crtc_h, j0, j1, rows.data());
    }

    const pixel_reader read(l);
    scratch.resize(n);
    for (size_t j = 0; j < rows.size(); ++j) {
        uint32_t* o = first_out + j * width;
        if (copy_rows) {
            // The common primary plane.
            copy_row(base + rows[j] * layout.stride + size_t{columns[0]} * 4, o, n);
            continue;
        }
        uint32_t* fg = opaque(l) ? o : scratch.data();
        if (!swap) {
            const uint8_t* row = base + rows[j] * layout.stride;
            if (direct) {
                const uint8_t* from = row + size_t{columns[0]} * bytes;
                if (read.bytes8888) {
                    read_row_8888(read, from, fg, n);
                } else {
                    read_pixels<false>(read, from, fg, n);
                }
            } else {
                for (size_t i = 0; i < n; ++i) fg[i] = read(row + size_t{columns[i]} * bytes);
            }
        } else {
            const uint8_t* column = base + size_t{rows[j]} * bytes;
            for (size_t i = 0; i < n; ++i) fg[i] = read(column + columns[i] * layout.stride);
        }
        if (opaque(l)) {
            for (size_t i = 0; i < n; ++i) o[i] &= 0xffffff;
        } else {
            blend_row(fg, o, n, l);
        }
    }
}

}  // namespace

std::string layer_refusal(const plane_layer& layer) {
    const frame_layout& l = layer.pixels.layout;
    if (l.format != pixel_format::packed_rgb || l.bytes_per_pixel < 2 || l.bytes_per_pixel > 4) {
        return "its buffer is not linear RGB (only such planes are composed with others)";
    }
    if (layer.pixels.first_byte == nullptr || l.width == 0 || l.height == 0 ||
        l.stride < size_t{l.width} * l.bytes_per_pixel) {
        return "its buffer has no rows to read";
    }
    const uint32_t turn = layer.rotation & rotations;
    if ((layer.rotation & ~(rotations | reflections)) != 0 ||
        (turn != plane_rotate_0 && turn != plane_rotate_90 && turn != plane_rotate_180 &&
         turn != plane_rotate_270)) {
        return "rotation=" + num(layer.rotation) + " is not one turn and reflections";
    }
    if (layer.src_w == 0 || layer.src_h == 0 ||
        uint64_t{layer.src_x} + layer.src_w > uint64_t{l.width} << 16 ||
        uint64_t{layer.src_y} + layer.src_h > uint64_t{l.height} << 16) {
        return "its source " + fixed(layer.src_w) + "x" + fixed(layer.src_h) + "+" +
               fixed(layer.src_x) + "+" + fixed(layer.src_y) + " leaves its " + num(l.width) +
               "x" + num(l.height) + " buffer";
    }
    return "";
}

bool shows_directly(const plane_layer& layer, uint32_t width, uint32_t height) {
    // Premultiplied colours over black are the colours themselves: only coverage needs alpha.
    return layer.rotation == plane_rotate_0 && layer.plane_alpha == 0xffff &&
           (layer.alpha.length == 0 || layer.blend != blend_mode::coverage) &&
           (layer.src_x & 0xffff) == 0 && (layer.src_y & 0xffff) == 0 &&
           uint64_t{layer.src_w} == uint64_t{width} << 16 &&
           uint64_t{layer.src_h} == uint64_t{height} << 16 && layer.crtc_x == 0 &&
           layer.crtc_y == 0 && layer.crtc_w == width && layer.crtc_h == height;
}

void compose_planes(const plane_layer* layers, size_t count, uint32_t width, uint32_t height,
                    uint32_t* out, rect clip) {
    const box area = intersect({0, 0, width, height}, {clip.x1, clip.y1, clip.x2, clip.y2});
    if (area.empty()) return;
    std::vector<const plane_layer*> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = &layers[i];
    std::sort(order.begin(), order.end(), [](const plane_layer* a, const plane_layer* b) {
        return a->zpos != b->zpos ? a->zpos < b->zpos : a->plane_id < b->plane_id;
    });
    // No black under a bottom plane that hides all of the area.
    const plane_layer* bottom = order.empty() ? nullptr : order.front();
    const bool covered =
        bottom != nullptr && opaque(*bottom) && bottom->crtc_x <= area.x1 && bottom->crtc_y <= area.y1 &&
        int64_t{bottom->crtc_x} + bottom->crtc_w >= area.x2 &&
        int64_t{bottom->crtc_y} + bottom->crtc_h >= area.y2;
    if (!covered) {
        for (int64_t y = area.y1; y < area.y2; ++y) {
            uint32_t* row = out + static_cast<size_t>(y) * width;
            std::fill(row + area.x1, row + area.x2, 0u);
        }
    }
    std::vector<uint32_t> columns, rows, scratch;
    for (const plane_layer* l : order) {
        draw_layer(*l, width, out, area, columns, rows, scratch);
    }
}

}  // namespace fbmirror
