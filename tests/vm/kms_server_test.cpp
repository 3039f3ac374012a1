// The real server on DRM cards: each test boots the host's Debian kernel in qemu with one DRM
// driver, starts fbmirror -device /dev/dri/card0 in the guest, drives the display with the
// project's KMS client (kmsdraw) or through the console's framebuffer, and watches the server
// from the host with a viewer, which must end every step on the exact picture: page flips,
// buffers reallocated every frame, 16 and 32-bit scanouts, the client's exit (the console comes
// back and is served) and a new client, a server started before any client, and the privilege
// split between the helper that reads the card and the process that talks to the network.
#include "tests/support/net_namespace.hpp"
#include "tests/support/vnc_viewer.hpp"
#include "tests/vm/guest_vm.hpp"
#include "tests/vm/privilege_split.hpp"
#include "tests/vm/screen_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fbmirror::test {
namespace {

using namespace std::chrono_literals;

constexpr auto boot_timeout = 180s;
constexpr auto command_timeout = 60s;
constexpr auto picture_timeout = 120s;
// The guest waits up to this long for a line; the host a little longer for the answer. Only a
// hang should reach it: under emulation, on a busy machine, a 1280x800 frame takes a second or
// more to draw.
constexpr int guest_wait_s = 300;
constexpr auto guest_wait_timeout = 330s;

// The channels of a scanout format, as the drawing tools and the model name them.
device_info scanout(const std::string& format, uint32_t width, uint32_t height) {
    std::string channels;
    if (format == "XR24") channels = "bpp=32 red=16/8 green=8/8 blue=0/8";
    if (format == "RG16") channels = "bpp=16 red=11/5 green=5/6 blue=0/5";
    if (format == "RG24") channels = "bpp=24 red=16/8 green=8/8 blue=0/8";
    // In the drawing tool's form of a device's description.
    const auto info = device_info::parse("fb0: xres=" + std::to_string(width) + " yres=" +
                                         std::to_string(height) + " " + channels);
    if (channels.empty() || !info) throw std::runtime_error("no model for format " + format);
    return *info;
}

std::string field(const std::string& text, const std::string& key) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(key + "=([^ ,]+)")) ? m[1].str() : "";
}

// qemu takes the connection before the guest listens and drops it: retry until a handshake
// completes.
std::unique_ptr<vnc_viewer> connect_viewer() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        auto viewer = std::make_unique<vnc_viewer>();
        if (viewer->connected() || std::chrono::steady_clock::now() > deadline) return viewer;
        std::this_thread::sleep_for(250ms);
    }
}

class kms_server_guest {
public:
    explicit kms_server_guest(const vm_machine& machine) : vm_(built_vm_files(), machine, boot_timeout) {}

    guest_vm& vm() { return vm_; }

    // `environment`: NAME=VALUE words for the server's environment.
    void start_server(const std::string& environment = "",
                      const std::string& device = "/dev/dri/card0") {
        const auto started =
            vm_.command("start-server " + environment + " -device " + device, command_timeout);
        ASSERT_EQ(started.status, 0) << vm_.console_tail();
        viewer_ = connect_viewer();
        ASSERT_TRUE(viewer_->connected()) << viewer_->error() << vm_.console_tail();
    }

    // The console's framebuffer shows the counter picture of `seed`, and so must the viewer.
    void console_shows(uint32_t seed, uint32_t width, uint32_t height) {
        // After a client's exit the kernel brings the console back only once the server has
        // closed the card; a picture drawn into /dev/fb0 before that may reach the screen only in
        // part (seen under load: the top rows stayed black on the VM's own display, and the viewer
        // showed exactly that). So first wait for the console's framebuffer on the plane.
        const auto console = vm_.command(
            "sh i=0; until grep -q 'allocated by = \\[fbcon\\]' /sys/kernel/debug/dri/0/state; do "
            "i=$((i + 1)); [ $i -lt " +
                std::to_string(guest_wait_s * 10) + " ] || exit 1; sleep 0.1; done",
            guest_wait_timeout);
        ASSERT_EQ(console.status, 0)
            << "the console never came back on the card\n"
            << vm_.command("sh cat /sys/kernel/debug/dri/0/state", command_timeout).text()
            << vm_.console_tail();
        vm_.checked("fbdraw pattern counter " + std::to_string(seed), command_timeout);
        expect_picture("the console", scanout("XR24", width, height), seed);
    }

