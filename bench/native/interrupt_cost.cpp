// Times the long kernels with and without the checks that let a caller interrupt them, for the
// interruption benchmark: the same call with an Interrupt that never asks (no check runs) and
// with one whose check reads an atomic flag, as the interpreter's signal check does.
//
// Usage: interrupt_cost CONFIG RESOLUTION SAMPLES
// Output: one line per kernel, "name seconds_without seconds_with cost measured polls checks": the
// best of SAMPLES interleaved runs of each, the cost of the checks from their counts and unit
// costs, the median measured difference, and the polls and check calls of one run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "rozude/base/grid.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/core/config/reactor_config.hpp"
#include "rozude/core/equilibrium/kernel.hpp"
#include "rozude/core/equilibrium/solve.hpp"
#include "rozude/core/particles/boris.hpp"
#include "rozude/core/particles/particles.hpp"

namespace {

using rozude::Interrupt;
using Clock = std::chrono::steady_clock;

// The check: a relaxed load of a flag nobody sets, counted.
struct Flag {
    std::atomic<bool> raised{false};
    long long checks = 0;
};

bool flag_check(void* context) {
    auto* flag = static_cast<Flag*>(context);
    ++flag->checks;
    return flag->raised.load(std::memory_order_relaxed);
}

// One run of `work`, in seconds.
double timed(const std::function<void(Interrupt&)>& work, Interrupt& stop) {
    const Clock::time_point start = Clock::now();
    work(stop);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds per poll that only counts down, and per poll that runs the check: loops of each, timed.
struct UnitCosts {
    double poll = 0.0;
    double check = 0.0;
};

UnitCosts unit_costs() {
    constexpr std::int64_t kPolls = 100'000'000;
    constexpr std::int64_t kChecks = 10'000'000;
    UnitCosts costs;
    Flag flag;
    {
        Interrupt stop(&flag_check, &flag);
        const Clock::time_point start = Clock::now();
        for (std::int64_t k = 0; k < kPolls; ++k) {
            if (stop.poll(1)) std::abort();
        }
        costs.poll = std::chrono::duration<double>(Clock::now() - start).count() / kPolls;
    }
    {
        Interrupt stop(&flag_check, &flag);
        const Clock::time_point start = Clock::now();
        for (std::int64_t k = 0; k < kChecks; ++k) {
            if (stop.ask()) std::abort();
        }
        costs.check = std::chrono::duration<double>(Clock::now() - start).count() / kChecks;
    }
    return costs;
}

// Runs `work` in rounds of one run without and one with the check, alternating which goes first,
// and counts the polls of one run (an Interrupt that checks at every poll). The cost of the checks
// is the polls and check calls times their unit costs over the run's time; the median over the
// rounds of with / without - 1 is printed too, a direct measurement that the load of other
// processes blurs by a percent or two.
void report(const char* name, int samples, const UnitCosts& units,
            const std::function<void(Interrupt&)>& work) {
    double without = std::numeric_limits<double>::infinity();
    double with = std::numeric_limits<double>::infinity();
    std::vector<double> ratios;
    long long checks = 0;
    for (int k = 0; k < samples; ++k) {
        double round[2] = {0.0, 0.0};
        for (int side = 0; side < 2; ++side) {
            if ((side + k) % 2 == 0) {
                round[0] = timed(work, Interrupt::never());
            } else {
                Flag flag;
                Interrupt stop(&flag_check, &flag);
                round[1] = timed(work, stop);
                checks = flag.checks;
            }
        }
        without = std::min(without, round[0]);
        with = std::min(with, round[1]);
        ratios.push_back(round[1] / round[0]);
    }
    Flag counter;
    Interrupt every_poll(&flag_check, &counter, 1);
    work(every_poll);
    const long long polls = counter.checks;

    std::sort(ratios.begin(), ratios.end());
    const std::size_t mid = ratios.size() / 2;
    const double median =
        ratios.size() % 2 == 1 ? ratios[mid] : 0.5 * (ratios[mid - 1] + ratios[mid]);
    const double estimate =
        (static_cast<double>(polls) * units.poll + static_cast<double>(checks) * units.check) /
        without;
    std::printf("%s %.9g %.9g %.9g %.9g %lld %lld\n", name, without, with, estimate, median - 1.0,
                polls, checks);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s CONFIG RESOLUTION SAMPLES\n", argv[0]);
        return 2;
    }
    const int resolution = std::atoi(argv[2]);
    const int samples = std::atoi(argv[3]);
    auto config = rozude::core::load_reactor_config(argv[1]);
    if (!config || resolution < 2 || samples < 1) {
        std::fprintf(stderr, "cannot read %s or bad arguments\n", argv[1]);
        return 2;
    }
    config->grid_resolution = {static_cast<std::uint64_t>(resolution),
                               static_cast<std::uint64_t>(resolution)};
    const auto& d = config->dimensions;
    const rozude::Grid grid =
        rozude::build_grid(resolution, resolution, d.R_min, d.R_max, d.Z_min, d.Z_max);
    const UnitCosts units = unit_costs();
    for (const char* method : {"sor", "multigrid"}) {
        rozude::core::RozudeKernel kernel(*config, grid);
        if (!kernel.set_solver_method(method)) return 1;
        const std::string name = std::string("solve_") + method;
        report(name.c_str(), samples, units, [&kernel](Interrupt& stop) {
            if (!rozude::core::solve_equilibrium(kernel, stop)) std::exit(1);
        });
    }
    auto particles = rozude::core::seed_alpha_particles(100000, 6.2, 0.0, 3.5, 0.3, 1.0);
    if (!particles) return 1;
    report("boris_1e5x100", samples, units, [&particles](Interrupt& stop) {
        if (!rozude::core::advance_boris(*particles, {0.0, 0.0, 0.0}, {0.0, 0.0, 5.0}, 1e-9, 100,
                                         stop)) {
            std::exit(1);
        }
    });
    return 0;
}
