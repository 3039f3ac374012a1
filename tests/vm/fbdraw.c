/* fbdraw: paints known pictures into /dev/fb0 inside the test VM, the way a device's user interface
 * would: through a shared mapping or through write(), in whatever pixel layout the driver reports.
 * Built static, so the initramfs needs nothing else for it.
 *
 *   fbdraw info
 *   fbdraw mode XRES YRES XRES_VIRTUAL YRES_VIRTUAL BPP [grey=1]  FBIOPUT_VSCREENINFO, then info
 *   fbdraw cmap SEED|ramp                                    FBIOPUTCMAP of map SEED (fbm_map_entry)
 *   fbdraw indices SEED                                      pixel values fbm_index_at(), 1 to 8 bits
 *   fbdraw pan XOFFSET YOFFSET                               FBIOPAN_DISPLAY, then info
 *   fbdraw decoy SEED                                        noise over all rows of the virtual frame
 *   fbdraw pattern NAME SEED [via=mmap|write] [row=N]
 *   fbdraw rect X Y W H RRGGBB [via=mmap|write] [row=N]
 *   fbdraw sequence NAME FIRST_SEED COUNT INTERVAL_MS [via=mmap|write] [row=N]
 *   fbdraw demo                                              animates the screen until killed
 *
 * Pictures are drawn into the visible window: xres x yres pixels from column xoffset of virtual
 * row yoffset, or of row N when row= is given (to prepare a page before flipping to it).
 */
#include "pattern.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

/* The last answers of the driver, together with the pixel layout taken from them. var, fix and
   format belong together: query() refreshes all three, so anything that changes the mode or the
   offsets has to call it before drawing or printing again. */
struct device {
    int fd;
    struct fb_var_screeninfo var;
    struct fb_fix_screeninfo fix;
    uint8_t* map; /* all of smem_len, or NULL before map_device() */
    struct fbm_format format;
};

enum via { via_mmap, via_write };

/* parse_options() gives every field a default, so a command can read them without checking whether
   the key was typed. A key that a command has no use for is accepted and ignored. */
struct options {
    enum via via;
    long row; /* -1: the current yoffset */
    int grey; /* mode: var.grayscale */
};

/* Reports a failed system call with exit status 1. It reads errno, so it must be called before
   anything else can change that value. */
static void die(const char* what) {
    fprintf(stderr, "fbdraw: %s: %s\n", what, strerror(errno));
    exit(1);
}

/* For errors that leave nothing useful in errno, such as bad arguments; exit status 2 keeps them
   apart from the failed system calls of die(). */
static void fail(const char* message) {
    fprintf(stderr, "fbdraw: %s\n", message);
    exit(2);
}

/* Reads both structures, because a mode change can alter line_length and smem_len as well as var.
   The channel offsets and lengths are copied into format, which is what fbm_pack() works from, so
   a stale copy would put colours into the wrong bits. */
static void query(struct device* d) {
    if (ioctl(d->fd, FBIOGET_VSCREENINFO, &d->var) != 0) die("FBIOGET_VSCREENINFO");
    if (ioctl(d->fd, FBIOGET_FSCREENINFO, &d->fix) != 0) die("FBIOGET_FSCREENINFO");
    d->format.bits_per_pixel = d->var.bits_per_pixel;
    d->format.red.offset = d->var.red.offset;
    d->format.red.length = d->var.red.length;
    d->format.green.offset = d->var.green.offset;
    d->format.green.length = d->var.green.length;
    d->format.blue.offset = d->var.blue.offset;
    d->format.blue.length = d->var.blue.length;
}

static void open_device(struct device* d) {
    memset(d, 0, sizeof *d);
    d->fd = open("/dev/fb0", O_RDWR);
    if (d->fd < 0) die("open /dev/fb0");
    query(d);
}

/* Maps the frame memory from its first byte, so one byte offset serves both the mapping and
   pwrite(). MAP_SHARED is needed for the stores to reach the device rather than a private copy. It
   relies on fix, so open_device() must have run. */
static void map_device(struct device* d) {
    void* p = mmap(NULL, d->fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, d->fd, 0);
    if (p == MAP_FAILED) die("mmap");
    d->map = p;
}

