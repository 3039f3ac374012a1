// What the relay makes of the bytes a viewer sends: WebSocket unwrapped, the stream cut into whole
// messages, unusable ones refused, password guessing braked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/client_stream.hpp"
#include "service/login_brake.hpp"
#include "service/options.hpp"
#include "service/relay.hpp"
#include "service/websocket.hpp"

namespace fbmirror {
namespace {

using bytes = std::vector<uint8_t>;
using action = message_cut::action;

// Takes ints so that a test can write 0xff or `max >> 8` without a cast; the cast in the loop
// keeps the low eight bits of each.
bytes of(std::initializer_list<int> values) {
    bytes out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Copies just the characters, with no terminating zero, so the version line "RFB 003.008\n" is
// exactly 12 bytes.
bytes text(const std::string& s) {
    return bytes(s.begin(), s.end());
}

// A SetPixelFormat message: bits per pixel, true colour, maxima and shifts.
bytes pixel_format(int bits, bool true_colour, int max, int r, int g, int b) {
    // Twenty bytes: type 0 and three of padding, the bits per pixel repeated as the depth, the
    // big-endian flag at 0, true colour, three 16-bit maxima high byte first, three shifts, three
    // of padding. A maximum of 255 goes out as 0, 0xff. All channels share one maximum, so a 3-3-2
    // format has to be spelled out by hand.
    return of(
        {0,        0,          0,        0,          bits,     bits,       0, true_colour ? 1 : 0,
         max >> 8, max & 0xff, max >> 8, max & 0xff, max >> 8, max & 0xff, r, g,
         b,        0,          0,        0});
}

// Feeds `stream` everything in `input`, `chunk` bytes at a time as a network might deliver it;
// returns the messages forwarded, one string each, or "refused: REASON" last.
std::vector<std::string> run(client_stream& stream, const bytes& input, size_t chunk) {
    // Between rounds, `pending` holds the bytes not yet cut into a message, and `discarding`
    // counts those of a discarded message that have still to arrive.
    std::vector<std::string> forwarded;
    bytes pending;
    size_t discarding = 0;
    for (size_t at = 0; at < input.size(); at += chunk) {
        pending.insert(pending.end(), input.begin() + static_cast<long>(at),
                       input.begin() + static_cast<long>(std::min(input.size(), at + chunk)));
        // One chunk may complete several messages, so cutting goes on until the stream asks for
        // more bytes or refuses.
        for (;;) {
            // The rest of a discarded message is dropped without asking the stream about it, since
            // its bytes would otherwise be read as the start of a new message. If some is still
            // owed, `pending` is empty and only the next chunk can help.
            if (discarding > 0) {
                const size_t n = std::min(discarding, pending.size());
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));
                discarding -= n;
                if (discarding > 0) break;
                continue;
            }
            // May be called with no bytes at all, after a message ended exactly at the chunk's
            // end; the answer then has to be incomplete, or this loop would not end.
            const message_cut cut = stream.cut(pending.data(), pending.size());
            if (cut.what == action::incomplete) break;
            if (cut.what == action::refuse) {
                // Returning here leaves the refused bytes untaken, so the stream's phase
                // afterwards is the one in which it refused.
                forwarded.push_back("refused: " + cut.reason);
                return forwarded;
            }
            // A discard can be announced from the header, before the whole message is here, so its
            // length may exceed what is pending. A forwarded message is expected to be complete;
            // if it were not, the size comparison in the handshake test would show it.
            const size_t n = std::min(cut.length, pending.size());
            // `cut` judges the bytes and `take` tells the stream that they are consumed, so it has
            // to come before the erase, while they are still at the front of `pending`.
            stream.take(pending.data(), n);
            if (cut.what == action::forward) {
                forwarded.emplace_back(pending.begin(), pending.begin() + static_cast<long>(n));
            } else {
                // With 9 bytes pending of a 13-byte cut text, n is 9 and 4 are left to drop from
                // later chunks.
                discarding = cut.length - n;
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));
        }
    }
    return forwarded;
}

// In `forwarded_sizes` a 0 stands for a refusal, which can only be the last entry because `run`
// stops there.
struct handshake_case {
    const char* name;
    bool password;
    bytes input;
    std::vector<size_t> forwarded_sizes;  // the messages the library gets, in order
    client_phase ends_in;
};

