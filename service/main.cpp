// fbmirror: a view-only VNC server for the Linux framebuffer.
#include "capture/frame_scan.hpp"
#include "capture/framebuffer.hpp"
#include "fbmirror_config.hpp"
#include "service/vnc_service.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    // A daemon's stdout is a pipe or a log, and a killed process never flushes: one line at a time.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const fbmirror::framebuffer fb = fbmirror::open_framebuffer(fbmirror::config::device_path);
    fbmirror::print_banner(fb.var);
    fbmirror::init_fb_server(argc, argv, fb.var);
    const fbmirror::channel_shifts shifts = fbmirror::derive_channel_shifts(fb.var);
    fbmirror::serve_forever(fb, shifts);
}
