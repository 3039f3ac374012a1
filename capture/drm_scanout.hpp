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
#include "capture/ownership.hpp"
#include "capture/plane_reader.hpp"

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

// The planes besides the primary that one look passes on at most (a cursor and two overlays):
// what keeps the helper's answer of one fixed size.
inline constexpr size_t max_other_planes = 3;

// Why a plane on the CRTC is not in the picture.
enum class left_out : uint8_t {
    no,         // it is passed on
    layout,     // its buffer is not linear RGB, or of a layout not read at all
    no_handle,  // its buffer cannot be reached (no handle, or one that cannot be mapped)
    no_export,  // the card exports it to no one read-only
    too_many,   // more planes than are passed on
    primary,    // the primary's own buffer is not linear RGB: nothing is composed over it
};

// A plane besides the primary on the CRTC, as one look finds it.
struct other_plane {
    uint32_t plane_id = 0;
    plane_geometry geometry{};
    scanout_buffer buffer{};  // handles as for the primary's
    uint64_t key = 0;         // the identity of its memory, as the primary's
    left_out why = left_out::no;
};

// What the CRTC the capture follows shows, as one look at the card finds it.
struct scanout_state {
    uint32_t crtc_id = 0;
    uint32_t plane_id = 0;
    scanout_area area{};
    scanout_buffer buffer{};  // its handles are the looker's own, never passed on
    // The identity of the memory that holds the picture: the same key, the same memory, for as
    // long as a mapping of it is held (the kernel gives a freed fb id to the next fb at once).
    uint64_t key = 0;
    // The memory is a copy of the visible area, packed rows, made anew by every look: for a
    // driver that cannot export its buffers read-only.
    bool copied = false;
    // How the plane's YUV becomes RGB, as its properties say (for YUV buffers only).
    plane_colour colour{};
    // The primary's place and blending, where the card gives atomic properties; and the other
    // planes on the CRTC, bottom to top as the card lists them.
    bool has_geometry = false;
    plane_geometry geometry{};
    uint32_t other_count = 0;
    std::array<other_plane, max_other_planes> others{};
    uint32_t planes_past = 0;  // planes on the CRTC past the last one passed on
    // The output the CRTC drives (its connector's name; empty before one is chosen), and whether
    // it is connected: filled by every look, whatever its result.
    char output[32] = {};
    bool output_connected = true;
};

// The keys of the mappings the server holds: the primary's last few and the other planes'.
using held_keys = std::array<uint64_t, 8>;
// The mappings one look makes: the primary's, then one for each other plane.
using fresh_mappings = std::array<read_only_mapping, 1 + max_other_planes>;

enum class look_result {
    shown,    // the state names the buffer on screen
    nothing,  // nothing is shown: the card is closed, so that the kernel brings the console back
    again,    // the buffer went away between two calls: the next look sees its successor
    // a buffer on screen whose layout cannot be read (compressed, unknown): the state describes
    // it, and nothing is mapped
    unreadable,
};

// The key of the helper's copy: it never names a buffer of the card.
inline constexpr uint64_t copy_key = ~uint64_t{0};

// A plane as DRM_IOCTL_MODE_GETPLANE and its "type" property describe it.
struct plane_description {
    uint32_t plane_id = 0;
    uint32_t crtc_id = 0;         // the CRTC it is bound to now; 0 for none
    uint32_t possible_crtcs = 0;  // bit i: it may drive the card's CRTC of index i
    bool primary = false;
};

// The primary plane that shows CRTC `crtc_id` (index `crtc_index` in the card's list): the one
// bound to it, else the first that may drive it; 0 when none may. A card can have several
// primary planes that may all drive one CRTC: only the bound one shows it.
uint32_t primary_plane_of(const std::vector<plane_description>& planes, uint32_t crtc_id,
                          uint32_t crtc_index);

// How the capture reaches a card.
class card_access {
public:
    virtual ~card_access() = default;

    // Looks at what the card shows now and fills `state`. When a buffer is shown whose key is not
    // in `held` (the keys of the mappings the caller keeps; 0 for none), `fresh` gets a read-only
    // mapping of its memory that the caller keeps for as long as it likes: fresh[0] for the
    // primary's, fresh[1 + i] for other plane i's. Throws display_error with the line that says
    // why the display cannot be served (or the access is lost).
    virtual look_result look(scanout_state& state, const held_keys& held,
                             fresh_mappings& fresh) = 0;
};

// Opens a card read-only and drops the DRM master the kernel gives its first opener. The file
// descriptor, or -1 with errno set and `failed` naming the call that failed.
int open_card_read_only(const char* path, const char** failed);

// DRM_IOCTL_MODE_GETFB2 of `fb_id`: 0, or the errno of the failure. The handles are 0 unless the
// caller has CAP_SYS_ADMIN (or is the card's master).
int describe_fb(int card_fd, uint32_t fb_id, scanout_buffer& out);

// The card as the process that holds its open file sees it: finds the output to serve (named, or
// the first connected one that shows something), its CRTC and that CRTC's primary plane, and on
// each look what the CRTC shows, following the output to another CRTC or mode. Closes the card
// when nothing is shown and opens it again after a back-off. Needs CAP_SYS_ADMIN for the
// buffers' handles.
class plane_colour_reader;
struct output_description;

class card_reader {
public:
    // `output`: a connector's name ("HDMI-A-1"), or empty for the first that shows something.
    explicit card_reader(std::string path, std::string output = "");
    ~card_reader();
    card_reader(const card_reader&) = delete;
    card_reader& operator=(const card_reader&) = delete;

