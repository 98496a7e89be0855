// Native checks of the pseudo-spectral toolkit and the two turbulence models: the grid members,
// the bracket against an analytic pair and a direct-sum DFT, the bracket on reused buffers against
// the plain one (to rounding, non-finite inputs included), the models' steps against a plain
// transcription built from the whole-array operations, Hall MHD's ideal invariant, the size
// guards and what a call charges, and interruption: where the models poll and what a stopped call
// leaves.
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <numbers>
#include <random>
#include <vector>

#include "check.hpp"
#include "physics/interrupt_probes.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/math/fft.hpp"
#include "rozude/physics/turbulence/drift_wave.hpp"
#include "rozude/physics/turbulence/fourier_toolkit.hpp"
#include "rozude/physics/turbulence/hall_mhd.hpp"

namespace {

using rozude::physics::Complex;
using rozude::physics::SpectralGrid;
using rozude::physics::WavenumberMap;
namespace phys = rozude::physics;

// Equal up to rounding: within 1e-13 of the largest magnitude, with NaN and infinities in the same
// places.
// `floor` is a least scale, for results that are all cancellation (the mean of a bracket).
template <class T>
bool same_all(const std::vector<T>& a, const std::vector<T>& b, double floor = 0.0) {
    // Only finiteness is matched position by position; where both values are finite they must
    // agree within 1e-13 times the scale, which is taken from b's finite magnitudes alone.
    if (a.size() != b.size()) return false;
    // Starting from `floor` keeps some tolerance when b is all zeros or pure cancellation; with
    // the default 0 and an all-zero b, only exact equality passes, since |a - b| <= 0.
    double scale = floor;
    for (const T& v : b)
        if (std::isfinite(std::abs(v))) scale = std::fmax(scale, std::abs(v));
    for (std::size_t i = 0; i < a.size(); ++i) {
        const bool finite_a = std::isfinite(std::abs(a[i]));
        if (finite_a != std::isfinite(std::abs(b[i]))) return false;
        // The negated `<=` fails the check when the difference overflows to infinity, e.g. a =
        // 1e308 against b = -1e308.
        if (finite_a && !(std::abs(a[i] - b[i]) <= 1e-13 * scale)) return false;
    }
    return true;
}

// Each entry takes two standard-normal draws scaled by `scale`; the shared rng advances, so
// successive calls give different spectra.
std::vector<Complex> random_spectrum(std::size_t points, std::mt19937_64& rng, double scale) {
    std::normal_distribution<double> normal;
    std::vector<Complex> z(points);
    for (Complex& v : z) v = Complex(scale * normal(rng), scale * normal(rng));
    return z;
}

// Takes z by value and scales each coefficient by the grid's dealias mask entry, so the result has
// the masked-out modes removed and the caller's vector untouched.
std::vector<Complex> masked(const SpectralGrid& g, std::vector<Complex> z) {
    for (std::size_t i = 0; i < z.size(); ++i) z[i] = phys::times_real(g.dealias_mask[i], z[i]);
    return z;
}

// The reused-buffer path: a workspace built for this grid forms both real gradients, then brackets
// them into `out`. The tests compare it with `poisson_bracket`.
std::vector<Complex> workspace_bracket(const SpectralGrid& g, const std::vector<Complex>& a,
                                       const std::vector<Complex>& b) {
    phys::SpectralWorkspace w(g);
    phys::RealGradient ga = w.make_gradient();
    phys::RealGradient gb = w.make_gradient();
    w.gradient(g, a, ga);
    w.gradient(g, b, gb);
    std::vector<Complex> out(a.size());
    w.bracket(g, ga, gb, out);
    return out;
}

void grid_members() {
    // Hall MHD, n = 64: the disc of radius 64/3 keeps (21, 3), (15, 15), (16, 14) and removes
    // (21, 4), (16, 15), (22, 0); kx holds +32 at the Nyquist column.
    const SpectralGrid hall = phys::make_spectral_grid(64, WavenumberMap::HallMhd);
    // Masks are stored row-major with ky as the row: entry ky * n + kx.
    const auto at = [](const SpectralGrid& g, std::size_t kx, std::size_t ky) {
        return g.dealias_mask[ky * g.n + kx];
    };
    // Radius squared is (64/3)^2 = 455.1: 21^2 + 3^2 = 450, 15^2 + 15^2 = 450 and 16^2 + 14^2 =
    // 452 lie inside; 21^2 + 4^2 = 457, 15^2 + 16^2 = 481 and 22^2 = 484 lie outside.
    CHECK(at(hall, 21, 3) == 1.0 && at(hall, 15, 15) == 1.0 && at(hall, 16, 14) == 1.0);
    CHECK(at(hall, 21, 4) == 0.0 && at(hall, 15, 16) == 0.0 && at(hall, 22, 0) == 0.0);
    // Index 64 - 21 = 43 stands for -21, so the mirrored negative wavenumbers follow the same
    // disc.
    CHECK(at(hall, 64 - 21, 64 - 3) == 1.0 && at(hall, 64 - 22, 0) == 0.0);
    // ky[32 * 64] is the first column of row 32, the Nyquist row.
    CHECK(hall.kx[32] == 32.0 && hall.ky[32 * 64] == 32.0 && hall.kx[33] == -31.0);
    CHECK(hall.k2[0] == 0.0 && hall.dealias_mask[0] == 1.0);

    // Drift wave, n = 64: the Nyquist index is negative and k0 multiplies after the conversion.
    const SpectralGrid drift = phys::make_spectral_grid(64, WavenumberMap::DriftWave);
    CHECK(drift.kx[31] == 31.0 * 0.6283185307179586);
    CHECK(drift.kx[32] == -32.0 * 0.6283185307179586);
    // k2[32] is the point kx = 32, ky = 0, which is 1024 on the Hall grid. Either the exact
    // product of that value with k0 squared passes, or a value within 1e-9 of it.
    CHECK(drift.k2[32] == hall.k2[32] * 0.6283185307179586 * 0.6283185307179586 ||
          std::fabs(drift.k2[32] - 1024.0 * 0.39478417604357435) < 1e-9);
    // kmax^2 = 179.6706650082756: (21, 0) is inside, (22, 0) not.
    CHECK(at(drift, 21, 0) == 1.0 && at(drift, 22, 0) == 0.0);

    // Odd n = 5: index 2 is +2 in the Hall map and -3 k0 in the drift-wave map.
    const SpectralGrid hall5 = phys::make_spectral_grid(5, WavenumberMap::HallMhd);
    const SpectralGrid drift5 = phys::make_spectral_grid(5, WavenumberMap::DriftWave);
    // For n = 5 the Hall map runs 0, 1, 2, -2, -1, while the drift-wave map already sends index 2
    // to the negative side.
    CHECK(hall5.kx[2] == 2.0 && hall5.kx[3] == -2.0);
    CHECK(drift5.kx[2] == -3.0 * 0.6283185307179586 && drift5.kx[1] == 0.6283185307179586);

    // n <= 1 keeps nothing; n = 2, 3 only the mean.
    for (std::uint64_t n : {1u, 2u, 3u}) {
        const SpectralGrid g = phys::make_spectral_grid(n, WavenumberMap::HallMhd);
        double kept = 0.0;
        for (double m : g.dealias_mask) kept += m;
        CHECK(kept == (n == 1 ? 0.0 : 1.0));
    }
}

// {sin x, sin y} = cos x cos y on the Hall MHD box (k0 = 1).
void bracket_of_an_analytic_pair() {
    // With a = sin x and b = sin y, the bracket is a_x b_y - a_y b_x = cos x * cos y. Its
    // wavenumbers (±1, ±1) lie inside the mask, so dealiasing leaves it whole.
    const std::size_t n = 16;
    const SpectralGrid g = phys::make_spectral_grid(n, WavenumberMap::HallMhd);
    std::vector<double> a(n * n), b(n * n);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t s = 0; s < n; ++s) {
            // Column s is the x direction and row r the y direction, matching the row-major layout
            // used by the transforms.
            const double x = 2.0 * std::numbers::pi * double(s) / double(n);
            const double y = 2.0 * std::numbers::pi * double(r) / double(n);
            a[r * n + s] = std::sin(x);
            b[r * n + s] = std::sin(y);
        }
    const auto sa = rozude::math::fft2_real_forward(a, n, n);
    const auto sb = rozude::math::fft2_real_forward(b, n, n);
    // Both bracket forms are held to the same analytic field and the same 1e-12 bound.
    for (const auto& spectrum : {phys::poisson_bracket(g, sa, sb), workspace_bracket(g, sa, sb)}) {
        const auto field = rozude::math::ifft2_to_real(spectrum, n, n);
        double worst = 0.0;
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t s = 0; s < n; ++s) {
                const double x = 2.0 * std::numbers::pi * double(s) / double(n);
                const double y = 2.0 * std::numbers::pi * double(r) / double(n);
                worst = std::fmax(worst, std::fabs(field[r * n + s] - std::cos(x) * std::cos(y)));
            }
        CHECK(worst < 1e-12);
    }
}

