// A WebSocket viewer on a raw socket, as a browser's noVNC is one: the HTTP upgrade (with a
// Sec-WebSocket-Key and the "binary" subprotocol), optionally inside TLS (wss), then RFB in masked
// binary frames. Written for what a browser tab does that a desktop viewer does not: going away at
// any moment, in the middle of whatever the server is sending.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

typedef struct gnutls_session_int* gnutls_session_t;
typedef struct gnutls_certificate_credentials_st* gnutls_certificate_credentials_t;

namespace fbmirror::test {

struct ws_options {
    int port = 5901;
    const char* host = "127.0.0.1";
    bool tls = false;        // wss: TLS first (any certificate is taken), then the upgrade
    int receive_buffer = 0;  // > 0: SO_RCVBUF before connecting, so the window stays that small
};

// One connection. Every call is bounded by its time-out; none throws. error() says what failed.
class ws_peer {
public:
    using milliseconds = std::chrono::milliseconds;

    explicit ws_peer(ws_options options = {});
    ~ws_peer();
    ws_peer(const ws_peer&) = delete;
    ws_peer& operator=(const ws_peer&) = delete;

    // Connects, and for wss completes the TLS handshake, then the WebSocket upgrade: true once the
    // server has answered 101 with the Sec-WebSocket-Accept that belongs to our key.
    bool open(milliseconds timeout = milliseconds(5000));
    // The RFB handshake inside frames: version 3.8, no security, shared. On success the server
    // initialisation has been read and width() and height() give the screen's size.
    bool handshake(milliseconds timeout = milliseconds(5000));
    int width() const { return width_; }
    int height() const { return height_; }

    // `payload` in one masked binary frame.
    bool send(const std::string& payload);
    // A close frame, as a browser tab sends when its page closes the connection.
    bool send_close();
    // Reads and drops what comes until the server closes (a close frame or the end of the stream);
    // false if it has not within `timeout`.
    bool wait_closed(milliseconds timeout);
    // Exactly `size` bytes of the RFB stream (the frames' payloads joined), or false.
    bool read_exact(std::string& out, size_t size, milliseconds timeout);
    // Reads and drops up to `size` bytes of the RFB stream; how many arrived within the time-out
    // (fewer when the stream ended or went quiet).
    size_t discard(size_t size, milliseconds timeout);

    // Ends the connection with a reset (SO_LINGER 0, then close), as a browser tab that is closed
    // or a link that is lost does: no close frame, no TLS close_notify.
    void abort();
    bool connected() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }

private:
    using deadline = std::chrono::steady_clock::time_point;
    bool fail(const std::string& what);
    bool send_frame(int opcode, const std::string& payload);
    bool write_all(const char* data, size_t size);
    // Transport bytes (decrypted for wss) appended to in_; false on end of stream, error or
    // time-out.
    bool receive(deadline until);
    // Moves the payload of every complete frame in in_ to stream_.
    bool unframe();
    bool fill_stream(size_t size, deadline until);
    void release();

    ws_options options_;
    int fd_ = -1;
    gnutls_session_t session_ = nullptr;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    std::string in_;      // transport bytes not yet unframed
    std::string stream_;  // RFB bytes not yet read
    bool closed_ = false;  // the server sent a close frame or ended the stream
    std::string error_;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace fbmirror::test
