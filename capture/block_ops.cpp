/*
 * Compares a live frame with the copy seen last, 64 bytes at a time, and converts changed blocks
 * of 16-bit pixels to packed 5-bit channels. same_prefix skips equal chunks, and
 * take_changed_blocks16 starts at a changed block and runs until it meets an equal one. Each has a
 * portable form and vector forms that must give identical results. On x86 a table filled at load
 * time picks the form by processor, elsewhere the build decides. The block loops share
 * note_changed, which ends a run and tracks its first and last changed word.
 */
#include "capture/block_ops.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace fbmirror {

namespace {

// Any target: the compiler maps these four lanes onto whatever vector unit there is.
typedef uint32_t lanes4 __attribute__((vector_size(16)));

// Copying through memcpy allows any alignment of the pointer and keeps clear of the aliasing
// rules.
lanes4 load_lanes(const uint8_t* p) {
    lanes4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Gathers the differences of eight 64-bit words before one test per chunk, so the result is the
// start of a chunk, not the differing byte: a first difference at byte 70 returns 64. With n 0
// nothing is read and 0 comes back.
[[maybe_unused]] size_t same_prefix_words(const uint8_t* a, const uint8_t* b, size_t n) {
    for (size_t at = 0; at < n; at += chunk_bytes) {
        uint64_t diff = 0;
        for (size_t i = 0; i < chunk_bytes; i += 8) {
            uint64_t x, y;
            std::memcpy(&x, a + at + i, 8);
            std::memcpy(&y, b + at + i, 8);
            diff |= x ^ y;
        }
        if (diff != 0) return at;
    }
    return n;
}

// One block of 16 words in four lanes of four; returns a bit per word that differed.
uint32_t take_block16_lanes(const uint8_t* live, uint8_t* seen, uint16_t* out,
                            const pair_shifts& s) {
    uint32_t changed = 0;
    for (int q = 0; q < 4; ++q) {
        // This one load serves the comparison, the copy and the conversion. Reading live again
        // could pick up newer pixels, and seen would then no longer match what was put in out.
        lanes4 words = load_lanes(live + 16 * q);
        // Must come before the store below, which overwrites the old words.
        const lanes4 differs = words != load_lanes(seen + 16 * q);
        std::memcpy(seen + 16 * q, &words, sizeof words);
        // Matches whole words only, so two greys that straddle a word boundary are not replaced.
        const lanes4 dithered = (words == grey_pair_a) | (words == grey_pair_b);
        words = (words & ~dithered) | (flat_grey_pair & dithered);
        // Red lands in bits 0-4 of each half, green in 5-9, blue in 10-14, and the mask stops bits
        // of one pixel from leaking into its neighbour. With 5-6-5 shifts 11, 6 and 0, 0x18e318e3
        // gives 3 for every channel, so each pixel becomes 3 + 96 + 3072 = 0x0c63.
        const lanes4 converted = ((words >> s.red) & pair_mask) |
                                 (((words >> s.green) & pair_mask) << 5) |
                                 (((words >> s.blue) & pair_mask) << 10);
        std::memcpy(out + 8 * q, &converted, sizeof converted);
        // A lane that differs is all ones, so each AND keeps just the bit of its own position.
        // Lane 2 of quarter 3 becomes bit 14.
        changed |= ((differs[0] & 1U) | (differs[1] & 2U) | (differs[2] & 4U) | (differs[3] & 8U))
                   << (4 * q);
    }
    return changed;
}

// Records the changed words of block `taken` of a run; false when the block had none, which ends
// the run.
inline bool note_changed(uint32_t changed, size_t taken, size_t& first, size_t& last) {
    // Also keeps zero away from the bit counts below, which are undefined for it.
    if (changed == 0) return false;
    // A run has no gaps, so its first changed word is always in block 0 and later blocks leave it
    // alone.
    if (taken == 0) first = taken * 16 + static_cast<size_t>(__builtin_ctz(changed));
    // Overwritten by each block, so the last one taken wins. For block 2 with changed 0x0028, the
    // highest bit is 5 and last becomes 32 + 5 = 37.
    last = taken * 16 + 31 - static_cast<size_t>(__builtin_clz(changed));
    return true;
}

[[maybe_unused]] size_t take_changed_blocks16_lanes(const uint8_t* live, uint8_t* seen,
                                                    uint16_t* out, size_t blocks,
                                                    const pair_shifts& s, size_t& first,
                                                    size_t& last) {
    size_t taken = 0;
    for (; taken < blocks; ++taken) {
        const size_t at = taken * chunk_bytes;
        // out counts 16-bit pixels, hence half the byte offset. The equal block that ends the run
        // passes through here too: seen gets the bytes it already held, and the block is not
        // counted.
        const uint32_t changed = take_block16_lanes(live + at, seen + at, out + at / 2, s);
        if (!note_changed(changed, taken, first, last)) break;
    }
    return taken;
}

#if defined(__x86_64__) || defined(__i386__)

#if defined(__SSE2__)
size_t same_prefix_sse2(const uint8_t* a, const uint8_t* b, size_t n) {
    for (size_t at = 0; at < n; at += chunk_bytes) {
        auto diff = [&](size_t i) {
            return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at + i)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at + i)));
        };
        const __m128i any =
            _mm_or_si128(_mm_or_si128(diff(0), diff(16)), _mm_or_si128(diff(32), diff(48)));
        // A byte without differences compares equal to zero, so only a full mask of 16 bits means
        // the whole chunk matched.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xffff) return at;
    }
    return n;
}

