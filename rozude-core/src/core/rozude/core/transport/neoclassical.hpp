// Neoclassical ion heat diffusivity (Chang-Hinton) and bootstrap current density (Sauter-type fits)
// evaluated point by point on radial profiles supplied by the caller.
#pragma once

#include <string>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/strided.hpp"

namespace rozude::core {

// Machine description read by chang_hinton_chi; `q` is the safety-factor profile that the
// transport step indexes by grid point.
struct NeoclassicalParams {
    std::vector<double> q;
    double major_radius = 6.2;     // R0, m
    double minor_radius = 2.0;     // a, m
    double b_field = 5.3;          // B, T
    double ion_mass_number = 2.0;  // A, proton masses
    double z_eff = 1.5;            // Z in the ion collision frequency
};

// A profile argument whose length differs from that of rho is refused (ArgumentRefused): its text
// goes to the caller as it stands, without a prefix.
using ProfileResult = Result<std::vector<double>>;

// Chang-Hinton ion heat diffusivity (m^2/s) at one point; never below 0.01 and never fails.
double chang_hinton_chi(double rho, double t_i_kev, double n_e_19, double q,
                        const NeoclassicalParams& params);

// The profile functions read their arguments in place (no copies: a broadcast view costs its
// caller nothing) and charge their result to the call before making it (AllocationFailure "a
// profile of N points cannot be held in memory"), once the lengths have passed their test.

// Chang-Hinton diffusivity at every point of rho with the reference machine parameters.
ProfileResult chang_hinton_chi_profile(const StridedVector& rho, const StridedVector& t_i_kev,
                                       const StridedVector& n_e_19, const StridedVector& q);

// Bootstrap current density at every interior point; the two end points stay 0.
ProfileResult sauter_bootstrap_profile(const StridedVector& rho, const StridedVector& t_e_kev,
                                       const StridedVector& t_i_kev, const StridedVector& n_e_19,
                                       const StridedVector& q, const StridedVector& epsilon,
                                       double b_field);

}  // namespace rozude::core
