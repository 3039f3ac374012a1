// The scanout of a DRM card (/dev/dri/cardN): the buffer the primary plane of the active CRTC
// shows, read through a read-only mapping, whatever program drives the display. The only code
// that reads a card's scanout; knows nothing of VNC.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "capture/display_source.hpp"
#include "capture/framebuffer.hpp"

namespace fbmirror {

// A framebuffer as DRM_IOCTL_MODE_GETFB2 describes it (struct drm_mode_fb_cmd2), in the
// capture's own type so that the pure functions below need no kernel headers.
struct scanout_buffer {
    uint32_t fb_id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fourcc = 0;
    uint32_t flags = 0;  // DRM_MODE_FB_MODIFIERS when `modifiers` is meaningful
    std::array<uint32_t, 4> handles{};
    std::array<uint32_t, 4> pitches{};
    std::array<uint32_t, 4> offsets{};
    std::array<uint64_t, 4> modifiers{};
};

// What the CRTC shows of its primary plane's buffer: its mode's size at its x, y.
struct scanout_area {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// How the plane that shows a YUV buffer turns it into RGB: its COLOR_ENCODING and COLOR_RANGE
// properties, BT.601 limited range when it has none.
struct plane_colour {
    yuv_encoding encoding = yuv_encoding::bt601;
    bool full_range = false;
};

// Where the visible area of an accepted buffer lies in it.
struct scanout_placement {
    frame_layout layout{};
    uint64_t first_byte = 0;  // offset of the first visible pixel from the buffer's start
    uint64_t map_size = 0;    // bytes from the buffer's start that hold every pixel of the buffer
};

// The four characters of a fourcc code ("XR24"), with unprintable bytes as '?'.
std::string fourcc_text(uint32_t fourcc);

// The name of a served format ("XRGB8888"), or its fourcc code for any other.
std::string format_name(uint32_t fourcc);

// The layout the scan needs for `area` of `buffer`, or the one line that refuses it. Served:
// linear single-plane XRGB/ARGB/XBGR/ABGR8888, RGB/BGR888 and RGB/BGR565 (alpha ignored), in the
// byte order the fourcc names; the 8888 formats also in the tilings tiling_of() reads; the YUV
// formats of place_yuv(), converted as `colour` says.
std::variant<scanout_placement, std::string> place_scanout(const scanout_buffer& buffer,
                                                           const scanout_area& area,
                                                           const plane_colour& colour = {});

class plane_colour_reader;

// How the capture reaches a card. The card's open file is shared between whoever holds it: a
// handle that describe() creates in it is valid for the caller's MAP_DUMB, mmap and GEM_CLOSE.
class card_access {
public:
    virtual ~card_access() = default;

    // The card opened read-only, DRM master already dropped. Throws display_error when it cannot
    // be opened.
    virtual unique_fd open_card() = 0;

    // Closes the access's own copy of the card's file, if it keeps one: the kernel brings the
    // console back only once every open file of the card is closed.
    virtual void close_card() = 0;

    // DRM_IOCTL_MODE_GETFB2 of `fb_id` on the card; 0, or the errno of the failure. Throws
    // display_error when the access itself is lost.
    virtual int describe(int card_fd, uint32_t fb_id, scanout_buffer& out) = 0;
};

// Opens a card read-only and drops the DRM master the kernel gives its first opener. The file
// descriptor, or -1 with errno set and `failed` naming the call that failed.
int open_card_read_only(const char* path, const char** failed);

// DRM_IOCTL_MODE_GETFB2 of `fb_id`: 0, or the errno of the failure. The handles are 0 unless the
// caller has CAP_SYS_ADMIN (or is the card's master).
int describe_fb(int card_fd, uint32_t fb_id, scanout_buffer& out);

// The card opened and described by this process itself: it needs CAP_SYS_ADMIN for the buffer
// handles. For a process that keeps its privileges (tests, tools); the server uses drm_monitor.
std::unique_ptr<card_access> direct_card_access(std::string path);

// A DRM card's scanout as a display_source. Follows page flips and reallocated buffers on the
// pass they happen; when the client that drove the display exits, closes the card so that the
// kernel restores the console, and opens it again after a back-off to follow the console and
// the next client.
class drm_scanout final : public display_source {
public:
    // Opens `path` through `access` and finds the active CRTC and its primary plane. Throws
    // display_error naming what is missing or cannot be served.
    drm_scanout(std::string path, std::unique_ptr<card_access> access);
    ~drm_scanout() override;

    display_change refresh() override;
    frame_view view() const override { return view_; }
    std::string geometry_line() const override;
    uint32_t bits_per_pixel() const override {
        return view_.layout.bits_per_pixel != 0 ? view_.layout.bits_per_pixel
                                                : view_.layout.bytes_per_pixel * 8;
    }

    // For tests and the probe: the ids of what is followed now (0 while the card is closed).
    uint32_t fb_id() const { return fb_id_; }
    uint32_t crtc_id() const { return crtc_id_; }
    uint32_t plane_id() const { return plane_id_; }
    bool card_open() const { return fd_.valid(); }

private:
    struct mapping {
        uint32_t fb_id = 0;
        uint64_t offset = 0;  // the buffer's mmap offset on the card
        uint64_t last_use = 0;
        read_only_mapping map;
    };

    // Opens the card and finds what it shows; false when it shows nothing (card closed again).
    bool open_card();
    void close_card();
    const mapping& map_buffer(const scanout_buffer& buffer, uint64_t offset, uint64_t size);
    void close_handles(const scanout_buffer& buffer) const;
    [[noreturn]] void fail(const std::string& call) const;
    // Makes `next` the page on show; what changed since the last one.
    display_change show(const frame_view& next, const scanout_buffer& buffer,
                        const scanout_area& area);
    // A buffer whose layout cannot be read (compressed, unknown): its line said once, and a
    // black page of the mode's size on show until a readable one comes.
    display_change show_black(const scanout_buffer& buffer, const scanout_area& area,
                              const std::string& why);

    std::string path_;
    std::unique_ptr<card_access> access_;
    unique_fd fd_;
    uint32_t crtc_id_ = 0;
    uint32_t plane_id_ = 0;

    // Mappings of the last few buffers, keyed on (fb id, mmap offset): the kernel gives a freed
    // fb id to the next buffer at once, while the offset stays unique as long as a mapping
    // holds its buffer.
    std::array<mapping, 4> cache_{};
    uint64_t uses_ = 0;

    uint32_t fb_id_ = 0;
    scanout_buffer buffer_{};
    scanout_area area_{};
    frame_view view_{};

    std::vector<uint8_t> black_;
    std::string said_;
    std::unique_ptr<plane_colour_reader> colour_reader_;

    std::chrono::steady_clock::time_point next_open_{};
    std::chrono::milliseconds back_off_{0};
};

}  // namespace fbmirror
