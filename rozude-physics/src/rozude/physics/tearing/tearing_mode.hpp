// Tearing-mode island growth: the Modified Rutherford increment of the island width, and a whole
// synthetic shot with a random onset, Gaussian noise and a disruption width.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/random/samplers.hpp"

namespace rozude::physics {

// dw = (1 - w/w_sat) (delta' + beta_p w / (w^2 + w_crit^2)) dt with w_sat = 12, evaluated as
// q = w / (w_crit^2 + w w), a = delta' + beta_p q, ((1 - w/12) a) dt.
inline double rutherford_island_growth(double w, double delta_prime, double beta_p, double w_crit,
                                       double dt) {
    const double w_crit_sq = w_crit * w_crit;
    const double bootstrap = w / (w_crit_sq + w * w);
    const double drive = delta_prime + beta_p * bootstrap;
    return ((1.0 - w / 12.0) * drive) * dt;
}

// One shot: the width after every step taken; label 1 when it disrupted (the last width is the
// first above 8), else 0; time_to_disruption = disrupting step index - onset, or -1.
struct TearingShot {
    std::vector<double> signal;
    std::int64_t label = 0;
    std::int64_t time_to_disruption = -1;
};

namespace tearing {
inline constexpr double kStepLength = 0.01;
inline constexpr double kInitialWidth = 0.01;
inline constexpr double kStableIndex = -0.5;  // delta' before the onset
inline constexpr double kOnsetIndex = -0.1;   // delta' after it
inline constexpr double kReseedBelow = 0.1;   // after the onset a smaller island is re-seeded
inline constexpr double kReseedWidth = 0.15;
inline constexpr double kNoiseSigma = 0.02;
inline constexpr double kWidthFloor = 0.001;
inline constexpr double kDisruptionWidth = 8.0;
inline constexpr double kOnsetProbability = 0.5;  // an onset when the first draw is above this
inline constexpr std::uint64_t kEarliestOnset = 200;
inline constexpr std::uint64_t kOnsetSpread = 600;  // onset in 200 .. 799
inline constexpr std::uint64_t kNoOnset = 9999;
}  // namespace tearing

// The refusal of a shot whose widths cannot be held in memory.
inline std::string tearing_shot_too_large(std::uint64_t steps) {
    return "a tearing shot of " + std::to_string(steps) + " steps cannot be held in memory";
}

// A shot drawn from `gen`, in this order: one uniform double; when it is above 0.5 one integer in
// [0, 600) for the onset; then one standard normal per step. Room for `steps` widths is reserved
// after the onset draws (AllocationFailure or std::bad_alloc when it cannot be held). Interrupted
// between steps, the shot is discarded.
template <class Gen>
Result<TearingShot> tearing_shot(Gen& gen, std::uint64_t steps, double beta_p, double w_crit,
                                 Interrupt& stop = Interrupt::never()) {
    using namespace tearing;
    const double u = random::uniform01(gen);
    const std::uint64_t onset = u > kOnsetProbability
                                    ? kEarliestOnset + random::uniform_below(gen, kOnsetSpread)
                                    : kNoOnset;

    TearingShot shot;
    reserve_or_refuse(shot.signal, steps, [&] { return tearing_shot_too_large(steps); });

    double w = kInitialWidth;
    double delta_prime = kStableIndex;
    for (std::uint64_t step = 0; step < steps; ++step) {
        if (stop.poll()) return interrupted();
        if (step > onset) {
            delta_prime = kOnsetIndex;
            if (w < kReseedBelow) w = kReseedWidth;
        }
        const double z = random::standard_normal(gen);
        const double grown = rutherford_island_growth(w, delta_prime, beta_p, w_crit, kStepLength) +
                             w + (kNoiseSigma * z + 0.0);
        w = std::fmax(grown, kWidthFloor);  // a NaN width becomes the floor
        shot.signal.push_back(w);
        if (w > kDisruptionWidth) {
            shot.label = 1;
            shot.time_to_disruption =
                static_cast<std::int64_t>(step) - static_cast<std::int64_t>(onset);
            return shot;
        }
    }
    return shot;
}

// A shot from ChaCha12 seeded with `seed`, or, without one, from a fresh generator keyed by the
// operating system's random source (its failure is an Io error). A shot may run all its steps, so
// their widths, with `caller_bytes` that the caller makes of them while it holds them (a list of
// Python objects), are checked before the first draw (AllocationFailure).
Result<TearingShot> simulate_tearing_mode(std::uint64_t steps, std::optional<std::uint64_t> seed,
                                          double beta_p, double w_crit, std::uint64_t caller_bytes,
                                          Interrupt& stop = Interrupt::never());

}  // namespace rozude::physics
