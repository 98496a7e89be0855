// The pseudo-spectral toolkit of the two turbulence models: the spectral grid (wavenumber tables
// and the 2/3 dealiasing disc), the Poisson bracket and the spectral Laplacian and its inverse.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/math/fft.hpp"

namespace rozude::physics {

using Complex = std::complex<double>;

// How an FFT index m in 0 ... n-1 becomes a wavenumber. The Hall MHD box has side 2 pi (k0 = 1)
// and counts the Nyquist index n/2 as positive; the drift-wave box has side 10
// (k0 = 2 pi / 10) and counts it as negative, with k0 applied after the conversion to double.
enum class WavenumberMap { HallMhd, DriftWave };

// The grid members of a model: n x n row-major tables, the first index along y (rows), the
// second along x (columns). kx varies along a row, ky down a column, k2 = kx^2 + ky^2, and the
// mask is 1 strictly inside the disc k2 < kmax^2 with kmax = (n div 2) k0 2/3, else 0.
struct SpectralGrid {
    std::vector<double> kx;
    std::vector<double> ky;
    std::vector<double> k2;
    std::vector<double> dealias_mask;
    std::uint64_t n = 0;
};

// What a model's arrays on an n x n grid take: bytes per grid point (the sum over its n x n arrays)
// and per half-spectrum point (its n x (n / 2 + 1) arrays, the real transforms' spectra).
struct GridFootprint {
    std::uint64_t per_point = 0;
    std::uint64_t per_half_point = 0;
};

// The grid members: kx, ky, k2 and the mask.
inline constexpr GridFootprint kSpectralGridFootprint{4 * sizeof(double), 0};

// The bytes of `footprint` on an n x n grid; the largest 64-bit value when they exceed it.
std::uint64_t grid_bytes(std::uint64_t n, GridFootprint footprint);

// n * n, checked: the arrays of `footprint` on an n x n grid are charged to the call, and
// AllocationFailure, naming n and the bytes, is thrown when they cannot be held in memory.
std::size_t spectral_points(std::uint64_t n, GridFootprint footprint);

// The grid members, built a row at a time with `stop` polled between rows (Interrupted). A grid
// whose members cannot be held throws AllocationFailure.
Result<SpectralGrid> make_spectral_grid(std::uint64_t n, WavenumberMap map, Interrupt& stop);
SpectralGrid make_spectral_grid(std::uint64_t n, WavenumberMap map);

// The same for a model that has charged its whole footprint, the grid members included, through
// spectral_points: nothing more is charged for them.
Result<SpectralGrid> make_charged_spectral_grid(std::uint64_t n, WavenumberMap map,
                                                Interrupt& stop);

// ---- point functions: the element-wise arithmetic, in the order the models write it ----------

// A real factor times a spectral coefficient, as the complex product (f + 0i) z.
inline Complex times_real(double f, Complex z) {
    return {f * z.real() - 0.0 * z.imag(), f * z.imag() + 0.0 * z.real()};
}

// i k z, as the complex product (0 + ik) z: the spectrum of a derivative.
inline Complex times_imaginary(double k, Complex z) {
    return {0.0 * z.real() - k * z.imag(), 0.0 * z.imag() + k * z.real()};
}

// The Laplacian in spectral space: each component times -k2.
inline Complex laplacian_point(double k2, Complex z) { return {-k2 * z.real(), -k2 * z.imag()}; }

// The inverse Laplacian, -v / k2, written (-k2 v) / (k2 k2); the mean mode (and a k2 that is
// not a number) gives 0.
inline Complex inverse_laplacian_point(double k2, Complex v) {
    if (!(k2 > 1e-10)) return {0.0, 0.0};
    const double k4 = k2 * k2;
    return {(-k2 * v.real()) / k4, (-k2 * v.imag()) / k4};
}

// The scaling of an n x n inverse transform, formed as ifft2_to_real forms it.
inline double inverse_scale(std::size_t n) {
    return 1.0 / static_cast<double>(static_cast<unsigned long long>(n * n));
}

// ---- whole-array operations, as new arrays ---------------------------------------------------

// The Poisson bracket {a, b} = da/dx db/dy - da/dy db/dx of two real fields given by their n x n
// spectra (at least n * n values each, row-major), dealiased: the four derivatives i kx a,
// i ky a, i kx b, i ky b taken to real space, the product formed point by point, transformed
// back and multiplied by the mask. The inputs are not masked first. This is the plain form, one
// new array per stage; the models run SpectralWorkspace, which gives the same values up to
// rounding.
std::vector<Complex> poisson_bracket(const SpectralGrid& grid, std::span<const Complex> a,
                                     std::span<const Complex> b);

std::vector<Complex> spectral_laplacian(const SpectralGrid& grid, std::span<const Complex> f);
std::vector<Complex> inverse_laplacian(const SpectralGrid& grid, std::span<const Complex> f);

// ---- the bracket with buffers reused per shape -------------------------------------------------

// Arrays on 64-byte boundaries: the transforms write straight into them with their planned
// vector code (FFTW runs a plan only on arrays aligned as the ones it was planned on).
template <class T>
struct CacheAligned {
    using value_type = T;
    static constexpr std::align_val_t alignment{64};
    CacheAligned() = default;
    template <class U>
    CacheAligned(const CacheAligned<U>&) {}
    T* allocate(std::size_t count) {
        return static_cast<T*>(::operator new(count * sizeof(T), alignment));
    }
    void deallocate(T* p, std::size_t) { ::operator delete(p, alignment); }
    friend bool operator==(const CacheAligned&, const CacheAligned&) { return true; }
};

// The real-space gradient of one field, n x n row-major.
struct RealGradient {
    std::vector<double, CacheAligned<double>> x;  // d/dx
    std::vector<double, CacheAligned<double>> y;  // d/dy
};

// The bracket as the models run it: a field's gradient is transformed once however many brackets
// it enters, and the transforms are those of real fields, planned once per shape with buffers
// kept from call to call. ifft2_to_real keeps the real part of an inverse transform, which is the
// inverse transform of the spectrum's Hermitian part (z[p][q] + conj z[-p][-q]) / 2: half the
// work of the full complex transform. The forward transform of the real product gives half the
// spectrum; the other half is its mirror image, conj X[-p][-q]. The column passes stop at the
// half-spectrum columns that hold the dealiasing disc where nothing beyond them counts: for a
// gradient whose spectra are zero there, and for a bracket whose product is too small for those
// coefficients to overflow (the mask turns them into zeros). The values equal the plain form's
// up to rounding (the same sums in another order); for one shape every result repeats bit for bit.
// The passes poll `stop` between their transforms, where a large grid's work can stop; a pass that
// stopped returns false and leaves its output incomplete.
class SpectralWorkspace {
public:
    // The workspace's own arrays: the transforms' real array and half spectrum, and the second half
    // spectrum of a gradient.
    static constexpr GridFootprint kFootprint{sizeof(double), 2 * sizeof(Complex)};
    // The two real arrays of a gradient.
    static constexpr std::uint64_t kGradientBytesPerPoint = 2 * sizeof(double);

