// Native tests of the gyrokinetic solver's set-up: the built-in record's constants, the flux-tube
// geometry, the field and Ampere solves (also on modified configurations that Python cannot
// reach), the parallel shift with its connection, and the batched transforms under them.
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "check.hpp"
#include "rozude/math/fft_batch.hpp"
#include "rozude/physics/gk_nonlinear/fields.hpp"
#include "rozude/physics/gk_nonlinear/geometry.hpp"
#include "rozude/physics/gk_nonlinear/shift.hpp"
#include "rozude/physics/gk_nonlinear/solver.hpp"

using namespace rozude::physics::gk;
using rozude::math::BatchDirection;
using rozude::math::FftBatchPlan;

namespace {

// Tests the gyrokinetic set-up by comparing what the solver produces against values recomputed
// here: literal constants, closed forms, brute-force DFT sums, and hand-built states whose field
// solves can be predicted. Each test builds its own solver with make_gk_solver, either from the
// default GkConfig or from a copy changed to reach kinetic electrons, electromagnetic runs, odd
// grids or tiny shapes. The helpers sample, velocity_independent, plane_of and connection_by_sums
// build inputs and references in the solver's flattened (species, kx, ky, theta, v_par, mu) order.
// main runs the tests one after another, and the value returned by rozude_test::finish becomes the
// exit status.
constexpr double kPi = 3.141592653589793;

// Compares raw bytes, so -0.0 and +0.0 count as different; the tests use this where the solver
// must reproduce a formula rounding for rounding.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Both parts must match bit for bit.
bool same_bits(Complex a, Complex b) {
    return same_bits(a.real(), b.real()) && same_bits(a.imag(), b.imag());
}
// Absolute and inclusive tolerance; a NaN on either side always fails.
bool near(double got, double want, double tol) { return std::fabs(got - want) <= tol; }

// Smooth deterministic complex values, different for every index and seed.
std::vector<Complex> sample(std::size_t count, unsigned seed) {
    std::vector<Complex> out(count);
    for (std::size_t k = 0; k < count; ++k) {
        // Stepping by a golden-ratio fraction keeps values from repeating on small grids; for
        // example, k = 1 and seed 0 give t = 0.618, so the value is about (0.82, 0.55).
        const double t = static_cast<double>(k) * 0.61803398875 + seed * 1.7;
        out[k] = Complex(std::sin(t * 1.3) + 0.1 * std::cos(t * 0.07), std::cos(t * 0.9) - 0.3);
    }
    return out;
}

double max_modulus(const std::vector<Complex>& a) {
    double m = 0.0;
    // Gives 0 for an empty vector, which the tests use to assert that a result is all zeros.
    for (const Complex v : a) m = std::fmax(m, std::abs(v));
    return m;
}

// Plane t of species array f_s (n_kx, n_ky, n_theta, n_vpar, n_mu) as (n_kx, n_ky, n_vpar, n_mu).
std::vector<Complex> plane_of(const NonlinearGkSolver& s, const std::vector<Complex>& f_s,
                              std::size_t t) {
    // The index is (r * n_theta + t) * block + b, where r runs over kx-major (kx, ky) rows; with
    // n_theta 8 and block 6, row 1 and plane 5 start at (8 + 5) * 6 = 78.
    const std::size_t block = s.config.n_vpar * s.config.n_mu;
    std::vector<Complex> out;
    for (std::size_t r = 0; r < s.config.n_kx * s.config.n_ky; ++r)
        for (std::size_t b = 0; b < block; ++b)
            out.push_back(f_s[(r * s.config.n_theta + t) * block + b]);
    return out;
}

// The connection of a plane by direct sums: inverse DFT along kx with 1/N, table, forward DFT.
std::vector<Complex> connection_by_sums(const NonlinearGkSolver& s,
                                        const std::vector<Complex>& plane,
                                        const std::vector<Complex>& table) {
    const std::size_t n = s.config.n_kx;
    // The plane is (n_kx, lanes) with lanes = n_ky * n_vpar * n_mu, so lane / per_ky is the ky
    // index; with per_ky 6, lane 13 belongs to ky 2.
    const std::size_t lanes = plane.size() / n;
    const std::size_t per_ky = s.config.n_vpar * s.config.n_mu;
    std::vector<Complex> out(plane.size());
    std::vector<Complex> x(n);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        for (std::size_t m = 0; m < n; ++m) {
            Complex sum = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
                const double a =
                    2.0 * kPi * static_cast<double>((k * m) % n) / static_cast<double>(n);
                sum += plane[k * lanes + lane] * Complex(std::cos(a), std::sin(a));
            }
            // The table is indexed by real-space x point m and ky, so each lane is multiplied by
            // its own column before the unscaled forward transform.
            x[m] = sum / static_cast<double>(n) * table[m * s.config.n_ky + lane / per_ky];
        }
        for (std::size_t k = 0; k < n; ++k) {
            Complex sum = 0.0;
            for (std::size_t m = 0; m < n; ++m) {
                const double a =
                    -2.0 * kPi * static_cast<double>((k * m) % n) / static_cast<double>(n);
                sum += x[m] * Complex(std::cos(a), std::sin(a));
            }
            out[k * lanes + lane] = sum;
        }
    }
    return out;
}

