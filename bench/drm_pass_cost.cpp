// What one serving pass over an unchanged frame costs, in instructions, for the DRM source against
// the fbdev source at the same size: the same card (bochs, whose buffers the helper copies, or
// virtio-gpu, which exports them read-only) read both ways in a VM under
// `qemu -icount shift=0`, where a guest nanosecond is one instruction (so the figures repeat
// whatever the host is doing). The guest's kmsprobe times refresh() + scan over many passes.
// Needs root (network namespace) and the VM test bed's initramfs (build the tests first).
//
//   build/bench/drm_pass_cost [PASSES] [bochs|virtio-gpu]
//
// The pass is the figure: refresh() alone, called back to back, asks the helper more than the
// 1000 times a second it answers, so the refresh figure through the helper counts its waits.
// On virtio-gpu two more runs show what the cursor plane costs: a client's frame held (kmsdraw),
// without and with its 64x64 cursor, which makes every pass compose the picture.
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "tests/support/net_namespace.hpp"
#include "tests/vm/guest_vm.hpp"

namespace {

using namespace std::chrono_literals;
using namespace fbmirror::test;

long field(const std::string& text, const std::string& key) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(key + "=([0-9]+)")) ? std::stol(m[1]) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string passes = argc > 1 ? argv[1] : "300";
    const std::string card = argc > 2 ? argv[2] : "bochs";
    if (card != "bochs" && card != "virtio-gpu") {
        std::fprintf(stderr, "usage: drm_pass_cost [PASSES] [bochs|virtio-gpu]\n");
        return 2;
    }
    enter_private_network_namespace();
    setenv("FBMIRROR_VM_QEMU_OPTIONS", "-icount shift=0", 1);
    const vm_machine machine =
        card == "bochs" ? vm_machine{"std", "fbmvm.load=bochs"}
                        : vm_machine{"none", "fbmvm.load=virtio_pci fbmvm.load=virtio_gpu",
                                     {"virtio-gpu-pci"}};
    guest_vm vm(built_vm_files(), machine,
                300s);
    struct run {
        const char* name;
        std::string args;
    };
    const run runs[] = {
        {"fbdev /dev/fb0", "source=fb"},
        {"DRM, reading the card itself", "source=drm"},
        {"DRM, through the privileged helper", "source=drm privsep=1"},
    };
    long fbdev_pass = -1;
    std::printf("%s: one pass over an unchanged XRGB8888 frame, %s passes each, instructions:\n",
                card.c_str(), passes.c_str());
    for (const run& r : runs) {
        const auto reply = vm.checked("sh kmsprobe bench passes=" + passes + " " + r.args, 600s);
        const std::string text = reply.text();
        const long pass = field(text, "pass_ns"), refresh = field(text, "refresh_ns"),
                   scan = field(text, "scan_ns");
        if (fbdev_pass < 0) fbdev_pass = pass;
        std::printf("  %-36s pass %9ld (refresh %6ld, scan %9ld)  %+ld against fbdev\n", r.name, pass,
                    refresh, scan, pass - fbdev_pass);
    }
    if (card == "virtio-gpu") {
        for (const char* cursor : {"", " cursor=200,100"}) {
            vm.checked(std::string("start draw kmsdraw run frames=1") + cursor, 60s);
            vm.checked("wait draw 300 kms: holding", 330s);
            const auto reply = vm.checked("sh kmsprobe bench passes=" + passes + " source=drm privsep=1", 600s);
            const std::string text = reply.text();
            const long pass = field(text, "pass_ns"), refresh = field(text, "refresh_ns"),
                       scan = field(text, "scan_ns");
            std::printf("  %-36s pass %9ld (refresh %6ld, scan %9ld)  %+ld against fbdev\n",
                        *cursor ? "a client's frame and its cursor" : "a client's frame", pass,
                        refresh, scan, pass - fbdev_pass);
            vm.checked("stop draw", 60s);
        }
    }
    vm.power_off(60s);
    return 0;
}
