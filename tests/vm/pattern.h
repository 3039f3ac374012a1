/* Pictures the drawing tool paints inside the VM and the host test predicts, pixel for pixel.
 * Plain C so that the same definitions build into the static guest tool and the C++ host test:
 * what the guest draws and what the host expects can never drift apart.
 */
#ifndef FBMIRROR_VM_PATTERN_H
#define FBMIRROR_VM_PATTERN_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One channel of a device pixel, as the kernel reports it in fb_var_screeninfo. */
struct fbm_channel {
    uint32_t offset;
    uint32_t length;
};

/* The device's pixel layout. */
struct fbm_format {
    uint32_t bits_per_pixel;
    struct fbm_channel red, green, blue;
};

enum fbm_pattern {
    /* Channels that run through every value across the frame, so a lost or swapped bit of any
     * channel shows somewhere; plus a strip of the two dark greys side by side. */
    fbm_pattern_gradient,
    /* A fixed background with a vertical bar at a position that moves with `seed`: a sequence
     * of these is an animation whose last frame is known. */
    fbm_pattern_sweep,
    /* The sweep with the seed written into it (see FBM_MARK_*): a frame that says which it is,
     * so a reader can tell the frame it sees and check every pixel of it. */
    fbm_pattern_counter,
    fbm_pattern_count
};

static inline const char* fbm_pattern_name(enum fbm_pattern p) {
    switch (p) {
        case fbm_pattern_gradient: return "gradient";
        case fbm_pattern_sweep: return "sweep";
        case fbm_pattern_counter: return "counter";
        default: return "?";
    }
}

/* -1 when `name` is no pattern. */
static inline int fbm_pattern_from_name(const char* name) {
    for (int p = 0; p < fbm_pattern_count; ++p) {
        if (strcmp(name, fbm_pattern_name((enum fbm_pattern)p)) == 0) return p;
    }
    return -1;
}

static inline uint32_t fbm_rgb(uint32_t r, uint32_t g, uint32_t b) {
    return ((r & 0xffu) << 16) | ((g & 0xffu) << 8) | (b & 0xffu);
}

/* The 5-6-5 greys 0x18e3 (red 3, green 7, blue 3) and 0x20e4 (red 4, green 7, blue 4) as 8-bit
 * colours that pack back into exactly those values. The server treats a word holding one of each
 * specially, so the gradient carries a strip of them alternating. */
#define FBM_GREY_18E3 0x181c18u
#define FBM_GREY_20E4 0x201c20u

/* Where the strip of alternating greys lies in the gradient: rows and columns (x0 even). */
#define FBM_GREY_STRIP_Y0 8u
#define FBM_GREY_STRIP_Y1 24u
#define FBM_GREY_STRIP_X0 64u
#define FBM_GREY_STRIP_X1 192u

#define FBM_SWEEP_BAR_WIDTH 48u

/* The counter pattern's seed: 32 square cells of FBM_MARK_CELL pixels along the top-left
 * corner, the most significant bit first, white for 1 and black for 0: colours every pixel
 * format keeps exactly. */
#define FBM_MARK_CELL 8u
#define FBM_MARK_BITS 32u
#define FBM_WHITE 0xffffffu

/* The colour (0xRRGGBB) of pixel (x, y) of pattern `p` on a frame of `width` x `height`. */
static inline uint32_t fbm_pattern_rgb(enum fbm_pattern p, uint32_t seed, uint32_t x, uint32_t y,
                                       uint32_t width, uint32_t height) {
    (void)height;
    switch (p) {
        case fbm_pattern_gradient:
            if (y >= FBM_GREY_STRIP_Y0 && y < FBM_GREY_STRIP_Y1 && x >= FBM_GREY_STRIP_X0 &&
                x < FBM_GREY_STRIP_X1) {
                /* Even rows start with 0x18e3, odd rows with 0x20e4: both word orders occur. */
                return ((x ^ y) & 1u) ? FBM_GREY_20E4 : FBM_GREY_18E3;
            }
            /* Never black, so the first scan finds every word changed against its zeroed copy. */
            return fbm_rgb(x * 3u + seed * 17u, y * 5u + x + seed * 29u,
                           ((x ^ (y * 7u)) + seed * 43u) | 0x08u);
        case fbm_pattern_counter:
            if (y < FBM_MARK_CELL && x < FBM_MARK_CELL * FBM_MARK_BITS) {
                return ((seed >> (FBM_MARK_BITS - 1u - x / FBM_MARK_CELL)) & 1u) ? FBM_WHITE : 0u;
            }
            return fbm_pattern_rgb(fbm_pattern_sweep, seed, x, y, width, height);
        case fbm_pattern_sweep: {
            const uint32_t travel = width > FBM_SWEEP_BAR_WIDTH ? width - FBM_SWEEP_BAR_WIDTH : 1u;
            const uint32_t bar_x = (seed * 37u) % travel;
            if (x >= bar_x && x < bar_x + FBM_SWEEP_BAR_WIDTH) {
                return fbm_rgb(0xf8u, 0xfcu - (y & 0x3fu), 0x10u + (seed & 0x7fu));
            }
            return fbm_rgb(0x20u + (y >> 3), 0x30u, 0x40u + (x >> 3));
        }
        default:
            return 0;
    }
}