void test_builtin_constants() {
    const NonlinearGkSolver s = make_gk_solver();
    // Both axes are in FFT order: indices 0..8 are 0..8 steps, and 9..15 are -7..-1 steps, so
    // kx[9] is -7 * kx_step.
    const double kx_step = 0.07853981633974483;
    const double ky_step = 0.1000029493423458;
    CHECK(s.kx.size() == 16 && s.ky.size() == 16);
    CHECK(s.kx[1] == kx_step && s.ky[1] == ky_step);
    CHECK(s.kx[8] == 0.6283185307179586);  // the Nyquist entry is positive
    CHECK(s.kx[9] == -0.5497787143782138);
    CHECK(s.kx[15] == -kx_step && s.ky[15] == -ky_step && s.kx[0] == 0.0);
    // Row i is kx and column j is ky; exact equality also fixes the order of the addition as ky
    // squared plus kx squared.
    CHECK(s.kperp2[3 * 16 + 5] == s.ky[5] * s.ky[5] + s.kx[3] * s.kx[3]);

    CHECK(s.theta.size() == 64 && s.theta[0] == -kPi);
    // The 64 points start at -pi, and the last point stops one step short of pi.
    CHECK(s.theta[63] == 3.0925052683774528);
    CHECK(s.dtheta == 0.09895393526932139);  // differences of stored values, not the step
    CHECK(s.dv == 0.3999999999999999);
    CHECK(s.dmu == 1.2857142857142858);
    // The 16 points from -3 to 3 have 15 gaps of 6/15; with an even count no point lands on zero,
    // so 7 and 8 sit near -0.2 and +0.2 with rounding.
    CHECK(s.v_par[0] == -3.0 && s.v_par[15] == 3.0);
    CHECK(s.v_par[7] == -0.19999999999999973 && s.v_par[8] == 0.20000000000000018);
    // Eight mu points from 0 to 9 give dmu = 9/7.
    CHECK(s.mu[0] == 0.0 && s.mu[7] == 9.0);

    // Modes m~ = -5 .. 5 survive on both axes: 121 of 256.
    int kept = 0;
    for (std::size_t i = 0; i < 16; ++i)
        for (std::size_t j = 0; j < 16; ++j) {
            // Each axis keeps indices 0..5 and 11..15, which is 11 of 16, so 11 * 11 = 121 modes
            // survive.
            const bool inside = (i <= 5 || i >= 11) && (j <= 5 || j >= 11);
            kept += s.dealias_mask[i * 16 + j];
            CHECK(s.dealias_mask[i * 16 + j] == (inside ? 1 : 0));
        }
    CHECK(kept == 121);

    // rho_i squared is not exactly 2, so values derived from it have to be compared as stored.
    CHECK(s.rho_i == 1.4142135623730951 && s.rho_i * s.rho_i == 2.0000000000000004);
    CHECK(s.rho_e == 0.07071067811865475);
    CHECK(s.vte_ratio == 20.0);
    CHECK(s.zonal_damping == 0.26683887481740337);

    for (std::size_t i = 0; i < 16; ++i)
        for (std::size_t j = 0; j < 16; ++j) {
            const Complex p = s.connection_phase_plus[i * 16 + j];
            const Complex m = s.connection_phase_minus[i * 16 + j];
            // A phase is 1 on the x = 0 row and in the ky = 0 column; the minus table is the
            // conjugate of the plus table everywhere.
            if (i == 0 || j == 0) CHECK(p == Complex(1.0, 0.0));
            CHECK(m == std::conj(p));
            CHECK(near(std::abs(p), 1.0, 1e-15));
            // The sine is matched bit for bit, which fixes the order of the operations: ky times
            // 0.78, times i * 80 / 16.
            const double phase = (s.ky[j] * 0.78) * ((static_cast<double>(i) * 80.0) / 16.0);
            CHECK(same_bits(p.imag(), std::sin(phase)));
        }

    // The block is n_theta * n_vpar * n_mu = 8192; the mask spans one species (16 * 16 blocks),
    // and (k / block) % 16 is the ky index, so exactly the ky = 0 entries are set.
    const std::size_t block = 64 * 16 * 8;
    CHECK(s.zonal_mask.size() == 16 * 16 * block);
    bool zonal_ok = true;
    for (std::size_t k = 0; k < s.zonal_mask.size(); ++k)
        zonal_ok = zonal_ok && s.zonal_mask[k] == ((k / block) % 16 == 0 ? 1 : 0);
    CHECK(zonal_ok);

    double sum = 0.0;
    // bmag_norm divides by the mean of bmag summed in index order; same_bits demands exactly this
    // summation and division.
    for (const double b : s.geometry.bmag) sum += b;
    CHECK(same_bits(s.bmag_norm[10], s.geometry.bmag[10] / (sum / 64.0)));
    CHECK(s.gradpar == s.geometry.gradpar && s.curvature_drift == s.geometry.curvature_drift &&
          s.grad_b_drift == s.geometry.grad_b_drift);
    // State size is 2 species * 16 * 16 * 64 * 16 * 8 = 4194304; the field has one value per (kx,
    // ky, theta), 16 * 16 * 64.
    CHECK(s.state_size() == 4194304 && s.field_size() == 16384);
}

