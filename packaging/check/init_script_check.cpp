// Drives the installed init script through start, a second start, status, try-restart and stop,
// with the real installed server on a fake framebuffer in a private network namespace, and checks
// what a board's administrator relies on: the server listens, runs as the build's unprivileged
// user in that user's group and no other (the script starts it as root; it opens the display,
// then gives every privilege up), the pid file names it, status tells the truth, try-restart restarts only a running server,
// stop ends it, and a start whose server dies at once (no device, the port taken by another
// program) fails with the server's reason instead of reporting success.
//
//   init_script_check [--shell "SHELL [ARGS]"] SCRIPT USER GROUP    e.g. --shell "busybox sh"
//
// Prints one line per check and "N passed, N failed"; exits non-zero when a check failed.
#include "tests/support/fake_framebuffer.hpp"
#include "tests/support/net_namespace.hpp"
#include "tests/support/server_process.hpp"

#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace fbmirror::test;
using std::chrono::milliseconds;

namespace {

int passed = 0;
int failed = 0;

void check(bool ok, const std::string& what, const std::string& detail = "") {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok && !detail.empty()) std::printf("%s\n", detail.c_str());
    ++(ok ? passed : failed);
}

struct outcome {
    int code = -1;
    std::string transcript;
};

outcome run_script(const std::string& shell, const std::string& script, const char* action,
                   const fake_framebuffer& fb) {
    std::vector<std::string> args;
    std::istringstream words(shell);
    for (std::string word; words >> word;) args.push_back(word);
    args.push_back(script);
    args.push_back(action);
    const std::string program = args.front();
    args.erase(args.begin());
    // The fake device reaches the server through the environment, which the script passes on.
    server_process process(program, args, fb.child_environment());
    const auto status = process.wait_exit(milliseconds(20000));
    outcome result;
    result.transcript = process.transcript();
    if (status && status->exited) result.code = status->code;
    return result;
}

bool wait_for(bool want_listening, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (tcp_port_listening(5901) == want_listening) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

long read_pid(const std::string& path) {
    std::ifstream file(path);
    long pid = -1;
    file >> pid;
    return file ? pid : -1;
}

// The "Uid:" or "Gid:" line of /proc/PID/status: real, effective, saved, file system ids.
std::string id_line(long pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return line;
    }
    return "";
}

// A listener on the server's port that is not the server.
class port_squatter {
public:
    port_squatter() {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int off = 0;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(5901);
        address.sin6_addr = in6addr_any;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 1) != 0) {
            throw std::runtime_error(std::string("cannot hold port 5901: ") + std::strerror(errno));
        }
    }
    ~port_squatter() { ::close(fd_); }
    port_squatter(const port_squatter&) = delete;
    port_squatter& operator=(const port_squatter&) = delete;

private:
    int fd_ = -1;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string ids(unsigned id) {
    const std::string n = std::to_string(id);
    return n + "\t" + n + "\t" + n + "\t" + n;
}

}  // namespace

