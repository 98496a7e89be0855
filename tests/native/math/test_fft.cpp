// Native tests of the two-dimensional FFT routines against a direct evaluation of the discrete
// Fourier sums, on odd, even, prime and degenerate shapes.
#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "budget.hpp"
#include "check.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/math/fft.hpp"
#include "rozude/math/fft_batch.hpp"
#include "rozude/math/fft_plan.hpp"

using rozude::math::Complex;

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Direct O((nx ny)^2) sum with the given sign, unscaled.
std::vector<Complex> naive_dft(const std::vector<Complex>& a, std::size_t nx, std::size_t ny,
                               int sign) {
    std::vector<Complex> out(nx * ny);
    for (std::size_t k = 0; k < nx; ++k)
        for (std::size_t l = 0; l < ny; ++l) {
            Complex sum = 0.0;
            for (std::size_t m = 0; m < nx; ++m)
                for (std::size_t n = 0; n < ny; ++n) {
                    const double phase =
                        sign * kTwoPi *
                        (static_cast<double>((k * m) % nx) / static_cast<double>(nx) +
                         static_cast<double>((l * n) % ny) / static_cast<double>(ny));
                    sum += a[m * ny + n] * Complex(std::cos(phase), std::sin(phase));
                }
            out[k * ny + l] = sum;
        }
    return out;
}

double max_diff(const std::vector<Complex>& a, const std::vector<Complex>& b) {
    double worst = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) worst = std::fmax(worst, std::abs(a[k] - b[k]));
    return worst;
}

std::vector<Complex> sample(std::size_t count, unsigned seed) {
    std::vector<Complex> out(count);
    for (std::size_t k = 0; k < count; ++k) {
        const double t = static_cast<double>(k * 7919 + seed * 104729 % 1000);
        out[k] = Complex(std::sin(t * 0.37) + 0.25, std::cos(t * 0.11) - 0.5);
    }
    return out;
}

struct Shape {
    std::size_t nx, ny;
};
const Shape kShapes[] = {{7, 12}, {1, 5}, {13, 1}, {8, 8}, {1, 1}, {6, 9}, {17, 4}, {2, 3}};

void test_against_direct_sums() {
    for (const Shape s : kShapes) {
        const std::size_t count = s.nx * s.ny;
        const std::vector<Complex> a = sample(count, static_cast<unsigned>(s.nx * 31 + s.ny));
        std::vector<double> real(count);
        std::vector<Complex> real_as_complex(count);
        for (std::size_t k = 0; k < count; ++k) {
            real[k] = a[k].real();
            real_as_complex[k] = Complex(a[k].real(), 0.0);
        }
        const double tol = 1e-12 * static_cast<double>(count);

        CHECK(max_diff(rozude::math::fft2_real_forward(real, s.nx, s.ny),
                       naive_dft(real_as_complex, s.nx, s.ny, -1)) < tol);
        CHECK(max_diff(rozude::math::fft2_complex_forward(a, s.nx, s.ny),
                       naive_dft(a, s.nx, s.ny, -1)) < tol);

        std::vector<Complex> inverse = naive_dft(a, s.nx, s.ny, +1);
        for (Complex& v : inverse) v /= static_cast<double>(count);
        CHECK(max_diff(rozude::math::ifft2_complex(a, s.nx, s.ny), inverse) < tol);
        const std::vector<double> to_real = rozude::math::ifft2_to_real(a, s.nx, s.ny);
        double worst = 0.0;
        for (std::size_t k = 0; k < count; ++k)
            worst = std::fmax(worst, std::fabs(to_real[k] - inverse[k].real()));
        CHECK(worst < tol);

        // Round trips.
        const std::vector<double> back = rozude::math::ifft2_to_real(
            rozude::math::fft2_real_forward(real, s.nx, s.ny), s.nx, s.ny);
        worst = 0.0;
        for (std::size_t k = 0; k < count; ++k)
            worst = std::fmax(worst, std::fabs(back[k] - real[k]));
        CHECK(worst < 1e-13 * static_cast<double>(count));
        CHECK(max_diff(rozude::math::ifft2_complex(
                           rozude::math::fft2_complex_forward(a, s.nx, s.ny), s.nx, s.ny),
                       a) < 1e-13 * static_cast<double>(count));
    }
}