class Handshake : public testing::TestWithParam<handshake_case> {};

// Whatever the network's chunking, the library gets each handshake step whole and in order, and
// the stream knows what comes next.
TEST_P(Handshake, ReachesTheLibraryInWholeStepsWhateverTheChunking) {
    const handshake_case& c = GetParam();
    // One byte at a time stops at every possible split, three makes chunks straddle the steps, and
    // 64 delivers each of these inputs at once, the longest being 40 bytes. The stream is new each
    // time, as it carries its phase along.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{64}}) {
        client_stream stream(c.password);
        const std::vector<std::string> got = run(stream, c.input, chunk);
        std::vector<size_t> sizes;
        // Only sizes are compared, so a refusal, whatever its reason, becomes 0; no forwarded step
        // in the table is that short.
        for (const auto& m : got) sizes.push_back(m.rfind("refused", 0) == 0 ? 0 : m.size());
        EXPECT_EQ(sizes, c.forwarded_sizes) << "chunks of " << chunk;
        EXPECT_EQ(stream.phase(), c.ends_in) << "chunks of " << chunk;
    }
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The 16-byte reply to the password challenge. The stream is given no password to check it against
// here, so only its length matters.
const bytes answer(16, 0xAB);
// An incremental request for the 16 by 16 area at the origin: type, flag, then x, y, width and
// height in two bytes each, 10 in all.
const bytes update_request = of({3, 1, 0, 0, 0, 0, 0, 16, 0, 16});

// Under 3.8 the viewer sends its version, its choice of security type, the answer if that is type
// 2, and ClientInit: 12, 1, 16, 1. Under 3.3 it makes no choice, so the answer or ClientInit
// follows the version directly. In wrong_choice the viewer picks type 1, no authentication, though
// a password is required; the version is forwarded, the choice refused, and the phase stays at
// security_choice.
INSTANTIATE_TEST_SUITE_P(
    Versions, Handshake,
    testing::Values(
        handshake_case{"v38_none",
                       false,
                       concat({text("RFB 003.008\n"), of({1}), of({1}), update_request}),
                       {12, 1, 1, 10},
                       client_phase::normal},
        handshake_case{"v38_password",
                       true,
                       concat({text("RFB 003.008\n"), of({2}), answer, of({1}), update_request}),
                       {12, 1, 16, 1, 10},
                       client_phase::normal},
        handshake_case{"v33_password",
                       true,
                       concat({text("RFB 003.003\n"), answer, of({0})}),
                       {12, 16, 1},
                       client_phase::normal},
        handshake_case{"v33_none",
                       false,
                       concat({text("RFB 003.003\n"), of({1})}),
                       {12, 1},
                       client_phase::normal},
        // macOS's viewer sends no ClientInit after choosing no authentication.
        handshake_case{"v3889_none",
                       false,
                       concat({text("RFB 003.889\n"), of({1}), update_request}),
                       {12, 1, 10},
                       client_phase::normal},
        handshake_case{"wrong_choice",
                       true,
                       concat({text("RFB 003.008\n"), of({1})}),
                       {12, 0},
                       client_phase::security_choice},
        handshake_case{
            "not_rfb", false, text("GET / HTTP/1.1\r\n\r\n"), {0}, client_phase::version},
        handshake_case{"rfb_4", false, text("RFB 004.000\n"), {0}, client_phase::version}),
    [](const testing::TestParamInfo<handshake_case>& p) { return std::string(p.param.name); });

struct message_case {
    const char* name;
    bytes message;
    action what;
    size_t length;  // for forward and discard
};

class NormalMessage : public testing::TestWithParam<message_case> {};

