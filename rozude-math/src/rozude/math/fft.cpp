// FFT routines on FFTW: one-dimensional plans made with FFTW_ESTIMATE (so the algorithm, and with
// it every result, never depends on timing), from the process's cache of plans.
#include "rozude/math/fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace rozude::math {

namespace {

enum class Direction { Forward, Inverse };

// The one-dimensional plan of a length and direction from the process's cache (fft_plan.hpp).
// Planning with FFTW_ESTIMATE does not touch the array; an in-place, unaligned plan can then run
// on every row of any working array.
SharedPlan line_plan(std::size_t length, Direction direction) {
    // FFTW takes lengths as int, so a longer line is refused with length_error before the cache or
    // the planner is reached.
    if (length > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("FFT length exceeds the planner's range");
    const int sign = direction == Direction::Forward ? FFTW_FORWARD : FFTW_BACKWARD;
    // The cache is keyed by kind, length and sign, so each length and direction is planned once
    // per process. The lambda plans in place on the buffer the cache hands it, and FFTW_UNALIGNED
    // lets that plan later run on rows whose alignment differs from the buffer's.
    return PlanCache::process().plan(
        {PlanKey::Kind::Line, length, 1, 1, sign, false}, [&](void* buffer) {
            auto* data = static_cast<fftw_complex*>(buffer);
            return static_cast<void*>(fftw_plan_dft_1d(static_cast<int>(length), data, data, sign,
                                                       FFTW_ESTIMATE | FFTW_UNALIGNED));
        });
}

// Uses FFTW's new-array execute with input and output the same row, so one cached plan serves any
// row of any array.
void run_in_place(const SharedPlan& plan, Complex* row) {
    auto* data = reinterpret_cast<fftw_complex*>(row);
    const RunScope run;
    fftw_execute_dft(static_cast<fftw_plan>(plan.get()), data, data);
}

// The first test rejects a shape whose product would not fit before nx * ny is formed: got 10, nx
// 3, ny 4 fails since 3 > 10 / 4 = 2. The second demands an exact match, so with ny 0 only empty
// data passes.
void check_length(std::size_t got, std::size_t nx, std::size_t ny) {
    if (ny != 0 && nx > got / ny) throw std::invalid_argument("FFT input shape exceeds its data");
    if (got != nx * ny)
        throw std::invalid_argument("FFT input holds " + std::to_string(got) +
                                    " values, shape needs " + std::to_string(nx * ny));
}

// FFTW leaves both directions unnormalised; Scaled divides by nx * ny, and Plain leaves that to
// the caller.
enum class Finish { Plain, Scaled };

// Rows (length ny) first, then columns (length nx) through a transposed scratch array. With
// Finish::Scaled every value is multiplied by 1/(nx * ny) while the columns are copied back.
// Rows, then columns, each a one-dimensional transform; `stop` is polled after each of them (a
// transform of n points counts as n work units), and an interrupted transform returns unfinished.
void transform_2d(std::vector<Complex>& work, std::size_t nx, std::size_t ny, Direction direction,
                  Finish finish, Interrupt& stop = Interrupt::never()) {
    // An empty shape leaves `work` untouched.
    if (nx == 0 || ny == 0) return;
    // One plan held at a time: beside the cache's plans, only the one in use is memory that no
    // call has charged, and line_plan checked that it fits.
    {
        // Row m is the contiguous run work[m * ny, m * ny + ny).
        const SharedPlan row_plan = line_plan(ny, direction);
        for (std::size_t m = 0; m < nx; ++m) {
            run_in_place(row_plan, work.data() + m * ny);
            // An interrupted call returns with the earlier rows transformed and the rest
            // untouched.
            if (stop.poll(static_cast<std::int64_t>(ny))) return;
        }
    }

    const SharedPlan column_plan = line_plan(nx, direction);
    // The transpose makes each column contiguous for the in-place plan. With nx 2 and ny 3,
    // element (m 1, n 0) moves from work[3] to scratch[1].
    std::vector<Complex> scratch(nx * ny);
    for (std::size_t m = 0; m < nx; ++m)
        for (std::size_t n = 0; n < ny; ++n) scratch[n * nx + m] = work[m * ny + n];
    for (std::size_t n = 0; n < ny; ++n) {
        run_in_place(column_plan, scratch.data() + n * nx);
        // Stopping here discards the scratch, so `work` holds only the row pass.
        if (stop.poll(static_cast<std::int64_t>(nx))) return;
    }
    if (finish == Finish::Scaled) {
        // check_length has already bounded nx * ny. With nx 4 and ny 8, s is 1/32.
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

// Zero rows or columns need no plans, so nothing is charged. With rows 4 and cols 6, half is 4 * 4
// = 16, combined with 2 * cols + 4 * rows for planning, plus a run sized by the longer side.
std::uint64_t RealFft2::plan_bytes(std::size_t rows, std::size_t cols) {
    if (rows == 0 || cols == 0) return 0;
    const std::uint64_t half = bytes_of<char>(rows) * (cols / 2 + 1);
    return add_bytes(
        fftw_planning_bytes(add_bytes(2 * std::uint64_t{cols}, 4 * std::uint64_t{rows}), half),
        fftw_run_bytes(std::max(rows, cols)));
}

// kept is clamped to the cols / 2 + 1 spectrum columns, so cols 6 with kept 10 gives 4. A zero
// shape returns with no plans, and forward and inverse then do nothing.
RealFft2::RealFft2(std::size_t rows, std::size_t cols, std::size_t kept)
    : rows_(rows), cols_(cols), kept_(std::min(kept, cols / 2 + 1)) {
    if (rows == 0 || cols == 0) return;
    if (rows > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        cols > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("FFT length exceeds the planner's range");
    const std::size_t half_cols = cols / 2 + 1;
    const std::size_t half = rows * half_cols;
    // What FFTW takes for the six plans and a run, checked before it is called; the two arrays are
    // the caller's to charge with the rest of its arrays.
    const std::uint64_t plans = plan_bytes(rows, cols);
    refuse_unless_available(plans, [&] {
        return "FFT plans of " + std::to_string(rows) + " x " + std::to_string(cols) +
               " real values (" + std::to_string(plans) + " bytes) cannot be held in memory";
    });
    {
        const CountOnly count;
        // fftw_alloc gives the alignment the six plans are made on; none uses FFTW_UNALIGNED.
        real_ = fftw_alloc_real(rows * cols);
        half_ = reinterpret_cast<Complex*>(fftw_alloc_complex(half));
    }
    // Either allocation may have succeeded, so release frees whichever is set before bad_alloc.
    if (real_ == nullptr || half_ == nullptr) {
        release();
        throw std::bad_alloc();
    }
    auto* spectrum = reinterpret_cast<fftw_complex*>(half_);
    const int r = static_cast<int>(rows);
    const int c = static_cast<int>(cols);
    const int h = static_cast<int>(half_cols);
    // A batch of `count` in-place column transforms of length rows over the half spectrum:
    // elements h apart, neighbouring columns 1 apart, starting at column 0. A count of 0 yields no
    // plan.
    const auto column_pass = [&](int count, int sign) -> void* {
        if (count == 0) return nullptr;
        return fftw_plan_many_dft(1, &r, count, spectrum, nullptr, h, 1, spectrum, nullptr, h, 1,
                                  sign, FFTW_ESTIMATE);
    };
    {
        const PlannerScope scope(6);
        // Each of the r rows of c reals, stored contiguously, becomes h complex values at distance
        // h.
        rows_forward_ = fftw_plan_many_dft_r2c(1, &c, r, real_, nullptr, 1, c, spectrum, nullptr, 1,
                                               h, FFTW_ESTIMATE);
        rows_inverse_ = fftw_plan_many_dft_c2r(1, &c, r, spectrum, nullptr, 1, h, real_, nullptr, 1,
                                               c, FFTW_ESTIMATE);
        columns_forward_ = column_pass(h, FFTW_FORWARD);
        columns_inverse_ = column_pass(h, FFTW_BACKWARD);
        kept_forward_ = column_pass(static_cast<int>(kept_), FFTW_FORWARD);
        kept_inverse_ = column_pass(static_cast<int>(kept_), FFTW_BACKWARD);
    }
    // Only the kept plans may be null, and only when kept_ is 0.
    if (rows_forward_ == nullptr || rows_inverse_ == nullptr || columns_forward_ == nullptr ||
        columns_inverse_ == nullptr ||
        (kept_ != 0 && (kept_forward_ == nullptr || kept_inverse_ == nullptr))) {
        release();
        throw std::runtime_error("FFTW could not plan a transform");
    }
    // Both arrays start zeroed, so a transform run before any input is written reads defined
    // values.
    std::fill(real_, real_ + rows * cols, 0.0);
    std::fill(half_, half_ + half, Complex(0.0, 0.0));
}

// The moved-from object is left with a zero shape and null pointers, so its destructor frees
// nothing.
RealFft2::RealFft2(RealFft2&& other) noexcept { *this = std::move(other); }

RealFft2& RealFft2::operator=(RealFft2&& other) noexcept {
    if (this != &other) {
        release();
        rows_ = std::exchange(other.rows_, 0);
        cols_ = std::exchange(other.cols_, 0);
        kept_ = std::exchange(other.kept_, 0);
        real_ = std::exchange(other.real_, nullptr);
        half_ = std::exchange(other.half_, nullptr);
        rows_forward_ = std::exchange(other.rows_forward_, nullptr);
        columns_forward_ = std::exchange(other.columns_forward_, nullptr);
        kept_forward_ = std::exchange(other.kept_forward_, nullptr);
        columns_inverse_ = std::exchange(other.columns_inverse_, nullptr);
        kept_inverse_ = std::exchange(other.kept_inverse_, nullptr);
        rows_inverse_ = std::exchange(other.rows_inverse_, nullptr);
    }
    return *this;
}

RealFft2::~RealFft2() { release(); }

// Every pointer is nulled, so a second call frees nothing.
void RealFft2::release() {
    void** plans[] = {&rows_forward_,    &columns_forward_, &kept_forward_,
                      &columns_inverse_, &kept_inverse_,    &rows_inverse_};
    {
        const PlannerScope scope(0);
        for (void** plan : plans) {
            if (*plan != nullptr) fftw_destroy_plan(static_cast<fftw_plan>(*plan));
            *plan = nullptr;
        }
    }
    fftw_free(real_);
    fftw_free(half_);
    real_ = nullptr;
    half_ = nullptr;
}

// Transforms real_ into half_: rows first, then either every column or only the first kept_. With
// kept_ 0 and Columns::Kept, only the rows run.
void RealFft2::forward(Columns columns) {
    if (rows_forward_ == nullptr) return;
    const RunScope run;
    fftw_execute(static_cast<fftw_plan>(rows_forward_));
    void* pass = columns == Columns::All ? columns_forward_ : kept_forward_;
    if (pass != nullptr) fftw_execute(static_cast<fftw_plan>(pass));
}

// A spectrum whose alignment differs from half_ is first copied there. Otherwise the caller's
// spectrum is transformed in place and so overwritten, also by the complex-to-real step.
void RealFft2::inverse(Complex* spectrum, double* out, Columns columns) {
    if (rows_inverse_ == nullptr) return;
    if (fftw_alignment_of(reinterpret_cast<double*>(spectrum)) !=
        fftw_alignment_of(reinterpret_cast<double*>(half_))) {
        std::copy(spectrum, spectrum + rows_ * half_cols(), half_);
        spectrum = half_;
    }
    auto* in = reinterpret_cast<fftw_complex*>(spectrum);
    const RunScope run;
    void* pass = columns == Columns::All ? columns_inverse_ : kept_inverse_;
    if (pass != nullptr) fftw_execute_dft(static_cast<fftw_plan>(pass), in, in);
    // The output is rows * cols times the forward input, since FFTW does not normalise. Misaligned
    // output goes through real_ and is then copied.
    if (fftw_alignment_of(out) == fftw_alignment_of(real_)) {
        fftw_execute_dft_c2r(static_cast<fftw_plan>(rows_inverse_), in, out);
    } else {
        fftw_execute_dft_c2r(static_cast<fftw_plan>(rows_inverse_), in, real_);
        std::copy(real_, real_ + rows_ * cols_, out);
    }
}

// Reals are widened to complex with zero imaginary parts, and the result is unnormalised. It is
// the only entry here that can be interrupted, and an interrupted result comes back partly
// transformed.
std::vector<Complex> fft2_real_forward(std::span<const double> input, std::size_t nx,
                                       std::size_t ny, Interrupt& stop) {
    check_length(input.size(), nx, ny);
    std::vector<Complex> work(input.size());
    for (std::size_t k = 0; k < input.size(); ++k) work[k] = Complex(input[k], 0.0);
    transform_2d(work, nx, ny, Direction::Forward, Finish::Plain, stop);
    return work;
}

// Only the real parts survive the inverse, each divided by nx * ny; the imaginary parts are
// dropped.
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

// The 1/(nx * ny) scaling happens while the columns are copied back.
std::vector<Complex> ifft2_complex(std::span<const Complex> input, std::size_t nx, std::size_t ny) {
    check_length(input.size(), nx, ny);
    std::vector<Complex> work(input.begin(), input.end());
    transform_2d(work, nx, ny, Direction::Inverse, Finish::Scaled);
    return work;
}

// Unnormalised, like FFTW's forward transform.
std::vector<Complex> fft2_complex_forward(std::span<const Complex> input, std::size_t nx,
                                          std::size_t ny) {
    check_length(input.size(), nx, ny);
    std::vector<Complex> work(input.begin(), input.end());
    transform_2d(work, nx, ny, Direction::Forward, Finish::Plain);
    return work;
}

}  // namespace rozude::math
