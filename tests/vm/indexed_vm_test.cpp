// fbmirror on real kernel framebuffers of 1 and 8 bits a pixel: vfb in monochrome, pseudo-colour
// and grey pseudo-colour, and cirrusfb in pseudo-colour. The guest loads a colour map
// (FBIOPUTCMAP) and draws pixel values; the viewer on the host must show each value in the
// colour the map gives it, and a new map while the pixels stay.
#include "tests/support/net_namespace.hpp"
#include "tests/support/vnc_viewer.hpp"
#include "tests/vm/guest_vm.hpp"
#include "tests/vm/pattern.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace fbmirror::test {
namespace {

using namespace std::chrono_literals;

// These limits end a hang and do not set the pace: the waits on pictures and on the connection
// return as soon as their condition holds.
constexpr auto boot_timeout = 180s;
constexpr auto command_timeout = 60s;
constexpr auto picture_timeout = 90s;
constexpr auto line_timeout = 30s;

// Selects the arithmetic in expected() and whether the test loads colour maps at all; mono01 is
// the one case without a map.
enum class colours { mono01, map, grey_map };

// The setup entries lack the "fbdraw " prefix, which the test adds. An empty setup keeps the mode
// given on the kernel command line.
struct indexed_row {
    const char* name;
    vm_machine machine;
    std::vector<std::string> setup;
    std::vector<std::string> device;  // key=value fields the device must report once set up
    colours shown;
};

// The device comes up at 16 bits a pixel; each vfb row's "mode" command then switches it to 8 or
// 1.
constexpr const char* vfb_driver =
    "fbmvm.load=vfb,vfb_enable=1,videomemorysize=8388608,mode_option=800x600-16";

const std::vector<indexed_row>& rows() {
    // Both 8-bit vfb rows report visual=3, so only grayscale tells them apart. The monochrome
    // width of 636 is no multiple of 8: 636 / 8 = 79.5, so a line's pixels end in the middle of a
    // byte.
    static const std::vector<indexed_row> table = {
        {"vfb_800x600_pseudocolour8", {"none", vfb_driver}, {"mode 800 600 800 600 8"},
         {"id=Virtual_FB", "bpp=8", "visual=3", "grayscale=0", "line_length=800"}, colours::map},
        {"vfb_800x600_grey8", {"none", vfb_driver}, {"mode 800 600 800 600 8 grey=1"},
         {"id=Virtual_FB", "bpp=8", "visual=3", "grayscale=1"}, colours::grey_map},
        {"vfb_636x480_mono1", {"none", vfb_driver}, {"mode 636 480 636 480 1"},
         {"id=Virtual_FB", "xres=636", "bpp=1", "visual=0"}, colours::mono01},
        {"cirrusfb_800x600_pseudocolour8",
         {"cirrus", "fbmvm.load=cirrusfb,mode_option=800x600-8"}, {},
         {"id=CL_Picasso4", "xres=800", "bpp=8", "visual=3"}, colours::map},
    };
    return table;
}

// What the viewer must show for pixel values `seed` under colour map `map_seed`.
std::vector<rgb> expected(const device_info& info, colours shown, uint32_t seed,
                          uint32_t map_seed) {
    const uint32_t w = info.number("xres"), h = info.number("yres"), bits = info.number("bpp");
    std::vector<rgb> frame;
    frame.reserve(size_t{w} * h);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t v = fbm_index_at(seed, x, y, bits);
            // Monochrome has no map, so map_seed is ignored: a set bit is black and a clear bit is
            // white, 31 being the top of a five-bit channel.
            if (shown == colours::mono01) {
                frame.push_back(v ? rgb{0, 0, 0} : rgb{31, 31, 31});
                continue;
            }
            uint16_t c[3];
            fbm_map_entry(map_seed, v, c);
            // The weights add up to 256, so the shift by 8 brings the sum back to 16 bits and the
            // shift by 11 keeps the top five. Pure red, 65535, gives 77 * 65535 >> 8 = 19711, then
            // level 9; full white gives 31.
            if (shown == colours::grey_map) {
                // A grey panel shows the luminance of the entry, as vfb computes it.
                const int level = ((77 * c[0] + 151 * c[1] + 28 * c[2]) >> 8) >> 11;
                frame.push_back({level, level, level});
            } else {
                frame.push_back({c[0] >> 11, c[1] >> 11, c[2] >> 11});
            }
        }
    }
    return frame;
}

// A frame of another size counts as wholly wrong, so a wait for zero goes on instead of comparing
// pixels that do not correspond.
size_t wrong_pixels(const vnc_viewer& viewer, const std::vector<rgb>& want) {
    const std::vector<rgb> got = viewer.frame();
    if (got.size() != want.size()) return want.size();
    size_t wrong = 0;
    for (size_t i = 0; i < got.size(); ++i) wrong += got[i] != want[i];
    return wrong;
}