void test_geometry_rows() {
    const NonlinearGkSolver s = make_gk_solver();
    const FluxTubeGeometry& g = s.geometry;
    struct Row {
        std::size_t i;
        double theta, r, bmag, gradpar, curvature, grad_b;
    };
    // Rows at the first, middle and last theta points; the major radius is checked more loosely
    // (1e-9) than the other quantities.
    const Row rows[] = {
        {0, -kPi, 2.28, 2.54105429471, 0.31328320802, 0.438596491228, 1.07475538149},
        {32, 0.02493327502849052, 3.279844591, 1.83954201422, 0.217780353449, -0.304945556172,
         -0.00167348843455},
        {63, 3.0925052683774528, 2.2806022719, 2.54043627196, 0.313200474755, 0.386054453593,
         -1.07792413815},
    };
    for (const Row& row : rows) {
        CHECK(g.theta[row.i] == row.theta);
        CHECK(near(g.major_radius[row.i], row.r, 1e-9));
        CHECK(near(g.bmag[row.i], row.bmag, 1e-11));
        CHECK(near(g.gradpar[row.i], row.gradpar, 1e-11));
        CHECK(near(g.curvature_drift[row.i], row.curvature, 1e-11));
        CHECK(near(g.grad_b_drift[row.i], row.grad_b, 1e-11));
    }
    // The circular surface's closed forms, r = 0.5.
    for (std::size_t i = 0; i < 64; ++i) {
        CHECK(near(g.jacobian[i], 0.5, 1e-15));
        CHECK(near(g.g_rr[i], 1.0, 1e-14) && near(g.g_tt[i], 4.0, 1e-14));
        // g_rt must be negative zero; == 0.0 on its own would also accept +0.
        CHECK(g.g_rt[i] == 0.0 && std::signbit(g.g_rt[i]));
        const double bt = 5.56 / g.major_radius[i];
        CHECK(near(g.bmag[i], std::sqrt(1.0 / 1.96 + bt * bt), 1e-12));
        CHECK(near(g.height[i], 0.5 * std::sin(g.theta[i]), 1e-15));
    }
}

