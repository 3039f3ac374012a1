/*
 * Turns a browser's upgrade request into the 101 response or a reason to refuse it, then converts
 * between WebSocket frames and the plain byte stream inside them. answer_upgrade() needs the whole
 * request head at once and keeps no state. The decoder takes input cut at any point, so a frame's
 * progress stays in its members from one feed() to the next, and one decoder belongs to one
 * connection. Replies to pings and closes go through the same frame writer as outgoing data.
 */
#include "service/websocket.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace fbmirror {

namespace {

constexpr uint8_t op_continuation = 0x0, op_text = 0x1, op_binary = 0x2, op_close = 0x8,
                  op_ping = 0x9, op_pong = 0xA;
constexpr const char* accept_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 0x7f would be where char is signed.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Lines are split at "\n" alone, so the "\r" of each line end is still there and is cut off here
// with the blanks.
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Three bytes become four characters, and a short last group is padded with "=". A 20-byte digest
// makes six full groups and one of two bytes: 28 characters, the last of them "=".
std::string base64(const uint8_t* data, size_t size) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
        const uint32_t chunk = uint32_t{data[i]} << 16 |
                               (i + 1 < size ? uint32_t{data[i + 1]} << 8 : 0) |
                               (i + 2 < size ? uint32_t{data[i + 2]} : 0);
        out += alphabet[chunk >> 18 & 63];
        out += alphabet[chunk >> 12 & 63];
        out += i + 1 < size ? alphabet[chunk >> 6 & 63] : '=';
        out += i + 2 < size ? alphabet[chunk & 63] : '=';
    }
    return out;
}

// The length takes the shortest of three forms, big-endian: 125 fits the second byte, while 300 is
// written as 126, 0x01, 0x2c. The mask bit stays clear, as a server's frames must be unmasked.
void append_frame(uint8_t opcode, const char* data, size_t size, std::vector<char>& out) {
    out.push_back(static_cast<char>(0x80 | opcode));
    if (size < 126) {
        out.push_back(static_cast<char>(size));
    } else if (size <= 0xffff) {
        out.push_back(126);
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size));
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>(static_cast<uint64_t>(size) >> shift));
        }
    }
    out.insert(out.end(), data, data + size);
}

}  // namespace

websocket_upgrade answer_upgrade(const std::string& head) {
    websocket_upgrade answer;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    if (line.rfind("GET ", 0) != 0) {
        answer.refusal = "it sent an HTTP request that is not a GET";
        return answer;
    }
    std::string key, upgrade, protocols;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = lower(trimmed(line.substr(0, colon)));
        const std::string value = trimmed(line.substr(colon + 1));
        // The key keeps its case, unlike the other two values, because it is hashed exactly as
        // sent.
        if (name == "sec-websocket-key") key = value;
        if (name == "upgrade") upgrade = lower(value);
        if (name == "sec-websocket-protocol") protocols = lower(value);
    }
    if (upgrade.find("websocket") == std::string::npos || key.empty()) {
        answer.refusal = "it sent an HTTP request that is not a WebSocket upgrade";
        return answer;
    }
    std::string protocol;
    if (!protocols.empty()) {
        std::istringstream offered(protocols);
        std::string one;
        while (std::getline(offered, one, ',')) {
            // Offers come as a comma-separated list, so "chat, binary" yields " binary", which
            // matches only once trimmed.
            if (trimmed(one) == "binary") protocol = "binary";
        }
        if (protocol.empty()) {
            answer.refusal = "it offered only the WebSocket subprotocols \"" + protocols +
                             "\" (binary is served)";
            return answer;
        }
    }
    // The key is hashed as the text received, without decoding its base64 first.
    const std::string keyed = key + accept_guid;
    uint8_t digest[20];
    gnutls_hash_fast(GNUTLS_DIG_SHA1, keyed.data(), keyed.size(), digest);
    answer.response =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
        base64(digest, sizeof digest) + "\r\n";
    // Named only when the browser offered it: a client fails the connection on a subprotocol it
    // did not ask for.
    if (!protocol.empty()) answer.response += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
    answer.response += "\r\n";
    return answer;
}

