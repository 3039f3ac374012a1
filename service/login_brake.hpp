// A brake on password guessing: every failed login from an address makes that address's next
// answer wait longer (1 s, doubling up to 30 s), one answer at a time, so guesses from many
// parallel connections queue up behind each other. Forgotten after a success or after ten quiet
// minutes. Other addresses are never held up.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace fbmirror {

class login_brake {
public:
    using clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds first_delay{1};
    static constexpr std::chrono::seconds longest_delay{30};
    static constexpr std::chrono::minutes memory{10};
    // Addresses remembered at most; past it the one quiet longest is forgotten first.
    static constexpr size_t addresses = 4096;

    // When an answer from `address` may go to the password check: now or earlier for an address
    // with no failures. Taking the turn (take_turn()) moves it on for the next answer.
    clock::time_point turn(const std::string& address, clock::time_point now);
    void take_turn(const std::string& address, clock::time_point now);

    // A login from `address` failed: returns the failures counted so far and the wait for the
    // next answer, for the log line.
    struct count {
        unsigned failures;
        std::chrono::seconds next_wait;
    };
    count failed(const std::string& address, clock::time_point now);
    void succeeded(const std::string& address);

    // The wait after `failures` failures.
    static std::chrono::seconds delay_after(unsigned failures);

private:
    struct record {
        unsigned failures = 0;
        clock::time_point last_failure{};
        clock::time_point next_turn{};
    };
    void forget_old(clock::time_point now);

    std::mutex mutex_;
    std::unordered_map<std::string, record> records_;
};

}  // namespace fbmirror