void test_geometry_edges() {
    // The last two fields are the points per period and the period count: 64 * 2 = 128 points over
    // [-2pi, 2pi), a step of pi/32.
    GkGeometryParams p{2.78, 1.0, 0.5, 1.4, 0.78, 2.0, 64, 2};
    const FluxTubeGeometry two = build_flux_tube_geometry(p);
    CHECK(two.theta.size() == 128 && two.gradpar.size() == 128 && two.g_rt.size() == 128);
    CHECK(two.theta[0] == -2.0 * kPi);
    CHECK(near(two.theta[127], 2.0 * kPi * (1.0 - 1.0 / 128.0), 1e-14));

    p.n_periods = 1;
    // With radius zero, the jacobian is held at 1e-30 and g_tt comes out near 1e60, while bmag
    // stays finite though above 1e20.
    p.a_minor = 0.0;  // r = 0: every floor at work, nothing infinite
    const FluxTubeGeometry flat = build_flux_tube_geometry(p);
    for (std::size_t i = 0; i < 64; ++i) {
        CHECK(flat.jacobian[i] == 1e-30 && flat.g_rr[i] == 0.0 && flat.g_rt[i] == 0.0);
        CHECK(near(flat.g_tt[i], 1e60, 1e46));
        CHECK(std::isfinite(flat.bmag[i]) && flat.bmag[i] > 1e20);
    }

    // Zero points gives empty arrays rather than an error.
    p.n_theta = 0;
    const FluxTubeGeometry empty = build_flux_tube_geometry(p);
    CHECK(empty.theta.empty() && empty.bmag.empty() && empty.gradpar.empty());
    // One point per period and 3 periods gives 3 points, starting at -3pi.
    const FluxTubeGeometry one = build_flux_tube_geometry({2.78, 1.0, 0.5, 1.4, 0.78, 2.0, 1, 3});
    CHECK(one.theta.size() == 3 && one.theta[0] == -3.0 * kPi);
    const FluxTubeGeometry single =
        build_flux_tube_geometry({2.78, 1.0, 0.5, 1.4, 0.78, 2.0, 1, 1});
    CHECK(single.theta.size() == 1 && single.theta[0] == -kPi);
}

// A distribution whose value w(kx, ky, theta) is the same at every velocity point.
std::vector<Complex> velocity_independent(const NonlinearGkSolver& s, unsigned seed) {
    // Species 0 holds w and species 1 holds -0.5 w, each copied across the n_vpar * n_mu velocity
    // block, so every velocity moment is w times the summed weights.
    const std::vector<Complex> w = sample(s.field_size(), seed);
    const std::size_t block = s.config.n_vpar * s.config.n_mu;
    std::vector<Complex> f(s.state_size());
    for (std::size_t sp = 0; sp < s.config.n_species; ++sp)
        for (std::size_t p = 0; p < w.size(); ++p)
            for (std::size_t b = 0; b < block; ++b)
                f[(sp * w.size() + p) * block + b] = w[p] * (sp == 0 ? 1.0 : -0.5);
    return f;
}

void test_field_solve_adiabatic() {
    const NonlinearGkSolver s = make_gk_solver();
    std::vector<Complex> f = velocity_independent(s, 3);
    const std::vector<Complex> phi = gk_field_solve(s, f);
    const std::size_t block = 128;
    // Summing 128 velocity points with weight dv * dmu each gives the density factor.
    const double count = 128.0 * s.dv * s.dmu;
    bool ok = true;
    for (std::size_t p = 0; p < s.field_size(); ++p) {
        // The field index is (i * 16 + j) * 64 + theta.
        const std::size_t i = p / (16 * 64), j = (p / 64) % 16;
        if (i == 0 && j == 0) {
            ok = ok && phi[p] == Complex(0.0, 0.0);
            continue;
        }
        const double g = 1.0 / (1.0 + s.kperp2[i * 16 + j] * 0.5 * 2.0);
        const Complex n = f[p * block] * count;
        const Complex want = g * n / ((1.0 - g) + (j == 0 ? 0.0 : 1.0));
        // The 1e-300 lets a want of exactly zero pass only when phi is zero.
        ok = ok && std::abs(phi[p] - want) <= 1e-13 * std::abs(want) + 1e-300;
    }
    CHECK(ok);

    // The electrons do not enter with adiabatic electrons; the mean is removed.
    for (std::size_t k = s.species_size(); k < f.size(); ++k) f[k] = Complex(7.0, -1.0);
    for (std::size_t b = 0; b < block; ++b) f[b] = Complex(100.0, 3.0);  // kx = ky = 0, theta 0
    // Changing the electrons and the kx = ky = 0 block must leave every bit of phi unchanged.
    const std::vector<Complex> again = gk_field_solve(s, f);
    CHECK(again == phi);
    CHECK(max_modulus(gk_field_solve(s, std::vector<Complex>(s.state_size()))) == 0.0);
}

