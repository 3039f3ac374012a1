#include "tests/support/vnc_viewer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace fbmirror::test {

namespace {

using clock = std::chrono::steady_clock;

// libvncclient logs through two process-wide function pointers; the viewer that is inside a
// library call on this thread collects the lines.
thread_local std::vector<std::string>* current_log = nullptr;

void collect_log(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (current_log != nullptr) {
        current_log->push_back(text);
    } else {
        std::fprintf(stderr, "libvncclient: %s\n", text.c_str());
    }
}

void install_log_hooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        rfbClientLog = collect_log;
        rfbClientErr = collect_log;
    });
}

struct log_scope {
    explicit log_scope(std::vector<std::string>* log) : saved(current_log) { current_log = log; }
    ~log_scope() { current_log = saved; }
    std::vector<std::string>* saved;
};

int tag_storage;
void* const owner_tag = &tag_storage;

// A TCP connection to host:port from `source`, set up as libvncclient sets up its own
// (non-blocking, no Nagle), or -1 with a line in the log. libvncclient cannot choose the address it
// connects from.
int connect_from(const std::string& source, const std::string& host, int port, int timeout_s,
                 std::vector<std::string>& log) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
        log.push_back("source and host must be IPv4 addresses: " + source + ", " + host);
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log.push_back(std::string("socket: ") + std::strerror(errno));
        return -1;
    }
    const int one = 1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        log.push_back("bind " + source + ": " + std::strerror(errno));
    } else if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
               errno != EINPROGRESS) {
        log.push_back(std::string("Unable to connect: ") + std::strerror(errno));
    } else {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (::poll(&p, 1, timeout_s * 1000) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            log.push_back(std::string("Unable to connect: ") +
                          (error != 0 ? std::strerror(error) : "timed out"));
        } else if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) {
            return fd;
        }
    }
    ::close(fd);
    return -1;
}

}  // namespace

pixel_format pixel_format::server_555() {
    return {16, 15, false, 31, 31, 31, 0, 5, 10};
}

pixel_format pixel_format::rgb565() {
    return {16, 16, false, 31, 63, 31, 11, 5, 0};
}

pixel_format pixel_format::rgb888(bool big_endian) {
    return {32, 24, big_endian, 255, 255, 255, 16, 8, 0};
}

pixel_format pixel_format::rgb332() {
    return {8, 8, false, 7, 7, 3, 5, 2, 0};
}

std::string pixel_format::name() const {
    char text[96];
    std::snprintf(text, sizeof text, "%dbpp depth %d %s max %d/%d/%d shift %d/%d/%d",
                  bits_per_pixel, depth, big_endian ? "BE" : "LE", red_max, green_max, blue_max,
                  red_shift, green_shift, blue_shift);
    return text;
}

std::string to_string(const rgb& p) {
    return "rgb(" + std::to_string(p.r) + ", " + std::to_string(p.g) + ", " + std::to_string(p.b) +
           ")";
}

const char* to_string(connect_result r) {
    switch (r) {
        case connect_result::connected:
            return "connected";
        case connect_result::refused:
            return "refused";
        case connect_result::auth_failed:
            return "auth_failed";
        case connect_result::failed:
            return "failed";
    }
    return "?";
}

