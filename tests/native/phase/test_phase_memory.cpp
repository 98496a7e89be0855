// What the phase and Petri-net kernels charge to a call: a run's whole peak is refused before
// anything is charged or filled, a run's steps give back what they free (so a long run holds its
// histories and phases only), and a marking update is refused before its first product.
#include <cstdint>
#include <string>
#include <vector>

#include "budget.hpp"
#include "check.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/phase/oscillators/kuramoto.hpp"
#include "rozude/phase/oscillators/pilt_run.hpp"
#include "rozude/phase/parallel/worker_pool.hpp"
#include "rozude/phase/petri/petri_kernels.hpp"

namespace {

using namespace rozude;
using namespace rozude::phase;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

const KuramotoParams kParams{0.01, 1.0, 0.0, 0.0, 0.0, true};

void runs_refused_whole_before_any_allocation() {
    // The runs start the worker pool, whose threads are counted (kThreadBytes each): started here,
    // outside the call, they take none of its room, however many processors there are.
    static_cast<void>(pool_thread_count());
    const CallBudget call;
    CHECK(rozude_test::leave_only(2 * MiB));
    const std::uint64_t charged = charged_bytes();
    const std::vector<double> theta(100'000, 0.5), omega(100'000, 1.0);
    // Histories of 4.8 MB alone.
    CHECK_TEXT(
        rozude_test::refusal_text([&] { (void)kuramoto_run(theta, omega, 300'000, kParams); }),
        "kuramoto_run: histories of 300000 steps x 2 values cannot be held in memory");
    // Histories of 16 kB that fit, beside phases and work arrays of 3.2 MB that do not.
    CHECK_TEXT(rozude_test::refusal_text([&] { (void)kuramoto_run(theta, omega, 1000, kParams); }),
               "kuramoto_run: a run of 100000 oscillators over 1000 steps cannot be held in "
               "memory");
    const std::vector<std::uint64_t> offsets = {0, 50'000, 100'000};
    const std::vector<double> k(4, 1.0), alpha(4, 0.0), zeta(2, 1.0);
    CHECK_TEXT(rozude_test::refusal_text([&] {
                   (void)pilt_run(theta, omega, offsets, k, alpha, zeta, 1000, 0.01, 0.0, 1.0, 0.0,
                                  true);
               }),
               "pilt_run: a run of 100000 oscillators over 1000 steps cannot be held in memory");
    CHECK(charged_bytes() == charged);  // nothing charged by the refused runs
}

// After a run, the call holds its histories and final phases and nothing else: the steps' own
// charges did not pile up. Serial below the threading threshold, threaded above it where the
// pool has two threads or more.
void runs_hold_their_results_only() {
    for (const std::size_t n : {std::size_t{1000}, std::size_t{6000}}) {
        const std::uint64_t steps = 300;
        const std::vector<double> theta(n, 0.5), omega(n, 1.0);
        {
            const CallBudget call;
            auto run = kuramoto_run(theta, omega, steps, kParams);
            CHECK(run.has_value() && run->theta_final.size() == n);
            CHECK(charged_bytes() == bytes_of<double>(2 * steps + n));
        }
        {
            const CallBudget call;
            const std::vector<std::uint64_t> offsets = {0, n / 3, n};
            const std::vector<double> k(4, 1.0), alpha(4, 0.0), zeta(2, 1.0);
            auto run =
                pilt_run(theta, omega, offsets, k, alpha, zeta, steps, 0.01, 0.0, 1.0, 0.0, true);
            CHECK(run.has_value() && run->theta_final.size() == n);
            CHECK(charged_bytes() == bytes_of<double>((2 * 2 + 2) * steps + n));
        }
    }
    const CallBudget call;
    const std::vector<double> theta(1000, 0.5), omega(1000, 1.0);
    auto step = kuramoto_step(theta, omega, kParams);
    CHECK(step.has_value() && charged_bytes() == bytes_of<double>(2 * 1000));
}

// Matrix mode: both products, the copy of the firing vector and the new marking are checked
// before the first product; a product that runs is charged its result, and the update as much
// as its three vectors of places.
void marking_update_refused_before_its_products() {
    constexpr std::size_t kPlaces = 200'000, kTransitions = 2;
    const std::vector<double> marking(kPlaces, 0.5), w_in(kTransitions * kPlaces, 0.1),
        w_out(kPlaces * kTransitions, 0.2), firing(kTransitions, 1.0);
    const auto row_major = [](const std::vector<double>& a, std::size_t rows, std::size_t cols) {
        return StridedMatrix{reinterpret_cast<const unsigned char*>(a.data()), rows, cols,
                             static_cast<std::ptrdiff_t>(cols * sizeof(double)),
                             static_cast<std::ptrdiff_t>(sizeof(double))};
    };
    const auto vector_of = [](const std::vector<double>& v) {
        return StridedVector{reinterpret_cast<const unsigned char*>(v.data()), v.size(),
                             static_cast<std::ptrdiff_t>(sizeof(double))};
    };
    const auto update = [&] {
        return marking_update(vector_of(marking), row_major(w_in, kTransitions, kPlaces),
                              row_major(w_out, kPlaces, kTransitions), vector_of(firing));
    };
    {
        const CallBudget call;
        auto next = update();
        CHECK(next.has_value() && charged_bytes() == bytes_of<double>(3 * kPlaces));
    }
    const CallBudget call;
    CHECK(rozude_test::leave_only(4 * MiB));  // each vector of 1.6 MB fits, the three do not
    const std::uint64_t charged = charged_bytes();
    CHECK_TEXT(rozude_test::refusal_text([&] { (void)update(); }),
               "a marking update of 200000 places and 2 transitions cannot be held in memory");
    CHECK(charged_bytes() == charged);
}

}  // namespace

int main() {
    runs_refused_whole_before_any_allocation();
    runs_hold_their_results_only();
    marking_update_refused_before_its_products();
    return rozude_test::finish("test_phase_memory");
}
