// The test VM seen from the host: qemu booting the fbmirror initramfs, its console as lines, and
// the command port on which the guest's init runs the drawing tool and starts the server.
#pragma once

#include "tests/support/server_process.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fbmirror::test {

// Where the VM comes from: the files the build made and the host's kernel.
struct vm_files {
    std::string boot_script;  // tests/vm/qemu-boot
    std::string initramfs;
    std::string kernel;
    std::string unpacked_kernel = "";  // the kernel as an ELF image, booted instead if it exists
};

#ifdef FBMIRROR_VM_INITRAMFS
// The VM of the tests and benchmarks: this build's initramfs on the host's kernel.
inline vm_files built_vm_files() {
    return {FBMIRROR_VM_BOOT_SCRIPT, FBMIRROR_VM_INITRAMFS, FBMIRROR_VM_KERNEL,
            FBMIRROR_VM_UNPACKED_KERNEL};
}
#endif

struct vm_machine {
    vm_machine(std::string vga_card = "std", std::string kernel_args = "",
               std::vector<std::string> more_devices = {})
        : vga(std::move(vga_card)), append(std::move(kernel_args)),
          devices(std::move(more_devices)) {}

    std::string vga;                   // qemu's -vga
    std::string append;                // extra kernel command line
    std::vector<std::string> devices;  // more qemu devices (-device)
};

// What the guest's init answered to one command: the lines the command wrote and its status.
struct guest_reply {
    int status = -1;
    std::vector<std::string> lines;
    std::string text() const;
};

// The device's screen information as the drawing tool reports it ("fb0: key=value ...").
struct device_info {
    std::map<std::string, std::string> fields;
    std::string line;

    static std::optional<device_info> parse(const std::string& line);
    uint32_t number(const std::string& key) const;  // throws when the key is missing
    bool has(const std::string& key, const std::string& value) const;
};

// Boots in the constructor and returns once the guest's init takes commands (throws with the
// console's transcript otherwise). Forwards the guest's port 5901 to 127.0.0.1:5901 of the
// caller's network namespace: enter a private one first. Destruction ends qemu.
class guest_vm {
public:
    // `drives`: raw disk images as vda, vdb, ...; never written to.
    guest_vm(const vm_files& files, const vm_machine& machine, milliseconds boot_timeout,
             const std::vector<std::string>& drives = {});
    ~guest_vm();
    guest_vm(const guest_vm&) = delete;
    guest_vm& operator=(const guest_vm&) = delete;

    // Sends one command line and waits for its answer; throws on a time-out or a lost channel.
    guest_reply command(const std::string& line, milliseconds timeout);
    // command(), throwing unless the status is 0.
    guest_reply checked(const std::string& line, milliseconds timeout);

    // The serial console, line by line, without the carriage returns the tty adds.
    std::vector<std::string> console() const;
    size_t console_size() const;
    // The first console line from index `from` on that contains `text`.
    std::optional<std::string> wait_for_console(const std::string& text, milliseconds timeout,
                                                size_t from = 0);
    // The last console lines, for failure messages.
    std::string console_tail(size_t count = 60) const;

    // Asks the guest to power off and waits for qemu to end; true when it did, cleanly.
    bool power_off(milliseconds timeout);

private:
    std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);

    std::string dir_;
    std::string control_path_;
    std::optional<server_process> qemu_;
    std::chrono::steady_clock::time_point started_;
    int control_fd_ = -1;
    std::string pending_;
};

}  // namespace fbmirror::test
