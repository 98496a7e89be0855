// FFT routines on FFTW: one-dimensional plans made with FFTW_ESTIMATE (so the algorithm, and with
// it every result, never depends on timing), cached per length and direction for the process.
#include "rozude/math/fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace rozude::math {

namespace {

enum class Direction { Forward, Inverse };

// The FFTW planner is not thread-safe; executing a finished plan is. Plans live until the
// process ends and are shared by every caller.
class PlanCache {
public:
    fftw_plan plan(std::size_t length, Direction direction) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto key = std::make_pair(length, direction);
        auto found = plans_.find(key);
        if (found != plans_.end()) return found->second;

        if (length > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            throw std::length_error("FFT length exceeds the planner's range");
        // Planning with FFTW_ESTIMATE does not touch the array; an in-place, unaligned plan can
        // then run on every row of any working array.
        fftw_complex* buffer = fftw_alloc_complex(length);
        if (buffer == nullptr) throw std::bad_alloc();
        const int sign = direction == Direction::Forward ? FFTW_FORWARD : FFTW_BACKWARD;
        fftw_plan made = fftw_plan_dft_1d(static_cast<int>(length), buffer, buffer, sign,
                                          FFTW_ESTIMATE | FFTW_UNALIGNED);
        fftw_free(buffer);
        if (made == nullptr) throw std::runtime_error("FFTW could not plan a transform");
        plans_.emplace(key, made);
        return made;
    }

    // Planning and destroying plans of other shapes, under the same lock.
    std::mutex& planner_lock() { return mutex_; }

private:
    std::mutex mutex_;
    std::map<std::pair<std::size_t, Direction>, fftw_plan> plans_;
};

PlanCache& plan_cache() {
    static PlanCache cache;
    return cache;
}

void run_in_place(fftw_plan plan, Complex* row) {
    auto* data = reinterpret_cast<fftw_complex*>(row);
    fftw_execute_dft(plan, data, data);
}

void check_length(std::size_t got, std::size_t nx, std::size_t ny) {
    if (ny != 0 && nx > got / ny) throw std::invalid_argument("FFT input shape exceeds its data");
    if (got != nx * ny)
        throw std::invalid_argument("FFT input holds " + std::to_string(got) +
                                    " values, shape needs " + std::to_string(nx * ny));
}

enum class Finish { Plain, Scaled };

// Rows (length ny) first, then columns (length nx) through a transposed scratch array. With
// Finish::Scaled every value is multiplied by 1/(nx * ny) while the columns are copied back.
void transform_2d(std::vector<Complex>& work, std::size_t nx, std::size_t ny, Direction direction,
                  Finish finish) {
    if (nx == 0 || ny == 0) return;
    fftw_plan row_plan = plan_cache().plan(ny, direction);
    for (std::size_t m = 0; m < nx; ++m) run_in_place(row_plan, work.data() + m * ny);

    fftw_plan column_plan = plan_cache().plan(nx, direction);
    std::vector<Complex> scratch(nx * ny);
    for (std::size_t m = 0; m < nx; ++m)
        for (std::size_t n = 0; n < ny; ++n) scratch[n * nx + m] = work[m * ny + n];
    for (std::size_t n = 0; n < ny; ++n) run_in_place(column_plan, scratch.data() + n * nx);
    if (finish == Finish::Scaled) {
        const double s = 1.0 / static_cast<double>(static_cast<unsigned long long>(nx * ny));
        for (std::size_t m = 0; m < nx; ++m)
            for (std::size_t n = 0; n < ny; ++n) {
                const Complex v = scratch[n * nx + m];
                work[m * ny + n] = Complex(v.real() * s, v.imag() * s);
            }
    } else {
        for (std::size_t m = 0; m < nx; ++m)
            for (std::size_t n = 0; n < ny; ++n) work[m * ny + n] = scratch[n * nx + m];
    }
}

}  // namespace