vnc_viewer::vnc_viewer(viewer_options options) : options_(std::move(options)) {
    install_log_hooks();
    log_scope scope(&log_);
    const pixel_format& f = options_.format;

    rfbClient* client = rfbGetClient(8, 3, 4);
    if (client == nullptr) {
        log_.push_back("rfbGetClient failed");
        return;
    }
    client->format.bitsPerPixel = static_cast<uint8_t>(f.bits_per_pixel);
    client->format.depth = static_cast<uint8_t>(f.depth);
    client->format.bigEndian = f.big_endian ? 1 : 0;
    client->format.trueColour = 1;
    client->format.redMax = static_cast<uint16_t>(f.red_max);
    client->format.greenMax = static_cast<uint16_t>(f.green_max);
    client->format.blueMax = static_cast<uint16_t>(f.blue_max);
    client->format.redShift = static_cast<uint8_t>(f.red_shift);
    client->format.greenShift = static_cast<uint8_t>(f.green_shift);
    client->format.blueShift = static_cast<uint8_t>(f.blue_shift);

    // The library keeps these pointers; options_ outlives the client.
    std::free(client->serverHost);
    client->serverHost = strdup(options_.host.c_str());
    client->serverPort = options_.port;
    client->appData.encodingsString = options_.encodings.c_str();
    // libvncclient's name is the other way round: a "remote" cursor is one whose shape the
    // server sends, for the viewer to draw.
    client->appData.useRemoteCursor = options_.cursor_shape_updates ? TRUE : FALSE;
    client->appData.enableJPEG = options_.jpeg ? TRUE : FALSE;
    client->appData.compressLevel = options_.compress_level;
    client->appData.shareDesktop = TRUE;
    // A server that does not answer the connection must fail the test, not hang it.
    client->connectTimeout = 10;
    // libvncclient 0.9.14 counts this in short waits for data, not in seconds, and gives up on a
    // large update that arrives in many small pieces (as through a VM's network). A server that
    // stops answering mid-message is caught by the tests' own deadlines and ctest's time-out.
    client->readTimeout = 0;

    client->GetPassword = on_password;
    client->GetCredential = on_credential;
    client->GotFrameBufferUpdate = on_rect;
    client->FinishedFrameBufferUpdate = on_update_finished;
    client->GotCursorShape = on_cursor_shape;
    rfbClientSetClientData(client, owner_tag, this);

    if (options_.accepted_socket >= 0) {
        // As a listening viewer takes the connection the server made to it.
        client->sock = options_.accepted_socket;
        client->listenSpecified = TRUE;
    } else if (!options_.source.empty()) {
        // The library then takes the connection as one made for it (as by its -listen mode).
        const int fd = connect_from(options_.source, options_.host, options_.port,
                                    client->connectTimeout, log_);
        if (fd < 0) {
            rfbClientCleanup(client);
            result_ = connect_result::refused;
            return;
        }
        client->sock = fd;
        client->listenSpecified = TRUE;
    }

    int argc = 0;
    if (!rfbInitClient(client, &argc, nullptr)) {
        // rfbInitClient has freed the client already.
        bool unreachable = false;
        for (const auto& line : log_) {
            if (line.find("Unable to connect") != std::string::npos) unreachable = true;
        }
        result_ = unreachable       ? connect_result::refused
                  : password_asked_ ? connect_result::auth_failed
                                    : connect_result::failed;
        return;
    }
    client_ = client;
    result_ = connect_result::connected;
}

vnc_viewer::~vnc_viewer() {
    disconnect();
}

bool vnc_viewer::use_encodings(const std::string& encodings) {
    if (client_ == nullptr) return false;
    log_scope scope(&log_);
    options_.encodings = encodings;
    client_->appData.encodingsString = options_.encodings.c_str();
    return SetFormatAndEncodings(client_) != 0;
}

void vnc_viewer::disconnect() {
    if (client_ == nullptr) return;
    log_scope scope(&log_);
    // rfbClientCleanup leaves the frame buffer to its owner; the default allocator used malloc.
    std::free(client_->frameBuffer);
    client_->frameBuffer = nullptr;
    rfbClientCleanup(client_);
    client_ = nullptr;
}

vnc_viewer* vnc_viewer::owner(rfbClient* client) {
    return static_cast<vnc_viewer*>(rfbClientGetClientData(client, owner_tag));
}

void vnc_viewer::on_rect(rfbClient* client, int x, int y, int w, int h) {
    vnc_viewer* self = owner(client);
    self->update_area_ += static_cast<long long>(w) * h;
    if (w > 0 && h > 0) {
        updated_area& u = self->updated_;
        u = u.empty() ? updated_area{x, y, x + w, y + h}
                      : updated_area{std::min(u.x0, x), std::min(u.y0, y), std::max(u.x1, x + w),
                                     std::max(u.y1, y + h)};
    }
}

void vnc_viewer::on_update_finished(rfbClient* client) {
    vnc_viewer* self = owner(client);
    ++self->updates_;
    // The rectangles of one update do not overlap: their areas add up to the screen's when they
    // cover it.
    if (self->update_area_ >= static_cast<long long>(client->width) * client->height) {
        ++self->full_updates_;
    }
    self->update_area_ = 0;
}

void vnc_viewer::on_cursor_shape(rfbClient* client, int, int, int, int, int) {
    ++owner(client)->cursor_shapes_;
}

