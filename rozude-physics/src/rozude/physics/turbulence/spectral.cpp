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

bool is_zero(Complex z) { return z.real() == 0.0 && z.imag() == 0.0; }

// dst[c * n + r] = convert(src[r * n + c]) over an n x n square, in tiles that stay in the first
// cache level on both sides.
template <class Src, class Dst, class Convert>
void transpose(const Src* src, Dst* dst, std::size_t n, Convert convert) {
    constexpr std::size_t tile = 16;
    for (std::size_t r0 = 0; r0 < n; r0 += tile) {
        const std::size_t r1 = std::min(n, r0 + tile);
        for (std::size_t c0 = 0; c0 < n; c0 += tile) {
            const std::size_t c1 = std::min(n, c0 + tile);
            for (std::size_t r = r0; r < r1; ++r)
                for (std::size_t c = c0; c < c1; ++c)
                    dst[c * n + r] = convert(src[r * n + c], r, c);
        }
    }
}

// The scaling of the inverse transform, formed as ifft2_to_real forms it.
double inverse_scale(std::size_t n) {
    return 1.0 / static_cast<double>(static_cast<unsigned long long>(n * n));
}

// Row pass of an inverse transform on one row: the transform, or zeros for a row of zeros.
void inverse_row(const math::FftLine& inverse, Complex* row, bool zero) {
    if (zero)
        std::fill(row, row + inverse.length(), Complex(0.0, 0.0));
    else
        inverse(row);
}

}  // namespace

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
        const bool low = hall ? m <= half : m < half;
        const double w = low ? static_cast<double>(m) : -static_cast<double>(n - m);
        k[m] = hall ? w : w * k0;
    }
    const double kmax = (static_cast<double>(half) * k0) * 0.6666666666666666;
    const double kmax2 = kmax * kmax;

    SpectralGrid grid;
    grid.n = n;
    grid.kx.resize(points);
    grid.ky.resize(points);
    grid.k2.resize(points);
    grid.dealias_mask.resize(points);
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

SpectralWorkspace::SpectralWorkspace(const SpectralGrid& grid)
    : n_(grid.n), forward_(grid.n, math::FftDirection::Forward),
      inverse_(grid.n, math::FftDirection::Inverse) {
    const std::size_t points = n_ * n_;
    for (std::size_t s = 0; s < n_; ++s)
        for (std::size_t r = 0; r < n_; ++r)
            if (grid.dealias_mask[r * n_ + s] != 0.0) {
                kept_columns_.push_back(s);
                break;
            }
    rows_.resize(points);
    columns_.resize(points);
    rows_y_.resize(points);
    columns_y_.resize(points);
    product_.resize(points);
}

RealGradient SpectralWorkspace::make_gradient() const {
    return {std::vector<double>(n_ * n_), std::vector<double>(n_ * n_)};
}

void SpectralWorkspace::gradient(const SpectralGrid& grid, std::span<const Complex> a,
                                 RealGradient& out) {
    const std::size_t n = n_;
    // Row pass of both derivative spectra; rows outside the dealiasing disc are usually zero.
    for (std::size_t r = 0; r < n; ++r) {
        Complex* row_x = rows_.data() + r * n;
        Complex* row_y = rows_y_.data() + r * n;
        bool zero_x = true;
        bool zero_y = true;
        for (std::size_t s = 0; s < n; ++s) {
            const std::size_t i = r * n + s;
            row_x[s] = times_imaginary(grid.kx[i], a[i]);
            row_y[s] = times_imaginary(grid.ky[i], a[i]);
            zero_x = zero_x && is_zero(row_x[s]);
            zero_y = zero_y && is_zero(row_y[s]);
        }
        inverse_row(inverse_, row_x, zero_x);
        inverse_row(inverse_, row_y, zero_y);
    }
    // Column pass on the transposed copies; the real parts stay in that order.
    const auto same = [](Complex v, std::size_t, std::size_t) { return v; };
    transpose(rows_.data(), columns_.data(), n, same);
    transpose(rows_y_.data(), columns_y_.data(), n, same);
    const double scale = inverse_scale(n);
    for (std::size_t s = 0; s < n; ++s) {
        Complex* column_x = columns_.data() + s * n;
        Complex* column_y = columns_y_.data() + s * n;
        inverse_(column_x);
        inverse_(column_y);
        for (std::size_t r = 0; r < n; ++r) {
            out.x[s * n + r] = column_x[r].real() * scale;
            out.y[s * n + r] = column_y[r].real() * scale;
        }
    }
}

void SpectralWorkspace::bracket(const SpectralGrid& grid, const RealGradient& a,
                                const RealGradient& b, std::span<Complex> out) {
    const std::size_t n = n_;
    const std::size_t points = n * n;
    for (std::size_t i = 0; i < points; ++i) product_[i] = b.y[i] * a.x[i] - a.y[i] * b.x[i];

    // Row pass of the forward transform on the product in row-major order, watching for values
    // from which a column pass could reach infinity (a bound with room for the pass's growth).
    transpose(product_.data(), rows_.data(), n,
              [](double p, std::size_t, std::size_t) { return Complex(p, 0.0); });
    const double safe = 1e300 / static_cast<double>(n == 0 ? 1 : n);
    bool safe_to_skip = true;
    for (std::size_t r = 0; r < n; ++r) {
        Complex* row = rows_.data() + r * n;
        forward_(row);
        for (std::size_t s = 0; s < n; ++s)
            if (!(std::fabs(row[s].real()) <= safe && std::fabs(row[s].imag()) <= safe))
                safe_to_skip = false;
    }

    // Column pass only where the mask keeps something, unless a value could overflow.
    transpose(rows_.data(), columns_.data(), n,
              [](Complex v, std::size_t, std::size_t) { return v; });
    if (safe_to_skip) {
        std::size_t next = 0;
        for (std::size_t s = 0; s < n; ++s) {
            Complex* column = columns_.data() + s * n;
            if (next < kept_columns_.size() && kept_columns_[next] == s) {
                forward_(column);
                ++next;
            } else {
                std::fill(column, column + n, Complex(0.0, 0.0));
            }
        }
    } else {
        for (std::size_t s = 0; s < n; ++s) forward_(columns_.data() + s * n);
    }
    const double* mask = grid.dealias_mask.data();
    transpose(columns_.data(), out.data(), n, [mask, n](Complex v, std::size_t s, std::size_t r) {
        return times_real(mask[r * n + s], v);
    });
}

void SpectralWorkspace::real_samples(std::span<const Complex> f,
                                     std::span<const std::uint64_t> flat, std::span<double> out) {
    const std::size_t n = n_;
    for (std::size_t r = 0; r < n; ++r) {
        Complex* row = rows_.data() + r * n;
        bool zero = true;
        for (std::size_t s = 0; s < n; ++s) {
            row[s] = f[r * n + s];
            zero = zero && is_zero(row[s]);
        }
        inverse_row(inverse_, row, zero);
    }
    const double scale = inverse_scale(n);
    Complex* line = columns_.data();
    for (std::size_t k = 0; k < flat.size(); ++k) {
        const std::size_t column = flat[k] % n;
        bool done = false;
        for (std::size_t j = 0; j < k; ++j) done = done || flat[j] % n == column;
        if (done) continue;
        for (std::size_t r = 0; r < n; ++r) line[r] = rows_[r * n + column];
        inverse_(line);
        for (std::size_t j = k; j < flat.size(); ++j)
            if (flat[j] % n == column) out[j] = line[flat[j] / n].real() * scale;
    }
}

}  // namespace rozude::physics
