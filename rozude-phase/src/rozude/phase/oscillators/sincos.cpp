// The sine and cosine kernel of the oscillator phases: the scalar formula as written, and the same
// formula four phases at a time in lanes (AVX2/FMA instructions where the processor has them),
// which gives the same bits for every element.
#include "rozude/phase/oscillators/sincos.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "rozude/math/lanes.hpp"

namespace rozude::phase {

namespace {

using math::abs_lanes;
using math::all_set;
using math::fma_lanes;
using math::LaneMask;
using math::Lanes;
using math::load_lanes;
using math::splat;
using math::store_lanes;
using math::U64Lanes;
using math::zero_unless;

// Cody-Waite reduction by pi/2 in two parts and the minimax polynomials of sine and cosine on
// [-pi/4, pi/4]; the values are the exact float64 constants of the kernel.
constexpr double kTwoOverPi = 0.6366197723675814;    // 0x3FE45F306DC9C883
constexpr double kHalfPiHi = 1.5707963267948966;     // 0x3FF921FB54442D18
constexpr double kHalfPiLo = 6.123233995736766e-17;  // 0x3C91A62633145C07
constexpr double kS1 = -0.1666666666666663;          // 0xBFC5555555555548
constexpr double kS2 = 0.008333333333322118;         // 0x3F8111111110F7D0
constexpr double kS3 = -0.0001984126982958954;       // 0xBF2A01A019BFDF03
constexpr double kS4 = 2.7557313621385722e-06;       // 0x3EC71DE3567D48A1
constexpr double kS5 = -2.5050747762857807e-08;      // 0xBE5AE5E5A9291F5D
constexpr double kS6 = 1.5896230157654656e-10;       // 0x3DE5D8FD1FD19CCD
constexpr double kC1 = 0.041666666666666595;         // 0x3FA555555555554B
constexpr double kC2 = -0.0013888888888873056;       // 0xBF56C16C16C14F91
constexpr double kC3 = 2.4801587288851704e-05;       // 0x3EFA01A019C844F5
constexpr double kC4 = -2.755731417929674e-07;       // 0xBE927E4F7EAC4BC6
constexpr double kC5 = 2.087570084197473e-09;        // 0x3E21EE9D7B4E3F05
constexpr double kC6 = -1.1358536521387682e-11;      // 0xBDA8FA49A0861A9B

// The quadrant as a signed 64-bit integer: NaN gives 0, values beyond the range saturate.
inline std::int64_t saturating_quadrant(double a) {
    if (std::isnan(a)) return 0;
    if (a >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (a < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(a);
}

// Beyond 2^40 in magnitude a phase takes the library's sine and cosine. The two-part pi/2 differs
// from pi/2 by 1.5e-33, so up to 2^40 the reduction is off by about 1e-21 at most, and the quadrant
// y = x (2/pi) is held to 2^-13, so the reduced argument leaves [-pi/4, pi/4] by at most 2e-4:
// both outputs stay within 2.3e-16 of the library's, as for small phases. From about 2^48 on the
// rounding of y moves the argument out of the polynomials' range (4e-10 off at 2^52), and from
// 2^53 on the reduction says nothing. 2^40 (1.1e12 radians) leaves the formula, and its bits, to
// every smaller phase, with a factor 2^8 to spare before the first loss.
constexpr double kLibraryBound = 1099511627776.0;  // 2^40

// Finite and beyond the bound (NaN and the infinities stay on the formula, which gives NaN).
[[gnu::always_inline]] inline bool beyond_the_bound(double x) {
    const double ax = std::fabs(x);
    return ax > kLibraryBound && ax <= std::numeric_limits<double>::max();
}

// One element by the written formula: nearest quadrant (ties away from zero), reduced argument,
// both polynomials, then the quadrant's swap and signs; the library's functions beyond the bound.
// Always inlined, so that the vector build's tail compiles it with the same fused multiply-add
// instructions as its lanes.
[[gnu::always_inline]] inline void sincos_one(double x, double& cos_out, double& sin_out) {
    if (beyond_the_bound(x)) [[unlikely]] {
        cos_out = std::cos(x);
        sin_out = std::sin(x);
        return;
    }
    const double a = std::round(x * kTwoOverPi);
    const double r = std::fma(a, -kHalfPiLo, std::fma(a, -kHalfPiHi, x));
    const double z = r * r;

    double p = std::fma(z, kS6, kS5);
    p = std::fma(p, z, kS4);
    p = std::fma(p, z, kS3);
    p = std::fma(p, z, kS2);
    p = std::fma(p, z, kS1);
    const double s = std::fma(r * z, p, r);

    double q = std::fma(z, kC6, kC5);
    q = std::fma(q, z, kC4);
    q = std::fma(q, z, kC3);
    q = std::fma(q, z, kC2);
    q = std::fma(q, z, kC1);
    const double h = std::fma(z, -0.5, 1.0);
    const double co = std::fma(z * z, q, h);

    // Unsigned arithmetic: n + 1 wraps at the largest quadrant as two's complement does.
    const auto n = static_cast<std::uint64_t>(saturating_quadrant(a));
    double c_val = (n & 1u) != 0 ? s : co;
    double s_val = (n & 1u) != 0 ? co : s;
    if (((n + 1u) & 2u) != 0) c_val = -c_val;
    if ((n & 2u) != 0) s_val = -s_val;
    cos_out = c_val;
    sin_out = s_val;
}

// The bits of x or-ed with `bits` (a sign, say).
[[gnu::always_inline]] inline Lanes or_bits(const Lanes& x, const LaneMask& bits) {
    return std::bit_cast<Lanes>(std::bit_cast<LaneMask>(x) | bits);
}

// 1.5 2^52: a double d of magnitude below 2^51 added to it lands where doubles are one apart, so
// the sum is d rounded to the nearest integer (ties to even: the constant is even), and the
// integer's low bits are the low bits of the sum's own.
constexpr double kRoundingShift = 6755399441055744.0;

// Four phases per step. A group with a phase beyond the bound, an infinity or a NaN takes
// sincos_one element by element; within the bound the quadrants stay below 2^40 in magnitude, well
// inside the 2^51 up to which kRoundingShift rounds. The quadrant a is y = x (2/pi) rounded to the
// nearest integer with ties away from zero, as std::round: the sum with kRoundingShift rounds ties
// to even, so a tie that went toward zero (y - nearest = +-0.5 with the sign of y) moves one
// further out; a has the sign of y, so that -0.3 gives -0.0 as std::round does (the reduction keeps
// that zero's sign). The low bits of a + kRoundingShift are those of a as an integer, and they
// decide the swap and the signs as in the scalar formula.
[[gnu::always_inline]] inline void sincos_lanes(const double* x, double* cos_out, double* sin_out,
                                                std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const Lanes xv = load_lanes(x + i);
        if (!all_set(abs_lanes(xv) <= splat(kLibraryBound))) [[unlikely]] {
            for (std::size_t k = i; k < i + 4; ++k) sincos_one(x[k], cos_out[k], sin_out[k]);
            continue;
        }
        const Lanes y = xv * splat(kTwoOverPi);
        const LaneMask sign = std::bit_cast<LaneMask>(y) & std::bit_cast<LaneMask>(splat(-0.0));
        const Lanes nearest = (y + splat(kRoundingShift)) - splat(kRoundingShift);
        const LaneMask tie_toward_zero = (y - nearest) == or_bits(splat(0.5), sign);
        const Lanes a =
            or_bits(nearest + zero_unless(tie_toward_zero, or_bits(splat(1.0), sign)), sign);
        const Lanes r = fma_lanes(a, splat(-kHalfPiLo), fma_lanes(a, splat(-kHalfPiHi), xv));
        const Lanes z = r * r;

        Lanes p = fma_lanes(z, splat(kS6), splat(kS5));
        p = fma_lanes(p, z, splat(kS4));
        p = fma_lanes(p, z, splat(kS3));
        p = fma_lanes(p, z, splat(kS2));
        p = fma_lanes(p, z, splat(kS1));
        const Lanes s = fma_lanes(r * z, p, r);

        Lanes q = fma_lanes(z, splat(kC6), splat(kC5));
        q = fma_lanes(q, z, splat(kC4));
        q = fma_lanes(q, z, splat(kC3));
        q = fma_lanes(q, z, splat(kC2));
        q = fma_lanes(q, z, splat(kC1));
        const Lanes h = fma_lanes(z, splat(-0.5), splat(1.0));
        const Lanes co = fma_lanes(z * z, q, h);

        // Odd quadrants swap sine and cosine; bit 1 of a + 1 negates the cosine, bit 1 of a the
        // sine (moved to the sign bit).
        const U64Lanes bits = std::bit_cast<U64Lanes>(a + splat(kRoundingShift));
        const LaneMask odd = (bits & 1u) == 1u;
        const U64Lanes cos_sign = ((bits + 1u) & 2u) << 62;
        const U64Lanes sin_sign = (bits & 2u) << 62;
        store_lanes(cos_out + i,
                    std::bit_cast<Lanes>(std::bit_cast<U64Lanes>(odd ? s : co) ^ cos_sign));
        store_lanes(sin_out + i,
                    std::bit_cast<Lanes>(std::bit_cast<U64Lanes>(odd ? co : s) ^ sin_sign));
    }
    for (; i < n; ++i) sincos_one(x[i], cos_out[i], sin_out[i]);
}

#if ROZUDE_X86_PATHS
// The lanes compiled for AVX2 and FMA: one instruction per lane operation and per fused
// multiply-add. The x86 build uses them where the processor has both, the scalar formula
// elsewhere.
__attribute__((target("avx2,fma"))) void sincos_vector_impl(const double* x, double* cos_out,
                                                            double* sin_out, std::size_t n) {
    sincos_lanes(x, cos_out, sin_out, n);
}

bool detect_vector_build() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#else
// The portable build: the same lanes in the machine's generic vector code.
void sincos_vector_impl(const double* x, double* cos_out, double* sin_out, std::size_t n) {
    sincos_lanes(x, cos_out, sin_out, n);
}

bool detect_vector_build() { return true; }
#endif

}  // namespace

void sincos_scalar(const double* x, double* cos_out, double* sin_out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) sincos_one(x[i], cos_out[i], sin_out[i]);
}

bool sincos_vector_available() {
    static const bool available = detect_vector_build();
    return available;
}

void sincos_vector(const double* x, double* cos_out, double* sin_out, std::size_t n) {
    sincos_vector_impl(x, cos_out, sin_out, n);
}

void sincos_into(std::span<const double> x, std::span<double> cos_out, std::span<double> sin_out) {
    std::size_t n = x.size();
    if (cos_out.size() < n) n = cos_out.size();
    if (sin_out.size() < n) n = sin_out.size();
    if (sincos_vector_available()) {
        sincos_vector(x.data(), cos_out.data(), sin_out.data(), n);
    } else {
        sincos_scalar(x.data(), cos_out.data(), sin_out.data(), n);
    }
}

}  // namespace rozude::phase