rfbCredential* vnc_viewer::on_credential(rfbClient* client, int type) {
    vnc_viewer* self = owner(client);
    if (type != rfbCredentialTypeX509 || !self->options_.ca_file) return nullptr;
    // The library frees it and its strings.
    auto* credential = static_cast<rfbCredential*>(std::calloc(1, sizeof(rfbCredential)));
    if (credential == nullptr) return nullptr;
    credential->x509Credential.x509CACertFile = strdup(self->options_.ca_file->c_str());
    return credential;
}

char* vnc_viewer::on_password(rfbClient* client) {
    vnc_viewer* self = owner(client);
    self->password_asked_ = true;
    // The library frees what this returns, but not an empty one: give it nothing instead, which
    // it takes as no password.
    const std::string password = self->options_.password.value_or("");
    return password.empty() ? nullptr : strdup(password.c_str());
}

std::string vnc_viewer::error() const {
    std::string text;
    for (const auto& line : log_) text += line + "\n";
    return text;
}

std::string vnc_viewer::desktop_name() const {
    return client_ != nullptr && client_->desktopName != nullptr ? client_->desktopName : "";
}

int vnc_viewer::width() const {
    return client_ != nullptr ? client_->width : 0;
}

int vnc_viewer::height() const {
    return client_ != nullptr ? client_->height : 0;
}

bool vnc_viewer::pump(milliseconds timeout) {
    if (client_ == nullptr) return false;
    log_scope scope(&log_);
    const auto deadline = clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
        if (left.count() <= 0 && client_->buffered == 0) return true;
        // The library reads ahead into its own buffer, where select() cannot see a message.
        int ready = client_->buffered > 0
                        ? 1
                        : WaitForMessage(
                              client_, static_cast<unsigned>(std::max<long long>(0, left.count())));
        if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(client_))) {
            log_.push_back("connection lost");
            disconnect();
            return false;
        }
        if (ready == 0) return true;
    }
}

bool vnc_viewer::wait_until(const std::function<bool()>& done, milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    while (!done()) {
        const auto now = clock::now();
        if (now >= deadline || client_ == nullptr) return done();
        // One message at a time, so that `done` is seen the moment it holds: a benchmark times
        // these waits.
        log_scope scope(&log_);
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        const int ready = client_->buffered > 0
                              ? 1
                              : WaitForMessage(client_, static_cast<unsigned>(left.count()));
        if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(client_))) {
            log_.push_back("connection lost");
            disconnect();
            return done();
        }
    }
    return true;
}

bool vnc_viewer::wait_for_update(milliseconds timeout) {
    const int before = updates_;
    return wait_until([&] { return updates_ > before; }, timeout);
}

rgb vnc_viewer::pixel(int x, int y) const {
    if (client_ == nullptr || x < 0 || y < 0 || x >= client_->width || y >= client_->height) {
        throw std::out_of_range("vnc_viewer::pixel outside the frame");
    }
    const pixel_format& f = options_.format;
    const int size = f.bits_per_pixel / 8;
    const uint8_t* at = client_->frameBuffer + (static_cast<size_t>(y) * client_->width + x) * size;
    uint32_t value = 0;
    for (int i = 0; i < size; ++i) {
        const int shift = f.big_endian ? 8 * (size - 1 - i) : 8 * i;
        value |= uint32_t{at[i]} << shift;
    }
    return {static_cast<int>((value >> f.red_shift) & static_cast<uint32_t>(f.red_max)),
            static_cast<int>((value >> f.green_shift) & static_cast<uint32_t>(f.green_max)),
            static_cast<int>((value >> f.blue_shift) & static_cast<uint32_t>(f.blue_max))};
}

std::vector<rgb> vnc_viewer::frame() const {
    std::vector<rgb> pixels;
    for (int y = 0; y < height(); ++y) {
        for (int x = 0; x < width(); ++x) pixels.push_back(pixel(x, y));
    }
    return pixels;
}

bool vnc_viewer::region_is(int x, int y, int w, int h, const rgb& colour) const {
    for (int row = y; row < y + h; ++row) {
        for (int col = x; col < x + w; ++col) {
            if (pixel(col, row) != colour) return false;
        }
    }
    return true;
}

}  // namespace fbmirror::test
