/*
 * Follows the RFB stream the library sends to a viewer, without decoding it, to find where
 * messages and updates end. The advance loop hands the bytes at hand to the parser for the current
 * state, which reads one head and, through then() and follow(), sets how much payload to pass over
 * and what comes after it. Marks are cut out of the bytes and reported as events; tight rectangles
 * may have a reset bit set in their control byte. State lasts between calls, so the stream must be
 * fed in order and whatever was not used offered again with more behind it.
 */
#include "service/server_stream.hpp"

#include <algorithm>
#include <cstring>

namespace fbmirror {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more would not
// fit when shifted by 24.
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// RFB's encodings, as the library numbers them.
enum : int32_t {
    raw = 0,
    copy_rect = 1,
    rre = 2,
    corre = 4,
    hextile = 5,
    zlib = 6,
    tight = 7,
    ultra = 9,
    zrle = 16,
    zywrle = 17,
    tight_png = -260,
    rich_cursor = -239,
    x_cursor = -240,
    pointer_pos = -232,
    last_rect = -224,
    new_fb_size = -223,
    keyboard_led_state = -131072,  // 0xfffe0000, and the next three
    supported_messages = -131071,
    supported_encodings = -131070,
    server_identity = -131069,
    ext_desktop_size = -308,
};

// The longest mark read whole; a longer cut text is not one.
constexpr uint32_t longest_mark = 256;

// Tight's compact length: 1 to 3 bytes, 7 bits each. 0 when more bytes are needed.
size_t compact_length(const uint8_t* p, size_t n, uint32_t& length) {
    length = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (i >= n) return 0;
        const uint32_t bits = i < 2 ? (p[i] & 0x7fu) : p[i];
        length |= bits << (7 * i);
        if (i == 2 || (p[i] & 0x80) == 0) return i + 1;
    }
    return 0;
}

}  // namespace

// `f` is RFB's 16-byte pixel format: bits per pixel, depth, two flags, then the three channel
// maxima as 16-bit numbers from byte 4. A wrong size here puts every later pixel payload out of
// step.
stream_format stream_format_of(const uint8_t* f) {
    stream_format format;
    format.bytes_per_pixel = f[0] / 8;
    // The library packs a pixel in 3 bytes for any 24-bit depth of 8-bit channels.
    format.tight_24 = f[1] == 24 && be16(f + 4) == 255 && be16(f + 6) == 255 && be16(f + 8) == 255;
    return format;
}

// Builds what message_head() recognises: type, three bytes of padding, a big-endian length, then
// prefix and text. Prefix and text together must stay within longest_mark, or the message passes
// on to the viewer as ordinary cut text.
std::string mark_message(const std::string& text) {
    const std::string body = mark_prefix + text;
    std::string message(8, '\0');
    message[0] = 3;  // ServerCutText
    const auto length = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) message[4 + i] = static_cast<char>(length >> (24 - 8 * i));
    return message + body;
}