// The bracket by direct sums (no FFT library): derivatives at every point, then the masked DFT.
std::vector<Complex> direct_bracket(const SpectralGrid& g, const std::vector<Complex>& a,
                                    const std::vector<Complex>& b) {
    const std::size_t n = g.n;
    // Inverse DFT of i k f at each real point, in long double, keeping only the real part. p and q
    // index rows and columns in k, r and s in real space.
    const auto real_field = [&](const std::vector<Complex>& f, const std::vector<double>& k) {
        std::vector<double> out(n * n);
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t s = 0; s < n; ++s) {
                std::complex<long double> sum = 0;
                for (std::size_t p = 0; p < n; ++p)
                    for (std::size_t q = 0; q < n; ++q) {
                        const long double phase =
                            2.0L * std::numbers::pi_v<long double> * ((p * r + q * s) % n) / n;
                        const std::complex<long double> d(0.0L, k[p * n + q]);
                        sum +=
                            d * std::complex<long double>(f[p * n + q]) * std::polar(1.0L, phase);
                    }
                // The 1 / n^2 normalisation belongs to the inverse transform; the forward sum
                // below carries none.
                out[r * n + s] = double(sum.real() / (long double)(n * n));
            }
        return out;
    };
    const auto ax = real_field(a, g.kx), ay = real_field(a, g.ky);
    const auto bx = real_field(b, g.kx), by = real_field(b, g.ky);
    std::vector<Complex> out(n * n);
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t q = 0; q < n; ++q) {
            std::complex<long double> sum = 0;
            for (std::size_t r = 0; r < n; ++r)
                for (std::size_t s = 0; s < n; ++s) {
                    const std::size_t i = r * n + s;
                    const long double phase =
                        -2.0L * std::numbers::pi_v<long double> * ((p * r + q * s) % n) / n;
                    // by * ax - ay * bx is the bracket sign the library is held to. It is formed
                    // in double, then transformed with the negative phase.
                    sum += (long double)(by[i] * ax[i] - ay[i] * bx[i]) * std::polar(1.0L, phase);
                }
            // The mask is applied last, so removed modes come out as zero.
            out[p * n + q] =
                Complex(double(sum.real()), double(sum.imag())) * g.dealias_mask[p * n + q];
        }
    return out;
}

