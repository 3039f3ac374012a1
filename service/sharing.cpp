#include "service/sharing.hpp"

namespace fbmirror {

namespace {

uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void put_be16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void put_be32(std::vector<uint8_t>& out, uint32_t value) {
    put_be16(out, value >> 16);
    put_be16(out, value & 0xffff);
}

bool in(uint32_t value, uint32_t first, uint32_t last) { return value >= first && value <= last; }

}  // namespace

std::optional<share_key> share_key_of(const std::vector<uint8_t>& format,
                                      const std::vector<uint8_t>& set_encodings) {
    if (set_encodings.size() < 4) return std::nullopt;
    if (!format.empty() && (format.size() != 16 || format[3] == 0)) return std::nullopt;
    // The library encodes with the first encoding of the list it has an encoder for, and takes
    // the pseudo-encodings below from anywhere in the list.
    std::optional<uint32_t> preferred;
    std::vector<uint32_t> kept;
    for (size_t at = 4; at + 4 <= set_encodings.size(); at += 4) {
        const uint32_t e = be32(&set_encodings[at]);
        switch (e) {
            case 0:           // Raw
            case 5:           // Hextile
            case 7:           // Tight
            case 2:           // RRE
            case 4:           // CoRRE
            case 6:           // Zlib
            case 9:           // Ultra
            case 16:          // ZRLE
            case 17:          // ZYWRLE
            case 0xfffffefc:  // TightPng
                if (!preferred) preferred = e;
                continue;
            case 0xffffff20:  // LastRect
            case 0xffffff21:  // NewFBSize
            case 0xfffffecc:  // ExtendedDesktopSize
                kept.push_back(e);
                continue;
            default:
                break;
        }
        if (in(e, 0xffffff00, 0xffffff09) ||  // compression level
            in(e, 0xffffffe0, 0xffffffe9) ||  // JPEG quality
            in(e, 0xfffffe00, 0xfffffe64) ||  // fine quality
            in(e, 0xfffffd00, 0xfffffd05)) {  // subsampling
            kept.push_back(e);
        }
    }
    // Raw, Hextile and Tight are read by the relay, and Tight's streams can be reset.
    if (!preferred || (*preferred != 0 && *preferred != 5 && *preferred != 7)) return std::nullopt;
    share_key result;
    std::vector<uint8_t>& out = result.leader_messages;
    if (!format.empty()) {
        put_be32(out, 0);  // SetPixelFormat
        for (const uint8_t b : format) out.push_back(b);
    }
    put_be16(out, 0x0200);  // SetEncodings
    put_be16(out, static_cast<uint32_t>(kept.size() + 1));
    put_be32(out, *preferred);
    for (const uint32_t e : kept) put_be32(out, e);
    result.key.assign(out.begin(), out.end());
    return result;
}

update_request read_update_request(const uint8_t* m) {
    auto be16 = [m](int at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); };
    return {m[1] != 0, be16(2), be16(4), be16(6), be16(8)};
}

std::vector<uint8_t> update_request_message(const update_request& r) {
    std::vector<uint8_t> m = {3, static_cast<uint8_t>(r.incremental ? 1 : 0)};
    put_be16(m, r.x);
    put_be16(m, r.y);
    put_be16(m, r.w);
    put_be16(m, r.h);
    return m;
}

}  // namespace fbmirror
