// Drives the installed init script through start, a second start, status and stop, with the real
// installed server on a fake framebuffer in a private network namespace, and checks what a board's
// administrator relies on: the server listens, runs as the configured user and group, the pid file
// names it, status tells the truth, and stop ends it.
//
//   init_script_check [--shell "SHELL [ARGS]"] SCRIPT USER GROUP    e.g. --shell "busybox sh"
//
// Prints one line per check and "N passed, N failed"; exits non-zero when a check failed.
#include "tests/support/fake_framebuffer.hpp"
#include "tests/support/net_namespace.hpp"
#include "tests/support/server_process.hpp"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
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
        fake_framebuffer fb(rgb565_screen(64, 32));
        // The server runs as another user than this process: let it reach the fake device.
        const std::string open_up = "chmod -R a+rwX '" + fb.root_dir() + "'";
        if (std::system(open_up.c_str()) != 0) throw std::runtime_error(open_up + " failed");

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

        r = run_script(shell, script, "start", fb);
        check(r.code == 0 && read_pid(pidfile) == pid,
              "a second start leaves the running server alone", r.transcript);

        r = run_script(shell, script, "status", fb);
        check(r.code == 0, "status while running is 0", r.transcript);

        r = run_script(shell, script, "stop", fb);
        check(r.code == 0, "stop succeeds", r.transcript);
        check(wait_for(false, milliseconds(10000)), "the port is closed after stop");
        struct stat st {};
        check(::stat(pidfile.c_str(), &st) != 0, "the pid file is gone");

        r = run_script(shell, script, "status", fb);
        check(r.code == 3, "status after stop is 3", r.transcript);
        r = run_script(shell, script, "stop", fb);
        check(r.code == 0, "stopping a stopped service succeeds", r.transcript);
    } catch (const std::exception& e) {
        check(false, std::string("set-up: ") + e.what());
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
