// fbmirror on real kernel framebuffers: each row of the table boots the host's Debian kernel in
// qemu with one display driver and mode, draws known pictures into /dev/fb0 from inside the guest,
// and watches the real server through a real viewer from the host. A row whose format the server
// does not serve is booted all the same and must be refused with a message naming what is
// unsupported; its `expect` alone decides between that and the pixel checks, which need nothing
// else from the row.
#include "tests/support/net_namespace.hpp"
#include "tests/support/vnc_viewer.hpp"
#include "tests/vm/guest_vm.hpp"
#include "tests/vm/pattern.h"
#include "tests/vm/screen_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fbmirror::test {
namespace {

using namespace std::chrono_literals;

enum class outcome {
    served,   // the viewer must see every pixel as drawn
    refused,  // start-up must stop with exit status 1 and a message naming `note`
    skipped,  // not run; `note` says why
};

struct variant {
    const char* name;
    vm_machine machine;
    // Drawing-tool commands that set the mode up before anything is drawn (FBIOPUT_VSCREENINFO).
    std::vector<std::string> setup;
    // key=value fields the device must report once set up: proof that the row tests what it says.
    std::vector<std::string> device;
    // >= 0: the picture is drawn at this virtual row while another is shown, then panned to.
    int flip_to_row;
    outcome expect;
    const char* note;
};

// Drivers as loaded by the guest's init; parameters as the kernel command line carries them.
constexpr const char* vfb_driver = "fbmvm.load=vfb,vfb_enable=1,videomemorysize=8388608,mode_option=800x600-16";
constexpr const char* cirrusfb_driver = "fbmvm.load=cirrusfb,mode_option=800x600-16";

const std::vector<variant>& variants() {
    static const std::vector<variant> table = {
        // The device fbmirror is made for: 5-6-5 RGB, packed rows, on three kinds of driver.
        {"vesafb_800x600_rgb565", {"std", "vga=0x314"}, {},
         {"id=VESA_VGA", "xres=800", "yres=600", "bpp=16", "red=11/5", "green=5/6", "blue=0/5", "line_length=1600"},
         -1, outcome::served, ""},
        {"vesafb_1024x768_rgb565", {"std", "vga=0x317"}, {},
         {"id=VESA_VGA", "xres=1024", "yres=768", "bpp=16", "red=11/5", "green=5/6", "blue=0/5", "line_length=2048"},
         -1, outcome::served, ""},
        {"cirrusfb_800x600_rgb565", {"cirrus", cirrusfb_driver}, {},
         {"id=CL_Picasso4", "xres=800", "yres=600", "bpp=16", "red=11/5", "green=5/6", "blue=0/5", "line_length=1600"},
         -1, outcome::served, ""},
        {"cirrus_drm_1366x768_rgb565", {"cirrus", "fbmvm.load=cirrus video=VGA-1:1366x768-16"}, {},
         {"xres=1366", "yres=768", "bpp=16", "red=11/5", "green=5/6", "blue=0/5", "line_length=2732"},
         -1, outcome::served, ""},
        // Channels where the kernel says they are.
        {"vfb_800x600_bgr565", {"none", vfb_driver}, {},
         {"id=Virtual_FB", "xres=800", "yres=600", "bpp=16", "red=0/5", "green=5/6", "blue=11/5", "line_length=1600"},
         -1, outcome::served, ""},
        // Deeper pixels.
        {"vesafb_800x600_rgb888", {"std", "vga=0x315"}, {},
         {"id=VESA_VGA", "xres=800", "yres=600", "bpp=24", "red=16/8", "green=8/8", "blue=0/8", "line_length=2400"},
         -1, outcome::served, ""},
        {"vesafb_800x600_xrgb8888", {"std", "vga=0x343"}, {},
         {"id=VESA_VGA", "xres=800", "yres=600", "bpp=32", "red=16/8", "green=8/8", "blue=0/8", "line_length=3200"},
         -1, outcome::served, ""},
        {"bochs_drm_1280x800_xrgb8888", {"std", "fbmvm.load=bochs"}, {},
         {"xres=1280", "yres=800", "bpp=32", "red=16/8", "green=8/8", "blue=0/8", "line_length=5120"},
         -1, outcome::served, ""},
        // Frames that do not start at byte 0 with rows of exactly xres pixels.
        {"cirrusfb_800x600_padded_rows", {"cirrus", cirrusfb_driver}, {"mode 800 600 1024 1200 16"},
         {"xres=800", "yres=600", "xres_virtual=1024", "yres_virtual=1200", "bpp=16", "line_length=2048"},
         -1, outcome::served, ""},
        {"cirrusfb_800x600_page_flip", {"cirrus", cirrusfb_driver}, {"mode 800 600 800 1200 16"},
         {"xres=800", "yres=600", "yres_virtual=1200", "bpp=16", "line_length=1600"},
         600, outcome::served, ""},
        {"vfb_1001x600_bgr565_odd_width", {"none", vfb_driver}, {"mode 1001 600 1001 600 16"},
         {"id=Virtual_FB", "xres=1001", "yres=600", "bpp=16", "red=0/5", "green=5/6", "blue=11/5", "line_length=2004"},
         -1, outcome::served, ""},
        // Frames of 1 to 8 bits a pixel have their own rows (indexed_vm_test.cpp).
    };
    return table;
}

// Generous: under emulation, with many VMs at once on a small machine, everything is slow. A boot
// takes about 6 s of CPU (5.5-8.6 s with two VMs at once on 2 cores): the time-out is some 25
// times that, and its message says how much CPU the guest had by then.
constexpr auto boot_timeout = 180s;
constexpr auto command_timeout = 60s;
constexpr auto picture_timeout = 90s;
constexpr auto line_timeout = 30s;
// How long the server is given to notice a viewer has gone, and how long nothing may be printed.
constexpr auto quiet_period = 2s;

// The rectangles of the "Dirty page: WxH+X+Y..." lines from console line `from` on.
std::vector<box> dirty_pages(const guest_vm& vm, size_t from) {
    static const std::regex line(R"(Dirty page: (\d+)x(\d+)\+(\d+)\+(\d+)\.\.\.)");
    std::vector<box> boxes;
    const auto lines = vm.console();
    for (size_t i = from; i < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_search(lines[i], m, line)) continue;
        const int w = std::stoi(m[1]), h = std::stoi(m[2]), x = std::stoi(m[3]), y = std::stoi(m[4]);
        boxes.push_back({x, y, x + w, y + h});
    }
    return boxes;
}

