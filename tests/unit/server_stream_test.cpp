// What the relay reads of the library's stream to a viewer: where each update ends, the marks
// taken out, and Tight's streams told to reset. The bytes are the library's own: its encoders
// write updates of a picture with flat, two-colour, few-colour and noisy parts, for each
// encoding and pixel format, and the parse must find each update's end exactly, in any chunks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <rfb/rfb.h>
// The library's region header lacks the C linkage its main header declares.
extern "C" {
#include <rfb/rfbregion.h>
}

#include "service/server_stream.hpp"
#include "service/sharing.hpp"

namespace fbmirror {
namespace {

using bytes = std::vector<uint8_t>;

constexpr int width = 96;
constexpr int height = 64;

void put16(bytes& b, int v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(bytes& b, uint32_t v) {
    put16(b, static_cast<int>(v >> 16));
    put16(b, static_cast<int>(v & 0xffff));
}

struct format_case {
    const char* name;
    uint8_t bpp, depth;
    uint16_t red_max, green_max, blue_max;
    uint8_t red_shift, green_shift, blue_shift;
};

bytes pixel_format_bytes(const format_case& f) {
    bytes b = {f.bpp, f.depth, 0, 1};
    put16(b, f.red_max);
    put16(b, f.green_max);
    put16(b, f.blue_max);
    b.insert(b.end(), {f.red_shift, f.green_shift, f.blue_shift, 0, 0, 0});
    return b;
}

// The library's bytes for a client of `format` and `encodings` (most preferred first): the
// first update of the whole screen (with the pseudo-rectangles the list asks for), then `more`
// updates of parts of it.
class library_stream {
public:
    library_stream(const format_case& format, const std::vector<uint32_t>& encodings) {
        screen_ = rfbGetScreen(nullptr, nullptr, width, height, 5, 3, 2);
        screen_->frameBuffer = reinterpret_cast<char*>(frame_.data());
        screen_->cursor = nullptr;
        draw(1);
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ours_ = pair[0];
        const char version[] = "RFB 003.008\n";
        EXPECT_EQ(::write(ours_, version, 12), 12);
        client_ = rfbNewClient(screen_, pair[1]);
        char said[12];
        rfbReadExact(client_, said, 12);
        client_->state = rfbClientRec::RFB_NORMAL;
        take_greeting();
        bytes messages = {0, 0, 0, 0};
        const bytes f = pixel_format_bytes(format);
        messages.insert(messages.end(), f.begin(), f.end());
        messages.insert(messages.end(), {2, 0});
        put16(messages, static_cast<int>(encodings.size()));
        for (uint32_t e : encodings) put32(messages, e);
        send(messages);
        rfbProcessClientMessage(client_);  // SetPixelFormat
        rfbProcessClientMessage(client_);  // SetEncodings
    }
    ~library_stream() {
        rfbCloseClient(client_);
        rfbClientConnectionGone(client_);
        rfbScreenCleanup(screen_);
        ::close(ours_);
    }

    // One update of `x, y, w, h` after the picture changed there: its bytes.
    bytes update(int seed, int x, int y, int w, int h) {
        draw(seed);
        rfbMarkRectAsModified(screen_, x, y, x + w, y + h);
        bytes request = {3, 1};
        put16(request, 0);
        put16(request, 0);
        put16(request, width);
        put16(request, height);
        send(request);
        rfbProcessClientMessage(client_);
        sraRegionPtr region = sraRgnCreateRgn(client_->modifiedRegion);
        rfbSendFramebufferUpdate(client_, region);
        sraRgnDestroy(region);
        return take();
    }

private:
    void send(const bytes& b) { ASSERT_EQ(::write(ours_, b.data(), b.size()), ssize_t(b.size())); }

    bytes take() {
        bytes out;
        uint8_t chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(ours_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) break;
            out.insert(out.end(), chunk, chunk + n);
        }
        return out;
    }
    void take_greeting() { take(); }

    // Flat (with boxes), striped, few-coloured and noisy quarters.
    void draw(int seed) {
        std::mt19937 random(static_cast<unsigned>(seed));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                uint16_t& p = frame_[static_cast<size_t>(y * width + x)];
                if (x < width / 2 && y < height / 2) {
                    // Flat, with a box in it: a tile of a background and a subrectangle.
                    const bool box = x % 16 > 4 && x % 16 < 9 && y % 16 > 2 && y % 16 < 12;
                    p = static_cast<uint16_t>(box ? 0x03e0 : 0x1f * seed);
                } else if (y < height / 2) {
                    p = (x / 3 + y) % 2 ? 0x7fff : 0x001f;
                } else if (x < width / 2) {
                    p = static_cast<uint16_t>((random() % 5) * 0x0c63);
                } else {
                    p = static_cast<uint16_t>(random() & 0x7fff);
                }
            }
        }
    }

