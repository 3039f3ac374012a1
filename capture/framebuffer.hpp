// The framebuffer device: the only code that opens, queries or maps it.
#pragma once

#include <linux/fb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/display_source.hpp"
#include "capture/ownership.hpp"
#include "capture/frame_scan.hpp"

namespace fbmirror {

// Largest width or height served; it keeps every coordinate below the scan's 9999 sentinel.
inline constexpr uint32_t max_frame_side = 9998;

// Bytes from one row of frame memory to the next: the driver's line length, or packed rows for a
// driver that reports none.
uint64_t row_stride(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix);

// Bytes of frame memory the visible page can reach: every row of the virtual screen, never more
// than the driver's memory. Zero when that cannot be computed.
uint64_t reachable_bytes(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix);

// Why this frame cannot be served (one line naming the value), or nothing when it can.
std::optional<std::string> unsupported_reason(const fb_var_screeninfo& var,
                                              const fb_fix_screeninfo& fix);

// Why the visible page at the current offsets would leave `mapped` bytes, or nothing when it fits.
std::optional<std::string> page_outside(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix,
                                        uint64_t mapped);

// The layout the scan needs, for a frame that unsupported_reason() accepted.
frame_layout layout_of(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix);

// True where the kernel stores the leftmost pixel of a byte of a 1, 2 or 4-bit frame in its most
// significant bits.
bool leftmost_pixel_high();

// The colours of an indexed mode that has no colour map (monochrome, true colour in at most 8
// bits, grey levels), or nothing for a pseudo-colour mode or a deeper one.
std::optional<colour_table> fixed_colours(const fb_var_screeninfo& var,
                                          const fb_fix_screeninfo& fix);

// True when `now` describes the same mode as `before`: only the visible page may have moved
// (panning, page flips). Every field the layout or the mapping depends on counts.
bool same_mode(const fb_var_screeninfo& before, const fb_var_screeninfo& now);

// The Linux framebuffer device as a display source. The mapping is read-only and shared: every
// read sees the live screen, and nothing here can ever disturb what the device's own UI draws.
class framebuffer final : public display_source {
public:
    // Opens `path` and asks the driver for its mode. Throws display_error naming the failed call
    // ("open: ...", "ioctl: ...").
    static std::unique_ptr<framebuffer> open(const char* path);

    // Checks that the mode can be served and maps the frame memory. Throws display_error with the
    // refusal line or "mmap: ...".
    void map();

    display_change refresh() override;
    frame_view view() const override;
    std::string geometry_line() const override;
    uint32_t bits_per_pixel() const override { return var_.bits_per_pixel; }

    const fb_var_screeninfo& var() const { return var_; }
    const fb_fix_screeninfo& fix() const { return fix_; }

private:
    framebuffer() = default;
    void map_memory();
    // The served colour of every value of an indexed mode, from the colour map where it has one.
    // Throws display_error "FBIOGETCMAP: ..." when a pseudo-colour map cannot be read.
    void read_colours();

    fb_var_screeninfo var_{};
    fb_fix_screeninfo fix_{};
    unique_fd fd_;
    read_only_mapping map_;
    colour_table colours_{};
    bool read_map_each_pass_ = false;
};

}  // namespace fbmirror
