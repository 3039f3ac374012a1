// What the machine running the tests can do, for tests whose work is sized for speed: the cores
// this process may run on, and whether the code under test runs under qemu-user. Such a test sizes
// its work (cycles, viewers, frames) from these, and its deadlines stretch under emulation, so
// that it proves the same thing on a 2-core CI machine, under emulation, as on a 15-core desk.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace fbmirror::test {

// The cores this process may run on (taskset and cpusets included), at least 1.
inline int cores_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

// Whether the tests and the server run under an emulator (a cross build's tests under qemu-user).
inline constexpr bool emulated() {
#ifdef FBMIRROR_TEST_EMULATED
    return true;
#else
    return false;
#endif
}

// How much slower than natively the code runs, with a margin: under qemu-user a connection's
// system calls and the library's encoders cost several times as much (the churn test on one core:
// 1.2 ms a cycle natively, 8 ms under qemu-aarch64).
inline constexpr int emulation_slowdown = emulated() ? 10 : 1;

// `full`, the amount of work a test does natively, scaled down for emulation; never below
// `at_least`, the amount the test needs to prove its point.
inline int scaled_work(int full, int at_least) {
    return std::max(at_least, full / emulation_slowdown);
}

// How many threads a test drives its peers from: up to `wanted`, two per core available, so that
// they overlap at the server on any machine without starving each other of a 2-core machine.
inline int peer_threads(int wanted) { return std::clamp(2 * cores_available(), 2, wanted); }

// Rounds of a test that repeats its work to catch races (viewers let go at a mode change,
// connections that come and go): `full` of them, or as many as fit in `budget` when the machine
// is slower than that (busy, sanitized, emulated), never fewer than `at_least`. So the test ends
// well within its time-out however busy the machine, and proves the same on a quiet one.
class round_budget {
public:
    round_budget(int full, int at_least, std::chrono::milliseconds budget)
        : full_(full), at_least_(at_least),
          end_(std::chrono::steady_clock::now() + budget * (emulated() ? 4 : 1)) {}
    // Whether to run round `done` (counted from 0).
    bool more(int done) const {
        return done < at_least_ || (done < full_ && std::chrono::steady_clock::now() < end_);
    }

private:
    int full_;
    int at_least_;
    std::chrono::steady_clock::time_point end_;
};

// A deadline that only ends a hung test, stretched for emulation.
template <class Rep, class Period>
constexpr auto patient(std::chrono::duration<Rep, Period> native) {
    return native * (emulated() ? 4 : 1);
}

}  // namespace fbmirror::test