size_t take_changed_blocks16_sse2(const uint8_t* live, uint8_t* seen, uint16_t* out, size_t blocks,
                                  const pair_shifts& s, size_t& first, size_t& last) {
    // The vector shift yields zero for counts above 31, so the mask is what makes the shifts
    // modulo 32.
    const __m128i red = _mm_cvtsi32_si128(static_cast<int>(s.red & 31));
    const __m128i green = _mm_cvtsi32_si128(static_cast<int>(s.green & 31));
    const __m128i blue = _mm_cvtsi32_si128(static_cast<int>(s.blue & 31));
    const __m128i mask = _mm_set1_epi32(static_cast<int>(pair_mask));
    const __m128i pair_a = _mm_set1_epi32(static_cast<int>(grey_pair_a));
    const __m128i pair_b = _mm_set1_epi32(static_cast<int>(grey_pair_b));
    const __m128i flat = _mm_set1_epi32(static_cast<int>(flat_grey_pair));
    size_t taken = 0;
    for (; taken < blocks; ++taken) {
        const size_t at = taken * chunk_bytes;
        // Collects equal words, the opposite of the portable form, and is inverted once at the
        // end.
        uint32_t same = 0;
        for (int q = 0; q < 4; ++q) {
            const size_t i = at + 16 * size_t(q);
            __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(live + i));
            const __m128i was = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seen + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(seen + i), words);
            same |= static_cast<uint32_t>(
                        _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(words, was))))
                    << (4 * q);
            const __m128i dithered =
                _mm_or_si128(_mm_cmpeq_epi32(words, pair_a), _mm_cmpeq_epi32(words, pair_b));
            // A select built from AND and ANDNOT, as SSE2 has no blend instruction.
            words = _mm_or_si128(_mm_andnot_si128(dithered, words), _mm_and_si128(dithered, flat));
            const __m128i r = _mm_and_si128(_mm_srl_epi32(words, red), mask);
            const __m128i g = _mm_and_si128(_mm_srl_epi32(words, green), mask);
            const __m128i b = _mm_and_si128(_mm_srl_epi32(words, blue), mask);
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(out + i / 2),
                _mm_or_si128(r, _mm_or_si128(_mm_slli_epi32(g, 5), _mm_slli_epi32(b, 10))));
        }
        // The inversion also sets bits 16-31. Without the mask, an equal block would look changed
        // and last would be wrong.
        if (!note_changed(~same & 0xffffU, taken, first, last)) break;
    }
    return taken;
}
#endif

// Lets single functions use AVX2 while the rest of the file keeps the build's baseline. Such a
// function may run only after the processor check in best.
#define FBMIRROR_AVX2 __attribute__((target("avx2")))

FBMIRROR_AVX2 size_t same_prefix_avx2(const uint8_t* a, const uint8_t* b, size_t n) {
    for (size_t at = 0; at < n; at += chunk_bytes) {
        const __m256i d0 =
            _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + at)),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + at)));
        const __m256i d1 =
            _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + at + 32)),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + at + 32)));
        const __m256i any = _mm256_or_si256(d0, d1);
        // testz gives 1 when the operand is all zero, so its negation means a difference.
        if (!_mm256_testz_si256(any, any)) return at;
    }
    return n;
}