box united(const std::vector<box>& boxes) {
    box all;
    for (const auto& b : boxes) all = all.united(b);
    return all;
}

std::string describe(const std::vector<box>& boxes) {
    std::string text;
    for (const auto& b : boxes) text += " " + describe(b);
    return text.empty() ? " (none)" : text;
}

// Waits until the dirty pages printed since `from` add up to `want` exactly (a scan may catch a
// drawing half done and report it in two parts, but never anything outside it).
::testing::AssertionResult dirty_pages_add_up(guest_vm& vm, size_t from, const box& want) {
    const auto deadline = std::chrono::steady_clock::now() + line_timeout;
    for (;;) {
        const auto boxes = dirty_pages(vm, from);
        const box all = united(boxes);
        if (!want.contains(all)) {
            return ::testing::AssertionFailure() << "dirty pages" << describe(boxes)
                                                 << " reach outside the change " << describe(want);
        }
        if (all == want) return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() > deadline) {
            return ::testing::AssertionFailure() << "dirty pages" << describe(boxes)
                                                 << " do not cover the change " << describe(want);
        }
        std::this_thread::sleep_for(100ms);
    }
}

// qemu takes the connection before the guest listens and drops it: retry until a handshake
// completes.
std::unique_ptr<vnc_viewer> connect_viewer() {
    const auto deadline = std::chrono::steady_clock::now() + line_timeout;
    for (;;) {
        auto viewer = std::make_unique<vnc_viewer>();
        if (viewer->connected() || std::chrono::steady_clock::now() > deadline) return viewer;
        std::this_thread::sleep_for(250ms);
    }
}

