// The framebuffer device: the only code that opens, queries or maps it.
#pragma once

#include <linux/fb.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "capture/frame_scan.hpp"

namespace fbmirror {

// Owns a file descriptor; closes it on destruction.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    [[nodiscard]] int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Owns a read-only shared mapping; unmaps it on destruction.
class read_only_mapping {
public:
    read_only_mapping() = default;
    read_only_mapping(const void* data, size_t size) : data_(data), size_(size) {}
    read_only_mapping(read_only_mapping&& other) noexcept;
    read_only_mapping& operator=(read_only_mapping&& other) noexcept;
    read_only_mapping(const read_only_mapping&) = delete;
    read_only_mapping& operator=(const read_only_mapping&) = delete;
    ~read_only_mapping() { reset(); }

    const uint8_t* data() const { return static_cast<const uint8_t*>(data_); }
    size_t size() const { return size_; }
    void reset();

private:
    const void* data_ = nullptr;
    size_t size_ = 0;
};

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

// Why a newly reported mode cannot be followed by a running server, or nothing when only the
// visible page moved (panning, page flips).
std::optional<std::string> mode_change(const fb_var_screeninfo& before,
                                       const fb_var_screeninfo& now);

// An opened, queried and mapped display. The mapping is read-only and shared: every read sees the
// live screen, and nothing here can ever disturb what the device's own UI draws.
class framebuffer {
public:
    // Opens, queries and maps `path`, printing the progress and geometry lines. On any failure it
    // prints the reason on stderr and ends the process with status 1.
    static framebuffer open(const char* path);

    const fb_var_screeninfo& var() const { return var_; }
    const fb_fix_screeninfo& fix() const { return fix_; }
    frame_layout layout() const { return layout_of(var_, fix_); }
    // The first byte of the page the display shows now.
    const uint8_t* visible_page() const;

    // Re-reads the mode so that a page flip is followed. Returns why serving must stop when the
    // mode itself changed or the new page leaves the mapping; a failed query ends the process.
    std::optional<std::string> follow_panning();

private:
    fb_var_screeninfo var_{};
    fb_fix_screeninfo fix_{};
    unique_fd fd_;
    read_only_mapping map_;
};

}  // namespace fbmirror
