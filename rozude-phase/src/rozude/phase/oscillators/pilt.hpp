// One step of the multi-layer PILT phase model: N oscillators in L layers of consecutive
// oscillators, coupled through the layers' order parameters and driven at a fixed phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"

namespace rozude::phase {

// The population's size once the inputs pass validate_pilt_inputs.
struct PiltShape {
    std::size_t layers;       // L = number of offsets - 1
    std::size_t oscillators;  // N = last offset
};

struct PiltTickResult {
    std::vector<double> theta1;     // N: the new phases
    std::vector<double> dtheta;     // N: the rate d theta / dt of the step (not the increment)
    std::vector<double> R_layer;    // L: coherence of each layer, before the step
    std::vector<double> Psi_layer;  // L: mean phase of each layer, before the step
    std::vector<double> V_layer;    // L: misalignment of each layer with psi_global, after it
    double R_global = 0.0;          // coherence of all N oscillators, before the step
    double Psi_r_global = 0.0;      // their mean phase
    double V_global = 0.0;          // misalignment of all N new phases with psi_global
};

// The sine drive S_l and cosine drive C_l of every layer.
struct LayerDrive {
    std::vector<double> drive_sin;
    std::vector<double> drive_cos;
};

// From N = 4096 oscillators on, the element-wise passes of a step run on the worker pool and the
// caller together, in blocks of 4096 oscillators handed out in index order.
inline constexpr std::size_t kPiltPoolThreshold = 4096;
inline constexpr std::size_t kPiltBlock = 4096;

// The five tests of a step's inputs, in order (ConfigError texts prefixed "pilt_tick: "): at least
// two offsets; theta and omega as long as the last offset; offsets from 0, non-decreasing; k and
// alpha of L*L values and zeta of L; a finite dt. Nothing else is tested.
Result<PiltShape> validate_pilt_inputs(std::size_t theta_len, std::size_t omega_len,
                                       std::span<const std::uint64_t> offsets, std::size_t k_len,
                                       std::size_t alpha_len, std::size_t zeta_len, double dt);

// The drives of every target layer i from the layers' coherence R and mean phase Psi: the
// weighted sines and cosines of Psi_j - alpha[j L + i] over the source layers j in order, plus
// the external drive of strength zeta[i] at phase psi_global unless zeta[i] is zero.
LayerDrive layer_coupling(std::size_t layers, std::span<const double> k,
                          std::span<const double> alpha, std::span<const double> zeta,
                          double actuation_gain, double pac_gamma, double psi_global,
                          std::span<const double> R_layer, std::span<const double> Psi_layer);

// The same into the caller's vectors of L values (the threaded run's workers, which allocate
// nothing while they step).
void layer_coupling_into(std::size_t layers, std::span<const double> k,
                         std::span<const double> alpha, std::span<const double> zeta,
                         double actuation_gain, double pac_gamma, double psi_global,
                         std::span<const double> R_layer, std::span<const double> Psi_layer,
                         std::span<double> drive_sin, std::span<double> drive_cos);

// What a step holds for a population of this shape: its results (theta1 and dtheta of N values,
// three vectors of L) and its work arrays (cosines, sines and misalignment terms of N, the two
// drives of L), in bytes.
std::uint64_t tick_result_bytes(PiltShape shape);
std::uint64_t tick_work_bytes(PiltShape shape);

// One explicit Euler step of every phase (k and alpha flattened row by row: element j L + i is
// the weight and lag with which source layer j drives target layer i). Once the inputs pass, a
// step whose results and work arrays cannot be held is refused before anything is allocated
// (AllocationFailure "pilt_tick: a step of N oscillators cannot be held in memory"); its results
// stay charged to the call, its work arrays are given back. Nothing else fails; `stop` is polled
// between blocks of oscillators, and a step it stops gives nothing (Interrupted). The result is
// bit-identical whether or not the pool takes part and whatever its size.
Result<PiltTickResult> pilt_tick(std::span<const double> theta, std::span<const double> omega,
                                 std::span<const std::uint64_t> offsets, std::span<const double> k,
                                 std::span<const double> alpha, std::span<const double> zeta,
                                 double dt, double psi_global, double actuation_gain,
                                 double pac_gamma, bool wrap, Interrupt& stop = Interrupt::never());

}  // namespace rozude::phase
