/*
 * Plays the client side of a WebSocket connection that carries RFB, over plain TCP or TLS.
 * Incoming data passes through two buffers: receive() appends transport bytes to in_, unframe()
 * moves the payloads of complete frames to stream_, and read_exact() and discard() take from
 * there. Outgoing data goes through send_frame() and write_all(). open() has to succeed before
 * handshake(), and both report failures through fail(). closed_ records that the incoming side has
 * ended, while fd_ tells whether the socket is still held.
 */
#include "tests/support/ws_peer.hpp"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace fbmirror::test {

namespace {

using clock = std::chrono::steady_clock;

// Takes 3 bytes at a time as a 24-bit number and writes it as four 6-bit digits. Missing bytes
// count as zero and their digits become '=': the single byte 77 gives the digits 19 and 16, so
// "TQ==".
std::string base64(const unsigned char* data, size_t size) {
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
        const uint32_t chunk = uint32_t{data[i]} << 16 |
                               (i + 1 < size ? uint32_t{data[i + 1]} << 8 : 0) |
                               (i + 2 < size ? uint32_t{data[i + 2]} : 0);
        out += digits[chunk >> 18 & 63];
        out += digits[chunk >> 12 & 63];
        out += i + 1 < size ? digits[chunk >> 6 & 63] : '=';
        out += i + 2 < size ? digits[chunk & 63] : '=';
    }
    return out;
}

// The answer RFC 6455 requires for `key`: base64(SHA-1(key + the protocol's GUID)).
std::string accept_for(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    // If the hash cannot be computed the result is empty.
    if (gnutls_hash_fast(GNUTLS_DIG_SHA1, text.data(), text.size(), digest) != 0) return "";
    return base64(digest, sizeof digest);
}

// One generator per thread, seeded on first use, so peers on different threads need no lock. It
// supplies the upgrade key and the frame masks.
std::mt19937& random_source() {
    thread_local std::mt19937 random{std::random_device{}()};
    return random;
}

// Reads two bytes, high one first: 04 00 gives 1024. The casts keep bytes from 0x80 up from being
// sign-extended, and the caller must make sure that s[at + 1] exists.
int be16(const std::string& s, size_t at) {
    return static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]);
}

}  // namespace

// Nothing is connected until open(). Only the pointer to the host name is copied, so the text must
// live until then.
ws_peer::ws_peer(ws_options options) : options_(options) {}

ws_peer::~ws_peer() { release(); }

bool ws_peer::fail(const std::string& what) {
    // The first message is kept, because a later failure is often just a consequence of it.
    if (error_.empty()) error_ = what;
    return false;
}

// Meant to be called once per object, as fd_ is overwritten and the buffers are not reset. A
// failed connect releases the socket at once; after a later failure it stays open until abort() or
// the destructor.
bool ws_peer::open(milliseconds timeout) {
    const deadline until = clock::now() + timeout;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
    if (options_.receive_buffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer,
                     sizeof options_.receive_buffer);
    }
    // Writes (and TLS's reads inside a record) block at most this long.
    const timeval bound{static_cast<time_t>(timeout.count() / 1000),
                        static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options_.port));
    ::inet_pton(AF_INET, options_.host, &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The message is built before release(), because close() may change errno.
        const std::string why = std::string("connect: ") + std::strerror(errno);
        release();
        return fail(why);
    }

    if (options_.tls) {
        // A throw-away certificate: nothing is verified, only the bytes are encrypted.
        if (gnutls_certificate_allocate_credentials(&credentials_) != GNUTLS_E_SUCCESS ||
            gnutls_init(&session_, GNUTLS_CLIENT) != GNUTLS_E_SUCCESS ||
            gnutls_set_default_priority(session_) != GNUTLS_E_SUCCESS ||
            gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_) !=
                GNUTLS_E_SUCCESS) {
            return fail("gnutls: could not set up a session");
        }
        gnutls_transport_set_int(session_, fd_);
        gnutls_handshake_set_timeout(session_, static_cast<unsigned>(timeout.count()));
        int ret;
        // Non-fatal codes such as an interruption or a warning alert call for another try, as long
        // as the deadline has not passed.
        do {
            ret = gnutls_handshake(session_);
        } while (ret < 0 && gnutls_error_is_fatal(ret) == 0 && clock::now() < until);
        if (ret < 0) return fail(std::string("TLS handshake: ") + gnutls_strerror(ret));
    }

    unsigned char nonce[16];
    for (unsigned char& byte : nonce) byte = static_cast<unsigned char>(random_source()());
    const std::string key = base64(nonce, sizeof nonce);
    const std::string request = "GET /websockify HTTP/1.1\r\n"
                                "Host: 127.0.0.1:" + std::to_string(options_.port) + "\r\n"
                                "Upgrade: websocket\r\n"
                                "Connection: Upgrade\r\n"
                                "Origin: http://127.0.0.1\r\n"
                                "Sec-WebSocket-Key: " + key + "\r\n"
                                "Sec-WebSocket-Protocol: binary\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!write_all(request.data(), request.size())) return fail("could not send the upgrade");
    size_t end;
    // The answer may come in pieces, so receive() is repeated until the blank line is in in_. The
    // size check stops a server that keeps sending without ending its head.
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
        if (in_.size() > 8192 || !receive(until)) return fail("no answer to the upgrade: " + in_);
    }
    const std::string head = in_.substr(0, end + 4);
    // Only the head is removed. Bytes after it may already be the server's first frames and stay
    // in in_ for unframe().
    in_.erase(0, end + 4);
    if (head.rfind("HTTP/1.1 101", 0) != 0) return fail("upgrade refused: " + head);
    // The header name is matched with exactly this spelling and spacing.
    if (head.find("Sec-WebSocket-Accept: " + accept_for(key) + "\r\n") == std::string::npos) {
        return fail("wrong Sec-WebSocket-Accept: " + head);
    }
    return true;
}

