// A bare RFB peer on a raw TCP socket, for what no well-behaved viewer does: stopping halfway
// through the handshake or a message, sending bytes that are not RFB, never reading.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fbmirror::test {

// RFB messages a viewer sends, as bytes on the wire (big-endian).
namespace rfb_message {

inline void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xff);
}
inline void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v >> 16));
    put16(s, static_cast<uint16_t>(v & 0xffff));
}

// SetEncodings announcing `count` encodings and carrying `encodings` (fewer makes it truncated).
inline std::string set_encodings(uint16_t count, const std::vector<int32_t>& encodings) {
    std::string s{'\x02', '\0'};
    put16(s, count);
    for (const int32_t e : encodings) put32(s, static_cast<uint32_t>(e));
    return s;
}

inline std::string update_request(bool incremental, uint16_t x, uint16_t y, uint16_t w,
                                  uint16_t h) {
    std::string s{'\x03', incremental ? '\x01' : '\0'};
    put16(s, x);
    put16(s, y);
    put16(s, w);
    put16(s, h);
    return s;
}

// ClientCutText announcing `length` bytes and carrying `text`.
inline std::string cut_text(uint32_t length, const std::string& text) {
    std::string s{'\x06', '\0', '\0', '\0'};
    put32(s, length);
    return s + text;
}

// SetPixelFormat with the 16 bytes of a pixel format as given.
inline std::string set_pixel_format(uint8_t bpp, uint8_t depth, bool true_colour, uint16_t max,
                                    uint8_t red_shift, uint8_t green_shift, uint8_t blue_shift) {
    std::string s{'\0', '\0', '\0', '\0'};
    s += static_cast<char>(bpp);
    s += static_cast<char>(depth);
    s += '\0';  // little-endian
    s += true_colour ? '\x01' : '\0';
    put16(s, max);
    put16(s, max);
    put16(s, max);
    s += static_cast<char>(red_shift);
    s += static_cast<char>(green_shift);
    s += static_cast<char>(blue_shift);
    s += std::string(3, '\0');
    return s;
}

// SetDesktopSize asking for one screen of `w` x `h`.
inline std::string set_desktop_size(uint16_t w, uint16_t h) {
    std::string s{'\xfb', '\0'};
    put16(s, w);
    put16(s, h);
    s += '\x01';  // one screen
    s += '\0';
    put32(s, 0);  // its id
    put16(s, 0);
    put16(s, 0);
    put16(s, w);
    put16(s, h);
    put32(s, 0);  // flags
    return s;
}

// A request to scale the screen down by `factor`: `type` 8 is SetScale, 15 PalmVNC's
// SetScaleFactor; both are four bytes.
inline std::string set_scale(uint8_t type, uint8_t factor) {
    return std::string{static_cast<char>(type), static_cast<char>(factor), '\0', '\0'};
}

}  // namespace rfb_message

// One TCP connection to host:port (an IPv4 address). Every call is bounded by its time-out; none
// throws.
class rfb_peer {
public:
    using milliseconds = std::chrono::milliseconds;