// Works in place: on return the first `kept` bytes of `data` are to go on, and the first `used`
// are done with. Event offsets count in the kept bytes. The caller's buffer must have room for the
// longest head, since a head is taken only whole: with 4-byte pixels a hextile tile of 255
// coloured subrectangles takes 1 + 4 + 4 + 1 + 255 * 6 = 1540 bytes.
bool server_stream::advance(uint8_t* data, size_t size, size_t& used, size_t& kept,
                            std::vector<event>& events) {
    size_t in = 0, out = 0;
    auto keep = [&](size_t n) {
        if (out != in) std::memmove(data + out, data + in, n);
        out += n;
        in += n;
    };
    while (state_ != state::failed) {
        if (state_ == state::skip) {
            // Payload is passed on as it comes, so a rectangle larger than the buffer is never
            // held back; `skip_` carries the rest over to the next call.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(skip_, size - in));
            keep(n);
            skip_ -= n;
            if (skip_ > 0) break;
            follow(after_skip_);
        } else {
            if (in == size) break;
            size_t unit = 0;
            switch (state_) {
                case state::server_init: unit = server_init(data + in, size - in); break;
                case state::message: unit = message_head(data + in, size - in); break;
                case state::rect: unit = rect_head(data + in, size - in); break;
                case state::tight: unit = tight_head(data + in, size - in); break;
                case state::hextile: unit = hextile_tile(data + in, size - in); break;
                default: break;
            }
            // The head is not all here yet. Nothing was consumed, and the same state parses it
            // again from its first byte next time.
            if (unit == 0) break;
            if (mark_) {
                in += unit;  // taken out
                mark_ = false;
                events.push_back({event::kind::mark, out, std::move(mark_text_)});
                mark_text_.clear();
                // Stops right at the mark, so the caller can act on it before later bytes are
                // looked at. Input may remain: a 20-byte mark at the front of 500 bytes gives
                // `used` 20 and `kept` 0, and the caller must call again for the other 480.
                break;
            }
            keep(unit);
        }
        // Checked after the bytes are kept, so the offset lies just past the last byte of the
        // message or update.
        if (ended_) {
            ended_ = false;
            events.push_back({ended_kind_, out, {}});
        }
    }
    used = in;
    kept = out;
    return state_ != state::failed;
}

// Called while the head is still being parsed: `payload` counts only the bytes after the head,
// which advance() keeps first.
void server_stream::then(uint64_t payload, next what) {
    if (payload == 0) {
        follow(what);
        return;
    }
    skip_ = payload;
    after_skip_ = what;
    state_ = state::skip;
}

void server_stream::follow(next what) {
    switch (what) {
        case next::other_end:
            state_ = state::message;
            ended_ = true;
            ended_kind_ = event::kind::other_end;
            break;
        case next::rect_end:
            rect_done();
            break;
        case next::tile:
            state_ = state::hextile;
            // Comes after the state is set because rect_done() replaces it. A rectangle of no
            // width or height has no tiles and ends here, which also keeps hextile_tile() from
            // dividing by zero tiles across.
            if (tile_index_ >= tiles_) rect_done();
            break;
    }
}

void server_stream::rect_done() {
    // While a LastRect is awaited the count is left alone; otherwise it drops before the test, so
    // an update of one rectangle ends after that one.
    if (until_last_rect_ || --rects_left_ > 0) {
        state_ = state::rect;
        return;
    }
    state_ = state::message;
    ended_ = true;
    ended_kind_ = event::kind::update_end;
}

size_t server_stream::server_init(const uint8_t* p, size_t n) {
    if (n < 24) return 0;
    // After the two sizes come 16 bytes of pixel format, not read here, and the name's length at
    // byte 20.
    width_ = be16(p);
    height_ = be16(p + 2);
    then(be32(p + 20), next::other_end);  // the desktop's name
    return 24;
}

size_t server_stream::message_head(const uint8_t* p, size_t n) {
    switch (p[0]) {
        case 0: {  // FramebufferUpdate
            if (n < 4) return 0;
            const uint16_t rects = be16(p + 2);
            // With LastRect the library says 0xffff and ends the update with a LastRect.
            until_last_rect_ = rects == 0xffff;
            rects_left_ = rects;
            // Must not enter the rect state, or the next message would be read as a rectangle's
            // head.
            if (rects == 0) {
                state_ = state::message;
                ended_ = true;
                ended_kind_ = event::kind::update_end;
            } else {
                state_ = state::rect;
            }
            return 4;
        }
        case 1:  // SetColourMapEntries
            if (n < 6) return 0;
            then(uint64_t{be16(p + 4)} * 6, next::other_end);
            return 6;
        case 2:    // Bell
        case 150:  // EndOfContinuousUpdates
            follow(next::other_end);
            return 1;
        case 3: {  // ServerCutText
            if (n < 8) return 0;
            uint32_t length = be32(p + 4);
            if (length & 0x80000000u) length = ~length + 1;  // extended clipboard's form
            const size_t prefix = sizeof mark_prefix - 1;
            if (length <= longest_mark && length >= prefix) {
                // A possible mark is awaited whole, since its prefix can't be judged from part of
                // it. Any other cut text needs only its 8-byte head.
                if (n < 8 + length) return 0;
                if (std::memcmp(p + 8, mark_prefix, prefix) == 0) {
                    mark_ = true;
                    mark_text_.assign(reinterpret_cast<const char*>(p + 8 + prefix),
                                      length - prefix);
                    state_ = state::message;
                    return 8 + length;
                }
            }
            then(length, next::other_end);
            return 8;
        }
        default:
            return fail();
    }
}

