/*
 * Finds which samples of a YUV scanout differ from the copy kept from the last scan and converts
 * the pixels they affect into the served picture. scan_yuv walks the buffer one row of chroma at a
 * time: take compares each stretch of samples with the copy and brings the copy up to date, and
 * the byte ranges it returns are merged into one range of pixel pairs. Those pairs are then
 * converted from the copy, not from the live buffer, so the picture matches the copy even if the
 * buffer changes during the scan. Output is written just for changed pairs, so the copy and the
 * served screen must be kept together from one scan to the next.
 */
#include "capture/yuv_pixels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/block_ops.hpp"
#include "capture/placement.hpp"

namespace fbmirror {

yuv_matrix matrix_of(yuv_encoding encoding, bool full_range) {
    // The luma weights of red and blue in each encoding.
    double kr = 0.299, kb = 0.114;
    // Any encoding other than the two tested here keeps the first pair of weights.
    if (encoding == yuv_encoding::bt709) {
        kr = 0.2126;
        kb = 0.0722;
    } else if (encoding == yuv_encoding::bt2020) {
        kr = 0.2627;
        kb = 0.0593;
    }
    const double kg = 1 - kr - kb;
    // Limited range: luma 16-235, chroma 16-240 around 128; full range: 0-255 for both.
    const double luma_span = full_range ? 255 : 219;
    const double chroma_span = full_range ? 255 : 224;
    // 31 is the top of a 5-bit channel and 65536 is one in 16.16. Divided by the luma span this
    // gives the weight of one luma code: in limited range 2031616 / 219 = 9276.8, rounded to 9277.
    const double step = 31 * 65536.0;
    auto fixed = [](double v) { return static_cast<int32_t>(std::lround(v)); };
    // The values are positional and must follow the field order of yuv_matrix. Both green terms
    // are stored positive because yuv_to_rgb15 subtracts them; they come from solving the luma sum
    // for green, hence the division by kg.
    return {full_range ? 0 : 16,
            fixed(step / luma_span),
            fixed(step * 2 * (1 - kr) / chroma_span),
            fixed(step * 2 * kb * (1 - kb) / kg / chroma_span),
            fixed(step * 2 * kr * (1 - kr) / kg / chroma_span),
            fixed(step * 2 * (1 - kb) / chroma_span)};
}

namespace {

// Where bytes of a plane's row are: rows of `pitch` bytes, or SAND128 columns of 128 bytes x
// `sand_rows` rows, one after the other.
struct plane {
    const uint8_t* base;
    size_t pitch;
    // Zero selects plain rows; otherwise pitch is not read.
    uint32_t sand_rows;