    // What the CRTC shows now; on `shown`, the buffer's handles are open in fd() until
    // release(state.buffer), and the key is the buffer's mmap offset on the card. Throws
    // display_error for a display that cannot be served.
    look_result look(scanout_state& state);

    // Closes the handles look() made.
    void release(const scanout_buffer& buffer);
    // Closes the handles look() made for the other planes, and forgets them in `state`.
    void release_others(scanout_state& state);
    // A new read-only mapping of `size` bytes of other plane `plane`'s buffer.
    read_only_mapping map_other(const other_plane& plane, uint64_t size);

    // A new read-only mapping of `size` bytes of the shown buffer (handles still open).
    read_only_mapping map_new(const scanout_state& state, uint64_t size);

    // A mapping of the shown buffer kept by the reader itself, one of the last few it mapped;
    // dropped when the card is closed.
    const uint8_t* map_kept(const scanout_state& state, uint64_t size);

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

    // Every output of the card, and the line that refuses the one asked for (empty when the card
    // has it); opens the card for the while when it is closed.
    std::vector<output_description> outputs(std::string& why_not);

    // The fb id the followed plane shows now, by one cheap ioctl: a change is a page flip or a
    // commit. 0 while the card is closed or the plane shows nothing.
    uint32_t plane_fb();

private:
    struct kept_mapping {
        uint64_t key = 0;
        uint64_t last_use = 0;
        read_only_mapping map;
    };

    bool open();
    void close();
    // Fills the primary's geometry and the other planes on the CRTC, their handles open.
    void read_planes(scanout_state& state);
    look_result look_crtc(scanout_state& state);
    // Whether the followed output is still on its CRTC, driven now by another one, or unplugged
    // or off.
    enum class output_now { here, moved, gone };
    output_now where_is_output();
    [[noreturn]] void fail(const std::string& call) const;

    std::string path_;
    std::string output_;  // the output asked for; empty: the first that shows something
    unique_fd fd_;
    std::vector<uint32_t> crtcs_;
    uint32_t connector_id_ = 0;
    std::string served_;  // the output followed, or last followed
    bool served_connected_ = true;
    bool seen_connected_ = false;  // the output asked for was connected once
    uint32_t crtc_id_ = 0;
    uint32_t plane_id_ = 0;
    std::array<kept_mapping, 4> kept_{};
    uint64_t uses_ = 0;
    std::chrono::steady_clock::time_point next_open_{};
    std::chrono::milliseconds back_off_{0};
    std::unique_ptr<plane_colour_reader> colour_reader_;
    // Every plane of the card, and the reader of their properties (while the card gives them).
    std::vector<uint32_t> plane_ids_;
    std::unique_ptr<plane_property_reader> plane_reader_;
    bool atomic_ = false;
};

// The card opened and read by this process itself: it needs CAP_SYS_ADMIN for the buffer
// handles. For a process that keeps its privileges (tests, tools); the server uses drm_monitor.
std::unique_ptr<card_access> direct_card_access(std::string path, std::string output = "");

// A DRM card's scanout as a display_source. Follows page flips and reallocated buffers on the
// pass they happen; when the client that drove the display exits, the card is closed so that the
// kernel restores the console, and opened again after a back-off to follow the console and the
// next client.
class drm_scanout final : public display_source {
public:
    // Looks at what `access` shows first. Throws display_error naming what is missing or cannot
    // be served.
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
    uint32_t fb_id() const { return card_open() ? state_.buffer.fb_id : 0; }
    uint32_t crtc_id() const { return state_.crtc_id; }
    uint32_t plane_id() const { return state_.plane_id; }
    bool card_open() const { return view_.first_byte != nullptr && !blank_; }

private:
    struct mapping {
        uint64_t key = 0;
        uint64_t last_use = 0;
        read_only_mapping map;
    };

    // The primary of `state`, at `primary`, alone or composed with the other planes into
    // composed_: the page to show. Says once each plane it leaves out, and why.
    frame_view compose(const uint8_t* mapped, const frame_view& primary,
                       const scanout_state& state, fresh_mappings& fresh);
    // Makes `next` the page on show, of `state`; what changed since the last one.
    display_change show(const frame_view& next, const scanout_state& state);
    // A buffer whose layout cannot be read (compressed, unknown): its line said once, and a
    // black page of the mode's size on show until a readable one comes.
    display_change show_black(const scanout_state& state, const std::string& why);
    // The output shows nothing (unplugged, switched off, between two clients): a black page in
    // the layout of the last one, so that no viewer keeps a picture that is no longer there.
    display_change show_blank();
    // A line each way when the served output is unplugged or plugged in again.
    void follow_output(const scanout_state& state);

    std::string path_;
    std::unique_ptr<card_access> access_;
    // Mappings of the last few buffers, by key.
    std::array<mapping, 4> cache_{};
    uint64_t uses_ = 0;
    // Mappings of the other planes' last few buffers, by key; the composed picture; the lines
    // said of the planes left out, as they stand.
    std::array<mapping, 4> other_cache_{};
    std::vector<uint32_t> composed_;
    std::string left_out_said_;

    scanout_state state_{};
    frame_view view_{};
    std::vector<uint8_t> black_;
    std::string said_;
    bool blank_ = false;
    std::string output_;
    bool output_connected_ = true;
};

}  // namespace fbmirror
