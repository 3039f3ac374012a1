// What the library sends a viewer, cut into whole messages by the relay: where each update ends,
// so that one encoding of an update can go to a group of viewers (service/viewer_groups), and the
// relay's own marks, which the library's thread writes into the stream between two updates and
// the viewer never sees. The only change made to the bytes: Tight's compression-control byte can
// be told to reset a zlib stream the viewer's decoder holds, where the encoder behind it started
// that stream anew (a viewer that moves between two encoders).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fbmirror {

// What the parse needs of a pixel format: the bytes of a pixel, and whether Tight packs it in 3.
struct stream_format {
    int bytes_per_pixel = 2;
    bool tight_24 = false;
};

// The format of RFB's 16-byte PIXEL_FORMAT, as the encoders write it.
stream_format stream_format_of(const uint8_t* pixel_format);

// A mark: a ServerCutText that the library never sends on its own (it has nothing to copy),
// with this text after the prefix.
inline constexpr char mark_prefix[] = "\x01" "fbmirror:";
std::string mark_message(const std::string& text);

class server_stream {
public:
    struct event {
        enum class kind {
            update_end,  // a FramebufferUpdate ended at `at`
            other_end,   // any other message of the library's ended at `at`
            mark,        // a mark, `text`, taken out: its bytes are not in what advance() kept
        };
        kind what;
        size_t at = 0;  // in the bytes advance() kept, counted from the start of that call's data
        std::string text;
    };

    // `server_init`: the stream begins with the ServerInit of the handshake.
    explicit server_stream(bool server_init = false, stream_format format = {})
        : format_(format), state_(server_init ? state::server_init : state::message) {}

    // Takes as much of `data` as forms whole parts of messages, rewriting it in place where a
    // stream is to be reset, and takes a mark out of it (stopping after one, so that what it says
    // applies to what follows). Sets `kept` to the bytes kept at the front of `data` (final: they
    // may go on) and `used` to the bytes of `data` taken; the rest must come again, with more
    // after it. False when the stream cannot be read (an encoding or message this parse does not
    // know): nothing can be said of it from there on.
    bool advance(uint8_t* data, size_t size, size_t& used, size_t& kept, std::vector<event>& events);

    // The screen's size, as the ServerInit and the size changes since said it.
    uint16_t width() const { return width_; }
    uint16_t height() const { return height_; }

    // The pixel format of the updates from here on.
    void set_format(stream_format format) { format_ = format; }
    // The encoder behind the stream has started all its zlib streams anew: the viewer's decoder
    // is told to reset each at its next use.
    void reset_zlib_streams() { reset_.fill(true); }
    // Between two messages.
    bool at_boundary() const { return state_ == state::message; }
    bool failed() const { return state_ == state::failed; }

private:
    enum class state { server_init, message, rect, tight, hextile, skip, failed };
    // What follows a unit and its payload.
    enum class next { other_end, rect_end, tile };

    // Each reads the head of a unit at `p` and returns its length (0: more bytes are needed, or
    // the stream failed), having said what follows it with then().
    size_t server_init(const uint8_t* p, size_t n);
    size_t message_head(const uint8_t* p, size_t n);
    size_t rect_head(const uint8_t* p, size_t n);
    size_t tight_head(uint8_t* p, size_t n);
    size_t hextile_tile(const uint8_t* p, size_t n);
    // `payload` bytes follow the unit, then `what`.
    void then(uint64_t payload, next what);
    void follow(next what);
    void rect_done();
    size_t fail() {
        state_ = state::failed;
        return 0;
    }

    stream_format format_;
    state state_;
    uint16_t width_ = 0, height_ = 0;
    uint64_t skip_ = 0;  // payload bytes still to pass over
    next after_skip_ = next::other_end;
    // A message ended with the last unit: the event to say, and a mark read.
    bool ended_ = false;
    event::kind ended_kind_ = event::kind::other_end;
    bool mark_ = false;
    std::string mark_text_;
    // The update being read.
    uint32_t rects_left_ = 0;
    bool until_last_rect_ = false;
    // The rectangle being read.
    uint16_t w_ = 0, h_ = 0;
    int32_t encoding_ = 0;
    uint32_t tiles_ = 0, tile_index_ = 0;
    std::array<bool, 4> reset_{};
};

}  // namespace fbmirror