// Each message the library could meet is cut at its exact length, or refused before it gets
// there; and no prefix of it is ever taken for a message.
TEST_P(NormalMessage, IsCutAtItsLengthOrRefused) {
    const message_case& c = GetParam();
    client_stream stream(false);
    // Takes the stream through a 3.8 handshake without a password, as message types are only
    // looked at in the normal phase. The assertion after it stops the case if that failed, since
    // the cuts below would then mean nothing.
    run(stream, concat({text("RFB 003.008\n"), of({1}), of({1})}), 64);
    ASSERT_EQ(stream.phase(), client_phase::normal);
    const message_cut cut = stream.cut(c.message.data(), c.message.size());
    EXPECT_EQ(cut.what, c.what) << cut.reason;
    // A refusal has no length worth comparing; the 0 in those rows is a filler.
    if (c.what != action::refuse) {
        EXPECT_EQ(cut.length, c.length);
    }
    // Discards are left out because they may be announced from a prefix, the remainder being
    // skipped as it arrives. The loop starts at an empty prefix, which has to count as incomplete
    // too.
    if (c.what == action::forward) {
        for (size_t prefix = 0; prefix < c.message.size(); ++prefix) {
            EXPECT_EQ(stream.cut(c.message.data(), prefix).what, action::incomplete)
                << "a prefix of " << prefix << " bytes";
        }
    }
}

