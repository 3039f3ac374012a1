/* kmsdraw: a small KMS client for the test VM, drawing the way a device's UI does on a DRM card:
 * it becomes DRM master, sets a mode, and page-flips between dumb buffers at a steady rate.
 * Built static, like fbdraw, so the initramfs needs nothing else for it.
 *
 *   kmsdraw info [card=/dev/dri/card0]
 *   kmsdraw open [card=/dev/dri/card0]   opens the card read-only and keeps it until SIGTERM,
 *                                         master if it was the first opener (what a capture
 *                                         must not do)
 *   kmsdraw run [card=PATH] [format=XR24] [mode=WxH] [frames=N] [rate=30] [buffers=3]
 *               [realloc=0|1] [pattern=counter] [seed=S] [then=hold|exit]
 *               [cursor=X,Y] [cursor2=X,Y] [cursor_by=legacy|atomic]
 *               [outputs=NAME[,NAME]] [overlay=X,Y,W,H] [writeback=PATH]
 *
 * outputs= drives the connectors of those names (the kernel's: Virtual-1), each on a CRTC of its
 * own; the k-th (from 0) shows frames seed + 1000 k, seed + 1000 k + 1, ... Without it, the first
 * connected connector. SIGUSR1 switches the last of them off (no mode, no buffer), SIGUSR2 on
 * again with the frame it showed.
 *
 * run shows frames seed, seed+1, ... of the pattern (counter: each frame carries its seed, so a
 * reader can tell which frame it sees and check every pixel of it), one page flip each, `rate`
 * a second. realloc=1 makes a new buffer for every frame and removes the one it replaces once the
 * flip is done, as clients do that resize or reallocate; the kernel hands the freed fb id to the
 * next buffer. After `frames` frames (0: until SIGTERM) it holds the last one until SIGTERM
 * (then=hold) or exits (then=exit). Formats: fourcc codes XR24 AR24 XB24 AB24 BX24 RG24 BG24
 * RG16 BG16 (each needs the plane to scan it out). cursor=X,Y sets the test cursor of pattern.h
 * with the legacy cursor ioctl (DRM_IOCTL_MODE_CURSOR2, hotspot 5,3) at X,Y once the mode is set;
 * while it holds, SIGUSR1 moves it to cursor2=X,Y (DRM_IOCTL_MODE_CURSOR2, MOVE only), then back,
 * and so on. cursor_by=atomic does the same with atomic commits of the cursor plane (its FB_ID,
 * CRTC_ID, SRC_* and CRTC_* properties, then CRTC_X and CRTC_Y alone), as atomic UIs do.
 * overlay=X,Y,W,H shows the test overlay of pattern.h (W x H, premultiplied ARGB8888) on the CRTC's
 * first overlay plane at X,Y, set with one atomic commit before the first frame. writeback=PATH
 * reads back what the kernel itself composes of the CRTC's planes through the card's writeback
 * connector (vkms has one), once it holds and after each move of the cursor: the picture saved to
 * PATH as rows of XRGB8888 without padding, and a hash of each row printed. Lines it prints, each
 * flushed:
 *   kms: card=... connector=ID crtc=ID plane=ID mode=WxH format=XR24 formats=XR24,... buffers=N
 *   kms: running first_seed=S fb=ID
 *   kms: holding seed=S fb=ID frames=N        (then=hold, after the last frame)
 *   kms: cursor x=X y=Y                       (the cursor set or moved)
 *   kms: done seed=S frames=N                 (on the way out)
 *   kms: off output=NAME / kms: on output=NAME (after SIGUSR1 / SIGUSR2)
 *   kms: overlay plane=ID x=X y=Y w=W h=H
 *   wb N Y HASH                               (writeback N from 1: row Y's FNV-1a 64-bit hash of
 *                                              its pixels' red, green and blue, each to its top
 *                                              five bits as fbmirror serves them, in hex)
 *   kms: writeback n=N file=PATH width=W height=H (after the rows of writeback N)
 * Exit status: 0 done, 1 a failed call (named on stderr), 2 bad arguments.
 */
#include "pattern.h"

#include <drm.h>
#include <drm_fourcc.h>
#include <drm_mode.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#define MAX_BUFFERS 4

struct buffer {
    uint32_t handle, fb_id, pitch;
    uint64_t size;
    uint8_t* map;
};

struct format_info {
    const char* code;
    uint32_t fourcc;
    uint32_t bpp;
    struct fbm_format layout; /* channels in the little-endian pixel value */
    int padding_shift;        /* where a byte that is no colour lies in the value, or -1 */
};

static const struct format_info formats[] = {
    {"XR24", DRM_FORMAT_XRGB8888, 32, {32, {16, 8}, {8, 8}, {0, 8}}, 24},
    {"AR24", DRM_FORMAT_ARGB8888, 32, {32, {16, 8}, {8, 8}, {0, 8}}, 24},
    {"XB24", DRM_FORMAT_XBGR8888, 32, {32, {0, 8}, {8, 8}, {16, 8}}, 24},
    {"AB24", DRM_FORMAT_ABGR8888, 32, {32, {0, 8}, {8, 8}, {16, 8}}, 24},
    /* Scanned out by bochs, not served by fbmirror: its refusal. */
    {"BX24", DRM_FORMAT_BGRX8888, 32, {32, {8, 8}, {16, 8}, {24, 8}}, 0},
    {"RG24", DRM_FORMAT_RGB888, 24, {24, {16, 8}, {8, 8}, {0, 8}}, -1},
    {"BG24", DRM_FORMAT_BGR888, 24, {24, {0, 8}, {8, 8}, {16, 8}}, -1},
    {"RG16", DRM_FORMAT_RGB565, 16, {16, {11, 5}, {5, 6}, {0, 5}}, -1},
    {"BG16", DRM_FORMAT_BGR565, 16, {16, {0, 5}, {5, 6}, {11, 5}}, -1},
};

