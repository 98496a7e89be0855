// Energy statistics of a particle population.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "rozude/base/error.hpp"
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

// Count, mean, 95th percentile and maximum energy and the share at or above threshold_mev.
Result<PopulationSummary> population_summary(std::span<const Particle> particles,
                                             double threshold_mev);

// "PopulationSummary(n=3, E_mean=3.50 MeV)"
std::string population_summary_repr(const PopulationSummary& summary);

}  // namespace rozude::core
