// What a running process holds, read from /proc: CPU time, resident memory, open descriptors.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fbmirror::test {

// CPU seconds (user + system) the process has used so far; -1 once it is gone.
inline double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return -1;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A numeric field of /proc/PID/status ("VmRSS:", "Threads:"); -1 once the process is gone.
inline long status_field(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string name;
    long value = 0;
    while (status >> name) {
        if (name == key) {
            status >> value;
            return value;
        }
        status.ignore(1 << 12, '\n');
    }
    return -1;
}

// VmRSS in KiB; -1 once the process is gone.
inline long resident_kib(pid_t pid) { return status_field(pid, "VmRSS:"); }

inline int thread_count(pid_t pid) { return static_cast<int>(status_field(pid, "Threads:")); }

// Entries of /proc/PID/fd; -1 once the process is gone.
inline int open_descriptors(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

// Polls `count(pid)` until it is `wanted` or `timeout` has passed; the last count seen.
template <class Count>
int wait_for_count(Count count, pid_t pid, int wanted, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int now = count(pid);
    while (now != wanted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = count(pid);
    }
    return now;
}

inline int wait_descriptors(pid_t pid, int wanted, std::chrono::milliseconds timeout) {
    return wait_for_count(open_descriptors, pid, wanted, timeout);
}

inline int wait_threads(pid_t pid, int wanted, std::chrono::milliseconds timeout) {
    return wait_for_count(thread_count, pid, wanted, timeout);
}

}  // namespace fbmirror::test
