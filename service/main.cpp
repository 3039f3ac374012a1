// fbmirror: a view-only VNC server for the Linux framebuffer.
#include <cstdio>
#include <string>

#include "capture/frame_scan.hpp"
#include "capture/framebuffer.hpp"
#include "fbmirror_config.hpp"
#include "service/vnc_service.hpp"

int main(int argc, char** argv) {
    // A daemon's stdout is a pipe or a log, and a killed process never flushes: one line at a time.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    fbmirror::framebuffer fb = fbmirror::framebuffer::open(fbmirror::config::device_path);
    fbmirror::print_banner(fb);
    fbmirror::init_fb_server(argc, argv, fb);
    const fbmirror::channel_shifts shifts = fbmirror::derive_channel_shifts(fb.var());
    const std::string reason = fbmirror::serve_forever(fb, shifts);
    std::fprintf(stderr, "%s\n", reason.c_str());
    return 1;
}
