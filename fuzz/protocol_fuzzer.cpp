// libFuzzer target over what a viewer can send. The library is not instrumented, so coverage
// cannot steer the fuzzer through it; instead the input describes a session: its first byte picks
// raw bytes from the connection's first byte on, or a valid handshake followed by messages built
// from the rest of the input (types, encodings, formats and rectangles drawn from the values
// that matter, edges and empty sizes among them), and whether it comes wrapped in WebSocket frames
// (cut where the input says) or as frames of raw bytes. It goes through what the relay does to a
// viewer's stream (the WebSocket decoder, the cutting into whole messages and the refusals), then
// runs on a screen set up exactly as the server sets up its own (the same settings and hooks);
// updates are sent after every message, some after the screen changed, so pixel formats and
// encodings change between updates as they do in the server. A crash in the library (such as its
// divisions by a rectangle's width), a hang, or misuse of memory in the hooks, the decoder or the
// cutting is a finding.
#include <fcntl.h>
#include <gnutls/x509.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "service/client_stream.hpp"
#include "service/relay.hpp"
#include "service/tls.hpp"
#include "service/vnc_service.hpp"
#include "service/websocket.hpp"

namespace {

constexpr int width = 64;
constexpr int height = 48;
std::vector<uint16_t> frame(width* height);
rfbScreenInfoPtr screen = nullptr;

void quiet(const char*, ...) {}

// Reads the fuzzer's bytes in order, zeros once they run out.
class input {
public:
    input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() << 8 | byte()); }
    bool done() const { return at_ >= size_; }
    std::string bytes(size_t n) {
        std::string out;
        while (n-- > 0 && !done()) out += static_cast<char>(byte());
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

void put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
}
void put32(std::string& s, uint32_t v) {
    put16(s, v >> 16);
    put16(s, v & 0xffff);
}

// Every encoding and pseudo-encoding the library knows of, and a few it does not.
const int32_t encodings[] = {0,    1,    2,    4,    5,          6,    7,    8,    9,
                             15,   16,   17,   -260, -256,       -250, -247, -32,  -26,
                             -23,  -223, -308, -239, -240,       -224, -257, -258, -305,
                             -307, -309, -313, -312, 0x574d5664, 1000};

// A coordinate or size: mostly the values at the edges of the screen.
uint16_t edge_value(input& in, int full) {
    const uint8_t pick = in.byte();
    switch (pick % 8) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return static_cast<uint16_t>(full - 1);
        case 3:
            return static_cast<uint16_t>(full);
        case 4:
            return static_cast<uint16_t>(full + 1);
        case 5:
            return 0xffff;
        default:
            return static_cast<uint16_t>(in.byte() % (full + 8));
    }
}

std::string message(input& in) {
    std::string m;
    switch (in.byte() % 7) {
        case 0: {  // SetPixelFormat
            const uint8_t bpp[] = {8, 16, 32, 24, 0};
            m = std::string("\0\0\0\0", 4);
            m += static_cast<char>(bpp[in.byte() % 5]);
            m += static_cast<char>(in.byte());  // depth
            m += static_cast<char>(in.byte() & 1);
            m += static_cast<char>(in.byte() % 3);  // true colour (2: neither)
            for (int c = 0; c < 3; ++c) put16(m, (in.byte() & 1) ? 0xff : in.word());
            for (int c = 0; c < 3; ++c) m += static_cast<char>(in.byte() % 40);
            m += std::string(3, '\0');
            break;
        }
        case 1: {  // SetEncodings
            const uint8_t n = static_cast<uint8_t>(1 + in.byte() % 6);
            m = std::string("\x02\0", 2);
            put16(m, n);
            for (uint8_t i = 0; i < n; ++i) {
                const uint8_t pick = in.byte();
                put32(m, static_cast<uint32_t>(encodings[pick % std::size(encodings)]));
            }
            break;
        }
        case 2:  // FramebufferUpdateRequest
            m = std::string("\x03", 1);
            m += static_cast<char>(in.byte() & 1);
            put16(m, edge_value(in, width));
            put16(m, edge_value(in, height));
            put16(m, edge_value(in, width));
            put16(m, edge_value(in, height));
            break;
        case 3:  // KeyEvent, PointerEvent
            m = std::string("\x04\x01\0\0", 4);
            put32(m, in.word());
            m += std::string("\x05", 1) + static_cast<char>(in.byte());
            put16(m, edge_value(in, width));
            put16(m, edge_value(in, height));
            break;
        case 4: {  // ClientCutText, sometimes announcing more or less than it carries
            const uint8_t n = in.byte() % 16;
            m = std::string("\x06\0\0\0", 4);
            put32(m, (in.byte() & 1) ? n : in.word());
            m += in.bytes(n);
            break;
        }
        case 5:  // the library's extensions and scaling (SetScale, PalmVNC, xvp, ...)
            m = std::string(1, "\x08\x0f\xfa\xfb\xfc\xb0"[in.byte() % 6]);
            m += in.bytes(in.byte() % 12);
            break;
        default:  // anything at all
            m = in.bytes(in.byte() % 24);
            break;
    }
    return m;
}

