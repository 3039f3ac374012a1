#include "tests/support/x_display.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fbmirror::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* xvfb = "/usr/bin/Xvfb";
constexpr const char* xwd = "/usr/bin/xwd";

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The value of a channel mask's bits, as 8 bits.
uint8_t channel(uint32_t pixel, uint32_t mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    const uint32_t max = mask >> shift;
    return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

// A screen dump in X's window dump format (ZPixmap, true colour).
rgb_image parse_xwd(const std::vector<uint8_t>& b) {
    if (b.size() < 100) throw std::runtime_error("xwd: short file");
    const uint32_t header = be32(b, 0), format = be32(b, 8), width = be32(b, 16),
                   height = be32(b, 20), byte_order = be32(b, 28), bits = be32(b, 44),
                   line = be32(b, 48), red = be32(b, 56), green = be32(b, 60), blue = be32(b, 64),
                   colours = be32(b, 76);
    if (format != 2 || (bits != 32 && bits != 24)) throw std::runtime_error("xwd: not ZPixmap 24/32");
    const size_t data = header + size_t{colours} * 12;
    if (b.size() < data + size_t{line} * height) throw std::runtime_error("xwd: short image");
    rgb_image image;
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.pixels.resize(size_t{width} * height * 3);
    const size_t step = bits / 8;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = &b[data + size_t{y} * line + x * step];
            uint32_t value = 0;
            for (size_t i = 0; i < step; ++i) {
                value |= uint32_t{p[i]} << (byte_order == 0 ? 8 * i : 8 * (step - 1 - i));
            }
            uint8_t* out = &image.pixels[(size_t{y} * width + x) * 3];
            out[0] = channel(value, red);
            out[1] = channel(value, green);
            out[2] = channel(value, blue);
        }
    }
    return image;
}

}  // namespace

std::optional<std::pair<int, int>> rgb_image::find(const rgb_image& part) const {
    if (part.width > width || part.height > height || part.width == 0) return std::nullopt;
    const size_t part_row = size_t(part.width) * 3;
    const size_t row = size_t(width) * 3;
    for (int y = 0; y + part.height <= height; ++y) {
        const uint8_t* line = &pixels[y * row];
        for (const uint8_t* at = line; at + part_row <= line + row; at += 3) {
            at = static_cast<const uint8_t*>(
                std::search(at, line + row, part.pixels.begin(), part.pixels.begin() + part_row));
            if (at + part_row > line + row) break;
            if ((at - line) % 3 != 0) continue;
            const int x = static_cast<int>((at - line) / 3);
            bool whole = true;
            for (int r = 1; r < part.height && whole; ++r) {
                whole = std::memcmp(&pixels[(y + r) * row + size_t(x) * 3],
                                    &part.pixels[r * part_row], part_row) == 0;
            }
            if (whole) return std::make_pair(x, y);
        }
    }
    return std::nullopt;
}

void rgb_image::save_ppm(const std::string& path) const {
    std::ofstream file(path, std::ios::binary);
    file << "P6\n" << width << " " << height << "\n255\n";
    file.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
}

std::string x_display::missing() {
    for (const char* program : {xvfb, xwd}) {
        if (::access(program, X_OK) != 0) {
            return std::string(program) + " not found (apt-get install xvfb x11-apps)";
        }
    }
    return "";
}

x_display::x_display(int width, int height) {
    // A display number of this process's own. Left to pick a free one (-displayfd alone), Xvfb
    // takes no lock and only finds its own network namespace's socket free: every test's X
    // server would be :0 and each would replace the others' /tmp/.X11-unix/X0.
    static std::atomic<int> made{0};
    const std::string number = std::to_string(::getpid() * 4 + made++ % 4);
    // Xvfb says the number on stdout once it accepts clients; -nolisten tcp keeps it off the
    // network. Without -noreset it starts anew whenever its last client leaves (a viewer's window
    // closing, a screenshot taken), and refuses a client that comes meanwhile.
    server_ = std::make_unique<server_process>(
        xvfb, std::vector<std::string>{":" + number, "-displayfd", "1", "-nolisten", "tcp",
                                       "-noreset", "-screen", "0",
                                       std::to_string(width) + "x" + std::to_string(height) + "x24"});
    if (!server_->wait_for_line(stream::out, std::regex("^" + number + "$"), 20s)) {
        throw std::runtime_error("Xvfb did not start:\n" + server_->transcript());
    }
    name_ = ":" + number;
}

x_display::~x_display() = default;

rgb_image x_display::screenshot() const {
    char path[] = "/tmp/fbmirror-screen-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    server_process dump(xwd, {"-root", "-silent", "-display", name_, "-out", path});
    const auto status = dump.wait_exit(10s);
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
    ::unlink(path);
    if (!status || !status->success()) throw std::runtime_error("xwd failed:\n" + dump.transcript());
    return parse_xwd(bytes);
}

}  // namespace fbmirror::test
