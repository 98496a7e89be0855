// Alpha-particle diagnostics: the heating power density deposited on an R-Z grid and the energy
// statistics of a particle population.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "rozude/base/error.hpp"
#include "rozude/base/ndarray.hpp"
#include "rozude/core/particles/particles.hpp"

namespace rozude::core {

// Energy statistics of a particle population; energies in MeV.
struct PopulationSummary {
    std::uint64_t count = 0;
    double mean_energy_mev = 0.0;
    double p95_energy_mev = 0.0;
    double max_energy_mev = 0.0;
    double runaway_fraction = 0.0;
};

// Index of the axis value nearest to `coordinate`; the smaller index wins a tie.
std::size_t axis_lookup(std::span<const double> axis, double coordinate);

// Heating power density (W/m^3) of shape (nz, nr): each particle's kinetic energy times its weight,
// spread over the confinement time, deposited at the nearest node as a density over its annulus.
// Counts whose arrays cannot be held in memory throw std::bad_alloc.
Result<NdArray<double>> heating_profile(std::span<const Particle> particles, std::uint64_t nr,
                                        std::uint64_t nz, double r_min, double r_max, double z_min,
                                        double z_max, double confinement_tau_s);

// Count, mean, 95th percentile and maximum energy and the share at or above threshold_mev.
Result<PopulationSummary> population_summary(std::span<const Particle> particles,
                                             double threshold_mev);

// "PopulationSummary(n=3, E_mean=3.50 MeV)"
std::string population_summary_repr(const PopulationSummary& summary);

}  // namespace rozude::core
