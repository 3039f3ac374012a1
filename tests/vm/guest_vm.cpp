/*
 * Boots a guest under qemu and lets a test run commands in it over a Unix socket. The constructor
 * starts the boot script, connects to the socket and waits for the line ".ready"; after that
 * command() sends one line and collects the answer up to ".end STATUS". Both read through
 * read_line(), which keeps surplus bytes in pending_ without a lock, so commands must go one at a
 * time. The guest's console is a separate stream, taken from the child's standard output and
 * quoted in error messages. A process-wide watchdog prints it too when a test nears its time-out.
 */
#include "tests/vm/guest_vm.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/process_stats.hpp"

namespace fbmirror::test {

namespace {

using clock = std::chrono::steady_clock;

// Removes every trailing carriage return and newline, so that comparisons such as the one with
// ".ready" work on lines ending in "\r\n".
std::string without_cr(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

// Set during static initialisation, close to the start of the process. The time-out covers the
// whole process, so counting from the first guest would fire too late.
const clock::time_point process_start = clock::now();

// ctest ends a test that outlasts its TIMEOUT with SIGKILL, and a VM test killed that way says
// nothing of what its guest was doing. A little before that time, every guest still running
// shows its console here, and the test ends itself.
class console_watchdog {
public:
    static console_watchdog& instance() {
        static console_watchdog* watchdog = new console_watchdog;  // outlives every guest
        return *watchdog;
    }
    void add(const guest_vm* vm) {
        std::lock_guard<std::mutex> lock(mutex_);
        vms_.insert(vm);
    }
    void remove(const guest_vm* vm) {
        std::lock_guard<std::mutex> lock(mutex_);
        vms_.erase(vm);
    }

private:
    // Runs once, when the first guest registers. The thread is detached and uses this object for
    // as long as the process lives, another reason why the object is never deleted. With a
    // time-out of 300 s it fires at 280 s; a test that ends sooner just exits.
    console_watchdog() {
#ifdef FBMIRROR_VM_TEST_TIMEOUT_S
        using std::chrono::seconds;
        // The margin: time to print, well within ctest's limit.
        const auto fire_at = process_start + seconds(FBMIRROR_VM_TEST_TIMEOUT_S) - seconds(20);
        std::thread([this, fire_at] {
            std::this_thread::sleep_until(fire_at);
            // Held until the process ends. A guest's destructor calls remove() first and so blocks
            // here, which keeps the pointers in vms_ valid while their consoles are printed.
            std::lock_guard<std::mutex> lock(mutex_);
            std::fprintf(stderr,
                         "\nThe test is about to reach its time-out of %d s; ending it here.\n",
                         FBMIRROR_VM_TEST_TIMEOUT_S);
            for (const guest_vm* vm : vms_) {
                std::fprintf(stderr, "A guest still running; its console:\n%s",
                             vm->console_tail(200).c_str());
            }
            // _Exit() doesn't flush stdio buffers, so without these calls buffered output could be
            // lost.
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(1);  // qemu goes with this process (PR_SET_PDEATHSIG)
        }).detach();
#endif
    }

    std::mutex mutex_;
    std::set<const guest_vm*> vms_;
};

}  // namespace

std::string guest_reply::text() const {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all + "(status " + std::to_string(status) + ")";
}

// The marker may stand anywhere in the line, so text before it does no harm; without it the result
// is empty. The rest is split at white space after the 5 characters of "fb0: ", and words without
// '=' are skipped. Values stay text: "red=16/8" is stored as "16/8".
std::optional<device_info> device_info::parse(const std::string& line) {
    const auto start = line.find("fb0: ");
    if (start == std::string::npos) return std::nullopt;
    device_info info;
    info.line = line.substr(start);
    std::istringstream words(info.line.substr(5));
    for (std::string word; words >> word;) {
        const auto eq = word.find('=');
        if (eq != std::string::npos) info.fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return info;
}

// std::stoul stops at the first character that isn't a digit, so "16/8" yields 16. A missing key
// throws here, while has() merely returns false.
uint32_t device_info::number(const std::string& key) const {
    const auto it = fields.find(key);
    if (it == fields.end()) throw std::runtime_error("no " + key + " in: " + line);
    return static_cast<uint32_t>(std::stoul(it->second));
}

bool device_info::has(const std::string& key, const std::string& value) const {
    const auto it = fields.find(key);
    return it != fields.end() && it->second == value;
}

guest_vm::guest_vm(const vm_files& files, const vm_machine& machine, milliseconds boot_timeout,
                   const std::vector<std::string>& drives) {
    // A Unix socket path has room for 107 bytes: keep it short, whatever TMPDIR says.
    char pattern[] = "/tmp/fbmirror-vm.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = pattern;
    control_path_ = dir_ + "/control";

    std::vector<std::string> args{"--initramfs", files.initramfs, "--kernel", files.kernel,
                                  "--vga", machine.vga, "--append", machine.append,
                                  "--forward", "127.0.0.1:5901", "--control", control_path_};
    if (!files.unpacked_kernel.empty()) {
        args.insert(args.end(), {"--unpacked-kernel", files.unpacked_kernel});
    }
    for (const auto& drive : drives) {
        args.push_back("--drive");
        args.push_back(drive);
    }
    for (const auto& device : machine.devices) {
        args.insert(args.end(), {"--device", device});
    }
    qemu_.emplace(files.boot_script, args);
    started_ = clock::now();
    // Registered before the wait, so that a guest stuck in its boot is shown by the watchdog too.
    console_watchdog::instance().add(this);
    // If the constructor throws, ~guest_vm() doesn't run, and the watchdog would keep a dangling
    // pointer. This guard removes the entry on such an exit; clearing vm once the guest is ready
    // disarms it.
    struct unregister_unless_booted {
        guest_vm* vm;
        ~unregister_unless_booted() {
            if (vm != nullptr) console_watchdog::instance().remove(vm);
        }
    } unregister{this};

    // One deadline for both waits: of a 60 s time-out, 5 s spent on connecting leave 55 s for the
    // guest to become ready.
    const auto deadline = clock::now() + boot_timeout;
    // qemu creates the socket while it starts; connect as soon as it is there.
    while (control_fd_ < 0) {
        if (!qemu_->running()) {
            throw std::runtime_error("qemu ended while starting:\n" + qemu_->transcript());
        }
        // Every attempt gets a new socket, because the state of one whose connect() failed is
        // unspecified.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, control_path_.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            control_fd_ = fd;
            break;
        }
        ::close(fd);
        if (clock::now() > deadline) {
            throw std::runtime_error("no command port from qemu:\n" + qemu_->transcript());
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
    for (;;) {
        // Lines that come before ".ready" are dropped. No line means that the deadline passed or
        // the connection failed or closed.
        const auto line = read_line(deadline);
        if (!line) {
            throw std::runtime_error("the guest never became ready in " +
                                     std::to_string(boot_timeout.count() / 1000) +
                                     " s; console:\n" + console_tail());
        }
        if (*line == ".ready") break;
    }
    unregister.vm = nullptr;  // the destructor's business now
    // The figures the boot's time-out is sized from.
    std::printf("guest ready in %.1f s, %.1f s of CPU\n",
                std::chrono::duration<double>(clock::now() - started_).count(),
                cpu_seconds(qemu_->pid()));
}

guest_vm::~guest_vm() {
    // The order counts: the watchdog must forget this guest before its members go, and qemu_ is
    // reset before the directory with its socket is deleted. The error code overload keeps a
    // failed removal from throwing out of the destructor.
    console_watchdog::instance().remove(this);
    if (control_fd_ >= 0) ::close(control_fd_);
    qemu_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// Returns the next whole line without its ending. One read may bring several: after "a\nb\nc" the
// first call returns "a", the second "b" without polling, and "c" waits for its newline. Buffered
// lines are returned even when the deadline has passed.
std::optional<std::string> guest_vm::read_line(clock::time_point deadline) {
    for (;;) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = without_cr(pending_.substr(0, newline));
            pending_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{control_fd_, POLLIN, 0};
        // Sleeps at most one second at a time, which also keeps the value within int; the deadline
        // is looked at again on each round.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return std::nullopt;
        if (ready == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(control_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

guest_reply guest_vm::command(const std::string& line, milliseconds timeout) {
    const std::string sent = line + "\n";
    for (size_t done = 0; done < sent.size();) {
        // send() may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return; otherwise SIGPIPE could end the test process.
        const ssize_t n = ::send(control_fd_, sent.data() + done, sent.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("command port lost while sending '" + line + "'");
        done += static_cast<size_t>(n);
    }
    // The time-out starts only after the line has been sent.
    const auto deadline = clock::now() + timeout;
    guest_reply reply;
    for (;;) {
        const auto got = read_line(deadline);
        if (!got) {
            throw std::runtime_error("no answer to '" + line + "' (so far:\n" + reply.text() +
                                     ")\nconsole:\n" + console_tail());
        }
        // ".end 3" closes the answer with status 3, read from behind the 5 characters of the
        // marker. Every line before it belongs to the output.
        if (got->rfind(".end ", 0) == 0) {
            reply.status = std::atoi(got->c_str() + 5);
            return reply;
        }
        reply.lines.push_back(*got);
    }
}

guest_reply guest_vm::checked(const std::string& line, milliseconds timeout) {
    guest_reply reply = command(line, timeout);
    if (reply.status != 0) {
        throw std::runtime_error("'" + line + "' failed in the guest:\n" + reply.text());
    }
    return reply;
}

std::vector<std::string> guest_vm::console() const {
    std::vector<std::string> lines = qemu_->lines(stream::out);
    for (auto& l : lines) l = without_cr(l);
    return lines;
}

size_t guest_vm::console_size() const { return qemu_->line_count(stream::out); }

std::optional<std::string> guest_vm::wait_for_console(const std::string& text, milliseconds timeout,
                                                      size_t from) {
    const auto line = qemu_->wait_for_line(stream::out, text, timeout, from);
    if (!line) return std::nullopt;
    return without_cr(*line);
}

std::string guest_vm::console_tail(size_t count) const {
    // A run of the server's "Dirty page" lines shrinks to its first and last, so that the lines
    // around it (geometry, mode changes, cards closed and opened) stay in view.
    const auto lines = console();
    std::vector<std::string> shown;
    for (size_t i = 0; i < lines.size();) {
        size_t end = i;
        while (end < lines.size() && lines[end].rfind("Dirty page", 0) == 0) ++end;
        // A run of 5 becomes first line, "... 3 more", last line. Runs of up to 3 stay whole, as
        // the short form needs three lines itself.
        if (end - i > 3) {
            shown.push_back(lines[i]);
            shown.push_back("... " + std::to_string(end - i - 2) + " more Dirty page lines");
            shown.push_back(lines[end - 1]);
            i = end;
        } else {
            shown.push_back(lines[i++]);
        }
    }
    std::string text;
    // count applies to the shortened list, so a folded run uses up only three of the lines; qemu's
    // own errors are added in full.
    for (size_t i = shown.size() > count ? shown.size() - count : 0; i < shown.size(); ++i) {
        text += "  | " + shown[i] + "\n";
    }
    const auto errors = qemu_->lines(stream::err);
    for (const auto& l : errors) text += "  qemu: " + l + "\n";
    // A guest starved of CPU (a busy machine) and one that hangs look alike from outside.
    const double cpu = cpu_seconds(qemu_->pid());
    const double alive = std::chrono::duration<double>(clock::now() - started_).count();
    char usage[128];
    // A negative figure is taken to mean that the process is gone.
    if (cpu >= 0) {
        std::snprintf(usage, sizeof usage, "  (qemu has had %.1f s of CPU in its %.1f s)\n", cpu,
                      alive);
    } else {
        std::snprintf(usage, sizeof usage, "  (qemu has ended, %.1f s after it started)\n", alive);
    }
    return text + usage;
}

// True only if the command was answered and qemu then exited successfully in time; the status of
// the answer itself isn't looked at. Both waits get the full timeout, so the call can take about
// twice as long. A lost connection or a missing answer gives false instead of an exception.
bool guest_vm::power_off(milliseconds timeout) {
    try {
        command("poweroff", timeout);
    } catch (const std::exception&) {
        return false;
    }
    const auto status = qemu_->wait_exit(timeout);
    return status && status->success();
}

}  // namespace fbmirror::test
