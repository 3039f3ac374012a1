#include "tests/support/fake_framebuffer.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fbmirror::test {

namespace {

// A pixel's bytes in the host's order, as a framebuffer driver of this machine stores them: the
// value's low bytes in memory order on a little-endian host, its high ones first on a big-endian
// one.
void encode_pixel(uint32_t value, size_t size, uint8_t* bytes) {
    for (size_t i = 0; i < size && i < 4; ++i) {
        const size_t shift = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 8 * (size - 1 - i) : 8 * i;
        bytes[i] = static_cast<uint8_t>(value >> shift);
    }
}

uint32_t decode_pixel(const uint8_t* bytes, size_t size) {
    uint32_t value = 0;
    for (size_t i = 0; i < size && i < 4; ++i) {
        const size_t shift = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 8 * (size - 1 - i) : 8 * i;
        value |= uint32_t{bytes[i]} << shift;
    }
    return value;
}

constexpr const char* device_path = "/dev/fb0";

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("fake_framebuffer: " + what);
}

[[noreturn]] void fail_errno(const std::string& call) {
    fail(call + ": " + std::strerror(errno));
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

bool is_socket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

fb_var_screeninfo rgb565_screen(uint32_t xres, uint32_t yres) {
    fb_var_screeninfo var{};
    var.xres = xres;
    var.yres = yres;
    var.xres_virtual = xres;
    var.yres_virtual = yres;
    var.bits_per_pixel = 16;
    var.red = {11, 5, 0};
    var.green = {5, 6, 0};
    var.blue = {0, 5, 0};
    return var;
}

bool fake_framebuffer::host_has_real_device() {
    struct stat st {};
    return ::lstat(device_path, &st) == 0;
}

fake_framebuffer::fake_framebuffer(const fb_var_screeninfo& var, device_node node) : var_(var) {
    std::strncpy(fix_.id, "fbmirror-fake", sizeof fix_.id - 1);
    fix_.type = FB_TYPE_PACKED_PIXELS;
    fix_.visual = FB_VISUAL_TRUECOLOR;
    // As a driver reports it: rows as long as the virtual width.
    fix_.line_length = std::max(var.xres, var.xres_virtual) * (var.bits_per_pixel / 8);
    // Drivers report the size of their frame memory; the server maps no more than that.
    fix_.smem_len = fix_.line_length * std::max(var.yres_virtual, var.yres);

    testbed_ = umockdev_testbed_new();
    char* root = umockdev_testbed_get_root_dir(testbed_);
    root_dir_ = root;
    g_free(root);
    node_path_ = root_dir_ + "/dev/fb0";

    // umockdev only warns when the socket path does not fit, and the child then sees a plain
    // file that fails every query: refuse up front instead.
    const std::string socket_path = root_dir_ + "/ioctl/dev/fb0";
    if (socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        g_object_unref(testbed_);
        fail("socket path " + socket_path + " is too long for a unix socket; use a short TMPDIR");
    }
    if (node == device_node::missing) return;

    char* sys = umockdev_testbed_add_device(testbed_, "graphics", "fb0", nullptr,
                                            /* attributes */ nullptr,
                                            /* properties */ "DEVNAME", device_path, nullptr);
    g_free(sys);

    if (::mkdir((root_dir_ + "/dev").c_str(), 0755) != 0 && errno != EEXIST) fail_errno("mkdir");
    if (node == device_node::memory) {
        memory_fd_ = ::open(node_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (memory_fd_ < 0) fail_errno("open " + node_path_);
        const size_t rows = std::max(var.yres, var.yres_virtual);
        resize_memory(stride() * rows);
    } else {
        // The kernel refuses to map /dev/null with ENODEV, as it does for a device without mmap.
        if (::symlink("/dev/null", node_path_.c_str()) != 0) fail_errno("symlink");
        fix_.smem_len = static_cast<uint32_t>(stride() * std::max(var.yres, var.yres_virtual));
    }

    handler_ = umockdev_ioctl_base_new();
    // umockdev emits this on its testbed worker thread, with that thread's own main context: the
    // test thread may block in waits meanwhile, so nothing here depends on the test's main loop.
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&fake_framebuffer::on_ioctl), this);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, device_path, handler_, &error)) {
        const std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        fail("umockdev_testbed_attach_ioctl: " + message);
    }
    if (!is_socket(socket_path)) fail("umockdev created no ioctl socket at " + socket_path);
}

