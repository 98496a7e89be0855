// Drift-wave turbulence: construction from seeded or system noise, the right-hand side as point
// functions over two brackets that share the gradient of phi, the Runge-Kutta step and the
// amplitude limiter.
#include "rozude/physics/turbulence/drift_wave.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "rozude/base/in_blocks.hpp"
#include "rozude/physics/turbulence/generator.hpp"
#include "rozude/random/samplers.hpp"

namespace rozude::physics {

namespace {

// The work arrays, zero-filled with `stop` polled between blocks.
Result<DriftWaveWork> make_work(const SpectralGrid& grid, Interrupt& stop) {
    const std::size_t points = grid.k2.size();
    DriftWaveWork work;
    work.spectral = SpectralWorkspace(grid, stop);
    for (RealGradient* g : {&work.grad_phi, &work.grad_zeta, &work.grad_density}) {
        if (stop.stopped()) return interrupted();
        *g = work.spectral.make_gradient(stop);
    }
    for (std::vector<Complex>* v :
         {&work.b1, &work.b2, &work.phi_stage, &work.density_stage, &work.a[0], &work.a[1],
          &work.a[2], &work.a[3], &work.b[0], &work.b[1], &work.b[2], &work.b[3]})
        if (stop.stopped() || !resize_in_blocks(*v, points, stop)) return interrupted();
    return work;
}

}  // namespace

Result<DriftWaveState> DriftWaveState::create(std::uint64_t n, std::optional<std::uint64_t> seed,
                                              Interrupt& stop) {
    if (n == 0) return argument_refused("n must be >= 1");
    const std::size_t points = spectral_points(n, kFootprint);
    DriftWaveState state;
    auto grid = make_charged_spectral_grid(n, WavenumberMap::DriftWave, stop);
    if (!grid) return grid.failure();
    state.grid = std::move(*grid);
    std::optional<random::ChaCha12> own;
    auto generator = initial_state_generator(seed, own);
    if (!generator) return generator.failure();
    random::ChaCha12& gen = **generator;
    const auto row_work = static_cast<std::int64_t>(n);

    // Real-space noise, every potential value before any density value; each field is
    // transformed, then freed, before the next is drawn.
    for (std::vector<Complex>* spectrum : {&state.phi, &state.density}) {
        std::vector<double> field;
        field.reserve(points);
        for (std::size_t r = 0; r < n; ++r) {
            for (std::size_t s = 0; s < n; ++s)
                field.push_back(0.01 * random::standard_normal(gen));
            if (stop.poll(row_work)) return interrupted();
        }
        *spectrum = math::fft2_real_forward(field, n, n, stop);
        if (stop.stopped()) return interrupted();
    }
    const double* mask = state.grid.dealias_mask.data();
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t i = r * n; i < (r + 1) * n; ++i) {
            state.phi[i] = times_real(mask[i], state.phi[i]);
            state.density[i] = times_real(mask[i], state.density[i]);
        }
        if (stop.poll(row_work)) return interrupted();
    }

    const std::uint64_t spacing = points / 16;
    for (std::uint64_t k = 0; k < 16; ++k) state.sample_indices[k] = k * spacing;
    auto work = make_work(state.grid, stop);
    if (!work) return work.failure();
    state.work = std::move(*work);
    return state;
}

