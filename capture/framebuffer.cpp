/*
 * Turns the mode a framebuffer driver reports into a checked layout, maps the frame memory and
 * hands out views of the visible page. The calls go in order: open() queries the driver, map()
 * checks, maps and loads the colours, then refresh() and view() alternate for each pass. The mode,
 * the fixed info and the mapping are shared state that must agree, because view() does its pointer
 * arithmetic unchecked. New offsets or modes therefore pass the range checks before refresh()
 * stores them.
 */
#include "capture/framebuffer.hpp"
#include "capture/checked_size.hpp"
#include "capture/indexed_pixels.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace fbmirror {

namespace {

const std::string refusal = "fbmirror: unsupported framebuffer: ";

std::string num(uint64_t value) {
    return std::to_string(value);
}

// Depths below 8 give 0 here, since the shift drops the fraction; layout_of() replaces that with 1
// for indexed frames.
uint32_t bytes_per_pixel(const fb_var_screeninfo& var) {
    return var.bits_per_pixel >> 3;
}

// Depths whose pixels are values looked up in a table, several to a byte below 8.
bool indexed_depth(uint32_t bits_per_pixel) {
    return bits_per_pixel == 1 || bits_per_pixel == 2 || bits_per_pixel == 4 ||
           bits_per_pixel == 8;
}

bool indexed(const fb_var_screeninfo& var) {
    return indexed_depth(var.bits_per_pixel);
}

// Bytes `pixels` pixels of the mode take, rounded up to whole bytes.
uint64_t pixel_bytes(uint64_t pixels, const fb_var_screeninfo& var) {
    // The 64-bit product keeps large virtual widths from wrapping. 13 pixels at 1 bit take (13 +
    // 7) / 8 = 2 bytes.
    return (pixels * var.bits_per_pixel + 7) / 8;
}

// A grey true-colour panel may leave its channels empty: its value is the grey level.
bool grey_without_channels(const fb_var_screeninfo& var) {
    return var.grayscale == 1 && var.red.length == 0 && var.green.length == 0 &&
           var.blue.length == 0;
}

std::optional<std::string> unsupported_channel(const char* name, const fb_bitfield& field,
                                               uint32_t bits_per_pixel) {
    const std::string what = std::string(name) + ".offset=" + num(field.offset) + ", " + name +
                             ".length=" + num(field.length);
    // An empty channel is refused here, so a grey frame without channels has to be let through
    // before this is called.
    if (field.length == 0 || field.length > 8) {
        return refusal + what + " (channels of 1 to 8 bits are served)";
    }
    // Widened first, so a huge offset cannot wrap to a small sum. Red at offset 11 with length 5
    // ends at 16 and just fits a 16-bit pixel.
    if (uint64_t{field.offset} + field.length > bits_per_pixel) {
        return refusal + what + " (the channel lies outside a " + num(bits_per_pixel) +
               "-bit pixel)";
    }
    return std::nullopt;
}

// A failed call in the form perror() gives it: the call's name, a colon, the system's text.
display_error system_error(const char* call) {
    // Reads errno, so it has to be called straight after the failed call, before another one can
    // overwrite it.
    return display_error(std::string(call) + ": " + std::strerror(errno));
}

}  // namespace

uint64_t row_stride(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix) {
    if (fix.line_length != 0) {
        return fix.line_length;
    }
    // The wider of the two widths counts, so a virtual width reported smaller than the visible one
    // cannot shorten the row.
    return pixel_bytes(std::max(var.xres_virtual, var.xres), var);
}

uint64_t reachable_bytes(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix) {
    const uint64_t rows = std::max(var.yres_virtual, var.yres);
    const auto bytes = mul_add(row_stride(var, fix), rows, 0);
    // A product that cannot be computed counts as UINT64_MAX, which leaves smem_len as the result.
    // With 7680-byte rows, 2160 virtual rows ask for 16588800 bytes, but a driver reporting
    // 8294400 limits the result to that.
    return std::min<uint64_t>(bytes.value_or(UINT64_MAX), fix.smem_len);
}

