#include "service/vnc_service.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

// The library's region header lacks the C linkage its main header declares.
extern "C" {
#include <rfb/rfbregion.h>
}

#include "fbmirror_config.hpp"
#include "service/log.hpp"
#include "service/relay.hpp"

uint16_t* vncbuf = nullptr;
uint8_t* fbbuf = nullptr;
rfbScreenInfoPtr vncscr = nullptr;

namespace fbmirror {

namespace {

using clock = std::chrono::steady_clock;

// The library's screen is created with 5 bits per sample and 2 bytes per pixel: a 15-bit true
// colour format with red at shift 0, green at 5 and blue at 10, the format the scan writes.
constexpr int bits_per_sample = 5;
constexpr int samples_per_pixel = 2;
constexpr int bytes_per_pixel = 2;

// Given by the build for this executable alone (FBMIRROR_ROTATION, and the tests' rotated builds).
constexpr rotation served_rotation = static_cast<rotation>(FBMIRROR_ROTATION_DEGREES);
static_assert(served_rotation == rotation::none || served_rotation == rotation::cw90 ||
                  served_rotation == rotation::cw180 || served_rotation == rotation::cw270,
              "FBMIRROR_ROTATION_DEGREES must be 0, 90, 180 or 270");
constexpr std::chrono::microseconds idle_pass{config::idle_pass_us};
constexpr std::chrono::microseconds change_pass{config::change_pass_us};

// What one viewer costs in descriptors: its TCP connection, both ends of its socket pair, and the
// pipe the library wakes its thread with.
constexpr size_t fds_per_viewer = 5;

[[noreturn]] void stop(const char* condition) {
    log::errf(log::priority::err, "init_fb_server: %s failed", condition);
    log::exit(1);
}

uint32_t served_width(const frame_layout& layout) {
    return screen_width(layout.width, layout.height, served_rotation);
}

uint32_t served_height(const frame_layout& layout) {
    return screen_height(layout.width, layout.height, served_rotation);
}

// --- the library's log ---------------------------------------------------------------------------

// The library describes the socket of each client it takes; what it is given is the relay's socket
// pair, and of that these lines only say that it is not a TCP connection.
bool about_the_socket_pair(const std::string& message) {
    return message.rfind("rfbNewClient: error in getnameinfo", 0) == 0 ||
           message.rfind("setsockopt failed: can't set TCP_NODELAY flag", 0) == 0;
}

void end_admission_walk();
void let_walks_pass();

void library_log(const char* format, ...) {
    // Two lines mark points in the library's handling of a client that have no hook (see
    // "walking the library's list of viewers" below).
    if (std::strstr(format, "other clients") != nullptr) end_admission_walk();
    if (std::strstr(format, "Client %s gone") != nullptr) let_walks_pass();
    va_list args;
    va_start(args, format);
    std::string message = log::vformat(format, args);
    va_end(args);
    log::library(log::priority::info, std::move(message));
}

void library_err(const char* format, ...) {
    const int saved_errno = errno;
    va_list args;
    va_start(args, format);
    std::string message = log::vformat(format, args);
    va_end(args);
    if (!about_the_socket_pair(message)) log::library(log::priority::err, std::move(message));
    errno = saved_errno;
}

// --- what the scan and the viewers' threads share ------------------------------------------------

// Held exclusively while the scan writes vncbuf, and shared by a viewer's thread while it encodes
// an update out of vncbuf: no encoder ever reads a picture that is being written. Neither side
// holds it long: the scan is a pass over memory, and an encoder's writes go to the relay, which
// takes them at once whatever the viewer's network does.
std::shared_mutex frame_lock;

// --- walking the library's list of viewers -------------------------------------------------------

// The library steps from one viewer in its list to the next without holding on to the next one
// first: a viewer that leaves meanwhile can be freed under the walk. Every walk of the list holds
// `viewer_walks`, and a leaving viewer passes through it (let_walks_pass()) after the library has
// taken it out of the list and before it frees it, so no walk is still on its way to it. It is
// never taken with the frame held, and its holder takes only locks that nobody holds while waiting
// for it: the library's locks of one viewer or of the cursor, and a viewer_link's own.
std::mutex viewer_walks;

// The library counts the other viewers, a walk of the list, each time it takes a new one; the
// thread that hands it the connection holds the walk from before the call until the line with
// the count, so as not to hold up the others through the rest of the call (which waits up to
// 100 ms for a WebSocket request).
thread_local std::unique_lock<std::mutex> admission_walk;

void end_admission_walk() {
    if (admission_walk.owns_lock()) admission_walk.unlock();
}

// Called on the thread of a viewer that leaves, once it is out of the list and before it is freed.
void let_walks_pass() {
    end_admission_walk();
    const std::lock_guard<std::mutex> pass(viewer_walks);
}

// The viewers in the library's list whose connection is open; none of them is freed while this
// lives.
class viewer_list {
public:
    viewer_list() : walk_(viewer_walks) {
        rfbClientIteratorPtr clients = rfbGetClientIterator(vncscr);
        while (rfbClientPtr client = rfbClientIteratorNext(clients)) clients_.push_back(client);
        rfbReleaseClientIterator(clients);
    }
    std::vector<rfbClientPtr>::const_iterator begin() const { return clients_.begin(); }
    std::vector<rfbClientPtr>::const_iterator end() const { return clients_.end(); }

private:
    std::lock_guard<std::mutex> walk_;
    std::vector<rfbClientPtr> clients_;
};

// Holds a viewer's update lock, which guards what the library keeps of what to send it.
class update_lock {
public:
    explicit update_lock(rfbClientPtr client) : client_(client) {
        pthread_mutex_lock(&client_->updateMutex);
    }
    ~update_lock() { pthread_mutex_unlock(&client_->updateMutex); }
    update_lock(const update_lock&) = delete;
    update_lock& operator=(const update_lock&) = delete;

private:
    rfbClientPtr client_;
};

// A screen size as one value, width in the high half: RFB sizes are 16 bits.
struct extent {
    uint32_t packed;
    int width() const { return static_cast<int>(packed >> 16); }
    int height() const { return static_cast<int>(packed & 0xffff); }
    bool operator==(const extent& other) const { return packed == other.packed; }
    bool operator!=(const extent& other) const { return packed != other.packed; }
};
extent extent_of(int width, int height) {
    return {static_cast<uint32_t>(width) << 16 | static_cast<uint32_t>(height)};
}

// The size of the screen as the viewers' threads read it; the library's own record of it changes
// under them at a mode change.
std::atomic<extent> screen_size{extent{0}};

// Who watches, whether a viewer has asked for an update since the last pass, and the passes the
// scan loop has started and finished (a new viewer waits for one, see on_new_client()).
struct watchers {
    std::mutex mutex;
    std::condition_variable changed;
    int viewers = 0;
    bool asked = false;
    bool loop_runs = false;
    bool pass_wanted = false;
    unsigned long passes_started = 0;
    unsigned long passes_finished = 0;
};
watchers watch;

// How long a new viewer waits for the scan loop to look at the display before its handshake goes
// on; it only bounds the wait should the loop be slow.
constexpr std::chrono::seconds pass_wait{2};

// The connection the current thread is handing to the library (see admit_viewer()).
thread_local std::shared_ptr<viewer_link> admitting;

// What fbmirror keeps for each of the library's clients, as its clientData.
struct viewer_record {
    std::shared_ptr<viewer_link> link;  // none for a client the relay did not hand over
    // The size of the screen the viewer was last told of, by the handshake or a size change;
    // zero when a change came while it was being told.
    std::atomic<extent> told;
};

viewer_record* record_of(rfbClientPtr client) {
    return static_cast<viewer_record*>(client->clientData);
}

std::shared_ptr<viewer_link> link_of(rfbClientPtr client) {
    const viewer_record* record = record_of(client);
    return record != nullptr ? record->link : nullptr;
}

// A viewer that was told another size than the screen's now: one that asked for DesktopSize or
// ExtendedDesktopSize is sent the new size with this update. Any other cannot take the new size
// (the library would send it rectangles of a screen its picture cannot hold): it is let go,
// cleanly and with a line that says why, and sent nothing more. Runs just after the screen
// changed, and as an update starts (the screen cannot change then).
void tell_new_size(rfbClientPtr client, viewer_record& record, extent now) {
    if (client->useNewFBSize || client->useExtDesktopSize) {
        {
            const update_lock held(client);
            client->newFBSizePending = TRUE;
        }
        record.told = now;
        return;
    }
    if (record.link) {
        record.link->drop("it cannot follow the screen to " + std::to_string(now.width()) + "x" +
                          std::to_string(now.height()) +
                          " (it asked for neither DesktopSize nor ExtendedDesktopSize)");
    }
    const update_lock held(client);
    sraRgnMakeEmpty(client->requestedRegion);
}

// --- the library's hooks, called on its threads --------------------------------------------------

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

// Runs on the viewer's thread just before the library encodes an update for it, and holds the
// frame until after_update().
void before_update(rfbClientPtr client) noexcept {
    // The library's ZRLE and its lossy ZYWRLE garble 16-bit viewer formats: 15-bit ones are packed
    // as one byte per pixel, leaving uninitialised memory in what is sent, and 5-6-5 ones fail to
    // decode. Such a viewer is sent raw updates, the one encoding every viewer must take; every
    // other viewer and encoding is served as the library does. (The library has no TRLE encoder:
    // it skips TRLE in a viewer's list and takes the next encoding.)
    const int encoding = client->preferredEncoding;
    if (client->format.bitsPerPixel == 16 &&
        (encoding == rfbEncodingZRLE || encoding == rfbEncodingZYWRLE)) {
        client->preferredEncoding = rfbEncodingRaw;
    }
    // Tight's JPEG form is defined for true-colour pixels of 16 bits or more, but the library
    // decides on it by the server's format and would send it to 8-bit viewers too, which cannot
    // decode it.
    if (client->format.bitsPerPixel == 8) {
        client->tightQualityLevel = -1;
        client->turboQualityLevel = -1;
    }
    // At compression level 0 the library sends Tight data uncompressed under a mark that only
    // some viewers read (others take it for PNG data, or refuse it); level 1 is exact too and
    // every Tight viewer reads it.
    if (client->preferredEncoding == rfbEncodingTight && client->tightCompressLevel == 0) {
        client->tightCompressLevel = 1;
    }
    // The screen cannot change during this update: the change waits for it.
    const extent now = screen_size;
    viewer_record* record = record_of(client);
    if (record != nullptr && record->told.load() != now) tell_new_size(client, *record, now);
    // The library clips a request to the screen when it comes in, and the part of it still owed
    // is sent later; a change to a smaller mode in between would have the encoders read past the
    // end of vncbuf.
    sraRegionPtr screen = sraRgnCreateRect(0, 0, now.width(), now.height());
    {
        const update_lock held(client);
        sraRgnAnd(client->requestedRegion, screen);
    }
    sraRgnDestroy(screen);
    frame_lock.lock_shared();
}

void after_update(rfbClientPtr, int) noexcept {
    frame_lock.unlock_shared();
}

// A viewer's FramebufferUpdateRequest, on its input thread, before the library takes it.
void on_update_request(rfbClientPtr client, rfbFramebufferUpdateRequestMsg* request) noexcept {
    // An empty rectangle (a zero width or height, or one clipped to nothing at the screen's edge)
    // makes the library divide by zero in its Ultra, Zlib and Tight encoders. Ask for the one
    // pixel at its corner instead: the viewer still gets the answer it is owed.
    const extent now = screen_size;
    const int width = now.width();
    const int height = now.height();
    if (request->w == 0) {
        request->x = static_cast<uint16_t>(std::min<int>(request->x, width - 1));
        request->w = 1;
    }
    if (request->h == 0) {
        request->y = static_cast<uint16_t>(std::min<int>(request->y, height - 1));
        request->h = 1;
    }
    if (const auto link = link_of(client)) {
        link->mark_viewing();
        link->wait_for_drained_output();
    }
    // The first request since the last pass wakes the loop; the others find it awake already.
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(watch.mutex);
        first = !watch.asked;
        watch.asked = true;
    }
    if (first) watch.changed.notify_all();
}

void on_client_gone(rfbClientPtr client) noexcept {
    let_walks_pass();
    delete record_of(client);
    client->clientData = nullptr;
    // The library starts each viewer's input thread and never joins it: it would stay behind as a
    // finished thread with its stack, for every viewer that ever came. It is ending here.
    if (client->screen->backgroundLoop && pthread_equal(pthread_self(), client->client_thread)) {
        pthread_detach(pthread_self());
    }
    std::lock_guard<std::mutex> lock(watch.mutex);
    --watch.viewers;
}

enum rfbNewClientAction on_new_client(rfbClientPtr client) noexcept {
    end_admission_walk();  // should the library not have said its count
    // The size its handshake will tell it, unless the screen changes meanwhile (admit_viewer()).
    auto* record = new (std::nothrow) viewer_record{admitting, screen_size.load()};
    if (record == nullptr) return RFB_CLIENT_REFUSE;
    {
        // The client is in the library's list already: published to the walks like the list.
        const std::lock_guard<std::mutex> walk(viewer_walks);
        client->clientData = record;
    }
    client->clientGoneHook = on_client_gone;
    client->clientFramebufferUpdateRequestHook = on_update_request;
    if (admitting) {
        // The library saw the socket pair; its log lines should name the viewer.
        char* host = strdup(admitting->peer().c_str());
        if (host != nullptr) {
            std::free(client->host);
            client->host = host;
        }
    }
    // Nothing looks at the display while nobody watches, so a mode it changed to meanwhile is
    // only found now: let the scan loop look before the viewer is told the screen's size, which
    // its handshake does once this returns.
    std::unique_lock<std::mutex> lock(watch.mutex);
    ++watch.viewers;
    if (watch.loop_runs) {
        watch.pass_wanted = true;
        const unsigned long wanted = watch.passes_started + 1;
        watch.changed.notify_all();
        watch.changed.wait_for(lock, pass_wait, [&] { return watch.passes_finished >= wanted; });
    }
    return RFB_CLIENT_ACCEPT;
}

// Runs on a thread of its own for each connection the relay accepts: the library sends its
// greeting and looks for a WebSocket or TLS request (up to 100 ms for a viewer that waits for the
// greeting), then the handshake runs here too. Only a viewer that is through it gets the threads
// of its own (the library's thread that sends updates polls every -deferupdate while its viewer
// is still in the handshake), so a connection that never gets that far costs one sleeping
// thread, which the relay's bounds end.
void admit_viewer(int library_fd, std::shared_ptr<viewer_link> link) {
    admitting = std::move(link);
    admission_walk = std::unique_lock<std::mutex>(viewer_walks);
    rfbClientPtr client = rfbNewClient(vncscr, library_fd);
    end_admission_walk();
    admitting.reset();
    if (client == nullptr) return;
    auto in_handshake = [client] {
        return client->sock != RFB_INVALID_SOCKET && client->state != rfbClientRec::RFB_SHUTDOWN &&
               (client->state != rfbClientRec::RFB_NORMAL || webSocketsHasDataInBuffer(client));
    };
    while (in_handshake()) {
        pollfd readable{client->sock, POLLIN, 0};
        if (!webSocketsHasDataInBuffer(client) && ::poll(&readable, 1, -1) < 0 && errno != EINTR) {
            break;
        }
        const bool initialised = client->state == rfbClientRec::RFB_NORMAL;
        const extent before = screen_size;
        rfbProcessClientMessage(client);
        // The message that ends the handshake has the library tell the viewer the screen's size,
        // which a change at the same moment leaves in doubt: the first update then settles it.
        if (!initialised && client->state == rfbClientRec::RFB_NORMAL) {
            record_of(client)->told = screen_size.load() == before ? before : extent{0};
        }
    }
    if (client->sock == RFB_INVALID_SOCKET || client->state != rfbClientRec::RFB_NORMAL) {
        rfbClientConnectionGone(client);
        return;
    }
    if (!client->onHold) rfbStartOnHoldClient(client);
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

// The library reads the password file of "-rfbauth" only when a viewer logs in: a file it cannot
// read, or that holds no password, would let the service look healthy and refuse every viewer.
void check_password_file() {
    if (vncscr->authPasswdData == nullptr || vncscr->passwordCheck == rfbCheckPasswordByList) {
        return;  // no password, or "-passwd"'s list
    }
    char* path = static_cast<char*>(vncscr->authPasswdData);
    if (FILE* file = std::fopen(path, "rb")) {
        std::fclose(file);
    } else {
        log::errf(log::priority::err, "fbmirror: cannot read the password file %s: %s", path,
                  std::strerror(errno));
        log::exit(1);
    }
    char* password = rfbDecryptPasswdFromFile(path);
    if (password == nullptr) {
        log::errf(log::priority::err,
                  "fbmirror: %s is not a VNC password file (vncpasswd writes one)", path);
        log::exit(1);
    }
    std::memset(password, 0, std::strlen(password));
    std::free(password);
}

// --- the scan loop -------------------------------------------------------------------------------

void wait_for_viewers() {
    std::unique_lock<std::mutex> lock(watch.mutex);
    watch.loop_runs = true;
    watch.changed.wait(lock, [] { return watch.viewers > 0 || watch.pass_wanted; });
}

// A pass starts: the requests so far are answered by it.
void start_pass() {
    std::lock_guard<std::mutex> lock(watch.mutex);
    watch.asked = false;
    watch.pass_wanted = false;
    ++watch.passes_started;
}

void finish_pass() {
    {
        std::lock_guard<std::mutex> lock(watch.mutex);
        ++watch.passes_finished;
    }
    watch.changed.notify_all();
}

// Until the next pass is due: `pause`, or sooner when a viewer asks for an update (it is ready
// for one now, so what changed meanwhile should reach it now) or a new one waits for a pass.
void wait_for_next_pass(std::chrono::microseconds pause) {
    std::unique_lock<std::mutex> lock(watch.mutex);
    watch.changed.wait_for(lock, pause, [] { return watch.asked || watch.pass_wanted; });
}

std::string describe(const frame_layout& layout) {
    return std::to_string(layout.width) + "x" + std::to_string(layout.height) + ", " +
           std::to_string(layout.bytes_per_pixel * 8) + " bpp";
}

// One pass over the page on show, run with the frame held exclusively; what changed, which may
// be nothing.
std::optional<rect> scan(const frame_view& view, const pixel_converter& convert) {
    if (view.first_byte == nullptr) return std::nullopt;
    const dirty_box box =
        scan_frame_rows(view.first_byte, fbbuf, vncbuf, view.layout, convert, served_rotation);
    if (box.empty()) return std::nullopt;
    return screen_rect(box, view.layout.width, view.layout.height, served_rotation);
}

// Tells the viewers what changed, once the frame is free again: an encoder that reads it before
// this sends the newer picture, which the mark then sends once more.
void mark(const rect& r) {
    log::errf(log::priority::debug, "Dirty page: %dx%d+%d+%d...", r.width(), r.height(), r.x1,
              r.y1);
    const std::lock_guard<std::mutex> walk(viewer_walks);
    rfbMarkRectAsModified(vncscr, r.x1, r.y1, r.x2, r.y2);
}

// The library's thread that sends a viewer its updates looks whether the viewer is leaving before
// it takes the viewer's lock and waits for work: a leave that falls between the two (its signal
// sent before the wait) leaves it waiting for good, and the viewer's other thread, which waits for
// it to end, with it. Each pass signals such a thread again until it has seen the leave.
void wake_leaving_viewers() {
    for (rfbClientPtr client : viewer_list()) {
        if (client->state != rfbClientRec::RFB_SHUTDOWN) continue;
        const update_lock held(client);
        pthread_cond_signal(&client->updateCond);
    }
}

// Gives the library the frame of the new mode, as its rfbNewFramebuffer() does, but with one list
// of viewers where that function walks them twice: once to hold off each viewer's updates, and
// again to let them go on, which skips a viewer whose connection closed in between (one dropped
// for not following the new size, say) and leaves its thread hanging for good as it leaves. The
// server's pixel format is not derived anew: the scan writes the same one whatever the display's.
void switch_screen(const viewer_list& viewers, uint16_t* frame, int width, int height) {
    // Waits for the updates being sent; the next ones wait for this.
    for (rfbClientPtr client : viewers) pthread_mutex_lock(&client->sendMutex);
    pthread_mutex_lock(&vncscr->cursorMutex);
    vncscr->width = width;
    vncscr->height = height;
    vncscr->paddedWidthInBytes = width * bytes_per_pixel;
    vncscr->frameBuffer = reinterpret_cast<char*>(frame);
    vncscr->cursorX = std::min(vncscr->cursorX, width - 1);
    vncscr->cursorY = std::min(vncscr->cursorY, height - 1);
    pthread_mutex_unlock(&vncscr->cursorMutex);
    screen_size = extent_of(width, height);
    // All of the new screen is to be sent; its size goes with the next update (before_update()).
    for (rfbClientPtr client : viewers) {
        {
            const update_lock held(client);
            sraRgnDestroy(client->modifiedRegion);
            client->modifiedRegion = sraRgnCreateRect(0, 0, width, height);
            sraRgnMakeEmpty(client->copyRegion);
            client->copyDX = 0;
            client->copyDY = 0;
            pthread_cond_signal(&client->updateCond);
        }
        pthread_mutex_unlock(&client->sendMutex);
    }
}

// The display changed its mode: new frame copies, a new conversion, a new screen for the library,
// and the viewers told. Called with the frame held exclusively; returns with it held again.
void follow_new_mode(display_source& display, frame_layout& layout,
                     std::unique_ptr<pixel_converter>& convert,
                     std::unique_lock<std::shared_mutex>& exclusive) {
    const frame_view view = display.view();
    log::err(log::priority::info, display.geometry_line());
    log::errf(log::priority::info, "fbmirror: the display mode changed from %s to %s",
              describe(layout).c_str(), describe(view.layout).c_str());
    layout = view.layout;
    const size_t pixels = size_t{layout.width} * layout.height;
    auto* next_vnc = static_cast<uint16_t*>(std::calloc(pixels, sizeof(uint16_t)));
    auto* next_fb = static_cast<uint8_t*>(std::calloc(pixels, layout.bytes_per_pixel));
    if (next_vnc == nullptr || next_fb == nullptr) {
        throw display_error("fbmirror: no memory for the frame copies of the new mode (" +
                            describe(layout) + ")");
    }
    convert = std::make_unique<pixel_converter>(layout, derive_channel_shifts(layout));
    // The new copies are filled before the library shows them to anyone.
    if (view.first_byte != nullptr) {
        scan_frame_rows(view.first_byte, next_fb, next_vnc, layout, *convert, served_rotation);
    }
    const int width = static_cast<int>(served_width(layout));
    const int height = static_cast<int>(served_height(layout));
    // The screen changes once the updates being sent are out, and their encoders wait for the
    // frame: it must not be held meanwhile.
    exclusive.unlock();
    {
        const viewer_list viewers;
        switch_screen(viewers, next_vnc, width, height);
        // The viewers that already asked for the screen learn of the change now; the others
        // with their first update, by then knowing what they can take (before_update()).
        const extent now = screen_size;
        for (rfbClientPtr client : viewers) {
            viewer_record* record = record_of(client);
            if (record != nullptr && record->link && record->link->viewing() &&
                record->told.load() != now) {
                tell_new_size(client, *record, now);
            }
        }
    }
    // Every encoder holds the frame while it sends an update: once it is held again, none still
    // reads the old copies.
    exclusive.lock();
    std::free(vncbuf);
    std::free(fbbuf);
    vncbuf = next_vnc;
    fbbuf = next_fb;
}

}  // namespace

std::string library_version() {
    return LIBVNCSERVER_VERSION;
}

void route_library_log() {
    rfbLog = library_log;
    rfbErr = library_err;
}

void print_banner(const display_source& display) {
    const frame_layout layout = display.view().layout;
    log::out("Initializing VNC server:");
    log::out("\twidth:  " + std::to_string(served_width(layout)));
    log::out("\theight: " + std::to_string(served_height(layout)));
    log::out("\tbpp:    " + std::to_string(display.bits_per_pixel()));
    log::out("\tport:   " + std::to_string(config::vnc_port));
}

void configure_screen(rfbScreenInfoPtr screen, uint16_t* frame) {
    // Applied after the library has read the command line, so they win over its options.
    screen->alwaysShared = TRUE;
    screen->desktopName = config::desktop_name;
    screen->port = config::vnc_port;
    // The library keeps a separate IPv6 port; the service is on one port for both families.
    screen->ipv6port = config::vnc_port;
    screen->frameBuffer = reinterpret_cast<char*>(frame);
    screen_size = extent_of(screen->width, screen->height);
    screen->kbdAddEvent = on_key_event;
    screen->ptrAddEvent = on_pointer_event;
    screen->httpDir = nullptr;
    // The device has no pointer: no cursor is drawn into the picture or sent as a shape.
    screen->cursor = nullptr;
    screen->displayHook = before_update;
    screen->displayFinishedHook = after_update;
    screen->newClientHook = on_new_client;
    // "-listen" names an IPv4 address and "-listenv6" an IPv6 one; naming only one of them must not
    // leave the other family's wildcard listener open to everyone.
    const bool ipv4_named = screen->listenInterface != htonl(INADDR_ANY);
    const bool ipv6_named = screen->listen6Interface != nullptr;
    if (ipv4_named && !ipv6_named) screen->ipv6port = 0;
    if (ipv6_named && !ipv4_named) screen->port = 0;
    match_host_byte_order(screen->serverFormat);
}

void init_fb_server(int argc, char** argv, const display_source& display) {
    log::out("Initializing server...");

    const frame_layout layout = display.view().layout;
    const size_t pixels = size_t{layout.width} * layout.height;
    vncbuf = static_cast<uint16_t*>(std::calloc(pixels, sizeof(uint16_t)));
    if (vncbuf == nullptr) stop("vncbuf != ((void *)0)");
    fbbuf = static_cast<uint8_t*>(std::calloc(pixels, layout.bytes_per_pixel));
    if (fbbuf == nullptr) stop("fbbuf != ((void *)0)");

    hide_passwords(argc, argv);
    // The library prints its usage text itself: after the lines already queued.
    log::flush(std::chrono::milliseconds(500));
    int arg_count = argc;
    vncscr = rfbGetScreen(&arg_count, argv, static_cast<int>(served_width(layout)),
                          static_cast<int>(served_height(layout)), bits_per_sample,
                          samples_per_pixel, bytes_per_pixel);
    if (vncscr == nullptr) stop("vncscr != ((void *)0)");
    configure_screen(vncscr, vncbuf);
    check_password_file();

    errno = 0;
    rfbInitServer(vncscr);
    const int listen_errno = errno;
    // The library only logs a port it cannot bind; a server nobody can reach must not look healthy.
    std::vector<int> listeners;
    for (const rfbSocket fd : {vncscr->listenSock, vncscr->listen6Sock}) {
        if (fd != RFB_INVALID_SOCKET) listeners.push_back(fd);
    }
    if (listeners.empty()) {
        log::errf(log::priority::err, "init_fb_server: cannot listen on port %d: %s",
                  config::vnc_port,
                  listen_errno != 0 ? std::strerror(listen_errno) : "no listening socket");
        log::exit(1);
    }

    // The library sets up the lock of its extension list the first time that list is read, with
    // nothing to keep two threads from doing it at once; the first viewers' admission threads
    // would. Read it once now, while this is the only thread.
    rfbGetExtensionIterator();
    rfbReleaseExtensionIterator();
    // Every viewer gets threads of its own in the library: one reads its messages, one sends its
    // updates, so a slow viewer or one that stops halfway through a message holds up only itself.
    // The connections come from the relay, not from the library's listener thread.
    vncscr->backgroundLoop = TRUE;
    const long wait_ms = vncscr->maxClientWait > 0 ? vncscr->maxClientWait : rfbMaxClientWait;
    relay_limits limits{};
    limits.max_viewers =
        viewers_within_descriptor_limits(config::max_viewers, fds_per_viewer);
    limits.stalled = std::chrono::milliseconds(wait_ms);
    limits.silent = limits.stalled / 2;
    limits.handshake = limits.stalled * 3;
    start_relay(listeners, limits, admit_viewer);
}

void on_key_event(rfbBool, rfbKeySym, rfbClientPtr) noexcept {}

void on_pointer_event(int, int, int, rfbClientPtr) noexcept {}

void serve_forever(display_source& display) {
    try {
        frame_layout layout = display.view().layout;
        auto convert = std::make_unique<pixel_converter>(layout, derive_channel_shifts(layout));
        auto last_pass = clock::now() - change_pass;
        for (;;) {
            wait_for_viewers();
            // Viewers' requests wake the loop early, but passes stay this far apart.
            std::this_thread::sleep_until(last_pass + change_pass);
            last_pass = clock::now();
            start_pass();
            std::optional<rect> changes;
            {
                std::unique_lock<std::shared_mutex> exclusive(frame_lock);
                if (display.refresh() == display_change::mode) {
                    follow_new_mode(display, layout, convert, exclusive);
                }
                changes = scan(display.view(), *convert);
            }
            if (changes) mark(*changes);
            wake_leaving_viewers();
            finish_pass();
            wait_for_next_pass(changes ? change_pass : idle_pass);
        }
    } catch (const display_error& e) {
        log::err(log::priority::err, e.what());
        log::exit(1);
    }
}

}  // namespace fbmirror