// Sizes 5, 6 and 8 cover odd and even grids. Each size uses both maps, with unmasked random
// inputs. The error bound is relative to the largest direct-sum coefficient.
void bracket_against_direct_sums() {
    std::mt19937_64 rng(7);
    for (std::uint64_t n : {5u, 6u, 8u})
        for (WavenumberMap map : {WavenumberMap::HallMhd, WavenumberMap::DriftWave}) {
            const SpectralGrid g = phys::make_spectral_grid(n, map);
            const auto a = random_spectrum(n * n, rng, 1.0);
            const auto b = random_spectrum(n * n, rng, 1.0);
            const auto want = direct_bracket(g, a, b);
            const auto got = phys::poisson_bracket(g, a, b);
            double scale = 0.0, worst = 0.0;
            for (std::size_t i = 0; i < want.size(); ++i) {
                scale = std::fmax(scale, std::abs(want[i]));
                worst = std::fmax(worst, std::abs(want[i] - got[i]));
            }
            CHECK(worst <= 1e-12 * scale);
        }
}

// The reused-buffer bracket gives the plain bracket's values over awkward sizes (odd and even),
// for masked and unmasked arguments, with infinities and NaN, and with values near overflow;
// {a, a} is exactly zero.
void workspace_matches_plain_bracket() {
    std::mt19937_64 rng(11);
    // Sizes 0 and 1 exercise empty and single-point grids; 17 and 48 are sizes that are not powers
    // of two.
    for (std::uint64_t n : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 17u, 32u, 48u, 64u})
        for (WavenumberMap map : {WavenumberMap::HallMhd, WavenumberMap::DriftWave}) {
            const SpectralGrid g = phys::make_spectral_grid(n, map);
            const std::size_t points = n * n;
            auto a = random_spectrum(points, rng, 1.0);
            // b is a thousand times smaller than a, so the two arguments differ in scale.
            auto b = random_spectrum(points, rng, 1e-3);
            const auto am = masked(g, a), bm = masked(g, b);
            // The size of a product of the two gradients, summed over the grid.
            double k2max = 0.0;
            for (double k2 : g.k2) k2max = std::fmax(k2max, k2);
            // For n = 8 Hall, k2max = 4^2 + 4^2 = 32, so floor = 64 * 32 * 1e-3 * 16 = 32.8.
            const double floor = double(points) * k2max * 1e-3 * 16.0;
            CHECK(same_all(workspace_bracket(g, a, b), phys::poisson_bracket(g, a, b), floor));
            CHECK(same_all(workspace_bracket(g, am, bm), phys::poisson_bracket(g, am, bm), floor));
            CHECK(same_all(workspace_bracket(g, am, b), phys::poisson_bracket(g, am, b), floor));
            // {a, a} gives ay * ax - ax * ay, which is exactly zero at every point, so both forms
            // must return exact zeros. The workspace gets the masked argument, the plain form the
            // unmasked one.
            for (const auto& self : {workspace_bracket(g, am, am), phys::poisson_bracket(g, a, a)})
                for (const Complex z : self) CHECK(z.real() == 0.0 && z.imag() == 0.0);
            // The edits below write index n + 1, which must lie inside the grid; this skips n = 0
            // and n = 1.
            if (points < 4) continue;
            // The entries are set after masking, so they stand even where the mask is zero. Their
            // product is about 1e250, hence the floor scaled by 1e250, still below overflow.
            auto big = am;  // far from 1: the two forms scale alike
            big[n + 1] = Complex(1e150, -3e149);
            auto bigger = bm;
            bigger[1] = Complex(3e100, 1e100);
            CHECK(same_all(workspace_bracket(g, big, bigger), phys::poisson_bracket(g, big, bigger),
                           floor * 1e250));
            // Index n is row 1, column 0. With no floor, the scale comes from the finite entries
            // of the plain result.
            auto bad = am;
            bad[n] = Complex(INFINITY, 0.0);
            CHECK(same_all(workspace_bracket(g, bad, bm), phys::poisson_bracket(g, bad, bm)));
            // A NaN in the second argument, with the argument order swapped from the infinity
            // case.
            bad[n] = Complex(0.0, NAN);
            CHECK(same_all(workspace_bracket(g, bm, bad), phys::poisson_bracket(g, bm, bad)));
        }
}