    std::vector<uint16_t> frame_ = std::vector<uint16_t>(width * height);
    rfbScreenInfoPtr screen_ = nullptr;
    rfbClientPtr client_ = nullptr;
    int ours_ = -1;
};

struct parsed {
    bool ok = true;
    bytes kept;
    std::vector<size_t> update_ends;
    std::vector<std::string> marks;
};

// Feeds `stream` to a parse in chunks of random sizes, as the relay reads it.
parsed parse_in_chunks(server_stream& parse, const bytes& stream, unsigned seed) {
    parsed out;
    std::mt19937 random(seed);
    bytes pending;
    size_t at = 0;
    while (at < stream.size() && out.ok) {
        const size_t n = std::min<size_t>(stream.size() - at, 1 + random() % 700);
        pending.insert(pending.end(), stream.begin() + at, stream.begin() + at + n);
        at += n;
        for (;;) {
            size_t used = 0, kept = 0;
            std::vector<server_stream::event> events;
            out.ok = parse.advance(pending.data(), pending.size(), used, kept, events);
            for (const auto& e : events) {
                if (e.what == server_stream::event::kind::update_end) {
                    out.update_ends.push_back(out.kept.size() + e.at);
                } else if (e.what == server_stream::event::kind::mark) {
                    out.marks.push_back(e.text);
                }
            }
            out.kept.insert(out.kept.end(), pending.begin(), pending.begin() + kept);
            pending.erase(pending.begin(), pending.begin() + used);
            if (!out.ok || used == 0 || pending.empty()) break;
        }
    }
    out.ok = out.ok && pending.empty();
    return out;
}

const format_case formats[] = {
    {"888", 32, 24, 255, 255, 255, 16, 8, 0},
    {"565", 16, 16, 31, 63, 31, 11, 5, 0},
    {"332", 8, 8, 7, 7, 3, 5, 2, 0},
};

struct encoding_case {
    const char* name;
    std::vector<uint32_t> encodings;
};

// Each encoding first, with the pseudo-encodings a viewer may ask for besides.
const std::vector<uint32_t> pseudo = {0xffffff20, 0xffffff21, 0xfffffecc, 0xfffe0000,
                                      0xfffe0001, 0xfffe0002, 0xfffe0003, 0xffffff18};
const encoding_case encoders[] = {
    {"raw", {0}},           {"hextile", {5}}, {"rre", {2}},   {"corre", {4}},
    {"zlib", {6}},          {"tight", {7}},   {"zrle", {16}}, {"ultra", {9}},
    {"tight_jpeg", {7, 0xffffffe5, 0xffffff03}},
};

TEST(ServerStream, FindsTheEndOfEveryUpdateOfEveryEncoderInAnyChunks) {
    for (const format_case& f : formats) {
        for (const encoding_case& e : encoders) {
            SCOPED_TRACE(std::string(f.name) + " " + e.name);
            std::vector<uint32_t> list = e.encodings;
            list.insert(list.end(), pseudo.begin(), pseudo.end());
            library_stream library(f, list);
            bytes stream;
            std::vector<size_t> ends;
            const int areas[][4] = {{0, 0, width, height}, {40, 10, 50, 40}, {3, 30, 1, 1}};
            for (int i = 0; i < 3; ++i) {
                const bytes u = library.update(2 + i, areas[i][0], areas[i][1], areas[i][2],
                                               areas[i][3]);
                stream.insert(stream.end(), u.begin(), u.end());
                ends.push_back(stream.size());
            }
            // A mark between two updates, as the library's thread writes one.
            const std::string mark = mark_message("format=4,24");
            stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(ends[0]), mark.begin(),
                          mark.end());
            for (unsigned seed = 1; seed <= 3; ++seed) {
                server_stream parse;
                parse.set_format(stream_format_of(pixel_format_bytes(f).data()));
                const parsed p = parse_in_chunks(parse, stream, seed);
                ASSERT_TRUE(p.ok);
                EXPECT_EQ(p.update_ends, ends);
                EXPECT_EQ(p.marks, std::vector<std::string>{"format=4,24"});
                bytes without_mark = stream;
                without_mark.erase(without_mark.begin() + static_cast<std::ptrdiff_t>(ends[0]),
                                   without_mark.begin() +
                                       static_cast<std::ptrdiff_t>(ends[0] + mark.size()));
                EXPECT_EQ(p.kept, without_mark);
            }
        }
    }
}

