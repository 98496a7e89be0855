// The pseudo-spectral toolkit: grid members, the plain bracket and Laplacian steps, and the
// bracket with reused buffers that the models run (same values, fewer transforms).
#include "rozude/physics/turbulence/spectral.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "rozude/base/error.hpp"
#include "rozude/base/numeric.hpp"

namespace rozude::physics {

namespace {

// The scaling of the inverse transform, formed as ifft2_to_real forms it.
double inverse_scale(std::size_t n) {
    // For n = 4 this is 1/16, so each sample of the raw inverse transform is divided by the point
    // count; the square is taken in size_t before the conversion.
    return 1.0 / static_cast<double>(static_cast<unsigned long long>(n * n));
}

}  // namespace

// Returns n squared as a point count, throwing AllocationFailure when the square overflows 64 bits
// or exceeds what a vector of Complex can hold, so the count always fits size_t.
std::size_t spectral_points(std::uint64_t n) {
    const auto points = checked_mul(n, n);
    if (!points || *points > std::vector<Complex>().max_size())
        throw AllocationFailure("a spectral grid of " + std::to_string(n) + " x " +
                                std::to_string(n) + " points cannot be held in memory");
    return *points;
}

SpectralGrid make_spectral_grid(std::uint64_t n, WavenumberMap map) {
    const std::size_t points = spectral_points(n);
    const bool hall = map == WavenumberMap::HallMhd;
    const double k0 = hall ? 1.0 : 0.6283185307179586;
    const std::uint64_t half = n / 2;

    std::vector<double> k(n);
    for (std::uint64_t m = 0; m < n; ++m) {
        // The Hall map counts the middle index m = n/2 as positive and the other map counts it as
        // negative: for n = 4 the Hall row is 0, 1, 2, -1 and the other 0, 1, -2, -1 before
        // scaling by k0.
        const bool low = hall ? m <= half : m < half;
        const double w = low ? static_cast<double>(m) : -static_cast<double>(n - m);
        k[m] = hall ? w : w * k0;
    }
    // Two-thirds of the largest positive wavenumber; the mask keeps only k2 strictly below its
    // square, so for n = 4 on the Hall map (cutoff 4/3) five points survive, and for n = 1 the
    // cutoff is 0 and no point survives.
    const double kmax = (static_cast<double>(half) * k0) * 0.6666666666666666;
    const double kmax2 = kmax * kmax;

    SpectralGrid grid;
    grid.n = n;
    grid.kx.resize(points);
    grid.ky.resize(points);
    grid.k2.resize(points);
    grid.dealias_mask.resize(points);
    // Row-major: column s gives kx and row r gives ky at index r * n + s.
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t s = 0; s < n; ++s) {
            const std::size_t i = r * n + s;
            grid.kx[i] = k[s];
            grid.ky[i] = k[r];
            grid.k2[i] = grid.kx[i] * grid.kx[i] + grid.ky[i] * grid.ky[i];
            grid.dealias_mask[i] = grid.k2[i] < kmax2 ? 1.0 : 0.0;
        }
    return grid;
}

// The plain bracket allocates all its buffers and makes four inverse transforms and one forward
// transform; a and b must hold n * n entries, and only the result is masked.
std::vector<Complex> poisson_bracket(const SpectralGrid& grid, std::span<const Complex> a,
                                     std::span<const Complex> b) {
    const std::size_t n = grid.n;
    const std::size_t points = n * n;
    std::vector<Complex> iax(points), iay(points), ibx(points), iby(points);
    for (std::size_t i = 0; i < points; ++i) {
        iax[i] = times_imaginary(grid.kx[i], a[i]);
        iay[i] = times_imaginary(grid.ky[i], a[i]);
        ibx[i] = times_imaginary(grid.kx[i], b[i]);
        iby[i] = times_imaginary(grid.ky[i], b[i]);
    }
    const std::vector<double> ax = math::ifft2_to_real(iax, n, n);
    const std::vector<double> ay = math::ifft2_to_real(iay, n, n);
    const std::vector<double> bx = math::ifft2_to_real(ibx, n, n);
    const std::vector<double> by = math::ifft2_to_real(iby, n, n);
    std::vector<double> product(points);
    // The same product a_x b_y - a_y b_x as SpectralWorkspace::bracket forms.
    for (std::size_t i = 0; i < points; ++i) product[i] = by[i] * ax[i] - ay[i] * bx[i];
    std::vector<Complex> result = math::fft2_real_forward(product, n, n);
    for (std::size_t i = 0; i < points; ++i)
        result[i] = times_real(grid.dealias_mask[i], result[i]);
    return result;
}

