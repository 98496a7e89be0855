// Alpha heating: the power density that a particle population deposits on an R-Z grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/base/ndarray.hpp"
#include "rozude/core/particles/particles.hpp"

namespace rozude::core {

// Index of the axis value nearest to `coordinate`; the smaller index wins a tie.
std::size_t axis_lookup(std::span<const double> axis, double coordinate);

// Heating power density (W/m^3) of shape (nz, nr): each particle's kinetic energy times its weight,
// spread over the confinement time, deposited at the nearest node as a density over its annulus.
// A grid whose meshes and map cannot be held in memory throws AllocationFailure before anything is
// allocated.
Result<NdArray<double>> heating_profile(std::span<const Particle> particles, std::uint64_t nr,
                                        std::uint64_t nz, double r_min, double r_max, double z_min,
                                        double z_max, double confinement_tau_s,
                                        Interrupt& stop = Interrupt::never());

}  // namespace rozude::core