void test_field_solve_kinetic() {
    GkConfig c;
    c.kinetic_electrons = true;
    c.n_theta = 4;
    // n_theta 4 gives a field of 16 * 16 * 4; p starts at 4 to skip the four kx = ky = 0 points,
    // which are required to be zero.
    const NonlinearGkSolver s = make_gk_solver(c);
    std::vector<Complex> f = velocity_independent(s, 5);
    // Electrons equal to the ions: the numerator is N_i (G_i - G_e).
    const std::size_t half = s.species_size();
    for (std::size_t k = 0; k < half; ++k) f[half + k] = f[k];
    const std::vector<Complex> phi = gk_field_solve(s, f);
    const double count = 128.0 * s.dv * s.dmu;
    bool ok = true;
    for (std::size_t p = 4; p < s.field_size(); ++p) {
        const std::size_t ij = p / 4;
        const double g_i = 1.0 / (1.0 + s.kperp2[ij] * 0.5 * 2.0);
        // The electron factor uses mass_ratio in place of the ion's 1; the denominator in the
        // expected value is floored at 1e-10.
        const double g_e = 1.0 / (1.0 + s.kperp2[ij] * 0.5 * (2.0 * c.mass_ratio));
        const Complex n = f[p * 128] * count;
        const Complex want = n * (g_i - g_e) / std::fmax((1.0 - g_e) + (1.0 - g_i), 1e-10);
        ok = ok && std::abs(phi[p] - want) <= 1e-12 * std::abs(n);
    }
    CHECK(ok);
    for (std::size_t l = 0; l < 4; ++l) CHECK(phi[l] == Complex(0.0, 0.0));
}

void test_ampere() {
    GkConfig c;
    c.n_theta = 4;
    const NonlinearGkSolver es = make_gk_solver(c);
    // Without electromagnetic set, the Ampere solve gives exact zeros for any input.
    CHECK(max_modulus(gk_ampere_solve(es, velocity_independent(es, 1))) == 0.0);

    c.electromagnetic = true;
    const NonlinearGkSolver s = make_gk_solver(c);
    // Non-zero at one velocity point (iv, im) only.
    const std::size_t iv = 11, im = 3, block = 128;
    std::vector<Complex> f(s.state_size());
    const std::vector<Complex> w = sample(s.field_size(), 9);
    // Velocity offset iv * 8 + im = 91 in each block of 128; the electron entries set next must
    // not change the adiabatic-electron result.
    for (std::size_t p = 0; p < w.size(); ++p) f[p * block + iv * 8 + im] = w[p];
    for (std::size_t k = s.species_size(); k < f.size(); ++k) f[k] = Complex(5.0, 5.0);
    const std::vector<Complex> a = gk_ampere_solve(s, f);
    bool exact = true;
    for (std::size_t p = 4; p < w.size(); ++p) {
        const double v = s.v_par[iv];
        // The operations are matched bit for bit: value * v_par * dv * dmu, then times 0.01 over
        // kperp2 floored at 1e-10.
        const double jr = ((w[p].real() * v) * s.dv) * s.dmu;
        const double ji = ((w[p].imag() * v) * s.dv) * s.dmu;
        const double k2 = std::fmax(s.kperp2[p / 4], 1e-10);
        exact = exact && same_bits(a[p], Complex((jr * 0.01) / k2, (ji * 0.01) / k2));
    }
    CHECK(exact);
    for (std::size_t l = 0; l < 4; ++l) CHECK(a[l] == Complex(0.0, 0.0));

    // Kinetic electrons equal to the ions carry (1 - vte_ratio) times the ion current.
    c.kinetic_electrons = true;
    const NonlinearGkSolver k = make_gk_solver(c);
    // Ions copied into electrons; with vte_ratio 20 the total becomes -19 times the ion-only
    // potential.
    for (std::size_t q = 0; q < k.species_size(); ++q) f[k.species_size() + q] = f[q];
    const std::vector<Complex> ak = gk_ampere_solve(k, f);
    bool scaled = true;
    for (std::size_t p = 4; p < w.size(); ++p)
        scaled = scaled && std::abs(ak[p] - a[p] * (1.0 - 20.0)) <= 1e-12 * std::abs(a[p] * 19.0);
    CHECK(scaled);
}