RealFft2::RealFft2(std::size_t rows, std::size_t cols) : rows_(rows), cols_(cols) {
    if (rows == 0 || cols == 0) return;
    if (rows > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        cols > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("FFT length exceeds the planner's range");
    const std::size_t half = rows * (cols / 2 + 1);
    real_ = fftw_alloc_real(rows * cols);
    half_ = reinterpret_cast<Complex*>(fftw_alloc_complex(half));
    if (real_ == nullptr || half_ == nullptr) {
        release();
        throw std::bad_alloc();
    }
    auto* spectrum = reinterpret_cast<fftw_complex*>(half_);
    {
        std::lock_guard<std::mutex> lock(plan_cache().planner_lock());
        const int r = static_cast<int>(rows);
        const int c = static_cast<int>(cols);
        forward_ = fftw_plan_dft_r2c_2d(r, c, real_, spectrum, FFTW_ESTIMATE);
        inverse_ = fftw_plan_dft_c2r_2d(r, c, spectrum, real_, FFTW_ESTIMATE);
    }
    if (forward_ == nullptr || inverse_ == nullptr) {
        release();
        throw std::runtime_error("FFTW could not plan a transform");
    }
    std::fill(real_, real_ + rows * cols, 0.0);
    std::fill(half_, half_ + half, Complex(0.0, 0.0));
}

RealFft2::RealFft2(RealFft2&& other) noexcept { *this = std::move(other); }

RealFft2& RealFft2::operator=(RealFft2&& other) noexcept {
    if (this != &other) {
        release();
        rows_ = std::exchange(other.rows_, 0);
        cols_ = std::exchange(other.cols_, 0);
        real_ = std::exchange(other.real_, nullptr);
        half_ = std::exchange(other.half_, nullptr);
        forward_ = std::exchange(other.forward_, nullptr);
        inverse_ = std::exchange(other.inverse_, nullptr);
    }
    return *this;
}

RealFft2::~RealFft2() { release(); }

void RealFft2::release() {
    if (forward_ != nullptr || inverse_ != nullptr) {
        std::lock_guard<std::mutex> lock(plan_cache().planner_lock());
        if (forward_ != nullptr) fftw_destroy_plan(static_cast<fftw_plan>(forward_));
        if (inverse_ != nullptr) fftw_destroy_plan(static_cast<fftw_plan>(inverse_));
    }
    fftw_free(real_);
    fftw_free(half_);
    forward_ = inverse_ = nullptr;
    real_ = nullptr;
    half_ = nullptr;
}

void RealFft2::forward() {
    if (forward_ != nullptr) fftw_execute(static_cast<fftw_plan>(forward_));
}

void RealFft2::inverse() {
    if (inverse_ != nullptr) fftw_execute(static_cast<fftw_plan>(inverse_));
}

void RealFft2::inverse(double* out) { inverse(half_, out); }

void RealFft2::inverse(Complex* spectrum, double* out) {
    if (inverse_ == nullptr) return;
    auto* in = reinterpret_cast<fftw_complex*>(spectrum);
    const auto* planned = reinterpret_cast<const double*>(half_);
    if (fftw_alignment_of(reinterpret_cast<double*>(spectrum)) !=
        fftw_alignment_of(const_cast<double*>(planned))) {
        std::copy(spectrum, spectrum + rows_ * half_cols(), half_);
        in = reinterpret_cast<fftw_complex*>(half_);
    }
    if (fftw_alignment_of(out) == fftw_alignment_of(real_)) {
        fftw_execute_dft_c2r(static_cast<fftw_plan>(inverse_), in, out);
    } else {
        fftw_execute_dft_c2r(static_cast<fftw_plan>(inverse_), in, real_);
        std::copy(real_, real_ + rows_ * cols_, out);
    }
}

std::vector<Complex> fft2_real_forward(std::span<const double> input, std::size_t nx,
                                       std::size_t ny) {
    check_length(input.size(), nx, ny);
    std::vector<Complex> work(input.size());
    for (std::size_t k = 0; k < input.size(); ++k) work[k] = Complex(input[k], 0.0);
    transform_2d(work, nx, ny, Direction::Forward, Finish::Plain);
    return work;
}

std::vector<double> ifft2_to_real(std::span<const Complex> input, std::size_t nx, std::size_t ny) {
    check_length(input.size(), nx, ny);
    std::vector<Complex> work(input.begin(), input.end());
    transform_2d(work, nx, ny, Direction::Inverse, Finish::Plain);
    std::vector<double> result(work.size());
    if (work.empty()) return result;
    const double s = 1.0 / static_cast<double>(static_cast<unsigned long long>(nx * ny));
    for (std::size_t k = 0; k < work.size(); ++k) result[k] = work[k].real() * s;
    return result;
}

std::vector<Complex> ifft2_complex(std::span<const Complex> input, std::size_t nx, std::size_t ny) {
    check_length(input.size(), nx, ny);
    std::vector<Complex> work(input.begin(), input.end());
    transform_2d(work, nx, ny, Direction::Inverse, Finish::Scaled);
    return work;
}

std::vector<Complex> fft2_complex_forward(std::span<const Complex> input, std::size_t nx,
                                          std::size_t ny) {
    check_length(input.size(), nx, ny);
    std::vector<Complex> work(input.begin(), input.end());
    transform_2d(work, nx, ny, Direction::Forward, Finish::Plain);
    return work;
}

}  // namespace rozude::math
