// The privileged half of reading a DRM card's scanout, after OpenSSH's privilege separation: a
// small process with no network keeps CAP_SYS_ADMIN, which DRM_IOCTL_MODE_GETFB2 checks at each
// call before it hands out buffer handles, and does only three things for the server over a
// socket pair: open the card (its file passed once with SCM_RIGHTS, so the handles it makes are
// valid for the server's MAP_DUMB, mmap and GEM_CLOSE: one open file, one drm_file), close its
// copy, and describe a framebuffer id. Nothing it receives is more than a fixed-size request.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "capture/drm_scanout.hpp"

namespace fbmirror {

class drm_monitor final : public card_access {
public:
    // Forks the monitor for `card_path`, the only card it will ever open. Call it while the
    // process has one thread, before the server drops its privileges and opens any listener.
    // The monitor keeps no descriptor but its end of the pair, and no capability but
    // CAP_SYS_ADMIN. Throws display_error when it cannot be started.
    static std::unique_ptr<drm_monitor> start(const std::string& card_path);

    // Closes the pair, which ends the monitor, and reaps it.
    ~drm_monitor() override;
    drm_monitor(const drm_monitor&) = delete;
    drm_monitor& operator=(const drm_monitor&) = delete;

    pid_t pid() const { return pid_; }

    // Each throws display_error naming the monitor when it has ended: the server cannot read
    // the display without it.
    unique_fd open_card() override;
    void close_card() override;
    int describe(int card_fd, uint32_t fb_id, scanout_buffer& out) override;

private:
    drm_monitor(std::string path, pid_t pid, unique_fd socket)
        : path_(std::move(path)), pid_(pid), socket_(std::move(socket)) {}
    // One request and its answer: the answer's errno (0: done), the call that failed.
    int ask(uint32_t kind, uint32_t fb_id, scanout_buffer* buffer, unique_fd* passed,
            const char** failed);
    [[noreturn]] void lost(int error);

    std::string path_;
    pid_t pid_;
    unique_fd socket_;
};

}  // namespace fbmirror
