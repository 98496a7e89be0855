// Shattered-pellet ablation: a neon pellet shattered into equal fragments that fly into the
// plasma in straight lines, lose mass by ablation at the local electron density and temperature,
// and deposit neon on a radial grid.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"

namespace rozude::control {

// The fragments as parallel vectors, one per quantity (lengths m, masses kg, velocities m/s).
// Spent fragments keep mass 0 and radius 0 and are skipped.
struct SpiFragmentCloud {
    std::vector<double> radius;
    std::vector<double> mass;
    std::vector<double> x;
    std::vector<double> y;
    std::vector<double> z;
    std::vector<double> vx;
    std::vector<double> vy;
    std::vector<double> vz;
    std::vector<std::uint8_t> active;
    std::uint64_t n_fragments = 0;

    // Shatters `total_mass_kg` into `n_fragments` equal fragments starting near (10, 0, 0) m and
    // flying toward -x at `velocity_mps` with a spread of direction set by `dispersion` and of
    // speed of 10 %, drawn from a generator with a fixed seed (the same cloud on every call).
    // Refuses a zero count and a total mass that is not finite and positive (ConfigError); a
    // cloud too large for the machine's memory throws AllocationFailure.
    static Result<SpiFragmentCloud> create(std::uint64_t n_fragments, double total_mass_kg,
                                           double velocity_mps, double dispersion,
                                           Interrupt& stop = Interrupt::never());

    // Moves the active fragments by dt, ablates those inside the plasma (rho <= 1.2) and returns
    // the deposition rate (neon atoms per m^3 per s) in len(r_grid) bins of rho. Empty profiles
    // are refused (ConfigError), and a deposition and tables that cannot be held
    // (AllocationFailure), before any fragment moves; an interrupted step keeps the fragments it
    // has already moved.
    Result<std::vector<double>> step(double dt, std::span<const double> plasma_ne,
                                     std::span<const double> plasma_te,
                                     std::span<const double> r_grid,
                                     Interrupt& stop = Interrupt::never());

    // Fragments not yet spent.
    std::uint64_t n_active() const;
    // The remaining pellet mass, summed in fragment order.
    double total_mass() const;
};

// Linear interpolation in the table (xs ascending, ys at least as long), constant beyond its
// ends; 0 for an empty table.
double interp_linear_sorted(double x, std::span<const double> xs, std::span<const double> ys);

}  // namespace rozude::control
