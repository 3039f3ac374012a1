// The server's composition of the planes against the kernel's own: vkms (built here from Debian's
// kernel sources, tests/vm/build-vkms) with an overlay plane, a cursor plane and a writeback
// connector. kmsdraw sets up the planes, then reads back through the writeback connector what
// vkms composed of them; a viewer on the host must end on exactly that picture from the real
// server. vkms 6.1 blends pre-multiplied pixel alpha in planes' creation order (primary, overlay,
// cursor) and has no plane alpha, pixel blend mode, zpos or rotation property and no scaling
// (drm_atomic_helper_check_plane_state with DRM_PLANE_NO_SCALING): those stay with the unit tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net_namespace.hpp"
#include "tests/support/vnc_viewer.hpp"
#include "tests/vm/guest_vm.hpp"
#include "tests/vm/pattern.h"

namespace fbmirror::test {
namespace {

using namespace std::chrono_literals;

constexpr auto boot_timeout = 180s;
constexpr auto command_timeout = 60s;
constexpr auto picture_timeout = 120s;
constexpr int guest_wait_s = 300;
constexpr auto guest_wait_timeout = 330s;
constexpr uint32_t width = 640, height = 480;

// Why the tests on vkms cannot run, or empty.
std::string vkms_missing() {
    const std::string dir = FBMIRROR_VM_VKMS_DIR;
    if (std::ifstream(dir + "/vkms.ko")) return "";
    std::ifstream skipped(dir + "/skipped");
    std::string line;
    if (std::getline(skipped, line)) return line;
    return "vkms not built: no " + dir + "/vkms.ko";
}

// FNV-1a, 64 bits, of the red, green and blue of each pixel of a row, each to the five bits a
// channel the server serves, as kmsdraw hashes the writeback's rows.
struct row_hash {
    uint64_t value = 0xcbf29ce484222325ull;
    void add(uint32_t r, uint32_t g, uint32_t b) {
        for (uint32_t byte : {r, g, b}) value = (value ^ byte) * 0x100000001b3ull;
    }
};

std::vector<uint64_t> viewer_rows(const vnc_viewer& viewer) {
    std::vector<uint64_t> rows;
    if (viewer.width() != static_cast<int>(width) || viewer.height() != static_cast<int>(height)) {
        return rows;
    }
    const std::vector<rgb> frame = viewer.frame();
    for (uint32_t y = 0; y < height; ++y) {
        row_hash h;
        for (uint32_t x = 0; x < width; ++x) {
            const rgb& p = frame[size_t{y} * width + x];
            h.add(static_cast<uint32_t>(p.r), static_cast<uint32_t>(p.g),
                  static_cast<uint32_t>(p.b));
        }
        rows.push_back(h.value);
    }
    return rows;
}

// The primary plane's picture alone: kmsdraw's frame `seed` of the counter pattern.
std::vector<uint64_t> primary_rows(uint32_t seed) {
    std::vector<uint64_t> rows;
    for (uint32_t y = 0; y < height; ++y) {
        row_hash h;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t v = fbm_pattern_rgb(fbm_pattern_counter, seed, x, y, width, height);
            h.add(v >> 19 & 0x1f, v >> 11 & 0x1f, v >> 3 & 0x1f);
        }
        rows.push_back(h.value);
    }
    return rows;
}

// Writeback `n`'s row hashes from kmsdraw's log.
std::vector<uint64_t> writeback_rows(const std::string& log, uint32_t n) {
    std::vector<uint64_t> rows(height, 0);
    std::istringstream in(log);
    std::string line;
    size_t found = 0;
    while (std::getline(in, line)) {
        unsigned number = 0, y = 0;
        unsigned long long hash = 0;
        if (std::sscanf(line.c_str(), "wb %u %u %llx", &number, &y, &hash) == 3 && number == n &&
            y < height) {
            rows[y] = hash;
            ++found;
        }
    }
    if (found != height) rows.clear();
    return rows;
}

class vkms_guest {
public:
    vkms_guest()
        : vm_(built_vm_files(),
              {"none", "fbmvm.load=vkms,enable_overlay=1,enable_cursor=1,enable_writeback=1"},
              boot_timeout) {}

    guest_vm& vm() { return vm_; }

    void start_server() {
        const auto started = vm_.command("start-server -device /dev/dri/card0", command_timeout);
        ASSERT_EQ(started.status, 0) << vm_.console_tail();
        // In the server's own format, five bits a channel: the kernel's blend is compared to the
        // last bit the server keeps of it.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            viewer_ = std::make_unique<vnc_viewer>();
            if (viewer_->connected() || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(250ms);
        }
        ASSERT_TRUE(viewer_->connected()) << viewer_->error() << vm_.console_tail();
    }

    // Waits for kmsdraw's writeback `n`; the viewer must come to show exactly that picture, in
    // which the rows marked in `composed` differ from the primary plane's picture and no other
    // row does.
    void shows_the_writeback(const std::string& what, uint32_t n, uint32_t seed,
                             const std::vector<bool>& composed_rows) {
        const auto written = vm_.command(
            "wait draw " + std::to_string(guest_wait_s) + " kms: writeback n=" + std::to_string(n),
            guest_wait_timeout);
        ASSERT_EQ(written.status, 0)
            << written.text() << vm_.command("sh dmesg | tail -n 20", command_timeout).text();
        const std::vector<uint64_t> kernel = writeback_rows(written.text(), n);
        ASSERT_EQ(kernel.size(), height) << what << ": no full writeback in\n" << written.text();

        const std::vector<uint64_t> primary = primary_rows(seed);
        for (uint32_t y = 0; y < height; ++y) {
            const bool composed = composed_rows[y];
            EXPECT_EQ(kernel[y] != primary[y], composed)
                << what << ": the kernel's row " << y
                << (composed ? " shows only the primary plane" : " differs from the primary plane");
        }

        std::vector<uint64_t> got;
        const bool same = viewer_->wait_until(
            [&] {
                got = viewer_rows(*viewer_);
                return got == kernel;
            },
            picture_timeout);
        EXPECT_TRUE(same) << what << ": " << mismatch(got, kernel) << viewer_->error()
                          << vm_.console_tail();
    }

