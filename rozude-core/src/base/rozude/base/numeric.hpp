// Small numeric helpers shared by every subsystem: saturating float-to-integer conversion and
// overflow-checked size arithmetic for allocations.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace rozude {

// Truncates toward zero into a signed 64-bit integer, saturating at the ends of the range;
// NaN gives 0. A plain static_cast of NaN or of an out-of-range double is undefined behaviour.
inline std::int64_t sat_i64(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // 2^63 is exactly representable; every double below it and above -2^63 fits after truncation.
    constexpr double two_pow_63 = 9223372036854775808.0;
    if (value >= two_pow_63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value <= -two_pow_63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

// Truncates toward zero into an unsigned 64-bit count, saturating: NaN and negative values give 0,
// values of 2^64 or more the largest count.
inline std::uint64_t sat_u64(double value) {
    constexpr double two_pow_64 = 18446744073709551616.0;
    if (!(value > 0.0)) return 0;
    if (value >= two_pow_64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// max and min as the models' formulas read them: the first operand when the comparison holds,
// otherwise the second. The operand order decides what a NaN gives: max_of(x, floor) sends a NaN
// x to the floor, while a clamp min_of(hi, max_of(lo, x)) lets it through for the finiteness
// checks after it. (std::max and std::min return the first operand when the comparison fails.)
inline double max_of(double u, double v) { return u > v ? u : v; }
inline double min_of(double u, double v) { return u < v ? u : v; }

// a * b, or nothing when the product does not fit in std::size_t.
inline std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
    std::size_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        return std::nullopt;
    }
    return product;
}

// a + b, or nothing when the sum does not fit in std::size_t.
inline std::optional<std::size_t> checked_add(std::size_t a, std::size_t b) {
    std::size_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return std::nullopt;
    }
    return sum;
}

// a + b as a byte count, or the largest value when that overflows (a size never granted).
constexpr std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace rozude
