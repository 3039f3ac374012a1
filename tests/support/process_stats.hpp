// What a running process holds, read from /proc: CPU time, resident memory, open descriptors.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// What each socket of the process's network namespace is, by inode: "tcp ESTABLISHED
// 127.0.0.1:5901 > 127.0.0.1:40312", "unix", for a failure message.
inline std::map<std::string, std::string> socket_kinds(pid_t pid) {
    static const char* const tcp_states[] = {"?",         "ESTABLISHED", "SYN_SENT", "SYN_RECV",
                                             "FIN_WAIT1", "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                             "CLOSE_WAIT", "LAST_ACK",   "LISTEN",    "CLOSING"};
    std::map<std::string, std::string> kinds;
    const std::string net = "/proc/" + std::to_string(pid) + "/net/";
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream file(net + table);
        std::string line;
        std::getline(file, line);  // the heading
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const unsigned long code = std::stoul(state, nullptr, 16);
            kinds[inode] = std::string(table) + " " +
                           (code < std::size(tcp_states) ? tcp_states[code] : state) + " " + local +
                           " > " + remote + " (queued " + queues + ")";
        }
    }
    std::ifstream unix_table(net + "unix");
    std::string line;
    std::getline(unix_table, line);
    while (std::getline(unix_table, line)) {
        std::istringstream fields(line);
        std::string word;
        std::vector<std::string> words;
        while (fields >> word) words.push_back(word);
        if (words.size() >= 7) kinds[words[6]] = "unix";
    }
    return kinds;
}

// Each descriptor of the process and what it is, one a line ("7 socket:[812] tcp ESTABLISHED
// ..."), for a failure message that says what was left behind.
inline std::string descriptor_list(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (fds == nullptr) return "(gone)\n";
    std::vector<int> numbers;
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] != '.') numbers.push_back(std::atoi(entry->d_name));
    }
    ::closedir(fds);
    std::sort(numbers.begin(), numbers.end());
    const std::map<std::string, std::string> sockets = socket_kinds(pid);
    std::string text;
    for (const int fd : numbers) {
        char target[256] = "";
        const ssize_t n =
            ::readlink((dir + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        std::string what = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
        if (what.rfind("socket:[", 0) == 0) {
            const auto found = sockets.find(what.substr(8, what.size() - 9));
            if (found != sockets.end()) what += " " + found->second;
        }
        text += std::to_string(fd) + " " + what + "\n";
    }
    return text;
}

// The descriptors the process holds at rest: the fewest of `looks` counts 20 ms apart, so that
// one held for a moment only (a file the C library, or qemu-user for an emulated process, opens
// and closes again) is not counted as the process's own. With the list of them, for a message.
struct descriptor_count {
    int count;
    std::string list;
};
inline descriptor_count resting_descriptors(pid_t pid, int looks = 10) {
    descriptor_count fewest{open_descriptors(pid), descriptor_list(pid)};
    for (int i = 1; i < looks; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = open_descriptors(pid);
        if (now < fewest.count) fewest = {now, descriptor_list(pid)};
    }
    return fewest;
}

inline int wait_descriptors(pid_t pid, int wanted, std::chrono::milliseconds timeout) {
    return wait_for_count(open_descriptors, pid, wanted, timeout);
}

inline int wait_threads(pid_t pid, int wanted, std::chrono::milliseconds timeout) {
    return wait_for_count(thread_count, pid, wanted, timeout);
}

}  // namespace fbmirror::test