// Each attempt needs a new viewer, as one that failed is not reused. After the deadline the
// unconnected viewer is returned, not null, so that the caller can print its error().
std::unique_ptr<vnc_viewer> connect_viewer() {
    const auto deadline = std::chrono::steady_clock::now() + line_timeout;
    for (;;) {
        auto viewer = std::make_unique<vnc_viewer>();
        if (viewer->connected() || std::chrono::steady_clock::now() > deadline) return viewer;
        std::this_thread::sleep_for(250ms);
    }
}

void PrintTo(const indexed_row& row, std::ostream* out) { *out << row.name; }

class vm_indexed : public ::testing::TestWithParam<indexed_row> {};

TEST_P(vm_indexed, shows_every_value_in_the_colour_of_the_map) {
    const indexed_row& row = GetParam();
    // Skipping comes before the namespace and the boot, so a host that cannot run the VM pays for
    // neither.
    if (*FBMIRROR_VM_SKIP_REASON) GTEST_SKIP() << FBMIRROR_VM_SKIP_REASON;
    enter_private_network_namespace();
    guest_vm vm(built_vm_files(), row.machine, boot_timeout);

    for (const auto& command : row.setup) vm.checked("fbdraw " + command, command_timeout);
    std::optional<device_info> info;
    // Takes the first line that parses as device information; lines that do not are passed over.
    for (const auto& l : vm.checked("fbdraw info", command_timeout).lines) {
        if (!info) info = device_info::parse(l);
    }
    ASSERT_TRUE(info);
    for (const auto& field : row.device) {
        const auto eq = field.find('=');
        ASSERT_TRUE(info->has(field.substr(0, eq), field.substr(eq + 1)))
            << "the device reports " << info->line << ", not " << field;
    }
    const bool has_map = row.shown != colours::mono01;

    // A grey panel starts with the ramp of its levels; a colour panel with a colour map.
    const bool grey = row.shown == colours::grey_map;
    // This seed must name the same map as the cmap command below, since expected() computes the
    // colours from it independently of the guest.
    const uint32_t first_map = grey ? FBM_GREY_RAMP : 1;
    vm.checked("fbdraw decoy 7", command_timeout);
    if (has_map) vm.checked(grey ? "fbdraw cmap ramp" : "fbdraw cmap 1", command_timeout);
    vm.checked("fbdraw indices 1", command_timeout);
    // Uses command(), not checked(), so that a failed start reports the console's tail instead of
    // throwing.
    const auto started = vm.command("start-server", command_timeout);
    ASSERT_EQ(started.status, 0) << "fbmirror did not start listening:\n" << vm.console_tail();

    auto viewer = connect_viewer();
    ASSERT_TRUE(viewer->connected()) << viewer->error() << vm.console_tail();
    ASSERT_EQ(viewer->width(), static_cast<int>(info->number("xres")));
    std::vector<rgb> want = expected(*info, row.shown, 1, first_map);
    // The lambda holds want by reference and recounts the whole frame on each call. The count in
    // the message is taken after the wait has ended.
    EXPECT_TRUE(viewer->wait_until([&] { return wrong_pixels(*viewer, want) == 0; },
                                   picture_timeout))
        << wrong_pixels(*viewer, want) << " pixels wrong in the first picture\n"
        << vm.console_tail();

    if (has_map) {
        // Another map, not a pixel changed.
        vm.checked("fbdraw cmap 2", command_timeout);
        want = expected(*info, row.shown, 1, 2);
        EXPECT_TRUE(viewer->wait_until([&] { return wrong_pixels(*viewer, want) == 0; },
                                       picture_timeout))
            << wrong_pixels(*viewer, want) << " pixels wrong after the new map\n"
            << vm.console_tail();
    }
    // The second map is still loaded, so only the pixel values change here; the 0 passed for
    // monochrome is never read.
    vm.checked("fbdraw indices 2", command_timeout);
    want = expected(*info, row.shown, 2, has_map ? 2 : 0);
    EXPECT_TRUE(viewer->wait_until([&] { return wrong_pixels(*viewer, want) == 0; },
                                   picture_timeout))
        << wrong_pixels(*viewer, want) << " pixels wrong after new pixels\n"
        << vm.console_tail();

    // The viewer disconnects while the guest is still up, before the power-off takes the server
    // away.
    viewer.reset();
    EXPECT_TRUE(vm.power_off(command_timeout)) << vm.console_tail();
}

// Test names may hold only letters, digits and underscores and must be unique, which binds the
// name of every row added to the table.
INSTANTIATE_TEST_SUITE_P(framebuffer, vm_indexed, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<indexed_row>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace fbmirror::test