void test_special_inputs() {
    // Ones: all weight at the zero frequency, exactly.
    const std::vector<double> ones(5 * 6, 1.0);
    const auto spectrum = rozude::math::fft2_real_forward(ones, 5, 6);
    CHECK(spectrum[0] == Complex(30.0, 0.0));
    double rest = 0.0;
    for (std::size_t k = 1; k < spectrum.size(); ++k) rest = std::fmax(rest, std::abs(spectrum[k]));
    CHECK(rest < 1e-13);

    // Impulse at [p, q] -> exp(-2 pi i (k p / nx + l q / ny)).
    const std::size_t nx = 6, ny = 5, p = 2, q = 3;
    std::vector<double> impulse(nx * ny, 0.0);
    impulse[p * ny + q] = 1.0;
    const auto transformed = rozude::math::fft2_real_forward(impulse, nx, ny);
    double worst = 0.0;
    for (std::size_t k = 0; k < nx; ++k)
        for (std::size_t l = 0; l < ny; ++l) {
            const double phase =
                -kTwoPi * (static_cast<double>(k * p) / nx + static_cast<double>(l * q) / ny);
            worst = std::fmax(worst, std::abs(transformed[k * ny + l] - std::polar(1.0, phase)));
        }
    CHECK(worst < 1e-13);

    // A spectrum that is not Hermitian: only the real part comes back, no error.
    std::vector<Complex> one_sided(3 * 4, Complex(0.0, 0.0));
    one_sided[1] = Complex(0.0, 12.0);
    const auto real_part = rozude::math::ifft2_to_real(one_sided, 3, 4);
    CHECK(std::fabs(real_part[1] + 1.0) < 1e-15 && std::fabs(real_part[0]) < 1e-15);

    // Empty shapes give empty results; NaN spreads without error.
    CHECK(rozude::math::fft2_real_forward(std::vector<double>{}, 0, 7).empty());
    CHECK(rozude::math::ifft2_complex(std::vector<Complex>{}, 4, 0).empty());
    CHECK(rozude::math::ifft2_to_real(std::vector<Complex>{}, 0, 0).empty());
    std::vector<double> with_nan(4, 1.0);
    with_nan[2] = std::nan("");
    CHECK(std::isnan(rozude::math::fft2_real_forward(with_nan, 2, 2)[3].real()));

    // A length that does not match the shape is refused before any access.
    bool refused = false;
    try {
        (void)rozude::math::fft2_real_forward(std::vector<double>(5, 0.0), 2, 3);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    CHECK(refused);
}

// Cached plans give the same bits on every call and from several threads at once.
void test_repeatable_and_thread_safe() {
    const std::vector<Complex> a = sample(11 * 10, 3);
    const auto first = rozude::math::fft2_complex_forward(a, 11, 10);
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < 50; ++r) {
                const std::size_t n = 3 + static_cast<std::size_t>((t * 50 + r) % 23);
                (void)rozude::math::ifft2_complex(sample(n * 2, 1), n, 2);
                if (rozude::math::fft2_complex_forward(a, 11, 10) != first) ++mismatches[t];
            }
        });
    for (auto& th : threads) th.join();
    for (int m : mismatches) CHECK(m == 0);
}

// The forward transform of a real field polls between its one-dimensional transforms: a check
// that never stops leaves the bits alone, and one that stops ends the transform early.
void test_interruptible_forward_transform() {
    const std::size_t nx = 64, ny = 48;
    std::vector<double> real(nx * ny);
    for (std::size_t k = 0; k < real.size(); ++k) real[k] = std::sin(0.37 * static_cast<double>(k));
    const auto plain = rozude::math::fft2_real_forward(real, nx, ny);

    int asked = 0;
    auto count_and_go_on = [](void* n) {
        ++*static_cast<int*>(n);
        return false;
    };
    rozude::Interrupt patient(count_and_go_on, &asked, 1);
    CHECK(rozude::math::fft2_real_forward(real, nx, ny, patient) == plain);
    CHECK(asked == static_cast<int>(nx + ny) && !patient.stopped());

    int stops = 0;
    auto stop_now = [](void* n) {
        ++*static_cast<int*>(n);
        return true;
    };
    rozude::Interrupt impatient(stop_now, &stops, 1);
    (void)rozude::math::fft2_real_forward(real, nx, ny, impatient);
    CHECK(impatient.stopped() && stops == 1);
}

using rozude::math::PlanCache;
using rozude::math::PlanKey;
using rozude::math::SharedPlan;

PlanKey forward_line(std::size_t n) { return {PlanKey::Kind::Line, n, 1, 1, FFTW_FORWARD, false}; }

// The forward plan of length n from `cache`, as the FFT routines plan it.
SharedPlan forward_plan(PlanCache& cache, std::size_t n) {
    return cache.plan(forward_line(n), [n](void* buffer) {
        auto* data = static_cast<fftw_complex*>(buffer);
        return static_cast<void*>(fftw_plan_dft_1d(static_cast<int>(n), data, data, FFTW_FORWARD,
                                                   FFTW_ESTIMATE | FFTW_UNALIGNED));
    });
}