// The stored reason also marks the decoder as finished, so it must not be empty.
websocket_decoder::status websocket_decoder::fail(std::string why) {
    error_ = std::move(why);
    return status::failed;
}

websocket_decoder::status websocket_decoder::feed(const uint8_t* data, size_t size,
                                                  std::vector<uint8_t>& payload,
                                                  std::vector<char>& reply) {
    if (!error_.empty()) return status::failed;
    size_t at = 0;
    while (at < size) {
        if (in_header_) {
            header_.push_back(data[at++]);
            if (header_.size() < 2) continue;
            if ((header_[1] & 0x80) == 0) return fail("it sent an unmasked WebSocket frame");
            const size_t length_bytes = (header_[1] & 0x7f) == 126   ? 2
                                        : (header_[1] & 0x7f) == 127 ? 8
                                                                     : 0;
            // The header is two bytes, the extended length and four mask bytes: 8 in all for a
            // 300-byte payload. Until then it is gathered byte by byte, across calls if need be.
            if (header_.size() < 2 + length_bytes + 4) continue;
            opcode_ = header_[0] & 0x0f;
            const bool final_frame = (header_[0] & 0x80) != 0;
            uint64_t length = header_[1] & 0x7f;
            if (length_bytes > 0) {
                length = 0;
                for (size_t i = 0; i < length_bytes; ++i) length = length << 8 | header_[2 + i];
            }
            std::copy(header_.end() - 4, header_.end(), mask_);
            const bool control = (opcode_ & 0x8) != 0;
            if (control && (length > 125 || !final_frame)) {
                return fail("it sent a malformed WebSocket control frame");
            }
            if (opcode_ == op_text) {
                return fail("it sent WebSocket text frames (the base64 form is not served)");
            }
            if (opcode_ != op_continuation && opcode_ != op_binary && opcode_ != op_close &&
                opcode_ != op_ping && opcode_ != op_pong) {
                return fail("it sent a WebSocket frame of unknown type " + std::to_string(opcode_));
            }
            header_.clear();
            payload_left_ = length;
            mask_at_ = 0;
            control_.clear();
            in_header_ = false;
        }
        // Compared in 64 bits, so that a huge announced length is not cut short where size_t has
        // 32.
        const size_t take = static_cast<size_t>(
            std::min<uint64_t>(payload_left_, static_cast<uint64_t>(size - at)));
        const bool control = (opcode_ & 0x8) != 0;
        for (size_t i = 0; i < take; ++i) {
            // The mask position carries over between calls, since a payload may be split at any
            // byte.
            const uint8_t byte = data[at + i] ^ mask_[mask_at_++ & 3];
            if (control) {
                control_.push_back(byte);
            } else {
                payload.push_back(byte);
            }
        }
        at += take;
        payload_left_ -= take;
        // Input ran out inside the payload. An empty frame passes straight on and is finished in
        // the same round as its header.
        if (payload_left_ > 0) break;
        in_header_ = true;
        if (opcode_ == op_ping) {
            append_frame(op_pong, reinterpret_cast<const char*>(control_.data()), control_.size(),
                         reply);
        } else if (opcode_ == op_close) {
            // Echo the status code, as the closing handshake asks.
            append_frame(op_close, reinterpret_cast<const char*>(control_.data()),
                         std::min<size_t>(control_.size(), 2), reply);
            // Makes later calls take nothing, and any bytes after the close frame are left unread.
            error_ = "closed";
            return status::closed;
        }
    }
    return status::more;
}

void websocket_frame(const char* data, size_t size, std::vector<char>& out) {
    append_frame(op_binary, data, size, out);
}

}  // namespace fbmirror
