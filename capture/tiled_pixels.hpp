// Scanout buffers in 4 KiB tiles (Intel X, Y and Tile 4, Broadcom VC4 T): where each pixel of a
// tile lies, and the change scan that compares the raw tiles and converts what changed into the
// same linear picture a linear buffer gives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/frame_scan.hpp"

namespace fbmirror {

inline constexpr size_t tile_bytes = 4096;
inline constexpr size_t span_bytes = 16;
inline constexpr uint32_t spans_per_tile = tile_bytes / span_bytes;

// A tile's extent: bytes of a row of pixels, and rows.
struct tile_shape {
    uint32_t width_bytes;
    uint32_t rows;
};

tile_shape shape_of(tiling t);

// Where span `span` of a tile starts: its byte in the tile's row and the row. In a VC4 T buffer
// the 1 KiB subtiles lie in another order on odd rows of tiles.
struct span_place {
    uint32_t x_byte;
    uint32_t row;
};
span_place span_at(tiling t, uint32_t span, bool odd_tile_row);

// Offset of tile (tx, ty) from the buffer's first byte, for rows of pixels `pitch` bytes long.
size_t tile_start(tiling t, size_t pitch, uint32_t tx, uint32_t ty);

// Bytes of a tiled buffer of `height` rows: whole rows of tiles.
size_t tiled_size(tiling t, size_t pitch, uint32_t height);

// One change scan of a tiled scanout (layout.format == pixel_format::tiled, 4-byte pixels).
//   live: the buffer's first byte.
//   seen: the visible pixels as last read, tile after tile, each tile's visible spans in order.
//   out:  the served screen.
// A tile the visible area covers whole is compared in one piece, 4 KiB against 4 KiB of `seen`;
// only the spans from its first difference on are looked at one by one.
dirty_box scan_tiled(const uint8_t* live, uint8_t* seen, uint16_t* out, const frame_layout& layout,
                     const pixel_converter& convert, rotation turn);

}  // namespace fbmirror
