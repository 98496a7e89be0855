// Lane code of the 16 x 16 E x B bracket: the values of four velocity points side by side, real and
// imaginary parts in separate groups, so that every butterfly and product is one vector operation.
// Each lane does the operations of the scalar code in the same order, so the generic and the AVX2
// versions give the same bits.
#include "rozude/physics/gk_nonlinear/bracket16.hpp"

#include <algorithm>
#include <cstdint>

#include "rozude/math/lanes.hpp"

namespace rozude::physics::gk {

namespace {

using math::even_of;
using math::kLanes;
using math::Lanes;
using math::load_lanes;
using math::odd_of;
using math::splat;
using math::store_lanes;

constexpr std::size_t kN = kBracketSide;
constexpr std::size_t kPoints = kN * kN;
constexpr double kC1 = 0.9238795325112867;  // cos(pi/8)
constexpr double kS1 = 0.3826834323650898;  // sin(pi/8)
constexpr double kR = 0.7071067811865476;   // cos(pi/4)

struct Split {
    Lanes re, im;
};

// The four-point transform of (a, b, c, d) in place; W4 = -i forward, +i inverse.
template <bool Inverse>
[[gnu::always_inline]] inline void dft4(Split& a, Split& b, Split& c, Split& d) {
    const Split t0{a.re + c.re, a.im + c.im};
    const Split t1{a.re - c.re, a.im - c.im};
    const Split t2{b.re + d.re, b.im + d.im};
    const Split t3{b.re - d.re, b.im - d.im};
    a = {t0.re + t2.re, t0.im + t2.im};
    c = {t0.re - t2.re, t0.im - t2.im};
    if constexpr (Inverse) {
        b = {t1.re - t3.im, t1.im + t3.re};
        d = {t1.re + t3.im, t1.im - t3.re};
    } else {
        b = {t1.re + t3.im, t1.im - t3.re};
        d = {t1.re - t3.im, t1.im + t3.re};
    }
}

// y exp(-+ 2 pi i m/16) with (c, s) = (cos, sin)(2 pi m/16): the forward transform's twiddle
// turns by -, the inverse's by +.
template <bool Inverse>
[[gnu::always_inline]] inline void twiddle(Split& y, double c, double s) {
    const Lanes vc = splat(c);
    const Lanes vs = splat(s);
    if constexpr (Inverse)
        y = {y.re * vc - y.im * vs, y.im * vc + y.re * vs};
    else
        y = {y.re * vc + y.im * vs, y.im * vc - y.re * vs};
}

// The twiddles on the diagonals, W^2 = (1 -+ i)/sqrt 2 and W^6 = (-1 -+ i)/sqrt 2, with one product
// per component: r (re +- im).
template <bool Inverse>
[[gnu::always_inline]] inline void twiddle_w2(Split& y) {
    const Lanes r = splat(kR);
    if constexpr (Inverse)
        y = {r * (y.re - y.im), r * (y.re + y.im)};
    else
        y = {r * (y.re + y.im), r * (y.im - y.re)};
}

template <bool Inverse>
[[gnu::always_inline]] inline void twiddle_w6(Split& y) {
    const Lanes r = splat(kR);
    if constexpr (Inverse)
        y = {-(r * (y.re + y.im)), r * (y.re - y.im)};
    else
        y = {r * (y.im - y.re), -(r * (y.re + y.im))};
}

// Sixteen points x[n] at re/im[n stride], transformed in place: n = 4 n1 + n2 and k = k1 + 4 k2,
// four-point transforms over n1, the twiddles W16^(n2 k1), four-point transforms over n2.
template <bool Inverse>
[[gnu::always_inline]] inline void fft16(Lanes* re, Lanes* im, std::size_t stride) {
    Split x[kN];
#pragma GCC unroll 16
    for (std::size_t n = 0; n < kN; ++n) x[n] = {re[n * stride], im[n * stride]};
#pragma GCC unroll 4
    for (std::size_t n2 = 0; n2 < 4; ++n2) dft4<Inverse>(x[n2], x[n2 + 4], x[n2 + 8], x[n2 + 12]);
    // x[n2 + 4 k1] now holds the inner transform y[n2][k1]; each takes its twiddle W^(n2 k1).
    twiddle<Inverse>(x[5], kC1, kS1);  // W^1
    twiddle_w2<Inverse>(x[9]);
    twiddle<Inverse>(x[13], kS1, kC1);  // W^3
    twiddle_w2<Inverse>(x[6]);
    twiddle_w6<Inverse>(x[14]);
    twiddle<Inverse>(x[7], kS1, kC1);  // W^3
    twiddle_w6<Inverse>(x[11]);
    twiddle<Inverse>(x[15], -kC1, -kS1);  // W^9
    // W^4 = -i forward, +i inverse.
    if constexpr (Inverse)
        x[10] = {-x[10].im, x[10].re};
    else
        x[10] = {x[10].im, -x[10].re};
        // The outer transforms over n2, y[n2][k1] at 4 k1 + n2; X[k1 + 4 k2] comes out at 4 k1 +
        // k2.
#pragma GCC unroll 4
    for (std::size_t k1 = 0; k1 < 4; ++k1)
        dft4<Inverse>(x[4 * k1], x[4 * k1 + 1], x[4 * k1 + 2], x[4 * k1 + 3]);
#pragma GCC unroll 4
    for (std::size_t k1 = 0; k1 < 4; ++k1)
#pragma GCC unroll 4
        for (std::size_t k2 = 0; k2 < 4; ++k2) {
            re[(k1 + 4 * k2) * stride] = x[4 * k1 + k2].re;
            im[(k1 + 4 * k2) * stride] = x[4 * k1 + k2].im;
        }
}

// The 2-D transform of the (kx, ky) points at re/im[i 16 + j]: rows (along ky) first, then the
// columns; a column j whose flag in `columns` is 0 is not transformed (its values are not needed).
template <bool Inverse>
[[gnu::always_inline]] inline void fft16x16(Lanes* re, Lanes* im, const bool* columns) {
    for (std::size_t i = 0; i < kN; ++i) fft16<Inverse>(re + i * kN, im + i * kN, 1);
    for (std::size_t j = 0; j < kN; ++j)
        if (columns == nullptr || columns[j]) fft16<Inverse>(re + j, im + j, kN);
}

// Four complex values at p (interleaved) as separate real and imaginary groups, in the lane order
// 0, 2, 1, 3 of even_of / odd_of; store_split puts them back in the original order.
[[gnu::always_inline]] inline Split load_split(const std::complex<double>* p) {
    const double* d = reinterpret_cast<const double*>(p);
    const Lanes a = load_lanes(d);
    const Lanes b = load_lanes(d + kLanes);
    return {even_of(a, b), odd_of(a, b)};
}

[[gnu::always_inline]] inline void store_split(std::complex<double>* p, const Split& v) {
    double* d = reinterpret_cast<double*>(p);
    store_lanes(d, even_of(v.re, v.im));
    store_lanes(d + kLanes, odd_of(v.re, v.im));
}

// (i k) a, lane by lane as times_i: (0 re - k im, 0 im + k re).
[[gnu::always_inline]] inline Split times_i(const Lanes& k, const Split& a) {
    const Lanes zero = splat(0.0);
    return {zero * a.re - k * a.im, zero * a.im + k * a.re};
}

struct Work {
    Lanes bx_re[kPoints], bx_im[kPoints], by_re[kPoints], by_im[kPoints];
};

// One group of four velocity points (the last may be partial: its missing lanes are zeros and are
// not written).
ROZUDE_LANE_KERNEL void bracket_group(const BracketPlane& plane, const bool* columns,
                                      const std::complex<double>* g, std::size_t g_stride,
                                      std::complex<double>* out, std::size_t out_stride,
                                      std::size_t count, Work& w) {
    for (std::size_t ij = 0; ij < kPoints; ++ij) {
        const std::complex<double>* from = g + ij * g_stride;
        Split v;
        if (count == kLanes) {
            // The next groups' values of this pair lie right behind: fetch them early, since the
            // pairs are far apart and the hardware does not follow 256 streams. The address may
            // lie past the array (a prefetch never faults), so it is formed as an integer.
            // NOLINTNEXTLINE(performance-no-int-to-ptr): an address that may lie past the array
            __builtin_prefetch(reinterpret_cast<const void*>(
                reinterpret_cast<std::uintptr_t>(from) + 2 * kLanes * sizeof(*from)));
            v = load_split(from);
        } else {
            std::complex<double> padded[kLanes] = {};
            std::copy(from, from + count, padded);
            v = load_split(padded);
        }
        const Split x = times_i(splat(plane.kx[ij / kN]), v);
        const Split y = times_i(splat(plane.ky[ij % kN]), v);
        w.bx_re[ij] = x.re;
        w.bx_im[ij] = x.im;
        w.by_re[ij] = y.re;
        w.by_im[ij] = y.im;
    }
    fft16x16<true>(w.bx_re, w.bx_im, nullptr);
    fft16x16<true>(w.by_re, w.by_im, nullptr);
    const Lanes scale = splat(plane.scale);
    for (std::size_t ij = 0; ij < kPoints; ++ij) {
        // exb_point(gx, gy, px, py) = gy px - gx py, on the scaled real-space fields.
        const Lanes gxr = w.bx_re[ij] * scale, gxi = w.bx_im[ij] * scale;
        const Lanes gyr = w.by_re[ij] * scale, gyi = w.by_im[ij] * scale;
        const std::complex<double> px = plane.pxy[2 * ij];
        const std::complex<double> py = plane.pxy[2 * ij + 1];
        const Lanes pxr = splat(px.real()), pxi = splat(px.imag());
        const Lanes pyr = splat(py.real()), pyi = splat(py.imag());
        const Lanes ar = gyr * pxr - gyi * pxi, ai = gyr * pxi + gyi * pxr;
        const Lanes br = gxr * pyr - gxi * pyi, bi = gxr * pyi + gxi * pyr;
        w.bx_re[ij] = ar - br;
        w.bx_im[ij] = ai - bi;
    }
    fft16x16<false>(w.bx_re, w.bx_im, columns);
    for (std::size_t ij = 0; ij < kPoints; ++ij) {
        std::complex<double>* to = out + ij * out_stride;
        if (count == kLanes) {
            if (plane.mask[ij])
                store_split(to, {w.bx_re[ij], w.bx_im[ij]});
            else
                store_split(to, {splat(0.0), splat(0.0)});
        } else if (!plane.mask[ij]) {
            std::fill(to, to + count, std::complex<double>(0.0, 0.0));
        } else {
            std::complex<double> padded[kLanes];
            store_split(padded, {w.bx_re[ij], w.bx_im[ij]});
            std::copy(padded, padded + count, to);
        }
    }
}

ROZUDE_LANE_KERNEL void transform_one(std::complex<double>* data, bool inverse, Work& w) {
    for (std::size_t p = 0; p < kPoints; ++p) {
        w.bx_re[p] = splat(data[p].real());
        w.bx_im[p] = splat(data[p].imag());
    }
    if (inverse)
        fft16x16<true>(w.bx_re, w.bx_im, nullptr);
    else
        fft16x16<false>(w.bx_re, w.bx_im, nullptr);
    for (std::size_t p = 0; p < kPoints; ++p) data[p] = {w.bx_re[p][0], w.bx_im[p][0]};
}

}  // namespace

void bracket16_plane(const BracketPlane& plane, const std::complex<double>* g, std::size_t g_stride,
                     std::complex<double>* out, std::size_t out_stride, std::size_t count) {
    // Columns (ky) with no surviving mode need no forward column transform.
    bool columns[kN];
    for (std::size_t j = 0; j < kN; ++j) {
        columns[j] = false;
        for (std::size_t i = 0; i < kN; ++i) columns[j] = columns[j] || plane.mask[i * kN + j] != 0;
    }
    Work work;
    for (std::size_t first = 0; first < count; first += kLanes)
        bracket_group(plane, columns, g + first, g_stride, out + first, out_stride,
                      std::min(kLanes, count - first), work);
}

void transform16(std::complex<double>* data, bool inverse) {
    Work work;
    transform_one(data, inverse, work);
}

}  // namespace rozude::physics::gk
