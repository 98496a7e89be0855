// Hall MHD turbulence: construction from seeded or system noise, the right-hand side as point
// functions over brackets that share their gradients, the midpoint step and the run.
#include "rozude/physics/turbulence/hall_mhd.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "rozude/base/constants.hpp"
#include "rozude/base/in_blocks.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/base/numeric.hpp"
#include "rozude/physics/turbulence/generator.hpp"
#include "rozude/random/samplers.hpp"

namespace rozude::physics {

namespace {

// The work arrays, zero-filled with `stop` polled between blocks.
Result<HallMhdWork> make_work(const SpectralGrid& grid, Interrupt& stop) {
    const std::size_t points = grid.k2.size();
    HallMhdWork work;
    work.spectral = SpectralWorkspace(grid, stop);
    for (RealGradient* g :
         {&work.grad_phi, &work.grad_omega, &work.grad_current, &work.grad_flux}) {
        if (stop.stopped()) return interrupted();
        *g = work.spectral.make_gradient(stop);
    }
    for (std::vector<Complex>* v : {&work.b1, &work.b2, &work.b3, &work.d1phi, &work.d1psi,
                                    &work.d2phi, &work.d2psi, &work.phi_mid, &work.psi_mid})
        if (stop.stopped() || !resize_in_blocks(*v, points, stop)) return interrupted();
    return work;
}

// Room in both histories for `extra` more entries: grown together as push_back grows them where
// that fits, else by what fits; a count that cannot be held throws.
void make_room(HallMhdState& state, std::uint64_t extra) {
    grow_or_refuse({&state.energy_history, &state.zonal_history}, extra, 0, [&] {
        return "a history of " + std::to_string(state.energy_history.size()) + " + " +
               std::to_string(extra) + " steps cannot be held in memory";
    });
}

}  // namespace

Result<HallMhdState> HallMhdState::create(std::uint64_t n, double eta, double nu,
                                          std::optional<std::uint64_t> seed,
                                          double background_amplitude, Interrupt& stop) {
    const std::size_t points = spectral_points(n, kFootprint);
    std::optional<random::ChaCha12> own;
    auto generator = initial_state_generator(seed, own);
    if (!generator) return generator.failure();
    random::ChaCha12& gen = **generator;

    HallMhdState state;
    state.eta = eta;
    state.nu = nu;
    auto grid = make_charged_spectral_grid(n, WavenumberMap::HallMhd, stop);
    if (!grid) return grid.failure();
    state.grid = std::move(*grid);
    const double* mask = state.grid.dealias_mask.data();
    const auto row_work = static_cast<std::int64_t>(n);

    // Noise of amplitude 0.001 in both parts of every coefficient, masked as it is drawn: all of
    // phi, then all of psi.
    for (std::vector<Complex>* field : {&state.phi, &state.psi}) {
        field->reserve(points);
        for (std::size_t r = 0; r < n; ++r) {
            for (std::size_t s = 0; s < n; ++s) {
                const double g1 = random::standard_normal(gen);
                const double g2 = random::standard_normal(gen);
                field->push_back(times_real(mask[r * n + s], Complex(0.001 * g1, 0.001 * g2)));
            }
            if (stop.poll(row_work)) return interrupted();
        }
    }

    // The background flux A cos x, a function of the column alone (every row the same), kept as a
    // masked spectrum.
    {
        std::vector<double> row(n);
        for (std::size_t s = 0; s < n; ++s)
            row[s] =
                std::cos((static_cast<double>(s) * constants::kTwoPi) / static_cast<double>(n)) *
                background_amplitude;
        std::vector<double> background;
        background.reserve(points);
        for (std::size_t r = 0; r < n; ++r) {
            background.insert(background.end(), row.begin(), row.end());
            if (stop.poll(row_work)) return interrupted();
        }
        state.psi_background = math::fft2_real_forward(background, n, n, stop);
        if (stop.stopped()) return interrupted();
    }
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t i = r * n; i < (r + 1) * n; ++i)
            state.psi_background[i] = times_real(mask[i], state.psi_background[i]);
        if (stop.poll(row_work)) return interrupted();
    }

    auto work = make_work(state.grid, stop);
    if (!work) return work.failure();
    state.work = std::move(*work);
    return state;
}