    // Runs kmsdraw to its last frame and holds it there; the viewer must end on that frame.
    void client_frames(const std::string& args, uint32_t first_seed, uint32_t frames,
                       const std::string& format) {
        vm_.checked("start draw kmsdraw run frames=" + std::to_string(frames) +
                        " seed=" + std::to_string(first_seed) + " " + args,
                    command_timeout);
        const uint32_t last = first_seed + frames - 1;
        const auto held = vm_.command("wait draw " + std::to_string(guest_wait_s) +
                                          " kms: holding seed=" + std::to_string(last),
                                      guest_wait_timeout);
        ASSERT_EQ(held.status, 0) << held.text();
        const std::string mode = field(held.text(), "mode");
        uint32_t width = 0, height = 0;
        ASSERT_EQ(std::sscanf(mode.c_str(), "%ux%u", &width, &height), 2) << held.text();
        last_ = {format, width, height, last};
        // With the client's cursor over it, where it sets one.
        std::smatch at;
        if (std::regex_search(args, at, std::regex("(^| )cursor=(-?[0-9]+),(-?[0-9]+)"))) {
            const int x = std::stoi(at[2]), y = std::stoi(at[3]);
            shows_the_cursor("the client's last frame (" + args + ")", x, y);
            return;
        }
        expect_picture("the client's last frame (" + args + ")", scanout(format, width, height),
                       last);
    }

    // The client's last frame with the test cursor at x, y over it, exactly; and, when `within`
    // is not empty, nothing updated outside it since forget_updates().
    void shows_the_cursor(const std::string& what, int x, int y, const box& within = {}) {
        screen_model model(scanout(last_.format, last_.width, last_.height));
        model.pattern(fbm_pattern_counter, last_.seed);
        model.cursor(x, y);
        expect_model(what, model);
        if (within.empty()) return;
        // A little more time for anything else the server might still send.
        viewer_->pump(500ms);
        const auto got = viewer_->updated();
        const box updated{got.x0, got.y0, got.x1, got.y1};
        EXPECT_TRUE(within.contains(updated))
            << what << ": updated " << describe(updated) << ", not only " << describe(within);
    }

    void forget_updates() {
        viewer_->pump(500ms);
        viewer_->forget_updated_area();
    }

    // The viewer still shows the client's last frame exactly.
    void still_shows_the_last_frame(const std::string& what) {
        expect_picture(what, scanout(last_.format, last_.width, last_.height), last_.seed);
    }

    void stop_client() {
        const auto stopped = vm_.command("stop draw", command_timeout);
        EXPECT_EQ(stopped.status, 0) << stopped.text();
    }

    // The pids of the server and its helper: the helper is the server's child.
    std::pair<std::string, std::string> server_and_helper() {
        const auto reply = vm_.checked("sh pidof fbmirror", command_timeout);
        std::istringstream pids(reply.lines.empty() ? "" : reply.lines[0]);
        std::vector<std::string> all{std::istream_iterator<std::string>(pids), {}};
        std::string server, helper;
        for (const std::string& pid : all) {
            const std::string status =
                vm_.checked("sh cat /proc/" + pid + "/status", command_timeout).text();
            std::smatch m;
            const bool child = std::regex_search(status, m, std::regex("PPid:\\s+([0-9]+)")) &&
                               std::find(all.begin(), all.end(), m[1].str()) != all.end();
            (child ? helper : server) = pid;
        }
        return {server, helper};
    }

    void disconnect_viewer() { viewer_.reset(); }

    // A viewer for a server started some other way than start_server().
    void connect() {
        viewer_ = connect_viewer();
        ASSERT_TRUE(viewer_->connected()) << viewer_->error() << vm_.console_tail();
    }

