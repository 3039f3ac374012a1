// The outputs of a DRM card, on virtio-gpu with two of them: each served by its connector's name
// with its own picture, a name the card lacks or an output unplugged at start refused with the
// list, an output switched off or unplugged later shown black and then its picture again, and a
// page flip reaching the viewer without waiting for the server's idle pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "tests/support/net_namespace.hpp"
#include "tests/support/vnc_viewer.hpp"
#include "tests/vm/guest_vm.hpp"
#include "tests/vm/screen_model.hpp"

namespace fbmirror::test {
namespace {

using namespace std::chrono_literals;

constexpr auto boot_timeout = 180s;
constexpr auto command_timeout = 60s;
constexpr auto picture_timeout = 120s;
constexpr int guest_wait_s = 300;
constexpr auto guest_wait_timeout = 330s;

const std::string card = "/dev/dri/card0";

// qemu enables only its first output; the kernel's forced state plugs the second in, and
// unplugs it again, as a cable would.
std::string plug(const std::string& output, bool in) {
    return "sh echo " + std::string(in ? "on" : "off") + " > /sys/class/drm/card0-" + output +
           "/status";
}

std::unique_ptr<vnc_viewer> connect_viewer() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        auto viewer = std::make_unique<vnc_viewer>();
        if (viewer->connected() || std::chrono::steady_clock::now() > deadline) return viewer;
        std::this_thread::sleep_for(250ms);
    }
}

// The seed the counter pattern writes into its top-left cells, as the viewer shows it (its
// channels are the served 5 bits).
uint32_t seed_shown(const vnc_viewer& viewer) {
    uint32_t seed = 0;
    for (uint32_t bit = 0; bit < FBM_MARK_BITS; ++bit) {
        const rgb p = viewer.pixel(static_cast<int>(bit * FBM_MARK_CELL + FBM_MARK_CELL / 2),
                                   FBM_MARK_CELL / 2);
        seed = seed << 1 | (p.r >= 16 ? 1u : 0u);
    }
    return seed;
}

struct mode {
    uint32_t width = 0, height = 0;
};

class two_outputs : public ::testing::Test {
protected:
    void SetUp() override {
        if (*FBMIRROR_VM_SKIP_REASON) GTEST_SKIP() << FBMIRROR_VM_SKIP_REASON;
        enter_private_network_namespace();
        vm_.emplace(built_vm_files(),
                    vm_machine{"none",
                               "fbmvm.load=virtio_pci fbmvm.load=virtio_gpu",
                               {"virtio-gpu-pci,max_outputs=2"}},
                    boot_timeout);
        vm().checked(plug("Virtual-2", true), command_timeout);
    }

    guest_vm& vm() { return *vm_; }

    // kmsdraw on both outputs until frame `last` (Virtual-1) and last + 1000 (Virtual-2).
    void draw_both(uint32_t first, uint32_t frames, const std::string& more = "") {
        vm().checked("start draw kmsdraw run outputs=Virtual-1,Virtual-2 frames=" +
                         std::to_string(frames) + " seed=" + std::to_string(first) + " " + more,
                     command_timeout);
        const auto held =
            vm().command("wait draw " + std::to_string(guest_wait_s) +
                             " kms: holding seed=" + std::to_string(first + frames - 1),
                         guest_wait_timeout);
        ASSERT_EQ(held.status, 0) << held.text();
        for (const std::string& line : held.lines) {
            std::smatch m;
            if (std::regex_search(line, m,
                                  std::regex("output=(Virtual-[12]) .* mode=([0-9]+)x([0-9]+)"))) {
                modes_[m[1]] = {static_cast<uint32_t>(std::stoul(m[2])),
                                static_cast<uint32_t>(std::stoul(m[3]))};
            }
        }
        ASSERT_EQ(modes_.size(), 2u) << held.text();
    }

    void start_server(const std::string& args) {
        const auto started =
            vm().command("start-server -device " + card + " " + args, command_timeout);
        ASSERT_EQ(started.status, 0) << vm().console_tail();
        viewer_ = connect_viewer();
        ASSERT_TRUE(viewer_->connected()) << viewer_->error() << vm().console_tail();
    }

