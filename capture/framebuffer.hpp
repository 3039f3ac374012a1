// The framebuffer device: the only code that opens, queries or maps it.
#pragma once

#include <linux/fb.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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

    const void* data() const { return data_; }
    size_t size() const { return size_; }
    void reset();

private:
    const void* data_ = nullptr;
    size_t size_ = 0;
};

// An opened, queried and mapped display. The mapping is read-only and shared: every read sees the
// live screen, and nothing here can ever disturb what the device's own UI draws.
struct framebuffer {
    fb_var_screeninfo var{};
    unique_fd fd;
    read_only_mapping map;

    uint32_t width() const { return var.xres; }
    uint32_t height() const { return var.yres; }
    // The live frame as words of two pixels each.
    const uint32_t* words() const { return static_cast<const uint32_t*>(map.data()); }
};

// Largest width or height served; it keeps every coordinate below the scan's 9999 sentinel.
inline constexpr uint32_t max_frame_side = 9998;

// Bytes of frame memory the visible window covers: xres x yres x (bits_per_pixel / 8), or nothing
// when that does not fit in 64 bits.
std::optional<uint64_t> frame_bytes(const fb_var_screeninfo& var);

// Why this frame cannot be served (a line naming the value), or nothing when it can.
std::optional<std::string> unsupported_reason(const fb_var_screeninfo& var);

// Opens, queries and maps `path`, printing the progress and geometry lines. On any failure prints
// the reason on stderr and ends the process with status 1.
framebuffer open_framebuffer(const char* path);

}  // namespace fbmirror
