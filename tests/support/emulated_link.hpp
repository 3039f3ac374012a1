// A slow or broken network link for tests, made in user space: the calling thread's network
// namespace (where the server listens) and a second namespace (where a viewer connects from) are
// joined by two TUN devices and a thread that carries every packet between them with a rate, a
// delay, a queue limit and a loss rate, or drops everything (a Wi-Fi link that vanished: no FIN,
// no RST, nothing). The kernels on both sides run real TCP over it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace fbmirror::test {

class vnc_viewer;

struct link_settings {
    double bits_per_second = 1e6;                // in each direction
    std::chrono::milliseconds delay{0};          // one way
    size_t queue_bytes = 64 * 1024;              // a full queue drops packets, like a router's
    double loss = 0;                             // chance that a packet is lost
    bool vanished = false;                       // every packet is lost
};

class emulated_link {
public:
    // This side gets 10.91.N.1 in the calling thread's namespace and the far side 10.91.N.2, N
    // counting the links made by this process.
    explicit emulated_link(const link_settings& settings);
    ~emulated_link();
    emulated_link(const emulated_link&) = delete;
    emulated_link& operator=(const emulated_link&) = delete;

    const std::string& near_address() const;
    const std::string& far_address() const;

    // Runs `work` on the calling thread while it is in the far namespace: a socket made there
    // reaches near_address over the link, and keeps doing so afterwards.
    void on_far_side(const std::function<void()>& work);

    // New settings from now on (packets already queued keep their times).
    void change(const link_settings& settings);

    // Bytes carried from the far side to this one, and back, so far.
    size_t bytes_in() const;
    size_t bytes_out() const;

private:
    struct state;
    std::unique_ptr<state> state_;
};

// A viewer (default options) connecting from the far side: its traffic crosses the link.
std::unique_ptr<vnc_viewer> viewer_across(emulated_link& link);

}  // namespace fbmirror::test