    // The byte `xb` of row `row`, and how many bytes of the row follow it in memory.
    const uint8_t* at(uint32_t row, size_t xb, size_t& run) const {
        if (sand_rows == 0) {
            // No limit, so take handles the whole stretch in one pass.
            run = SIZE_MAX;
            return base + row * pitch + xb;
        }
        run = 128 - xb % 128;
        // Skips whole columns, then rows inside the column. With sand_rows 1080, byte 300 of row 5
        // is in column 2 at byte 44: 2 * 1080 * 128 + 5 * 128 + 44 = 277164, with a run of 84.
        return base + (xb / 128) * size_t{sand_rows} * 128 + size_t{row} * 128 + xb % 128;
    }
};

// The first and last index that differed, or first > last.
struct changed_range {
    // Starts out empty, since SIZE_MAX > 0. Adding ranges keeps their hull, so unchanged indices
    // between two changes count as changed too.
    size_t first = SIZE_MAX, last = 0;
    bool empty() const { return first > last; }
    void add(size_t a, size_t b) {
        first = std::min(first, a);
        last = std::max(last, b);
    }
};

// Compares `len` bytes of a row from byte `xb` with `seen`, and takes those that differ there.
changed_range take(const plane& p, uint32_t row, size_t xb, size_t len, uint8_t* seen) {
    changed_range changed;
    size_t done = 0;
    while (done < len) {
        size_t run;
        const uint8_t* live = p.at(row, xb + done, run);
        const size_t n = std::min(run, len - done);
        uint8_t* was = seen + done;
        // Whole chunks go first; the byte loop then covers the tail and settles on the first
        // differing byte.
        size_t a = same_prefix(live, was, n / chunk_bytes * chunk_bytes);
        while (a < n && live[a] == was[a]) ++a;
        if (a < n) {
            size_t b = n;
            // Trims equal chunks off the end, then equal bytes. Byte a is known to differ, so b
            // stays above it and the copied range is never empty.
            while (b > a + chunk_bytes && std::memcmp(live + b - chunk_bytes, was + b - chunk_bytes,
                                                      chunk_bytes) == 0) {
                b -= chunk_bytes;
            }
            while (b > a + 1 && live[b - 1] == was[b - 1]) --b;
            std::memcpy(was + a, live + a, b - a);
            changed.add(done + a, done + b - 1);
        }
        done += n;
    }
    return changed;
}

bool four_two_zero(yuv_layout l) {
    return l == yuv_layout::nv12 || l == yuv_layout::nv21 || l == yuv_layout::yuv420;
}

bool packed(yuv_layout l) {
    return l == yuv_layout::yuyv || l == yuv_layout::uyvy;
}

}  // namespace

dirty_box scan_yuv(const uint8_t* live, uint8_t* seen, uint16_t* out, const frame_layout& layout,
                   rotation turn) {
    dirty_box box;
    const yuv_layout kind = layout.yuv;
    // Must come before the x1 - 1 and y1 - 1 below, which rely on a nonzero size.
    if (kind == yuv_layout::none || layout.width == 0 || layout.height == 0) return box;
    const yuv_matrix m = matrix_of(layout.encoding, layout.full_range);
    const placement place(layout.width, layout.height, turn);
    plane planes[3];
    for (int i = 0; i < 3; ++i) {
        planes[i] = {live + layout.plane_offsets[i], i == 0 ? layout.stride : layout.plane_pitches[i],
                     layout.sand_rows};
    }
    const uint32_t x0 = layout.origin_x, y0 = layout.origin_y;
    const uint32_t x1 = x0 + layout.width, y1 = y0 + layout.height;
    // Pairs of pixels share their chroma: the pairs that touch the visible columns.
    const uint32_t cx0 = x0 / 2, cells = (x1 - 1) / 2 - cx0 + 1;
    const bool vertical_pairs = four_two_zero(kind);
    const uint32_t cy0 = vertical_pairs ? y0 / 2 : y0;
    const uint32_t cy1 = vertical_pairs ? (y1 - 1) / 2 : y1 - 1;

    // Moves on by the same amount whether or not samples changed, so each sample keeps its place
    // in the copy as long as the layout stays the same.
    uint8_t* at = seen;
    for (uint32_t cy = cy0; cy <= cy1; ++cy) {
        // The visible rows of this row of chroma, and where their samples go in the copy.
        const uint32_t top = vertical_pairs ? std::max(2 * cy, y0) : cy;
        const uint32_t bottom = vertical_pairs ? std::min(2 * cy + 2, y1) : cy + 1;  // exclusive
        changed_range cells_changed;
        const uint8_t* luma[2] = {};
        const uint8_t* chroma = nullptr;  // interleaved pairs, packed macropixels or Cb then Cr
        if (packed(kind)) {
            const changed_range c = take(planes[0], cy, size_t{cx0} * 4, size_t{cells} * 4, at);
            if (!c.empty()) cells_changed.add(c.first / 4, c.last / 4);
            chroma = at;
            at += size_t{cells} * 4;
        } else {
            for (uint32_t y = top; y < bottom; ++y) {
                const changed_range c = take(planes[0], y, x0, layout.width, at);
                // Goes from a byte of the visible row to its buffer column, then to its pair: with
                // x0 = 3, byte 1 is column 4, which is cell 2 - 1 = 1.
                if (!c.empty()) cells_changed.add((x0 + c.first) / 2 - cx0, (x0 + c.last) / 2 - cx0);
                luma[y - top] = at;
                at += layout.width;
            }
            chroma = at;
            if (kind == yuv_layout::yuv420) {
                for (int p = 1; p <= 2; ++p) {
                    const changed_range c = take(planes[p], cy, cx0, cells, at);
                    if (!c.empty()) cells_changed.add(c.first, c.last);
                    at += cells;
                }
            } else {
                const changed_range c = take(planes[1], cy, size_t{cx0} * 2, size_t{cells} * 2, at);
                if (!c.empty()) cells_changed.add(c.first / 2, c.last / 2);
                at += size_t{cells} * 2;
            }
        }
        if (cells_changed.empty()) continue;

        for (size_t cell = cells_changed.first; cell <= cells_changed.last; ++cell) {
            int32_t cb, cr, ys[2][2];
            switch (kind) {
                case yuv_layout::yuyv:
                    ys[0][0] = chroma[cell * 4];
                    cb = chroma[cell * 4 + 1];
                    ys[0][1] = chroma[cell * 4 + 2];
                    cr = chroma[cell * 4 + 3];
                    break;
                case yuv_layout::uyvy:
                    cb = chroma[cell * 4];
                    ys[0][0] = chroma[cell * 4 + 1];
                    cr = chroma[cell * 4 + 2];
                    ys[0][1] = chroma[cell * 4 + 3];
                    break;
                case yuv_layout::nv21:
                    cr = chroma[cell * 2];
                    cb = chroma[cell * 2 + 1];
                    break;
                case yuv_layout::yuv420:
                    cb = chroma[cell];
                    cr = chroma[cells + cell];
                    break;
                default:
                    cb = chroma[cell * 2];
                    cr = chroma[cell * 2 + 1];
                    break;
            }
            // The outer pairs may reach past the visible columns, so both ends are clamped.
            const uint32_t left = std::max(2 * (cx0 + static_cast<uint32_t>(cell)), x0);
            const uint32_t right = std::min(2 * (cx0 + static_cast<uint32_t>(cell)) + 2, x1);
            for (uint32_t y = top; y < bottom; ++y) {
                for (uint32_t x = left; x < right; ++x) {
                    // Pairs start on even buffer columns, so the low bit of x picks the packed
                    // sample; planar luma is stored from x0 on.
                    const int32_t luma_value =
                        packed(kind) ? ys[0][x & 1U] : luma[y - top][x - x0];
                    out[place.index(x - x0, y - y0)] = yuv_to_rgb15(luma_value, cb, cr, m);
                }
            }
        }
        const uint32_t first_x = std::max(2 * (cx0 + static_cast<uint32_t>(cells_changed.first)), x0);
        const uint32_t last_x =
            std::min(2 * (cx0 + static_cast<uint32_t>(cells_changed.last)) + 1, x1 - 1);
        // Corners are relative to the visible area and not rotated, unlike the index into out. The
        // column is rounded down to even, so 3 becomes 2.
        box.add(static_cast<int32_t>((first_x - x0) & ~1U), static_cast<int32_t>(top - y0));
        box.add(static_cast<int32_t>((last_x - x0) & ~1U), static_cast<int32_t>(bottom - 1 - y0));
    }
    return box;
}

}  // namespace fbmirror
