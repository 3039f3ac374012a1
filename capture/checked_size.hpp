// Sizes and offsets of frames, computed in 64 bits with overflow checks: the kernel's fields are
// 32-bit, and their products can pass any size_t of a 32-bit board.
#pragma once

#include <cstdint>
#include <optional>

namespace fbmirror {

// a * b + c, or nothing on overflow.
inline std::optional<uint64_t> mul_add(uint64_t a, uint64_t b, uint64_t c) {
    uint64_t product = 0;
    uint64_t sum = 0;
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) {
        return std::nullopt;
    }
    return sum;
}

}  // namespace fbmirror
