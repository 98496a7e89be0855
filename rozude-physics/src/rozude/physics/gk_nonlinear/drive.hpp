// The gradient drive of the gyrokinetic right-hand side: which species the density and temperature
// gradients drive, and the drive's value at one point.
#pragma once

#include <cstddef>

#include "rozude/physics/gk_nonlinear/tables.hpp"
#include "rozude/physics/gk_nonlinear/terms.hpp"

namespace rozude::physics::gk {

// The species a gradient drives: the ions, and the electrons only when they are kinetic.
enum class Drive { None, Ion, Electron };

inline Drive drive_of(const NonlinearGkSolver& s, std::size_t species) {
    if (species == 0) return Drive::Ion;
    if (species == 1 && s.config.kinetic_electrons) return Drive::Electron;
    return Drive::None;
}

// G at one point of a species with a drive: chi = phi (- v_par a_par when electromagnetic).
inline Complex drive_at(const NonlinearGkSolver& s, const RhsTables& tb, Drive drive, Complex chi,
                        const Complex* a_par, double ky, std::size_t v, std::size_t k) {
    if (a_par != nullptr) chi = minus(chi, scaled(*a_par, s.v_par[v]));
    const double a = drive == Drive::Ion ? (ky * s.config.rln) * tb.drive_ion[k]
                                         : ((-ky) * s.config.rln) * tb.drive_electron[k];
    return drive_point(chi, a, tb.f_maxwell[k]);
}

}  // namespace rozude::physics::gk