// Lengths follow from the headers: three encodings make 4 + 3 * 4 = 16 bytes, a cut text of five 8
// + 5 = 13, one screen 8 + 16 = 24. The two "too" rows hold a header alone, claiming 0x4001
// encodings and 0x200000 bytes of text, so they must be refused before any of the body arrives. In
// format_shift_past_pixel a maximum of 255 shifted by 16 needs bits 16 to 23 of a 16-bit pixel,
// while format_16's 31 shifted by 11 ends at bit 15.
INSTANTIATE_TEST_SUITE_P(
    Types, NormalMessage,
    testing::Values(
        message_case{"format_32", pixel_format(32, true, 255, 16, 8, 0), action::forward, 20},
        message_case{"format_16", pixel_format(16, true, 31, 11, 5, 0), action::forward, 20},
        message_case{"format_8_332",
                     of({0, 0, 0, 0, 8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0}),
                     action::forward, 20},
        message_case{"format_8_colour_map", pixel_format(8, false, 0, 0, 0, 0), action::forward,
                     20},
        message_case{"format_0_bits", pixel_format(0, true, 255, 16, 8, 0), action::refuse, 0},
        message_case{"format_1_bit", pixel_format(1, true, 1, 0, 0, 0), action::refuse, 0},
        message_case{"format_24_bits", pixel_format(24, true, 255, 16, 8, 0), action::refuse, 0},
        message_case{"format_64_bits", pixel_format(64, true, 255, 16, 8, 0), action::refuse, 0},
        message_case{"format_colour_map_16", pixel_format(16, false, 0, 0, 0, 0), action::refuse,
                     0},
        message_case{"format_no_channel", pixel_format(32, true, 0, 16, 8, 0), action::refuse, 0},
        message_case{"format_shift_past_pixel", pixel_format(16, true, 255, 16, 8, 0),
                     action::refuse, 0},
        message_case{"encodings_3",
                     of({2, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x21}),
                     action::forward, 16},
        message_case{"encodings_too_many", of({2, 0, 0x40, 0x01}), action::refuse, 0},
        message_case{"update_request", of({3, 0, 0, 0, 0, 0, 0, 0, 0, 0}), action::forward, 10},
        message_case{"key_event", of({4, 1, 0, 0, 0, 0, 0xff, 0x0d}), action::discard, 8},
        message_case{"pointer_event", of({5, 0, 0, 1, 0, 1}), action::discard, 6},
        message_case{"cut_text", of({6, 0, 0, 0, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'}),
                     action::discard, 13},
        message_case{"cut_text_too_long", of({6, 0, 0, 0, 0, 0x20, 0, 0}), action::refuse, 0},
        message_case{"set_scale", of({8, 2, 0, 0}), action::discard, 4},
        message_case{"palm_set_scale", of({15, 2, 0, 0}), action::discard, 4},
        message_case{"xvp", of({250, 0, 1, 2}), action::forward, 4},
        message_case{"set_desktop_size_1",
                     concat({of({251, 0, 4, 0, 2, 0x58, 1, 0}), bytes(16, 0)}), action::forward,
                     24},
        message_case{"fix_colour_map", of({1, 0, 0, 0, 0, 1}), action::refuse, 0},
        message_case{"file_transfer", of({7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), action::refuse, 0},
        message_case{"unknown_type", of({200, 0, 0, 0}), action::refuse, 0}),
    [](const testing::TestParamInfo<message_case>& p) { return std::string(p.param.name); });

// The extended clipboard's lengths have their top bit set, once the viewer announced it.
TEST(ClientStream, ExtendedClipboardLengthsCountOnlyOnceAnnounced) {
    client_stream stream(false);
    run(stream, concat({text("RFB 003.008\n"), of({1}), of({1})}), 64);
    // The length 0xfffffffc is -4 as a signed number, and its magnitude counts the bytes that
    // follow: 8 + 4 = 12. Read as unsigned it would be a text of almost 4 GiB, hence the refusal
    // before the announcement.
    const bytes extended = of({6, 0, 0, 0, 0xff, 0xff, 0xff, 0xfc, 1, 2, 3, 4});
    EXPECT_EQ(stream.cut(extended.data(), extended.size()).what, action::refuse);
    // A SetEncodings message with the single entry 0xC0A1E5CE, the extended clipboard's
    // pseudo-encoding. It is `take` that makes the stream remember it, so the same bytes are
    // judged differently afterwards.
    const bytes announce = of({2, 0, 0, 1, 0xC0, 0xA1, 0xE5, 0xCE});
    stream.take(announce.data(), announce.size());
    const message_cut cut = stream.cut(extended.data(), extended.size());
    EXPECT_EQ(cut.what, action::discard);
    EXPECT_EQ(cut.length, 12u);
}

// --- WebSocket ---

std::string request(const std::string& extra) {
    // `extra` goes in ahead of the blank line that ends the headers, so it must be empty or whole
    // header lines, each with its own CRLF.
    return "GET /websockify HTTP/1.1\r\nHost: device\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n" +
           extra + "\r\n";
}

TEST(WebSocketUpgrade, AnswersWithTheKeysDigestAndTheBinaryProtocol) {
    const websocket_upgrade plain = answer_upgrade(request(""));
    EXPECT_EQ(plain.refusal, "");
    // The example of RFC 6455, section 1.3.
    EXPECT_NE(plain.response.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
              std::string::npos);
    // A server may only name a subprotocol that the client offered, and this request offered none.
    EXPECT_EQ(plain.response.find("Sec-WebSocket-Protocol"), std::string::npos);
    const websocket_upgrade binary =
        answer_upgrade(request("Sec-WebSocket-Protocol: base64, binary\r\n"));
    // Chosen although the client lists base64 first.
    EXPECT_NE(binary.response.find("Sec-WebSocket-Protocol: binary\r\n"), std::string::npos);

    // Offering only base64 is refused, as are a GET without the upgrade headers and a POST.
    EXPECT_NE(answer_upgrade(request("Sec-WebSocket-Protocol: base64\r\n")).refusal, "");
    EXPECT_NE(answer_upgrade("GET / HTTP/1.1\r\nHost: device\r\n\r\n").refusal, "");
    EXPECT_NE(answer_upgrade("POST / HTTP/1.1\r\n\r\n").refusal, "");
}

// A masked client frame of `payload` with `opcode`.
bytes client_frame(uint8_t opcode, const bytes& payload, bool final_frame = true) {
    // None of the mask's bytes is zero, so a decoder that forgot to unmask would get every payload
    // byte wrong.
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    bytes out{static_cast<uint8_t>((final_frame ? 0x80 : 0) | opcode)};
    const size_t n = payload.size();
    // The second byte carries the mask bit and the length, or 126 or 127 to announce a longer
    // length field. So 300 bytes give 0xfe, 0x01, 0x2c, and 70000 give 0xff and eight bytes ending
    // in 0x01, 0x11, 0x70.
    if (n < 126) {
        out.push_back(static_cast<uint8_t>(0x80 | n));
    } else if (n <= 0xffff) {
        out.insert(out.end(), {0x80 | 126, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    } else {
        out.push_back(0x80 | 127);
        // From the top byte down, as lengths go out in network order.
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(n >> shift));
    }
    out.insert(out.end(), mask, mask + 4);
    for (size_t i = 0; i < n; ++i) out.push_back(payload[i] ^ mask[i & 3]);
    return out;
}

// Fragments, a ping among them, and frame lengths of all three sizes, split at every point a
// network might split them: the same payload, and the pong answered.
TEST(WebSocketDecoder, UnwrapsFramesSplitAnywhere) {
    bytes big(70000);
    // As 7 is odd, any 256 neighbouring bytes all differ, so a byte lost, repeated or moved shows
    // in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    const bytes medium(300, 0x5a);
    // A binary message in two fragments, opcode 2 without the final bit and then opcode 0 with it,
    // a ping between them, and a second message of 70000 bytes. The ping must neither end the
    // fragmented message nor leak into the payload.
    const bytes stream =
        concat({client_frame(2, text("RFB 003.008\n"), false), client_frame(9, text("hi")),
                client_frame(0, medium), client_frame(2, big)});
    const bytes expected = concat({text("RFB 003.008\n"), medium, big});
    // A split of 1 cuts inside every header, length field and mask; 4096 puts several frames into
    // one call.
    for (size_t split : {size_t{1}, size_t{2}, size_t{5}, size_t{13}, size_t{4096}}) {
        websocket_decoder decoder;
        bytes payload;
        std::vector<char> reply;
        for (size_t at = 0; at < stream.size(); at += split) {
            const size_t n = std::min(split, stream.size() - at);
            // `payload` and `reply` are added to from call to call, so they are compared only once
            // the whole stream is in.
            ASSERT_EQ(decoder.feed(stream.data() + at, n, payload, reply),
                      websocket_decoder::status::more);
        }
        EXPECT_EQ(payload, expected) << "split every " << split;
        // 0x8a is a final pong frame, 2 its length without the mask bit, as servers do not mask;
        // the ping's payload comes back unmasked.
        EXPECT_EQ(std::string(reply.begin(), reply.end()), std::string("\x8a\x02hi", 4));
    }
}

TEST(WebSocketDecoder, EndsAtACloseAndRefusesWhatIsNotAClientsFrame) {
    websocket_decoder closing;
    bytes payload;
    std::vector<char> reply;
    // The payload is close code 1000, 0x03e8, high byte first; the expected reply is a close frame
    // echoing it, unmasked.
    const bytes close = client_frame(8, of({0x03, 0xe8}));
    EXPECT_EQ(closing.feed(close.data(), close.size(), payload, reply),
              websocket_decoder::status::closed);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), std::string("\x88\x02\x03\xe8", 4));

    const std::vector<bytes> bad = {
        of({0x82, 0x02, 'h', 'i'}),         // unmasked
        client_frame(1, text("aGk=")),      // text: the base64 form
        client_frame(3, text("x")),         // reserved opcode
        client_frame(9, bytes(126, 0)),     // control frame too long
        client_frame(9, text("x"), false),  // fragmented control frame
    };
    for (const bytes& frame : bad) {
        // Each bad frame gets a fresh decoder, so that no earlier failure can account for the
        // result.
        websocket_decoder decoder;
        EXPECT_EQ(decoder.feed(frame.data(), frame.size(), payload, reply),
                  websocket_decoder::status::failed);
        EXPECT_NE(decoder.error(), "");
    }
}

// --- the brake on guessing ---

TEST(LoginBrake, EachFailureDoublesTheWaitUpTo30Seconds) {
    // Indexed by the number of failures: none costs nothing, then 2^(n-1) seconds. The sixth would
    // make 32 and is held at 30.
    const std::vector<int> expected = {0, 1, 2, 4, 8, 16, 30, 30, 30};
    for (unsigned failures = 0; failures < expected.size(); ++failures) {
        EXPECT_EQ(login_brake::delay_after(failures).count(), expected[failures]) << failures;
    }
}

TEST(LoginBrake, AnswersFromAGuessingAddressTakeTurnsAndOthersNeverWait) {
    using namespace std::chrono_literals;
    login_brake brake;
    // Every call is handed its time, so the test steps through minutes without sleeping.
    const auto t0 = login_brake::clock::now();
    EXPECT_EQ(brake.turn("10.0.0.1", t0), t0);  // nothing known: at once
    EXPECT_EQ(brake.failed("10.0.0.1", t0).failures, 1u);
    EXPECT_EQ(brake.turn("10.0.0.1", t0), t0 + 1s);
    EXPECT_EQ(brake.turn("10.0.0.2", t0), t0);
    // Two parallel answers: the second waits for the first one's turn to pass.
    brake.take_turn("10.0.0.1", t0 + 1s);
    // The turn at t0 + 1s is taken, so the next is one wait later. That wait is still 1 s, as
    // there has been only one failure so far.
    EXPECT_EQ(brake.turn("10.0.0.1", t0 + 1s), t0 + 2s);
    const login_brake::count second = brake.failed("10.0.0.1", t0 + 1s);
    EXPECT_EQ(second.failures, 2u);
    // `next_wait` already reflects the failure just counted: two of them make 2 s.
    EXPECT_EQ(second.next_wait, 2s);
    // Forgotten after a success, or after ten quiet minutes.
    brake.succeeded("10.0.0.1");
    // Without the success this address would still have a wait to serve; now its turn is the
    // moment it asks.
    EXPECT_EQ(brake.turn("10.0.0.1", t0 + 2s), t0 + 2s);
    brake.failed("10.0.0.3", t0);
    EXPECT_EQ(brake.turn("10.0.0.3", t0 + 11min), t0 + 11min);
    // The count starts again at 1 rather than going on to 2, so the old failure is really gone and
    // not just waited out.
    EXPECT_EQ(brake.failed("10.0.0.3", t0 + 11min).failures, 1u);
}

// --- connecting out ---

TEST(ConnectTarget, TakesNamesAddressesAndPorts) {
    // Without a port, 5500 is used. More than one colon outside brackets means a bare IPv6
    // address, taken whole; giving such an address a port takes the brackets.
    const struct {
        const char* text;
        const char* host;
        int port;
    } cases[] = {
        {"viewer.example", "viewer.example", 5500},
        {"viewer:5501", "viewer", 5501},
        {"192.0.2.7", "192.0.2.7", 5500},
        {"192.0.2.7:1", "192.0.2.7", 1},
        {"[2001:db8::7]:65535", "2001:db8::7", 65535},
        {"2001:db8::7", "2001:db8::7", 5500},
        {"[::1]", "::1", 5500},
    };
    for (const auto& c : cases) {
        const connect_target t = parse_connect_target(c.text);
        EXPECT_EQ(t.host, c.host) << c.text;
        EXPECT_EQ(t.port, c.port) << c.text;
    }
    // A port must be all digits and from 1 to 65535, a colon must be followed by one, and after a
    // closing bracket only a colon may come.
    for (const char* bad : {"", ":5500", "viewer:", "viewer:0", "viewer:65536", "viewer:55a",
                            "[::1", "[::1]5500", "[::1]:"}) {
        EXPECT_THROW(parse_connect_target(bad), option_error) << bad;
    }
    options taken;
    // Blanks and the newline around entries are trimmed and the empty entry between two commas is
    // skipped, leaving three targets in their order.
    take_connect_environment(" a:1, b ,,c:3\n", taken);
    EXPECT_EQ(taken.connect, (std::vector<connect_target>{{"a", 1}, {"b", 5500}, {"c", 3}}));
}

// 2 s, doubling up to 60 s, a quarter of it at most taken off at random: the first retry always
// within 2 s, none ever past 60 s.
TEST(Reconnect, BacksOffFromTwoSecondsToAMinuteWithJitter) {
    // Indexed by the number of failures, from 1; entry 0 only fills the place.
    const std::vector<long> longest = {2000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (unsigned failures = 1; failures < longest.size(); ++failures) {
        EXPECT_EQ(reconnect_delay(failures, 0.0).count(), longest[failures]) << failures;
        // The second argument is the random draw, from 0 up to 1, and takes off up to a quarter.
        // For the first failure 0.999 gives 2000 * 0.75025 = 1500.5, cut to 1500 ms.
        EXPECT_EQ(reconnect_delay(failures, 0.999).count(),
                  static_cast<long>(static_cast<double>(longest[failures]) * (1 - 0.999 / 4)))
            << failures;
    }
    // Doubling a thousand times would overflow any integer, so the limit has to hold for large
    // counts as well.
    EXPECT_EQ(reconnect_delay(1000, 0.0).count(), 60000);
}

}  // namespace
}  // namespace fbmirror