size_t server_stream::rect_head(const uint8_t* p, size_t n) {
    if (n < 12) return 0;
    w_ = be16(p + 4);
    h_ = be16(p + 6);
    encoding_ = static_cast<int32_t>(be32(p + 8));
    // Sizes are reckoned in 64 bits: 65535 by 65535 pixels of 4 bytes would overflow 32.
    const uint64_t bpp = static_cast<uint64_t>(format_.bytes_per_pixel);
    const uint64_t pixels = uint64_t{w_} * h_;
    switch (encoding_) {
        case raw:
            then(pixels * bpp, next::rect_end);
            return 12;
        case copy_rect:
            then(4, next::rect_end);
            return 12;
        case rre:
        case corre:
            if (n < 16) return 0;
            // A background pixel, then for each subrectangle a pixel and its place, in 16-bit
            // numbers for RRE and single bytes for CoRRE. Ten of them with 4-byte pixels make 4 +
            // 10 * 12 = 124 bytes, or 84 for CoRRE.
            then(bpp + uint64_t{be32(p + 12)} * (bpp + (encoding_ == rre ? 8 : 4)),
                 next::rect_end);
            return 16;
        case hextile:
            tiles_ = ((uint32_t{w_} + 15) / 16) * ((uint32_t{h_} + 15) / 16);
            tile_index_ = 0;
            follow(next::tile);
            return 12;
        case zlib:
        case ultra:
        case zrle:
        case zywrle:
            if (n < 16) return 0;
            then(be32(p + 12), next::rect_end);
            return 16;
        case tight:
        case tight_png:
            state_ = state::tight;
            return 12;
        case last_rect:
            until_last_rect_ = false;
            state_ = state::message;
            ended_ = true;
            ended_kind_ = event::kind::update_end;
            return 12;
        case new_fb_size:
            width_ = w_;
            height_ = h_;
            follow(next::rect_end);
            return 12;
        case pointer_pos:
        case keyboard_led_state:
            follow(next::rect_end);
            return 12;
        case ext_desktop_size:
            if (n < 16) return 0;
            width_ = w_;
            height_ = h_;
            then(uint64_t{p[12]} * 16, next::rect_end);
            return 16;
        case rich_cursor:
            then(pixels * bpp + uint64_t{(w_ + 7u) / 8} * h_, next::rect_end);
            return 12;
        case x_cursor:
            // Two colours of 3 bytes, then two bitmaps with rows padded to whole bytes: 10 by 10
            // gives 6 + 2 * 2 * 10 = 46. An empty cursor has neither.
            then(pixels > 0 ? 6 + 2 * uint64_t{(w_ + 7u) / 8} * h_ : 0, next::rect_end);
            return 12;
        case supported_messages:
        case supported_encodings:
        case server_identity:
            // These put the byte count of their payload in the width field.
            then(w_, next::rect_end);
            return 12;
        default:
            return fail();
    }
}

