/*
 * Splits the byte stream from a viewer into single messages and decides for each whether it goes
 * on to the library, is dropped, or is refused with a reason. cut() only looks: it judges the
 * bytes held so far under the current phase and changes nothing, so it can be asked again as more
 * arrive. take() then records the message that was cut, moving the handshake phase on or storing
 * encodings and pixel format, and names what happened. It trusts the checks made by cut(), so each
 * message must pass through cut() first and take() once, in stream order, or the next bytes are
 * read under the wrong phase. encodings_for_library() combines the stored encodings and pixel
 * depth into the list the library should get.
 */
#include "service/client_stream.hpp"

#include <cctype>
#include <cstring>

namespace fbmirror {

namespace {

// Message types a viewer may send (RFB and the extensions the library knows).
enum : uint8_t {
    set_pixel_format = 0,
    fix_colour_map_entries = 1,
    set_encodings = 2,
    framebuffer_update_request = 3,
    key_event = 4,
    pointer_event = 5,
    client_cut_text = 6,
    file_transfer = 7,
    set_scale = 8,
    set_server_input = 9,
    set_single_window = 10,
    text_chat = 11,
    palm_set_scale_factor = 15,
    xvp = 250,
    set_desktop_size = 251,
};

// Once a viewer has listed this, a clipboard length with its top bit set is read as a negative
// number instead of being refused as too long.
constexpr uint32_t extended_clipboard_encoding = 0xC0A1E5CE;
constexpr uint32_t zrle_encoding = 16, zywrle_encoding = 17;
// The library refuses a cut text over a megabyte; so does this.
constexpr uint32_t cut_text_limit = 1u << 20;
// Text chat commands carry no text; a text is at most 4096 bytes.
constexpr uint32_t text_chat_commands_from = 0xFFFFFFFD;
constexpr uint32_t text_chat_limit = 4096;
// A viewer lists its encodings in one message; the relay holds at most this much of one message.
constexpr size_t encodings_limit = 4096;

// Multi-byte numbers in RFB are big-endian, whatever the byte order of this machine.
uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Each byte is widened to unsigned before its shift: a plain byte promotes to int, and 0x80 or
// more shifted by 24 would not fit there.
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Position of the highest set bit, counted from 1: 31 gives 5, 63 gives 6, 0 gives 0.
int bit_width(uint32_t value) {
    int bits = 0;
    for (; value != 0; value >>= 1) ++bits;
    return bits;
}

// A message to forward is cut only when all its bytes are held; until then the default cut tells
// the caller to wait. A message to discard is cut at once, so the length may be larger than size
// and the caller has to skip the rest as it arrives. That way a clipboard text of a megabyte never
// needs to be held.
message_cut whole(size_t length, size_t size, message_cut::action what) {
    message_cut cut;
    if (size >= length || what == message_cut::action::discard) {
        cut.what = what;
        cut.length = length;
    }
    return cut;
}

// The reason continues a sentence about the viewer, hence the "it ..." wording at the callers. The
// length keeps its default, as nothing is to be consumed.
message_cut refused(std::string reason) {
    message_cut cut;
    cut.what = message_cut::action::refuse;
    cut.reason = std::move(reason);
    return cut;
}

}  // namespace

// Takes the 16-byte RFB pixel format: bits per pixel at 0, the true-colour flag at 3, three 16-bit
// maxima from 4 and three shifts from 10. An empty result means the format is usable.
std::string unusable_pixel_format(const uint8_t* format) {
    const int bits = format[0];
    const bool true_colour = format[3] != 0;
    if (bits != 8 && bits != 16 && bits != 32) {
        return std::to_string(bits) + " bits per pixel (8, 16 or 32 are served)";
    }
    // Maxima and shifts mean nothing with a colour map, so this case returns before they are
    // looked at.
    if (!true_colour) {
        if (bits != 8) return "a colour map at " + std::to_string(bits) + " bits per pixel";
        return "";
    }
    const char* names[] = {"red", "green", "blue"};
    for (int i = 0; i < 3; ++i) {
        const uint16_t max = be16(format + 4 + 2 * i);
        const int shift = format[10 + i];
        if (max == 0) return std::string("no ") + names[i] + " channel";
        // The channel's top bit must lie inside the pixel. Green in RGB565 has maximum 63 and
        // shift 5: 5 + 6 = 11, within 16. With shift 11 it would be 17 and refused.
        if (shift + bit_width(max) > bits) {
            return std::string(names[i]) + " outside the pixel (shift " + std::to_string(shift) +
                   ", maximum " + std::to_string(max) + ", " + std::to_string(bits) + " bits)";
        }
    }
    return "";
}

std::vector<uint8_t> encodings_for_pixels(const std::vector<uint8_t>& requested,
                                          int bits_per_pixel) {
    // Works on a whole SetEncodings message, its 4-byte header included. Depths other than 16 get
    // the message back unchanged, as does one too short to hold the header.
    if (bits_per_pixel != 16 || requested.size() < 4) return requested;
    std::vector<uint8_t> kept(requested.begin(), requested.begin() + 4);
    for (size_t at = 4; at + 4 <= requested.size(); at += 4) {
        const uint32_t encoding = be32(&requested[at]);
        if (encoding == zrle_encoding || encoding == zywrle_encoding) continue;
        kept.insert(kept.end(), requested.begin() + static_cast<std::ptrdiff_t>(at),
                    requested.begin() + static_cast<std::ptrdiff_t>(at + 4));
    }
    // The header was copied with the old count, so it is rewritten to match what was kept. Three
    // encodings with ZRLE among them make 16 bytes; 12 are kept, and the count becomes (12 - 4) /
    // 4 = 2.
    const size_t count = (kept.size() - 4) / 4;
    kept[2] = static_cast<uint8_t>(count >> 8);
    kept[3] = static_cast<uint8_t>(count);
    return kept;
}

// Gives a list only when the library needs a new one: nothing before the viewer's first
// SetEncodings, and nothing while the result equals the last one handed out. A change of pixel
// depth can therefore produce a new list without a new request from the viewer, since ZRLE comes
// and goes with 16 bits per pixel.
std::optional<std::vector<uint8_t>> client_stream::encodings_for_library() {
    if (requested_encodings_.empty()) return std::nullopt;
    std::vector<uint8_t> wanted = encodings_for_pixels(requested_encodings_, bits_per_pixel_);
    if (wanted == library_encodings_) return std::nullopt;
    library_encodings_ = wanted;
    return wanted;
}

// An empty cut means that more bytes are needed. Every read of data is preceded by a check that
// size covers it.
message_cut client_stream::cut(const uint8_t* data, size_t size) const {
    using action = message_cut::action;
    switch (phase_) {
        case client_phase::version: {
            if (size < 12) return {};
            const auto digits = [data](int from) {
                // data is unsigned, so its values stay in the range std::isdigit accepts.
                return std::isdigit(data[from]) && std::isdigit(data[from + 1]) &&
                       std::isdigit(data[from + 2]);
            };
            if (std::memcmp(data, "RFB 003.", 8) != 0 || !digits(8) || data[11] != '\n') {
                return refused("it does not speak RFB 3");
            }
            return whole(12, size, action::forward);
        }
        case client_phase::security_choice: {
            if (size < 1) return {};
            // VeNCrypt takes precedence over the plain types; otherwise the choice is 2 (VNC
            // authentication) with a password and 1 (none) without. Only the one type offered is
            // accepted, so a viewer cannot pick a weaker one.
            const uint8_t offered = vencrypt_ ? vencrypt_type : password_ ? 2 : 1;
            if (data[0] != offered) {
                return refused("it chose security type " + std::to_string(data[0]) + ", not the " +
                               std::to_string(offered) + " offered");
            }
            // VeNCrypt is the relay's to speak; the library is told the inner type later.
            return whole(1, size, vencrypt_ ? action::discard : action::forward);
        }
        case client_phase::vencrypt_version:
            if (size < 2) return {};
            if (data[0] != 0 || data[1] != 2) {
                return refused("it speaks VeNCrypt " + std::to_string(data[0]) + "." +
                               std::to_string(data[1]) + ", not 0.2");
            }
            return whole(2, size, action::discard);
        case client_phase::vencrypt_subtype: {
            if (size < 4) return {};
            const uint32_t offered = password_ ? vencrypt_x509_vnc : vencrypt_x509_none;
            if (be32(data) != offered) {
                return refused("it chose VeNCrypt subtype " + std::to_string(be32(data)) +
                               ", not the " + std::to_string(offered) + " offered");
            }
            return whole(4, size, action::discard);
        }
        case client_phase::client_init:
            return whole(1, size, action::forward);
        // The 16 bytes answer the challenge of VNC authentication. They are passed on without
        // being judged here.
        case client_phase::auth_response:
            return whole(16, size, action::forward);
        case client_phase::normal:
            break;
    }
    if (size == 0) return {};
    switch (data[0]) {
        case set_pixel_format:
            if (size < 20) return {};
            // The format follows the type byte and three bytes of padding.
            if (std::string why = unusable_pixel_format(data + 4); !why.empty()) {
                return refused("it asked for an unusable pixel format: " + why);
            }
            return whole(20, size, action::forward);
        case fix_colour_map_entries:
            return refused("it sent FixColourMapEntries, which no server takes");
        case set_encodings: {
            if (size < 4) return {};
            const size_t count = be16(data + 2);
            if (count > encodings_limit) {
                return refused("it listed " + std::to_string(count) + " encodings");
            }
            // Four bytes per encoding after the header: 3 encodings make 16 bytes, the most
            // allowed 4096 make 16388.
            return whole(4 + 4 * count, size, action::forward);
        }
        case framebuffer_update_request:
            return whole(10, size, action::forward);
        // The mirror is view-only: input goes no further.
        case key_event:
            return whole(8, size, action::discard);
        case pointer_event:
            return whole(6, size, action::discard);
        case client_cut_text: {
            if (size < 8) return {};
            uint32_t length = be32(data + 4);
            // The extended clipboard marks its messages with a negative length whose magnitude is
            // the byte count: 0xFFFFFFF0 becomes 16, a message of 24 bytes. 0x80000000 negates to
            // itself and is refused by the limit below.
            if (extended_clipboard_ && (length & 0x80000000u) != 0) length = 0u - length;
            if (length > cut_text_limit) {
                return refused("it sent a clipboard text of " + std::to_string(length) + " bytes");
            }
            return whole(8 + size_t{length}, size, action::discard);
        }
        case file_transfer:
            return refused("it sent a file transfer message, which this server does not take");
        // Scaling is not served: the viewer keeps the screen at its own size.
        case set_scale:
        case palm_set_scale_factor:
            return whole(4, size, action::discard);
        case set_server_input:
            return whole(4, size, action::discard);
        case set_single_window:
            return whole(6, size, action::discard);
        case text_chat: {
            if (size < 8) return {};
            const uint32_t length = be32(data + 4);
            // Tested before the limit, because these command values would otherwise be refused as
            // enormous texts.
            if (length >= text_chat_commands_from) return whole(8, size, action::discard);
            if (length > text_chat_limit) {
                return refused("it sent a chat text of " + std::to_string(length) + " bytes");
            }
            return whole(8 + size_t{length}, size, action::discard);
        }
        case xvp:
            return whole(4, size, action::forward);
        case set_desktop_size:
            if (size < 8) return {};
            // Byte 6 counts the screens, 16 bytes each: one screen makes 24 bytes, and 255 make
            // 4088.
            return whole(8 + 16 * size_t{data[6]}, size, action::forward);
        default:
            // The length of an unknown message cannot be told, so there is no way to find where
            // the next one starts.
            return refused("it sent a message of unknown type " + std::to_string(data[0]));
    }
}

// Discarded messages are to be reported here too, possibly before all their bytes are held; for
// those in the normal phase only the type byte is read.
client_event client_stream::take(const uint8_t* data, size_t length) {
    switch (phase_) {
        case client_phase::version: {
            // "RFB 003.yyy\n", checked by cut().
            minor_ = 0;
            // "008" gives 8 and "889" gives 889.
            for (int i = 8; i < 11; ++i) minor_ = minor_ * 10 + (data[i] - '0');
            if (minor_ >= 7) {
                phase_ = client_phase::security_choice;
            } else {
                // Before 3.7 the server dictates the security type and the viewer sends no choice,
                // so that phase is skipped.
                phase_ = password_ ? client_phase::auth_response : client_phase::client_init;
            }
            return client_event::version_given;
        }
        case client_phase::security_choice:
            if (vencrypt_) {
                phase_ = client_phase::vencrypt_version;
                return client_event::vencrypt_chosen;
            }
            if (data[0] == 2) {
                phase_ = client_phase::auth_response;
            } else {
                // macOS's viewer sends no ClientInit after choosing no authentication.
                phase_ = minor_ == 889 ? client_phase::normal : client_phase::client_init;
            }
            return client_event::none;
        case client_phase::vencrypt_version:
            phase_ = client_phase::vencrypt_subtype;
            return client_event::vencrypt_agreed;
        case client_phase::vencrypt_subtype:
            phase_ = password_ ? client_phase::auth_response : client_phase::client_init;
            return client_event::tls_begins;
        case client_phase::auth_response:
            // Moves on whether or not the answer was right; the phase only tracks which bytes come
            // next.
            phase_ = client_phase::client_init;
            return client_event::auth_answered;
        case client_phase::client_init:
            phase_ = client_phase::normal;
            return client_event::none;
        case client_phase::normal:
            break;
    }
    switch (data[0]) {
        case set_encodings:
            for (size_t at = 4; at + 4 <= length; at += 4) {
                // Stays set for the rest of the stream, even if a later list leaves the encoding
                // out.
                if (be32(data + at) == extended_clipboard_encoding) extended_clipboard_ = true;
            }
            // Kept with its header, the form encodings_for_pixels() expects.
            requested_encodings_.assign(data, data + length);
            // Passed on whole even when nothing changed: the library acts on every one it gets.
            library_encodings_.clear();
            return client_event::encodings_given;
        case set_pixel_format:
            // The next encodings_for_library() filters by this depth.
            bits_per_pixel_ = data[4];
            pixel_format_.assign(data + 4, data + 20);
            return client_event::format_given;
        case framebuffer_update_request:
            return client_event::update_requested;
        case set_scale:
        case palm_set_scale_factor:
            return client_event::scale_refused;
        default:
            return client_event::none;
    }
}

}  // namespace fbmirror
