// Parallel streaming in the gyrokinetic right-hand side: the blocks that the fourth-order theta
// stencil reads, connected across the ends of the theta grid, and each species' speed scale.
#pragma once

#include <cstddef>
#include <vector>

#include "rozude/physics/gk_nonlinear/layout.hpp"
#include "rozude/physics/gk_nonlinear/shift.hpp"

namespace rozude::physics::gk {

// The blocks that the streaming stencil reads at theta t +- 1, +- 2 of one species: inside the
// grid the species' own blocks; across the ends the planes n_theta - 2, n_theta - 1 through the
// minus table and 0, 1 through the plus table, each connected once.
class ThetaSources {
public:
    ThetaSources(const NonlinearGkSolver& s, const Dims& d, const ConnectionPlans& plans)
        : s_(s), d_(d), plans_(plans) {}

    // Takes the species whose neighbours are read next; the four end planes are kept in storage
    // that the next species and the next evaluation reuse.
    void load(const Complex* f_s);

    // The block that a shift by `shift` puts at (ij, t): source theta t - shift.
    const Complex* block(std::size_t ij, std::size_t t, std::ptrdiff_t shift) const {
        const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(t) - shift;
        const auto n = static_cast<std::ptrdiff_t>(d_.n_theta);
        if (j < 0) return minus_[j + 2].data() + ij * d_.block;
        if (j >= n) return plus_[j - n].data() + ij * d_.block;
        return f_s_ + d_.at(ij, static_cast<std::size_t>(j));
    }

private:
    void gather(std::size_t t, std::vector<Complex>& plane) const;

    const NonlinearGkSolver& s_;
    const Dims& d_;
    const ConnectionPlans& plans_;
    const Complex* f_s_ = nullptr;
    std::vector<Complex> minus_[2];
    std::vector<Complex> plus_[2];
};

// v_par gradpar is the ions' speed; the electrons stream vte_ratio times faster unless the
// configuration leaves them unscaled.
inline double speed_scale(const NonlinearGkSolver& s, std::size_t species) {
    return species == 1 && !s.config.unscaled_electron_streaming ? s.vte_ratio : 1.0;
}

}  // namespace rozude::physics::gk
