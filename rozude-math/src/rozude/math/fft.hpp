// Two-dimensional discrete Fourier transforms of row-major (nx, ny) arrays, shared by the spectral
// models: rows first (length ny), then columns (length nx), NumPy's fft2/ifft2 sign and scaling.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rozude/base/interrupt.hpp"
#include "rozude/math/fft_plan.hpp"

namespace rozude::math {

using Complex = std::complex<double>;

// Every routine reads nx * ny values in row-major order (element [m][n] at m * ny + n) and returns
// a new row-major array of the same shape. An input of another length is a programming error
// (std::invalid_argument). Empty shapes give empty results. Values are not tested: NaN and
// infinities spread through the transform. The one-dimensional plans come from the process's
// cache (fft_plan.hpp); a transform whose plans and their runs' buffers cannot be held in memory
// beside the call's charges is refused with AllocationFailure ("an FFT plan of length N (B bytes)
// cannot be held in memory") before FFTW is called.

// Unnormalised forward transform of a real array: F[k][l] = sum f[m][n] exp(-2 pi i (km/nx +
// ln/ny)). `stop` is polled between the one-dimensional transforms of a large field; once it has
// said stop, the result is unfinished and the caller must drop it (check stop.stopped()).
std::vector<Complex> fft2_real_forward(std::span<const double> input, std::size_t nx,
                                       std::size_t ny, Interrupt& stop = Interrupt::never());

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
// unscaled, each as a pass of one-dimensional transforms along the rows and one along the
// columns. Planned with FFTW_ESTIMATE under the planner's lock, so for a shape the algorithm, and
// with it every result, is fixed. The values equal those of the full-spectrum routines up to
// rounding (another order of the same sums). An empty shape transforms nothing. The two arrays are
// the caller's to charge; what FFTW takes for the plans and their runs is checked when they are
// made (AllocationFailure: "FFT plans of R x C real values (B bytes) cannot be held in memory").
//
// A caller whose spectra are zero beyond the first `kept` columns of the half spectrum (a
// dealiased field) may ask for the column pass on those columns only: the forward transform
// then leaves the other columns unfinished, and the inverse one takes them as they stand, which
// is right when they hold zeros.
class RealFft2 {
public:
    // What making one of this shape asks of memory beyond its two arrays (FFTW's plans, its
    // planning and a run): the figure the constructor checks before FFTW is called.
    static std::uint64_t plan_bytes(std::size_t rows, std::size_t cols);

    RealFft2() = default;
    RealFft2(std::size_t rows, std::size_t cols, std::size_t kept);
    RealFft2(RealFft2&& other) noexcept;
    RealFft2& operator=(RealFft2&& other) noexcept;
    RealFft2(const RealFft2&) = delete;
    RealFft2& operator=(const RealFft2&) = delete;
    ~RealFft2();

    enum class Columns { All, Kept };

    double* real() { return real_; }   // rows * cols values, row-major
    Complex* half() { return half_; }  // rows * (cols / 2 + 1) values, row-major
    std::size_t half_cols() const { return cols_ / 2 + 1; }
    std::size_t kept() const { return kept_; }

    // real() -> half().
    void forward(Columns columns);
    // A half spectrum (half() or another array of as many values, aligned as half() is for the
    // direct path; overwritten) -> out (rows * cols values, written straight when it is aligned
    // as real() is, FFTW's condition for running a plan on other arrays).
    void inverse(Complex* spectrum, double* out, Columns columns);

private:
    void release();
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::size_t kept_ = 0;
    double* real_ = nullptr;
    Complex* half_ = nullptr;
    // r2c along the rows; c2c along all or the kept columns, forward and inverse; c2r along the
    // rows.
    void* rows_forward_ = nullptr;
    void* columns_forward_ = nullptr;
    void* kept_forward_ = nullptr;
    void* columns_inverse_ = nullptr;
    void* kept_inverse_ = nullptr;
    void* rows_inverse_ = nullptr;
};

}  // namespace rozude::math
