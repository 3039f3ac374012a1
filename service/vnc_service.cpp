#include "service/vnc_service.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fbmirror_config.hpp"

uint16_t* vncbuf = nullptr;
uint8_t* fbbuf = nullptr;
rfbScreenInfoPtr vncscr = nullptr;

namespace fbmirror {

namespace {

// The library's screen is created with 5 bits per sample and 2 bytes per pixel: a 15-bit true
// colour format with red at shift 0, green at 5 and blue at 10, the format the scan writes.
constexpr int bits_per_sample = 5;
constexpr int samples_per_pixel = 2;
constexpr int bytes_per_pixel = 2;

constexpr rotation served_rotation = static_cast<rotation>(config::rotation_degrees);

[[noreturn]] void stop(const char* condition) {
    std::fprintf(stderr, "init_fb_server: %s failed\n", condition);
    std::exit(1);
}

uint32_t served_width(const frame_layout& layout) {
    return screen_width(layout.width, layout.height, served_rotation);
}

uint32_t served_height(const frame_layout& layout) {
    return screen_height(layout.width, layout.height, served_rotation);
}

// The scan writes native 16-bit pixels; on a big-endian host the library would otherwise announce
// a format whose bytes are the other way round.
void match_host_byte_order(rfbPixelFormat& format) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    format.bigEndian = TRUE;
    format.redShift = 0;
    format.greenShift = bits_per_sample;
    format.blueShift = 2 * bits_per_sample;
#else
    (void)format;
#endif
}

// The library's ZRLE family (ZRLE, TRLE and the lossy ZYWRLE) garbles 16-bit viewer formats: 15-bit
// ones are packed as one byte per pixel, leaving uninitialised memory in what is sent, and 5-6-5
// ones fail to decode. Such a viewer is sent raw updates, the one encoding every viewer must take;
// every other viewer and encoding is served as the library does.
void before_update(rfbClientPtr client) noexcept {
    const int encoding = client->preferredEncoding;
    if (client->format.bitsPerPixel == 16 &&
        (encoding == rfbEncodingZRLE || encoding == rfbEncodingTRLE ||
         encoding == rfbEncodingZYWRLE)) {
        client->preferredEncoding = rfbEncodingRaw;
    }
    // Tight's JPEG form is defined for true-colour pixels of 16 bits or more, but the library
    // decides on it by the server's format and would send it to 8-bit viewers too, which cannot
    // decode it.
    if (client->format.bitsPerPixel == 8) {
        client->tightQualityLevel = -1;
        client->turboQualityLevel = -1;
    }
}

// The library keeps the password of "-passwd" by pointing at the argument itself, which stays
// readable by every user in /proc/PID/cmdline and ps. Hand it a private copy instead and blank the
// argument; the option works as before.
void hide_passwords(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-passwd") != 0) continue;
        char* password = argv[i + 1];
        char* copy = strdup(password);
        if (copy == nullptr) stop("strdup(password) != ((void *)0)");
        std::memset(password, 0, std::strlen(password));
        argv[i + 1] = copy;  // lives as long as the screen that uses it
        ++i;
    }
}

// A peer that stops, or trickles bytes, in the middle of a message holds the library in a blocking
// read of the rest of it, and with it the one thread that serves every viewer: a byte every few
// seconds would keep the whole service frozen. An event pass that overruns this deadline is
// interrupted once; the library then gives up that read and drops the peer, while a write to a
// slow viewer simply goes on (the library retries it, and drops that viewer after -rfbwait).
constexpr long stalled_pass_us = 2000000;

void on_stalled_pass(int) {}

void process_events(long timeout_us) {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = on_stalled_pass;  // no SA_RESTART: the blocked wait must end
        sigemptyset(&action.sa_mask);
        return sigaction(SIGALRM, &action, nullptr) == 0;
    }();
    itimerval deadline{};
    deadline.it_value.tv_sec = stalled_pass_us / 1000000;
    deadline.it_value.tv_usec = stalled_pass_us % 1000000;
    if (installed) setitimer(ITIMER_REAL, &deadline, nullptr);
    rfbProcessEvents(vncscr, timeout_us);
    const itimerval off{};
    if (installed) setitimer(ITIMER_REAL, &off, nullptr);
}

}  // namespace