void laplacians() {
    std::mt19937_64 rng(3);
    const SpectralGrid g = phys::make_spectral_grid(12, WavenumberMap::DriftWave);
    const auto f = random_spectrum(144, rng, 1.0);
    const auto lap = phys::spectral_laplacian(g, f);
    const auto inv = phys::inverse_laplacian(g, f);
    // The mean mode has k2 = 0, and the inverse maps it to zero instead of dividing by zero.
    CHECK(inv[0] == Complex(0.0, 0.0) && lap[0] == Complex(-0.0, -0.0));
    double worst = 0.0;
    for (std::size_t i = 1; i < f.size(); ++i) {
        // Relative errors against -f / k2 and -f * k2 over every non-mean mode must stay below
        // 1e-15.
        worst = std::fmax(worst, std::abs(inv[i] + f[i] / g.k2[i]) / std::abs(f[i] / g.k2[i]));
        worst = std::fmax(worst, std::abs(lap[i] + f[i] * g.k2[i]) / std::abs(f[i] * g.k2[i]));
    }
    CHECK(worst < 1e-15);
    // Each component is (-k2 v) / (k2 k2), not -v / k2.
    CHECK(phys::inverse_laplacian_point(3.0, Complex(0.1, 0.7)) ==
          Complex((-3.0 * 0.1) / 9.0, (-3.0 * 0.7) / 9.0));
    // A NaN wavenumber square yields zero, not NaN.
    CHECK(phys::inverse_laplacian_point(NAN, Complex(1.0, 1.0)) == Complex(0.0, 0.0));
}

// ---- the models against a plain transcription of their steps ---------------------------------

std::vector<Complex> axpy(const std::vector<Complex>& x, double w, const std::vector<Complex>& d) {
    // x + w d elementwise; the stages of the step transcriptions are built from it.
    std::vector<Complex> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] + phys::times_real(w, d[i]);
    return out;
}

// The right-hand side, given total flux = psi + background, omega = lap phi and j = lap flux. It
// is dphi = lap^-1(0.01 {j, flux} - {phi, omega} - nu k^4 omega) and dpsi = 0.010000000000000002
// {j, flux} - {phi, flux} - eta k2 psi.
void plain_hall_rhs(const phys::HallMhdState& s, const std::vector<Complex>& phi,
                    const std::vector<Complex>& psi, std::vector<Complex>& dphi,
                    std::vector<Complex>& dpsi) {
    std::vector<Complex> flux(psi.size());
    for (std::size_t i = 0; i < psi.size(); ++i) flux[i] = psi[i] + s.psi_background[i];
    const auto omega = phys::spectral_laplacian(s.grid, phi);
    const auto j = phys::spectral_laplacian(s.grid, flux);
    const auto b1 = phys::hall_mhd_bracket(s, phi, omega);
    const auto b2 = phys::hall_mhd_bracket(s, j, flux);
    const auto b3 = phys::hall_mhd_bracket(s, phi, flux);
    std::vector<Complex> v(psi.size());
    dpsi.assign(psi.size(), {});
    for (std::size_t i = 0; i < psi.size(); ++i) {
        const double k2 = s.grid.k2[i];
        v[i] =
            (phys::times_real(0.01, b2[i]) - b1[i]) - phys::times_real((k2 * s.nu) * k2, omega[i]);
        // The two {j, flux} coefficients differ in their last bit; copy both literals exactly,
        // since the comparison allows only 1e-13 relative.
        dpsi[i] = (phys::times_real(0.010000000000000002, b2[i]) - b3[i]) -
                  phys::times_real(k2 * s.eta, psi[i]);
    }
    dphi = phys::inverse_laplacian(s.grid, v);
}