    void power_off() {
        viewer_.reset();
        EXPECT_TRUE(vm_.power_off(command_timeout)) << vm_.console_tail();
    }

private:
    void expect_picture(const std::string& what, const device_info& info, uint32_t seed) {
        screen_model model(info);
        model.pattern(fbm_pattern_counter, seed);
        expect_model(what, model);
    }

    void expect_model(const std::string& what, const screen_model& model) {
        EXPECT_TRUE(viewer_->wait_until([&] { return shows(*viewer_, model); }, picture_timeout))
            << what << ": " << picture_mismatch(*viewer_, model) << "\n"
            << viewer_->error() << vm_.console_tail();
        EXPECT_TRUE(viewer_->connected()) << what;
    }

    guest_vm vm_;
    std::unique_ptr<vnc_viewer> viewer_;
    struct {
        std::string format;
        uint32_t width = 0, height = 0, seed = 0;
    } last_;
};

class kms_server : public ::testing::Test {
protected:
    void SetUp() override {
        if (*FBMIRROR_VM_SKIP_REASON) GTEST_SKIP() << FBMIRROR_VM_SKIP_REASON;
        enter_private_network_namespace();
    }
};

// bochs-drm, XRGB8888, 1280x800: the server started before any client serves the console, and
// the network side holds no capability; a client flipping three buffers, then the console again
// after the client exits.
TEST_F(kms_server, bochs_console_a_client_and_the_privilege_split) {
    kms_server_guest guest({"std", "fbmvm.load=bochs"});
    guest_vm& vm = guest.vm();
    ASSERT_NO_FATAL_FAILURE(guest.start_server());
    guest.console_shows(5000, 1280, 800);

    const auto [server, helper] = guest.server_and_helper();
    ASSERT_FALSE(server.empty() || helper.empty());
    expect_privileges_split(vm, server, helper, command_timeout);

    guest.client_frames("buffers=3", 1, 45, "XR24");
    guest.stop_client();
    guest.console_shows(6000, 1280, 800);
    guest.power_off();
}

// bochs-drm again, a test of its own since each step takes minutes under ASan in emulation: a
// client that reallocates its buffer every frame, then the next client after it, then the
// helper killed.
TEST_F(kms_server, bochs_a_reallocating_client_and_the_next) {
    kms_server_guest guest({"std", "fbmvm.load=bochs"});
    guest_vm& vm = guest.vm();
    ASSERT_NO_FATAL_FAILURE(guest.start_server());
    const auto [server, helper] = guest.server_and_helper();
    ASSERT_FALSE(server.empty() || helper.empty());
    // Two dozen frames each: under ASan in emulation every frame costs the server seconds.
    guest.client_frames("realloc=1", 100, 24, "XR24");
    guest.stop_client();
    guest.client_frames("buffers=2", 200, 24, "XR24");
    guest.stop_client();

    // The helper's death, with nobody watching (nothing is scanned then): the server ends at
    // once, with the line that says why, so that a service manager starts both again.
    guest.disconnect_viewer();
    const size_t from = vm.console_size();
    vm.checked("sh kill -9 " + helper, command_timeout);
    const auto exited = vm.wait_for_console("fbmirror exited with status", command_timeout, from);
    ASSERT_TRUE(exited) << vm.console_tail();
    EXPECT_NE(exited->find("fbmirror exited with status 1"), std::string::npos) << *exited;
    EXPECT_TRUE(vm.wait_for_console("fbmirror: the privileged helper (pid " + helper +
                                        ") for /dev/dri/card0 is gone: it was killed by signal 9",
                                    command_timeout, from))
        << vm.console_tail();
    // Nothing more is asked of this guest: after the helper's death its command port has been
    // seen to stop answering (under load, under ASan: the restart or the power-off that came
    // next got no answer, or a garbled one). The guest goes with the test. That a service manager
    // starts the server again is the live-system test's.
}

