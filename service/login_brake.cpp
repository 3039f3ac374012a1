/*
 * Spaces out password answers per address, from a map of failure records under one mutex. turn()
 * gives the time an answer may go, take_turn() books it, and failed() or succeeded() then updates
 * or erases the record. Nothing here sleeps: the waiting is left to the caller.
 */
#include "service/login_brake.hpp"

#include <algorithm>

namespace fbmirror {

std::chrono::seconds login_brake::delay_after(unsigned failures) {
    if (failures == 0) return std::chrono::seconds{0};
    // Four failures give 2^3 = 8 s; from six on, 32 s is cut to 30 s.
    const unsigned doublings = std::min(failures - 1, 5u);  // 2^5 s passes the longest
    return std::min<std::chrono::seconds>(first_delay * (1u << doublings), longest_delay);
}

// Needs mutex_ held; leaves room for one more record.
void login_brake::forget_old(clock::time_point now) {
    for (auto it = records_.begin(); it != records_.end();) {
        it = now - it->second.last_failure >= memory ? records_.erase(it) : std::next(it);
    }
    if (records_.size() < addresses) return;
    auto oldest = std::min_element(
        records_.begin(), records_.end(),
        [](const auto& a, const auto& b) { return a.second.last_failure < b.second.last_failure; });
    records_.erase(oldest);
}

login_brake::clock::time_point login_brake::turn(const std::string& address,
                                                 clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = records_.find(address);
    if (found == records_.end() || now - found->second.last_failure >= memory) return now;
    return found->second.next_turn;
}

void login_brake::take_turn(const std::string& address, clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = records_.find(address);
    if (found == records_.end()) return;
    // The answer now on its way may fail too: the next one waits as if it had.
    record& r = found->second;
    // Counted from the later time, so turns add up: at 4 s each, a next_turn of 14 s becomes 18 s.
    r.next_turn = std::max(r.next_turn, now) + delay_after(r.failures);
}

login_brake::count login_brake::failed(const std::string& address, clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = records_.find(address);
    if (found == records_.end()) {
        // Before the insert, since a new record's zero last_failure could make it the oldest.
        forget_old(now);
        found = records_.emplace(address, record{}).first;
    }
    record& r = found->second;
    if (now - r.last_failure >= memory) r = record{};
    ++r.failures;
    r.last_failure = now;
    const std::chrono::seconds wait = delay_after(r.failures);
    // A later turn already booked by take_turn() stands; a failure never shortens the wait.
    r.next_turn = std::max(r.next_turn, now + wait);
    return {r.failures, wait};
}

void login_brake::succeeded(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.erase(address);
}

}  // namespace fbmirror