    // The viewer shows `output`'s counter frame `seed`, exactly.
    void shows(const std::string& what, const std::string& output, uint32_t seed) {
        const mode m = modes_.at(output);
        const auto info = device_info::parse("fb0: xres=" + std::to_string(m.width) +
                                             " yres=" + std::to_string(m.height) +
                                             " bpp=32 red=16/8 green=8/8 blue=0/8");
        screen_model model(*info);
        model.pattern(fbm_pattern_counter, seed);
        EXPECT_TRUE(viewer_->wait_until([&] { return fbmirror::test::shows(*viewer_, model); },
                                        picture_timeout))
            << what << ": " << picture_mismatch(*viewer_, model) << "\n"
            << viewer_->error() << vm().console_tail();
    }

    void shows_black(const std::string& what) {
        EXPECT_TRUE(viewer_->wait_until(
            [&] { return viewer_->region_is(0, 0, viewer_->width(), viewer_->height(), rgb{}); },
            picture_timeout))
            << what << ": the viewer does not show black\n"
            << vm().console_tail();
    }

    std::optional<guest_vm> vm_;
    std::unique_ptr<vnc_viewer> viewer_;
    std::map<std::string, mode> modes_;
};

// What the server says and does when the output asked for is not there: a line that names every
// output of the card, and status 1, with no wait.
TEST_F(two_outputs, unknown_or_unplugged_output_refused_with_the_list) {
    const auto started = std::chrono::steady_clock::now();
    const std::string unknown =
        vm().command("sh fbmirror -device " + card + " -output HDMI-A-9 2>&1; echo status=$?",
                     command_timeout)
            .text();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(unknown.find("fbmirror: " + card +
                           " has no output HDMI-A-9; its outputs: Virtual-1 (connected), "
                           "Virtual-2 (connected)"),
              std::string::npos)
        << unknown;
    EXPECT_NE(unknown.find("status=1"), std::string::npos) << unknown;
    std::printf("an unknown output refused in %lld ms (the command's round trip included)\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    // FBMIRROR_OUTPUT, as a unit's settings file sets it, and unplugged at start.
    vm().checked(plug("Virtual-2", false), command_timeout);
    const std::string unplugged = vm().command("sh FBMIRROR_OUTPUT=Virtual-2 fbmirror -device " +
                                                   card + " 2>&1; echo status=$?",
                                               command_timeout)
                                      .text();
    EXPECT_NE(unplugged.find("fbmirror: output Virtual-2 of " + card +
                             " is disconnected; its outputs: Virtual-1 (connected), Virtual-2 "
                             "(disconnected)"),
              std::string::npos)
        << unplugged;
    EXPECT_NE(unplugged.find("status=1"), std::string::npos) << unplugged;
    EXPECT_TRUE(vm().power_off(command_timeout)) << vm().console_tail();
}

// Virtual-1 by name, with its own picture (a server each: restarting one in a guest is not
// something the guest's command port is known to survive).
TEST_F(two_outputs, first_output_by_name) {
    ASSERT_NO_FATAL_FAILURE(draw_both(1, 5, "mode=1024x768"));
    ASSERT_NO_FATAL_FAILURE(start_server("-output Virtual-1"));
    shows("Virtual-1", "Virtual-1", 5);
    vm().checked("stop draw", command_timeout);
    viewer_.reset();
    EXPECT_TRUE(vm().power_off(command_timeout)) << vm().console_tail();
}

// Virtual-2 by name, with its own picture and the start-up lines; then switched off and on,
// unplugged and plugged in: black each time, then its picture again, and a line each way for the
// cable.
TEST_F(two_outputs, second_output_by_name_then_off_and_unplugged) {
    ASSERT_NO_FATAL_FAILURE(draw_both(1, 5, "mode=1024x768"));
    const size_t from = vm().console_size();
    ASSERT_NO_FATAL_FAILURE(start_server("-output Virtual-2"));
    shows("Virtual-2", "Virtual-2", 1005);
    EXPECT_TRUE(vm().wait_for_console("fbmirror: output Virtual-1: connected, 1024x768",
                                      command_timeout, from))
        << vm().console_tail();
    EXPECT_TRUE(vm().wait_for_console("fbmirror: output Virtual-2: connected, 1024x768 (served)",
                                      command_timeout, from))
        << vm().console_tail();

    vm().checked("sh kill -USR1 $(cat /tmp/draw.pid)", command_timeout);
    ASSERT_EQ(vm().command("wait draw 60 kms: off output=Virtual-2", guest_wait_timeout).status, 0);
    shows_black("Virtual-2 switched off");
    vm().checked("sh kill -USR2 $(cat /tmp/draw.pid)", command_timeout);
    ASSERT_EQ(vm().command("wait draw 60 kms: on output=Virtual-2", guest_wait_timeout).status, 0);
    shows("Virtual-2 switched on again", "Virtual-2", 1005);

    const size_t unplugged = vm().console_size();
    vm().checked(plug("Virtual-2", false), command_timeout);
    shows_black("Virtual-2 unplugged");
    EXPECT_TRUE(vm().wait_for_console("fbmirror: output Virtual-2 is disconnected", command_timeout,
                                      unplugged))
        << vm().console_tail();
    vm().checked(plug("Virtual-2", true), command_timeout);
    shows("Virtual-2 plugged in again", "Virtual-2", 1005);
    EXPECT_TRUE(vm().wait_for_console("fbmirror: output Virtual-2 is connected again",
                                      command_timeout, unplugged))
        << vm().console_tail();
    EXPECT_TRUE(viewer_->connected());
    vm().checked("stop draw", command_timeout);
    viewer_.reset();
    EXPECT_TRUE(vm().power_off(command_timeout)) << vm().console_tail();
}

// With passes a second apart over a still screen, flips three times a second: the viewer sees
// most frames, where the passes alone show it about one in three (5 of 15 here, with the watch
// taken out of the server). Counted from the first frame the viewer sees: on a busy machine the
// server may take a while to follow the new client's mode set, which no watch shortens.
TEST_F(two_outputs, flips_reach_the_viewer_before_the_idle_pass) {
    // Small frames, so that the guest draws them well within the time between two flips.
    ASSERT_NO_FATAL_FAILURE(draw_both(1, 2, "mode=640x480"));
    ASSERT_NO_FATAL_FAILURE(start_server("-output Virtual-2 -idlepass 1000"));
    shows("Virtual-2", "Virtual-2", 1002);
    vm().checked("stop draw", command_timeout);

    constexpr uint32_t first = 100, frames = 20;
    // The served output alone: half the drawing, so that frames keep their pace on a busy machine.
    vm().checked("start draw kmsdraw run outputs=Virtual-2 mode=640x480 rate=3 frames=" +
                     std::to_string(frames) + " seed=" + std::to_string(first),
                 command_timeout);
    std::set<uint32_t> seen;
    std::optional<std::chrono::steady_clock::time_point> first_seen;
    const uint32_t last = first + frames - 1;
    uint32_t seed = 0;
    viewer_->wait_until(
        [&] {
            seed = seed_shown(*viewer_);
            if (seed >= first && seed <= last) {
                seen.insert(seed);
                if (!first_seen) first_seen = std::chrono::steady_clock::now();
            }
            return seed == last;
        },
        picture_timeout);
    ASSERT_EQ(seed, last) << vm().console_tail();
    const auto spent = std::chrono::steady_clock::now() - *first_seen;
    const uint32_t flipped = last - *seen.begin() + 1;
    std::printf("the viewer saw %zu of the %u frames flipped from its first one, %u ms apart "
                "(-idlepass 1000), over %lld ms\n",
                seen.size(), flipped, 1000 / 3,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()));
    EXPECT_GE(flipped, 5u) << "the viewer saw the run's first frames too late";
    EXPECT_GE(seen.size(), flipped * 3 / 5) << "frames seen: " << ::testing::PrintToString(seen);
    vm().checked("stop draw", command_timeout);
    viewer_.reset();
    EXPECT_TRUE(vm().power_off(command_timeout)) << vm().console_tail();
}

}  // namespace
}  // namespace fbmirror::test
