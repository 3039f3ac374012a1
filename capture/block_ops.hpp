// The two inner loops of the scan, in the widest vectors the processor has: finding where two
// frames start to differ, and taking a changed block of 16-bit pixels into the copies.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fbmirror {

// Two neighbouring dark greys (5-6-5 0x18e3 and 0x20e4) side by side, in either order, are served
// as a flat 0x18e3 pair, so an area dithered between them reaches viewers as one colour.
inline constexpr uint32_t grey_pair_a = 0x18e320e4;
inline constexpr uint32_t grey_pair_b = 0x20e418e3;
inline constexpr uint32_t flat_grey_pair = 0x18e318e3;

// Keeps bits 0-4 of each 16-bit half: one channel of both pixels of a pair at once.
inline constexpr uint32_t pair_mask = 0x001f001f;

// Bytes compared as one chunk, and the size of a block of 16-bit pixels (16 pixel pairs).
inline constexpr size_t chunk_bytes = 64;

// The offset of the first 64-byte chunk in which `a` and `b` differ, or `n` when none does.
// `n` must be a multiple of chunk_bytes.
size_t same_prefix(const uint8_t* a, const uint8_t* b, size_t n);

// Right shifts (taken modulo 32) that bring the top five bits of each channel of a 16-bit pixel to
// bits 0-4.
struct pair_shifts {
    uint32_t red, green, blue;
};

// Takes the blocks of 16 device words (two 16-bit pixels each) from `live` into the copies for as
// long as they differ from `seen`, at most `blocks` of them: each word is read once, stored into
// `seen` and converted into two pixels at `out` (with the dithered-grey substitution). Returns the
// number of blocks taken; the first block that was equal to `seen` is left alone. `first` and
// `last` receive the indices of the first and last changed word, counted from `live`, when any
// block was taken.
size_t take_changed_blocks16(const uint8_t* live, uint8_t* seen, uint16_t* out, size_t blocks,
                             const pair_shifts& shifts, size_t& first, size_t& last);

}  // namespace fbmirror
