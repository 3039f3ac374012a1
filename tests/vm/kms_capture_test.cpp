// The DRM capture on real kernel drivers: each test boots the host's Debian kernel in qemu with
// one DRM driver, runs the project's KMS client (kmsdraw) in the guest, and reads the card's
// scanout with kmsprobe, which drives the capture library's drm_scanout as the server does and
// checks every frame it reads against the frame its marker names. What it proves: page flips and
// reallocated buffers followed pixel-exact, the console followed after the client exits and the
// next client after that, the refusals, and the privilege split between the helper and the side
// that will talk to the network.
#include "tests/support/net_namespace.hpp"
#include "tests/vm/guest_vm.hpp"
#include "tests/vm/privilege_split.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace fbmirror::test {
namespace {

using namespace std::chrono_literals;

constexpr auto boot_timeout = 180s;
constexpr auto command_timeout = 60s;
// The guest waits up to this long for a line; the host a little longer for the answer. Only a
// hang should reach it: under emulation, on a busy machine, a 1280x800 frame takes a second or
// more to draw.
constexpr int guest_wait_s = 300;
constexpr auto guest_wait_timeout = 330s;
// How long a held frame may take to be read exactly, polled with the probe's summaries.
constexpr auto settle_timeout = 90s;

using fields = std::map<std::string, std::string>;

fields parse_fields(const std::string& line) {
    fields f;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        const auto eq = word.find('=');
        if (eq != std::string::npos) f[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return f;
}

long number(const fields& f, const std::string& key) {
    const auto it = f.find(key);
    return it == f.end() ? -1 : std::stol(it->second);
}

// The guest with the probe watching its card.
class kms_guest {
public:
    explicit kms_guest(const vm_machine& machine) : vm_(built_vm_files(), machine, boot_timeout) {}

    guest_vm& vm() { return vm_; }

    guest_reply wait(const std::string& name, const std::string& text) {
        return vm_.command("wait " + name + " " + std::to_string(guest_wait_s) + " " + text,
                           guest_wait_timeout);
    }

    // Starts the probe; returns its first lines once it has read what the card shows.
    std::string start_probe(const std::string& args) {
        reports_ = 0;
        vm_.checked("start probe kmsprobe watch interval_ms=5 " + args, command_timeout);
        const auto reply = wait("probe", "probe: watching");
        EXPECT_EQ(reply.status, 0) << reply.text() << vm_.console_tail();
        return reply.text();
    }

    // The probe's counters now.
    fields summary() {
        vm_.checked("sh kill -USR1 $(cat /tmp/probe.pid)", command_timeout);
        const std::string tag = "summary " + std::to_string(++reports_) + " passes=";
        const auto reply = wait("probe", tag);
        for (const auto& line : reply.lines) {
            if (line.find(tag) != std::string::npos) return parse_fields(line);
        }
        ADD_FAILURE() << "no probe summary:\n" << reply.text() << vm_.console_tail();
        return {};
    }

    // Polls the summaries until the probe has read frame `seed` exactly (on fb `fb`, if given).
    fields settle_on(long seed, long fb = -1) {
        const auto deadline = std::chrono::steady_clock::now() + settle_timeout;
        fields f;
        for (;;) {
            f = summary();
            if (number(f, "last_seed") == seed && number(f, "last_exact") == 1 &&
                (fb < 0 || number(f, "last_fb") == fb)) {
                return f;
            }
            if (f.empty() || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(500ms);
        }
        ADD_FAILURE() << "the probe never read frame " << seed << " exactly; last summary: last_seed="
                      << number(f, "last_seed") << " last_exact=" << number(f, "last_exact")
                      << " last_fb=" << number(f, "last_fb") << "\n"
                      << vm_.command("sh grep -v summary /tmp/probe.log | tail -n 30", command_timeout).text();
        return f;
    }

    // Runs kmsdraw until it holds its last frame, and checks that every frame the probe read
    // meanwhile was exact and none went back in time; returns the last frame's fb id.
    long client_frames(const std::string& args, long first_seed, long frames) {
        const fields before = summary();
        vm_.checked("start draw kmsdraw run frames=" + std::to_string(frames) + " seed=" +
                        std::to_string(first_seed) + " " + args,
                    command_timeout);
        const long last = first_seed + frames - 1;
        const auto held = wait("draw", "kms: holding seed=" + std::to_string(last));
        EXPECT_EQ(held.status, 0) << held.text();
        const fields after = settle_on(last);
        EXPECT_EQ(number(after, "wrong"), number(before, "wrong"))
            << "frames read wrong while the client flipped:\n"
            << vm_.command("sh grep wrong= /tmp/probe.log | tail -n 20", command_timeout).text();
        EXPECT_EQ(number(after, "stale"), number(before, "stale"));
        // Under emulation, on a busy machine, the probe reads only some of the frames exactly (the
        // others it finds redrawn while it reads them), but it follows the flips: more than one.
        EXPECT_GE(number(after, "seeds") - number(before, "seeds"), 2) << held.text();
        return number(after, "last_fb");
    }

    // Ends the client and checks that the probe let the console come back and follows it: a
    // frame drawn into the console's framebuffer is read exactly, from the console's fb.
    void console_after_exit(long console_fb) {
        const auto stopped = vm_.command("stop draw", command_timeout);
        EXPECT_EQ(stopped.status, 0) << stopped.text();
        const auto gone = wait("probe", "nothing shown (card closed)");
        EXPECT_EQ(gone.status, 0) << gone.text();
        vm_.checked("fbdraw pattern counter 6000", command_timeout);
        settle_on(6000, console_fb);
    }

    void power_off() { EXPECT_TRUE(vm_.power_off(command_timeout)) << vm_.console_tail(); }

private:
    guest_vm vm_;
    unsigned reports_ = 0;
};

std::string value_after(const std::string& text, const std::string& key) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(key + "=([0-9]+)")) ? m[1].str() : "";
}

class kms_capture : public ::testing::Test {
protected:
    void SetUp() override {
        if (*FBMIRROR_VM_SKIP_REASON) GTEST_SKIP() << FBMIRROR_VM_SKIP_REASON;
        enter_private_network_namespace();
    }
};

// bochs-drm, XRGB8888: started before any client (the console), the privilege split, 30 Hz
// flips, the client's exit and the console again, a client that reallocates every frame, the
// helper's death, and a format the driver scans out but the capture does not serve.
TEST_F(kms_capture, bochs_xrgb8888) {
    kms_guest guest({"std", "fbmvm.load=bochs"});
    guest_vm& vm = guest.vm();
    vm.checked("fbdraw pattern counter 5000", command_timeout);
    const std::string started = guest.start_probe("privsep=1");
    const fields console = guest.settle_on(5000);
    const long console_fb = number(console, "last_fb");

    // The side that will talk to the network holds nothing; the helper only CAP_SYS_ADMIN.
    const std::string server = value_after(started, "pid"), helper = value_after(started, "monitor");
    ASSERT_FALSE(server.empty() || helper.empty()) << started;
    expect_privileges_split(vm, server, helper, command_timeout);
    // bochs exports no buffer (PRIME_HANDLE_TO_FD is not there): the helper copies.
    EXPECT_EQ(picture_memory(vm, server, command_timeout), "copy");

    guest.client_frames("buffers=3", 1, 45);
    guest.console_after_exit(console_fb);
    guest.client_frames("realloc=1", 100, 40);

    // Without its helper the capture cannot go on: it says so and ends with status 1.
    vm.checked("sh kill -9 " + helper, command_timeout);
    const auto ended = guest.wait("probe", "is gone");
    EXPECT_NE(ended.text().find("fbmirror: the privileged helper (pid " + helper +
                                ") for /dev/dri/card0 is gone: it was killed by signal 9"),
              std::string::npos)
        << ended.text();
    EXPECT_EQ(vm.command("stop probe", command_timeout).status, 1);
    EXPECT_EQ(vm.command("stop draw", command_timeout).status, 0);

    vm.checked("start draw kmsdraw run frames=1 format=BX24", command_timeout);
    EXPECT_EQ(guest.wait("draw", "kms: holding").status, 0);
    const std::string refused =
        vm.checked("sh kmsprobe watch seconds=5; echo status=$?", command_timeout).text();
    EXPECT_NE(refused.find("fbmirror: unsupported scanout: format=BX24 (0x34325842; served are"),
              std::string::npos)
        << refused;
    EXPECT_NE(refused.find("status=1"), std::string::npos) << refused;
    guest.power_off();
}

// cirrus: RGB565 (its console is 5-6-5 too), then RGB888 in another mode, and the refusal
// without CAP_SYS_ADMIN.
TEST_F(kms_capture, cirrus_rgb565_rgb888) {
    kms_guest guest({"cirrus", "fbmvm.load=cirrus"});
    guest_vm& vm = guest.vm();
    const std::string started = guest.start_probe("privsep=1");
    const fields console = guest.summary();
    // cirrus keeps its buffers in system memory and exports them: mapped read-only, no copy.
    EXPECT_EQ(picture_memory(vm, value_after(started, "pid"), command_timeout), "dma-buf");
    const long console_fb = number(console, "last_fb");
    guest.client_frames("format=RG16 buffers=2", 1, 60);
    guest.console_after_exit(console_fb);
    // Another size and depth: a mode change, followed on the pass it happens.
    const long modes_before = number(guest.summary(), "modes");
    guest.client_frames("format=RG24 mode=800x600", 200, 30);
    EXPECT_GT(number(guest.summary(), "modes"), modes_before);
    EXPECT_EQ(vm.command("stop probe", command_timeout).status, 0);

    // The card readable, the capability gone: no buffer handle, and the line that says why.
    const std::string refused = vm.checked(
        "sh chmod 0644 /dev/dri/card0; kmsprobe watch seconds=5 drop=1; echo status=$?",
        command_timeout).text();
    EXPECT_NE(refused.find("fbmirror: /dev/dri/card0: no buffer handle for fb"), std::string::npos)
        << refused;
    EXPECT_NE(refused.find("reading another program's scanout needs CAP_SYS_ADMIN"),
              std::string::npos)
        << refused;
    EXPECT_NE(refused.find("status=1"), std::string::npos) << refused;
    EXPECT_EQ(vm.command("stop draw", command_timeout).status, 0);
    guest.power_off();
}

// virtio-gpu (its cursor is a plane of its own): XRGB8888 flips, then the console.
TEST_F(kms_capture, virtio_gpu_xrgb8888) {
    // virtio_pci first: the card binds only once the bus driver is in.
    kms_guest guest({"none", "fbmvm.load=virtio_pci fbmvm.load=virtio_gpu", {"virtio-gpu-pci"}});
    const std::string started = guest.start_probe("privsep=1");
    const long console_fb = number(guest.summary(), "last_fb");
    EXPECT_EQ(picture_memory(guest.vm(), value_after(started, "pid"), command_timeout), "dma-buf");
    guest.client_frames("buffers=3", 1, 60);
    guest.console_after_exit(console_fb);
    EXPECT_EQ(guest.vm().command("stop probe", command_timeout).status, 0);
    guest.power_off();
}

}  // namespace
}  // namespace fbmirror::test