bool ws_peer::handshake(milliseconds timeout) {
    const deadline until = clock::now() + timeout;
    // The time that remains is worked out anew for each read, so all steps share one deadline, and
    // it never goes below zero.
    auto left = [&] {
        return std::max(milliseconds(0),
                        std::chrono::duration_cast<milliseconds>(until - clock::now()));
    };
    std::string version, count, types, result, init, name;
    // The version message is 12 bytes long. Only its "RFB " prefix is checked; the reply names 3.8
    // whatever the server offered.
    if (!read_exact(version, 12, left()) || version.rfind("RFB ", 0) != 0) {
        return fail("no RFB version");
    }
    // The server sends a count and then that many one-byte security types. A count of zero means
    // that it refuses the connection, and type 1 (None) must be among those offered.
    if (!send("RFB 003.008\n") || !read_exact(count, 1, left()) || count[0] == 0 ||
        !read_exact(types, static_cast<uint8_t>(count[0]), left()) ||
        types.find('\x01') == std::string::npos) {
        return fail("no security type None");
    }
    // Choosing type 1 is answered by a 4-byte result, where zero means accepted.
    if (!send("\x01") || !read_exact(result, 4, left()) || result != std::string(4, '\0')) {
        return fail("security not accepted");
    }
    // This 1 is the shared flag. The 24 bytes that follow hold the width and height (2 bytes
    // each), a 16-byte pixel format and the 4-byte length of the name, hence the offsets 0, 2 and
    // 20 below.
    if (!send("\x01") || !read_exact(init, 24, left())) return fail("no server initialisation");
    width_ = be16(init, 0);
    height_ = be16(init, 2);
    const uint32_t name_length = static_cast<uint32_t>(be16(init, 20)) << 16 | be16(init, 22);
    // The name is not used, but it has to be read so that the stream stands at the first server
    // message. The limit keeps a bad length from making the call wait for data that will not come.
    if (name_length > 4096 || !read_exact(name, name_length, left())) return fail("no name");
    return true;
}

bool ws_peer::send(const std::string& payload) {
    return send_frame(0x2, payload);
}

bool ws_peer::send_close() {
    return send_frame(0x8, std::string{'\x03', '\xe8'});  // 1000: a normal closure
}

// Unframes before it reads, since the close frame may already be in in_. receive() returns false
// both at the end of the stream and on a time-out; closed_ tells them apart. Payloads met on the
// way remain in stream_.
bool ws_peer::wait_closed(milliseconds timeout) {
    const deadline until = clock::now() + timeout;
    while (!closed_ && unframe()) {
        if (!closed_ && !receive(until)) break;
    }
    return closed_;
}

