// Reduced MHD sawtooth model: resistive flux diffusion and the kink drive (1/q - 1) coupling psi
// and the vorticity, the stream function recovered by a tridiagonal solve, crashes above 0.1.
// Every expression keeps its written grouping; the results are reproduced bit for bit.
#include "rozude/physics/sawtooth/reduced_mhd.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "rozude/base/memory.hpp"
#include "rozude/math/lanes.hpp"
#include "rozude/math/tridiag.hpp"

namespace rozude::physics {

namespace {

constexpr std::size_t kN = kMhdRadialPoints;
constexpr std::size_t kInterior = kN - 2;  // the 98 evolved points 1 .. 98
constexpr double kEta = 1e-4;              // resistivity and viscosity alike
constexpr double kCrashAmplitude = 0.1;
constexpr double kCrashFactor = 0.01;
constexpr double kRunDt = 0.01;

// Radius used where the formulas divide by r, kept away from zero on the axis.
double safe_radius(double r) { return std::fmax(r, 1e-10); }

// The Laplacian at an interior point, u'' + u'/r - u/r^2, for one part (real or imaginary) of a
// value or for lanes of them.
template <class V>
[[gnu::always_inline]] inline V laplacian_point(const V& below, const V& at, const V& above,
                                                const V& rho, double two_delta, double delta_sq) {
    return ((above - below) / two_delta) / rho + ((above - (at + at)) + below) / delta_sq -
           at / (rho * rho);
}

// Largest |z| over the profile, from 0; a NaN modulus never wins the comparison.
double largest_modulus(const ComplexProfile& z) {
    double largest = 0.0;
    for (const std::complex<double>& v : z) {
        const double modulus = std::hypot(v.real(), v.imag());
        if (modulus > largest) largest = modulus;
    }
    return largest;
}

// phi from lap(phi) = U with phi_0 = phi_99 = 0: one real tridiagonal system for the 98 interior
// values, solved once for the real parts of U and once for the imaginary parts. Allocates nothing,
// so that a step that has begun to change the state cannot be refused.
void recover_stream_function(ReducedMhdState& state, const ComplexProfile& vorticity) {
    std::array<double, kInterior> rhs_re{}, rhs_im{};
    for (std::size_t k = 0; k < kInterior; ++k) {
        rhs_re[k] = vorticity[k + 1].real();
        rhs_im[k] = vorticity[k + 1].imag();
    }
    const auto& sub = state.phi_sub;
    const auto& diag = state.phi_diag;
    const auto& sup = state.phi_sup;
    std::array<double, 2 * kInterior> work{};
    std::array<double, kInterior> re{}, im{};
    math::solve_tridiagonal_into(sub, diag, sup, rhs_re, work, re);
    math::solve_tridiagonal_into(sub, diag, sup, rhs_im, work, im);
    state.phi[0] = {0.0, 0.0};
    state.phi[kN - 1] = {0.0, 0.0};
    for (std::size_t k = 0; k < kInterior; ++k) state.phi[k + 1] = {re[k], im[k]};
}

}  // namespace

ReducedMhdState::ReducedMhdState() {
    for (std::size_t i = 0; i < kN; ++i) {
        r[i] = static_cast<double>(i) * 0.010101010101010102;
        q[i] = (r[i] * 2.0) * r[i] + 0.8;
        kink[i] = (1.0 / q[i]) + (-1.0);
        psi[i] = {(r[i] * 1e-4) * (1.0 - r[i]), 0.0};
        phi[i] = {0.0, 0.0};
    }
    // Row k stands for point i = k + 1; row 0 has no sub-diagonal entry, row 97 no super-diagonal.
    for (std::size_t k = 0; k < kInterior; ++k) {
        const double rho = safe_radius(r[k + 1]);
        phi_sub[k] = k >= 1 ? 1.0 / (dr * dr) - 1.0 / ((rho * 2.0) * dr) : 0.0;
        phi_diag[k] = -2.0 / (dr * dr) - 1.0 / (rho * rho);
        phi_sup[k] = k + 1 < kInterior ? 1.0 / (dr * dr) + 1.0 / ((rho * 2.0) * dr) : 0.0;
    }
}

// The Laplacian of two neighbouring points at a time: the profile read as 200 doubles (real and
// imaginary parts interleaved, as std::complex lays them out), so that four lanes hold both parts
// of points i and i + 1 and the 98 interior points make 49 groups. Each lane does the scalar
// formula's operations in its order, so the bits are those of the point-by-point evaluation.
ROZUDE_LANE_KERNEL ComplexProfile cylindrical_laplacian_m1(const ReducedMhdState& state,
                                                           const ComplexProfile& u) {
    static_assert(kInterior % 2 == 0, "the interior splits into pairs of points");
    ComplexProfile out{};
    const double two_delta = state.dr * 2.0;
    const double delta_sq = state.dr * state.dr;
    const auto* values = reinterpret_cast<const double*>(u.data());
    auto* result = reinterpret_cast<double*>(out.data());
    for (std::size_t i = 1; i + 1 < kN; i += 2) {
        const double rho_i = safe_radius(state.r[i]);
        const double rho_next = safe_radius(state.r[i + 1]);
        const math::Lanes rho{rho_i, rho_i, rho_next, rho_next};
        const math::Lanes below = math::load_lanes(values + 2 * (i - 1));
        const math::Lanes at = math::load_lanes(values + 2 * i);
        const math::Lanes above = math::load_lanes(values + 2 * (i + 1));
        math::store_lanes(result + 2 * i,
                          laplacian_point(below, at, above, rho, two_delta, delta_sq));
    }
    return out;
}

std::pair<bool, double> reduced_mhd_step(ReducedMhdState& state, double dt) {
    // The history's room first, so that a refusal leaves the state as it was.
    grow_or_refuse(state.amplitude_history, 1, [&] {
        return "an amplitude history of " + std::to_string(state.amplitude_history.size()) +
               " + 1 steps cannot be held in memory";
    });
    // Everything on the right-hand side comes from the start of the step.
    const ComplexProfile lap_psi = cylindrical_laplacian_m1(state, state.psi);
    ComplexProfile vorticity = cylindrical_laplacian_m1(state, state.phi);
    const ComplexProfile lap_vorticity = cylindrical_laplacian_m1(state, vorticity);

    // Explicit Euler on the interior. psi: resistive diffusion plus drive by phi. Vorticity:
    // K (psi + lap psi) minus viscous damping. K scales both parts of a complex value.
    for (std::size_t i = 1; i + 1 < kN; ++i) {
        const double k = state.kink[i];
        const std::complex<double> psi_i = state.psi[i];
        const std::complex<double> phi_i = state.phi[i];
        const std::complex<double> lp = lap_psi[i];
        const std::complex<double> lu = lap_vorticity[i];
        const double e_re = lp.real() * kEta + phi_i.real() * k;
        const double e_im = lp.imag() * kEta + phi_i.imag() * k;
        const double d_re = lu.real() * -kEta + (psi_i.real() * k + lp.real() * k);
        const double d_im = lu.imag() * -kEta + (psi_i.imag() * k + lp.imag() * k);
        state.psi[i] = {psi_i.real() + e_re * dt, psi_i.imag() + e_im * dt};
        vorticity[i] = {vorticity[i].real() + d_re * dt, vorticity[i].imag() + d_im * dt};
    }

    recover_stream_function(state, vorticity);

    const double amplitude = largest_modulus(state.psi);
    state.amplitude_history.push_back(amplitude);

    // The crash: inside the q = 1 surface the perturbation drops to a hundredth.
    const bool crashed = amplitude > kCrashAmplitude;
    if (crashed) {
        for (std::size_t i = 0; i < kN; ++i) {
            if (!(state.q[i] < 1.0)) continue;
            state.psi[i] = {state.psi[i].real() * kCrashFactor, state.psi[i].imag() * kCrashFactor};
            state.phi[i] = {state.phi[i].real() * kCrashFactor, state.phi[i].imag() * kCrashFactor};
        }
        ++state.crash_count;
    }
    return {crashed, amplitude};
}

std::uint64_t reduced_mhd_run_bytes(const ReducedMhdState& state, std::uint64_t n_steps) {
    return add_bytes(bytes_of<std::pair<double, bool>>(n_steps),
                     growth_bytes(state.amplitude_history, n_steps));
}

Result<std::vector<std::pair<double, bool>>> reduced_mhd_run(ReducedMhdState& state,
                                                             std::uint64_t n_steps,
                                                             std::uint64_t caller_bytes,
                                                             Interrupt& stop) {
    const auto what = [&] {
        return "a run of " + std::to_string(n_steps) + " steps cannot be held in memory";
    };
    // The whole run is checked before the first step; then both the results and the history are
    // reserved up front, so that no step can be left half recorded by a failed allocation.
    // The history's room counts at its least (none while it has room for the run); it grows by
    // more only where that fits beside the results and what the caller makes of them.
    refuse_unless_available(add_bytes(reduced_mhd_run_bytes(state, n_steps), caller_bytes), what);
    // What the caller makes of the results is charged before the first step changes the state.
    charge_objects_or_refuse(caller_bytes, what);
    std::vector<std::pair<double, bool>> results;
    reserve_or_refuse(results, n_steps, what);
    // The results and the caller's objects are charged already.
    grow_or_refuse({&state.amplitude_history}, n_steps, 0, what);

    // About a thousand point updates per step (three Laplacians, two solves, the update).
    constexpr std::int64_t kStepWork = 1000;
    for (std::uint64_t n = 0; n < n_steps; ++n) {
        if (stop.poll(kStepWork)) return interrupted();
        const auto [crashed, amplitude] = reduced_mhd_step(state, kRunDt);
        results.emplace_back(amplitude, crashed);
    }
    return results;
}

}  // namespace rozude::physics