// virtio-gpu: its cursor is a plane of its own, the picture the primary plane.
TEST_F(kms_server, virtio_gpu_client) {
    kms_server_guest guest({"none", "fbmvm.load=virtio_pci fbmvm.load=virtio_gpu", {"virtio-gpu-pci"}});
    ASSERT_NO_FATAL_FAILURE(guest.start_server());
    guest.client_frames("buffers=2", 1, 45, "XR24");
    guest.stop_client();
    guest.power_off();
}

// virtio-gpu's cursor plane, set and moved as a UI does (the legacy cursor ioctls, or atomic
// commits of the cursor plane): the cursor is in the picture with the primary showing through its
// transparent pixels, at its first place and, moved partly off screen, at its second, where a
// move updates only the cells it left and entered; and back again.
void cursor_plane(const std::string& set_by) {
    kms_server_guest guest({"none", "fbmvm.load=virtio_pci fbmvm.load=virtio_gpu", {"virtio-gpu-pci"}});
    guest_vm& vm = guest.vm();
    ASSERT_NO_FATAL_FAILURE(guest.start_server());
    constexpr int x1 = 301, y1 = 150, x2 = -24, y2 = 40;
    // The client's last frame with the cursor at its first place.
    guest.client_frames("buffers=2 cursor=" + std::to_string(x1) + "," + std::to_string(y1) +
                            " cursor2=" + std::to_string(x2) + "," + std::to_string(y2) +
                            " cursor_by=" + set_by,
                        1, 3, "XR24");

    // The cells of the server's scan are pixel pairs: the squares it left and entered, widened to
    // even columns, and whatever lies between them in one pass's bounding box.
    const int size = FBM_CURSOR_SIZE;
    const box left{x1 & ~1, y1, x1 + size + 1, y1 + size};
    const box entered{0, y2, x2 + size + 1, y2 + size};
    for (int round = 0; round < 2; ++round) {
        guest.forget_updates();
        vm.checked("sh kill -USR1 $(pidof kmsdraw)", command_timeout);
        if (round == 0) {
            guest.shows_the_cursor("the cursor moved partly off screen", x2, y2,
                                   left.united(entered));
        } else {
            guest.shows_the_cursor("the cursor moved back", x1, y1, left.united(entered));
        }
    }
    guest.stop_client();
    guest.power_off();
}

TEST_F(kms_server, virtio_gpu_cursor_plane) {
    cursor_plane("legacy");
}

// The same cursor set and moved with atomic commits of the cursor plane.
TEST_F(kms_server, virtio_gpu_cursor_plane_atomic) {
    cursor_plane("atomic");
}

// cirrus scans out 16-bit RGB565 (and 24-bit RGB888): the server follows the client from one
// format to the other as a change of mode.
TEST_F(kms_server, cirrus_rgb565_and_rgb888) {
    kms_server_guest guest({"cirrus", "fbmvm.load=cirrus"});
    ASSERT_NO_FATAL_FAILURE(guest.start_server());
    guest.client_frames("format=RG16", 1, 45, "RG16");
    guest.stop_client();
    guest.client_frames("format=RG24", 100, 30, "RG24");
    guest.stop_client();
    guest.power_off();
}

// The compromised network side: code run inside the real server after its privilege drop
// (netside_attack.cpp, preloaded), with the server's credentials and descriptors, tries to change
// what the panel shows or read what it does not show. The device nodes are as Debian's udev makes
// them (group video, 0660). Every attempt must fail, and the viewer sees the picture exactly
// before and after.
const std::string attacker =
    "LD_PRELOAD=/usr/bin/libfbmirror_attack.so ASAN_OPTIONS=verify_asan_link_order=0";

void as_udev_makes_them(guest_vm& vm) {
    vm.checked("sh chgrp video /dev/dri/* /dev/fb*; chmod 0660 /dev/dri/* /dev/fb*", command_timeout);
}