// Version 3.8, no security, a shared session: what every viewer starts with.
const std::string handshake = std::string("RFB 003.008\n") + '\x01' + '\x01';

// The session as a browser would send it: masked binary frames, cut where `seed` says.
std::string as_websocket(const std::string& session, const std::string& seed) {
    size_t drawn = 0;
    auto next = [&]() -> uint8_t {
        return seed.empty() ? 0 : static_cast<uint8_t>(seed[drawn++ % seed.size()]);
    };
    std::string out;
    for (size_t at = 0; at < session.size();) {
        const size_t n = std::min<size_t>(session.size() - at, 1 + next() % 200);
        const bool last = at + n == session.size() || (next() & 1);
        out += static_cast<char>((last ? 0x80 : 0) | (at == 0 ? 2 : 0));
        out += static_cast<char>(0x80 | (n < 126 ? n : 126));
        if (n >= 126) put16(out, static_cast<uint32_t>(n));
        const uint8_t mask[4] = {next(), next(), next(), next()};
        out.append(reinterpret_cast<const char*>(mask), 4);
        for (size_t i = 0; i < n; ++i) out += static_cast<char>(session[at + i] ^ mask[i & 3]);
        at += n;
    }
    return out;
}

// What the relay passes on to the library of `session`: whole messages, up to a refusal.
std::string relayed(const std::string& session) {
    fbmirror::client_stream stream(false);
    std::string out;
    size_t at = 0, discarding = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(session.data());
    while (at < session.size()) {
        if (discarding > 0) {
            const size_t n = std::min(discarding, session.size() - at);
            at += n;
            discarding -= n;
            continue;
        }
        const fbmirror::message_cut cut = stream.cut(bytes + at, session.size() - at);
        using action = fbmirror::message_cut::action;
        if (cut.what == action::incomplete || cut.what == action::refuse) break;
        const size_t n = std::min(cut.length, session.size() - at);
        const fbmirror::client_event event = stream.take(bytes + at, n);
        const bool new_list = event == fbmirror::client_event::encodings_given;
        if (cut.what == action::forward && !new_list) out.append(session, at, n);
        if (cut.what == action::discard) discarding = cut.length - n;
        if (new_list || event == fbmirror::client_event::format_given) {
            // The list the library gets instead (ZRLE left out at 16 bits a pixel).
            if (auto given = stream.encodings_for_library())
                out.append(given->begin(), given->end());
        }
        at += n;
    }
    return out;
}