// gtest names the row in its messages, instead of dumping its bytes.
void PrintTo(const variant& row, std::ostream* out) { *out << row.name; }

class vm_variant : public ::testing::TestWithParam<variant> {};

TEST_P(vm_variant, mirrors) {
    const variant& row = GetParam();
    if (row.expect == outcome::skipped) GTEST_SKIP() << row.note;
    if (*FBMIRROR_VM_SKIP_REASON) GTEST_SKIP() << FBMIRROR_VM_SKIP_REASON;
    enter_private_network_namespace();

    guest_vm vm(built_vm_files(), row.machine, boot_timeout);

    // The device is what the row says it is.
    for (const auto& command : row.setup) vm.checked("fbdraw " + command, command_timeout);
    const auto info_reply = vm.checked("fbdraw info", command_timeout);
    std::optional<device_info> info;
    for (const auto& l : info_reply.lines) {
        if (!info) info = device_info::parse(l);
    }
    ASSERT_TRUE(info) << info_reply.text();
    for (const auto& field : row.device) {
        const auto eq = field.find('=');
        ASSERT_TRUE(info->has(field.substr(0, eq), field.substr(eq + 1)))
            << "the device reports " << info->line << ", not " << field;
    }

    // Noise everywhere first, so that reading from the wrong place shows; then the picture.
    vm.checked("fbdraw decoy 7", command_timeout);
    screen_model model(*info);
    model.pattern(fbm_pattern_gradient, 1);
    if (row.flip_to_row >= 0) {
        const std::string page = std::to_string(row.flip_to_row);
        vm.checked("fbdraw pattern gradient 1 row=" + page, command_timeout);
        const auto flipped = vm.checked("fbdraw pan 0 " + page, command_timeout);
        ASSERT_NE(flipped.text().find("yoffset=" + page), std::string::npos) << flipped.text();
        info = device_info::parse(flipped.lines.at(0));
        ASSERT_TRUE(info) << flipped.text();
    } else {
        vm.checked("fbdraw pattern gradient 1", command_timeout);
    }

    const size_t start = vm.console_size();
    const auto started = vm.command("start-server", command_timeout);
    char geometry[160];
    std::snprintf(geometry, sizeof geometry,
                  "xres=%u, yres=%u, xresv=%u, yresv=%u, xoffs=%u, yoffs=%u, bpp=%u",
                  info->number("xres"), info->number("yres"), info->number("xres_virtual"),
                  info->number("yres_virtual"), info->number("xoffset"), info->number("yoffset"),
                  info->number("bpp"));
    ASSERT_TRUE(vm.wait_for_console("Initializing framebuffer device /dev/fb0...", line_timeout, start))
        << vm.console_tail();
    const auto geometry_line = vm.wait_for_console("xres=", line_timeout, start);
    ASSERT_TRUE(geometry_line) << vm.console_tail();
    EXPECT_EQ(*geometry_line, geometry);

    if (row.expect == outcome::refused) {
        EXPECT_EQ(started.status, 1) << vm.console_tail();
        const auto refusal = vm.wait_for_console("fbmirror: unsupported framebuffer: ", line_timeout, start);
        ASSERT_TRUE(refusal) << vm.console_tail();
        EXPECT_NE(refusal->find(row.note), std::string::npos)
            << "the refusal does not name " << row.note << ": " << *refusal;
        EXPECT_FALSE(vm.wait_for_console("Listening for VNC connections", 0ms, start));
        EXPECT_TRUE(vm.power_off(command_timeout)) << vm.console_tail();
        return;
    }

    ASSERT_EQ(started.status, 0) << "fbmirror did not start listening:\n" << vm.console_tail();
    const std::vector<std::string> startup = {
        "Initializing VNC server:",
        "\twidth:  " + std::to_string(info->number("xres")),
        "\theight: " + std::to_string(info->number("yres")),
        "\tbpp:    " + std::to_string(info->number("bpp")),
        "\tport:   5901",
        "Initializing server...",
    };
    {
        const auto console = vm.console();
        auto at = console.begin() + static_cast<std::ptrdiff_t>(start);
        for (const auto& want : startup) {
            at = std::find(at, console.end(), want);
            ASSERT_NE(at, console.end()) << "no start-up line '" << want << "' in order:\n"
                                         << vm.console_tail();
        }
    }
    EXPECT_TRUE(dirty_pages(vm, start).empty()) << "scanned before anyone watched";

    // The first viewer: the whole picture, exactly, and one dirty page covering it.
    auto viewer = connect_viewer();
    ASSERT_TRUE(viewer->connected()) << viewer->error() << vm.console_tail();
    EXPECT_EQ(viewer->desktop_name(), "Morvel");
    ASSERT_EQ(viewer->width(), static_cast<int>(model.width()));
    ASSERT_EQ(viewer->height(), static_cast<int>(model.height()));
    ASSERT_TRUE(viewer->wait_until([&] { return shows(*viewer, model); }, picture_timeout))
        << picture_mismatch(*viewer, model) << "\n" << viewer->error() << vm.console_tail();
    EXPECT_TRUE(dirty_pages_add_up(vm, start, {0, 0, static_cast<int>(model.width()),
                                               static_cast<int>(model.height())}));

    // Changes drawn the two ways an application draws: write() and the shared mapping. The
    // single pixel at an odd column is reported as the pair that holds it.
    struct change {
        const char* via;
        uint32_t x, y, w, h, rgb;
    };
    const change changes[] = {
        {"via=write", 101, 77, 50, 31, 0xff8000},
        {"via=mmap", 333, 211, 1, 1, 0x00ff40},
    };
    for (const auto& c : changes) {
        const size_t mark = vm.console_size();
        const box want = model.rect(c.x, c.y, c.w, c.h, c.rgb);
        char command[96];
        std::snprintf(command, sizeof command, "fbdraw rect %u %u %u %u %06x %s", c.x, c.y, c.w, c.h,
                      c.rgb, c.via);
        vm.checked(command, command_timeout);
        ASSERT_TRUE(viewer->wait_until([&] { return shows(*viewer, model); }, picture_timeout))
            << command << ": " << picture_mismatch(*viewer, model) << "\n" << viewer->error() << vm.console_tail();
        EXPECT_TRUE(dirty_pages_add_up(vm, mark, want)) << command;
    }

    // An animation: the viewer ends on its last frame, and what was reported lies within what
    // the frames changed.
    {
        const size_t mark = vm.console_size();
        box touched;
        for (uint32_t seed = 0; seed < 12; ++seed) touched = touched.united(model.pattern(fbm_pattern_sweep, seed));
        vm.checked("fbdraw sequence sweep 0 12 40", command_timeout);
        ASSERT_TRUE(viewer->wait_until([&] { return shows(*viewer, model); }, picture_timeout))
            << "after the sweep: " << picture_mismatch(*viewer, model) << "\n" << viewer->error() << vm.console_tail();
        ASSERT_TRUE(viewer->pump(500ms));
        const auto boxes = dirty_pages(vm, mark);
        EXPECT_FALSE(boxes.empty());
        EXPECT_TRUE(touched.contains(united(boxes))) << describe(boxes) << " outside " << describe(touched);
    }

    // Nobody watching: nothing is scanned or printed; the next viewer gets what changed meanwhile.
    viewer->disconnect();
    std::this_thread::sleep_for(quiet_period);
    const size_t alone = vm.console_size();
    const box meanwhile = model.rect(0, 0, 64, 64, 0x2040ff);
    vm.checked("fbdraw rect 0 0 64 64 2040ff", command_timeout);
    std::this_thread::sleep_for(quiet_period);
    EXPECT_TRUE(dirty_pages(vm, alone).empty()) << "scanned with no viewer:" << describe(dirty_pages(vm, alone));

    const size_t back = vm.console_size();
    viewer = connect_viewer();
    ASSERT_TRUE(viewer->connected()) << viewer->error() << vm.console_tail();
    ASSERT_TRUE(viewer->wait_until([&] { return shows(*viewer, model); }, picture_timeout))
        << "second viewer: " << picture_mismatch(*viewer, model) << "\n" << viewer->error() << vm.console_tail();
    EXPECT_TRUE(dirty_pages_add_up(vm, back, meanwhile));

    viewer.reset();
    EXPECT_TRUE(vm.power_off(command_timeout)) << vm.console_tail();
    EXPECT_TRUE(vm.wait_for_console("fbmirror-vm: powering off", 0ms)) << vm.console_tail();
}