int main(int argc, char** argv) {
    std::string shell;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--shell") == 0) {
        shell = argv[2];
        first = 3;
    }
    if (argc - first != 3) {
        std::fprintf(stderr, "usage: init_script_check [--shell \"SHELL [ARGS]\"] SCRIPT USER GROUP\n");
        return 2;
    }
    const std::string script = argv[first];
    const passwd* user = ::getpwnam(argv[first + 1]);
    const group* grp = ::getgrnam(argv[first + 2]);
    if (user == nullptr || grp == nullptr) {
        std::fprintf(stderr, "init_script_check: no user %s or group %s\n", argv[first + 1],
                     argv[first + 2]);
        return 2;
    }
    const uid_t uid = user->pw_uid;
    const gid_t gid = grp->gr_gid;
    const std::string pidfile = "/var/run/fbmirror.pid";

    try {
        enter_private_network_namespace();
        // The server runs as another user than this process: let it reach the fake device.
        const auto open_up = [](const fake_framebuffer& device) {
            const std::string command = "chmod -R a+rwX '" + device.root_dir() + "'";
            if (std::system(command.c_str()) != 0) throw std::runtime_error(command + " failed");
        };
        fake_framebuffer fb(rgb565_screen(64, 32));
        open_up(fb);

        outcome r = run_script(shell, script, "status", fb);
        check(r.code == 3, "status before start is 3 (not running)", r.transcript);

        r = run_script(shell, script, "start", fb);
        check(r.code == 0, "start succeeds", r.transcript);
        check(wait_for(true, milliseconds(20000)), "the server listens on 5901");
        const long pid = read_pid(pidfile);
        check(pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0, "the pid file names a live process");
        char exe[256] = {};
        const std::string exe_link = "/proc/" + std::to_string(pid) + "/exe";
        (void)!::readlink(exe_link.c_str(), exe, sizeof exe - 1);
        check(std::string(exe) == "/usr/bin/fbmirror", "that process is /usr/bin/fbmirror", exe);
        check(id_line(pid, "Uid") == "Uid:\t" + ids(uid),
              std::string("it runs as user ") + argv[first + 1], id_line(pid, "Uid"));
        check(id_line(pid, "Gid") == "Gid:\t" + ids(gid),
              std::string("it runs in group ") + argv[first + 2], id_line(pid, "Gid"));
        const std::string groups = id_line(pid, "Groups");
        check(groups.find_first_of("0123456789") == std::string::npos,
              "it keeps no supplementary group", groups);
        check(id_line(pid, "CapBnd") == "CapBnd:\t0000000000000000", "its bounding set is empty",
              id_line(pid, "CapBnd"));

        r = run_script(shell, script, "start", fb);
        check(r.code == 0 && read_pid(pidfile) == pid,
              "a second start leaves the running server alone", r.transcript);

        r = run_script(shell, script, "status", fb);
        check(r.code == 0, "status while running is 0", r.transcript);

        r = run_script(shell, script, "try-restart", fb);
        const long restarted = read_pid(pidfile);
        check(r.code == 0 && restarted > 0 && restarted != pid && tcp_port_listening(5901),
              "try-restart of a running server starts a new one that listens", r.transcript);

        r = run_script(shell, script, "stop", fb);
        check(r.code == 0, "stop succeeds", r.transcript);
        check(wait_for(false, milliseconds(10000)), "the port is closed after stop");
        struct stat st {};
        check(::stat(pidfile.c_str(), &st) != 0, "the pid file is gone");

        r = run_script(shell, script, "status", fb);
        check(r.code == 3, "status after stop is 3", r.transcript);
        r = run_script(shell, script, "stop", fb);
        check(r.code == 0, "stopping a stopped service succeeds", r.transcript);
        r = run_script(shell, script, "try-restart", fb);
        check(r.code == 0 && run_script(shell, script, "status", fb).code == 3,
              "try-restart of a stopped service leaves it stopped", r.transcript);

        // Starts whose server dies at once: start fails, shows why, and leaves nothing running.
        fake_framebuffer missing(rgb565_screen(64, 32), device_node::missing);
        open_up(missing);
        const struct {
            const char* what;
            const fake_framebuffer& device;
            bool squat;
            const char* reason;  // in the server's own words, from the end of its log
        } failures[] = {
            {"no framebuffer device", missing, false, "open: No such file or directory"},
            {"port 5901 held by another program", fb, true, "init_fb_server: cannot listen on port 5901"},
        };
        for (const auto& f : failures) {
            std::optional<port_squatter> squatter;
            if (f.squat) squatter.emplace();
            r = run_script(shell, script, "start", f.device);
            check(r.code == 1, std::string("start fails when the server dies at once: ") + f.what,
                  r.transcript);
            check(contains(r.transcript, "exited at start-up") && contains(r.transcript, f.reason),
                  std::string("start says so, with the server's reason: ") + f.reason, r.transcript);
            check(::stat(pidfile.c_str(), &st) != 0 && run_script(shell, script, "status", fb).code == 3,
                  "no pid file is left and status is 3");
        }
    } catch (const std::exception& e) {
        check(false, std::string("set-up: ") + e.what());
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
