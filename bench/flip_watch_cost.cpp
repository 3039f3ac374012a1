// What watching for page flips costs, in instructions a second, over a still screen: the helper
// looked at ten times a second (the server's idle passes while a viewer watches) with and without
// its flip watch, and after a last look with nobody watching. In a VM of the test bed under
// `qemu -icount shift=0`, where a guest nanosecond is one instruction, on virtio-gpu (its buffers
// exported) or bochs (copied) while kmsdraw holds one frame; the guest's kmsprobe does the looks.
// Needs root (network namespace) and the VM test bed's initramfs (build the tests first).
//
//   build/bench/flip_watch_cost [SECONDS] [virtio-gpu|bochs]
//
// Two figures a row: the helper's own run time (exact), and the time no processor was idle
// (in steps of 10 ms: the timer interrupts and wake-ups the watch costs outside the helper).
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "tests/support/net_namespace.hpp"
#include "tests/vm/guest_vm.hpp"

namespace {

using namespace std::chrono_literals;
using namespace fbmirror::test;

long long field(const std::string& text, const std::string& key) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(key + "=(-?[0-9]+)")) ? std::stoll(m[1]) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string seconds = argc > 1 ? argv[1] : "30";
    const std::string card = argc > 2 ? argv[2] : "virtio-gpu";
    if (card != "bochs" && card != "virtio-gpu") {
        std::fprintf(stderr, "usage: flip_watch_cost [SECONDS] [virtio-gpu|bochs]\n");
        return 2;
    }
    enter_private_network_namespace();
    setenv("FBMIRROR_VM_QEMU_OPTIONS", "-icount shift=0", 1);
    const vm_machine machine =
        card == "bochs"
            ? vm_machine{"std", "fbmvm.load=bochs"}
            : vm_machine{"none", "fbmvm.load=virtio_pci fbmvm.load=virtio_gpu", {"virtio-gpu-pci"}};
    guest_vm vm(built_vm_files(), machine,
                300s);
    vm.checked("start draw kmsdraw run frames=1", 60s);
    vm.checked("wait draw 300 kms: holding", 330s);
    struct run {
        const char* name;
        std::string args;
    };
    // The server watches for the idle pass and a quarter of a second after each look.
    const run runs[] = {
        {"a viewer, no flip watch", "pass_ms=100 watch_ms=0"},
        {"a viewer, flips watched", "pass_ms=100 watch_ms=350"},
        {"no viewer (one look, then none)", "pass_ms=0 watch_ms=350"},
    };
    const double s = std::stod(seconds);
    long long helper_base = -1, busy_base = -1;
    std::printf("%s, a still screen, %s s a row; instructions a second:\n", card.c_str(),
                seconds.c_str());
    for (const run& r : runs) {
        const auto reply = vm.checked("sh kmsprobe idle seconds=" + seconds + " " + r.args, 600s);
        const std::string text = reply.text();
        const long long helper = field(text, "helper_ns"), busy = field(text, "busy_ns");
        if (helper_base < 0) {
            helper_base = helper;
            busy_base = busy;
        }
        std::printf("  %-34s helper %10.0f (%+10.0f)   guest busy %11.0f (%+11.0f)\n", r.name,
                    static_cast<double>(helper) / s, static_cast<double>(helper - helper_base) / s,
                    static_cast<double>(busy) / s, static_cast<double>(busy - busy_base) / s);
    }
    vm.checked("stop draw", 60s);
    vm.power_off(60s);
    return 0;
}