void hall_step_matches_plain_step() {
    // n = 0 and 1 give empty and single-point grids; amplitude 0 gives a start with no
    // perturbation.
    for (std::uint64_t n : {0u, 1u, 4u, 7u, 16u, 33u})
        for (double amplitude : {0.0, 0.7}) {
            auto made = phys::HallMhdState::create(n, 2e-3, 5e-4, 42, amplitude);
            CHECK(bool(made));
            phys::HallMhdState& s = *made;
            std::vector<Complex> phi = s.phi, psi = s.psi;
            for (int step = 0; step < 3; ++step) {
                std::vector<Complex> d1phi, d1psi, d2phi, d2psi;
                plain_hall_rhs(s, phi, psi, d1phi, d1psi);
                // Midpoint scheme with dt = 0.005: derivatives at the state plus half a step
                // decide the full step.
                plain_hall_rhs(s, axpy(phi, 0.0025, d1phi), axpy(psi, 0.0025, d1psi), d2phi, d2psi);
                phi = axpy(phi, 0.005, d2phi);
                psi = axpy(psi, 0.005, d2psi);
                auto got = phys::hall_mhd_step(s);
                CHECK(bool(got));
                CHECK(same_all(s.phi, phi) && same_all(s.psi, psi));
                double energy = 0.0;
                for (const Complex z : phi) energy += z.imag() * z.imag() + z.real() * z.real();
                // The first member returned must equal sum |phi|^2 of the new phi. For a zero
                // field the tolerance is zero, so it must be exactly zero.
                CHECK(std::fabs(got->first - energy) <= 1e-12 * energy);
            }
        }
}

// dphi = lap^-1(0.1 (phi - den) - {phi, zeta} - 0.01 k^4 zeta). dden = 0.1 (phi - den) - {phi,
// den} - i 0.5 ky phi - 0.01 k^4 den, with zeta = lap phi.
void plain_drift_rhs(const phys::DriftWaveState& s, const std::vector<Complex>& phi,
                     const std::vector<Complex>& den, std::vector<Complex>& dphi,
                     std::vector<Complex>& dden) {
    const auto zeta = phys::spectral_laplacian(s.grid, phi);
    const auto b1 = phys::drift_wave_bracket(s, phi, zeta);
    const auto b2 = phys::drift_wave_bracket(s, phi, den);
    std::vector<Complex> x(phi.size());
    dden.assign(phi.size(), {});
    for (std::size_t i = 0; i < phi.size(); ++i) {
        const double k2 = s.grid.k2[i];
        const Complex coupling = phys::times_real(0.1, phi[i] - den[i]);
        x[i] = (coupling - b1[i]) - phys::times_real((k2 * k2) * 0.01, zeta[i]);
        dden[i] = ((coupling - b2[i]) -
                   Complex(0.0 * phi[i].real() - (0.5 * s.grid.ky[i]) * phi[i].imag(),
                           0.0 * phi[i].imag() + (0.5 * s.grid.ky[i]) * phi[i].real())) -
                  phys::times_real((k2 * k2) * 0.01, den[i]);
    }
    dphi = phys::inverse_laplacian(s.grid, x);
}

