// fbmirror: a view-only VNC server for the Linux framebuffer.
#include <malloc.h>

#include <csignal>
#include <memory>
#include <string>

#include "capture/framebuffer.hpp"
#include "fbmirror_config.hpp"
#include "service/log.hpp"
#include "service/options.hpp"
#include "service/readiness.hpp"
#include "service/vnc_service.hpp"

#if defined(__SANITIZE_THREAD__)
// The server's threads hand data to each other through sockets on purpose (the relay and the
// library's threads): I/O orders what it carries, and a descriptor closed on one thread and
// reused on another is not a race.
extern "C" const char* __tsan_default_options() {
    return "io_sync=2";
}
#endif

int main(int argc, char** argv) {
    using namespace fbmirror;
    // A closed stdout or stderr (`fbmirror | head -n1`) must not end the server; the library
    // ignores SIGPIPE too, but only once it starts listening.
    std::signal(SIGPIPE, SIG_IGN);
    // Every viewer brings threads, and glibc gives threads malloc arenas of their own that keep
    // their memory after the threads have gone. The server allocates little per update and
    // nothing per scan: two arenas are plenty.
    mallopt(M_ARENA_MAX, 2);
    log::start();
    route_library_log();

    options opts;
    try {
        opts = take_options(argc, argv, config::device_path);
    } catch (const option_error& e) {
        log::err(log::priority::err, e.what());
        log::exit(1);
    }
    if (opts.version) {
        log::out(std::string("fbmirror ") + config::version + " (LibVNCServer " +
                 library_version() + ")");
        log::exit(0);
    }
    if (opts.help) {
        std::string text = usage(config::device_path);
        text.pop_back();
        log::err(log::priority::info, text);
    }

    log::out("Initializing framebuffer device " + opts.device + "...");
    try {
        std::unique_ptr<framebuffer> display = framebuffer::open(opts.device.c_str());
        log::err(log::priority::info, display->geometry_line());
        display->map();
        print_banner(*display);
        init_fb_server(argc, argv, *display);
        // Listening and taking viewers: a service manager may call the start done.
        if (const notify_outcome told = notify_ready(); !told.error.empty()) {
            log::err(log::priority::warning, "fbmirror: cannot tell the service manager: " + told.error);
        }
        serve_forever(*display);
    } catch (const display_error& e) {
        log::err(log::priority::err, e.what());
        log::exit(1);
    }
}
