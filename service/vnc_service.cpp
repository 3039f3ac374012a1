#include "service/vnc_service.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The library's region header lacks the C linkage its main header declares.
extern "C" {
#include <rfb/rfbregion.h>
}

#include <gcrypt.h>

#include "fbmirror_config.hpp"
#include "service/log.hpp"
#include "service/login_brake.hpp"
#include "service/relay.hpp"
#include "service/server_stream.hpp"
#include "service/tls.hpp"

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
constexpr std::chrono::microseconds change_pass{config::change_pass_us};

// Connections in their handshake held at once, apart from the viewers.
constexpr size_t max_unfinished = 64;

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

void library_log(const char* format, ...) {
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

// --- the two threads -----------------------------------------------------------------------------
//
// The library serves every viewer on one thread of ours, the library's thread (serve_viewers()):
// handshakes, messages, encoding and sending all happen there, one viewer after another, and no
// other thread calls the library. The relay hands it each viewer through a socket pair, only once
// the viewer has said it speaks RFB and only ever whole messages, so the library's reads never
// wait and its writes go to the relay at memory speed. The scan runs on the main thread
// (serve_forever()) and hands what it found to the library's thread through `inbox`.

// Held exclusively while the scan writes vncbuf, and shared by the library's thread while it
// encodes an update out of vncbuf: no encoder ever reads a picture that is being written. With one
// reader, the scan never waits behind a queue of encoders.
std::shared_mutex frame_lock;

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

// The size of the screen the library serves; written by the library's thread at a mode change.
std::atomic<extent> screen_size{extent{0}};

// A region of all of that screen, the caller's to destroy.
sraRegionPtr whole_screen() {
    const extent now = screen_size;
    return sraRgnCreateRect(0, 0, now.width(), now.height());
}

// Who watches, whether a viewer has asked for an update since the last pass, and the passes the
// scan loop has started and finished (a new viewer waits for one, see take_arrivals()).
struct watchers {
    std::mutex mutex;
    std::condition_variable changed;
    int viewers = 0;
    bool asked = false;
    bool pass_wanted = false;
    unsigned long passes_started = 0;
    unsigned long passes_finished = 0;
};
watchers watch;

// How long a new viewer waits for the scan loop to look at the display before its handshake goes
// on; it only bounds the wait should the loop be slow.
constexpr std::chrono::seconds pass_wait{2};

// What other threads hand the library's thread; `wake` (an eventfd in the library's own select()
// set) tells it to look.
struct loop_inbox {
    struct arrival {
        int fd;
        std::shared_ptr<viewer_link> link;
        unsigned long pass;  // the scan pass it waits for
        clock::time_point since;
        bool leader;
    };
    std::mutex mutex;
    std::condition_variable done;
    std::vector<arrival> arrivals;
    std::optional<rect> changed;  // what the scan found since the last look
    std::function<void()> task;   // run there, once (a change of mode)
    bool task_done = false;
    std::vector<share_command> shares;  // from the relay
    int wake = -1;
};
loop_inbox inbox;
// Connections wait on the library's thread for a scan pass.
std::atomic<bool> arrivals_waiting{false};

void wake_library_thread() {
    const uint64_t one = 1;
    (void)!::write(inbox.wake, &one, sizeof one);
}

// Runs `task` on the library's thread and waits until it has.
void run_on_library_thread(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(inbox.mutex);
    inbox.task = std::move(task);
    inbox.task_done = false;
    wake_library_thread();
    inbox.done.wait(lock, [] { return inbox.task_done; });
}

// The connection being handed to the library (see admit()).
std::shared_ptr<viewer_link> admitting;

// What fbmirror keeps for each of the library's clients, as its clientData.
struct viewer_record {
    std::shared_ptr<viewer_link> link;
    // The size of the screen the viewer was last told of, by the handshake or a size change.
    extent told;
    bool leader = false;  // a group's leader, the relay's own client
};

viewer_record* record_of(rfbClientPtr client) {
    return static_cast<viewer_record*>(client->clientData);
}

std::shared_ptr<viewer_link> link_of(rfbClientPtr client) {
    const viewer_record* record = record_of(client);
    return record != nullptr ? record->link : nullptr;
}

// The clients in the library's list; on the library's thread, none leaves meanwhile.
std::vector<rfbClientPtr> clients() {
    std::vector<rfbClientPtr> list;
    rfbClientIteratorPtr it = rfbGetClientIterator(vncscr);
    while (rfbClientPtr client = rfbClientIteratorNext(it)) list.push_back(client);
    rfbReleaseClientIterator(it);
    return list;
}

// A viewer that was told another size than the screen's now: one that asked for DesktopSize or
// ExtendedDesktopSize is sent the new size with its next update. Any other cannot take the new size
// (the library would send it rectangles of a screen its picture cannot hold): it is let go,
// cleanly and with a line that says why, and sent nothing more.
void tell_new_size(rfbClientPtr client, viewer_record& record, extent now) {
    if (client->useNewFBSize || client->useExtDesktopSize) {
        client->newFBSizePending = TRUE;
        record.told = now;
        return;
    }
    record.link->drop("it cannot follow the screen to " + std::to_string(now.width()) + "x" +
                      std::to_string(now.height()) +
                      " (it asked for neither DesktopSize nor ExtendedDesktopSize)");
    sraRgnMakeEmpty(client->requestedRegion);
}

// --- the library's hooks, all called on the library's thread -------------------------------------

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

// The display's mode is the device's to set, never a viewer's: a SetDesktopSize is refused, and
// the refusal is sent at once and on its own, between two updates. Left to the library it would
// go out with the next update, and were that the announcement of a new mode, in the same
// rectangle, whose "your request failed" has the viewer ignore the new size in it (TigerVNC in
// full screen would keep its old frame on the new screen). What the library then still owes for
// the request goes out as a plain statement of the size (before_update()).
int refuse_desktop_size(int width, int height, int, rfbExtDesktopScreen*,
                        rfbClientPtr client) noexcept {
    log::errf(log::priority::info,
              "fbmirror: refused the viewer at %s a screen of %dx%d: it follows the display",
              client->host, width, height);
    // Only a viewer that announced ExtendedDesktopSize can send the request, or read the answer.
    if (!client->useExtDesktopSize) return rfbExtDesktopSize_ResizeProhibited;
    const extent now = screen_size;
    const int screens = client->screen->numberOfExtDesktopScreensHook(client);
    std::vector<char> reply;
    auto put = [&reply](const void* bytes, size_t size) {
        const char* from = static_cast<const char*>(bytes);
        reply.insert(reply.end(), from, from + size);
    };
    rfbFramebufferUpdateMsg update{};
    update.type = rfbFramebufferUpdate;
    update.nRects = static_cast<uint16_t>(Swap16IfLE(1));
    put(&update, sz_rfbFramebufferUpdateMsg);
    rfbFramebufferUpdateRectHeader rect{};
    rect.r.x = static_cast<uint16_t>(Swap16IfLE(rfbExtDesktopSize_ClientRequestedChange));
    rect.r.y = static_cast<uint16_t>(Swap16IfLE(rfbExtDesktopSize_ResizeProhibited));
    rect.r.w = static_cast<uint16_t>(Swap16IfLE(static_cast<uint16_t>(now.width())));
    rect.r.h = static_cast<uint16_t>(Swap16IfLE(static_cast<uint16_t>(now.height())));
    rect.encoding = static_cast<uint32_t>(Swap32IfLE(rfbEncodingExtDesktopSize));
    put(&rect, sz_rfbFramebufferUpdateRectHeader);
    rfbExtDesktopSizeMsg layout{};
    layout.numberOfScreens = static_cast<uint8_t>(screens);
    put(&layout, sz_rfbExtDesktopSizeMsg);
    for (int i = 0; i < screens; ++i) {
        rfbExtDesktopScreen screen{};
        if (!client->screen->getExtDesktopScreenHook(i, &screen, client)) {
            return rfbExtDesktopSize_ResizeProhibited;
        }
        screen.id = static_cast<uint32_t>(Swap32IfLE(screen.id));
        screen.x = static_cast<uint16_t>(Swap16IfLE(screen.x));
        screen.y = static_cast<uint16_t>(Swap16IfLE(screen.y));
        screen.width = static_cast<uint16_t>(Swap16IfLE(screen.width));
        screen.height = static_cast<uint16_t>(Swap16IfLE(screen.height));
        screen.flags = static_cast<uint32_t>(Swap32IfLE(screen.flags));
        put(&screen, sz_rfbExtDesktopScreen);
    }
    if (rfbWriteExact(client, reply.data(), static_cast<int>(reply.size())) < 0) {
        rfbCloseClient(client);
    }
    return rfbExtDesktopSize_ResizeProhibited;
}

// Just before the library encodes an update for a viewer; holds the frame until after_update().
void before_update(rfbClientPtr client) noexcept {
    // (A 16-bit viewer never has the library's ZRLE or ZYWRLE, which garble its pixels: the relay
    // leaves them out of what it announced; see encodings_for_pixels().)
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
    // Every size this update may announce is the display's own change: a viewer's request for one
    // was answered already (refuse_desktop_size()).
    client->requestedDesktopSizeChange = rfbExtDesktopSize_GenericChange;
    client->lastDesktopSizeChangeError = rfbExtDesktopSize_Success;
    const extent now = screen_size;
    viewer_record* record = record_of(client);
    if (record != nullptr && record->told != now) tell_new_size(client, *record, now);
    // The library clips a request to the screen when it comes in, and the part of it still owed
    // is sent later; a change to a smaller mode in between would have the encoders read past the
    // end of vncbuf.
    sraRegionPtr screen = whole_screen();
    sraRgnAnd(client->requestedRegion, screen);
    sraRgnDestroy(screen);
    frame_lock.lock_shared();
}

void after_update(rfbClientPtr, int) noexcept {
    frame_lock.unlock_shared();
}

// A viewer's FramebufferUpdateRequest, before the library takes it.
void on_update_request(rfbClientPtr, rfbFramebufferUpdateRequestMsg* request) noexcept {
    // An empty rectangle (a zero width or height, or one clipped to nothing at the screen's edge)
    // makes the library divide by zero in its Ultra, Zlib and Tight encoders. Ask for the one
    // pixel at its corner instead: the viewer still gets the answer it is owed.
    const extent now = screen_size;
    if (request->w == 0) {
        request->x = static_cast<uint16_t>(std::min<int>(request->x, now.width() - 1));
        request->w = 1;
    }
    if (request->h == 0) {
        request->y = static_cast<uint16_t>(std::min<int>(request->y, now.height() - 1));
        request->h = 1;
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
    delete record_of(client);
    client->clientData = nullptr;
    std::lock_guard<std::mutex> lock(watch.mutex);
    --watch.viewers;
}

enum rfbNewClientAction on_new_client(rfbClientPtr client) noexcept {
    // Its handshake will tell it the size of the screen now; a change before that tells it the
    // new one (switch_screen()).
    auto* record = new (std::nothrow) viewer_record{admitting, screen_size.load()};
    if (record == nullptr || !admitting) {
        delete record;
        return RFB_CLIENT_REFUSE;
    }
    client->clientData = record;
    client->clientGoneHook = on_client_gone;
    client->clientFramebufferUpdateRequestHook = on_update_request;
    // The library saw the socket pair; its log lines should name the viewer.
    if (char* host = strdup(admitting->peer().c_str())) {
        std::free(client->host);
        client->host = host;
    }
    std::lock_guard<std::mutex> lock(watch.mutex);
    ++watch.viewers;
    return RFB_CLIENT_ACCEPT;
}

// Failed logins slow their source down; the relay holds its next answer back (login_brake).
login_brake brake;
rfbPasswordCheckProcPtr library_password_check = nullptr;

rfbBool check_password(rfbClientPtr client, const char* response, int length) noexcept {
    const rfbBool right = library_password_check(client, response, length);
    const auto link = link_of(client);
    if (!link) return right;
    if (right) {
        brake.succeeded(link->peer());
    } else {
        const login_brake::count count = brake.failed(link->peer(), clock::now());
        log::errf(log::priority::warning,
                  "fbmirror: %u failed logins from %s; its next try waits %lld s", count.failures,
                  link->peer().c_str(), static_cast<long long>(count.next_wait.count()));
    }
    return right;
}

// Called by the relay, on its thread: the connection joins the library's thread's inbox. Nothing
// looks at the display while nobody watches, so a mode it changed to meanwhile is only found now:
// the scan loop is asked for a pass, which the viewer waits for before the library takes it.
void admit_viewer(int library_fd, std::shared_ptr<viewer_link> link, bool leader) {
    unsigned long pass = 0;
    if (leader) {
        // It joins viewers whom the scan serves already.
        {
            std::lock_guard<std::mutex> lock(inbox.mutex);
            inbox.arrivals.push_back({library_fd, std::move(link), 0, clock::now(), true});
        }
        wake_library_thread();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(watch.mutex);
        watch.pass_wanted = true;
        pass = watch.passes_started + 1;
    }
    watch.changed.notify_all();
    {
        std::lock_guard<std::mutex> lock(inbox.mutex);
        inbox.arrivals.push_back({library_fd, std::move(link), pass, clock::now(), false});
    }
    wake_library_thread();
}

// --- the library's thread ------------------------------------------------------------------------

// Gives the library the frame of the new mode, as its rfbNewFramebuffer() does, without deriving
// the server's pixel format anew: the scan writes the same one whatever the display's. Viewers
// through their handshake are told the new size (or let go); the others are told it by their
// handshake.
void switch_screen(uint16_t* frame, int width, int height) {
    vncscr->width = width;
    vncscr->height = height;
    vncscr->paddedWidthInBytes = width * bytes_per_pixel;
    vncscr->frameBuffer = reinterpret_cast<char*>(frame);
    vncscr->cursorX = std::min(vncscr->cursorX, width - 1);
    vncscr->cursorY = std::min(vncscr->cursorY, height - 1);
    const extent now = extent_of(width, height);
    screen_size = now;
    for (rfbClientPtr client : clients()) {
        // All of the new screen is to be sent.
        sraRgnDestroy(client->modifiedRegion);
        client->modifiedRegion = sraRgnCreateRect(0, 0, width, height);
        sraRgnMakeEmpty(client->copyRegion);
        client->copyDX = 0;
        client->copyDY = 0;
        viewer_record* record = record_of(client);
        if (record == nullptr) continue;
        if (client->state != rfbClientRec::RFB_NORMAL) {
            record->told = now;
        } else if (record->told != now) {
            tell_new_size(client, *record, now);
        }
    }
}

// Hands the library the connections whose pass is done (or waited for long enough).
void take_arrivals(std::vector<loop_inbox::arrival>& arrivals) {
    if (arrivals.empty()) return;
    unsigned long finished = 0;
    {
        std::lock_guard<std::mutex> lock(watch.mutex);
        finished = watch.passes_finished;
    }
    const auto now = clock::now();
    auto ready = [&](const loop_inbox::arrival& a) {
        return finished >= a.pass || now - a.since >= pass_wait;
    };
    for (auto& a : arrivals) {
        if (!ready(a)) continue;
        // (which closes it, should it refuse)
        rfbClientPtr client = admit_connection(vncscr, a.fd, a.link);
        if (client != nullptr && a.leader) {
            // The relay's own client: past the handshake once its version is read.
            char version[sz_rfbProtocolVersionMsg];
            if (rfbReadExact(client, version, sizeof version) <= 0) {
                rfbCloseClient(client);
                a.fd = -1;
                continue;
            }
            client->state = rfbClientRec::RFB_NORMAL;
            if (viewer_record* record = record_of(client)) record->leader = true;
        }
        a.fd = -1;
    }
    arrivals.erase(std::remove_if(arrivals.begin(), arrivals.end(),
                                  [](const loop_inbox::arrival& a) { return a.fd < 0; }),
                   arrivals.end());
}

// --- viewers that share an encoding (service/sharing.hpp) ---------------------------------------

// Called by the relay, on its thread.
void share_viewer(share_command command) {
    {
        std::lock_guard<std::mutex> lock(inbox.mutex);
        inbox.shares.push_back(std::move(command));
    }
    wake_library_thread();
}

rfbClientPtr client_of(const std::shared_ptr<viewer_link>& link) {
    for (rfbClientPtr client : clients()) {
        if (const viewer_record* record = record_of(client); record && record->link == link) {
            return client;
        }
    }
    return nullptr;
}

// The encoder starts each zlib stream anew at its next use; the relay tells the viewer's decoder.
void restart_zlib_streams(rfbClientPtr client) {
    for (int i = 0; i < 4; ++i) {
        if (!client->zsActive[i]) continue;
        deflateEnd(&client->zsStruct[i]);
        client->zsActive[i] = FALSE;
    }
}

void write_mark(rfbClientPtr client, const std::string& text) {
    const std::string mark = mark_message(text);
    if (rfbWriteExact(client, mark.data(), static_cast<int>(mark.size())) < 0) {
        rfbCloseClient(client);
    }
}

// The viewer's own client has sent what its viewer lacks of the screen now, but for what the
// leader's next update sends: from that update on, the group's updates make its picture whole.
bool caught_up(rfbClientPtr own, rfbClientPtr leader) {
    if (own->state != rfbClientRec::RFB_NORMAL) return false;
    if (own->newFBSizePending && !leader->newFBSizePending) return false;
    sraRegionPtr left = sraRgnCreateRgn(own->modifiedRegion);
    sraRgnSubtract(left, leader->modifiedRegion);
    const bool none = sraRgnEmpty(left);
    sraRgnDestroy(left);
    return none;
}

// Joins asked for and not yet made, on the library's thread.
std::vector<share_command> joining;

void take_shares(std::vector<share_command> shares) {
    for (share_command& c : shares) {
        if (c.what == share_command::kind::join) {
            joining.push_back(std::move(c));
            continue;
        }
        joining.erase(std::remove_if(joining.begin(), joining.end(),
                                     [&](const share_command& j) { return j.viewer == c.viewer; }),
                      joining.end());
        if (rfbClientPtr own = client_of(c.viewer)) {
            // All of the screen again: what its group sent it is not this client's to know, and
            // what it sent after the join its viewer never got.
            sraRgnDestroy(own->modifiedRegion);
            own->modifiedRegion = whole_screen();
            restart_zlib_streams(own);
            write_mark(own, "resume");
        }
    }
}

void make_joins() {
    for (auto j = joining.begin(); j != joining.end();) {
        rfbClientPtr own = client_of(j->viewer);
        rfbClientPtr leader = client_of(j->leader);
        if (own == nullptr || leader == nullptr) {
            j = joining.erase(j);  // the relay sees it gone
            continue;
        }
        if (!caught_up(own, leader)) {
            // What it still owes goes out now: its viewer asked (the relay holds that request
            // for the group), and it would owe it for ever.
            if (sraRgnEmpty(own->requestedRegion)) {
                sraRegionPtr all = whole_screen();
                sraRgnOr(own->requestedRegion, all);
                sraRgnDestroy(all);
            }
            ++j;
            continue;
        }
        // Its requests are the group's from here on; what its own client still sends (a request
        // it had not read yet) the relay drops, from the first mark on.
        sraRgnMakeEmpty(own->requestedRegion);
        write_mark(own, "joined");
        restart_zlib_streams(leader);
        write_mark(leader, "join=" + std::to_string(j->id));
        j = joining.erase(j);
    }
}

// A viewer's new pixel format holds from here in its stream, as the relay reads it.
rfbBool set_translation(rfbClientPtr client) noexcept {
    if (!rfbSetTranslateFunction(client)) return FALSE;
    const rfbPixelFormat& f = client->format;
    const bool packed_24 = f.depth == 24 && f.redMax == 255 && f.greenMax == 255 && f.blueMax == 255;
    write_mark(client, "format=" + std::to_string(f.bitsPerPixel / 8) + (packed_24 ? ",24" : ""));
    return TRUE;
}

// Whether the library is waiting out -deferupdate for some viewer's update.
bool deferring() {
    for (rfbClientPtr client : clients()) {
        if (client->startDeferring.tv_usec != 0) return true;
    }
    return false;
}

[[noreturn]] void serve_viewers() {
    std::vector<loop_inbox::arrival> waiting;  // for their pass
    for (;;) {
        arrivals_waiting = !waiting.empty();
        uint64_t count = 0;
        (void)!::read(inbox.wake, &count, sizeof count);
        std::optional<rect> changed;
        std::function<void()> task;
        std::vector<share_command> shares;
        {
            std::lock_guard<std::mutex> lock(inbox.mutex);
            std::move(inbox.arrivals.begin(), inbox.arrivals.end(), std::back_inserter(waiting));
            inbox.arrivals.clear();
            changed = std::exchange(inbox.changed, std::nullopt);
            task = std::exchange(inbox.task, nullptr);
            shares = std::exchange(inbox.shares, {});
        }
        if (task) {
            task();
            {
                std::lock_guard<std::mutex> lock(inbox.mutex);
                inbox.task_done = true;
            }
            inbox.done.notify_all();
        }
        take_arrivals(waiting);
        take_shares(std::move(shares));
        make_joins();
        if (changed)
            rfbMarkRectAsModified(vncscr, changed->x1, changed->y1, changed->x2, changed->y2);
        if (vncscr->clientHead == nullptr && waiting.empty()) {
            // Nobody to serve: sleep until the relay or the scan has something.
            pollfd wake{inbox.wake, POLLIN, 0};
            ::poll(&wake, 1, -1);
            continue;
        }
        // Whatever just came in is sent at once; otherwise wait for the viewers, the inbox, or
        // the end of -deferupdate. The library's select() takes less than a second.
        long timeout_us = 999999;
        if (task || changed)
            timeout_us = 0;
        else if (!waiting.empty() || !joining.empty())
            timeout_us = 10000;
        else if (vncscr->deferUpdateTime > 0 && deferring())
            timeout_us = vncscr->deferUpdateTime * 1000L;
        rfbProcessEvents(vncscr, timeout_us);
        // A viewer's own client may have sent what it owed just now.
        make_joins();
    }
}

// The library's select() set, as the library's thread uses it: the viewers and the inbox's
// wake-up, not the listeners, which are the relay's.
void take_over_select_set() {
    for (const rfbSocket fd : {vncscr->listenSock, vncscr->listen6Sock}) {
        if (fd != RFB_INVALID_SOCKET) FD_CLR(fd, &vncscr->allFds);
    }
    FD_SET(inbox.wake, &vncscr->allFds);
    vncscr->maxFd = std::max(vncscr->maxFd, inbox.wake);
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

// The password of "-rfbauth", read before the process gives up its privileges (the file may then
// be readable by root alone) and kept for the library's check of a list of passwords, which
// "-passwd" uses too. The library would read the file at every login, as the user it has become.
char* file_password = nullptr;
char* file_passwords[2] = {nullptr, nullptr};

// Takes the password read by read_password_file() instead of the file the library would read.
void use_file_password() {
    if (vncscr->authPasswdData == nullptr || vncscr->passwordCheck == rfbCheckPasswordByList ||
        file_password == nullptr) {
        return;  // no password, or "-passwd"'s list
    }
    file_passwords[0] = file_password;
    vncscr->authPasswdData = file_passwords;
    vncscr->passwordCheck = rfbCheckPasswordByList;
}

// --- the scan loop -------------------------------------------------------------------------------

void wait_for_viewers() {
    std::unique_lock<std::mutex> lock(watch.mutex);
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
    // A new viewer may be waiting for this pass.
    if (arrivals_waiting) wake_library_thread();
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

// Tells the viewers what changed, through the library's thread; what the scan finds before that
// thread looks is joined to it.
void mark(const rect& r) {
    log::errf(log::priority::debug, "Dirty page: %dx%d+%d+%d...", r.width(), r.height(), r.x1,
              r.y1);
    {
        std::lock_guard<std::mutex> lock(inbox.mutex);
        if (inbox.changed) {
            rect& c = *inbox.changed;
            c = {std::min(c.x1, r.x1), std::min(c.y1, r.y1), std::max(c.x2, r.x2),
                 std::max(c.y2, r.y2)};
        } else {
            inbox.changed = r;
        }
    }
    wake_library_thread();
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
    // The library's thread may be encoding an update out of the old copies, holding the frame:
    // it must be free while the screen changes there. Once it has changed, no encoder reads the
    // old copies again.
    exclusive.unlock();
    run_on_library_thread([=] { switch_screen(next_vnc, width, height); });
    exclusive.lock();
    std::free(vncbuf);
    std::free(fbbuf);
    vncbuf = next_vnc;
    fbbuf = next_fb;
}

}  // namespace

// The certificate and key of "-sslcertfile" and "-sslkeyfile", read with the password file.
std::shared_ptr<const tls_credentials> tls_files;

void read_secret_files(int argc, char** argv) {
    const char* password_path = nullptr;
    const char* cert_path = nullptr;
    const char* key_path = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-rfbauth") == 0)
            password_path = argv[++i];
        else if (std::strcmp(argv[i], "-sslcertfile") == 0)
            cert_path = argv[++i];
        else if (std::strcmp(argv[i], "-sslkeyfile") == 0)
            key_path = argv[++i];
    }
    // A file it cannot read, or that holds no password or certificate, would let the service
    // look healthy and refuse every viewer.
    auto readable = [](const char* path, const char* what) {
        if (FILE* file = std::fopen(path, "rb")) {
            std::fclose(file);
            return;
        }
        log::errf(log::priority::err, "fbmirror: cannot read %s%s: %s", what, path,
                  std::strerror(errno));
        log::exit(1);
    };
    if (password_path != nullptr) {
        readable(password_path, "the password file ");
        char* password = rfbDecryptPasswdFromFile(const_cast<char*>(password_path));
        if (password == nullptr) {
            log::errf(log::priority::err,
                      "fbmirror: %s is not a VNC password file (vncpasswd writes one)",
                      password_path);
            log::exit(1);
        }
        file_password = password;  // lives as long as the screen that uses it
    }
    if (cert_path != nullptr) {
        if (key_path == nullptr) key_path = cert_path;  // both in one file
        readable(cert_path, "");
        readable(key_path, "");
        try {
            tls_files = std::make_shared<tls_credentials>(cert_path, key_path);
        } catch (const std::runtime_error& e) {
            log::err(log::priority::err, e.what());
            log::exit(1);
        }
    }
}

void initialise_crypto() {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
}

void refuse_for_help() {
    log::flush(std::chrono::milliseconds(500));
    rfbUsage();
    stop("vncscr != ((void *)0)");
}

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
    screen->setDesktopSizeHook = refuse_desktop_size;
    screen->setTranslateFunction = set_translation;
    // "-listen" names an IPv4 address and "-listenv6" an IPv6 one; naming only one of them must not
    // leave the other family's wildcard listener open to everyone.
    const bool ipv4_named = screen->listenInterface != htonl(INADDR_ANY);
    const bool ipv6_named = screen->listen6Interface != nullptr;
    if (ipv4_named && !ipv6_named) screen->ipv6port = 0;
    if (ipv6_named && !ipv4_named) screen->port = 0;
    match_host_byte_order(screen->serverFormat);
}

rfbClientPtr admit_connection(rfbScreenInfoPtr screen, int library_fd,
                              std::shared_ptr<viewer_link> link) {
    admitting = std::move(link);
    rfbClientPtr client = rfbNewClient(screen, library_fd);
    admitting.reset();
    return client;
}

void init_fb_server(int argc, char** argv, const display_source& display, const options& opts) {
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
    use_file_password();

    if (opts.no_listen) {
        vncscr->port = 0;
        vncscr->ipv6port = 0;
    }
    errno = 0;
    rfbInitServer(vncscr);
    const int listen_errno = errno;
    // The library only logs a port it cannot bind; a server nobody can reach must not look healthy.
    std::vector<int> listeners;
    for (const rfbSocket fd : {vncscr->listenSock, vncscr->listen6Sock}) {
        if (fd != RFB_INVALID_SOCKET) listeners.push_back(fd);
    }
    if (listeners.empty() && !opts.no_listen) {
        log::errf(log::priority::err, "init_fb_server: cannot listen on port %d: %s",
                  config::vnc_port,
                  listen_errno != 0 ? std::strerror(listen_errno) : "no listening socket");
        log::exit(1);
    }

    // The library speaks its greeting first; the relay says it for the library.
    char greeting[16];
    std::snprintf(greeting, sizeof greeting, "RFB %03d.%03d\n", vncscr->protocolMajorVersion,
                  vncscr->protocolMinorVersion);
    relay_setup setup;
    setup.listeners = listeners;
    setup.greeting = greeting;
    setup.password = vncscr->authPasswdData != nullptr;
    setup.brake = &brake;
    setup.connect = opts.connect;
    setup.vencrypt = opts.tls;
    setup.repeater_id = opts.repeater_id;
    if (opts.tls && !tls_files) {
        log::err(log::priority::err,
                 "fbmirror: -tls needs a certificate: -sslcertfile FILE (and -sslkeyfile FILE)");
        log::exit(1);
    }
    setup.tls = tls_files;
    library_password_check = vncscr->passwordCheck;
    vncscr->passwordCheck = check_password;
    const long wait_ms = vncscr->maxClientWait > 0 ? vncscr->maxClientWait : rfbMaxClientWait;
    const connection_caps caps = caps_within_descriptor_limits(config::max_viewers, max_unfinished);
    setup.limits.max_viewers = caps.viewers;
    setup.limits.max_unfinished = caps.unfinished;
    setup.limits.stalled = std::chrono::milliseconds(wait_ms);
    setup.limits.silent = setup.limits.stalled / 2;
    setup.limits.handshake = setup.limits.stalled * 3;

    inbox.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inbox.wake < 0 || inbox.wake >= FD_SETSIZE) {
        log::errf(log::priority::err, "init_fb_server: eventfd: %s", std::strerror(errno));
        log::exit(1);
    }
    take_over_select_set();
    std::thread(serve_viewers).detach();
    start_relay(std::move(setup), admit_viewer, share_viewer);
}

void on_key_event(rfbBool, rfbKeySym, rfbClientPtr) noexcept {}

void on_pointer_event(int, int, int, rfbClientPtr) noexcept {}

void pass_now() {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(watch.mutex);
        first = !watch.asked;
        watch.asked = true;
    }
    if (first) watch.changed.notify_all();
}

void serve_forever(display_source& display, std::chrono::microseconds idle_pass) {
    try {
        frame_layout layout = display.view().layout;
        auto convert = std::make_unique<pixel_converter>(layout, derive_channel_shifts(layout));
        auto last_pass = clock::now() - change_pass;
        for (;;) {
            wait_for_viewers();
            // Viewers' requests wake the loop early, but passes stay this far apart.
            std::this_thread::sleep_until(last_pass + std::min(change_pass, idle_pass));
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
            finish_pass();
            wait_for_next_pass(changes ? change_pass : idle_pass);
        }
    } catch (const display_error& e) {
        log::err(log::priority::err, e.what());
        log::exit(1);
    }
}

}  // namespace fbmirror