// Needs yres of at least 1, because the last row's number is yoffset + yres - 1.
// unsupported_reason() passes the size about to be mapped, refresh() the size already mapped.
std::optional<std::string> page_outside(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix,
                                        uint64_t mapped) {
    const uint64_t stride = row_stride(var, fix);
    // view() can only step to a whole byte, and the scan takes the first pixel from that byte's
    // first slot. At 1 bit per pixel xoffset=8 passes and xoffset=4 is refused.
    if (uint64_t{var.xoffset} * var.bits_per_pixel % 8 != 0) {
        return refusal + "xoffset=" + num(var.xoffset) + " at bits_per_pixel=" +
               num(var.bits_per_pixel) + " does not start on a byte";
    }
    const auto row_end = std::optional<uint64_t>(pixel_bytes(uint64_t{var.xoffset} + var.xres, var));
    if (!row_end || *row_end > stride) {
        return refusal + "xoffset=" + num(var.xoffset) + " with xres=" + num(var.xres) +
               " does not fit in a row of line_length=" + num(stride) + " bytes";
    }
    // The page ends with the last visible pixel of its last row.
    const auto page_end = mul_add(uint64_t{var.yoffset} + var.yres - 1, stride, *row_end);
    // With yoffset=1080, yres=1080 and full rows of 7680 bytes the end is 2159 * 7680 + 7680 =
    // 16588800, which a mapping of exactly that size still holds.
    if (!page_end || *page_end > mapped) {
        return refusal + "the visible page at yoffset=" + num(var.yoffset) + " (" + num(var.yres) +
               " rows of " + num(stride) + " bytes) does not fit in the " + num(mapped) +
               " bytes of frame memory (smem_len=" + num(fix.smem_len) + ")";
    }
    return std::nullopt;
}

// The order of the checks matters: depth and size are settled before page_outside() calculates
// with them, so that call comes last. The first failing check supplies the message.
std::optional<std::string> unsupported_reason(const fb_var_screeninfo& var,
                                              const fb_fix_screeninfo& fix) {
    if (fix.type != FB_TYPE_PACKED_PIXELS) {
        return refusal + "type=" + num(fix.type) +
               " (only packed-pixel frames are served, not planar, text or FOURCC ones)";
    }
    if (var.grayscale > 1) {
        return refusal + "grayscale=" + num(var.grayscale) + " (FOURCC formats are not served)";
    }
    const uint32_t bpp = var.bits_per_pixel;
    const std::string depth = "visual=" + num(fix.visual) + " with bits_per_pixel=" + num(bpp);
    switch (fix.visual) {
        case FB_VISUAL_MONO01:
        case FB_VISUAL_MONO10:
            if (bpp != 1) {
                return refusal + depth + " (monochrome frames are served at 1 bit per pixel)";
            }
            break;
        case FB_VISUAL_PSEUDOCOLOR:
        case FB_VISUAL_STATIC_PSEUDOCOLOR:
            if (!indexed_depth(bpp)) {
                return refusal + depth +
                       " (pseudo-colour frames are served at 1, 2, 4 and 8 bits per pixel)";
            }
            break;
        case FB_VISUAL_TRUECOLOR:
        case FB_VISUAL_DIRECTCOLOR:
            if (!indexed_depth(bpp) && bpp != 16 && bpp != 24 && bpp != 32) {
                return refusal + "bits_per_pixel=" + num(bpp) +
                       " (1, 2, 4, 8, 16, 24 and 32 bits per pixel are served)";
            }
            // Grey levels are served through the colour table, which exists for indexed depths
            // only.
            if (var.grayscale == 1 && !indexed_depth(bpp)) {
                return refusal + "grayscale=1 at bits_per_pixel=" + num(bpp) +
                       " (grey frames are served at 1, 2, 4 and 8 bits per pixel)";
            }
            // Leaves the switch, not the function, so the size and memory checks still run. The
            // channel checks would refuse the zero lengths, while fixed_colours() reads the whole
            // value as the level.
            if (grey_without_channels(var)) break;
            for (const auto& [name, field] : {std::pair{"red", var.red},
                                              std::pair{"green", var.green},
                                              std::pair{"blue", var.blue}}) {
                if (auto reason = unsupported_channel(name, field, bpp)) {
                    return reason;
                }
            }
            break;
        default:
            return refusal + "visual=" + num(fix.visual) +
                   " (served are monochrome, pseudo-colour, true-colour and direct-colour "
                   "frames)";
    }
    // A zero yres would break the last-row arithmetic in page_outside(), and larger sides would
    // reach the dirty box's sentinel.
    for (const auto& [name, value] : {std::pair{"xres", var.xres}, std::pair{"yres", var.yres}}) {
        if (value == 0) {
            return refusal + name + "=0 (the frame is empty)";
        }
        if (value > max_frame_side) {
            return refusal + name + "=" + num(value) + " (at most " + num(max_frame_side) +
                   " pixels are served)";
        }
    }
    // Tested separately so the message names the cause; otherwise the page would merely be
    // reported as not fitting in 0 bytes.
    if (fix.smem_len == 0) {
        return refusal + "smem_len=0 (the driver reports no frame memory)";
    }
    // Measured against the same figure map_memory() maps, so an accepted page lies inside the
    // mapping.
    return page_outside(var, fix, reachable_bytes(var, fix));
}