    SpectralWorkspace() = default;
    // `stop` is polled while the arrays are filled; once it has stopped (stop.stopped()), the
    // workspace is incomplete and is to be discarded.
    explicit SpectralWorkspace(const SpectralGrid& grid, Interrupt& stop = Interrupt::never());

    // The gradient of the field with spectrum a: ifft2_to_real of i kx a and of i ky a.
    bool gradient(const SpectralGrid& grid, std::span<const Complex> a, RealGradient& out,
                  Interrupt& stop = Interrupt::never()) {
        return gradient_of(
            grid, [a](std::size_t i) { return a[i]; }, out, stop);
    }

    // The same for the spectrum whose entry at flat index i is entry(i), computed as it is read
    // (so that a field made point by point from others need not be stored first).
    template <class Entry>
    bool gradient_of(const SpectralGrid& grid, Entry entry, RealGradient& out,
                     Interrupt& stop = Interrupt::never());

    // {a, b} from the two gradients, written to out (n * n values): the masked spectrum of
    // by ax - ay bx.
    bool bracket(const SpectralGrid& grid, const RealGradient& a, const RealGradient& b,
                 std::span<Complex> out, Interrupt& stop = Interrupt::never());

    // Values of the real field ifft2_to_real(f) at the given row-major flat indices (each below
    // n * n).
    void real_samples(std::span<const Complex> f, std::span<const std::uint64_t> flat,
                      std::span<double> out);