void drift_step_matches_plain_step() {
    // n = 1 and 3 give (n n) / 16 = 0 below, so every sample is the point at index 0.
    for (std::uint64_t n : {1u, 3u, 4u, 9u, 16u, 32u}) {
        auto made = phys::DriftWaveState::create(n, 5);
        CHECK(bool(made));
        phys::DriftWaveState& s = *made;
        std::vector<Complex> phi = s.phi, den = s.density;
        for (int step = 0; step < 3; ++step) {
            if (step == 2)  // the limiter's turn: a coefficient far above 100
                for (auto* v : {&phi, &s.phi}) (*v)[n > 1 ? n + 1 : 0] *= 1e6;
            std::vector<Complex> a[4], b[4];
            plain_drift_rhs(s, phi, den, a[0], b[0]);
            // Classic RK4 with dt = 0.01: stages at half, half and full steps. They are weighted
            // (1, 2, 2, 1) times dt / 6 = 0.0016666666666666668.
            plain_drift_rhs(s, axpy(phi, 0.005, a[0]), axpy(den, 0.005, b[0]), a[1], b[1]);
            plain_drift_rhs(s, axpy(phi, 0.005, a[1]), axpy(den, 0.005, b[1]), a[2], b[2]);
            plain_drift_rhs(s, axpy(phi, 0.01, a[2]), axpy(den, 0.01, b[2]), a[3], b[3]);
            for (std::size_t i = 0; i < phi.size(); ++i) {
                const auto sum = [&](std::vector<Complex>* d) {
                    return phys::times_real(0.0016666666666666668,
                                            ((d[0][i] + phys::times_real(2.0, d[1][i])) +
                                             phys::times_real(2.0, d[2][i])) +
                                                d[3][i]);
                };
                phi[i] = phi[i] + sum(a);
                den[i] = den[i] + sum(b);
            }
            double largest = 0.0;
            for (const Complex z : phi)
                largest = std::fmax(largest, std::hypot(z.real(), z.imag()));
            // The limiter: if any |phi| exceeds 100, phi and density are both scaled by 100 /
            // largest, so the largest modulus becomes 100.
            if (largest > 100.0)
                for (auto* v : {&phi, &den})
                    for (Complex& z : *v)
                        z = Complex(z.real() * (100.0 / largest), z.imag() * (100.0 / largest));
            // Real-space phi of the expected state, taken before the model steps, to check the
            // samples it returns.
            const auto real = rozude::math::ifft2_to_real(phi, n, n);
            auto got = phys::drift_wave_step(s);
            CHECK(bool(got));
            CHECK(same_all(s.phi, phi) && same_all(s.density, den));
            for (std::size_t k = 0; k < 16; ++k)
                CHECK(std::fabs(got->data[k] - real[k * ((n * n) / 16)]) <= 1e-13 * largest);
        }
    }
}

// With eta = nu = 0 the mean-square total flux is an invariant of the dealiased equations: what
// changes is the midpoint scheme's O(dt^3) error per step, far below the field's own change.
void hall_flux_invariant() {
    // eta = nu = 0, so the model has no dissipation.
    auto made = phys::HallMhdState::create(24, 0.0, 0.0, 9, 0.5);
    CHECK(bool(made));
    phys::HallMhdState& s = *made;
    for (auto* f : {&s.phi, &s.psi})
        for (Complex& z : *f) z *= 2000.0;  // coefficients of order 1: the brackets matter
    const auto square = [&] {
        double sum = 0.0;
        for (std::size_t i = 0; i < s.psi.size(); ++i)
            sum += std::norm(s.psi[i] + s.psi_background[i]);
        return sum;
    };
    const std::vector<Complex> start = s.psi;
    const double before = square();
    for (int k = 0; k < 10; ++k) CHECK(bool(phys::hall_mhd_step(s)));
    double moved = 0.0;
    // moved / before measures how far psi travelled relative to the size of the total flux.
    for (std::size_t i = 0; i < start.size(); ++i) moved += std::norm(s.psi[i] - start[i]);
    std::printf("flux invariant: relative change %.3g, field moved %.3g\n",
                std::fabs(square() - before) / before, std::sqrt(moved / before));
    // The invariant's relative drift must be under a thousandth of the field's relative movement.
    CHECK(std::fabs(square() - before) / before < 1e-3 * std::sqrt(moved / before));
}

void size_guards() {
    // 2^32 squared overflows 64 bits. (3 * 2^30)^2 = 9 * 2^60 fits, but its byte count does not.
    // All three must throw bad_alloc rather than return an error.
    for (std::uint64_t n : {UINT64_MAX, std::uint64_t{1} << 32, std::uint64_t{3} << 30}) {
        CHECK(rozude_test::throws_bad_alloc(
            [&] { (void)phys::HallMhdState::create(n, 0.0, 0.0, 1, 0.0); }));
        CHECK(rozude_test::throws_bad_alloc([&] { (void)phys::DriftWaveState::create(n, 1); }));
    }
    auto s = phys::HallMhdState::create(4, 0.0, 0.0, 1, 0.0);
    // A run of UINT64_MAX steps throws before any step, leaving the history empty.
    CHECK(rozude_test::throws_bad_alloc([&] { (void)phys::hall_mhd_run(*s, UINT64_MAX); }));
    CHECK(s->energy_history.empty());
    auto none = phys::DriftWaveState::create(0, 1);
    // Unlike the Hall model, which accepts n = 0, the drift-wave model refuses it with an error
    // value.
    CHECK(!none && none.error().message() == "n must be >= 1");

    // The bytes of a footprint: n^2 points and n (n / 2 + 1) half-spectrum points, saturated.
    CHECK(phys::grid_bytes(3, {5, 7}) == 9 * 5 + 6 * 7);
    CHECK(phys::grid_bytes(0, {5, 7}) == 0);
    // n = 2^31: n^2 = 2^62 points at 4 bytes is 2^64, one past the largest value, so the result
    // saturates.
    CHECK(phys::grid_bytes(std::uint64_t{1} << 31, {4, 0}) == UINT64_MAX);
    // 2^62 * 2 = 2^63 plus about 2^31 * 2^30 * 4 = 2^63 more overflows, and saturates.
    CHECK(phys::grid_bytes(std::uint64_t{1} << 31, {2, 4}) == UINT64_MAX);
    // n^2 = 2^64 already overflows at one byte per point.
    CHECK(phys::grid_bytes(std::uint64_t{1} << 32, {1, 0}) == UINT64_MAX);
}

