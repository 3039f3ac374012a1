#include "service/vnc_service.hpp"

#include "fbmirror_config.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

uint32_t* vncbuf = nullptr;
uint32_t* fbbuf = nullptr;
rfbScreenInfoPtr vncscr = nullptr;

namespace fbmirror {

namespace {

// The library's screen is created with 5 bits per sample and 2 bytes per pixel: a 15-bit true
// colour format with red at shift 0, green at 5 and blue at 10, the format the scan writes.
constexpr int bits_per_sample = 5;
constexpr int samples_per_pixel = 2;
constexpr int bytes_per_pixel = 2;

[[noreturn]] void stop(const char* condition) {
    std::fprintf(stderr, "init_fb_server: %s failed\n", condition);
    std::exit(1);
}

uint32_t* allocate_frame_copy(const fb_var_screeninfo& var) {
    const size_t pixels = size_t{var.xres} * var.yres;
    return static_cast<uint32_t*>(std::calloc(pixels, sizeof(uint16_t)));
}

}  // namespace

void print_banner(const fb_var_screeninfo& var) {
    std::printf("Initializing VNC server:\n");
    std::printf("\twidth:  %d\n", var.xres);
    std::printf("\theight: %d\n", var.yres);
    std::printf("\tbpp:    %d\n", var.bits_per_pixel);
    std::printf("\tport:   %d\n", config::vnc_port);
}

void init_fb_server(int argc, char** argv, const fb_var_screeninfo& var) {
    std::printf("Initializing server...\n");

    vncbuf = allocate_frame_copy(var);
    if (vncbuf == nullptr) stop("vncbuf != ((void *)0)");
    fbbuf = allocate_frame_copy(var);
    if (fbbuf == nullptr) stop("fbbuf != ((void *)0)");

    int arg_count = argc;
    vncscr = rfbGetScreen(&arg_count, argv, static_cast<int>(var.xres), static_cast<int>(var.yres),
                          bits_per_sample, samples_per_pixel, bytes_per_pixel);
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

dirty_box scan_frame(const framebuffer& fb, const channel_shifts& shifts) {
    return scan_words(fb.words(), fbbuf, vncbuf, fb.width(), fb.height(), shifts);
}

void serve_forever(const framebuffer& fb, const channel_shifts& shifts) {
    for (;;) {
        if (vncscr->clientHead == nullptr) {
            // Nobody watches: sleep in the library, scan nothing.
            rfbProcessEvents(vncscr, config::idle_pass_us);
            continue;
        }
        rfbProcessEvents(vncscr, config::idle_pass_us);
        const dirty_box box = scan_frame(fb, shifts);
        if (!box.empty()) {
            std::fprintf(stderr, "Dirty page: %dx%d+%d+%d...\n", box.width(), box.height(),
                         box.min_x, box.min_y);
            rfbMarkRectAsModified(vncscr, box.min_x, box.min_y, box.max_x + 2, box.max_y + 1);
            rfbProcessEvents(vncscr, config::change_pass_us);
        }
    }
}

}  // namespace fbmirror