/* `rgb` (0xRRGGBB) stored in the device's layout: the top `length` bits of each channel at its
 * `offset`, the way a driver-agnostic application draws. */
static inline uint32_t fbm_channel_pack(uint32_t value8, struct fbm_channel c) {
    if (c.length == 0) return 0;
    const uint32_t bits = c.length >= 8 ? value8 << (c.length - 8) : value8 >> (8 - c.length);
    return (bits & ((c.length >= 32 ? 0u : 1u << c.length) - 1u)) << c.offset;
}

static inline uint32_t fbm_pack(const struct fbm_format* f, uint32_t rgb) {
    return fbm_channel_pack((rgb >> 16) & 0xffu, f->red) |
           fbm_channel_pack((rgb >> 8) & 0xffu, f->green) |
           fbm_channel_pack(rgb & 0xffu, f->blue);
}

/* The channel's value in a device pixel, all `length` bits of it. */
static inline uint32_t fbm_channel_value(uint32_t pixel, struct fbm_channel c) {
    if (c.length == 0) return 0;
    return (pixel >> c.offset) & ((c.length >= 32 ? 0u : 1u << c.length) - 1u);
}

/* Frames of 1 to 8 bits a pixel: the value of pixel (x, y), `bits` wide. Every value occurs in
 * bands that move with `seed`, and neighbours differ, so a pixel read from the wrong slot of its
 * byte shows. */
static inline uint32_t fbm_index_at(uint32_t seed, uint32_t x, uint32_t y, uint32_t bits) {
    const uint32_t v = (x / 3u) + (y / 5u) * 7u + seed * 11u + ((x ^ y) & 1u) * 0x55u;
    return v & ((1u << bits) - 1u);
}

/* Entry `i` of colour map `seed` (16 bits a channel, as FBIOPUTCMAP takes it): distinct colours
 * whose top five bits differ from one seed to the next. */
#define FBM_GREY_RAMP 0xffffffffu /* the seed of the map whose entry i is grey level i */

static inline void fbm_map_entry(uint32_t seed, uint32_t i, uint16_t rgb[3]) {
    if (seed == FBM_GREY_RAMP) {
        rgb[0] = rgb[1] = rgb[2] = (uint16_t)(i * 257u);
        return;
    }
    uint32_t s = (i + 1u) * 2654435761u ^ (seed + 1u) * 40503u;
    for (int c = 0; c < 3; ++c) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        rgb[c] = (uint16_t)(s >> 8);
    }
}

/* The leftmost pixel of a byte in its least significant bits, as the kernel stores 1, 2 and
 * 4-bit pixels on a little-endian machine (FB_LEFT_POS). */
static inline void fbm_put_index(uint8_t* row, uint32_t x, uint32_t bits, uint32_t value) {
    const uint32_t bit = x * bits;
    const uint8_t mask = (uint8_t)(((1u << bits) - 1u) << (bit % 8u));
    row[bit / 8u] = (uint8_t)((row[bit / 8u] & ~mask) | ((value << (bit % 8u)) & mask));
}

/* The test cursor: FBM_CURSOR_SIZE pixels a side of premultiplied ARGB8888, squares of 8 x 8
 * pixels alternately opaque (a colour of its own at each pixel) and transparent, so that the
 * picture under every other square shows through. */
#define FBM_CURSOR_SIZE 64u

static inline uint32_t fbm_cursor_argb(uint32_t x, uint32_t y) {
    if (((x / 8u) + (y / 8u)) & 1u) return 0;
    return 0xff000000u | fbm_rgb(0xf8u, x * 4u, 0xfcu - y * 4u);
}

/* The test overlay: premultiplied ARGB8888 in bands of 16 columns whose alpha steps through
 * transparent, three translucent levels and opaque, each colour no more than its alpha (as
 * premultiplied pixels are), so that every blend of a pixel with what lies below is seen. */
static inline uint32_t fbm_overlay_argb(uint32_t x, uint32_t y) {
    static const uint32_t alphas[] = {0x00u, 0x40u, 0x80u, 0xc0u, 0xffu};
    const uint32_t a = alphas[(x / 16u) % 5u];
    const uint32_t r = (x * 7u & 0xffu) * a / 255u, g = (y * 5u & 0xffu) * a / 255u,
                   b = ((x + y) * 3u & 0xffu) * a / 255u;
    return a << 24 | fbm_rgb(r, g, b);
}

#ifdef __cplusplus
}
#endif

#endif
