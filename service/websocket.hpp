// WebSocket (RFC 6455) as browsers' viewers speak it on the service's own port: the upgrade
// request and its answer, and the frames each way. The relay unwraps a browser's stream here, so
// the library only ever sees plain RFB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fbmirror {

// The head of an HTTP request, up to and including its blank line, is at most this long.
inline constexpr size_t websocket_request_limit = 8192;

// The answer to a browser's upgrade request: the 101 response to send, or the reason to refuse.
struct websocket_upgrade {
    std::string response;
    std::string refusal;
};

// `head` is the request up to and including "\r\n\r\n".
websocket_upgrade answer_upgrade(const std::string& head);

// Unwraps the frames a browser sends: masked, maybe fragmented, with pings and a close among them.
class websocket_decoder {
public:
    enum class status { more, closed, failed };

    // Takes `size` bytes; the payload of data frames is appended to `payload`, and what must be
    // sent back (a pong, the closing frame) to `reply`. After `closed` or `failed` nothing more
    // is taken; `failed` comes with error().
    status feed(const uint8_t* data, size_t size, std::vector<uint8_t>& payload,
                std::vector<char>& reply);
    const std::string& error() const { return error_; }

private:
    status fail(std::string why);

    std::vector<uint8_t> header_;  // of the frame being read, until it is whole
    uint64_t payload_left_ = 0;    // of the frame being read, once its header is whole
    uint8_t mask_[4] = {};
    size_t mask_at_ = 0;
    uint8_t opcode_ = 0;
    bool in_header_ = true;
    std::vector<uint8_t> control_;  // the payload of a ping or close being read
    std::string error_;
};

// Appends one unmasked binary frame holding `size` bytes to `out`.
void websocket_frame(const char* data, size_t size, std::vector<char>& out);

}  // namespace fbmirror
