// What the scan needs from a display, whatever drives it: the Linux framebuffer device or the
// scanout of a DRM card. The service asks for it before every pass and knows nothing else of the
// device.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "capture/frame_scan.hpp"

namespace fbmirror {

// The page one pass scans: where its first visible pixel is and how its pixels lie.
struct frame_view {
    // Null while the display shows nothing the server can read (a DRM card between two clients).
    const uint8_t* first_byte = nullptr;
    frame_layout layout{};
};

// How the display changed since the previous refresh().
enum class display_change {
    none,  // the same page (its pixels may have changed)
    page,  // another page of the same layout: panning, a page flip, another buffer of one format
    mode,  // a new layout: size, line length, depth or channels
};

// A display that can no longer be served; what() is the one line that says why, as printed.
struct display_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class display_source {
public:
    virtual ~display_source() = default;

    // Looks at what the display shows now and brings view() up to date; called before every pass,
    // so it makes no more system calls than it must. Throws display_error when the display cannot
    // be served any more (a mode the scan cannot read, a device that went away).
    virtual display_change refresh() = 0;

    // The page to scan; valid until the next refresh().
    virtual frame_view view() const = 0;

    // The geometry line of the current mode, printed at start-up and after a mode change.
    virtual std::string geometry_line() const = 0;

    // Bits per pixel of the current mode, for the banner.
    virtual uint32_t bits_per_pixel() const = 0;
};

}  // namespace fbmirror