struct settings {
    const char* card;
    const struct format_info* format;
    uint32_t want_w, want_h; /* 0: the connector's preferred mode */
    uint32_t frames, rate, buffers, seed;
    int realloc_each;
    int hold;
    enum fbm_pattern pattern;
    int cursor, cursor_atomic;
    int32_t cursor_x[2], cursor_y[2];
    const char* outputs; /* comma-separated connector names, or NULL */
    int overlay;
    int32_t overlay_x, overlay_y;
    uint32_t overlay_w, overlay_h;
    const char* writeback; /* where the kernel's composition is saved, or NULL */
};

static volatile sig_atomic_t stop, move_cursor, switch_off, switch_on;

/* SIGUSR1 moves the cursor (cursor=) or switches an output off (outputs=), whichever is used. */
static void on_signal(int sig) {
    if (sig == SIGUSR1) {
        move_cursor = 1;
        switch_off = 1;
    } else if (sig == SIGUSR2) {
        switch_on = 1;
    } else {
        stop = 1;
    }
}

static void die(const char* what) {
    fprintf(stderr, "kmsdraw: %s: %s\n", what, strerror(errno));
    exit(1);
}

static void fail(const char* message) {
    fprintf(stderr, "kmsdraw: %s\n", message);
    exit(2);
}

static int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = ioctl(fd, request, arg);
    } while (r == -1 && (errno == EINTR || errno == EAGAIN));
    return r;
}

static void* table(size_t count, size_t size) {
    void* p = calloc(count ? count : 1, size);
    if (!p) fail("out of memory");
    return p;
}

static const char* fourcc_text(uint32_t f, char text[5]) {
    for (int i = 0; i < 4; ++i) text[i] = (char)((f >> (8 * i)) & 0x7f);
    text[4] = '\0';
    return text;
}

struct kms {
    int fd;
    uint32_t connector_id, crtc_id, crtc_index, plane_id;
    struct drm_mode_modeinfo mode;
    char formats[256];
    char name[32];
    uint32_t taken_crtcs; /* CRTCs (by index) the outputs found before drive: not this one's */
};

/* The kernel's connector names (drm_connector_enum_list), by DRM_MODE_CONNECTOR_* value. */
static const char* const connector_types[] = {
    "Unknown", "VGA", "DVI-I", "DVI-D", "DVI-A", "Composite", "SVIDEO", "LVDS", "Component",
    "DIN", "DP", "HDMI-A", "HDMI-B", "TV", "eDP", "Virtual", "DSI", "DPI", "Writeback", "SPI",
    "USB"};

/* The plane's "type" property: 1 is primary. */
static int plane_is_primary(int fd, uint32_t plane_id) {
    struct drm_mode_obj_get_properties props = {.obj_id = plane_id, .obj_type = DRM_MODE_OBJECT_PLANE};
    if (xioctl(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &props) != 0) die("OBJ_GETPROPERTIES");
    uint32_t* ids = table(props.count_props, sizeof *ids);
    uint64_t* values = table(props.count_props, sizeof *values);
    props.props_ptr = (uintptr_t)ids;
    props.prop_values_ptr = (uintptr_t)values;
    if (xioctl(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &props) != 0) die("OBJ_GETPROPERTIES");
    int primary = 0;
    for (uint32_t i = 0; i < props.count_props; ++i) {
        struct drm_mode_get_property prop = {.prop_id = ids[i]};
        if (xioctl(fd, DRM_IOCTL_MODE_GETPROPERTY, &prop) == 0 && strcmp(prop.name, "type") == 0) {
            primary = values[i] == 1;
        }
    }
    free(ids);
    free(values);
    return primary;
}

/* Finds a connected connector (named `wanted`, or the first), its mode, a CRTC for it that no
 * output found before has, and that CRTC's primary plane. */
