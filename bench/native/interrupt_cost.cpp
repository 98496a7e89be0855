// Times the long kernels with and without the checks that let a caller interrupt them, for the
// interruption benchmark: the same call with an Interrupt that never asks (no check runs) and
// with one whose check reads an atomic flag, as the interpreter's signal check does.
//
// Usage: interrupt_cost CONFIG RESOLUTION SAMPLES
// Output: one line per kernel, "name seconds_without seconds_with polls checks": the best of
// SAMPLES interleaved runs of each, and the polls and check calls of one run.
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

void report(const char* name, int samples, const std::function<void(Interrupt&)>& work) {
    double without = std::numeric_limits<double>::infinity();
    double with = std::numeric_limits<double>::infinity();
    long long checks = 0;
    for (int k = 0; k < samples; ++k) {
        // Alternate which goes first, so that neither always runs on a warmer machine.
        for (int side = 0; side < 2; ++side) {
            if ((side + k) % 2 == 0) {
                without = std::min(without, timed(work, Interrupt::never()));
            } else {
                Flag flag;
                Interrupt stop(&flag_check, &flag);
                with = std::min(with, timed(work, stop));
                checks = flag.checks;
            }
        }
    }
    std::printf("%s %.9g %.9g %lld\n", name, without, with, checks);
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
    const rozude::Grid grid = rozude::build_grid(resolution, resolution, d.R_min, d.R_max,
                                                 d.Z_min, d.Z_max);
    for (const char* method : {"sor", "multigrid"}) {
        rozude::core::RozudeKernel kernel(*config, grid);
        if (!kernel.set_solver_method(method)) return 1;
        const std::string name = std::string("solve_") + method;
        report(name.c_str(), samples, [&kernel](Interrupt& stop) {
            if (!rozude::core::solve_equilibrium(kernel, stop)) std::exit(1);
        });
    }
    auto particles = rozude::core::seed_alpha_particles(100000, 6.2, 0.0, 3.5, 0.3, 1.0);
    if (!particles) return 1;
    report("boris_1e5x100", samples, [&particles](Interrupt& stop) {
        if (!rozude::core::advance_boris(*particles, {0.0, 0.0, 0.0}, {0.0, 0.0, 5.0}, 1e-9, 100,
                                         stop)) {
            std::exit(1);
        }
    });
    return 0;
}