// After a reset, the first rectangle of each zlib stream the encoder uses tells the decoder to
// reset that stream, and nothing else in the bytes changes.
TEST(ServerStream, TellsTheDecoderToResetEachStreamAtItsNextUse) {
    library_stream library(formats[0], {7});
    const bytes first = library.update(2, 0, 0, width, height);
    const bytes second = library.update(3, 0, 0, width, height);
    server_stream parse;
    parse.set_format(stream_format_of(pixel_format_bytes(formats[0]).data()));
    parse_in_chunks(parse, first, 1);
    parse.reset_zlib_streams();
    const parsed p = parse_in_chunks(parse, second, 2);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.kept.size(), second.size());
    int changed = 0;
    for (size_t i = 0; i < second.size(); ++i) {
        if (p.kept[i] == second[i]) continue;
        ++changed;
        // Only the low bits of a compression-control byte of basic compression.
        EXPECT_EQ(p.kept[i] & 0xf0, second[i] & 0xf0);
        EXPECT_EQ(second[i] & 0x0f, 0);
        EXPECT_LT(second[i] >> 4, 8);
    }
    EXPECT_GE(changed, 1);
    EXPECT_LE(changed, 4);
}

TEST(ServerStream, RefusesWhatItCannotRead) {
    server_stream parse;
    bytes unknown = {0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0x12, 0x34, 0x56, 0x78};
    size_t used = 0, kept = 0;
    std::vector<server_stream::event> events;
    EXPECT_FALSE(parse.advance(unknown.data(), unknown.size(), used, kept, events));
    EXPECT_TRUE(parse.failed());
}

// Which viewers share: the same pixels and the same encoder, whatever else their lists hold;
// never one whose zlib stream runs on or whose format is colour-mapped.
TEST(ShareKey, GroupsOnlyViewersWhoseUpdatesAreTheSameBytes) {
    auto list = [](std::vector<uint32_t> values) {
        bytes b = {2, 0};
        put16(b, static_cast<int>(values.size()));
        for (uint32_t e : values) put32(b, e);
        return b;
    };
    const bytes f888 = pixel_format_bytes(formats[0]);
    const bytes f565 = pixel_format_bytes(formats[1]);
    const auto tight_jpeg = share_key_of(f888, list({7, 16, 0, 0xffffffe5, 0xffffff03}));
    ASSERT_TRUE(tight_jpeg);
    // The same with a cursor encoding and others it would never be sent.
    const auto with_cursor =
        share_key_of(f888, list({1, 7, 5, 0xffffff11, 0xffffffe5, 0xffffff03}));
    ASSERT_TRUE(with_cursor);
    EXPECT_EQ(tight_jpeg->key, with_cursor->key);
    // Another quality, another format: other bytes.
    EXPECT_NE(tight_jpeg->key, share_key_of(f888, list({7, 0xffffffe8, 0xffffff03}))->key);
    EXPECT_NE(tight_jpeg->key, share_key_of(f565, list({7, 0xffffffe5, 0xffffff03}))->key);
    EXPECT_FALSE(share_key_of(f888, list({16, 7})));  // ZRLE first
    EXPECT_FALSE(share_key_of(f888, list({6})));      // Zlib
    bytes mapped = f888;
    mapped[3] = 0;  // colour map
    EXPECT_FALSE(share_key_of(mapped, list({7})));
    EXPECT_TRUE(share_key_of({}, list({0})));  // the server's own format, raw
}

}  // namespace
}  // namespace fbmirror
