// Poloidal flux of the coil set alone: each coil a circular filament coaxial with the machine,
// its exact Green's function evaluated with polynomial complete elliptic integrals.
#pragma once

#include <span>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/grid.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/core/config/reactor_config.hpp"

namespace rozude::core {

// Flux (nz, nr) of the coils in list order on the grid's meshes, or a ConfigError; `stop` is
// polled before each coil (Interrupted).
Result<std::vector<double>> compute_vacuum_flux(const Grid& grid, std::span<const CoilConfig> coils,
                                                double mu0, Interrupt& stop = Interrupt::never());

}  // namespace rozude::core
