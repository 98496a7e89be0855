// The pseudo-spectral toolkit: grid members, the plain bracket and Laplacian steps, and the
// bracket with reused buffers that the models run (the same values up to rounding, from fewer
// and cheaper transforms).
#include "rozude/physics/turbulence/fourier_toolkit.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "rozude/base/constants.hpp"
#include "rozude/base/in_blocks.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/base/numeric.hpp"

namespace rozude::physics {

namespace {

// The drift-wave box has side 10: its wavenumber unit is 2 pi / 10.
constexpr double kDriftWaveK0 = constants::kTwoPi / 10.0;
static_assert(kDriftWaveK0 == 0.6283185307179586);

}  // namespace

std::uint64_t grid_bytes(std::uint64_t n, GridFootprint footprint) {
    // Sizes beyond 64 bits count as the largest, which no memory holds.
    constexpr std::uint64_t kMost = UINT64_MAX;
    const std::uint64_t points = checked_mul(n, n).value_or(kMost);
    const std::uint64_t half_points = checked_mul(n, n / 2 + 1).value_or(kMost);
    const std::uint64_t full = checked_mul(points, footprint.per_point).value_or(kMost);
    const std::uint64_t half = checked_mul(half_points, footprint.per_half_point).value_or(kMost);
    return checked_add(full, half).value_or(kMost);
}

std::size_t spectral_points(std::uint64_t n, GridFootprint footprint) {
    const std::uint64_t bytes = grid_bytes(n, footprint);
    auto refusal = [&] {
        return "a spectral grid of " + std::to_string(n) + " x " + std::to_string(n) + " points (" +
               std::to_string(bytes) + " bytes) cannot be held in memory";
    };
    // The grid's transforms plan beside it: what their planning asks fits too, or the grid is
    // refused in its own words before anything is made.
    const std::uint64_t plans =
        n > std::numeric_limits<std::uint32_t>::max() ? 0 : math::RealFft2::plan_bytes(n, n);
    refuse_unless_available(add_bytes(bytes, plans), refusal);
    charge_or_refuse<std::byte>(bytes, refusal);
    // Every array of the footprint holds n * n values of at least one byte, so n * n fits too.
    return n * n;
}

SpectralGrid make_spectral_grid(std::uint64_t n, WavenumberMap map) {
    return *make_spectral_grid(n, map, Interrupt::never());
}

Result<SpectralGrid> make_spectral_grid(std::uint64_t n, WavenumberMap map, Interrupt& stop) {
    spectral_points(n, kSpectralGridFootprint);
    return make_charged_spectral_grid(n, map, stop);
}

Result<SpectralGrid> make_charged_spectral_grid(std::uint64_t n, WavenumberMap map,
                                                Interrupt& stop) {
    // The caller's footprint holds the members, so n * n did not overflow.
    const std::size_t points = n * n;
    const bool hall = map == WavenumberMap::HallMhd;
    const double k0 = hall ? 1.0 : kDriftWaveK0;
    const std::uint64_t half = n / 2;

    std::vector<double> k(n);
    for (std::uint64_t m = 0; m < n; ++m) {
        const bool low = hall ? m <= half : m < half;
        const double w = low ? static_cast<double>(m) : -static_cast<double>(n - m);
        k[m] = hall ? w : w * k0;
    }
    const double kmax = (static_cast<double>(half) * k0) * 0.6666666666666666;
    const double kmax2 = kmax * kmax;

    SpectralGrid grid;
    grid.n = n;
    std::vector<double>* members[] = {&grid.kx, &grid.ky, &grid.k2, &grid.dealias_mask};
    for (std::vector<double>* member : members) member->reserve(points);
    for (std::size_t r = 0; r < n; ++r) {
        for (std::vector<double>* member : members) member->resize((r + 1) * n);
        for (std::size_t s = 0; s < n; ++s) {
            const std::size_t i = r * n + s;
            grid.kx[i] = k[s];
            grid.ky[i] = k[r];
            grid.k2[i] = grid.kx[i] * grid.kx[i] + grid.ky[i] * grid.ky[i];
            grid.dealias_mask[i] = grid.k2[i] < kmax2 ? 1.0 : 0.0;
        }
        if (stop.poll(static_cast<std::int64_t>(n))) return interrupted();
    }
    return grid;
}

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
    for (std::size_t i = 0; i < points; ++i) product[i] = by[i] * ax[i] - ay[i] * bx[i];
    std::vector<Complex> result = math::fft2_real_forward(product, n, n);
    for (std::size_t i = 0; i < points; ++i)
        result[i] = times_real(grid.dealias_mask[i], result[i]);
    return result;
}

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

