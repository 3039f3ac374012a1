// What a viewer sends, cut into whole messages before the library sees any of it. The library
// reads each message with blocking reads on the one thread that serves every viewer, so it must
// never meet half a message; and a message it would act on unsafely (a pixel format no encoder can
// write, a request to scale the screen) is refused or dropped here, before anything uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fbmirror {

// Where a viewer is in the protocol, as far as what it sends next is concerned.
enum class client_phase {
    version,           // "RFB 003.008\n"
    security_choice,   // one byte (3.7 and later)
    vencrypt_version,  // VeNCrypt: the viewer's version, two bytes
    vencrypt_subtype,  // VeNCrypt: the subtype it chose, four bytes; TLS follows
    auth_response,     // the 16-byte answer to the password challenge
    client_init,       // one byte: the shared flag
    normal,            // messages
};

// What to do with the next bytes of a viewer's stream.
struct message_cut {
    enum class action {
        incomplete,  // wait for more bytes
        forward,     // `length` bytes are one whole message for the library
        discard,     // `length` bytes (maybe more than have come yet) are dropped
        refuse,      // end the connection, `reason` says why
    };
    action what = action::incomplete;
    size_t length = 0;
    std::string reason;
};

// Says what the viewer asked for, for the relay's bookkeeping.
enum class client_event {
    none,
    version_given,     // the viewer said its protocol version: the library can take it now
    auth_answered,     // the 16-byte answer to the password challenge
    update_requested,  // a FramebufferUpdateRequest
    scale_refused,     // a request to scale the screen, dropped
    vencrypt_chosen,   // VeNCrypt chosen: the server says its version
    vencrypt_agreed,   // the viewer took that version: the server lists its subtypes
    tls_begins,        // the viewer chose the subtype: TLS from the next byte on
    encodings_given,   // a SetEncodings: see encodings_for_library()
    format_given,      // a SetPixelFormat: likewise
};

// VeNCrypt's security type, and the subtypes offered: X.509 certificates, then no authentication
// or the VNC password.
inline constexpr uint8_t vencrypt_type = 19;
inline constexpr uint32_t vencrypt_x509_none = 260;
inline constexpr uint32_t vencrypt_x509_vnc = 261;

// A pixel format a viewer may ask for: 8, 16 or 32 bits per pixel; true colour with each channel
// non-empty and inside the pixel, or an 8-bit colour map. `format` is the 16 bytes of RFB's
// PIXEL_FORMAT. Empty when usable, else what is wrong with it.
std::string unusable_pixel_format(const uint8_t* format);

// The SetEncodings the library is given for a viewer that sent `requested` (a whole SetEncodings
// message) while its pixels are `bits_per_pixel` wide. The library's ZRLE and ZYWRLE garble 16-bit
// pixels (15-bit ones packed a byte a pixel, 5-6-5 ones that do not decode), so at 16 bits both are
// left out and the viewer gets the next encoding it announced.
std::vector<uint8_t> encodings_for_pixels(const std::vector<uint8_t>& requested,
                                          int bits_per_pixel);

// Cuts one viewer's stream. `password` says whether the server asks for one, which decides what
// a 3.3 viewer sends after its version and which security type a later one must choose.
class client_stream {
public:
    // `vencrypt`: VeNCrypt is the one security type offered (-tls).
    explicit client_stream(bool password, bool vencrypt = false)
        : password_(password), vencrypt_(vencrypt) {}

    client_phase phase() const { return phase_; }
    // The minor version the viewer said it speaks (3.3 is 3); 0 before it has.
    int minor_version() const { return minor_; }
    bool vencrypts() const { return vencrypt_; }

    // After a SetEncodings or SetPixelFormat was taken: the SetEncodings the library must get now
    // (encodings_for_pixels() of the viewer's last list and format), when it is not the one it
    // has. A SetEncodings itself is passed on only this way.
    std::optional<std::vector<uint8_t>> encodings_for_library();

    // What to do with the bytes at the head of the stream; `size` may be 0.
    message_cut cut(const uint8_t* data, size_t size) const;

    // The message `cut()` said to forward or discard, of `length` bytes (all of it here, but for
    // a discarded one whose tail has not come yet: its head, at least 1 byte), is taken: the
    // phase moves on. What it was, for the relay.
    client_event take(const uint8_t* data, size_t length);

    // The SetEncodings the library has last been given (empty before the first), and the
    // 16 bytes of the pixel format the viewer asked for last (empty: the server's own).
    const std::vector<uint8_t>& library_encodings() const { return library_encodings_; }
    const std::vector<uint8_t>& pixel_format() const { return pixel_format_; }

private:
    bool password_;
    bool vencrypt_;
    client_phase phase_ = client_phase::version;
    int minor_ = 0;
    // The viewer announced the extended clipboard: a cut text's length then has its top bit set.
    bool extended_clipboard_ = false;
    // Its pixel size (the server's own, 16, until it asks for another), the encodings it asked
    // for last and those the library has.
    int bits_per_pixel_ = 16;
    std::vector<uint8_t> requested_encodings_;
    std::vector<uint8_t> library_encodings_;
    std::vector<uint8_t> pixel_format_;
};

}  // namespace fbmirror
