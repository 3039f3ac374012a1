// Browsers: noVNC speaks RFB inside WebSocket frames, on the same port as every other viewer.
#include <string>

#include "tests/e2e/e2e.hpp"
#include "tests/support/rfb_peer.hpp"

namespace fbmirror::test {
namespace {

// The key and the answer it must get, from the WebSocket standard's own example.
constexpr const char* key = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// The HTTP head of the server's answer, up to the blank line.
std::string read_http_head(rfb_peer& peer) {
    std::string head, byte;
    while (head.size() < 4096 && peer.read_exact(byte, 1)) {
        head += byte;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    return head;
}

// One unmasked frame from the server; its opcode and payload.
bool read_frame(rfb_peer& peer, int& opcode, std::string& payload) {
    std::string header, extended;
    if (!peer.read_exact(header, 2)) return false;
    opcode = static_cast<uint8_t>(header[0]) & 0x0f;
    size_t length = static_cast<uint8_t>(header[1]) & 0x7f;
    if (length == 126) {
        if (!peer.read_exact(extended, 2)) return false;
        length = size_t{static_cast<uint8_t>(extended[0])} << 8 | static_cast<uint8_t>(extended[1]);
    }
    return peer.read_exact(payload, length);
}

// A masked binary frame, as a browser sends it.
std::string client_frame(const std::string& payload) {
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    std::string frame{'\x82', static_cast<char>(0x80 | payload.size())};
    for (uint8_t m : mask) frame += static_cast<char>(m);
    for (size_t i = 0; i < payload.size(); ++i)
        frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

TEST(WebSocket, UpgradeCarriesTheRfbHandshake) {
    fake_framebuffer fb(rgb565_screen(32, 8));
    auto server = serve(fb);
    rfb_peer peer;
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(std::string("GET /websockify HTTP/1.1\r\n") +
                          "Host: 127.0.0.1:5901\r\n"
                          "Upgrade: websocket\r\n"
                          "Connection: Upgrade\r\n"
                          "Origin: http://127.0.0.1\r\n"
                          "Sec-WebSocket-Key: " +
                          key +
                          "\r\n"
                          "Sec-WebSocket-Protocol: binary\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n"));
    const std::string head = read_http_head(peer);
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0U) << head;
    EXPECT_NE(head.find(std::string("Sec-WebSocket-Accept: ") + accept), std::string::npos) << head;

    int opcode = 0;
    std::string payload;
    ASSERT_TRUE(read_frame(peer, opcode, payload)) << server->transcript();
    EXPECT_EQ(opcode, 2) << "a binary frame";
    EXPECT_EQ(payload, "RFB 003.008\n");

    // The handshake goes on inside frames: the server offers its security types.
    ASSERT_TRUE(peer.send(client_frame("RFB 003.008\n")));
    ASSERT_TRUE(read_frame(peer, opcode, payload));
    ASSERT_GE(payload.size(), 2U);
    EXPECT_EQ(static_cast<uint8_t>(payload[0]), payload.size() - 1) << "count, then the types";
    EXPECT_EQ(payload[1], '\x01') << "no authentication without -passwd or -rfbauth";
    EXPECT_TRUE(server->running());
}

}  // namespace
}  // namespace fbmirror::test