// One round of the attack; every attempt named in `attempts` must have been made, and none may
// have succeeded.
void attack(guest_vm& vm, const std::vector<std::string>& attempts) {
    vm.checked("sh touch /tmp/attack.go.1", command_timeout);
    const auto attacked = vm.command(
        "sh i=0; until [ -f /tmp/attack.1.log ]; do i=$((i + 1)); [ $i -lt " +
            std::to_string(guest_wait_s * 10) + " ] || exit 1; sleep 0.1; done; cat /tmp/attack.1.log",
        guest_wait_timeout);
    ASSERT_EQ(attacked.status, 0) << attacked.text() << vm.console_tail();
    const std::string log = attacked.text();
    std::vector<std::string> succeeded;
    for (const std::string& line : attacked.lines) {
        if (line.find("SUCCEEDED") != std::string::npos) succeeded.push_back(line);
    }
    EXPECT_TRUE(succeeded.empty()) << ::testing::PrintToString(succeeded);
    EXPECT_NE(log.find("succeeded=0\n"), std::string::npos) << log;
    if (!attacked.lines.empty()) std::printf("%s\n", attacked.lines.back().c_str());
    for (const std::string& attempt : attempts) {
        EXPECT_NE(log.find(attempt), std::string::npos) << "not tried: " << attempt << "\n" << log;
    }
}

// What every source's attack tries: the picture's mapping, the nodes, the groups.
const std::vector<std::string> every_source = {
    "mprotect PROT_WRITE of the mapping", "write through /proc/self/mem into the mapping",
    "open read-write of /dev/dri/card0", "open read-only of /dev/dri/card0",
    "open read-write of /dev/fb0", "open read-only of /dev/fb0", "keeping supplementary groups",
    "setuid(0)"};

void network_side_holds_nothing(const vm_machine& machine) {
    kms_server_guest guest(machine);
    guest_vm& vm = guest.vm();
    as_udev_makes_them(vm);
    ASSERT_NO_FATAL_FAILURE(guest.start_server(attacker));
    guest.client_frames("buffers=2", 1, 30, "XR24");

    std::vector<std::string> attempts = every_source;
    // It had its targets: the buffer the helper passes, and the helper itself.
    for (const char* attempt :
         {"the helper passed fd", "PRIME_HANDLE_TO_FD without DRM_RDWR of handles 1-64 on fd",
          "PRIME_HANDLE_TO_FD with DRM_RDWR of handles 1-64 on fd", "GEM_OPEN of flink names 1-64",
          "mmap PROT_WRITE of fd", "CREATE_DUMB on", "ADDFB on", "SETCRTC on", "SET_MASTER on",
          "pidfd_getfd of fds 0-15 of the helper", "PTRACE_ATTACH to the helper"}) {
        attempts.push_back(attempt);
    }
    ASSERT_NO_FATAL_FAILURE(attack(vm, attempts));

    // The server still serves the same frame, and the next client.
    guest.still_shows_the_last_frame("the client's last frame after the attack");
    guest.stop_client();
    guest.client_frames("buffers=2", 100, 10, "XR24");
    guest.stop_client();
    guest.power_off();
}

// The framebuffer, from the same card: the device is mapped read-only and the process can open
// no node again.
TEST_F(kms_server, fbdev_network_side_holds_nothing) {
    kms_server_guest guest({"std", "fbmvm.load=bochs"});
    guest_vm& vm = guest.vm();
    as_udev_makes_them(vm);
    ASSERT_NO_FATAL_FAILURE(guest.start_server(attacker, "/dev/fb0"));
    guest.console_shows(5000, 1280, 800);
    std::vector<std::string> attempts = every_source;
    attempts.push_back("mmap PROT_WRITE of fd");
    attempts.push_back("reopen read-write of fd");
    ASSERT_NO_FATAL_FAILURE(attack(vm, attempts));
    guest.console_shows(6000, 1280, 800);
    guest.power_off();
}

// bochs exports no buffer: the helper copies the visible area into memory the server can only
// read.
TEST_F(kms_server, bochs_network_side_holds_nothing) {
    network_side_holds_nothing({"std", "fbmvm.load=bochs"});
}

// virtio-gpu exports its buffers as dma-bufs: the server maps them read-only.
TEST_F(kms_server, virtio_gpu_network_side_holds_nothing) {
    network_side_holds_nothing(
        {"none", "fbmvm.load=virtio_pci fbmvm.load=virtio_gpu", {"virtio-gpu-pci"}});
}