// Both Laplacian forms apply the point rule to each coefficient and need f at least as long as
// grid.k2.
std::vector<Complex> spectral_laplacian(const SpectralGrid& grid, std::span<const Complex> f) {
    std::vector<Complex> result(grid.k2.size());
    for (std::size_t i = 0; i < result.size(); ++i) result[i] = laplacian_point(grid.k2[i], f[i]);
    return result;
}

std::vector<Complex> inverse_laplacian(const SpectralGrid& grid, std::span<const Complex> f) {
    std::vector<Complex> result(grid.k2.size());
    for (std::size_t i = 0; i < result.size(); ++i)
        result[i] = inverse_laplacian_point(grid.k2[i], f[i]);
    return result;
}

// ---- SpectralWorkspace ----------------------------------------------------------------------

SpectralWorkspace::SpectralWorkspace(const SpectralGrid& grid) : n_(grid.n), fft_(grid.n, grid.n) {}

// Zero-filled x and y arrays of n * n samples each.
RealGradient SpectralWorkspace::make_gradient() const {
    return {std::vector<double>(n_ * n_), std::vector<double>(n_ * n_)};
}

template <class Entry>
void SpectralWorkspace::real_field(Entry entry, std::vector<double>& out) {
    const std::size_t n = n_;
    if (n == 0) return;
    const std::size_t half = fft_.half_cols();
    Complex* h = fft_.half();
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t mp = (n - p) % n;
        for (std::size_t q = 0; q < half; ++q) {
            const Complex z = entry(p, q);
            const Complex mirror = entry(mp, (n - q) % n);
            h[p * half + q] =
                Complex(0.5 * (z.real() + mirror.real()), 0.5 * (z.imag() - mirror.imag()));
        }
    }
    fft_.inverse();
    const double scale = inverse_scale(n);
    const double* field = fft_.real();
    for (std::size_t i = 0; i < n * n; ++i) out[i] = field[i] * scale;
}

// The two components share the transform buffer, so they are formed one after the other; each
// entry is i k times the coefficient.
void SpectralWorkspace::gradient(const SpectralGrid& grid, std::span<const Complex> a,
                                 RealGradient& out) {
    const std::size_t n = n_;
    const double* kx = grid.kx.data();
    const double* ky = grid.ky.data();
    real_field(
        [&](std::size_t p, std::size_t q) { return times_imaginary(kx[p * n + q], a[p * n + q]); },
        out.x);
    real_field(
        [&](std::size_t p, std::size_t q) { return times_imaginary(ky[p * n + q], a[p * n + q]); },
        out.y);
}

// The product is written straight into the transform's real buffer, overwriting what real_field
// left there; columns from half_cols on are rebuilt from the conjugate of the mirrored half entry,
// then every coefficient is masked.
void SpectralWorkspace::bracket(const SpectralGrid& grid, const RealGradient& a,
                                const RealGradient& b, std::span<Complex> out) {
    const std::size_t n = n_;
    if (n == 0) return;
    double* product = fft_.real();
    for (std::size_t i = 0; i < n * n; ++i) product[i] = b.y[i] * a.x[i] - a.y[i] * b.x[i];
    fft_.forward();
    const std::size_t half = fft_.half_cols();
    const Complex* h = fft_.half();
    const double* mask = grid.dealias_mask.data();
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t mp = (n - p) % n;
        for (std::size_t q = 0; q < n; ++q) {
            const Complex x = q < half ? h[p * half + q] : std::conj(h[mp * half + (n - q)]);
            out[p * n + q] = times_real(mask[p * n + q], x);
        }
    }
}

// Inverts f into a fresh n * n field and copies the samples at the row-major indices in flat; out
// needs flat.size() entries and each index must be below n * n.
void SpectralWorkspace::real_samples(std::span<const Complex> f,
                                     std::span<const std::uint64_t> flat, std::span<double> out) {
    const std::size_t n = n_;
    if (n == 0) return;
    std::vector<double> field(n * n);
    real_field([&](std::size_t p, std::size_t q) { return f[p * n + q]; }, field);
    for (std::size_t k = 0; k < flat.size(); ++k) out[k] = field[flat[k]];
}

}  // namespace rozude::physics
