// A stand-in for /dev/fb0 that a child process sees through umockdev's preload library.
#pragma once

#include <linux/fb.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace fbmirror::test {

// The variable screen information of a 16-bit 5-6-5 display of this size: red 11/5, green 5/6,
// blue 0/5, virtual size equal to the visible one, no offsets.
fb_var_screeninfo rgb565_screen(uint32_t xres, uint32_t yres);

// What /dev/fb0 is for the child.
enum class device_node {
    memory,      // a plain file as the pixel memory: opens, answers the queries, maps
    missing,     // nothing there: open() fails with ENOENT
    unmappable,  // opens and answers the queries, but mmap() fails with ENODEV
};

// The fake device: a umockdev testbed with a graphics/fb0 device, whose node /dev/fb0 is a plain
// file holding the pixel memory (the child maps it shared, so writes here show up in its mapping)
// and whose FBIOGET_VSCREENINFO and FBIOGET_FSCREENINFO answers come from the records set here
// (the fixed record starts as a driver fills it: packed true-colour pixels, line_length of the
// virtual width, smem_len of the pixel memory).
// The answers can change or start failing while the child runs. FBIOGETCMAP answers from the map
// set here; other requests fail with ENOTTY.
//
// The child must have child_environment() and open the node with open() (umockdev does not follow
// openat() or dup()ed descriptors). Stop and reap the child before destroying this: its queries
// are answered by this object. One fake device per process at a time (the testbed claims
// UMOCKDEV_DIR for the whole process).
class fake_framebuffer {
public:
    explicit fake_framebuffer(const fb_var_screeninfo& var, device_node node = device_node::memory);
    ~fake_framebuffer();
    fake_framebuffer(const fake_framebuffer&) = delete;
    fake_framebuffer& operator=(const fake_framebuffer&) = delete;

    // LD_PRELOAD, UMOCKDEV_DIR and (for sanitized builds) ASAN_OPTIONS, as "NAME=value", for
    // server_process's extra environment.
    std::vector<std::string> child_environment() const;
    // True when this machine has a real /dev/fb0: umockdev passes an open() of a node that the
    // testbed lacks through to the real one, so device_node::missing cannot hide it.
    static bool host_has_real_device();

    // The records the queries return from now on. set_var() does not resize the pixel memory.
    void set_var(const fb_var_screeninfo& var);
    void set_fix(const fb_fix_screeninfo& fix);
    fb_var_screeninfo var() const;
    fb_fix_screeninfo fix() const;
    // The colour map FBIOGETCMAP answers from now on, 16 bits a channel as the kernel keeps it;
    // without one it fails with EINVAL, as for a driver that has none.
    void set_colour_map(const std::vector<uint16_t>& red, const std::vector<uint16_t>& green,
                        const std::vector<uint16_t>& blue);
    // Later `request`s (FBIOGET_VSCREENINFO, ...) fail with `error_number`; 0 makes them succeed.
    void fail_request(unsigned long request, int error_number);
    // How many `request`s the child has made so far (answered or failed).
    int requests_seen(unsigned long request) const;

    // The pixel memory: a file of memory_size() bytes, by default stride() x yres_virtual.
    // resize_memory() also sets fix.smem_len, as a driver reports its memory.
    size_t memory_size() const;
    void resize_memory(size_t bytes);
    void write_bytes(size_t offset, const void* data, size_t size);
    std::vector<uint8_t> read_bytes(size_t offset, size_t size) const;
    // Bytes from one row to the next: fix.line_length (by default the virtual width's bytes, as a
    // driver reports it), or the virtual width's bytes when line_length is 0.
    size_t stride() const;
    // Pixel (x, y) of the memory as bits_per_pixel / 8 bytes in the host's order at y x stride() +
    // x x bytes per pixel. Offsets (panning) are not applied: add them to y when you need them.
    void set_pixel(uint32_t x, uint32_t y, uint32_t value);
    uint32_t pixel(uint32_t x, uint32_t y) const;
    // Pixels (x, y), (x + 1, y), ... in one write, so the child never sees only some of them.
    void set_pixels(uint32_t x, uint32_t y, const std::vector<uint32_t>& values);
    // Every visible pixel (xres x yres) set to `value`.
    void fill(uint32_t value);
    // A whole visible frame, row by row, xres x yres values.
    void set_frame(const std::vector<uint32_t>& pixels);

    const std::string& root_dir() const { return root_dir_; }
    const std::string& node_path() const { return node_path_; }

private:
    static int on_ioctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    int handle(UMockdevIoctlClient* client);
    int answer_colour_map(UMockdevIoctlClient* client);
    size_t bytes_per_pixel() const;
    size_t pixel_offset(uint32_t x, uint32_t y) const;

    UMockdevTestbed* testbed_ = nullptr;
    UMockdevIoctlBase* handler_ = nullptr;
    std::string root_dir_;
    std::string node_path_;
    int memory_fd_ = -1;

    // Written by the test thread, read by umockdev's worker thread that answers the queries.
    mutable std::mutex mutex_;
    fb_var_screeninfo var_{};
    fb_fix_screeninfo fix_{};
    std::map<unsigned long, int> failures_;
    std::map<unsigned long, int> seen_;
    std::vector<uint16_t> colour_map_[3];
};

}  // namespace fbmirror::test