std::vector<Complex> run_plan(const SharedPlan& plan, std::vector<Complex> data) {
    auto* raw = reinterpret_cast<fftw_complex*>(data.data());
    fftw_execute_dft(static_cast<fftw_plan>(plan.get()), raw, raw);
    return data;
}

// Plans of many awkward lengths in a row: a cache keeps at most its bound, dropping the plans used
// longest ago, while a plan used all along stays; a plan larger than the bound is made, used and
// dropped. Plans made again, after being dropped, in another cache or after FFTW has forgotten the
// problems it solved (every PlannerScope::kForgetAfter plans), give the same bits.
void test_plan_cache_bounds_its_bytes() {
    PlanCache cache(4 << 20);
    const std::size_t first = 10007;
    const std::vector<Complex> row = sample(first, 7);
    const std::vector<Complex> spectrum = run_plan(forward_plan(cache, first), row);
    CHECK(cache.holds(forward_line(first)));
    // Primes whose plans (Rader's algorithm) take 0.6 MB each, the twelve more than the bound.
    for (const std::size_t prime :
         {10009, 10037, 10039, 10061, 10067, 10069, 10079, 10091, 10093, 10099, 10103, 10111}) {
        (void)forward_plan(cache, prime);
        (void)forward_plan(cache, 16);
        const rozude::math::PlanCacheState state = cache.state();
        CHECK(state.bytes <= state.bound && state.plans >= 2);
    }
    CHECK(!cache.holds(forward_line(first)) && cache.holds(forward_line(16)));

    // 8.4 MB, more than the bound: the same bits as the process's plan, which it keeps.
    const std::size_t large = 131071;
    const std::vector<Complex> long_row = sample(large, 3);
    const std::size_t plans = cache.state().plans;
    CHECK(run_plan(forward_plan(cache, large), long_row) ==
          rozude::math::fft2_complex_forward(long_row, 1, large));
    CHECK(!cache.holds(forward_line(large)) && cache.state().plans == plans);

    // Plans made again: after they were dropped, and after FFTW has forgotten what it solved.
    CHECK(run_plan(forward_plan(cache, first), row) == spectrum);
    for (std::size_t count = 1; count <= rozude::math::PlannerScope::kForgetAfter; ++count)
        (void)rozude::math::FftBatchPlan(2, 1, count, rozude::math::BatchDirection::Inverse);
    PlanCache none(0);
    CHECK(run_plan(forward_plan(none, first), row) == spectrum && none.state().plans == 0);
    const rozude::math::PlanCacheState process = PlanCache::process().state();
    CHECK(process.bytes <= process.bound);
}

// What FFTW takes is checked before it is called: a plan that does not fit beside the call's
// charges is refused with a text naming its length and bytes, and a plan in the cache still runs
// where its run's buffers fit.
void test_plans_beyond_memory_are_refused() {
    using rozude::math::fftw_planning_bytes;
    using rozude::math::fftw_run_bytes;
    (void)rozude::math::fft2_complex_forward(sample(12, 1), 1, 12);
    const std::size_t n = 100003;
    const std::vector<Complex> zeros(n);
    const rozude::CallBudget call;
    // Room for the transform's copy of its input (1.6 MB), not for the plan (23 MB).
    CHECK(rozude_test::leave_only(8 * 1024 * 1024));
    const std::uint64_t line_bytes = fftw_planning_bytes(n + 1, n) + 16 * n + fftw_run_bytes(n);
    CHECK_TEXT(rozude_test::refusal_text([&] { (void)rozude::math::ifft2_complex(zeros, 1, n); }),
               "an FFT plan of length 100003 (" + std::to_string(line_bytes) +
                   " bytes) cannot be held in memory");
    const std::uint64_t real_bytes =
        fftw_planning_bytes(6 * 4099, 4099 * 2050) + fftw_run_bytes(4099);
    CHECK_TEXT(rozude_test::refusal_text([] { rozude::math::RealFft2(4099, 4099, 100); }),
               "FFT plans of 4099 x 4099 real values (" + std::to_string(real_bytes) +
                   " bytes) cannot be held in memory");
    CHECK(rozude::math::fft2_complex_forward(sample(12, 1), 1, 12).size() == 12);
}

}  // namespace

int main() {
    test_against_direct_sums();
    test_special_inputs();
    test_repeatable_and_thread_safe();
    test_interruptible_forward_transform();
    test_plan_cache_bounds_its_bytes();
    test_plans_beyond_memory_are_refused();
    return rozude_test::finish("test_fft");
}