// A key and a self-signed certificate made in memory, for the TLS layer the relay puts in front.
std::unique_ptr<fbmirror::tls_credentials> throwaway_credentials() {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t cert = nullptr;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                 GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&cert);
    gnutls_x509_crt_set_version(cert, 3);
    const unsigned char serial[] = {1};
    gnutls_x509_crt_set_serial(cert, serial, sizeof serial);
    gnutls_x509_crt_set_activation_time(cert, 0);
    gnutls_x509_crt_set_expiration_time(cert, 0x7fffffff);
    gnutls_x509_crt_set_dn(cert, "CN=fuzz", nullptr);
    gnutls_x509_crt_set_key(cert, key);
    gnutls_x509_crt_sign2(cert, cert, key, GNUTLS_DIG_SHA256, 0);
    gnutls_datum_t cert_pem{}, key_pem{};
    gnutls_x509_crt_export2(cert, GNUTLS_X509_FMT_PEM, &cert_pem);
    gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &key_pem);
    auto made = fbmirror::tls_credentials::from_pem(
        std::string(reinterpret_cast<char*>(cert_pem.data), cert_pem.size),
        std::string(reinterpret_cast<char*>(key_pem.data), key_pem.size));
    gnutls_free(cert_pem.data);
    gnutls_free(key_pem.data);
    gnutls_x509_crt_deinit(cert);
    gnutls_x509_privkey_deinit(key);
    return made;
}
std::unique_ptr<fbmirror::tls_credentials> credentials;

void drain(int fd) {
    char sink[65536];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rfbLog = quiet;
    rfbErr = quiet;
    int argc = 1;
    char name[] = "fbmirror";
    char* argv[] = {name, nullptr};
    screen = rfbGetScreen(&argc, argv, width, height, 5, 2, 2);
    fbmirror::configure_screen(screen, frame.data());
    screen->deferUpdateTime = 0;
    credentials = throwaway_credentials();
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint16_t>(i * 2654435761U);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    input in(data, size);
    std::string session;
    const uint8_t mode = in.byte();
    const std::string framing = (mode & 2) ? in.bytes(7) : std::string();
    if (mode & 1) {
        session = handshake;
        while (!in.done() && session.size() < 4096) session += message(in);
    } else {
        session = in.bytes(size);
    }
    if (mode & 8) {
        // What TLS makes of the bytes: a session that, fed garbage, must fail cleanly.
        fbmirror::tls_session tls(*credentials);
        std::vector<uint8_t> plain;
        for (size_t at = 0; at < session.size(); at += 512) {
            const size_t n = std::min<size_t>(512, session.size() - at);
            if (!tls.receive(reinterpret_cast<const uint8_t*>(session.data()) + at, n, plain))
                break;
            (void)tls.take_output();
        }
        session.assign(plain.begin(), plain.end());
    }
    if (mode & 6) {
        // Through WebSocket: frames made of the session, or the raw bytes taken for frames.
        const std::string framed = (mode & 2) ? as_websocket(session, framing) : session;
        fbmirror::websocket_decoder decoder;
        std::vector<uint8_t> payload;
        std::vector<char> reply;
        decoder.feed(reinterpret_cast<const uint8_t*>(framed.data()), framed.size(), payload,
                     reply);
        session.assign(payload.begin(), payload.end());
    }
    session = relayed(session);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    const int viewer = pair[1];
    int buffer = 4 << 20;
    ::setsockopt(viewer, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    // The whole session is there at once, then its end: the library never waits on it.
    if (::write(viewer, session.data(), session.size()) != static_cast<ssize_t>(session.size())) {
        ::close(pair[0]);
        ::close(viewer);
        return 0;
    }
    ::shutdown(viewer, SHUT_WR);
    ::fcntl(viewer, F_SETFL, O_NONBLOCK);

    static const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    rfbClientPtr client = fbmirror::admit_connection(
        screen, pair[0], std::make_shared<fbmirror::viewer_link>("fuzzer", wake));
    for (int n = 0; client != nullptr && client->sock != RFB_INVALID_SOCKET; ++n) {
        rfbProcessClientMessage(client);
        if (client->sock == RFB_INVALID_SOCKET) break;
        if (n % 3 == 2) {
            frame[static_cast<size_t>(n) % frame.size()] ^= 0x7fff;
            rfbMarkRectAsModified(screen, n % width, 0, width, height);
        }
        rfbUpdateClient(client);
        drain(viewer);
    }
    if (client != nullptr) rfbClientConnectionGone(client);
    ::close(viewer);
    return 0;
}
