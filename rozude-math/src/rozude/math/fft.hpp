// Two-dimensional discrete Fourier transforms of row-major (nx, ny) arrays, shared by the spectral
// models: rows first (length ny), then columns (length nx), NumPy's fft2/ifft2 sign and scaling.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace rozude::math {

using Complex = std::complex<double>;

// Every routine reads nx * ny values in row-major order (element [m][n] at m * ny + n) and returns
// a new row-major array of the same shape. An input of another length is a programming error
// (std::invalid_argument). Empty shapes give empty results. Values are not tested: NaN and
// infinities spread through the transform.

// Unnormalised forward transform of a real array: F[k][l] = sum f[m][n] exp(-2 pi i (km/nx +
// ln/ny)).
std::vector<Complex> fft2_real_forward(std::span<const double> input, std::size_t nx,
                                       std::size_t ny);

// Real part of the inverse transform, scaled by 1/(nx * ny); imaginary parts are dropped unchecked.
std::vector<double> ifft2_to_real(std::span<const Complex> input, std::size_t nx, std::size_t ny);

// Inverse transform scaled by 1/(nx * ny).
std::vector<Complex> ifft2_complex(std::span<const Complex> input, std::size_t nx, std::size_t ny);

// Unnormalised forward transform of a complex array.
std::vector<Complex> fft2_complex_forward(std::span<const Complex> input, std::size_t nx,
                                          std::size_t ny);

// Two-dimensional transforms of a real field of one shape, planned once on buffers of their own
// (aligned, so that FFTW's vector code applies): the forward half spectrum of a real field
// (columns 0 ... cols/2 of the full one) and the real field of a Hermitian half spectrum, both
// unscaled. Planned with FFTW_ESTIMATE under the lock of the cached plans, so for a shape the
// algorithm, and with it every result, is fixed. The values equal those of the full-spectrum
// routines up to rounding (another order of the same sums). An empty shape transforms nothing.
class RealFft2 {
public:
    RealFft2() = default;
    RealFft2(std::size_t rows, std::size_t cols);
    RealFft2(RealFft2&& other) noexcept;
    RealFft2& operator=(RealFft2&& other) noexcept;
    RealFft2(const RealFft2&) = delete;
    RealFft2& operator=(const RealFft2&) = delete;
    ~RealFft2();

    double* real() { return real_; }   // rows * cols values, row-major
    Complex* half() { return half_; }  // rows * (cols / 2 + 1) values, row-major
    std::size_t half_cols() const { return cols_ / 2 + 1; }
    void forward();  // real() -> half()
    void inverse();  // half() -> real(); half() is overwritten
    // inverse() into another array of rows * cols values: straight into it when it is aligned
    // as real() is (FFTW's condition for running a plan on other arrays), else through real().
    void inverse(double* out);
    // The same from another half spectrum of rows * half_cols() values (overwritten), aligned
    // as half() is for the direct path.
    void inverse(Complex* spectrum, double* out);

private:
    void release();
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    double* real_ = nullptr;
    Complex* half_ = nullptr;
    void* forward_ = nullptr;
    void* inverse_ = nullptr;
};

}  // namespace rozude::math
