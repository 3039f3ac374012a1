// Viewers that ask for the same thing share one encoding of each update: the library encodes it
// once, for a client of the relay's own (the group's leader), and the relay sends those bytes to
// every viewer of the group (service/relay.cpp). Here: which viewers may share, and what the
// leader asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fbmirror {

struct share_key {
    // Equal for viewers whose updates the library would encode to the same bytes.
    std::string key;
    // What the leader sends the library first: the viewer's SetPixelFormat (when it sent one)
    // and a SetEncodings of what decides the bytes of an update.
    std::vector<uint8_t> leader_messages;
};

// The key of a viewer whose pixel format is `format` (the 16 bytes of a SetPixelFormat; empty: the
// server's own) and whose SetEncodings, as the library has it, is `set_encodings`. None when it
// cannot share: an encoding whose zlib stream runs on from update to update with no way to tell
// a viewer's decoder to start anew (Zlib, ZRLE, ZYWRLE), one the relay does not read, or a
// colour-mapped format.
std::optional<share_key> share_key_of(const std::vector<uint8_t>& format,
                                      const std::vector<uint8_t>& set_encodings);

// A FramebufferUpdateRequest (10 bytes).
struct update_request {
    bool incremental = false;
    uint16_t x = 0, y = 0, w = 0, h = 0;
};
update_request read_update_request(const uint8_t* message);
std::vector<uint8_t> update_request_message(const update_request& request);

}  // namespace fbmirror