static void find_output(struct kms* k, const struct settings* s, const char* wanted) {
    struct drm_set_client_cap cap = {DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1};
    if (xioctl(k->fd, DRM_IOCTL_SET_CLIENT_CAP, &cap) != 0) die("DRM_CLIENT_CAP_UNIVERSAL_PLANES");

    struct drm_mode_card_res res = {0};
    if (xioctl(k->fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0) die("GETRESOURCES");
    uint32_t* connectors = table(res.count_connectors, sizeof *connectors);
    uint32_t* crtcs = table(res.count_crtcs, sizeof *crtcs);
    uint32_t* encoders = table(res.count_encoders, sizeof *encoders);
    res.connector_id_ptr = (uintptr_t)connectors;
    res.crtc_id_ptr = (uintptr_t)crtcs;
    res.encoder_id_ptr = (uintptr_t)encoders;
    res.count_fbs = 0;
    if (xioctl(k->fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0) die("GETRESOURCES");

    k->connector_id = 0;
    for (uint32_t c = 0; c < res.count_connectors && !k->connector_id; ++c) {
        struct drm_mode_get_connector conn = {.connector_id = connectors[c]};
        if (xioctl(k->fd, DRM_IOCTL_MODE_GETCONNECTOR, &conn) != 0) die("GETCONNECTOR");
        char name[32];
        snprintf(name, sizeof name, "%s-%u",
                 conn.connector_type < sizeof connector_types / sizeof connector_types[0]
                     ? connector_types[conn.connector_type]
                     : "Unknown",
                 conn.connector_type_id);
        if (wanted && strcmp(name, wanted) != 0) continue;
        if (conn.connection != 1 || conn.count_modes == 0) continue;
        struct drm_mode_modeinfo* modes = table(conn.count_modes, sizeof *modes);
        uint32_t* conn_encoders = table(conn.count_encoders, sizeof *conn_encoders);
        const uint32_t count_modes = conn.count_modes, count_encoders = conn.count_encoders;
        conn.modes_ptr = (uintptr_t)modes;
        conn.encoders_ptr = (uintptr_t)conn_encoders;
        conn.count_props = 0;
        if (xioctl(k->fd, DRM_IOCTL_MODE_GETCONNECTOR, &conn) != 0) die("GETCONNECTOR");
        int chosen = -1;
        for (uint32_t m = 0; m < count_modes && m < conn.count_modes; ++m) {
            if (s->want_w) {
                if (modes[m].hdisplay == s->want_w && modes[m].vdisplay == s->want_h) {
                    chosen = (int)m;
                    break;
                }
            } else if (modes[m].type & DRM_MODE_TYPE_PREFERRED) {
                chosen = (int)m;
                break;
            }
        }
        if (chosen < 0 && !s->want_w) chosen = 0;
        if (chosen >= 0) {
            k->mode = modes[chosen];
            k->connector_id = connectors[c];
            snprintf(k->name, sizeof k->name, "%s", name);
            /* The first CRTC any of its encoders can drive. */
            uint32_t possible = 0;
            for (uint32_t e = 0; e < count_encoders && e < conn.count_encoders; ++e) {
                struct drm_mode_get_encoder enc = {.encoder_id = conn_encoders[e]};
                if (xioctl(k->fd, DRM_IOCTL_MODE_GETENCODER, &enc) == 0) possible |= enc.possible_crtcs;
            }
            for (uint32_t i = 0; i < res.count_crtcs; ++i) {
                if ((possible & (1u << i)) && !(k->taken_crtcs & (1u << i))) {
                    k->crtc_id = crtcs[i];
                    k->crtc_index = i;
                    break;
                }
            }
        }
        free(modes);
        free(conn_encoders);
    }
    if (!k->connector_id) {
        fail(wanted ? "the output named is not there, not connected, or lacks the mode"
                    : s->want_w ? "no connected connector has the mode asked for" : "no connected connector");
    }
    if (!k->crtc_id) fail("no CRTC for the connector");

    struct drm_mode_get_plane_res pres = {0};
    if (xioctl(k->fd, DRM_IOCTL_MODE_GETPLANERESOURCES, &pres) != 0) die("GETPLANERESOURCES");
    uint32_t* planes = table(pres.count_planes, sizeof *planes);
    pres.plane_id_ptr = (uintptr_t)planes;
    if (xioctl(k->fd, DRM_IOCTL_MODE_GETPLANERESOURCES, &pres) != 0) die("GETPLANERESOURCES");
    k->plane_id = 0;
    k->formats[0] = '\0';
    for (uint32_t p = 0; p < pres.count_planes && !k->plane_id; ++p) {
        struct drm_mode_get_plane plane = {.plane_id = planes[p]};
        if (xioctl(k->fd, DRM_IOCTL_MODE_GETPLANE, &plane) != 0) die("GETPLANE");
        if (!(plane.possible_crtcs & (1u << k->crtc_index)) || !plane_is_primary(k->fd, planes[p])) continue;
        k->plane_id = planes[p];
        uint32_t* fmts = table(plane.count_format_types, sizeof *fmts);
        const uint32_t count = plane.count_format_types;
        plane.format_type_ptr = (uintptr_t)fmts;
        if (xioctl(k->fd, DRM_IOCTL_MODE_GETPLANE, &plane) != 0) die("GETPLANE");
        for (uint32_t f = 0; f < count && f < plane.count_format_types; ++f) {
            char text[5];
            if (strlen(k->formats) + 6 >= sizeof k->formats) break;
            if (k->formats[0]) strcat(k->formats, ",");
            strcat(k->formats, fourcc_text(fmts[f], text));
        }
        free(fmts);
    }
    free(planes);
    free(connectors);
    free(crtcs);
    free(encoders);
}

/* A dumb buffer of w x h pixels of bpp bits, mapped; `of` names it in errors (" of the cursor"). */
static void create_dumb(struct kms* k, struct buffer* b, uint32_t w, uint32_t h, uint32_t bpp,
                        const char* of) {
    char what[64];
    struct drm_mode_create_dumb create = {.width = w, .height = h, .bpp = bpp};
    snprintf(what, sizeof what, "CREATE_DUMB%s", of);
    if (xioctl(k->fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0) die(what);
    b->handle = create.handle;
    b->pitch = create.pitch;
    b->size = create.size;
    struct drm_mode_map_dumb map = {.handle = b->handle};
    snprintf(what, sizeof what, "MAP_DUMB%s", of);
    if (xioctl(k->fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) die(what);
    void* p = mmap(NULL, b->size, PROT_READ | PROT_WRITE, MAP_SHARED, k->fd, (off_t)map.offset);
    snprintf(what, sizeof what, "mmap%s", of);
    if (p == MAP_FAILED) die(what);
    b->map = p;
}

/* A framebuffer of the whole of dumb buffer b, in `fourcc`; `what` is the error's text. */
static void add_fb(struct kms* k, struct buffer* b, uint32_t w, uint32_t h, uint32_t fourcc,
                   const char* what) {
    struct drm_mode_fb_cmd2 fb = {.width = w, .height = h, .pixel_format = fourcc};
    fb.handles[0] = b->handle;
    fb.pitches[0] = b->pitch;
    if (xioctl(k->fd, DRM_IOCTL_MODE_ADDFB2, &fb) != 0) die(what);
    b->fb_id = fb.fb_id;
}

static void create_buffer(struct kms* k, const struct settings* s, struct buffer* b) {
    create_dumb(k, b, k->mode.hdisplay, k->mode.vdisplay, s->format->bpp, "");
    add_fb(k, b, k->mode.hdisplay, k->mode.vdisplay, s->format->fourcc,
           "ADDFB2 (is the format scanned out?)");
}

static void destroy_buffer(struct kms* k, struct buffer* b) {
    if (!b->map) return;
    munmap(b->map, b->size);
    uint32_t id = b->fb_id;
    if (xioctl(k->fd, DRM_IOCTL_MODE_RMFB, &id) != 0) die("RMFB");
    struct drm_mode_destroy_dumb d = {.handle = b->handle};
    if (xioctl(k->fd, DRM_IOCTL_MODE_DESTROY_DUMB, &d) != 0) die("DESTROY_DUMB");
    memset(b, 0, sizeof *b);
}

/* One frame, drawn into a row buffer first so the frame memory is written once, in order. */
static void draw(const struct kms* k, const struct settings* s, struct buffer* b, uint32_t seed) {
    const uint32_t w = k->mode.hdisplay, h = k->mode.vdisplay, bpp = s->format->bpp / 8;
    uint8_t* row = table(w, 4);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t v = fbm_pack(&s->format->layout, fbm_pattern_rgb(s->pattern, seed, x, y, w, h));
            /* Junk in the byte that is no colour: a reader that takes it for one shows. */
            if (s->format->padding_shift >= 0) v |= 0xa5u << s->format->padding_shift;
            for (uint32_t i = 0; i < bpp; ++i) row[x * bpp + i] = (uint8_t)(v >> (8 * i));
        }
        memcpy(b->map + (size_t)y * b->pitch, row, (size_t)w * bpp);
    }
    free(row);
}

static void set_crtc(struct kms* k, const struct buffer* b) {
    struct drm_mode_crtc crtc = {.crtc_id = k->crtc_id, .fb_id = b->fb_id, .mode = k->mode,
                                 .mode_valid = 1, .count_connectors = 1,
                                 .set_connectors_ptr = (uintptr_t)&k->connector_id};
    if (xioctl(k->fd, DRM_IOCTL_MODE_SETCRTC, &crtc) != 0) die("SETCRTC");
}

static void flip_submit(struct kms* k, const struct buffer* b) {
    struct drm_mode_crtc_page_flip f = {.crtc_id = k->crtc_id, .fb_id = b->fb_id,
                                        .flags = DRM_MODE_PAGE_FLIP_EVENT};
    if (xioctl(k->fd, DRM_IOCTL_MODE_PAGE_FLIP, &f) != 0) die("PAGE_FLIP");
}

/* Waits for `count` flips' events on `fd`: once they come, the previous buffers are no longer
 * scanned out and may be drawn into or removed. */
static void wait_flips(int fd, int count) {
    while (count > 0) {
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) fail("no page-flip event within a second");
        char events[1024];
        const ssize_t n = read(fd, events, sizeof events);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die("read of the DRM events");
        for (ssize_t at = 0; at + (ssize_t)sizeof(struct drm_event) <= n;) {
            struct drm_event e;
            memcpy(&e, events + at, sizeof e);
            if (e.type == DRM_EVENT_FLIP_COMPLETE) --count;
            if (e.length == 0) break;
            at += e.length;
        }
    }
}

/* The id of property `name` of an object, or 0; its value in `value` when not NULL. */
static uint32_t object_property(int fd, uint32_t id, uint32_t type, const char* name, uint64_t* value) {
    struct drm_mode_obj_get_properties props = {.obj_id = id, .obj_type = type};
    if (xioctl(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &props) != 0) die("OBJ_GETPROPERTIES");
    uint32_t* ids = table(props.count_props, sizeof *ids);
    uint64_t* values = table(props.count_props, sizeof *values);
    props.props_ptr = (uintptr_t)ids;
    props.prop_values_ptr = (uintptr_t)values;
    if (xioctl(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &props) != 0) die("OBJ_GETPROPERTIES");
    uint32_t found = 0;
    for (uint32_t i = 0; i < props.count_props && !found; ++i) {
        struct drm_mode_get_property prop = {.prop_id = ids[i]};
        if (xioctl(fd, DRM_IOCTL_MODE_GETPROPERTY, &prop) == 0 && strcmp(prop.name, name) == 0) {
            found = ids[i];
            if (value) *value = values[i];
        }
    }
    free(ids);
    free(values);
    return found;
}

static void atomic_cap(struct kms* k) {
    struct drm_set_client_cap cap = {DRM_CLIENT_CAP_ATOMIC, 1};
    if (xioctl(k->fd, DRM_IOCTL_SET_CLIENT_CAP, &cap) != 0) die("DRM_CLIENT_CAP_ATOMIC");
}

static uint32_t plane_property(int fd, uint32_t plane_id, const char* name, uint64_t* value) {
    return object_property(fd, plane_id, DRM_MODE_OBJECT_PLANE, name, value);
}

/* The CRTC's first plane of a "type" (0 overlay, 2 cursor), for atomic commits. */
static uint32_t plane_of_type(struct kms* k, uint64_t want) {
    atomic_cap(k);
    struct drm_mode_get_plane_res pres = {0};
    if (xioctl(k->fd, DRM_IOCTL_MODE_GETPLANERESOURCES, &pres) != 0) die("GETPLANERESOURCES");
    uint32_t* planes = table(pres.count_planes, sizeof *planes);
    pres.plane_id_ptr = (uintptr_t)planes;
    if (xioctl(k->fd, DRM_IOCTL_MODE_GETPLANERESOURCES, &pres) != 0) die("GETPLANERESOURCES");
    uint32_t found = 0;
    for (uint32_t p = 0; p < pres.count_planes && !found; ++p) {
        struct drm_mode_get_plane plane = {.plane_id = planes[p]};
        if (xioctl(k->fd, DRM_IOCTL_MODE_GETPLANE, &plane) != 0) die("GETPLANE");
        if (!(plane.possible_crtcs & (1u << k->crtc_index))) continue;
        uint64_t type = 0;
        if (plane_property(k->fd, planes[p], "type", &type) && type == want) found = planes[p];
    }
    free(planes);
    if (!found) fail(want == 2 ? "no cursor plane for the CRTC" : "no overlay plane for the CRTC");
    return found;
}

/* One atomic commit of `count` properties of a plane. */
static void commit_plane(struct kms* k, uint32_t plane, const char* const* names, const uint64_t* values,
                          uint32_t count) {
    uint32_t ids[16];
    for (uint32_t i = 0; i < count; ++i) {
        ids[i] = plane_property(k->fd, plane, names[i], NULL);
        if (!ids[i]) fail("the plane lacks a property an atomic commit needs");
    }
    struct drm_mode_atomic commit = {.count_objs = 1, .objs_ptr = (uintptr_t)&plane,
                                     .count_props_ptr = (uintptr_t)&count, .props_ptr = (uintptr_t)ids,
                                     .prop_values_ptr = (uintptr_t)values};
    if (xioctl(k->fd, DRM_IOCTL_MODE_ATOMIC, &commit) != 0) die("ATOMIC commit of a plane");
}

/* A dumb buffer holding the test cursor of pattern.h, mapped (an ARGB8888 fb is the caller's). */
static void cursor_buffer(struct kms* k, struct buffer* b) {
    create_dumb(k, b, FBM_CURSOR_SIZE, FBM_CURSOR_SIZE, 32, " of the cursor");
    for (uint32_t y = 0; y < FBM_CURSOR_SIZE; ++y) {
        for (uint32_t x = 0; x < FBM_CURSOR_SIZE; ++x) {
            const uint32_t v = fbm_cursor_argb(x, y);
            memcpy(b->map + (size_t)y * b->pitch + x * 4, &v, 4);
        }
    }
}

/* The test cursor at position `at` of the two, set (with its buffer) or only moved. */
static void cursor(struct kms* k, const struct settings* s, struct buffer* b, int at) {
    struct drm_mode_cursor2 c = {.crtc_id = k->crtc_id, .x = s->cursor_x[at], .y = s->cursor_y[at]};
    c.flags = DRM_MODE_CURSOR_MOVE;
    static uint32_t plane;
    if (s->cursor_atomic) {
        const int first = !b->map;
        if (first) {
            plane = plane_of_type(k, 2);
            cursor_buffer(k, b);
            add_fb(k, b, FBM_CURSOR_SIZE, FBM_CURSOR_SIZE, DRM_FORMAT_ARGB8888,
                   "ADDFB2 of the cursor");
            static const char* const names[] = {"FB_ID", "CRTC_ID", "SRC_X", "SRC_Y", "SRC_W", "SRC_H",
                                                "CRTC_X", "CRTC_Y", "CRTC_W", "CRTC_H"};
            const uint64_t values[] = {b->fb_id, k->crtc_id, 0, 0, FBM_CURSOR_SIZE << 16,
                                       FBM_CURSOR_SIZE << 16, (uint64_t)(int64_t)c.x, (uint64_t)(int64_t)c.y,
                                       FBM_CURSOR_SIZE, FBM_CURSOR_SIZE};
            commit_plane(k, plane, names, values, 10);
        } else {
            static const char* const names[] = {"CRTC_X", "CRTC_Y"};
            const uint64_t values[] = {(uint64_t)(int64_t)c.x, (uint64_t)(int64_t)c.y};
            commit_plane(k, plane, names, values, 2);
        }
        printf("kms: cursor x=%d y=%d\n", c.x, c.y);
        fflush(stdout);
        return;
    }
    if (!b->map) {
        cursor_buffer(k, b);
        c.flags |= DRM_MODE_CURSOR_BO;
        c.handle = b->handle;
        c.width = FBM_CURSOR_SIZE;
        c.height = FBM_CURSOR_SIZE;
        /* The hotspot is for a host's own pointer: the image's corner is still at x, y. */
        c.hot_x = 5;
        c.hot_y = 3;
    }
    if (xioctl(k->fd, DRM_IOCTL_MODE_CURSOR2, &c) != 0) die("CURSOR2");
    printf("kms: cursor x=%d y=%d\n", c.x, c.y);
    fflush(stdout);
}

/* The test overlay on the CRTC's first overlay plane. */
static void overlay(struct kms* k, const struct settings* s, struct buffer* b) {
    const uint32_t plane = plane_of_type(k, 0);
    create_dumb(k, b, s->overlay_w, s->overlay_h, 32, " of the overlay");
    add_fb(k, b, s->overlay_w, s->overlay_h, DRM_FORMAT_ARGB8888, "ADDFB2 of the overlay");
    for (uint32_t y = 0; y < s->overlay_h; ++y) {
        for (uint32_t x = 0; x < s->overlay_w; ++x) {
            const uint32_t v = fbm_overlay_argb(x, y);
            memcpy(b->map + (size_t)y * b->pitch + x * 4, &v, 4);
        }
    }
    static const char* const names[] = {"FB_ID", "CRTC_ID", "SRC_X", "SRC_Y", "SRC_W", "SRC_H",
                                        "CRTC_X", "CRTC_Y", "CRTC_W", "CRTC_H"};
    const uint64_t values[] = {b->fb_id, k->crtc_id, 0, 0, (uint64_t)s->overlay_w << 16,
                               (uint64_t)s->overlay_h << 16, (uint64_t)(int64_t)s->overlay_x,
                               (uint64_t)(int64_t)s->overlay_y, s->overlay_w, s->overlay_h};
    commit_plane(k, plane, names, values, 10);
    printf("kms: overlay plane=%u x=%d y=%d w=%u h=%u\n", plane, s->overlay_x, s->overlay_y,
           s->overlay_w, s->overlay_h);
    fflush(stdout);
}

/* Writeback `n` of the CRTC: the card's writeback connector attached to it with a buffer of the
 * mode's size, the commit's out-fence awaited (it signals once the kernel has composed the planes
 * into the buffer), then the buffer saved and its rows' hashes printed. */
static void writeback(struct kms* k, const struct settings* s, uint32_t n) {
    static struct buffer b;
    static uint32_t connector;
    if (!connector) {
        atomic_cap(k);
        struct drm_set_client_cap cap = {DRM_CLIENT_CAP_WRITEBACK_CONNECTORS, 1};
        if (xioctl(k->fd, DRM_IOCTL_SET_CLIENT_CAP, &cap) != 0) die("DRM_CLIENT_CAP_WRITEBACK_CONNECTORS");
        struct drm_mode_card_res res = {0};
        if (xioctl(k->fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0) die("GETRESOURCES");
        uint32_t* connectors = table(res.count_connectors, sizeof *connectors);
        res.connector_id_ptr = (uintptr_t)connectors;
        res.count_crtcs = res.count_encoders = res.count_fbs = 0;
        if (xioctl(k->fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0) die("GETRESOURCES");
        for (uint32_t c = 0; c < res.count_connectors && !connector; ++c) {
            struct drm_mode_get_connector conn = {.connector_id = connectors[c]};
            if (xioctl(k->fd, DRM_IOCTL_MODE_GETCONNECTOR, &conn) != 0) die("GETCONNECTOR");
            if (conn.connector_type == DRM_MODE_CONNECTOR_WRITEBACK) connector = connectors[c];
        }
        free(connectors);
        if (!connector) fail("no writeback connector on the card");
        struct settings xrgb = *s;
        xrgb.format = &formats[0];
        create_buffer(k, &xrgb, &b);
    }
    static const char* const names[] = {"CRTC_ID", "WRITEBACK_FB_ID", "WRITEBACK_OUT_FENCE_PTR"};
    int32_t fence = -1;
    uint32_t ids[3];
    const uint64_t values[] = {k->crtc_id, b.fb_id, (uintptr_t)&fence};
    for (uint32_t i = 0; i < 3; ++i) {
        ids[i] = object_property(k->fd, connector, DRM_MODE_OBJECT_CONNECTOR, names[i], NULL);
        if (!ids[i]) fail("the writeback connector lacks a property a writeback needs");
    }
    uint32_t count = 3;
    /* Attaching the connector to the CRTC the first time is a change of its outputs. */
    struct drm_mode_atomic commit = {.flags = DRM_MODE_ATOMIC_ALLOW_MODESET, .count_objs = 1,
                                     .objs_ptr = (uintptr_t)&connector, .count_props_ptr = (uintptr_t)&count,
                                     .props_ptr = (uintptr_t)ids, .prop_values_ptr = (uintptr_t)values};
    if (xioctl(k->fd, DRM_IOCTL_MODE_ATOMIC, &commit) != 0) die("ATOMIC commit of the writeback");
    if (fence < 0) fail("the writeback commit gave no out-fence");
    for (;;) {
        struct pollfd p = {fence, POLLIN, 0};
        const int ready = poll(&p, 1, 30000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) fail("the writeback's fence did not signal within 30 s");
        break;
    }
    close(fence);
    const uint32_t w = k->mode.hdisplay, h = k->mode.vdisplay;
    FILE* out = fopen(s->writeback, "wb");
    if (!out) die(s->writeback);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = b.map + (size_t)y * b.pitch;
        if (fwrite(row, 4, w, out) != w) die(s->writeback);
        uint64_t hash = 0xcbf29ce484222325ull;
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t rgb[3] = {(uint8_t)(row[x * 4 + 2] >> 3), (uint8_t)(row[x * 4 + 1] >> 3),
                                    (uint8_t)(row[x * 4] >> 3)};
            for (int i = 0; i < 3; ++i) hash = (hash ^ rgb[i]) * 0x100000001b3ull;
        }
        printf("wb %u %u %016llx\n", n, y, (unsigned long long)hash);
    }
    if (fclose(out) != 0) die(s->writeback);
    printf("kms: writeback n=%u file=%s width=%u height=%u\n", n, s->writeback, w, h);
    fflush(stdout);
}

static void set_off(struct kms* k) {
    struct drm_mode_crtc crtc = {.crtc_id = k->crtc_id};
    if (xioctl(k->fd, DRM_IOCTL_MODE_SETCRTC, &crtc) != 0) die("SETCRTC (off)");
}

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void sleep_until(double when) {
    const double left = when - now_s();
    if (left <= 0) return;
    struct timespec t = {(time_t)left, (long)((left - (double)(time_t)left) * 1e9)};
    nanosleep(&t, NULL); /* a signal ends it early, which is what SIGTERM wants */
}

static void open_card(struct kms* k, const char* path) {
    memset(k, 0, sizeof *k);
    k->fd = open(path, O_RDWR | O_CLOEXEC);
    if (k->fd < 0) die(path);
}

#define MAX_OUTPUTS 2

/* Handles SIGUSR1 and SIGUSR2: the last output off or on again. */
static void switch_last(struct kms* heads, uint32_t count, struct buffer (*buffers)[MAX_BUFFERS],
                        const uint32_t* front, int* off) {
    struct kms* last = &heads[count - 1];
    if (switch_off && !*off) {
        set_off(last);
        *off = 1;
        printf("kms: off output=%s\n", last->name);
        fflush(stdout);
    }
    switch_off = 0;
    if (switch_on && *off) {
        set_crtc(last, &buffers[count - 1][front[count - 1]]);
        *off = 0;
        printf("kms: on output=%s\n", last->name);
        fflush(stdout);
    }
    switch_on = 0;
}

static void run(const struct settings* s) {
    struct kms heads[MAX_OUTPUTS];
    uint32_t outputs = 0;
    open_card(&heads[0], s->card);
    /* Master already when first to open the card; otherwise ask (root may, if none is held). */
    if (xioctl(heads[0].fd, DRM_IOCTL_SET_MASTER, NULL) != 0) die("SET_MASTER");
    char names[128] = "";
    if (s->outputs) snprintf(names, sizeof names, "%s", s->outputs);
    char* save = NULL;
    char* name = s->outputs ? strtok_r(names, ",", &save) : NULL;
    uint32_t taken = 0;
    do {
        if (outputs == MAX_OUTPUTS) fail("outputs= takes two names at most");
        struct kms* k = &heads[outputs];
        if (outputs > 0) {
            memset(k, 0, sizeof *k);
            k->fd = heads[0].fd;
        }
        k->taken_crtcs = taken;
        find_output(k, s, name);
        taken |= 1u << k->crtc_index;
        ++outputs;
        name = s->outputs ? strtok_r(NULL, ",", &save) : NULL;
    } while (name);
    const uint32_t count = s->realloc_each ? 2 : s->buffers;
    for (uint32_t h = 0; h < outputs; ++h) {
        const struct kms* k = &heads[h];
        printf("kms: card=%s connector=%u output=%s crtc=%u plane=%u mode=%ux%u format=%s formats=%s buffers=%u%s\n",
               s->card, k->connector_id, k->name, k->crtc_id, k->plane_id, k->mode.hdisplay,
               k->mode.vdisplay, s->format->code, k->formats, count, s->realloc_each ? " realloc" : "");
    }
    fflush(stdout);
    struct buffer cursor_buffer;
    memset(&cursor_buffer, 0, sizeof cursor_buffer);
    int cursor_at = 0;
    if (s->cursor) cursor(&heads[0], s, &cursor_buffer, cursor_at);

    struct buffer buffers[MAX_OUTPUTS][MAX_BUFFERS];
    memset(buffers, 0, sizeof buffers);
    uint32_t front[MAX_OUTPUTS] = {0}, seed = s->seed;
    for (uint32_t h = 0; h < outputs; ++h) {
        if (s->realloc_each) {
            create_buffer(&heads[h], s, &buffers[h][0]);
        } else {
            for (uint32_t i = 0; i < count; ++i) create_buffer(&heads[h], s, &buffers[h][i]);
        }
        draw(&heads[h], s, &buffers[h][0], seed + 1000 * h);
        set_crtc(&heads[h], &buffers[h][0]);
    }
    struct buffer overlay_buffer;
    memset(&overlay_buffer, 0, sizeof overlay_buffer);
    if (s->overlay) overlay(&heads[0], s, &overlay_buffer);
    printf("kms: running first_seed=%u fb=%u\n", seed, buffers[0][0].fb_id);
    fflush(stdout);

    int off = 0;
    uint32_t shown = 1;
    const double period = 1.0 / (s->rate ? s->rate : 30);
    double next = now_s() + period;
    while (!stop && (s->frames == 0 || shown < s->frames)) {
        uint32_t back[MAX_OUTPUTS];
        for (uint32_t h = 0; h < outputs; ++h) {
            back[h] = (front[h] + 1) % count;
            if (s->realloc_each) create_buffer(&heads[h], s, &buffers[h][back[h]]);
            draw(&heads[h], s, &buffers[h][back[h]], seed + 1 + 1000 * h);
        }
        sleep_until(next);
        /* Late (a slow draw): the next flip a whole period after this one, never a burst of flips
         * to catch up, which would show frames for less than a period. */
        {
            const double now = now_s();
            next = (now > next ? now : next) + period;
        }
        if (stop) break;
        if (s->outputs) switch_last(heads, outputs, buffers, front, &off);
        int flips = 0;
        for (uint32_t h = 0; h < outputs; ++h) {
            if (off && h == outputs - 1) continue;
            flip_submit(&heads[h], &buffers[h][back[h]]);
            ++flips;
        }
        wait_flips(heads[0].fd, flips);
        for (uint32_t h = 0; h < outputs; ++h) {
            if (off && h == outputs - 1) {
                if (s->realloc_each) destroy_buffer(&heads[h], &buffers[h][back[h]]);
                continue;
            }
            if (s->realloc_each) destroy_buffer(&heads[h], &buffers[h][front[h]]);
            front[h] = back[h];
        }
        ++seed;
        ++shown;
    }
    if (!stop && s->hold) {
        printf("kms: holding seed=%u fb=%u frames=%u\n", seed, buffers[0][front[0]].fb_id, shown);
        fflush(stdout);
        uint32_t writebacks = 0;
        if (s->writeback) writeback(&heads[0], s, ++writebacks);
        while (!stop) {
            if (s->outputs) switch_last(heads, outputs, buffers, front, &off);
            if (move_cursor && s->cursor) {
                cursor_at ^= 1;
                cursor(&heads[0], s, &cursor_buffer, cursor_at);
                if (s->writeback) writeback(&heads[0], s, ++writebacks);
            }
            move_cursor = 0;
            if (!s->outputs) switch_off = switch_on = 0;
            /* A short sleep, not pause(): a signal between the check and the wait is not lost. */
            if (!stop && !switch_off && !switch_on) sleep_until(now_s() + 0.05);
        }
    }
    printf("kms: done seed=%u frames=%u\n", seed, shown);
    fflush(stdout);
    /* Closing the card removes its framebuffers: the plane shows nothing until the console or
     * the next client comes back. */
}

static void info(const char* path) {
    struct kms k;
    open_card(&k, path);
    struct settings s = {.card = path};
    find_output(&k, &s, NULL);
    struct drm_mode_crtc crtc = {.crtc_id = k.crtc_id};
    if (xioctl(k.fd, DRM_IOCTL_MODE_GETCRTC, &crtc) != 0) die("GETCRTC");
    struct drm_mode_get_plane plane = {.plane_id = k.plane_id};
    if (xioctl(k.fd, DRM_IOCTL_MODE_GETPLANE, &plane) != 0) die("GETPLANE");
    printf("kms: card=%s connector=%u crtc=%u plane=%u preferred=%ux%u formats=%s crtc_fb=%u plane_fb=%u crtc_mode=%ux%u\n",
           path, k.connector_id, k.crtc_id, k.plane_id, k.mode.hdisplay, k.mode.vdisplay,
           k.formats, crtc.fb_id, plane.fb_id, crtc.mode_valid ? crtc.mode.hdisplay : 0,
           crtc.mode_valid ? crtc.mode.vdisplay : 0);
}

static uint32_t number(const char* text) {
    char* end = NULL;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > 0xffffffffu) {
        fprintf(stderr, "kmsdraw: not a number: '%s'\n", text);
        exit(2);
    }
    return (uint32_t)v;
}