bool hall_mhd_rhs(HallMhdState& state, std::span<const Complex> phi, std::span<const Complex> psi,
                  std::span<Complex> dphi, std::span<Complex> dpsi, Interrupt& stop) {
    HallMhdWork& w = state.work;
    const SpectralGrid& grid = state.grid;
    const std::vector<double>& k2 = grid.k2;
    const std::size_t points = k2.size();

    // Gradients of phi, the vorticity omega, the current j and the total flux psi_t, each
    // point of the last three formed as it is read.
    const std::complex<double>* background = state.psi_background.data();
    const double* k = k2.data();
    const auto flux = [&](std::size_t i) { return psi[i] + background[i]; };
    SpectralWorkspace& ws = w.spectral;
    const bool done = ws.gradient(grid, phi, w.grad_phi, stop) &&
                      ws.gradient_of(
                          grid, [&](std::size_t i) { return laplacian_point(k[i], phi[i]); },
                          w.grad_omega, stop) &&
                      ws.gradient_of(
                          grid, [&](std::size_t i) { return laplacian_point(k[i], flux(i)); },
                          w.grad_current, stop) &&
                      ws.gradient_of(grid, flux, w.grad_flux, stop) &&
                      ws.bracket(grid, w.grad_phi, w.grad_omega, w.b1, stop) &&
                      ws.bracket(grid, w.grad_current, w.grad_flux, w.b2, stop) &&
                      ws.bracket(grid, w.grad_phi, w.grad_flux, w.b3, stop);
    return done &&
           for_each_block(points, kPollBlock, stop, [&](std::size_t begin, std::size_t end) {
               for (std::size_t i = begin; i < end; ++i) {
                   const Complex omega = laplacian_point(k2[i], phi[i]);
                   const Complex v =
                       hall_vorticity_tendency(w.b1[i], w.b2[i], omega, k2[i], state.nu);
                   dphi[i] = inverse_laplacian_point(k2[i], v);
                   dpsi[i] = hall_flux_tendency(w.b2[i], w.b3[i], psi[i], k2[i], state.eta);
               }
           });
}

Result<std::pair<double, double>> hall_mhd_step(HallMhdState& state, Interrupt& stop) {
    HallMhdWork& w = state.work;
    const std::size_t points = state.phi.size();
    make_room(state, 1);

    const auto midpoint = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            w.phi_mid[i] = state.phi[i] + times_real(0.0025, w.d1phi[i]);
            w.psi_mid[i] = state.psi[i] + times_real(0.0025, w.d1psi[i]);
        }
    };
    if (!hall_mhd_rhs(state, state.phi, state.psi, w.d1phi, w.d1psi, stop) ||
        !for_each_block(points, kPollBlock, stop, midpoint) ||
        !hall_mhd_rhs(state, w.phi_mid, w.psi_mid, w.d2phi, w.d2psi, stop))
        return interrupted();

    // The new spectra go to the midpoint arrays, which nothing reads any more, and take the
    // places of phi and psi once the step can no longer stop.
    std::vector<Complex>& phi = w.phi_mid;
    std::vector<Complex>& psi = w.psi_mid;
    const auto advance = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            phi[i] = state.phi[i] + times_real(0.005, w.d2phi[i]);
            psi[i] = state.psi[i] + times_real(0.005, w.d2psi[i]);
        }
    };
    // Raw sums over the unscaled coefficients; the zonal part is row 0 (ky = 0) without the mean.
    double energy = 0.0;
    const auto add_energy = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            energy += phi[i].imag() * phi[i].imag() + phi[i].real() * phi[i].real();
    };
    if (!for_each_block(points, kPollBlock, stop, advance) ||
        !for_each_block(points, kPollBlock, stop, add_energy))
        return interrupted();
    double zonal = 0.0;
    for (std::size_t s = 1; s < state.grid.n; ++s) {
        const Complex z = phi[s];
        zonal += z.imag() * z.imag() + z.real() * z.real();
    }
    state.phi.swap(phi);
    state.psi.swap(psi);
    state.energy_history.push_back(energy);
    state.zonal_history.push_back(zonal);
    return std::pair{energy, zonal};
}

std::uint64_t hall_mhd_run_bytes(const HallMhdState& state, std::uint64_t n_steps) {
    return add_bytes(bytes_of<std::pair<double, double>>(n_steps),
                     growth_bytes({&state.energy_history, &state.zonal_history}, n_steps));
}

Result<std::vector<std::pair<double, double>>> hall_mhd_run(HallMhdState& state,
                                                            std::uint64_t n_steps,
                                                            std::uint64_t caller_bytes,
                                                            Interrupt& stop) {
    const auto what = [&] {
        return "the results of " + std::to_string(n_steps) + " steps cannot be held in memory";
    };
    // The whole run at once: a count that cannot be held is refused before the first step, not
    // after the steps have filled what memory there is. The histories' room counts at its least
    // (none while they have room for the run); they grow by more only where it fits beside the
    // results and what the caller makes of them.
    refuse_unless_available(add_bytes(hall_mhd_run_bytes(state, n_steps), caller_bytes), what);
    // What the caller makes of the results is charged before the first step changes the state.
    charge_objects_or_refuse(caller_bytes, what);
    std::vector<std::pair<double, double>> results;
    reserve_or_refuse(results, n_steps, what);
    make_room(state, n_steps);  // the results and the caller's objects are charged already
    for (std::uint64_t k = 0; k < n_steps; ++k) {
        // Also where a step has no transforms to poll between (n <= 1).
        if (stop.poll()) return interrupted();
        auto step = hall_mhd_step(state, stop);
        if (!step) return step.failure();
        results.push_back(*step);
    }
    return results;
}

std::vector<Complex> hall_mhd_bracket(const HallMhdState& state, std::span<const Complex> a,
                                      std::span<const Complex> b) {
    return poisson_bracket(state.grid, a, b);
}

}  // namespace rozude::physics
