// Flux-tube geometry of a circular large-aspect-ratio tokamak surface (s-alpha without alpha): the
// per-point coefficients along one field line that the gyrokinetic right-hand side reads.
#pragma once

#include <cstdint>
#include <vector>

namespace rozude::physics::gk {

struct GkGeometryParams {
    double r0 = 0.0;              // major radius
    double a_minor = 0.0;         // minor radius
    double r_over_a = 0.0;        // radius of the flux surface as a fraction of a_minor
    double q = 0.0;               // safety factor
    double s_hat = 0.0;           // magnetic shear
    double b0 = 0.0;              // field on the axis
    std::uint64_t n_theta = 0;    // points per poloidal turn
    std::uint64_t n_periods = 0;  // poloidal turns covered by the grid
};

// Eleven arrays of n_theta * n_periods points each, indexed by the grid point.
struct FluxTubeGeometry {
    std::vector<double> theta;
    std::vector<double> major_radius;
    std::vector<double> height;
    std::vector<double> bmag;
    std::vector<double> jacobian;
    std::vector<double> g_rr;
    std::vector<double> g_rt;
    std::vector<double> g_tt;
    std::vector<double> curvature_drift;
    std::vector<double> grad_b_drift;
    std::vector<double> gradpar;
};

// The grid runs from -pi n_periods in steps of ((1 - 1/N) pi n_periods + pi n_periods)/(N - 1), so
// its last point is pi n_periods (1 - 1/N). No input is checked: the floors on J, r and bp keep
// every division finite; R = 0 or q = 0 give infinite coefficients. Sizes that cannot be held
// throw std::bad_alloc.
FluxTubeGeometry build_flux_tube_geometry(const GkGeometryParams& params);

}  // namespace rozude::physics::gk