/* One line the host test parses: every field it needs to predict what a viewer must see. */
static void print_info(const struct device* d) {
    const struct fb_var_screeninfo* v = &d->var;
    /* fix.id is a fixed-size array that need not end in a zero byte; the extra byte here
       guarantees one for the loop and for printf. */
    char id[sizeof d->fix.id + 1];
    memcpy(id, d->fix.id, sizeof d->fix.id);
    id[sizeof d->fix.id] = '\0';
    /* The host splits the line at white space, so a space inside the id would cut the value short:
       "A B" is printed as "A_B" and stays one word. */
    for (char* c = id; *c; ++c) {
        if (*c == ' ') *c = '_';
    }
    printf("fb0: id=%s xres=%u yres=%u xres_virtual=%u yres_virtual=%u xoffset=%u yoffset=%u "
           "bpp=%u red=%u/%u green=%u/%u blue=%u/%u line_length=%u smem_len=%u visual=%u "
           "grayscale=%u\n",
           id, v->xres, v->yres, v->xres_virtual, v->yres_virtual, v->xoffset, v->yoffset,
           v->bits_per_pixel, v->red.offset, v->red.length, v->green.offset, v->green.length,
           v->blue.offset, v->blue.length, d->fix.line_length, d->fix.smem_len, d->fix.visual,
           v->grayscale);
    fflush(stdout);
}

/* Rounds up to whole bytes: 15 bpp gives (15 + 7) / 8 = 2, 24 bpp gives 3. Depths below 8 give 1
   although several pixels share a byte, so draw_indices() doesn't use this. */
static uint32_t bytes_per_pixel(const struct device* d) { return (d->var.bits_per_pixel + 7u) / 8u; }

/* row=0 is a real request for the top of the virtual frame, which is why "not given" is -1 and not
   0. */
static uint32_t first_row(const struct device* d, const struct options* o) {
    return o->row >= 0 ? (uint32_t)o->row : d->var.yoffset;
}

/* Writes `count` pixels starting at visible (x, y) from `row_pixels`, in the device's byte order
 * (little-endian), through the chosen path. */
static void put_span(struct device* d, const struct options* o, uint32_t x, uint32_t y,
                     const uint32_t* pixels, uint32_t count, uint8_t* scratch) {
    /* scratch must have room for count * bpp bytes; the callers allocate 4 per pixel, enough for
       32 bpp. Packing is by shifts, lowest byte first: 0x00112233 becomes 33 22 11 00 at 4 bytes
       per pixel and 33 22 11 at 3. */
    const uint32_t bpp = bytes_per_pixel(d);
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t b = 0; b < bpp; ++b) scratch[i * bpp + b] = (uint8_t)(pixels[i] >> (8 * b));
    }
    /* Rows are line_length bytes apart, which may be more than the pixels need. With line_length
       4096, 4 bytes per pixel, no x offset, virtual row 2 and x = 10, the span starts at 2 * 4096
       + 40 = 8232. */
    const size_t offset = (size_t)(first_row(d, o) + y) * d->fix.line_length +
                          (size_t)(d->var.xoffset + x) * bpp;
    const size_t size = (size_t)count * bpp;
    /* Tested ahead of both paths, since memcpy() has no check of its own against the end of the
       mapping. A span that ends exactly at smem_len still fits. */
    if (offset + size > d->fix.smem_len) fail("picture reaches past the frame memory");
    if (o->via == via_mmap) {
        /* d->map is NULL until map_device() has run, so a command has to call that first whenever
           via_mmap is chosen. */
        memcpy(d->map + offset, scratch, size);
    } else {
        size_t done = 0;
        /* pwrite() may take only part of the span; the loop carries on behind the bytes already
           written. A return of 0 ends the program, as it would otherwise repeat without progress. */
        while (done < size) {
            const ssize_t n = pwrite(d->fd, scratch + done, size - done, (off_t)(offset + done));
            if (n < 0) die("pwrite");
            if (n == 0) fail("pwrite wrote nothing");
            done += (size_t)n;
        }
    }
}

/* Works row by row, so memory use is a single row whatever the height. The pattern is computed
   from visible coordinates and size alone: xoffset, yoffset and row= change where the picture
   lands, not what it shows. */
static void draw_pattern(struct device* d, const struct options* o, enum fbm_pattern p,
                         uint32_t seed) {
    const uint32_t w = d->var.xres, h = d->var.yres;
    uint32_t* row = malloc(sizeof *row * w);
    uint8_t* scratch = malloc((size_t)w * 4);
    if (!row || !scratch) fail("out of memory");
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            row[x] = fbm_pack(&d->format, fbm_pattern_rgb(p, seed, x, y, w, h));
        }
        put_span(d, o, 0, y, row, w, scratch);
    }
    free(row);
    free(scratch);
}