size_t server_stream::tight_head(uint8_t* p, size_t n) {
    const size_t pixel = format_.tight_24 ? 3 : static_cast<size_t>(format_.bytes_per_pixel);
    const int control = p[0] >> 4;
    uint32_t length = 0;
    if (control == 8) {  // fill: one pixel
        if (n < 1 + pixel) return 0;
        follow(next::rect_end);
        return 1 + pixel;
    }
    if (control == 9 || (control == 10 && encoding_ == tight_png)) {  // JPEG, PNG
        const size_t c = compact_length(p + 1, n - 1, length);
        if (c == 0) return 0;
        then(length, next::rect_end);
        return 1 + c;
    }
    // Basic compression, through zlib stream `control & 3`, or (0xA: "no zlib", at compression
    // level 0) sent as it is.
    const bool no_zlib = (control & ~4) == 10;
    // With fill, JPEG and PNG dealt with above, only 10 and 14 are valid with the high bit set; 14
    // adds a filter byte.
    if ((control & 8) && !no_zlib) return fail();
    size_t at = 1;
    int filter = 0;
    int colours = 0;
    if (control & 4) {
        if (n < at + 1) return 0;
        filter = p[at++];
        if (filter == 1) {
            if (n < at + 1) return 0;
            colours = p[at++] + 1;
            at += static_cast<size_t>(colours) * pixel;
        } else if (filter > 2) {
            return fail();
        }
    }
    // A palette of two takes one bit a pixel, rows padded to bytes, and other palettes one byte a
    // pixel. A 20 by 3 rectangle in two colours is 3 * 3 = 9 bytes, under 12, so it carries no
    // length.
    const uint64_t data = filter == 1 ? (colours == 2 ? uint64_t{(w_ + 7u) / 8} * h_
                                                      : uint64_t{w_} * h_)
                                      : uint64_t{w_} * h_ * pixel;
    if (data < 12) {  // too small to compress: as it is, with no length
        if (n < at) return 0;
        then(data, next::rect_end);
        return at;
    }
    if (n < at) return 0;
    const size_t c = compact_length(p + at, n - at, length);
    if (c == 0) return 0;
    const int stream = control & 3;
    // Tells the viewer to restart this zlib stream before inflating, once for each flag set. It
    // waits until the head is complete, and until a rectangle really uses the stream: for stream
    // 2, control byte 0x60 becomes 0x64.
    if (!no_zlib && reset_[static_cast<size_t>(stream)]) {
        p[0] = static_cast<uint8_t>(p[0] | (1u << stream));
        reset_[static_cast<size_t>(stream)] = false;
    }
    then(length, next::rect_end);
    return at + c;
}

size_t server_stream::hextile_tile(const uint8_t* p, size_t n) {
    const uint32_t across = (uint32_t{w_} + 15) / 16;
    const uint32_t tx = tile_index_ % across, ty = tile_index_ / across;
    // Tiles at the right and bottom edges are cut short: at width 20 the second tile is 4 wide.
    const uint64_t tw = std::min<uint32_t>(16, w_ - tx * 16);
    const uint64_t th = std::min<uint32_t>(16, h_ - ty * 16);
    const size_t bpp = static_cast<size_t>(format_.bytes_per_pixel);
    const uint8_t sub = p[0];
    // A raw tile has no other fields, whatever the remaining bits say.
    if (sub & 1) {  // raw
        ++tile_index_;
        then(tw * th * bpp, next::tile);
        return 1;
    }
    size_t at = 1;
    if (sub & 2) at += bpp;  // background
    if (sub & 4) at += bpp;  // foreground
    if (sub & 8) {
        if (n < at + 1) return 0;
        const size_t count = p[at++];
        // Each subrectangle is 2 bytes of place and size, after its own pixel if bit 16 is set.
        at += count * ((sub & 16 ? bpp : 0) + 2);
    }
    if (n < at) return 0;
    // Counted only once the tile is complete, and before follow(), which compares the index with
    // the number of tiles.
    ++tile_index_;
    follow(next::tile);
    return at;
}

}  // namespace fbmirror