    // A gradient's arrays, zero-filled with `stop` polled (once it has stopped, incomplete).
    RealGradient make_gradient(Interrupt& stop = Interrupt::never()) const;

private:
    // The real field ifft2_to_real(f) into out (n * n values).
    void real_field(std::span<const Complex> f, double* out);

    std::size_t n_ = 0;
    math::RealFft2 fft_;
    std::vector<Complex, CacheAligned<Complex>> half_y_;  // the second half spectrum of a gradient
};

template <class Entry>
bool SpectralWorkspace::gradient_of(const SpectralGrid& grid, Entry entry, RealGradient& out,
                                    Interrupt& stop) {
    const std::size_t n = n_;
    if (n == 0) return true;
    // Hermitian parts of i kx z and i ky z in one pass over z, with the inverse's scaling in
    // their factor one half; column q mirrors to column n - q, columns 0 and n / 2 to themselves.
    // Past the kept columns a dealiased z gives zeros, and the column pass may skip them.
    const std::size_t half = fft_.half_cols();
    const std::size_t kept = fft_.kept();
    const double c = 0.5 * inverse_scale(n);
    const double* kx = grid.kx.data();
    const double* ky = grid.ky.data();
    Complex* hx = fft_.half();
    Complex* hy = half_y_.data();
    bool zero_x = true;
    bool zero_y = true;
    // Entry i and its mirror j into position o of both half spectra.
    const auto fill = [&](std::size_t i, std::size_t j, std::size_t o)
        __attribute__((always_inline)) {
        const Complex z = entry(i);
        const Complex m = entry(j);
        const Complex dx = times_imaginary(kx[i], z);
        const Complex mx = times_imaginary(kx[j], m);
        const Complex dy = times_imaginary(ky[i], z);
        const Complex my = times_imaginary(ky[j], m);
        hx[o] = Complex(c * (dx.real() + mx.real()), c * (dx.imag() - mx.imag()));
        hy[o] = Complex(c * (dy.real() + my.real()), c * (dy.imag() - my.imag()));
    };
    const auto is_zero = [](Complex v) { return v.real() == 0.0 && v.imag() == 0.0; };
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t row = p * n;
        const std::size_t mirror = (p == 0 ? 0 : n - p) * n;  // row -p, read from its end
        const std::size_t o = p * half;
        fill(row, mirror, o);
        for (std::size_t q = 1; q < kept; ++q) fill(row + q, mirror + n - q, o + q);
        for (std::size_t q = std::max<std::size_t>(kept, 1); q < half; ++q) {
            fill(row + q, mirror + n - q, o + q);
            zero_x = zero_x && is_zero(hx[o + q]);
            zero_y = zero_y && is_zero(hy[o + q]);
        }
        if (kept == 0) {
            zero_x = zero_x && is_zero(hx[o]);
            zero_y = zero_y && is_zero(hy[o]);
        }
    }
    using Columns = math::RealFft2::Columns;
    const auto work = static_cast<std::int64_t>(n * n);  // a transform, per real point
    if (stop.poll(work)) return false;
    fft_.inverse(hx, out.x.data(), zero_x ? Columns::Kept : Columns::All);
    if (stop.poll(work)) return false;
    fft_.inverse(hy, out.y.data(), zero_y ? Columns::Kept : Columns::All);
    return !stop.poll(work);
}

}  // namespace rozude::physics
