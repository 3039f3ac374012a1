// The VNC side of the server: the library screen, its fixed settings, the thread the library serves
// every viewer on, the hooks through which it meets the scan, and the scan loop. The only code that
// calls LibVNCServer.
#pragma once

#include <rfb/rfb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/display_source.hpp"
#include "service/options.hpp"

// The frame as the screen serves it (15-bit pixels, rows packed) and the device pixels as last read
// (packed rows of the device's own format); both live as long as the process.
extern uint16_t* vncbuf;
extern uint8_t* fbbuf;
extern rfbScreenInfoPtr vncscr;

namespace fbmirror {

// The version of LibVNCServer the server was built with.
std::string library_version();

// Sends the library's log lines through the server's own output (log.hpp).
void route_library_log();

// Reads the files the library's options name that hold secrets (the password file of "-rfbauth",
// the certificate and key of "-sslcertfile" and "-sslkeyfile"), while the process may still read
// what only root may: it gives up its privileges before the library reads the command line. Ends
// the process when one cannot be used. A new password or certificate takes effect at the next
// start.
void read_secret_files(int argc, char** argv);

// Sets up the crypto library LibVNCServer uses for VNC passwords, before anything uses it (it
// warns at every start otherwise).
void initialise_crypto();

// "-help": the library's usage text after fbmirror's, and start-up stops (non-zero status), with
// no display needed.
[[noreturn]] void refuse_for_help();

// Writes the server banner for the display's mode to stdout.
void print_banner(const display_source& display);

// Allocates the frame copies, creates the screen from the command line, applies the fixed settings
// over whatever the command line asked for, starts listening (unless -nolisten), connecting out to
// the -connect targets, and taking viewers. Ends the process on failure.
void init_fb_server(int argc, char** argv, const display_source& display, const options& opts);

// The fixed settings and hooks of a screen that serves `frame`; init_fb_server() applies them, and
// the protocol fuzzer applies them to its own screen.
void configure_screen(rfbScreenInfoPtr screen, uint16_t* frame);

class viewer_link;

// Hands `screen` a viewer's connection (the library's end of its socket pair) on the calling
// thread, the one that serves `screen`; the protocol fuzzer hands its own this way.
rfbClientPtr admit_connection(rfbScreenInfoPtr screen, int library_fd,
                              std::shared_ptr<viewer_link> link);

// Keyboard and pointer events of viewers: received and dropped, the mirror is view-only.
void on_key_event(rfbBool down, rfbKeySym key, rfbClientPtr client) noexcept;
void on_pointer_event(int button_mask, int x, int y, rfbClientPtr client) noexcept;

// A pass now, as a viewer's request brings one (but no sooner after the last than passes after
// a change are): the display says it changed. Any thread.
void pass_now();

// Scans the display while anyone watches and reports what changed; sleeps while nobody does.
// Returns only by ending the process, when the display can no longer be served.
// `idle_pass`: the longest pause between two passes over a still screen.
[[noreturn]] void serve_forever(display_source& display, std::chrono::microseconds idle_pass);

}  // namespace fbmirror
