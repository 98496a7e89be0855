// Two-dimensional Hall MHD turbulence on a doubly periodic square of side 2 pi, held as spectra
// of the stream function phi and the flux function psi, stepped by a midpoint scheme.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/physics/turbulence/fourier_toolkit.hpp"

namespace rozude::physics {

// Vorticity equation, d omega/dt = -{phi, omega} + 0.01 {j, psi_t} - nu k^4 omega, before the
// inversion to d phi/dt; b1 = {phi, omega}, b2 = {j, psi_t}.
inline Complex hall_vorticity_tendency(Complex b1, Complex b2, Complex omega, double k2,
                                       double nu) {
    return (times_real(0.01, b2) - b1) - times_real((k2 * nu) * k2, omega);
}

// Flux equation, d psi/dt = -{phi, psi_t} + 0.1^2 {j, psi_t} - eta k^2 psi; b3 = {phi, psi_t}.
// The Hall coefficient is the double 0.1 * 0.1, one unit in the last place above 0.01, and the
// resistivity acts on the fluctuation alone, never on the background.
inline Complex hall_flux_tendency(Complex b2, Complex b3, Complex psi, double k2, double eta) {
    return (times_real(0.010000000000000002, b2) - b3) - times_real(k2 * eta, psi);
}

// Buffers of the right-hand side and the step, sized once: gradients of the four bracket
// arguments (phi and psi_t enter two brackets each but are transformed once), the brackets and
// the stages.
struct HallMhdWork {
    SpectralWorkspace spectral;
    RealGradient grad_phi, grad_omega, grad_current, grad_flux;
    std::vector<Complex> b1, b2, b3;
    std::vector<Complex> d1phi, d1psi, d2phi, d2psi, phi_mid, psi_mid;
};

struct HallMhdState {
    std::vector<double> energy_history;
    std::vector<double> zonal_history;
    std::vector<Complex> phi;  // stream function spectrum, n x n row-major
    std::vector<Complex> psi;  // flux function spectrum without the background
    SpectralGrid grid;         // kx, ky, k2, dealias_mask and n
    std::vector<Complex> psi_background;
    double eta = 1e-4;
    double nu = 1e-4;
    HallMhdWork work;

    // What a model on an n x n grid holds: the grid members, phi, psi and the background, and the
    // work arrays (the constructor's passing arrays are smaller and freed before these are made).
    static constexpr GridFootprint kFootprint{
        kSpectralGridFootprint.per_point + 3 * sizeof(Complex) +
            SpectralWorkspace::kFootprint.per_point +
            4 * SpectralWorkspace::kGradientBytesPerPoint + 9 * sizeof(Complex),
        SpectralWorkspace::kFootprint.per_half_point};

    // Draws phi and psi (2 n^2 normals each, real then imaginary part per entry, times 0.001),
    // masks them and builds the background background_amplitude cos x. Any n is taken; a model
    // that cannot be held throws AllocationFailure. Errors: Io when the system's random source
    // fails (no seed); Interrupted (polled between the rows and the passes of the work).
    static Result<HallMhdState> create(std::uint64_t n, double eta, double nu,
                                       std::optional<std::uint64_t> seed,
                                       double background_amplitude,
                                       Interrupt& stop = Interrupt::never());

    std::uint64_t grid_size() const { return grid.n; }
};

// The time derivatives (dphi, dpsi) of the spectra phi and psi (n x n each), written to the two
// outputs; reads the grid, the background, eta and nu, uses the state's buffers. `stop` is polled
// between the transforms and the blocks of the point passes; false when it stopped (the outputs
// are then incomplete).
bool hall_mhd_rhs(HallMhdState& state, std::span<const Complex> phi, std::span<const Complex> psi,
                  std::span<Complex> dphi, std::span<Complex> dpsi,
                  Interrupt& stop = Interrupt::never());

// One midpoint step of 0.005: advances phi and psi, appends (energy, zonal) to the histories and
// returns it. Interrupted (polled between the transforms and the blocks of the point passes)
// leaves the state as it was: the new spectra are formed in the work arrays and take the places
// of phi and psi after the last poll. The histories' room is made first, doubled where that fits
// and else grown by what fits: histories that have no room for one more entry throw
// AllocationFailure before the step.
Result<std::pair<double, double>> hall_mhd_step(HallMhdState& state,
                                                Interrupt& stop = Interrupt::never());

// The bytes a run of n_steps allocates at the least: its results and, when the histories have no
// room for them, their new arrays (each filled while its old one is held).
std::uint64_t hall_mhd_run_bytes(const HallMhdState& state, std::uint64_t n_steps);

// n_steps steps. The run's whole memory, with `caller_bytes` that the caller makes of the results
// while it holds them (a list of Python objects, charged to the call with the rest), is checked
// before the first step, and the results and the histories' room are charged and reserved before
// it: a count that cannot be held throws
// AllocationFailure without stepping, the state as it was. Interrupted keeps the steps done.
Result<std::vector<std::pair<double, double>>> hall_mhd_run(HallMhdState& state,
                                                            std::uint64_t n_steps,
                                                            std::uint64_t caller_bytes = 0,
                                                            Interrupt& stop = Interrupt::never());

// The bracket of this model's grid (plain form).
std::vector<Complex> hall_mhd_bracket(const HallMhdState& state, std::span<const Complex> a,
                                      std::span<const Complex> b);

}  // namespace rozude::physics