// The colour pointer stays null here; view() fills it in, because the table belongs to the
// framebuffer object.
frame_layout layout_of(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix) {
    frame_layout layout{var.xres,
                        var.yres,
                        bytes_per_pixel(var),
                        static_cast<size_t>(row_stride(var, fix)),
                        {var.red.offset, var.red.length},
                        {var.green.offset, var.green.length},
                        {var.blue.offset, var.blue.length}};
    if (indexed(var)) {
        layout.format = pixel_format::indexed;
        layout.bytes_per_pixel = 1;
        layout.bits_per_pixel = var.bits_per_pixel;
        layout.leftmost_high = leftmost_pixel_high();
    }
    return layout;
}

bool leftmost_pixel_high() {
    // The kernel's drawing code puts the leftmost pixel of a word at its first position in the
    // machine's byte order (FB_LEFT_POS): the most significant bits on a big-endian machine.
    return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
}

// An empty result has two meanings, a deeper mode or one with a colour map, and read_colours()
// tells them apart by testing the depth again.
std::optional<colour_table> fixed_colours(const fb_var_screeninfo& var,
                                          const fb_fix_screeninfo& fix) {
    if (!indexed(var)) return std::nullopt;
    switch (fix.visual) {
        case FB_VISUAL_MONO01:
            return mono_colours(true);
        case FB_VISUAL_MONO10:
            return mono_colours(false);
        case FB_VISUAL_PSEUDOCOLOR:
        case FB_VISUAL_STATIC_PSEUDOCOLOR:
            return std::nullopt;
        default:
            break;
    }
    if (grey_without_channels(var)) {
        // The whole value is one level used for all three channels: at 4 bits, 15 becomes 31 and 8
        // becomes (8 * 31 + 7) / 15 = 17.
        const channel level{0, var.bits_per_pixel};
        return channel_colours(level, level, level);
    }
    return channel_colours({var.red.offset, var.red.length}, {var.green.offset, var.green.length},
                           {var.blue.offset, var.blue.length});
}

// The offsets are left out because refresh() treats them as a page move. The virtual sizes count
// since the row stride and the mapped size can depend on them.
bool same_mode(const fb_var_screeninfo& before, const fb_var_screeninfo& now) {
    auto same_field = [](const fb_bitfield& a, const fb_bitfield& b) {
        return a.offset == b.offset && a.length == b.length;
    };
    return before.xres == now.xres && before.yres == now.yres &&
           before.xres_virtual == now.xres_virtual && before.yres_virtual == now.yres_virtual &&
           before.bits_per_pixel == now.bits_per_pixel && before.grayscale == now.grayscale &&
           same_field(before.red, now.red) && same_field(before.green, now.green) &&
           same_field(before.blue, now.blue);
}

// The object owns the descriptor from the start, so a throw after a failed query closes it.
// Nothing is mapped yet: map() must succeed before view() is used.
std::unique_ptr<framebuffer> framebuffer::open(const char* path) {
    std::unique_ptr<framebuffer> fb(new framebuffer);
    // open(), not openat(): test doubles of the device intercept the plain call.
    fb->fd_.reset(::open(path, O_RDONLY));
    if (!fb->fd_.valid()) throw system_error("open");
    // The second query is skipped when the first fails, so errno still belongs to the call that
    // failed.
    if (::ioctl(fb->fd_.get(), FBIOGET_VSCREENINFO, &fb->var_) != 0 ||
        ::ioctl(fb->fd_.get(), FBIOGET_FSCREENINFO, &fb->fix_) != 0) {
        throw system_error("ioctl");
    }
    return fb;
}

std::string framebuffer::geometry_line() const {
    const fb_var_screeninfo& v = var_;
    char line[160];
    // Seven numbers of at most 11 characters and 50 characters of labels make 127, so the line
    // fits with its terminator.
    std::snprintf(line, sizeof line,
                  "xres=%d, yres=%d, xresv=%d, yresv=%d, xoffs=%d, yoffs=%d, bpp=%d", v.xres,
                  v.yres, v.xres_virtual, v.yres_virtual, v.xoffset, v.yoffset, v.bits_per_pixel);
    return line;
}