bool ws_peer::send_frame(int opcode, const std::string& payload) {
    // 0x80 marks a final frame, so each message is a single frame.
    std::string frame{static_cast<char>(0x80 | opcode)};
    const size_t size = payload.size();
    if (size < 126) {
        frame += static_cast<char>(0x80 | size);
    } else if (size < 65536) {
        // 0xfe is the mask bit with 126, which announces a 2-byte length; 0xff below is the mask
        // bit with 127, for 8 bytes. A payload of 300 bytes is written as fe 01 2c.
        frame += '\xfe';
        frame += static_cast<char>(size >> 8);
        frame += static_cast<char>(size & 0xff);
    } else {
        frame += '\xff';
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(size >> shift);
    }
    char mask[4];
    // The protocol requires clients to mask each frame with a fresh key, sent just ahead of the
    // payload.
    for (char& m : mask) m = static_cast<char>(random_source()());
    frame.append(mask, 4);
    for (size_t i = 0; i < size; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return write_all(frame.data(), frame.size());
}

bool ws_peer::write_all(const char* data, size_t size) {
    while (fd_ >= 0 && size > 0) {
        ssize_t n;
        if (session_ != nullptr) {
            n = gnutls_record_send(session_, data, size);
            // GnuTLS wants an interrupted send repeated with the same data and size, so neither is
            // advanced here.
            if (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN) continue;
        } else {
            n = ::send(fd_, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
        }
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    // With nothing to write this still reports whether the socket is open.
    return fd_ >= 0;
}

// Waits for data and appends one read of it, so callers loop until they have enough. A time-out
// leaves closed_ false and a later call can go on; the end of the stream or a read error sets it,
// and further calls fail at once.
bool ws_peer::receive(deadline until) {
    if (fd_ < 0 || closed_) return false;
    char buffer[65536];
    for (;;) {
        // GnuTLS may hold decrypted bytes from a record already read. The socket need not become
        // readable for those, so poll() could wait in vain.
        if (session_ == nullptr || gnutls_record_check_pending(session_) == 0) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(until - clock::now()).count();
            if (left < 0) return false;
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
        }
        ssize_t n;
        if (session_ != nullptr) {
            n = gnutls_record_recv(session_, buffer, sizeof buffer);
            if (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN) continue;
        } else {
            n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
        }
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        in_.append(buffer, static_cast<size_t>(n));
        return true;
    }
}

// True means that nothing was wrong, even if only part of a frame is there; that part stays in in_
// until more arrives. False means a frame that cannot be accepted, which is left in place, so the
// next call fails on it again.
bool ws_peer::unframe() {
    for (;;) {
        if (in_.size() < 2) return true;
        const auto byte = [&](size_t i) { return static_cast<uint8_t>(in_[i]); };
        const int opcode = byte(0) & 0x0f;
        const bool masked = (byte(1) & 0x80) != 0;
        uint64_t length = byte(1) & 0x7f;
        size_t at = 2;
        // Lengths up to 125 stand in the second byte itself. 126 and 127 say that the length
        // follows in 2 or 8 bytes, high byte first: 82 7e 01 2c starts a frame with 300 bytes of
        // payload at offset 4.
        if (length == 126) {
            if (in_.size() < 4) return true;
            length = uint64_t{byte(2)} << 8 | byte(3);
            at = 4;
        } else if (length == 127) {
            if (in_.size() < 10) return true;
            length = 0;
            for (size_t i = 2; i < 10; ++i) length = length << 8 | byte(i);
            at = 10;
        }
        // Checked before the length is added to `at` or waited for, so a huge value can neither
        // overflow the sum nor make in_ grow without end.
        if (length > (uint64_t{1} << 31)) return fail("a frame of " + std::to_string(length));
        const size_t mask_at = at;
        if (masked) at += 4;
        if (in_.size() < at + length) return true;
        const auto whole = static_cast<size_t>(length);  // all of it is here, so it fits
        if (opcode == 0x8) {
            closed_ = true;
            // Whatever follows a close frame is dropped, but payloads already moved to stream_ can
            // still be read.
            in_.clear();
            return true;
        }
        // Binary and continuation frames carry the stream; pings and pongs carry nothing of it.
        if (opcode == 0x0 || opcode == 0x2) {
            std::string payload = in_.substr(at, whole);
            if (masked) {
                for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= in_[mask_at + i % 4];
            }
            stream_ += payload;
        } else if (opcode == 0x1) {
            return fail("a text frame: the server did not take the binary subprotocol");
        }
        in_.erase(0, at + whole);
    }
}

// Uses what is already in in_ before it waits for more. On failure the bytes gathered so far stay
// in stream_.
bool ws_peer::fill_stream(size_t size, deadline until) {
    while (stream_.size() < size) {
        if (!unframe()) return false;
        if (stream_.size() >= size) break;
        if (!receive(until)) return false;
    }
    return true;
}

bool ws_peer::read_exact(std::string& out, size_t size, milliseconds timeout) {
    // On failure `out` is untouched and nothing is taken from stream_, so the same read can be
    // tried again.
    if (!fill_stream(size, clock::now() + timeout)) return false;
    out = stream_.substr(0, size);
    stream_.erase(0, size);
    return true;
}

size_t ws_peer::discard(size_t size, milliseconds timeout) {
    const deadline until = clock::now() + timeout;
    size_t done = 0;
    while (done < size) {
        unframe();
        // Takes payload as it arrives, so stream_ need not hold all of `size` at once. With a size
        // of 10 and frames of 6 and 8 bytes it takes 6, then 4, and leaves 4 for the next read.
        const size_t take = std::min(size - done, stream_.size());
        stream_.erase(0, take);
        done += take;
        if (done < size && !receive(until)) break;
    }
    return done;
}

void ws_peer::abort() {
    if (fd_ >= 0) {
        // Has to be set before release() closes the socket: with a linger time of zero, close()
        // drops unsent data and resets the connection.
        const linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    release();
}

// Can be called repeatedly, as each handle is cleared once it is freed. The session goes before
// the credentials it refers to. With fd_ at -1, write_all() and receive() fail without touching
// the socket.
void ws_peer::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (session_ != nullptr) gnutls_deinit(session_);
    session_ = nullptr;
    if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
    credentials_ = nullptr;
}

}  // namespace fbmirror::test
