// A VNC viewer for tests, on libvncclient: connects, keeps up with updates, and hands back what it
// received as plain channel values per pixel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _rfbClient rfbClient;
typedef union _rfbCredential rfbCredential;

namespace fbmirror::test {

using std::chrono::milliseconds;

// A true-colour pixel format as a viewer asks the server for it.
//
// Seen with libvncclient 0.9.14 against LibVNCServer 0.9.14: raw, hextile, zlib and Tight decode
// every format here exactly, except that Tight and ZRLE write big-endian 32-bit pixels in the
// host's order (or misplaced), and ZRLE with the two 16-bit formats gives wrong pixels or drops
// the connection ("zlib inflate ran out of space"). A matrix of formats and encodings has to
// tell these apart from faults of the server.
struct pixel_format {
    int bits_per_pixel = 32;
    int depth = 24;
    bool big_endian = false;
    int red_max = 255, green_max = 255, blue_max = 255;
    int red_shift = 16, green_shift = 8, blue_shift = 0;

    // The server's own format: 16 bits, 5 per channel, red at bits 0-4, blue at 10-14.
    static pixel_format server_555();
    // 16 bits, 5-6-5, red at the top.
    static pixel_format rgb565();
    // 32 bits, 8 per channel, red at bits 16-23.
    static pixel_format rgb888(bool big_endian = false);
    // 8 bits, 3-3-2, red at the top.
    static pixel_format rgb332();
    std::string name() const;
};

// One pixel as the viewer holds it: each channel in the range 0..max of the viewer's format.
struct rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const rgb& o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const rgb& o) const { return !(*this == o); }
};
std::string to_string(const rgb& p);

struct viewer_options {
    std::string host = "127.0.0.1";  // "::1" and other IPv6 literals work too
    int port = 5901;
    // The IPv4 address the viewer connects from (any of 127.0.0.0/8 on loopback); empty: the one
    // the kernel picks.
    std::string source;
    // A connection the server made to this viewer (as to a listening viewer), taken over and
    // closed by it; -1: connect to host:port.
    int accepted_socket = -1;
    std::optional<std::string> password;  // offered when the server asks for one
    // The CA certificate a VeNCrypt (X.509) server's certificate must be signed by; none: the
    // viewer cannot take VeNCrypt.
    std::optional<std::string> ca_file;
    pixel_format format = pixel_format::server_555();
    std::string encodings = "raw";     // libvncclient's list, e.g. "tight zrle raw"
    bool cursor_shape_updates = true;  // ask for the cursor shape instead of a drawn-in cursor
    bool jpeg = false;                 // lossy Tight JPEG: off, so pixels compare exactly
    int compress_level = 3;
};

enum class connect_result {
    connected,
    refused,      // nothing listens there
    auth_failed,  // the server asked for a password and did not accept the one given
    failed,       // any other failure of the handshake; see error()
};
const char* to_string(connect_result r);

// Connects in the constructor; result() tells how that went, and a failure is never an exception.
// The viewer is driven only by pump() and wait_until(), on the calling thread.
class vnc_viewer {
public:
    explicit vnc_viewer(viewer_options options = {});
    ~vnc_viewer();
    vnc_viewer(const vnc_viewer&) = delete;
    vnc_viewer& operator=(const vnc_viewer&) = delete;

    connect_result result() const { return result_; }
    bool connected() const { return client_ != nullptr; }
    // The library's log lines of this viewer, joined: why it failed, when it did.
    std::string error() const;
    const viewer_options& options() const { return options_; }

    std::string desktop_name() const;
    int width() const;
    int height() const;

    // Handles every server message that arrives within `timeout`. False once the connection is
    // lost (the viewer then stays disconnected).
    bool pump(milliseconds timeout);
    // Pumps until `done()` holds or the time-out passes; returns `done()`.
    bool wait_until(const std::function<bool()>& done, milliseconds timeout);
    // Pumps until a frame update has completed after this call, or the time-out passes.
    bool wait_for_update(milliseconds timeout);

    // Completed frame updates and cursor shapes received so far.
    int updates() const { return updates_; }
    // Completed updates whose rectangles covered the whole screen. The first update can hold only
    // the server's announcements (its messages, encodings and name), without any pixel.
    int full_updates() const { return full_updates_; }
    int cursor_shapes() const { return cursor_shapes_; }

    // The bounds of every rectangle of pixels received since the last forget_updated_area(),
    // right and bottom edges exclusive; empty when none came.
    struct updated_area {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        bool empty() const { return x1 <= x0 || y1 <= y0; }
    };
    updated_area updated() const { return updated_; }
    void forget_updated_area() { updated_ = {}; }

    // What the viewer holds now, decoded from its pixel format.
    rgb pixel(int x, int y) const;
    std::vector<rgb> frame() const;  // width() x height(), row by row
    // True when every pixel of the rectangle is `colour`.
    bool region_is(int x, int y, int w, int h, const rgb& colour) const;

    // Asks for other encodings from now on (libvncclient's list, as in viewer_options), as a
    // viewer does whose user picks another. False when it could not be sent.
    bool use_encodings(const std::string& encodings);

    // Drops the connection now.
    void disconnect();

private:
    static void on_rect(rfbClient* client, int x, int y, int w, int h);
    static void on_update_finished(rfbClient* client);
    static void on_cursor_shape(rfbClient* client, int, int, int, int, int);
    static char* on_password(rfbClient* client);
    static rfbCredential* on_credential(rfbClient* client, int type);
    static vnc_viewer* owner(rfbClient* client);

    viewer_options options_;
    rfbClient* client_ = nullptr;
    connect_result result_ = connect_result::failed;
    std::vector<std::string> log_;
    bool password_asked_ = false;
    int updates_ = 0;
    int full_updates_ = 0;
    long long update_area_ = 0;  // of the update being received
    int cursor_shapes_ = 0;
    updated_area updated_;
};

}  // namespace fbmirror::test