void framebuffer::map() {
    if (const auto reason = unsupported_reason(var_, fix_)) throw display_error(*reason);
    map_memory();
    read_colours();
}

void framebuffer::read_colours() {
    // Cleared first, so a change from a pseudo-colour mode to a fixed one stops the repeated
    // reading.
    read_map_each_pass_ = false;
    if (const auto table = fixed_colours(var_, fix_)) {
        colours_ = *table;
        return;
    }
    // Deeper modes keep whatever the table held; view() does not hand it out for them.
    if (!indexed(var_)) return;
    // 4 bits give 16 entries and 8 bits give 256, the most the arrays below hold.
    const size_t count = size_t{1} << var_.bits_per_pixel;
    uint16_t red[256], green[256], blue[256];
    fb_cmap map{};
    map.start = 0;
    map.len = static_cast<uint32_t>(count);
    map.red = red;
    map.green = green;
    map.blue = blue;
    if (::ioctl(fd_.get(), FBIOGETCMAP, &map) != 0) {
        // A fixed grey map the driver does not report is the grey ramp its depth holds.
        if (fix_.visual == FB_VISUAL_STATIC_PSEUDOCOLOR && var_.grayscale == 1) {
            const channel level{0, var_.bits_per_pixel};
            colours_ = channel_colours(level, level, level);
            return;
        }
        throw system_error("FBIOGETCMAP");
    }
    colours_ = map_colours(red, green, blue, count, var_.grayscale == 1);
    // A program may load another map at any time; a static one stays as the driver set it.
    read_map_each_pass_ = fix_.visual == FB_VISUAL_PSEUDOCOLOR;
}

void framebuffer::map_memory() {
    // Uses the stored mode, so callers must set var_ and fix_ before calling.
    const auto size = static_cast<size_t>(reachable_bytes(var_, fix_));
    // Unmapped first: a driver that reallocated its memory for the new mode must not be read
    // through the old pages.
    map_.reset();
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_.get(), 0);
    if (data == MAP_FAILED) throw system_error("mmap");
    map_ = read_only_mapping(data, size);
}

// The view points into the mapping and at this object's colour table, so it must not outlive the
// object or a refresh() that maps again. With yoffset=1080 and 7680-byte rows the page starts at
// byte 8294400.
frame_view framebuffer::view() const {
    const uint8_t* page = map_.data() + size_t{var_.yoffset} * row_stride(var_, fix_) +
                          static_cast<size_t>(pixel_bytes(var_.xoffset, var_));
    frame_view view{page, layout_of(var_, fix_)};
    if (view.layout.format == pixel_format::indexed) view.layout.colours = &colours_;
    return view;
}

display_change framebuffer::refresh() {
    fb_var_screeninfo now{};
    if (::ioctl(fd_.get(), FBIOGET_VSCREENINFO, &now) != 0) throw system_error("ioctl");
    if (!same_mode(var_, now)) {
        fb_fix_screeninfo fix{};
        if (::ioctl(fd_.get(), FBIOGET_FSCREENINFO, &fix) != 0) throw system_error("ioctl");
        // Checked before anything is stored, so a refused mode leaves the old mode and its mapping
        // together.
        if (const auto reason = unsupported_reason(now, fix)) throw display_error(*reason);
        // A mode that needs less memory keeps the larger mapping, unless the driver's memory has
        // moved or changed size.
        const bool remap = reachable_bytes(now, fix) > map_.size() ||
                           fix.smem_start != fix_.smem_start || fix.smem_len != fix_.smem_len;
        var_ = now;
        fix_ = fix;
        if (remap) map_memory();
        read_colours();
        return display_change::mode;
    }
    const bool moved = now.xoffset != var_.xoffset || now.yoffset != var_.yoffset;
    if (moved) {
        // The mapping is not renewed for a page move, so its real size is the limit. If 2160 rows
        // are mapped, flipping a 1080-row page from yoffset 0 to 1080 passes.
        if (auto reason = page_outside(now, fix_, map_.size())) throw display_error(*reason);
    }
    var_ = now;
    // The map is 1.5 KiB at most: reading it costs less than finding out whether it changed.
    if (read_map_each_pass_) read_colours();
    // A changed colour map is not reported here; the indexed scan finds it by comparing the table
    // with the colours it last painted.
    return moved ? display_change::page : display_change::none;
}

}  // namespace fbmirror
