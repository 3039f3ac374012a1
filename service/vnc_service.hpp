// The VNC side of the server: the library screen, its fixed settings and the service loop.
#pragma once

#include "capture/frame_scan.hpp"
#include "capture/framebuffer.hpp"

#include <rfb/rfb.h>

#include <cstdint>

// The frame as the screen serves it (15-bit pixels, two to a word) and the device words as last
// read; both hold xres x yres pixels and live as long as the process.
extern uint32_t* vncbuf;
extern uint32_t* fbbuf;
extern rfbScreenInfoPtr vncscr;

namespace fbmirror {

// Writes the server banner for the display's geometry to stdout.
void print_banner(const fb_var_screeninfo& var);

// Allocates the frame copies, creates the screen from the command line, applies the fixed settings
// over whatever the command line asked for and starts listening. Ends the process on failure.
void init_fb_server(int argc, char** argv, const fb_var_screeninfo& var);

// Keyboard and pointer events of viewers: received and dropped, the mirror is view-only.
void on_key_event(rfbBool down, rfbKeySym key, rfbClientPtr client) noexcept;
void on_pointer_event(int button_mask, int x, int y, rfbClientPtr client) noexcept;

// One change scan of the live frame into the two copies.
dirty_box scan_frame(const framebuffer& fb, const channel_shifts& shifts);

// Alternates library event passes with scans while anyone watches; never returns.
[[noreturn]] void serve_forever(const framebuffer& fb, const channel_shifts& shifts);

}  // namespace fbmirror