fake_framebuffer::~fake_framebuffer() {
    if (handler_ != nullptr) {
        umockdev_testbed_detach_ioctl(testbed_, device_path, nullptr);
        g_signal_handlers_disconnect_by_data(handler_, this);
    }
    if (testbed_ != nullptr) g_object_unref(testbed_);
    if (handler_ != nullptr) g_object_unref(handler_);
    if (memory_fd_ >= 0) ::close(memory_fd_);
    // The testbed removes its directory only when its last reference goes, and umockdev's worker
    // thread may still hold one: remove it here, without following the links inside it.
    if (!root_dir_.empty()) {
        ::nftw(root_dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

std::vector<std::string> fake_framebuffer::child_environment() const {
    // A sanitized server refuses to start when a preload library comes before its runtime; the
    // order does not matter for umockdev's wrappers, so let it start.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    asan_options += "verify_asan_link_order=0";
    // An undefined behaviour a sanitized server meets is shown with where it happened.
    return {"LD_PRELOAD=libumockdev-preload.so.0", "UMOCKDEV_DIR=" + root_dir_,
            "ASAN_OPTIONS=" + asan_options, "UBSAN_OPTIONS=print_stacktrace=1"};
}

int fake_framebuffer::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    return static_cast<fake_framebuffer*>(self)->handle(client);
}

int fake_framebuffer::handle(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    std::lock_guard<std::mutex> lock(mutex_);
    ++seen_[request];
    const auto failure = failures_.find(request);
    if (failure != failures_.end() && failure->second != 0) {
        umockdev_ioctl_client_complete(client, -1, failure->second);
        return TRUE;
    }
    if (request == FBIOGETCMAP) return answer_colour_map(client);
    const void* answer = nullptr;
    size_t size = 0;
    if (request == FBIOGET_VSCREENINFO) {
        answer = &var_;
        size = sizeof var_;
    } else if (request == FBIOGET_FSCREENINFO) {
        answer = &fix_;
        size = sizeof fix_;
    } else {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    // The argument arrives as the caller's pointer; resolving it fetches the record it points to,
    // and what is written there is copied back when the call completes.
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    UMockdevIoctlData* record = umockdev_ioctl_data_resolve(arg, 0, size, &error);
    if (record == nullptr) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
    }
    std::memcpy(record->data, answer, size);
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
}

int fake_framebuffer::answer_colour_map(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    UMockdevIoctlData* record = umockdev_ioctl_data_resolve(arg, 0, sizeof(fb_cmap), &error);
    if (record == nullptr) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
    }
    fb_cmap asked;
    std::memcpy(&asked, record->data, sizeof asked);
    // As fb_get_cmap() answers: the part of the driver's map the request covers, EINVAL without
    // one.
    if (colour_map_[0].empty() || asked.start >= colour_map_[0].size()) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
    }
    const size_t count = std::min<size_t>(asked.len, colour_map_[0].size() - asked.start);
    const size_t offsets[3] = {offsetof(fb_cmap, red), offsetof(fb_cmap, green),
                               offsetof(fb_cmap, blue)};
    for (int c = 0; c < 3; ++c) {
        UMockdevIoctlData* entries =
            umockdev_ioctl_data_resolve(record, offsets[c], count * sizeof(uint16_t), &error);
        if (entries == nullptr) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        std::memcpy(entries->data, colour_map_[c].data() + asked.start, count * sizeof(uint16_t));
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
}

void fake_framebuffer::set_colour_map(const std::vector<uint16_t>& red,
                                      const std::vector<uint16_t>& green,
                                      const std::vector<uint16_t>& blue) {
    if (red.size() != green.size() || red.size() != blue.size()) fail("uneven colour map");
    std::lock_guard<std::mutex> lock(mutex_);
    colour_map_[0] = red;
    colour_map_[1] = green;
    colour_map_[2] = blue;
}

void fake_framebuffer::set_var(const fb_var_screeninfo& var) {
    std::lock_guard<std::mutex> lock(mutex_);
    var_ = var;
}

void fake_framebuffer::set_fix(const fb_fix_screeninfo& fix) {
    std::lock_guard<std::mutex> lock(mutex_);
    fix_ = fix;
}

fb_var_screeninfo fake_framebuffer::var() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return var_;
}

fb_fix_screeninfo fake_framebuffer::fix() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fix_;
}