static void draw_rect(struct device* d, const struct options* o, uint32_t x0, uint32_t y0,
                      uint32_t w, uint32_t h, uint32_t rgb) {
    if (w == 0 || h == 0 || x0 + w > d->var.xres || y0 + h > d->var.yres) {
        fail("rectangle outside the visible frame");
    }
    uint32_t* row = malloc(sizeof *row * w);
    uint8_t* scratch = malloc((size_t)w * 4);
    if (!row || !scratch) fail("out of memory");
    /* The colour is the same everywhere, so one packed row is prepared and then written h times. */
    for (uint32_t x = 0; x < w; ++x) row[x] = fbm_pack(&d->format, rgb);
    for (uint32_t y = y0; y < y0 + h; ++y) put_span(d, o, x0, y, row, w, scratch);
    free(row);
    free(scratch);
}

/* Noise over every row of the virtual frame, padding included: a server that reads the wrong
 * rows, the wrong stride or the wrong page shows noise instead of the picture. */
static void draw_decoy(struct device* d, uint32_t seed) {
    /* Counts whole lines of line_length bytes, hence the padding too, and is cut to smem_len
       because the mapping ends there. */
    size_t size = (size_t)d->var.yres_virtual * d->fix.line_length;
    if (size > d->fix.smem_len) size = d->fix.smem_len;
    /* A xorshift generator that starts at 0 stays at 0; the + 1 makes seed 0 start at 1 instead.
       From there the three shifts give 0x2001, 0x2001 and 0x42021, so the first byte written is
       0x21. The same seed gives the same noise. */
    uint32_t state = seed * 2654435761u + 1u;
    for (size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        d->map[i] = (uint8_t)state;
    }
}

/* Colour map `seed` for every value of the depth. */
static void put_cmap(struct device* d, uint32_t seed) {
    /* One entry for each value a pixel can hold: 4 bpp gives 16, 8 bpp gives 256. Deeper modes are
       held at 256, the size of the arrays below. */
    const uint32_t count = d->var.bits_per_pixel >= 8 ? 256u : 1u << d->var.bits_per_pixel;
    uint16_t red[256], green[256], blue[256];
    for (uint32_t i = 0; i < count; ++i) {
        /* fbm_map_entry() delivers the three channels of one entry together, while FBIOPUTCMAP
           wants a separate array for each channel, so they are spread out here. */
        uint16_t rgb[3];
        fbm_map_entry(seed, i, rgb);
        red[i] = rgb[0];
        green[i] = rgb[1];
        blue[i] = rgb[2];
    }
    struct fb_cmap map = {0, count, red, green, blue, NULL};
    if (ioctl(d->fd, FBIOPUTCMAP, &map) != 0) die("FBIOPUTCMAP");
}

/* Pixel values of 1 to 8 bits, row by row through the mapping. */
static void draw_indices(struct device* d, uint32_t seed) {
    const uint32_t bits = d->var.bits_per_pixel;
    /* At these depths a byte holds a whole number of pixels, so no pixel straddles two bytes. */
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8) fail("indices needs 1, 2, 4 or 8 bpp");
    uint8_t* row = calloc(d->fix.line_length, 1);
    if (!row) fail("out of memory");
    for (uint32_t y = 0; y < d->var.yres; ++y) {
        uint8_t* at = d->map + (size_t)(d->var.yoffset + y) * d->fix.line_length;
        /* Loads the present line first, because fbm_put_index() sets one pixel at a time. With 1
           bpp and xres = 100, the picture ends in the middle of the thirteenth byte; the rest of
           that byte and the padding go back unchanged. */
        memcpy(row, at, d->fix.line_length);
        for (uint32_t x = 0; x < d->var.xres; ++x) fbm_put_index(row, x, bits, fbm_index_at(seed, x, y, bits));
        memcpy(at, row, d->fix.line_length);
    }
    free(row);
}

/* On a signal nanosleep() stores the time still left in t, so the next round sleeps only the
   remainder. 1500 ms becomes 1 s and 500000000 ns; the split is needed because tv_nsec must stay
   below one second. */
static void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* --- demo: something worth watching from a viewer --- */

/* 5x7 glyphs, one byte per row, bit 4 leftmost. */
struct glyph {
    char c;
    uint8_t rows[7];
};

/* The order matters in one place: glyph_rows() falls back to entry 11, the blank. Add new glyphs
   at the end, or change that index as well. */