// An odd count puts v_par[8] exactly at 0, and dv = 6/16 = 0.375 is exact.
void test_odd_velocity_grid() {
    GkConfig c;
    c.n_vpar = 17;
    const NonlinearGkSolver s = make_gk_solver(c);
    CHECK(s.v_par[8] == 0.0 && s.v_par[0] == -3.0 && s.v_par[16] == 3.0);
    CHECK(s.dv == 0.375);
    CHECK(s.state_size() == 2 * 16 * 16 * 64 * 17 * 8);
}

void test_shift() {
    GkConfig c;
    c.n_theta = 8;
    c.n_vpar = 3;
    c.n_mu = 2;
    // Small grid: 8 theta planes, and velocity blocks of 3 * 2 = 6.
    const NonlinearGkSolver s = make_gk_solver(c);
    const std::vector<Complex> f_s = sample(s.species_size(), 11);
    CHECK(gk_axis_shift(s, f_s, 0) == f_s);

    for (const std::int64_t shift : {-2, -1, 1, 2}) {
        const std::vector<Complex> out = gk_axis_shift(s, f_s, shift);
        for (std::int64_t i = 0; i < 8; ++i) {
            // Plane i takes source plane j = i - shift. When j falls outside 0..7 it wraps by 8
            // and goes through the connection: the minus table below the axis, the plus table
            // above. For example, shift 2 and i = 1 read plane 7 with the minus table.
            const std::int64_t j = i - shift;
            const std::vector<Complex> got = plane_of(s, out, static_cast<std::size_t>(i));
            if (j >= 0 && j < 8) {
                CHECK(got == plane_of(s, f_s, static_cast<std::size_t>(j)));  // a plain copy
                continue;
            }
            const std::vector<Complex> source =
                plane_of(s, f_s, static_cast<std::size_t>(j < 0 ? j + 8 : j - 8));
            const std::vector<Complex>& table =
                j < 0 ? s.connection_phase_minus : s.connection_phase_plus;
            const std::vector<Complex> want = connection_by_sums(s, source, table);
            const double scale = max_modulus(source);
            double worst = 0.0;
            double zonal = 0.0;  // the ky = 0 lanes come back unchanged
            for (std::size_t k = 0; k < got.size(); ++k) {
                worst = std::fmax(worst, std::abs(got[k] - want[k]));
                // k / 6 is the (kx, ky) row, so % 16 picks ky = 0, where the table is 1 and the
                // plane comes back unchanged.
                if ((k / 6) % 16 == 0) zonal = std::fmax(zonal, std::abs(got[k] - source[k]));
            }
            CHECK(worst <= 1e-13 * scale);
            CHECK(zonal <= 1e-14 * scale);
            CHECK(max_modulus(got) > 0.0);
        }
    }

    // +1 then -1 returns the input; swapping the tables changes every wrapped plane.
    const std::vector<Complex> back = gk_axis_shift(s, gk_axis_shift(s, f_s, 1), -1);
    double worst = 0.0;
    for (std::size_t k = 0; k < f_s.size(); ++k)
        worst = std::fmax(worst, std::abs(back[k] - f_s[k]));
    CHECK(worst <= 1e-14 * max_modulus(f_s));

    // A copy whose tables are swapped must change the wrapped plane 0 by more than 1e-3, which
    // shows the direction of the table matters.
    NonlinearGkSolver swapped = s;
    std::swap(swapped.connection_phase_plus, swapped.connection_phase_minus);
    const std::vector<Complex> a = plane_of(s, gk_axis_shift(s, f_s, 1), 0);
    const std::vector<Complex> b = plane_of(s, gk_axis_shift(swapped, f_s, 1), 0);
    double apart = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) apart = std::fmax(apart, std::abs(a[k] - b[k]));
    CHECK(apart > 1e-3);

    // Cached plans: the same plane twice gives the same bits.
    const std::vector<Complex> plane = plane_of(s, f_s, 5);
    CHECK(gk_connection_phase(s, plane, s.connection_phase_plus) ==
          gk_connection_phase(s, plane, s.connection_phase_plus));

    // A single kx row (x = 0 only): the wrapped plane is the input up to rounding.
    c.n_kx = 1;
    const NonlinearGkSolver one = make_gk_solver(c);
    const std::vector<Complex> g = sample(one.species_size(), 2);
    const std::vector<Complex> moved = gk_axis_shift(one, g, -1);
    const std::vector<Complex> p0 = plane_of(one, g, 0);
    // Shift -1 fills plane 7 from plane 0 through the plus table.
    const std::vector<Complex> p7 = plane_of(one, moved, 7);
    for (std::size_t k = 0; k < p0.size(); ++k) CHECK(std::abs(p7[k] - p0[k]) <= 1e-15);
}