void print_banner(const framebuffer& fb) {
    const frame_layout layout = fb.layout();
    std::printf("Initializing VNC server:\n");
    std::printf("\twidth:  %d\n", served_width(layout));
    std::printf("\theight: %d\n", served_height(layout));
    std::printf("\tbpp:    %d\n", fb.var().bits_per_pixel);
    std::printf("\tport:   %d\n", config::vnc_port);
}

void init_fb_server(int argc, char** argv, const framebuffer& fb) {
    std::printf("Initializing server...\n");

    const frame_layout layout = fb.layout();
    const size_t pixels = size_t{layout.width} * layout.height;
    vncbuf = static_cast<uint16_t*>(std::calloc(pixels, sizeof(uint16_t)));
    if (vncbuf == nullptr) stop("vncbuf != ((void *)0)");
    fbbuf = static_cast<uint8_t*>(std::calloc(pixels, layout.bytes_per_pixel));
    if (fbbuf == nullptr) stop("fbbuf != ((void *)0)");

    hide_passwords(argc, argv);
    int arg_count = argc;
    vncscr = rfbGetScreen(&arg_count, argv, static_cast<int>(served_width(layout)),
                          static_cast<int>(served_height(layout)), bits_per_sample,
                          samples_per_pixel, bytes_per_pixel);
    if (vncscr == nullptr) stop("vncscr != ((void *)0)");

    // Applied after the library has read the command line, so they win over its options.
    vncscr->alwaysShared = TRUE;
    vncscr->desktopName = config::desktop_name;
    vncscr->port = config::vnc_port;
    // The library keeps a separate IPv6 port; the service is on one port for both families.
    vncscr->ipv6port = config::vnc_port;
    vncscr->frameBuffer = reinterpret_cast<char*>(vncbuf);
    vncscr->kbdAddEvent = on_key_event;
    vncscr->ptrAddEvent = on_pointer_event;
    vncscr->httpDir = nullptr;
    // The device has no pointer: no cursor is drawn into the picture or sent as a shape.
    vncscr->cursor = nullptr;
    vncscr->displayHook = before_update;
    // "-listen" names an IPv4 address and "-listenv6" an IPv6 one; naming only one of them must not
    // leave the other family's wildcard listener open to everyone.
    const bool ipv4_named = vncscr->listenInterface != htonl(INADDR_ANY);
    const bool ipv6_named = vncscr->listen6Interface != nullptr;
    if (ipv4_named && !ipv6_named) vncscr->ipv6port = 0;
    if (ipv6_named && !ipv4_named) vncscr->port = 0;
    match_host_byte_order(vncscr->serverFormat);

    errno = 0;
    rfbInitServer(vncscr);
    const int listen_errno = errno;
    // The library only logs a port it cannot bind; a server nobody can reach must not look healthy.
    if (vncscr->listenSock == RFB_INVALID_SOCKET && vncscr->listen6Sock == RFB_INVALID_SOCKET) {
        std::fprintf(stderr, "init_fb_server: cannot listen on port %d: %s\n", config::vnc_port,
                     listen_errno != 0 ? std::strerror(listen_errno) : "no listening socket");
        std::exit(1);
    }
}

void on_key_event(rfbBool, rfbKeySym, rfbClientPtr) noexcept {}

void on_pointer_event(int, int, int, rfbClientPtr) noexcept {}

std::string serve_forever(framebuffer& fb, const channel_shifts& shifts) {
    const frame_layout layout = fb.layout();
    const pixel_converter convert(layout, shifts);
    for (;;) {
        if (vncscr->clientHead == nullptr) {
            // Nobody watches: sleep in the library, scan nothing.
            process_events(config::idle_pass_us);
            continue;
        }
        process_events(config::idle_pass_us);
        if (auto reason = fb.follow_panning()) {
            return *reason;
        }
        const dirty_box box =
            scan_frame_rows(fb.visible_page(), fbbuf, vncbuf, layout, convert, served_rotation);
        if (!box.empty()) {
            const rect r = screen_rect(box, layout.width, layout.height, served_rotation);
            std::fprintf(stderr, "Dirty page: %dx%d+%d+%d...\n", r.width(), r.height(), r.x1, r.y1);
            rfbMarkRectAsModified(vncscr, r.x1, r.y1, r.x2, r.y2);
            process_events(config::change_pass_us);
        }
    }
}

}  // namespace fbmirror