// Without CAP_SYS_ADMIN the kernel hands out no buffer handles: nothing can be read, and the
// server says why and ends.
TEST_F(kms_server, without_cap_sys_admin_it_refuses) {
    kms_server_guest guest({"std", "fbmvm.load=bochs"});
    const std::string refused =
        guest.vm()
            .command("sh chmod 0644 /dev/dri/card0; su -s /bin/sh nobody -c "
                     "'fbmirror -device /dev/dri/card0'; echo status=$?",
                     command_timeout)
            .text();
    EXPECT_NE(refused.find("reading another program's scanout needs CAP_SYS_ADMIN"),
              std::string::npos)
        << refused;
    EXPECT_NE(refused.find("status=1"), std::string::npos) << refused;
    guest.power_off();
}

// A number the guest prints (a field of /proc), or -1.
long guest_number(guest_vm& vm, const std::string& command) {
    const auto reply = vm.command("sh " + command, command_timeout);
    long value = -1;
    if (reply.status != 0 || reply.lines.empty() ||
        std::sscanf(reply.lines.back().c_str(), "%ld", &value) != 1) {
        ADD_FAILURE() << command << ": " << reply.text();
    }
    return value;
}

// Started by root in supplementary groups (video among them, which opens the display's nodes), the
// network side keeps none of them; then what a UI's buffers cost the card and the server over many
// frames on virtio-gpu, whose buffers are shared memory the server maps read-only: the buffers a
// client frees go back (the helper keeps no handle of them), and a client flipping between three
// buffers is mapped about once per buffer, not once per flip.
TEST_F(kms_server, virtio_gpu_groups_dropped_and_buffers_bounded) {
    kms_server_guest guest({"none", "fbmvm.load=virtio_pci fbmvm.load=virtio_gpu", {"virtio-gpu-pci"}});
    guest_vm& vm = guest.vm();
    vm.checked("sh printf 'root:x:0:\\nvideo:x:44:root\\naudio:x:29:root\\ninput:x:101:root\\n"
               "nogroup:x:65534:\\n' > /etc/group",
               command_timeout);
    // su sets the groups /etc/group gives root, as a login does.
    const auto groups = vm.checked("sh su -s /bin/sh root -c 'grep Groups /proc/self/status'",
                                   command_timeout);
    ASSERT_NE(groups.text().find("44"), std::string::npos) << groups.text();
    vm.checked("sh printf '#!/bin/sh\\nexec 3>&-\\nexec su -s /bin/sh root -c "
               "\"exec fbmirror -device /dev/dri/card0\"\\n' > /tmp/in-groups; chmod +x /tmp/in-groups",
               command_timeout);
    vm.checked("start server /tmp/in-groups", command_timeout);
    const auto listening = vm.command(
        "sh i=0; until grep -q ':170D [0-9A-F:]* 0A ' /proc/net/tcp /proc/net/tcp6; do "
        "i=$((i + 1)); [ $i -lt " + std::to_string(guest_wait_s * 10) +
            " ] && [ ! -f /tmp/server.status ] || exit 1; sleep 0.1; done",
        guest_wait_timeout);
    ASSERT_EQ(listening.status, 0)
        << vm.command("sh cat /tmp/server.log", command_timeout).text() << vm.console_tail();
    ASSERT_NO_FATAL_FAILURE(guest.connect());

    const auto [server, helper] = guest.server_and_helper();
    ASSERT_FALSE(server.empty() || helper.empty());
    expect_privileges_split(vm, server, helper, command_timeout);

    // Every page of a new mapping faults in once, the first time a pass reads it; a kept mapping
    // faults no more. 90 flips among 3 buffers: 3 new mappings and the server's own few pages
    // (about 1500 here), well under 10 mappings' worth; a cache that lost them would map anew for
    // every flip.
    const std::string minor_faults = "awk '{print $10}' /proc/" + server + "/stat";
    const long pages_per_buffer = 1280L * 800 * 4 / 4096;
    const long faults_before = guest_number(vm, minor_faults);
    guest.client_frames("buffers=3 mode=1280x800", 1, 90, "XR24");
    const long faults = guest_number(vm, minor_faults) - faults_before;
    EXPECT_LT(faults, 10 * pages_per_buffer)
        << "the server faulted in " << faults << " pages for 90 flips among 3 buffers of "
        << pages_per_buffer << " pages";
    std::printf("minor faults over 90 flips among 3 buffers: %ld (%ld pages a buffer)\n", faults,
                pages_per_buffer);
    guest.stop_client();

    // A client that makes a new buffer for every frame and frees the one it replaces: what the
    // card holds grows by the few buffers in use and mapped, not by every buffer ever shown. At
    // 10 frames a second the server sees nearly every one of them, however busy the machine.
    const std::string shmem_kb = "awk '/^Shmem:/ {print $2}' /proc/meminfo";
    const long buffer_kb = 800L * 600 * 4 / 1024;
    const long shmem_before = guest_number(vm, shmem_kb);
    guest.client_frames("realloc=1 mode=800x600 rate=10", 100, 60, "XR24");
    const long grown = guest_number(vm, shmem_kb) - shmem_before;
    EXPECT_LT(grown, 12 * buffer_kb) << "shared memory grew by " << grown << " kB over 60 buffers of "
                                     << buffer_kb << " kB";
    std::printf("shared memory grown over 60 reallocated buffers: %ld kB (%ld kB a buffer)\n", grown,
                buffer_kb);
    guest.stop_client();
    guest.power_off();
}