void fake_framebuffer::fail_request(unsigned long request, int error_number) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[request] = error_number;
}

int fake_framebuffer::requests_seen(unsigned long request) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = seen_.find(request);
    return it == seen_.end() ? 0 : it->second;
}

size_t fake_framebuffer::memory_size() const {
    if (memory_fd_ < 0) return 0;
    struct stat st {};
    if (::fstat(memory_fd_, &st) != 0) fail_errno("fstat");
    return static_cast<size_t>(st.st_size);
}

void fake_framebuffer::resize_memory(size_t bytes) {
    if (memory_fd_ < 0) fail("this device has no pixel memory");
    // A mapping past the end of the file faults (SIGBUS) in the child: keep the file as long as
    // the frame it is meant to hold.
    if (::ftruncate(memory_fd_, static_cast<off_t>(bytes)) != 0) fail_errno("ftruncate");
    std::lock_guard<std::mutex> lock(mutex_);
    fix_.smem_len = static_cast<uint32_t>(bytes);
}

void fake_framebuffer::write_bytes(size_t offset, const void* data, size_t size) {
    if (memory_fd_ < 0) fail("this device has no pixel memory");
    if (offset + size > memory_size()) fail("write beyond the pixel memory");
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(memory_fd_, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail_errno("pwrite");
        bytes += n;
        offset += static_cast<size_t>(n);
        size -= static_cast<size_t>(n);
    }
}

std::vector<uint8_t> fake_framebuffer::read_bytes(size_t offset, size_t size) const {
    if (memory_fd_ < 0) fail("this device has no pixel memory");
    std::vector<uint8_t> bytes(size);
    const ssize_t n = ::pread(memory_fd_, bytes.data(), size, static_cast<off_t>(offset));
    if (n < 0) fail_errno("pread");
    bytes.resize(static_cast<size_t>(n));
    return bytes;
}

size_t fake_framebuffer::bytes_per_pixel() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return var_.bits_per_pixel / 8;
}

size_t fake_framebuffer::stride() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fix_.line_length != 0) return fix_.line_length;
    return size_t{std::max(var_.xres, var_.xres_virtual)} * (var_.bits_per_pixel / 8);
}

size_t fake_framebuffer::pixel_offset(uint32_t x, uint32_t y) const {
    return size_t{y} * stride() + size_t{x} * bytes_per_pixel();
}

void fake_framebuffer::set_pixel(uint32_t x, uint32_t y, uint32_t value) {
    const size_t size = bytes_per_pixel();
    uint8_t bytes[4] = {};
    encode_pixel(value, size, bytes);
    write_bytes(pixel_offset(x, y), bytes, size);
}

void fake_framebuffer::set_pixels(uint32_t x, uint32_t y, const std::vector<uint32_t>& values) {
    const size_t size = bytes_per_pixel();
    std::vector<uint8_t> bytes(values.size() * size);
    for (size_t n = 0; n < values.size(); ++n) {
        encode_pixel(values[n], size, &bytes[n * size]);
    }
    write_bytes(pixel_offset(x, y), bytes.data(), bytes.size());
}

uint32_t fake_framebuffer::pixel(uint32_t x, uint32_t y) const {
    const size_t size = bytes_per_pixel();
    const std::vector<uint8_t> bytes = read_bytes(pixel_offset(x, y), size);
    return decode_pixel(bytes.data(), bytes.size());
}

void fake_framebuffer::fill(uint32_t value) {
    const fb_var_screeninfo v = var();
    set_frame(std::vector<uint32_t>(size_t{v.xres} * v.yres, value));
}

void fake_framebuffer::set_frame(const std::vector<uint32_t>& pixels) {
    const fb_var_screeninfo v = var();
    const size_t size = bytes_per_pixel();
    if (pixels.size() != size_t{v.xres} * v.yres) fail("set_frame needs xres x yres pixels");
    // Row by row in one write each, so the child rarely sees a half-drawn row.
    std::vector<uint8_t> row(size_t{v.xres} * size);
    for (uint32_t y = 0; y < v.yres; ++y) {
        for (uint32_t x = 0; x < v.xres; ++x) {
            const uint32_t value = pixels[size_t{y} * v.xres + x];
            encode_pixel(value, size, &row[size_t{x} * size]);
        }
        write_bytes(pixel_offset(0, y), row.data(), row.size());
    }
}

}  // namespace fbmirror::test