bool drift_wave_rhs(DriftWaveState& state, std::span<const Complex> phi,
                    std::span<const Complex> density, std::span<Complex> dphi_dt,
                    std::span<Complex> ddensity_dt, Interrupt& stop) {
    DriftWaveWork& w = state.work;
    const SpectralGrid& grid = state.grid;
    const std::size_t points = grid.k2.size();

    // The vorticity zeta = -k2 phi is formed point by point as its gradient reads it.
    const double* k = grid.k2.data();
    SpectralWorkspace& ws = w.spectral;
    const bool done = ws.gradient(grid, phi, w.grad_phi, stop) &&
                      ws.gradient_of(
                          grid, [&](std::size_t i) { return laplacian_point(k[i], phi[i]); },
                          w.grad_zeta, stop) &&
                      ws.gradient(grid, density, w.grad_density, stop) &&
                      ws.bracket(grid, w.grad_phi, w.grad_zeta, w.b1, stop) &&
                      ws.bracket(grid, w.grad_phi, w.grad_density, w.b2, stop);
    return done &&
           for_each_block(points, kPollBlock, stop, [&](std::size_t begin, std::size_t end) {
               for (std::size_t i = begin; i < end; ++i) {
                   const double k2 = grid.k2[i];
                   const Complex zeta = laplacian_point(k2, phi[i]);
                   const Complex x =
                       drift_vorticity_tendency(phi[i], density[i], w.b1[i], zeta, k2);
                   dphi_dt[i] = inverse_laplacian_point(k2, x);
                   ddensity_dt[i] =
                       drift_density_tendency(phi[i], density[i], w.b2[i], grid.ky[i], k2);
               }
           });
}

Result<NdArray<double>> drift_wave_step(DriftWaveState& state, Interrupt& stop) {
    DriftWaveWork& w = state.work;
    const std::size_t points = state.phi.size();

    // Stages 2 to 4 start from phi + weight * (previous stage's derivative).
    static constexpr double stage_weight[3] = {0.005, 0.005, 0.01};
    if (!drift_wave_rhs(state, state.phi, state.density, w.a[0], w.b[0], stop))
        return interrupted();
    for (std::size_t k = 0; k < 3; ++k) {
        const auto start = [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                w.phi_stage[i] = times_real(stage_weight[k], w.a[k][i]) + state.phi[i];
                w.density_stage[i] = times_real(stage_weight[k], w.b[k][i]) + state.density[i];
            }
        };
        if (!for_each_block(points, kPollBlock, stop, start) ||
            !drift_wave_rhs(state, w.phi_stage, w.density_stage, w.a[k + 1], w.b[k + 1], stop))
            return interrupted();
    }

    // The new spectra go to the stage arrays, which no right-hand side reads any more, and take
    // the places of phi and the density after the last poll.
    std::vector<Complex>& phi = w.phi_stage;
    std::vector<Complex>& density = w.density_stage;
    // 0.0016666666666666668 is 0.01 / 6 (not (1 / 6) * 0.01, one unit lower).
    const auto combine = [](const std::array<std::vector<Complex>, 4>& d, std::size_t i) {
        return times_real(0.0016666666666666668,
                          ((d[0][i] + times_real(2.0, d[1][i])) + times_real(2.0, d[2][i])) +
                              d[3][i]);
    };
    const auto advance = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            phi[i] = state.phi[i] + combine(w.a, i);
            density[i] = state.density[i] + combine(w.b, i);
        }
    };
    // Amplitude limiter: the largest modulus of phi, NaN moduli ignored, held at 100.
    double largest = 0.0;
    const auto find_largest = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            largest = std::fmax(largest, std::hypot(phi[i].real(), phi[i].imag()));
    };
    if (!for_each_block(points, kPollBlock, stop, advance) ||
        !for_each_block(points, kPollBlock, stop, find_largest))
        return interrupted();
    if (largest > 100.0) {
        const double factor = 100.0 / largest;
        const auto limit = [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                phi[i] = Complex(phi[i].real() * factor, phi[i].imag() * factor);
                density[i] = Complex(density[i].real() * factor, density[i].imag() * factor);
            }
        };
        if (!for_each_block(points, kPollBlock, stop, limit)) return interrupted();
    }

    // The answer is made in full before the new spectra take their places: a step refused for it
    // leaves the state as it was.
    std::vector<double> samples(16);
    w.spectral.real_samples(phi, state.sample_indices, samples);
    NdArray<double> out(std::move(samples));
    state.phi.swap(phi);
    state.density.swap(density);
    return out;
}

std::vector<Complex> drift_wave_bracket(const DriftWaveState& state, std::span<const Complex> a,
                                        std::span<const Complex> b) {
    return poisson_bracket(state.grid, a, b);
}

}  // namespace rozude::physics