// The UI on a real driver switches resolution and depth (FBIOPUT_VSCREENINFO; cirrusfb takes 16
// and 24 bits per pixel, not 32) while a viewer
// watches: the server follows each mode, and the viewer resizes and shows the new picture without
// reconnecting.
TEST(vm_mode_change, cirrusfb_resolution_and_depth_followed_live) {
    if (*FBMIRROR_VM_SKIP_REASON) GTEST_SKIP() << FBMIRROR_VM_SKIP_REASON;
    enter_private_network_namespace();
    guest_vm vm(built_vm_files(), {"cirrus", cirrusfb_driver}, boot_timeout);
    vm.checked("fbdraw pattern gradient 1", command_timeout);
    ASSERT_EQ(vm.command("start-server", command_timeout).status, 0) << vm.console_tail();
    auto viewer = connect_viewer();
    ASSERT_TRUE(viewer->connected()) << viewer->error() << vm.console_tail();

    struct mode {
        uint32_t xres, yres, bpp;
    };
    uint32_t seed = 2;
    for (const mode& m : {mode{1024, 768, 16}, mode{800, 600, 24}, mode{640, 480, 16}}) {
        const std::string name = std::to_string(m.xres) + "x" + std::to_string(m.yres) + "x" +
                                 std::to_string(m.bpp);
        SCOPED_TRACE(name);
        const size_t mark = vm.console_size();
        char command[96];
        std::snprintf(command, sizeof command, "fbdraw mode %u %u %u %u %u", m.xres, m.yres,
                      m.xres, m.yres, m.bpp);
        vm.checked(command, command_timeout);
        std::optional<device_info> info;
        for (const auto& l : vm.checked("fbdraw info", command_timeout).lines) {
            if (!info) info = device_info::parse(l);
        }
        ASSERT_TRUE(info && info->number("xres") == m.xres && info->number("bpp") == m.bpp)
            << (info ? info->line : "no device information");
        screen_model model(*info);
        model.pattern(fbm_pattern_gradient, seed);
        vm.checked("fbdraw pattern gradient " + std::to_string(seed++), command_timeout);
        ASSERT_TRUE(viewer->wait_until(
            [&] {
                return viewer->width() == int(m.xres) && viewer->height() == int(m.yres) &&
                       shows(*viewer, model);
            },
            picture_timeout))
            << picture_mismatch(*viewer, model) << "\n" << viewer->error() << vm.console_tail();
        EXPECT_TRUE(viewer->connected());
        EXPECT_TRUE(vm.wait_for_console("fbmirror: the display mode changed from", line_timeout,
                                        mark))
            << vm.console_tail();
    }
    viewer.reset();
    EXPECT_TRUE(vm.power_off(command_timeout)) << vm.console_tail();
}

INSTANTIATE_TEST_SUITE_P(framebuffer, vm_variant, ::testing::ValuesIn(variants()),
                         [](const ::testing::TestParamInfo<variant>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace fbmirror::test