static const struct glyph font[] = {
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}}, {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}}, {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}}, {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}}, {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}}, {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {':', {0x00, 0x0c, 0x0c, 0x00, 0x0c, 0x0c, 0x00}}, {' ', {0, 0, 0, 0, 0, 0, 0}},
    {'F', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x10}}, {'B', {0x1e, 0x11, 0x11, 0x1e, 0x11, 0x11, 0x1e}},
    {'M', {0x11, 0x1b, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'I', {0x0e, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'R', {0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11}}, {'O', {0x0e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}}, {'T', {0x1f, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'C', {0x0e, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0e}}, {'E', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1f}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0a, 0x04}},
};

/* A linear search through the table. A character without a glyph comes out as a blank, so the
   caller always gets seven rows to read and needs no NULL check. */
static const uint8_t* glyph_rows(char c) {
    for (size_t i = 0; i < sizeof font / sizeof font[0]; ++i) {
        if (font[i].c == c) return font[i].rows;
    }
    return font[11].rows;
}

/* A colour wheel of 6 sectors with 256 steps each. The high bits select the sector and the low
   byte moves one channel up or down: h = 300 is sector 1 with f = 44, giving (211, 255, 0). 1536
   wraps round to red. */
static uint32_t hue(uint32_t h) {
    h %= 1536u;
    const uint32_t f = h & 0xffu;
    switch (h >> 8) {
        case 0: return fbm_rgb(255, f, 0);
        case 1: return fbm_rgb(255 - f, 255, 0);
        case 2: return fbm_rgb(0, 255, f);
        case 3: return fbm_rgb(0, 255 - f, 255);
        case 4: return fbm_rgb(f, 0, 255);
        default: return fbm_rgb(255, 0, 255 - f);
    }
}

/* Draws text with its top left corner at (x0, y0). Each character advances 6 * scale pixels: five
   columns of glyph and one of space. Positions are signed and every pixel is clipped, so text that
   starts left of the frame or runs past its edge is trimmed instead of written outside the buffer. */
static void demo_text(uint32_t* frame, uint32_t w, uint32_t h, const char* text, int x0, int y0,
                      int scale, uint32_t rgb) {
    for (const char* c = text; *c; ++c, x0 += 6 * scale) {
        const uint8_t* rows = glyph_rows(*c);
        for (int gy = 0; gy < 7; ++gy) {
            for (int gx = 0; gx < 5; ++gx) {
                /* The mask starts at bit 4 and moves right with gx: a row of 0x11 lights columns 0
                   and 4. Unlit bits are skipped, leaving the background visible. */
                if (!(rows[gy] & (0x10 >> gx))) continue;
                for (int sy = 0; sy < scale; ++sy) {
                    for (int sx = 0; sx < scale; ++sx) {
                        const int x = x0 + gx * scale + sx, y = y0 + gy * scale + sy;
                        if (x >= 0 && y >= 0 && (uint32_t)x < w && (uint32_t)y < h) {
                            frame[(size_t)y * w + (size_t)x] = rgb;
                        }
                    }
                }
            }
        }
    }
}

/* Composes each picture in frame as plain RGB and only then packs and writes it, so the
   background, ball and text don't appear on the screen one after another. The loop has no exit;
   the buffers live until the process is killed. */
