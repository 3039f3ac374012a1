// fbmirror: a view-only VNC server for the Linux framebuffer and the scanout of DRM cards.
#include <malloc.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "capture/drm_monitor.hpp"
#include "capture/drm_outputs.hpp"
#include "capture/drm_scanout.hpp"
#include "capture/framebuffer.hpp"
#include "fbmirror_config.hpp"
#include "service/log.hpp"
#include "service/options.hpp"
#include "service/privileges.hpp"
#include "service/readiness.hpp"
#include "service/vnc_service.hpp"

#if defined(__SANITIZE_THREAD__)
// The server's threads hand data to each other through sockets on purpose (the relay and the
// library's thread): I/O orders what it carries, and a descriptor closed on one thread and
// reused on another is not a race.
extern "C" const char* __tsan_default_options() {
    return "io_sync=2";
}
#endif

namespace {

using namespace fbmirror;

// How long past the idle pass the helper watches for flips: a pass that runs late (a busy
// machine) must not find the watch over.
constexpr std::chrono::milliseconds flip_watch_margin{250};

// A DRM card: the character device of DRM's major number, or, for one that is not there, a name
// under /dev/dri/.
bool is_drm_card(const std::string& path) {
    constexpr unsigned drm_major = 226;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return S_ISCHR(st.st_mode) && major(st.st_rdev) == drm_major;
    return path.rfind("/dev/dri/", 0) == 0;
}

// The device is opened read-only and mapped read-only while the process may still open it; then
// the process gives up every privilege, and with its groups the means to open it again.
std::unique_ptr<display_source> open_framebuffer(const std::string& path) {
    log::out("Initializing framebuffer device " + path + "...");
    std::unique_ptr<framebuffer> display = framebuffer::open(path.c_str());
    log::err(log::priority::info, display->geometry_line());
    display->map();
    if (const std::string why = drop_privileges(config::unprivileged_user); !why.empty()) {
        throw display_error(why);
    }
    return display;
}

// Every output of the card, a line each, the one to serve marked; a name the card does not have,
// or an output unplugged now, ends the start with the line that names them all.
void list_outputs(drm_monitor& monitor, const std::string& path, const std::string& output) {
    const std::vector<output_description> outputs = monitor.outputs();
    const output_choice choice = choose_output(outputs, output, path, true);
    if (choice.what == output_choice::kind::refused) throw display_error(choice.line);
    const std::string served =
        choice.what == output_choice::kind::chosen ? outputs[choice.index].name : output;
    for (const std::string& line : output_lines(outputs, served)) {
        log::err(log::priority::info, line);
    }
}

// The card is read through a helper process that keeps the one capability its buffers need; this
// process, the one that talks to the network, gives up every privilege before anything else runs
// in it.
std::unique_ptr<display_source> open_drm_card(const std::string& path, const std::string& output,
                                              drm_monitor*& helper) {
    log::out("Initializing DRM device " + path + "...");
    std::unique_ptr<drm_monitor> monitor = drm_monitor::start(path, output);
    helper = monitor.get();
    list_outputs(*monitor, path, output);
    if (const std::string why = drop_privileges(config::unprivileged_user); !why.empty()) {
        throw display_error(why);
    }
    auto display = std::make_unique<drm_scanout>(path, std::move(monitor));
    // A card shows nothing between two programs that drive it: the server starts with the
    // picture of the next one.
    bool said = false;
    while (display->view().first_byte == nullptr) {
        if (!said) {
            log::err(log::priority::info, "fbmirror: " + path + " shows nothing yet; waiting");
            said = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        display->refresh();
    }
    log::err(log::priority::info, display->geometry_line());
    return display;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed stdout or stderr (`fbmirror | head -n1`) must not end the server; the library
    // ignores SIGPIPE too, but only once it starts listening.
    std::signal(SIGPIPE, SIG_IGN);
    // glibc gives threads malloc arenas of their own; the server has a handful of threads,
    // allocates little per update and nothing per scan: two arenas are plenty.
    mallopt(M_ARENA_MAX, 2);
    route_library_log();

    options opts;
    try {
        opts = take_options(argc, argv, config::device_path);
        take_connect_environment(std::getenv("FBMIRROR_CONNECT"), opts);
        if (!opts.output.empty() && !is_drm_card(opts.device)) {
            throw option_error("fbmirror: -output names an output of a DRM card; " + opts.device +
                               " is not one");
        }
        // The settings file is every unit's: a framebuffer's server leaves it to the card's.
        if (is_drm_card(opts.device)) take_output_environment(std::getenv("FBMIRROR_OUTPUT"), opts);
        if (opts.no_listen && opts.connect.empty()) {
            throw option_error("fbmirror: -nolisten needs a -connect target to serve");
        }
        if (!opts.repeater_id.empty() && opts.connect.empty()) {
            throw option_error("fbmirror: -repeaterid needs a -connect target (the repeater)");
        }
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
        refuse_for_help();
    }
    initialise_crypto();

    // Before the display is opened: the server gives up its privileges right after.
    read_secret_files(argc, argv);
    try {
        drm_monitor* helper = nullptr;
        std::unique_ptr<display_source> display =
            is_drm_card(opts.device) ? open_drm_card(opts.device, opts.output, helper)
                                     : open_framebuffer(opts.device);
        // The process's first thread: from here on lines are written by it. Privileges, where
        // there were any to give up, are given up already: a thread keeps what it started with.
        log::start();
        if (helper != nullptr) {
            // The helper's death ends the server at once, watched or not, so that the service
            // manager starts both again before the next viewer comes.
            std::thread([helper] {
                const std::string line = helper->wait_until_gone();
                log::err(log::priority::err, line);
                log::exit(1);
            }).detach();
        }
        print_banner(*display);
        init_fb_server(argc, argv, *display, opts);
        // Listening and taking viewers: a service manager may call the start done.
        if (const notify_outcome told = notify_ready(); !told.error.empty()) {
            log::err(log::priority::warning,
                     "fbmirror: cannot tell the service manager: " + told.error);
        }
        const auto idle_pass = opts.idle_pass_ms > 0
                                   ? std::chrono::microseconds(opts.idle_pass_ms * 1000)
                                   : std::chrono::microseconds(config::idle_pass_us);
        if (helper != nullptr) {
            // A flip is looked at at once, not at the next idle pass: the helper watches for one
            // until the next pass is due (with a margin), which comes only while a viewer watches.
            helper->watch_flips(std::chrono::duration_cast<std::chrono::milliseconds>(idle_pass) +
                                flip_watch_margin);
            std::thread([helper] {
                while (helper->wait_for_flip()) pass_now();
            }).detach();
        }
        serve_forever(*display, idle_pass);
    } catch (const display_error& e) {
        log::err(log::priority::err, e.what());
        log::exit(1);
    }
}
