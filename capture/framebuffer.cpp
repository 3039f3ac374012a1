#include "capture/framebuffer.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace fbmirror {

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

int unique_fd::release() {
    return std::exchange(fd_, -1);
}

void unique_fd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

read_only_mapping::read_only_mapping(read_only_mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

read_only_mapping& read_only_mapping::operator=(read_only_mapping&& other) noexcept {
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void read_only_mapping::reset() {
    if (data_ != nullptr) {
        ::munmap(const_cast<void*>(data_), size_);
        data_ = nullptr;
        size_ = 0;
    }
}

std::optional<uint64_t> frame_bytes(const fb_var_screeninfo& var) {
    uint64_t pixels = 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(uint64_t{var.xres}, uint64_t{var.yres}, &pixels) ||
        __builtin_mul_overflow(pixels, uint64_t{var.bits_per_pixel >> 3}, &bytes)) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::string> unsupported_reason(const fb_var_screeninfo& var) {
    const std::string prefix = "fbmirror: unsupported framebuffer: ";
    if (var.bits_per_pixel != 16) {
        return prefix + "bits_per_pixel=" + std::to_string(var.bits_per_pixel) +
               " (this version serves 16 bits per pixel only)";
    }
    for (const auto& [name, value] : {std::pair{"xres", var.xres}, std::pair{"yres", var.yres}}) {
        if (value == 0) {
            return prefix + name + "=0 (the frame is empty)";
        }
        if (value > max_frame_side) {
            return prefix + name + "=" + std::to_string(value) + " (at most " +
                   std::to_string(max_frame_side) + " pixels are served)";
        }
    }
    if (var.xres % 2 != 0) {
        return prefix + "xres=" + std::to_string(var.xres) +
               " (this version serves even widths only)";
    }
    if (!frame_bytes(var)) {
        return prefix + "the frame size overflows";
    }
    return std::nullopt;
}

namespace {

[[noreturn]] void fail(const char* call) {
    std::perror(call);
    std::exit(1);
}

}  // namespace

framebuffer open_framebuffer(const char* path) {
    std::printf("Initializing framebuffer device %s...\n", path);

    framebuffer fb;
    // open(), not openat(): test doubles of the device intercept the plain call.
    fb.fd.reset(::open(path, O_RDONLY));
    if (!fb.fd.valid()) {
        fail("open");
    }
    if (::ioctl(fb.fd.get(), FBIOGET_VSCREENINFO, &fb.var) != 0) {
        fail("ioctl");
    }
    const fb_var_screeninfo& v = fb.var;
    std::fprintf(stderr, "xres=%d, yres=%d, xresv=%d, yresv=%d, xoffs=%d, yoffs=%d, bpp=%d\n",
                 v.xres, v.yres, v.xres_virtual, v.yres_virtual, v.xoffset, v.yoffset,
                 v.bits_per_pixel);

    if (const auto reason = unsupported_reason(v)) {
        std::fprintf(stderr, "%s\n", reason->c_str());
        std::exit(1);
    }
    const auto size = static_cast<size_t>(*frame_bytes(v));
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fb.fd.get(), 0);
    if (data == MAP_FAILED) {
        fail("mmap");
    }
    fb.map = read_only_mapping(data, size);
    return fb;
}

}  // namespace fbmirror