    void power_off() {
        viewer_.reset();
        EXPECT_TRUE(vm_.power_off(command_timeout)) << vm_.console_tail();
    }

private:
    // The rows that differ, and the first pixels that do in the first of them, from the
    // writeback's file in the guest.
    std::string mismatch(const std::vector<uint64_t>& got, const std::vector<uint64_t>& kernel) {
        if (got.size() != kernel.size()) {
            return "the viewer's screen is " + std::to_string(viewer_->width()) + "x" +
                   std::to_string(viewer_->height()) + "\n";
        }
        std::vector<uint32_t> rows;
        for (uint32_t y = 0; y < height; ++y) {
            if (got[y] != kernel[y]) rows.push_back(y);
        }
        std::ostringstream out;
        out << rows.size() << " rows differ from the kernel's, from row " << rows.front() << " to "
            << rows.back() << "\n";
        const uint32_t y = rows.front();
        const auto dump = vm_.command("sh hexdump -v -e '1/4 \"%08x \"' -s " +
                                          std::to_string(size_t{y} * width * 4) + " -n " +
                                          std::to_string(width * 4) + " /tmp/wb.raw; echo",
                                      command_timeout);
        std::istringstream words(dump.lines.empty() ? "" : dump.lines[0]);
        int shown = 0;
        for (uint32_t x = 0; x < width && shown < 8; ++x) {
            std::string word;
            if (!(words >> word)) break;
            const uint32_t v = static_cast<uint32_t>(std::stoul(word, nullptr, 16));
            const rgb want{static_cast<int>(v >> 19 & 0x1f), static_cast<int>(v >> 11 & 0x1f),
                           static_cast<int>(v >> 3 & 0x1f)};
            const rgb have = viewer_->pixel(static_cast<int>(x), static_cast<int>(y));
            if (have != want) {
                out << "  at " << x << "," << y << ": " << to_string(have) << ", the kernel's "
                    << to_string(want) << " (" << word << ")\n";
                ++shown;
            }
        }
        return out.str();
    }

    guest_vm vm_;
    std::unique_ptr<vnc_viewer> viewer_;
};

class vkms_oracle : public ::testing::Test {
protected:
    void SetUp() override {
        if (*FBMIRROR_VM_SKIP_REASON) GTEST_SKIP() << FBMIRROR_VM_SKIP_REASON;
        const std::string missing = vkms_missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        enter_private_network_namespace();
    }
};

// Each row: kmsdraw's planes, and what the kernel's picture shows of them.
struct plane_row {
    const char* what;
    const char* planes;  // kmsdraw's arguments
    int cursor_x[2], cursor_y[2];
    int overlay_y0, overlay_y1;  // the overlay's rows on screen, or none
};

// One guest for every row: a boot costs more than all of them together.
TEST_F(vkms_oracle, planes_composed_as_the_kernel_composes_them) {
    const plane_row rows[] = {
        {"an overlay at an offset with pixel alpha (transparent to opaque)",
         "overlay=101,60,240,120",
         {},
         {},
         60,
         180},
        {"the cursor with transparent pixels over an overlay partly off screen, at two positions",
         "overlay=-40,300,240,120 cursor=150,280 cursor2=-24,440 cursor_by=atomic",
         {150, -24},
         {280, 440},
         300,
         420},
        {"the cursor alone, set and moved with the legacy cursor ioctls, partly off the top right",
         "cursor=600,-20 cursor2=300,200 cursor_by=legacy",
         {600, 300},
         {-20, 200},
         0,
         0},
    };
    vkms_guest guest;
    ASSERT_NO_FATAL_FAILURE(guest.start_server());
    uint32_t seed = 1;
    for (const plane_row& row : rows) {
        SCOPED_TRACE(row.what);
        const bool cursor = std::string(row.planes).find("cursor=") != std::string::npos;
        guest.vm().checked("start draw kmsdraw run mode=" + std::to_string(width) + "x" +
                               std::to_string(height) + " frames=3 seed=" + std::to_string(seed) +
                               " writeback=/tmp/wb.raw " + row.planes,
                           command_timeout);
        const uint32_t last = seed + 2;
        // The cursor at its first position, at its second, and back.
        for (int at = 0; at < (cursor ? 3 : 1); ++at) {
            std::vector<bool> composed(height, false);
            const auto mark = [&](int y0, int y1) {
                for (int y = std::max(y0, 0); y < std::min(y1, static_cast<int>(height)); ++y)
                    composed[y] = true;
            };
            mark(row.overlay_y0, row.overlay_y1);
            if (cursor) {
                mark(row.cursor_y[at % 2],
                     row.cursor_y[at % 2] + static_cast<int>(FBM_CURSOR_SIZE));
                if (at > 0) guest.vm().checked("sh kill -USR1 $(pidof kmsdraw)", command_timeout);
            }
            ASSERT_NO_FATAL_FAILURE(guest.shows_the_writeback(
                std::string(row.what) +
                    (cursor ? ", cursor position " + std::to_string(at % 2 + 1) : ""),
                static_cast<uint32_t>(at + 1), last, composed));
        }
        const auto stopped = guest.vm().command("stop draw", command_timeout);
        EXPECT_EQ(stopped.status, 0) << stopped.text();
        seed += 100;
    }
    guest.power_off();
}

}  // namespace
}  // namespace fbmirror::test
