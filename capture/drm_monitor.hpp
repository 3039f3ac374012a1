// The privileged half of reading a DRM card's scanout, after OpenSSH's privilege separation: a
// small process with no network keeps CAP_SYS_ADMIN, which DRM_IOCTL_MODE_GETFB2 checks at each
// call before it hands out buffer handles, and holds the card's open file, which never leaves it.
// It answers one request of the server's, over a socket pair: "what does the CRTC show now?",
// with the description of the buffer on screen and, for a buffer the server has not mapped yet,
// a descriptor through which the server can only read that buffer: the buffer exported as a
// dma-buf without DRM_RDWR, or, where the driver exports none read-only, a sealed shared memory
// that the helper fills with a copy of the visible area on every look. Requests are of one fixed
// size and paced; the helper allocates nothing for them but that one copy, of a fixed bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "capture/drm_outputs.hpp"
#include "capture/drm_scanout.hpp"

namespace fbmirror {

class drm_monitor final : public card_access {
public:
    // Forks the monitor for `card_path`, the only card it will ever open. Call it while the
    // process has one thread, before the server drops its privileges and opens any listener.
    // The monitor keeps no descriptor but its end of the pair (its standard streams are
    // /dev/null), and no capability but CAP_SYS_ADMIN. Throws display_error when it cannot be
    // started.
    // `output`: the connector to serve ("HDMI-A-1"; empty: the first that shows something), which
    // the monitor finds and follows on the card.
    static std::unique_ptr<drm_monitor> start(const std::string& card_path,
                                              const std::string& output = "");

    // Closes the pair, which ends the monitor, and reaps it.
    ~drm_monitor() override;
    drm_monitor(const drm_monitor&) = delete;
    drm_monitor& operator=(const drm_monitor&) = delete;

    pid_t pid() const { return pid_; }

    // Throws display_error naming the monitor when it has ended: the server cannot read the
    // display without it.
    look_result look(scanout_state& state, const held_keys& held,
                     fresh_mappings& fresh) override;

    // Blocks until the monitor has ended, whatever the server is doing meanwhile, and returns the
    // line that says so. For a thread of its own.
    std::string wait_until_gone();

    // Every output of the card, as the monitor finds them now.
    std::vector<output_description> outputs();

    // After each look the monitor watches the plane for flips for `window` (0, the default: it
    // does not): until the next look is due, since looks come only while a viewer watches.
    void watch_flips(std::chrono::milliseconds window) {
        watch_ms_ = static_cast<uint32_t>(window.count());
    }

    // Blocks until the monitor sees the plane show another buffer; false once the monitor is
    // gone. For a thread of its own.
    bool wait_for_flip();

private:
    drm_monitor(std::string path, pid_t pid, unique_fd socket, unique_fd flips)
        : path_(std::move(path)), pid_(pid), socket_(std::move(socket)), flips_(std::move(flips)) {}
    std::string gone_line(int error);
    [[noreturn]] void lost(int error) { throw display_error(gone_line(error)); }

    std::string path_;
    pid_t pid_;
    unique_fd socket_;
    unique_fd flips_;
    uint32_t watch_ms_ = 0;
};

}  // namespace fbmirror