// ---- interruption -------------------------------------------------------------------------------

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    // Byte comparison: stricter than ==, since it tells -0.0 from +0.0 and requires NaNs to match
    // bit for bit.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// A step stopped at any of its polls leaves the state as it was, and the next step is the one it
// would have been. n = 260: the passes over the points take two blocks.
void steps_stopped_anywhere_change_nothing() {
    constexpr std::uint64_t n = 260;
    // The twin takes one plain step, then a counted second step; its fields after two steps are
    // the target.
    auto hall = phys::HallMhdState::create(n, 2e-3, 5e-4, 42, 0.7);
    auto hall_twin = phys::HallMhdState::create(n, 2e-3, 5e-4, 42, 0.7);
    CHECK(bool(hall) && bool(hall_twin) && bool(phys::hall_mhd_step(*hall_twin)));
    physics_test::StopAfter counting;
    rozude::Interrupt count(&physics_test::StopAfter::check, &counting, 1);
    CHECK(bool(phys::hall_mhd_step(*hall_twin, count)));
    const std::vector<Complex> phi = hall_twin->phi, psi = hall_twin->psi;
    CHECK(bool(phys::hall_mhd_step(*hall)));
    // A full Hall step must poll more than 40 times.
    bool unchanged = counting.checks > 40;
    for (int after = 1; after <= counting.checks; ++after) {
        physics_test::StopAfter counter{0, after};
        rozude::Interrupt stop(&physics_test::StopAfter::check, &counter, 1);
        const auto step = phys::hall_mhd_step(*hall, stop);
        unchanged &= !step && step.error().is<rozude::Interrupted>();
        // Each stopped attempt must leave only the first step's entry in both histories.
        unchanged &= hall->energy_history.size() == 1 && hall->zonal_history.size() == 1;
    }
    CHECK(unchanged);
    // After all the stopped attempts, one more step must reproduce the twin's second step bit for
    // bit.
    CHECK(bool(phys::hall_mhd_step(*hall)) && same_bits(hall->phi, phi) &&
          same_bits(hall->psi, psi));

    auto wave = phys::DriftWaveState::create(n, 5);
    auto wave_twin = phys::DriftWaveState::create(n, 5);
    CHECK(bool(wave) && bool(wave_twin));
    // `count` holds a pointer to `counting`, so resetting `counting` makes the same interrupt
    // count only the drift step's polls.
    counting = {};
    CHECK(bool(phys::drift_wave_step(*wave_twin, count)));
    // Here the reference is the untouched start, since `wave` has not stepped yet.
    const std::vector<Complex> wave_phi = wave->phi, wave_density = wave->density;
    unchanged = counting.checks > 60;
    for (int after = 1; after <= counting.checks; ++after) {
        physics_test::StopAfter counter{0, after};
        rozude::Interrupt stop(&physics_test::StopAfter::check, &counter, 1);
        const auto step = phys::drift_wave_step(*wave, stop);
        unchanged &= !step && step.error().is<rozude::Interrupted>();
        unchanged &= same_bits(wave->phi, wave_phi) && same_bits(wave->density, wave_density);
    }
    CHECK(unchanged);
    const auto samples = phys::drift_wave_step(*wave);
    CHECK(bool(samples) && same_bits(wave->phi, wave_twin->phi) &&
          same_bits(wave->density, wave_twin->density));
}