int main(int argc, char** argv) {
    if (argc < 2) fail("usage: kmsdraw info|open|run [key=value...]");
    struct settings s = {.card = "/dev/dri/card0", .format = &formats[0], .frames = 0, .rate = 30,
                         .buffers = 3, .seed = 1, .hold = 1, .pattern = fbm_pattern_counter};
    for (int i = 2; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = strchr(a, '=');
        if (!v) fail("arguments are key=value");
        ++v;
        if (strncmp(a, "card=", 5) == 0) {
            s.card = v;
        } else if (strncmp(a, "format=", 7) == 0) {
            s.format = NULL;
            for (size_t f = 0; f < sizeof formats / sizeof formats[0]; ++f) {
                if (strcmp(formats[f].code, v) == 0) s.format = &formats[f];
            }
            if (!s.format) fail("unknown format");
        } else if (strncmp(a, "mode=", 5) == 0) {
            if (sscanf(v, "%ux%u", &s.want_w, &s.want_h) != 2) fail("mode= takes WxH");
        } else if (strncmp(a, "frames=", 7) == 0) {
            s.frames = number(v);
        } else if (strncmp(a, "rate=", 5) == 0) {
            s.rate = number(v);
        } else if (strncmp(a, "buffers=", 8) == 0) {
            s.buffers = number(v);
            if (s.buffers < 2 || s.buffers > MAX_BUFFERS) fail("buffers= takes 2 to 4");
        } else if (strncmp(a, "realloc=", 8) == 0) {
            s.realloc_each = number(v) != 0;
        } else if (strncmp(a, "seed=", 5) == 0) {
            s.seed = number(v);
        } else if (strncmp(a, "pattern=", 8) == 0) {
            const int p = fbm_pattern_from_name(v);
            if (p < 0) fail("unknown pattern");
            s.pattern = (enum fbm_pattern)p;
        } else if (strncmp(a, "cursor=", 7) == 0 || strncmp(a, "cursor2=", 8) == 0) {
            const int at = a[6] == '2';
            if (sscanf(v, "%d,%d", &s.cursor_x[at], &s.cursor_y[at]) != 2) fail("cursor= takes X,Y");
            if (!at) s.cursor = 1;
        } else if (strncmp(a, "cursor_by=", 10) == 0) {
            if (strcmp(v, "atomic") == 0) {
                s.cursor_atomic = 1;
            } else if (strcmp(v, "legacy") != 0) {
                fail("cursor_by= takes legacy or atomic");
            }
        } else if (strncmp(a, "overlay=", 8) == 0) {
            if (sscanf(v, "%d,%d,%u,%u", &s.overlay_x, &s.overlay_y, &s.overlay_w, &s.overlay_h) != 4 ||
                s.overlay_w == 0 || s.overlay_h == 0) {
                fail("overlay= takes X,Y,W,H");
            }
            s.overlay = 1;
        } else if (strncmp(a, "writeback=", 10) == 0) {
            s.writeback = v;
        } else if (strncmp(a, "outputs=", 8) == 0) {
            s.outputs = v;
        } else if (strncmp(a, "then=", 5) == 0) {
            if (strcmp(v, "hold") == 0) {
                s.hold = 1;
            } else if (strcmp(v, "exit") == 0) {
                s.hold = 0;
            } else {
                fail("then= takes hold or exit");
            }
        } else {
            fail("unknown argument");
        }
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGUSR1, &sa, NULL);
    sigaction(SIGUSR2, &sa, NULL);
    if (strcmp(argv[1], "info") == 0) {
        info(s.card);
    } else if (strcmp(argv[1], "open") == 0) {
        const int fd = open(s.card, O_RDONLY | O_CLOEXEC);
        if (fd < 0) die(s.card);
        printf("kms: open card=%s\n", s.card);
        fflush(stdout);
        while (!stop) pause();
    } else if (strcmp(argv[1], "run") == 0) {
        run(&s);
    } else {
        fail("usage: kmsdraw info|open|run [key=value...]");
    }
    return 0;
}