void test_batched_transforms() {
    // Three interleaved (4, 6) arrays against direct sums, both directions, unscaled.
    const std::size_t n0 = 4, n1 = 6, count = 3;
    const std::vector<Complex> x = sample(n0 * n1 * count, 21);
    for (const int sign : {-1, +1}) {
        std::vector<Complex> y = x;
        FftBatchPlan(n0, n1, count, sign < 0 ? BatchDirection::Forward : BatchDirection::Inverse)
            .run(y.data());
        double worst = 0.0;
        for (std::size_t b = 0; b < count; ++b)
            for (std::size_t k = 0; k < n0; ++k)
                for (std::size_t l = 0; l < n1; ++l) {
                    Complex sum = 0.0;
                    for (std::size_t m = 0; m < n0; ++m)
                        for (std::size_t n = 0; n < n1; ++n) {
                            const double a = sign * 2.0 * kPi *
                                             (static_cast<double>(k * m % n0) / n0 +
                                              static_cast<double>(l * n % n1) / n1);
                            sum += x[(m * n1 + n) * count + b] * Complex(std::cos(a), std::sin(a));
                        }
                    worst = std::fmax(worst, std::abs(sum - y[(k * n1 + l) * count + b]));
                }
        CHECK(worst < 1e-12);
    }
    // A zero extent or a zero count must not touch the data, so a null pointer is allowed.
    FftBatchPlan(0, 5, 2, BatchDirection::Forward).run(nullptr);  // empty layouts do nothing
    FftBatchPlan(5, 1, 0, BatchDirection::Inverse).run(nullptr);
}

void test_preconditions() {
    const NonlinearGkSolver s = make_gk_solver();
    // A state of the wrong length must throw std::invalid_argument.
    bool thrown = false;
    try {
        (void)gk_field_solve(s, std::vector<Complex>(10));
    } catch (const std::invalid_argument&) {
        thrown = true;
    }
    CHECK(thrown);
    thrown = false;
    // A shift as large as the 64-point theta axis must be rejected.
    try {
        (void)gk_axis_shift(s, std::vector<Complex>(s.species_size()), 64);
    } catch (const std::invalid_argument&) {
        thrown = true;
    }
    CHECK(thrown);
}

}  // namespace

// The tests share no state, since each one builds its own solver.
int main() {
    test_builtin_constants();
    test_geometry_rows();
    test_geometry_edges();
    test_field_solve_adiabatic();
    test_field_solve_kinetic();
    test_ampere();
    test_odd_velocity_grid();
    test_shift();
    test_batched_transforms();
    test_preconditions();
    return rozude_test::finish("test_gk_setup");
}