    // `receive_buffer` > 0 sets SO_RCVBUF before connecting, so the window stays that small.
    // `source`, an IPv4 address of this machine (any of 127.0.0.0/8 on loopback), is the address
    // the connection comes from, as the server sees it.
    explicit rfb_peer(int port = 5901, int receive_buffer = 0, const char* host = "127.0.0.1",
                      const char* source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        if (source != nullptr) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
                ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                close();
                return;
            }
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host, &a.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
    }
    ~rfb_peer() { close(); }

    // A connection that the server's kernel has queued for it, made without ever waiting for
    // TCP's retransmission of a SYN: while the listener's accept queue is full the kernel drops
    // the SYN, and a blocking connect() then sleeps a second (three, seven, ...) before its next
    // try. A server that is slow to take its connections (a busy machine) would make each one past
    // the backlog cost that second; instead the attempt is given up and made again as soon as the
    // server has taken what was queued. Not connected() if `timeout` passed first.
    static std::unique_ptr<rfb_peer> queued(milliseconds timeout, int port = 5901,
                                            const char* host = "127.0.0.1") {
        auto peer = std::unique_ptr<rfb_peer>(new rfb_peer(adopt{}, -1));
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host, &a.sin_addr);
        do {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) return peer;
            int error = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
            if (error == EINPROGRESS) {
                // On loopback the handshake is over before connect() returns, unless the SYN
                // was dropped; the poll only confirms it.
                pollfd p{fd, POLLOUT, 0};
                socklen_t length = sizeof error;
                if (::poll(&p, 1, 10) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                    error = errno;
                }
            }
            if (error == 0) {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                peer->fd_ = fd;
                return peer;
            }
            ::close(fd);  // still waiting for its SYN-ACK: the server is behind, let it catch up
            std::this_thread::sleep_for(milliseconds(1));
        } while (std::chrono::steady_clock::now() < deadline);
        return peer;
    }
    rfb_peer(const rfb_peer&) = delete;
    rfb_peer& operator=(const rfb_peer&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(const std::string& bytes) {
        size_t done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return fd_ >= 0;
    }

    // Exactly `size` bytes within `timeout`, or nothing (end of stream, error or time-out).
    bool read_exact(std::string& out, size_t size, milliseconds timeout = milliseconds(5000)) {
        out.assign(size, '\0');
        size_t done = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (done < size) {
            if (!wait_readable(deadline)) return false;
            const ssize_t n = ::recv(fd_, out.data() + done, size - done, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads and discards until the server ends the connection; false if it is still open when
    // the time-out passes.
    bool wait_closed_by_server(milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char sink[65536];
        for (;;) {
            if (!wait_readable(deadline)) return false;
            const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return true;
        }
    }

    // The server's version string and 3.8: the server's list of security types follows.
    // LibVNCServer holds every new connection for up to 100 ms, all other viewers with it, waiting
    // for a WebSocket request; a peer that speaks first (`pipelined`) cuts that wait short.
    bool exchange_versions(bool pipelined = false) {
        const std::string version = "RFB 003.008\n";
        if (pipelined && !send(version)) return false;
        std::string server_version;
        return read_exact(server_version, 12) && server_version.rfind("RFB ", 0) == 0 &&
               (pipelined || send(version));
    }

    // Reads the security types and picks None (1); the security result follows.
    bool choose_no_security() {
        std::string count, types;
        return read_exact(count, 1) && count[0] != 0 &&
               read_exact(types, static_cast<uint8_t>(count[0])) &&
               types.find('\x01') != std::string::npos && send("\x01");
    }

    // Version 3.8, no security, shared: on success the peer is in the normal phase, the server
    // initialisation read, and width() and height() give the screen's size.
    bool handshake(bool pipelined = false) {
        std::string result, init, name;
        if (!exchange_versions(pipelined) || !choose_no_security() || !read_exact(result, 4) ||
            result != std::string(4, '\0') || !send("\x01") || !read_exact(init, 24)) {
            return false;
        }
        width_ = be16(init, 0);
        height_ = be16(init, 2);
        const uint32_t name_length = static_cast<uint32_t>(be16(init, 20)) << 16 | be16(init, 22);
        return name_length < 4096 && read_exact(name, name_length);
    }
    int width() const { return width_; }
    int height() const { return height_; }

    // How the server took an answer to its VNC authentication challenge.
    enum class auth_reply {
        accepted,     // security result 0
        refused,      // security result 1 (a wrong answer, or too many of them)
        no_answer,    // the connection ended, or nothing came within the time-out
        not_offered,  // the server does not ask for VNC authentication
    };

    // Version 3.8, VNC authentication, and `answer` (16 bytes) to the server's challenge: a wrong
    // one unless it is the challenge encrypted with the password. A server may hold its reply
    // back for a while; `timeout` bounds every wait.
    auth_reply answer_challenge(const std::string& answer,
                                milliseconds timeout = milliseconds(5000)) {
        std::string server_version, count, types, challenge, result;
        if (!send("RFB 003.008\n") || !read_exact(server_version, 12, timeout) ||
            !read_exact(count, 1, timeout) || count[0] == 0 ||
            !read_exact(types, static_cast<uint8_t>(count[0]), timeout)) {
            return auth_reply::no_answer;
        }
        if (types.find('\x02') == std::string::npos) return auth_reply::not_offered;
        if (!send("\x02") || !read_exact(challenge, 16, timeout) || !send(answer) ||
            !read_exact(result, 4, timeout)) {
            return auth_reply::no_answer;
        }
        return result == std::string(4, '\0') ? auth_reply::accepted : auth_reply::refused;
    }

    // True when the server has ended the connection (what it sent before is read and dropped);
    // false while it is open. Does not wait.
    bool closed_by_server_now() {
        if (fd_ < 0) return true;
        char sink[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            return true;
        }
    }

    // Ends the connection with a reset, as a viewer that crashes or loses its link does.
    void abort() {
        if (fd_ < 0) return;
        const linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    struct adopt {};
    rfb_peer(adopt, int fd) : fd_(fd) {}

    static int be16(const std::string& s, size_t at) {
        return static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]);
    }
    bool wait_readable(std::chrono::steady_clock::time_point deadline) {
        if (fd_ < 0) return false;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return false;
            pollfd p{fd_, POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            return n > 0;
        }
    }

    int fd_ = -1;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace fbmirror::test