namespace {

// The half-spectrum columns 0 ... kept - 1 that hold the mask's disc (none for n <= 1).
std::size_t kept_columns(const SpectralGrid& grid) {
    const std::size_t n = grid.n;
    std::size_t kept = 0;
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t q = kept; q < n / 2 + 1; ++q)
            if (grid.dealias_mask[p * n + q] != 0.0) kept = q + 1;
    return kept;
}

}  // namespace

SpectralWorkspace::SpectralWorkspace(const SpectralGrid& grid, Interrupt& stop)
    : n_(grid.n), fft_(grid.n, grid.n, kept_columns(grid)) {
    resize_in_blocks(half_y_, grid.n == 0 ? 0 : grid.n * (grid.n / 2 + 1), stop);
}

RealGradient SpectralWorkspace::make_gradient(Interrupt& stop) const {
    RealGradient gradient;
    if (resize_in_blocks(gradient.x, n_ * n_, stop)) resize_in_blocks(gradient.y, n_ * n_, stop);
    return gradient;
}

void SpectralWorkspace::real_field(std::span<const Complex> f, double* out) {
    const std::size_t n = n_;
    // The Hermitian part of f with the inverse's scaling in its factor one half; column q
    // mirrors to column n - q, and columns 0 and n / 2 (n even) to themselves.
    const std::size_t half = fft_.half_cols();
    const double c = 0.5 * inverse_scale(n);
    Complex* h = fft_.half();
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t row = p * n;
        const std::size_t mirror = (p == 0 ? 0 : n - p) * n;
        for (std::size_t q = 0; q < half; ++q) {
            const Complex z = f[row + q];
            const Complex m = f[mirror + (q == 0 ? 0 : n - q)];
            h[p * half + q] = Complex(c * (z.real() + m.real()), c * (z.imag() - m.imag()));
        }
    }
    fft_.inverse(h, out, math::RealFft2::Columns::All);
}

bool SpectralWorkspace::bracket(const SpectralGrid& grid, const RealGradient& a,
                                const RealGradient& b, std::span<Complex> out, Interrupt& stop) {
    const std::size_t n = n_;
    if (n == 0) return true;
    // The column pass may stop at the kept columns when every coefficient it leaves out is
    // certain to be finite (the mask's zero times it is then zero): no product value above
    // 1e300 / n^2, the largest a sum of n^2 of them could approach. NaN fails the test too.
    const double limit = 1e300 / (static_cast<double>(n) * static_cast<double>(n));
    bool bounded = true;
    double* product = fft_.real();
    for (std::size_t i = 0; i < n * n; ++i) {
        product[i] = b.y[i] * a.x[i] - a.y[i] * b.x[i];
        bounded = bounded && std::fabs(product[i]) <= limit;
    }
    const auto work = static_cast<std::int64_t>(n * n);  // a pass, per real point
    if (stop.poll(work)) return false;
    fft_.forward(bounded ? math::RealFft2::Columns::Kept : math::RealFft2::Columns::All);
    if (stop.poll(work)) return false;
    const std::size_t done = bounded ? fft_.kept() : fft_.half_cols();

    // Columns past n / 2 are the mirror image of the half spectrum: X[p][q] = conj X[-p][n - q].
    const std::size_t half = fft_.half_cols();
    const Complex* h = fft_.half();
    const double* mask = grid.dealias_mask.data();
    const Complex zero(0.0, 0.0);
    for (std::size_t p = 0; p < n; ++p) {
        const Complex* own = h + p * half;
        const Complex* mirror = h + (p == 0 ? 0 : n - p) * half;
        const double* mask_row = mask + p * n;
        Complex* out_row = out.data() + p * n;
        for (std::size_t q = 0; q < half; ++q)
            out_row[q] = times_real(mask_row[q], q < done ? own[q] : zero);
        for (std::size_t q = half; q < n; ++q)
            out_row[q] = times_real(mask_row[q], n - q < done ? std::conj(mirror[n - q]) : zero);
    }
    return !stop.poll(work);
}

void SpectralWorkspace::real_samples(std::span<const Complex> f,
                                     std::span<const std::uint64_t> flat, std::span<double> out) {
    if (n_ == 0) return;
    real_field(f, fft_.real());
    const double* field = fft_.real();
    for (std::size_t k = 0; k < flat.size(); ++k) out[k] = field[flat[k]];
}

}  // namespace rozude::physics
