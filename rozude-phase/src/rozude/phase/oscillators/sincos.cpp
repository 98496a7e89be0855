// The sine and cosine kernel of the oscillator phases: the scalar formula as written, and the
// four-wide AVX2/FMA build that gives the same bits for every element.
#include "rozude/phase/oscillators/sincos.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "rozude/math/lanes.hpp"

#if ROZUDE_X86_PATHS
#include <immintrin.h>
#endif

namespace rozude::phase {

namespace {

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

// One element by the written formula: nearest quadrant (ties away from zero), reduced argument,
// both polynomials, then the quadrant's swap and signs. Always inlined, so that the vector
// build's tail compiles it with the same fused multiply-add instructions as its lanes.
[[gnu::always_inline]] inline void sincos_one(double x, double& cos_out, double& sin_out) {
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

#if ROZUDE_X86_PATHS
bool detect_vector_build() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Four phases per step. The nearest integer is trunc(y + copysign(0.49999999999999994, y)),
// which equals round-half-away for every double (the constant is the largest below one half, so
// a value just below a half never reaches the next integer and a half always does). Only the
// quadrant's residue mod 4 decides the swap and the signs; it is a - 4 floor(a / 4), exact for
// every finite integer a, then set to 3 (the residue of the saturated largest integer) for
// a >= 2^63 and to 0 for NaN and -infinity, as the scalar saturation gives.
__attribute__((target("avx2,fma"))) void sincos_vector_impl(const double* x, double* cos_out,
                                                            double* sin_out, std::size_t n) {
    const __m256d two_over_pi = _mm256_set1_pd(kTwoOverPi);
    const __m256d neg_half_pi_hi = _mm256_set1_pd(-kHalfPiHi);
    const __m256d neg_half_pi_lo = _mm256_set1_pd(-kHalfPiLo);
    const __m256d sign_bit = _mm256_set1_pd(-0.0);
    const __m256d below_half = _mm256_set1_pd(0.49999999999999994);
    const __m256d quarter = _mm256_set1_pd(0.25);
    const __m256d four = _mm256_set1_pd(4.0);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d two = _mm256_set1_pd(2.0);
    const __m256d three = _mm256_set1_pd(3.0);
    const __m256d two_pow_63 = _mm256_set1_pd(9223372036854775808.0);
    const __m256d neg_half = _mm256_set1_pd(-0.5);

    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d xv = _mm256_loadu_pd(x + i);
        const __m256d y = _mm256_mul_pd(xv, two_over_pi);
        const __m256d nudge = _mm256_or_pd(below_half, _mm256_and_pd(y, sign_bit));
        const __m256d a =
            _mm256_round_pd(_mm256_add_pd(y, nudge), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256d r =
            _mm256_fmadd_pd(a, neg_half_pi_lo, _mm256_fmadd_pd(a, neg_half_pi_hi, xv));
        const __m256d z = _mm256_mul_pd(r, r);

        __m256d p = _mm256_fmadd_pd(z, _mm256_set1_pd(kS6), _mm256_set1_pd(kS5));
        p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(kS4));
        p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(kS3));
        p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(kS2));
        p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(kS1));
        const __m256d s = _mm256_fmadd_pd(_mm256_mul_pd(r, z), p, r);

        __m256d q = _mm256_fmadd_pd(z, _mm256_set1_pd(kC6), _mm256_set1_pd(kC5));
        q = _mm256_fmadd_pd(q, z, _mm256_set1_pd(kC4));
        q = _mm256_fmadd_pd(q, z, _mm256_set1_pd(kC3));
        q = _mm256_fmadd_pd(q, z, _mm256_set1_pd(kC2));
        q = _mm256_fmadd_pd(q, z, _mm256_set1_pd(kC1));
        const __m256d h = _mm256_fmadd_pd(z, neg_half, one);
        const __m256d co = _mm256_fmadd_pd(_mm256_mul_pd(z, z), q, h);

        const __m256d floor_quarter = _mm256_floor_pd(_mm256_mul_pd(a, quarter));
        __m256d residue = _mm256_sub_pd(a, _mm256_mul_pd(floor_quarter, four));
        residue = _mm256_and_pd(residue, _mm256_cmp_pd(residue, residue, _CMP_ORD_Q));
        residue = _mm256_blendv_pd(residue, three, _mm256_cmp_pd(a, two_pow_63, _CMP_GE_OQ));

        const __m256d odd = _mm256_or_pd(_mm256_cmp_pd(residue, one, _CMP_EQ_OQ),
                                         _mm256_cmp_pd(residue, three, _CMP_EQ_OQ));
        const __m256d cos_negated = _mm256_or_pd(_mm256_cmp_pd(residue, one, _CMP_EQ_OQ),
                                                 _mm256_cmp_pd(residue, two, _CMP_EQ_OQ));
        const __m256d sin_negated = _mm256_cmp_pd(residue, two, _CMP_GE_OQ);
        const __m256d c_val = _mm256_blendv_pd(co, s, odd);
        const __m256d s_val = _mm256_blendv_pd(s, co, odd);
        _mm256_storeu_pd(cos_out + i, _mm256_xor_pd(c_val, _mm256_and_pd(cos_negated, sign_bit)));
        _mm256_storeu_pd(sin_out + i, _mm256_xor_pd(s_val, _mm256_and_pd(sin_negated, sign_bit)));
    }
    for (; i < n; ++i) sincos_one(x[i], cos_out[i], sin_out[i]);
}
#endif

}  // namespace

void sincos_scalar(const double* x, double* cos_out, double* sin_out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) sincos_one(x[i], cos_out[i], sin_out[i]);
}

#if ROZUDE_X86_PATHS
bool sincos_vector_available() {
    static const bool available = detect_vector_build();
    return available;
}

void sincos_vector(const double* x, double* cos_out, double* sin_out, std::size_t n) {
    sincos_vector_impl(x, cos_out, sin_out, n);
}
#else
bool sincos_vector_available() { return false; }

void sincos_vector(const double* x, double* cos_out, double* sin_out, std::size_t n) {
    sincos_scalar(x, cos_out, sin_out, n);
}
#endif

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