// bochs without the console's framebuffer coming back: when the client exits the CRTC shows
// nothing, and the server, with a viewer waiting, looks for the next client for a long while. The
// next client, in the same size and format as the last, reaches the viewer at once, and as the
// same mode: the viewer's screen is not switched.
TEST_F(kms_server, bochs_next_client_after_a_long_blank) {
    kms_server_guest guest({"std", "fbmvm.load=bochs"});
    guest_vm& vm = guest.vm();
    ASSERT_NO_FATAL_FAILURE(guest.start_server());
    guest.client_frames("mode=640x480", 1, 10, "XR24");
    const size_t served = vm.console_size();

    // The kernel restores the console's framebuffer only while fbdev emulation is on.
    vm.checked("sh echo 0 > /sys/module/drm_kms_helper/parameters/fbdev_emulation", command_timeout);
    guest.stop_client();
    const auto blank = vm.command(
        "sh i=0; until grep -q 'fb=0$' /sys/kernel/debug/dri/0/state || "
        "! grep -q 'allocated by' /sys/kernel/debug/dri/0/state; do i=$((i + 1)); [ $i -lt " +
            std::to_string(guest_wait_s * 10) + " ] || exit 1; sleep 0.1; done",
        guest_wait_timeout);
    ASSERT_EQ(blank.status, 0) << vm.command("sh cat /sys/kernel/debug/dri/0/state", command_timeout).text();
    std::this_thread::sleep_for(30s);
    const std::string state = vm.checked("sh cat /sys/kernel/debug/dri/0/state", command_timeout).text();
    ASSERT_EQ(state.find("allocated by"), std::string::npos) << "the screen was not blank:\n" << state;

    // However long the blank, the card is tried again at least once a second: a back-off that
    // doubled without a cap would try next only 51 s after the client's exit, about 20 s from now.
    // 10 s leaves the drawing and the update to the viewer (about 1 s here) a wide margin.
    const auto started = std::chrono::steady_clock::now();
    guest.client_frames("mode=640x480", 100, 1, "XR24");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 10s) << "the next client reached the viewer "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms after it started";
    std::printf("the next client after a 30 s blank reached the viewer in %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    const auto console = vm.console();
    for (size_t i = served; i < console.size(); ++i) {
        EXPECT_EQ(console[i].find("display mode changed"), std::string::npos) << console[i];
    }
    guest.stop_client();
    guest.power_off();
}

}  // namespace
}  // namespace fbmirror::test