static void run_demo(struct device* d, const struct options* o) {
    const uint32_t w = d->var.xres, h = d->var.yres;
    uint32_t* frame = malloc(sizeof *frame * w * h);
    uint32_t* packed = malloc(sizeof *packed * w);
    uint8_t* scratch = malloc((size_t)w * 4);
    if (!frame || !packed || !scratch) fail("out of memory");
    int ball_x = 40, ball_y = 200, dx = 7, dy = 5;
    const int ball = 48;
    for (uint32_t tick = 0;; ++tick) {
        /* Splits the screen into three bands: for h = 600 the gradient takes rows 0 to 199, the
           colour bars 200 to 499 and the checkerboard the rest. */
        const uint32_t bars_top = h / 3, bars_bottom = h - h / 6;
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                uint32_t rgb;
                if (y < bars_top) {
                    rgb = fbm_rgb(0x10, 0x18 + y * 0x30 / (bars_top ? bars_top : 1), 0x40);
                } else if (y < bars_bottom) {
                    /* The screen width spans one turn of the wheel, and / 2u * 2u rounds the step
                       down to an even number. With w = 768 and tick 0, x = 100 gives step 200.
                       Adding the row makes the bars slant; tick * 12u moves them 12 pixels a
                       frame. */
                    rgb = hue((x + tick * 12u) * 1536u / (w ? w : 1) / 2u * 2u + (y - bars_top));
                } else {
                    /* The parity of column plus row of 32-pixel squares picks the shade; the
                       pattern slides left by 4 pixels a frame. */
                    rgb = (((x + tick * 4u) / 32u + (y / 32u)) & 1u) ? fbm_rgb(0x30, 0x30, 0x30)
                                                                   : fbm_rgb(0x60, 0x60, 0x60);
                }
                frame[(size_t)y * w + x] = rgb;
            }
        }
        for (int y = ball_y; y < ball_y + ball; ++y) {
            for (int x = ball_x; x < ball_x + ball; ++x) {
                /* Distance from the centre of the 48-pixel box, compared as squares to avoid a
                   root. The radius is 24, so the limit is 576; the box's corner at (-24, -24)
                   gives 1152 and is left out. */
                const int cx = x - ball_x - ball / 2, cy = y - ball_y - ball / 2;
                if (cx * cx + cy * cy <= (ball / 2) * (ball / 2) && x >= 0 && y >= 0 &&
                    (uint32_t)x < w && (uint32_t)y < h) {
                    frame[(size_t)y * w + (size_t)x] = fbm_rgb(0xff, 0xff, 0xff);
                }
            }
        }
        ball_x += dx;
        ball_y += dy;
        /* The direction turns after the step that crosses the edge, and the next step leads back.
           With w = 800, ball_x goes 747, 754 (754 + 48 = 802), then 747 again; the clipping above
           covers the overshoot. */
        if (ball_x < 0 || ball_x + ball > (int)w) dx = -dx;
        if (ball_y < (int)bars_top || ball_y + ball > (int)bars_bottom) dy = -dy;

        const time_t now = time(NULL);
        struct tm t;
        gmtime_r(&now, &t);
        char clock_text[16];
        snprintf(clock_text, sizeof clock_text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
        /* The clock grows with the screen but never falls below scale 2. For w = 1024 the scale is
           12 and the eight characters take 8 * 6 * 12 = 576 pixels, so the text starts at (1024 -
           576) / 2 = 224. */
        const int scale = (int)(w / 80u) > 2 ? (int)(w / 80u) : 2;
        const int clock_w = 8 * 6 * scale;
        demo_text(frame, w, h, clock_text, ((int)w - clock_w) / 2, (int)(bars_top / 2) - 7 * scale / 2,
                  scale, fbm_rgb(0xff, 0xe0, 0x40));
        demo_text(frame, w, h, "FBMIRROR LIVE", 12, (int)h - 7 * 3 - 12, 3, fbm_rgb(0xff, 0xff, 0xff));
        /* Starts just right of the clock: for w = 1024 the clock ends at 800 and the label begins
           at 824. */
        demo_text(frame, w, h, "UTC", ((int)w + clock_w) / 2 + scale * 2,
                  (int)(bars_top / 2) - 7 * 2 / 2, 2, fbm_rgb(0xc0, 0xc0, 0xc0));

        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) packed[x] = fbm_pack(&d->format, frame[(size_t)y * w + x]);
            put_span(d, o, 0, y, packed, w, scratch);
        }
        /* The pause comes on top of the drawing time, so the rate stays below ten frames a second. */
        sleep_ms(100);
    }
}

/* --- command line --- */

static uint32_t number(const char* text) {
    char* end = NULL;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > 0xffffffffu) {
        fprintf(stderr, "fbdraw: not a number: '%s'\n", text);
        exit(2);
    }
    return (uint32_t)v;
}

/* Reads key=value options from argv[first...], leaving the positional arguments' count. */
static int parse_options(int argc, char** argv, int first, struct options* o) {
    o->via = via_mmap;
    o->row = -1;
    o->grey = 0;
    int positional = 0;
    for (int i = first; i < argc; ++i) {
        if (strncmp(argv[i], "via=", 4) == 0) {
            if (strcmp(argv[i] + 4, "mmap") == 0) {
                o->via = via_mmap;
            } else if (strcmp(argv[i] + 4, "write") == 0) {
                o->via = via_write;
            } else {
                fail("via= takes mmap or write");
            }
        } else if (strncmp(argv[i], "grey=", 5) == 0) {
            o->grey = (int)number(argv[i] + 5);
        } else if (strncmp(argv[i], "row=", 4) == 0) {
            o->row = (long)number(argv[i] + 4);
        } else {
            /* Moves the positional arguments together in place, so options may stand anywhere. The
               write index never passes i, so no unread argument is overwritten. A word with an
               unknown key also lands here and then usually fails main's argument count. */
            argv[first + positional++] = argv[i];
        }
    }
    return positional;
}