FBMIRROR_AVX2 size_t take_changed_blocks16_avx2(const uint8_t* live, uint8_t* seen, uint16_t* out,
                                                size_t blocks, const pair_shifts& s, size_t& first,
                                                size_t& last) {
    const __m128i red = _mm_cvtsi32_si128(static_cast<int>(s.red & 31));
    const __m128i green = _mm_cvtsi32_si128(static_cast<int>(s.green & 31));
    const __m128i blue = _mm_cvtsi32_si128(static_cast<int>(s.blue & 31));
    const __m256i mask = _mm256_set1_epi32(static_cast<int>(pair_mask));
    const __m256i pair_a = _mm256_set1_epi32(static_cast<int>(grey_pair_a));
    const __m256i pair_b = _mm256_set1_epi32(static_cast<int>(grey_pair_b));
    const __m256i flat = _mm256_set1_epi32(static_cast<int>(flat_grey_pair));
    size_t taken = 0;
    for (; taken < blocks; ++taken) {
        const size_t at = taken * chunk_bytes;
        uint32_t same = 0;
        // Two halves of eight words each, so the second half's mask moves up by 8 bits.
        for (int h = 0; h < 2; ++h) {
            const size_t i = at + 32 * size_t(h);
            __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(live + i));
            const __m256i was = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(seen + i));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(seen + i), words);
            same |= static_cast<uint32_t>(
                        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(words, was))))
                    << (8 * h);
            const __m256i dithered = _mm256_or_si256(_mm256_cmpeq_epi32(words, pair_a),
                                                     _mm256_cmpeq_epi32(words, pair_b));
            // Blends byte by byte, which is exact here because the comparisons fill whole words
            // with ones or zeros.
            words = _mm256_blendv_epi8(words, flat, dithered);
            const __m256i r = _mm256_and_si256(_mm256_srl_epi32(words, red), mask);
            const __m256i g = _mm256_and_si256(_mm256_srl_epi32(words, green), mask);
            const __m256i b = _mm256_and_si256(_mm256_srl_epi32(words, blue), mask);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 2),
                                _mm256_or_si256(r, _mm256_or_si256(_mm256_slli_epi32(g, 5),
                                                                   _mm256_slli_epi32(b, 10))));
        }
        if (!note_changed(~same & 0xffffU, taken, first, last)) break;
    }
    return taken;
}

// Chosen once, when the program loads, for the processor it runs on.
struct block_ops {
    size_t (*same_prefix)(const uint8_t*, const uint8_t*, size_t);
    size_t (*take_changed_blocks16)(const uint8_t*, uint8_t*, uint16_t*, size_t, const pair_shifts&,
                                    size_t&, size_t&);
};

// Filled during dynamic initialisation, so the entry points must not be called from another file's
// static initialisers, which may run while the pointers are still null.
const block_ops best = [] {
    if (__builtin_cpu_supports("avx2"))
        return block_ops{same_prefix_avx2, take_changed_blocks16_avx2};
#if defined(__SSE2__)
    return block_ops{same_prefix_sse2, take_changed_blocks16_sse2};
#else
    return block_ops{same_prefix_words, take_changed_blocks16_lanes};
#endif
}();

#elif defined(__aarch64__)

size_t same_prefix_neon(const uint8_t* a, const uint8_t* b, size_t n) {
    for (size_t at = 0; at < n; at += chunk_bytes) {
        auto diff = [&](size_t i) { return veorq_u8(vld1q_u8(a + at + i), vld1q_u8(b + at + i)); };
        const uint8x16_t any = vorrq_u8(vorrq_u8(diff(0), diff(16)), vorrq_u8(diff(32), diff(48)));
        // The largest byte of the gathered differences is zero only when all 64 bytes match.
        if (vmaxvq_u8(any) != 0) return at;
    }
    return n;
}

#endif

}  // namespace

// n must be a multiple of 64, since the loops read whole chunks and would run past the end
// otherwise.
size_t same_prefix(const uint8_t* a, const uint8_t* b, size_t n) {
#if defined(__x86_64__) || defined(__i386__)
    return best.same_prefix(a, b, n);
#elif defined(__aarch64__)
    return same_prefix_neon(a, b, n);
#else
    return same_prefix_words(a, b, n);
#endif
}

// A result below blocks means the next block was equal, so a caller can resume comparing there.
// When it is 0, first and last keep their old values.
size_t take_changed_blocks16(const uint8_t* live, uint8_t* seen, uint16_t* out, size_t blocks,
                             const pair_shifts& shifts, size_t& first, size_t& last) {
#if defined(__x86_64__) || defined(__i386__)
    return best.take_changed_blocks16(live, seen, out, blocks, shifts, first, last);
#else
    // 64-bit ARM comes here as well: only the comparison has a NEON form of its own.
    return take_changed_blocks16_lanes(live, seen, out, blocks, shifts, first, last);
#endif
}

}  // namespace fbmirror
