// Hasegawa-Wakatani drift-wave turbulence on a doubly periodic square of side 10: spectra of the
// potential phi and the density, stepped by classical fourth-order Runge-Kutta with an amplitude
// limiter, reporting sixteen real-space samples of the potential.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/base/ndarray.hpp"
#include "rozude/physics/turbulence/fourier_toolkit.hpp"

namespace rozude::physics {

// Vorticity equation, d zeta/dt = 0.1 (phi - n) - {phi, zeta} - 0.01 k^4 zeta, before the
// inversion to d phi/dt; b1 = {phi, zeta}.
inline Complex drift_vorticity_tendency(Complex phi, Complex density, Complex b1, Complex zeta,
                                        double k2) {
    return (times_real(0.1, phi - density) - b1) - times_real((k2 * k2) * 0.01, zeta);
}

// Density equation, dn/dt = 0.1 (phi - n) - {phi, n} - 0.5 d phi/dy - 0.01 k^4 n, with y the row
// direction; b2 = {phi, n}.
inline Complex drift_density_tendency(Complex phi, Complex density, Complex b2, double ky,
                                      double k2) {
    return ((times_real(0.1, phi - density) - b2) - times_imaginary(0.5 * ky, phi)) -
           times_real((k2 * k2) * 0.01, density);
}

// Buffers of the right-hand side and the Runge-Kutta stages, sized once.
struct DriftWaveWork {
    SpectralWorkspace spectral;
    RealGradient grad_phi, grad_zeta, grad_density;
    std::vector<Complex> b1, b2;
    std::array<std::vector<Complex>, 4> a;  // d phi/dt at the four stages
    std::array<std::vector<Complex>, 4> b;  // d density/dt
    std::vector<Complex> phi_stage, density_stage;
};

struct DriftWaveState {
    std::array<std::uint64_t, 16> sample_indices{};  // k floor(n^2 / 16), row-major flat
    std::vector<Complex> phi;                        // potential spectrum, n x n row-major
    std::vector<Complex> density;                    // density spectrum
    SpectralGrid grid;                               // kx, ky, k2, dealias_mask and n
    DriftWaveWork work;

    // What a model on an n x n grid holds: the grid members, phi and the density, and the work
    // arrays (the constructor's passing arrays are smaller and freed before these are made).
    static constexpr GridFootprint kFootprint{
        kSpectralGridFootprint.per_point + 2 * sizeof(Complex) +
            SpectralWorkspace::kFootprint.per_point +
            3 * SpectralWorkspace::kGradientBytesPerPoint + 12 * sizeof(Complex),
        SpectralWorkspace::kFootprint.per_half_point};

    // Draws n^2 real-space values of the potential, then n^2 of the density (0.01 times a
    // standard normal each), transforms and masks them. n = 0 is refused (ArgumentRefused): a
    // model without points has no samples to report. A model that cannot be held throws
    // AllocationFailure. Errors also: Io when the system's random source fails; Interrupted
    // (polled between the rows, the transforms and the passes of the work).
    static Result<DriftWaveState> create(std::uint64_t n, std::optional<std::uint64_t> seed,
                                         Interrupt& stop = Interrupt::never());
};

// The time derivatives of the spectra phi and density (n x n each), written to the outputs.
// `stop` is polled between the transforms and the blocks of the point passes; false when it
// stopped (the outputs are then incomplete).
bool drift_wave_rhs(DriftWaveState& state, std::span<const Complex> phi,
                    std::span<const Complex> density, std::span<Complex> dphi_dt,
                    std::span<Complex> ddensity_dt, Interrupt& stop = Interrupt::never());

// One Runge-Kutta step of 0.01, the amplitude limiter, and the sixteen samples of the real-space
// potential. Interrupted (polled between the transforms and the blocks of the point passes)
// leaves the state as it was: the new spectra are formed in the work arrays and take the places
// of phi and the density after the last poll.
Result<NdArray<double>> drift_wave_step(DriftWaveState& state,
                                        Interrupt& stop = Interrupt::never());

// The bracket of this model's grid (plain form).
std::vector<Complex> drift_wave_bracket(const DriftWaveState& state, std::span<const Complex> a,
                                        std::span<const Complex> b);

}  // namespace rozude::physics
