// The gyrokinetic solver's configuration and the read-only record built from it once: wavenumber
// tables, grids, masks, flux-tube connection tables, geometry and derived factors.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rozude/math/fft_batch.hpp"
#include "rozude/physics/gk_nonlinear/geometry.hpp"

namespace rozude::physics::gk {

using Complex = std::complex<double>;

// The built-in configuration (Cyclone-like parameters). Python cannot change it; native callers
// may build a solver from a modified copy.
struct GkConfig {
    std::string dealias = "2/3";            // the two-thirds mask is cut only for exactly "2/3"
    std::string collision_model = "krook";  // exactly "sugama" selects the Sugama-type operator
    std::uint64_t n_kx = 16;
    std::uint64_t n_ky = 16;
    std::uint64_t n_theta = 64;
    std::uint64_t n_vpar = 16;
    std::uint64_t n_mu = 8;
    std::uint64_t n_species = 2;  // 0 ions, 1 electrons
    double lx = 80.0;
    double ly = 62.83;
    double v_max = 3.0;
    double mu_max = 9.0;
    std::uint64_t hyper_order = 4;
    double hyper_coeff = 0.1;
    double collision_freq = 0.01;
    double mass_ratio = 0.0025;  // electron to ion
    double beta = 0.01;
    double r0 = 2.78;
    double a_minor = 1.0;
    double b0 = 2.0;
    double q = 1.4;
    double s_hat = 0.78;
    double rlt_i = 6.9;
    double rlt_e = 6.9;
    double rln = 2.2;
    bool collisions = true;
    bool nonlinear = true;
    bool kinetic_electrons = false;  // false: adiabatic electrons
    bool unscaled_electron_streaming = false;
    bool electromagnetic = false;
};

// Everything a step needs that never changes. Tables of two indices are [kx index][ky index],
// row-major; the grid sizes are those of `config`.
struct NonlinearGkSolver {
    GkConfig config;
    std::vector<double> kx;                  // n_kx radial wavenumbers, FFT order, positive Nyquist
    std::vector<double> ky;                  // n_ky binormal wavenumbers, FFT order
    std::vector<double> kperp2;              // (n_kx, n_ky): kx² + ky²
    std::vector<double> theta;               // n_theta points from -pi
    std::vector<double> v_par;               // n_vpar points from -v_max to v_max
    std::vector<double> mu;                  // n_mu points from 0 to mu_max
    std::vector<std::uint8_t> dealias_mask;  // (n_kx, n_ky): 1 where a mode survives
    std::vector<Complex> connection_phase_plus;   // (n_kx, n_ky): exp(+i ky s_hat x)
    std::vector<Complex> connection_phase_minus;  // (n_kx, n_ky): exp(-i ky s_hat x)
    FluxTubeGeometry geometry;
    std::vector<double> gradpar;
    std::vector<double> curvature_drift;
    std::vector<double> grad_b_drift;
    std::vector<double> bmag_norm;  // bmag over its arithmetic mean
    std::vector<std::uint8_t>
        zonal_mask;  // (n_kx, n_ky, n_theta, n_vpar, n_mu): 1 where |ky| < 1e-10
    double dtheta = 1.0;
    double dv = 1.0;
    double dmu = 1.0;
    double rho_i = 1.4142135623730951;
    double rho_e = 0.0;
    double vte_ratio = 0.0;
    double zonal_damping = 0.0;

    // Element counts of a potential (n_kx, n_ky, n_theta), one species' distribution (the
    // potential's times n_vpar n_mu) and the whole distribution (times n_species).
    std::size_t field_size() const;
    std::size_t species_size() const;
    std::size_t state_size() const;
};

// Builds the record from a configuration (the built-in one by default). Never fails except by
// memory exhaustion: sizes whose products overflow throw std::bad_alloc.
NonlinearGkSolver make_gk_solver(const GkConfig& config = GkConfig{});

}  // namespace rozude::physics::gk
