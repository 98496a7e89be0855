// Energy statistics of a particle population: count, mean, 95th percentile, maximum and the
// share above a runaway threshold. Particles are validated in list order first.
#include "rozude/core/particles/population_summary.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <string>
#include <vector>

#include "rozude/base/constants.hpp"
#include "rozude/base/format.hpp"
#include "rozude/base/memory.hpp"

namespace rozude::core {

using constants::kJoulePerMev;

Result<PopulationSummary> population_summary(std::span<const Particle> particles,
                                             double threshold_mev) {
    // The threshold is tested before the empty case, so an empty span with a valid threshold
    // returns the all-zero summary; after that each particle is validated in list order and the
    // first failure ends the call before any statistic is formed.
    if (!(std::isfinite(threshold_mev) && threshold_mev >= 0.0)) {
        return physics_error("runaway_threshold_mev must be finite and >= 0");
    }
    PopulationSummary summary;
    const std::size_t n = particles.size();
    if (n == 0) return summary;

    // The energies, and the buffer of half as many that the stable sort merges through.
    charge_or_refuse<double>(n + (n + 1) / 2, [&] {
        return "the energies of " + std::to_string(n) + " particles cannot be held in memory";
    });
    // One entry per particle, each overwritten by the loop below.
    std::vector<double> energies(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Particle& p = particles[i];
        const std::string label = "particle[" + std::to_string(i) + "]";
        if (auto valid = validate_particle(label, p); !valid) {
            return valid.failure();
        }
        const double energy = kinetic_energy_j(p) / kJoulePerMev;
        // Validation guarantees finite components and a positive mass, but the squared speeds can
        // still overflow to infinity, and this test catches that.
        if (!std::isfinite(energy) || energy < 0.0) {
            return physics_error(label + " kinetic energy must be finite and >= 0, got " +
                                 format_float(energy));
        }
        energies[i] = energy;
    }

    // strong_order gives a total order over doubles, so the comparator is a valid strict weak
    // ordering. The ascending result puts the maximum at the last index and lets the percentile be
    // read by position.
    std::stable_sort(energies.begin(), energies.end(),
                     [](double a, double b) { return std::is_lt(std::strong_order(a, b)); });

    double sum = 0.0;
    for (double e : energies) sum += e;
    const double count = static_cast<double>(n);
    // The sum can overflow to infinity even when every single energy is finite.
    const double mean = sum / count;
    if (!std::isfinite(mean)) return physics_error("mean particle energy became non-finite");

    // 95th percentile by the nearest index, rounding half away from zero.
    const std::size_t last = n - 1;
    // Worked examples: n=10 gives last=9 and round(8.55)=9; n=21 gives round(19.0)=19; n=1 gives
    // k=0. The guard keeps k at or below last.
    const double k_real = std::round(static_cast<double>(last) * 0.95);
    const std::size_t k =
        k_real >= static_cast<double>(last) ? last : static_cast<std::size_t>(k_real);

    // Counts energies at or above the threshold, so a threshold of 0 makes the fraction exactly 1.
    std::size_t runaway = 0;
    for (double e : energies) {
        if (e >= threshold_mev) ++runaway;
    }

    summary.count = n;
    summary.mean_energy_mev = mean;
    summary.p95_energy_mev = energies[k];
    summary.max_energy_mev = energies[last];
    summary.runaway_fraction = static_cast<double>(runaway) / count;
    return summary;
}

std::string population_summary_repr(const PopulationSummary& summary) {
    return "PopulationSummary(n=" + std::to_string(summary.count) +
           ", E_mean=" + format_fixed(summary.mean_energy_mev, 2) + " MeV)";
}

}  // namespace rozude::core