/* The negative result has to be caught before the cast, or it would pass as a pattern. */
static enum fbm_pattern pattern_named(const char* name) {
    const int p = fbm_pattern_from_name(name);
    if (p < 0) fail("unknown pattern");
    return (enum fbm_pattern)p;
}

/* Each command must match both its name and its number of positional arguments; anything else ends
   with status 2. Options are parsed before the device is opened, and the device is opened and
   queried before the command is looked at, so every branch starts with a filled d. */
int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: fbdraw info|mode|cmap|indices|pan|decoy|pattern|rect|sequence|demo ...\n");
        return 2;
    }
    const char* command = argv[1];
    struct options o;
    const int n = parse_options(argc, argv, 2, &o);
    char** a = argv + 2;
    struct device d;
    open_device(&d);

    if (strcmp(command, "info") == 0 && n == 0) {
        print_info(&d);
    } else if (strcmp(command, "mode") == 0 && n == 5) {
        /* Starts from the var that open_device() read, so fields not named here go back to the
           driver as it reported them. */
        d.var.xres = number(a[0]);
        d.var.yres = number(a[1]);
        d.var.xres_virtual = number(a[2]);
        d.var.yres_virtual = number(a[3]);
        d.var.bits_per_pixel = number(a[4]);
        /* An offset left from the old mode might lie outside the new virtual frame. */
        d.var.xoffset = 0;
        d.var.yoffset = 0;
        d.var.grayscale = (uint32_t)o.grey;
        d.var.activate = FB_ACTIVATE_NOW;
        if (ioctl(d.fd, FBIOPUT_VSCREENINFO, &d.var) != 0) die("FBIOPUT_VSCREENINFO");
        /* The driver may adjust what was asked for, and the ioctl doesn't fill in fix, so the line
           printed comes from a fresh query. */
        query(&d);
        print_info(&d);
    } else if (strcmp(command, "pan") == 0 && n == 2) {
        d.var.xoffset = number(a[0]);
        d.var.yoffset = number(a[1]);
        if (ioctl(d.fd, FBIOPAN_DISPLAY, &d.var) != 0) die("FBIOPAN_DISPLAY");
        query(&d);
        print_info(&d);
    } else if (strcmp(command, "cmap") == 0 && n == 1) {
        /* "ramp" is compared first, since number() would end the program on it. */
        put_cmap(&d, strcmp(a[0], "ramp") == 0 ? FBM_GREY_RAMP : number(a[0]));
    } else if (strcmp(command, "indices") == 0 && n == 1) {
        map_device(&d);
        draw_indices(&d, number(a[0]));
    } else if (strcmp(command, "decoy") == 0 && n == 1) {
        map_device(&d);
        draw_decoy(&d, number(a[0]));
    } else if (strcmp(command, "pattern") == 0 && n == 2) {
        /* With via=write the map stays NULL; put_span() doesn't touch it on that path. */
        if (o.via == via_mmap) map_device(&d);
        draw_pattern(&d, &o, pattern_named(a[0]), number(a[1]));
    } else if (strcmp(command, "rect") == 0 && n == 5) {
        if (o.via == via_mmap) map_device(&d);
        /* The colour is read as hexadecimal without needing a prefix, unlike the four numbers
           before it. */
        draw_rect(&d, &o, number(a[0]), number(a[1]), number(a[2]), number(a[3]),
                  (uint32_t)strtoul(a[4], NULL, 16));
    } else if (strcmp(command, "sequence") == 0 && n == 4) {
        if (o.via == via_mmap) map_device(&d);
        const enum fbm_pattern p = pattern_named(a[0]);
        const uint32_t first = number(a[1]), count = number(a[2]), interval = number(a[3]);
        for (uint32_t i = 0; i < count; ++i) {
            /* Waits between pictures only: a count of 3 has two pauses and draws the seeds first,
               first + 1 and first + 2. */
            if (i > 0) sleep_ms((long)interval);
            draw_pattern(&d, &o, p, first + i);
        }
    } else if (strcmp(command, "demo") == 0 && n == 0) {
        if (o.via == via_mmap) map_device(&d);
        run_demo(&d, &o);
    } else {
        fprintf(stderr, "fbdraw: bad command or argument count: %s\n", command);
        return 2;
    }
    return 0;
}