// A construction stopped at any of its polls makes no model (a poll's answer is never dropped).
void constructions_stopped_anywhere_make_nothing() {
    // Runs `make` once with a counting interrupt, requiring success and more than 100 polls. It
    // then stops at each poll in turn, requiring an Interrupted error every time.
    const auto each_stop = [](auto make) {
        physics_test::StopAfter counting;
        rozude::Interrupt count(&physics_test::StopAfter::check, &counting, 1);
        bool refused = bool(make(count)) && counting.checks > 100;
        for (int after = 1; after <= counting.checks; ++after) {
            physics_test::StopAfter counter{0, after};
            rozude::Interrupt stop(&physics_test::StopAfter::check, &counter, 1);
            const auto made = make(stop);
            // `template` is needed because the result's type depends on the generic lambda's
            // parameter.
            refused &= !made && made.error().template is<rozude::Interrupted>();
        }
        return refused;
    };
    CHECK(each_stop([](rozude::Interrupt& stop) {
        return phys::HallMhdState::create(40, 1e-4, 1e-4, 3, 0.5, stop);
    }));
    CHECK(each_stop(
        [](rozude::Interrupt& stop) { return phys::DriftWaveState::create(40, 3, stop); }));
}

// The calls poll throughout their work, so that Ctrl-C is heard within a transform: no stretch
// between two polls is more than a small part of a step, or of a construction (whose largest
// stretch is one plain transform of the start).
void calls_poll_throughout() {
    constexpr std::uint64_t n = 256;
    physics_test::PollGaps hall_made;
    auto hall = phys::HallMhdState::create(n, 1e-4, 1e-4, 1, 0.3, hall_made.stop);
    // A construction may run longer between polls (0.4) than a step (0.15).
    CHECK(bool(hall) && physics_test::gaps_below(hall_made, 0.4));
    physics_test::PollGaps hall_step;
    CHECK(bool(phys::hall_mhd_step(*hall, hall_step.stop)) &&
          physics_test::gaps_below(hall_step, 0.15));

    physics_test::PollGaps wave_made;
    auto wave = phys::DriftWaveState::create(n, 1, wave_made.stop);
    CHECK(bool(wave) && physics_test::gaps_below(wave_made, 0.4));
    physics_test::PollGaps wave_step;
    CHECK(bool(phys::drift_wave_step(*wave, wave_step.stop)) &&
          physics_test::gaps_below(wave_step, 0.15));
}

// A model charges its footprint once (the grid members included), a run its results and the
// histories' new room; a run whose whole memory cannot be held is refused before its first step,
// the state as it was.
void calls_charge_what_they_hold() {
    const rozude::CallBudget call;
    auto hall = phys::HallMhdState::create(16, 1e-4, 1e-4, 1, 0.0);
    // The construction charges exactly its grid footprint, measured from the budget opened above.
    CHECK(rozude::charged_bytes() == phys::grid_bytes(16, phys::HallMhdState::kFootprint));
    const std::uint64_t made = rozude::charged_bytes();
    const std::uint64_t expected = phys::hall_mhd_run_bytes(*hall, 10);
    // For 10 steps: ten 16-byte results plus ten 8-byte places in each of the two histories.
    CHECK(expected == 10 * 16 + 2 * 10 * 8);
    CHECK(phys::hall_mhd_run(*hall, 10).has_value());
    CHECK(rozude::charged_bytes() - made == expected);
    // A step past the room the run made doubles both histories, charging their new arrays.
    CHECK(phys::hall_mhd_step(*hall).has_value() &&
          rozude::charged_bytes() - made == expected + 2 * 20 * 8 &&
          hall->zonal_history.capacity() == 20);

    const std::vector<Complex> phi = hall->phi;
    const std::size_t room = hall->energy_history.capacity();
    // The extra UINT64_MAX / 2 pushes the total past what can be held, so the run is refused.
    CHECK_TEXT(
        rozude_test::refusal_text([&] { (void)phys::hall_mhd_run(*hall, 5, UINT64_MAX / 2); }),
        "the results of 5 steps cannot be held in memory");
    // Refused before any step or reserve: phi, both history sizes and the capacity stay as they
    // were.
    CHECK(hall->phi == phi && hall->energy_history.size() == 11 &&
          hall->energy_history.capacity() == room && hall->zonal_history.size() == 11);

    const std::uint64_t before_wave = rozude::charged_bytes();
    auto wave = phys::DriftWaveState::create(16, 1);
    // Measured as a difference, since the Hall model's charges are still held.
    CHECK(rozude::charged_bytes() - before_wave ==
          phys::grid_bytes(16, phys::DriftWaveState::kFootprint));
}

}  // namespace

int main() {
    // Each check records failures instead of stopping, so every test runs in turn.
    grid_members();
    bracket_of_an_analytic_pair();
    bracket_against_direct_sums();
    workspace_matches_plain_bracket();
    laplacians();
    hall_step_matches_plain_step();
    drift_step_matches_plain_step();
    hall_flux_invariant();
    size_guards();
    steps_stopped_anywhere_change_nothing();
    constructions_stopped_anywhere_make_nothing();
    calls_poll_throughout();
    calls_charge_what_they_hold();
    // The result of `finish` is the process's exit status.
    return rozude_test::finish("test_turbulence");
}
