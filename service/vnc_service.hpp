// The VNC side of the server: the library screen, its fixed settings and the service loop.
#pragma once

#include <rfb/rfb.h>

#include <cstdint>
#include <string>

#include "capture/frame_scan.hpp"
#include "capture/framebuffer.hpp"

// The frame as the screen serves it (15-bit pixels, rows packed) and the device pixels as last read
// (packed rows of the device's own format); both live as long as the process.
extern uint16_t* vncbuf;
extern uint8_t* fbbuf;
extern rfbScreenInfoPtr vncscr;

namespace fbmirror {

// Writes the server banner for the display's geometry to stdout.
void print_banner(const framebuffer& fb);

// Allocates the frame copies, creates the screen from the command line, applies the fixed settings
// over whatever the command line asked for and starts listening. Ends the process on failure.
void init_fb_server(int argc, char** argv, const framebuffer& fb);

// Keyboard and pointer events of viewers: received and dropped, the mirror is view-only.
void on_key_event(rfbBool down, rfbKeySym key, rfbClientPtr client) noexcept;
void on_pointer_event(int button_mask, int x, int y, rfbClientPtr client) noexcept;

// Alternates library event passes with scans while anyone watches; returns only when the display
// mode changed under it, with the reason.
std::string serve_forever(framebuffer& fb, const channel_shifts& shifts);

}  // namespace fbmirror
