#include "capture/tiled_pixels.hpp"

#include <algorithm>
#include <cstring>

#include "capture/block_ops.hpp"
#include "capture/placement.hpp"

namespace fbmirror {

tile_shape shape_of(tiling t) {
    switch (t) {
        case tiling::intel_x:
            return {512, 8};
        case tiling::intel_y:
        case tiling::intel_4:
        case tiling::vc4_t:
            return {128, 32};
        case tiling::none:
            break;
    }
    return {0, 0};
}

span_place span_at(tiling t, uint32_t span, bool odd_tile_row) {
    const uint32_t at = span * static_cast<uint32_t>(span_bytes);
    switch (t) {
        case tiling::intel_x:
            // Rows of 512 bytes one after the other.
            return {at % 512, at / 512};
        case tiling::intel_y:
            // Columns of 16 bytes x 32 rows one after the other.
            return {at / 512 * 16, at % 512 / 16};
        case tiling::intel_4: {
            // Address bits 5-4: row bits 1-0 (a 16 x 4 block); bits 7-6: byte bits 5-4 (four
            // blocks across, 64 x 4); bit 8: row bit 2 (two down, 64 x 8); bit 9: byte bit 6 (two
            // across, 128 x 8); bits 11-10: row bits 4-3 (four down, 128 x 32).
            const uint32_t x = ((at >> 6) & 3U) << 4 | ((at >> 9) & 1U) << 6;
            const uint32_t y = ((at >> 4) & 3U) | ((at >> 8) & 1U) << 2 | ((at >> 10) & 3U) << 3;
            return {x, y};
        }
        case tiling::vc4_t: {
            // A tile is 2 x 2 subtiles of 1 KiB (64 bytes x 16 rows), each 4 x 4 utiles of 64
            // bytes (16 bytes x 4 rows) in raster order. Subtiles lie in memory as bottom-left,
            // top-left, top-right, bottom-right on even rows of tiles and top-right,
            // bottom-right, bottom-left, top-left on odd ones, "bottom" being the rows nearer
            // the buffer's start. As (column, row) of subtiles:
            static constexpr uint8_t even[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
            static constexpr uint8_t odd[4][2] = {{1, 1}, {1, 0}, {0, 0}, {0, 1}};
            const uint8_t* sub = (odd_tile_row ? odd : even)[at / 1024];
            const uint32_t utile = at % 1024 / 64;
            return {sub[0] * 64U + utile % 4 * 16, sub[1] * 16U + utile / 4 * 4 + at % 64 / 16};
        }
        case tiling::none:
            break;
    }
    return {0, 0};
}

size_t tile_start(tiling t, size_t pitch, uint32_t tx, uint32_t ty) {
    const tile_shape shape = shape_of(t);
    const size_t row_of_tiles = pitch * shape.rows;
    if (t == tiling::vc4_t && (ty & 1U)) {
        // Odd rows of tiles run from right to left.
        const size_t across = pitch / shape.width_bytes;
        return ty * row_of_tiles + (across - 1 - tx) * tile_bytes;
    }
    return ty * row_of_tiles + size_t{tx} * tile_bytes;
}

size_t tiled_size(tiling t, size_t pitch, uint32_t height) {
    const tile_shape shape = shape_of(t);
    if (shape.rows == 0) return 0;
    return (size_t{height} + shape.rows - 1) / shape.rows * shape.rows * pitch;
}

namespace {

constexpr uint32_t pixel_bytes = 4;
constexpr uint32_t span_pixels = span_bytes / pixel_bytes;

class tile_scanner {
public:
    tile_scanner(uint16_t* out, const frame_layout& layout, const pixel_converter& convert,
                 rotation turn)
        : out_(out), convert_(convert), place_(layout.width, layout.height, turn) {}

    // Compares `bytes` bytes of the span at `live` (pixel (x, y) of the visible area first) with
    // `seen`; takes and converts them when they differ.
    void span(const uint8_t* live, uint8_t* seen, uint32_t x, uint32_t y, size_t bytes) {
        uint8_t now[span_bytes];
        std::memcpy(now, live, bytes);
        if (std::memcmp(now, seen, bytes) == 0) return;
        const auto pixels = static_cast<uint32_t>(bytes / pixel_bytes);
        uint32_t first = pixels, last = 0;
        for (uint32_t i = 0; i < pixels; ++i) {
            if (std::memcmp(now + i * pixel_bytes, seen + i * pixel_bytes, pixel_bytes) == 0) {
                continue;
            }
            uint32_t value;
            std::memcpy(&value, now + i * pixel_bytes, pixel_bytes);
            out_[place_.index(x + i, y)] = convert_.pixel(value);
            first = std::min(first, i);
            last = i;
        }
        std::memcpy(seen, now, bytes);
        box_.add(static_cast<int32_t>((x + first) & ~1U), static_cast<int32_t>(y));
        box_.add(static_cast<int32_t>((x + last) & ~1U), static_cast<int32_t>(y));
    }

    dirty_box box() const { return box_; }

private:
    uint16_t* out_;
    const pixel_converter& convert_;
    placement place_;
    dirty_box box_;
};

}  // namespace

dirty_box scan_tiled(const uint8_t* live, uint8_t* seen, uint16_t* out, const frame_layout& layout,
                     const pixel_converter& convert, rotation turn) {
    const tile_shape shape = shape_of(layout.tiles);
    if (shape.rows == 0 || layout.bytes_per_pixel != pixel_bytes) return {};
    const uint32_t tile_width = shape.width_bytes / pixel_bytes;
    const uint32_t x0 = layout.origin_x, y0 = layout.origin_y;
    const uint32_t x1 = x0 + layout.width, y1 = y0 + layout.height;  // exclusive
    tile_scanner scan(out, layout, convert, turn);
    span_place even_places[spans_per_tile], odd_places[spans_per_tile];
    for (uint32_t s = 0; s < spans_per_tile; ++s) {
        even_places[s] = span_at(layout.tiles, s, false);
        odd_places[s] = span_at(layout.tiles, s, true);
    }

    for (uint32_t ty = y0 / shape.rows; ty <= (y1 - 1) / shape.rows; ++ty) {
        const bool odd = (ty & 1U) != 0;
        const uint32_t tile_y = ty * shape.rows;
        for (uint32_t tx = x0 / tile_width; tx <= (x1 - 1) / tile_width; ++tx) {
            const uint8_t* tile = live + tile_start(layout.tiles, layout.stride, tx, ty);
            const uint32_t tile_x = tx * tile_width;
            const bool whole = tile_x >= x0 && tile_x + tile_width <= x1 && tile_y >= y0 &&
                               tile_y + shape.rows <= y1;
            if (whole) {
                // One comparison for the whole tile: most tiles of most passes are unchanged.
                const size_t same = same_prefix(tile, seen, tile_bytes);
                const span_place* places = odd ? odd_places : even_places;
                for (uint32_t s = static_cast<uint32_t>(same / span_bytes); s < spans_per_tile;
                     ++s) {
                    const span_place at = places[s];
                    scan.span(tile + s * span_bytes, seen + s * span_bytes,
                              tile_x + at.x_byte / pixel_bytes - x0, tile_y + at.row - y0,
                              span_bytes);
                }
                seen += tile_bytes;
                continue;
            }
            // A tile the area's edge cuts: its visible spans, four at a time where all four are
            // whole (64 bytes of the tile against 64 of `seen`).
            const span_place* places = odd ? odd_places : even_places;
            for (uint32_t s = 0; s < spans_per_tile; ++s) {
                if (s % 4 == 0) {
                    bool whole_group = true;
                    for (uint32_t i = s; i < s + 4 && whole_group; ++i) {
                        const uint32_t y = tile_y + places[i].row;
                        const uint32_t first = tile_x + places[i].x_byte / pixel_bytes;
                        whole_group = y >= y0 && y < y1 && first >= x0 && first + span_pixels <= x1;
                    }
                    if (whole_group && std::memcmp(tile + s * span_bytes, seen, 4 * span_bytes) == 0) {
                        seen += 4 * span_bytes;
                        s += 3;
                        continue;
                    }
                }
                const span_place at = places[s];
                const uint32_t y = tile_y + at.row;
                if (y < y0 || y >= y1) continue;
                const uint32_t first = tile_x + at.x_byte / pixel_bytes;
                const uint32_t from = std::max(first, x0);
                const uint32_t to = std::min(first + span_pixels, x1);
                if (from >= to) continue;
                const size_t bytes = size_t{to - from} * pixel_bytes;
                scan.span(tile + s * span_bytes + size_t{from - first} * pixel_bytes, seen,
                          from - x0, y - y0, bytes);
                seen += bytes;
            }
        }
    }
    return scan.box();
}

}  // namespace fbmirror
