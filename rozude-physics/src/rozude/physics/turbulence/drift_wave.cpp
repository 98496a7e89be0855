// Drift-wave turbulence: construction from seeded or system noise, the right-hand side as point
// functions over two brackets that share the gradient of phi, the Runge-Kutta step and the
// amplitude limiter.
#include "rozude/physics/turbulence/drift_wave.hpp"

#include <algorithm>
#include <cmath>

#include "rozude/physics/turbulence/generator.hpp"
#include "rozude/random/samplers.hpp"

namespace rozude::physics {

namespace {

DriftWaveWork make_work(const SpectralGrid& grid) {
    const std::size_t points = grid.k2.size();
    DriftWaveWork work;
    work.spectral = SpectralWorkspace(grid);
    for (RealGradient* g : {&work.grad_phi, &work.grad_zeta, &work.grad_density})
        *g = work.spectral.make_gradient();
    for (std::vector<Complex>* v : {&work.b1, &work.b2, &work.phi_stage, &work.density_stage})
        v->resize(points);
    for (std::size_t k = 0; k < 4; ++k) {
        work.a[k].resize(points);
        work.b[k].resize(points);
    }
    return work;
}

// Work units of one right-hand side for the interrupt's budget: points times transforms.
std::int64_t rhs_work(const DriftWaveState& state) {
    return static_cast<std::int64_t>(std::min<std::size_t>(state.phi.size(), 1u << 30) * 8);
}

}  // namespace

Result<DriftWaveState> DriftWaveState::create(std::uint64_t n, std::optional<std::uint64_t> seed,
                                              Interrupt& stop) {
    if (n == 0) return argument_refused("n must be >= 1");
    const std::size_t points = spectral_points(n, kFootprint);
    DriftWaveState state;
    state.grid = make_spectral_grid(n, WavenumberMap::DriftWave);
    std::optional<random::ChaCha12> own;
    auto generator = initial_state_generator(seed, own);
    if (!generator) return generator.failure();
    random::ChaCha12& gen = **generator;

    // Real-space noise, every potential value before any density value; each field is
    // transformed, then freed, before the next is drawn.
    for (std::vector<Complex>* spectrum : {&state.phi, &state.density}) {
        std::vector<double> field(points);
        for (std::size_t r = 0; r < n; ++r) {
            for (std::size_t s = 0; s < n; ++s)
                field[r * n + s] = 0.01 * random::standard_normal(gen);
            if (stop.poll(static_cast<std::int64_t>(n))) return interrupted();
        }
        *spectrum = math::fft2_real_forward(field, n, n);
    }
    for (std::size_t i = 0; i < points; ++i) {
        state.phi[i] = times_real(state.grid.dealias_mask[i], state.phi[i]);
        state.density[i] = times_real(state.grid.dealias_mask[i], state.density[i]);
    }

    const std::uint64_t spacing = points / 16;
    for (std::uint64_t k = 0; k < 16; ++k) state.sample_indices[k] = k * spacing;
    state.work = make_work(state.grid);
    return state;
}

void drift_wave_rhs(DriftWaveState& state, std::span<const Complex> phi,
                    std::span<const Complex> density, std::span<Complex> dphi_dt,
                    std::span<Complex> ddensity_dt) {
    DriftWaveWork& w = state.work;
    const SpectralGrid& grid = state.grid;
    const std::size_t points = grid.k2.size();

    // The vorticity zeta = -k2 phi is formed point by point as its gradient reads it.
    const double* k = grid.k2.data();
    w.spectral.gradient(grid, phi, w.grad_phi);
    w.spectral.gradient_of(
        grid, [&](std::size_t i) { return laplacian_point(k[i], phi[i]); }, w.grad_zeta);
    w.spectral.gradient(grid, density, w.grad_density);
    w.spectral.bracket(grid, w.grad_phi, w.grad_zeta, w.b1);
    w.spectral.bracket(grid, w.grad_phi, w.grad_density, w.b2);

    for (std::size_t i = 0; i < points; ++i) {
        const double k2 = grid.k2[i];
        const Complex zeta = laplacian_point(k2, phi[i]);
        const Complex x = drift_vorticity_tendency(phi[i], density[i], w.b1[i], zeta, k2);
        dphi_dt[i] = inverse_laplacian_point(k2, x);
        ddensity_dt[i] = drift_density_tendency(phi[i], density[i], w.b2[i], grid.ky[i], k2);
    }
}

Result<NdArray<double>> drift_wave_step(DriftWaveState& state, Interrupt& stop) {
    DriftWaveWork& w = state.work;
    const std::size_t points = state.phi.size();

    // Stages 2 to 4 start from phi + weight * (previous stage's derivative).
    constexpr double stage_weight[3] = {0.005, 0.005, 0.01};
    drift_wave_rhs(state, state.phi, state.density, w.a[0], w.b[0]);
    for (std::size_t k = 0; k < 3; ++k) {
        if (stop.poll(rhs_work(state))) return interrupted();
        for (std::size_t i = 0; i < points; ++i) {
            w.phi_stage[i] = times_real(stage_weight[k], w.a[k][i]) + state.phi[i];
            w.density_stage[i] = times_real(stage_weight[k], w.b[k][i]) + state.density[i];
        }
        drift_wave_rhs(state, w.phi_stage, w.density_stage, w.a[k + 1], w.b[k + 1]);
    }
    if (stop.poll(rhs_work(state))) return interrupted();

    // 0.0016666666666666668 is 0.01 / 6 (not (1 / 6) * 0.01, one unit lower).
    const auto combine = [](const std::array<std::vector<Complex>, 4>& d, std::size_t i) {
        return times_real(0.0016666666666666668,
                          ((d[0][i] + times_real(2.0, d[1][i])) + times_real(2.0, d[2][i])) +
                              d[3][i]);
    };
    for (std::size_t i = 0; i < points; ++i) {
        state.phi[i] = state.phi[i] + combine(w.a, i);
        state.density[i] = state.density[i] + combine(w.b, i);
    }

    // Amplitude limiter: the largest modulus of phi, NaN moduli ignored, held at 100.
    double largest = 0.0;
    for (const Complex z : state.phi) largest = std::fmax(largest, std::hypot(z.real(), z.imag()));
    if (largest > 100.0) {
        const double factor = 100.0 / largest;
        for (Complex& z : state.phi) z = Complex(z.real() * factor, z.imag() * factor);
        for (Complex& z : state.density) z = Complex(z.real() * factor, z.imag() * factor);
    }

    std::vector<double> samples(16);
    w.spectral.real_samples(state.phi, state.sample_indices, samples);
    return NdArray<double>(std::move(samples));
}

std::vector<Complex> drift_wave_bracket(const DriftWaveState& state, std::span<const Complex> a,
                                        std::span<const Complex> b) {
    return poisson_bracket(state.grid, a, b);
}

}  // namespace rozude::physics
