// The layout of a gyrokinetic state as the right-hand side walks it: the grid sizes and the offset
// of each (kx-ky pair, theta) block of n_vpar n_mu velocity values.
#pragma once

#include <cstddef>

#include "rozude/physics/gk_nonlinear/solver.hpp"

namespace rozude::physics::gk {

// Sizes of one solver's arrays.
struct Dims {
    std::size_t nkx, nky, n_theta, n_vpar, n_mu;
    std::size_t block;    // n_vpar n_mu: one (kx, ky, theta) point's velocity values
    std::size_t planes;   // n_kx n_ky
    std::size_t species;  // one species' slice
    explicit Dims(const NonlinearGkSolver& s)
        : nkx(s.config.n_kx), nky(s.config.n_ky), n_theta(s.config.n_theta),
          n_vpar(s.config.n_vpar), n_mu(s.config.n_mu), block(n_vpar * n_mu), planes(nkx * nky),
          species(s.species_size()) {}
    // Offset of the block at (kx, ky) pair ij and theta t.
    std::size_t at(std::size_t ij, std::size_t t) const { return (ij * n_theta + t) * block; }
};

}  // namespace rozude::physics::gk
