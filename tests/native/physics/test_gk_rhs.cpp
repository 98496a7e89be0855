// Native tests of the gyrokinetic right-hand side and step: the fused evaluation against the terms
// one by one in the combination order (bit for bit, on configurations Python cannot reach), the
// fourth-order streaming response, the drift at zero velocity, Sugama conservation, the dissipative
// terms at k = 0, and the step's stages and interruption.
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "rozude/physics/gk_nonlinear/bracket16.hpp"
#include "rozude/physics/gk_nonlinear/fields.hpp"
#include "rozude/physics/gk_nonlinear/rhs.hpp"
#include "rozude/physics/gk_nonlinear/solver.hpp"
#include "rozude/physics/gk_nonlinear/step.hpp"
#include "rozude/physics/gk_nonlinear/term_by_term.hpp"

using namespace rozude::physics::gk;

namespace {

// Pi to double precision, for the phases of the test waves and of the direct DFT sums.
constexpr double kPi = 3.141592653589793;

bool same_bits(const std::vector<Complex>& a, const std::vector<Complex>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

// Deterministic test data: entry k takes the phase t = 0.754877666 k + 2.3 seed, with both parts
// scaled by `amplitude`, so every part lies within ±amplitude. For example, k = 0 and seed = 0
// give (0, cos 0.2 · amplitude). The same count and seed always give the same array, and different
// seeds shift every phase.
std::vector<Complex> sample(std::size_t count, unsigned seed, double amplitude = 1.0) {
    std::vector<Complex> out(count);
    for (std::size_t k = 0; k < count; ++k) {
        const double t = static_cast<double>(k) * 0.754877666 + seed * 2.3;
        out[k] = Complex(std::sin(t * 1.1) * amplitude, std::cos(t * 0.37 + 0.2) * amplitude);
    }
    return out;
}

// A small grid with an odd velocity count (v_par = 0 is a grid point).
GkConfig small_config() {
    GkConfig c;
    c.n_kx = 8;
    c.n_ky = 6;
    c.n_theta = 8;
    // An odd velocity count puts v_par = 0 at the middle index 2, which
    // test_drift_at_zero_velocity relies on.
    c.n_vpar = 5;
    c.n_mu = 3;
    return c;
}

// The seeds are offset (f: seed, phi: seed+7, a_par: seed+11), so the three arrays of one state
// differ. f gets amplitude 0.1. a_par is filled only when electromagnetic and otherwise stays
// empty.
GkState state_of(const NonlinearGkSolver& s, unsigned seed) {
    GkState st;
    st.f = sample(s.state_size(), seed, 0.1);
    st.phi = sample(s.field_size(), seed + 7);
    if (s.config.electromagnetic) st.a_par = sample(s.field_size(), seed + 11);
    return st;
}

// The right-hand side as its terms one by one, each a whole array, combined in the stated order.
std::vector<Complex> rhs_by_terms(const NonlinearGkSolver& s, const GkState& st) {
    // `result` starts zeroed, so a species skipped below keeps a zero slice until the drive and
    // the zonal damping act on it.
    const std::size_t n = s.species_size();
    std::vector<Complex> result(s.state_size());
    for (std::size_t sp = 0; sp < s.config.n_species; ++sp) {
        // With adiabatic electrons, species 1 gets no kinetic terms, only what the drive and the
        // zonal damping put in its slice.
        if (sp == 1 && !s.config.kinetic_electrons) continue;
        const std::span<const Complex> f_s(st.f.data() + sp * n, n);
        std::vector<Complex> rhs(n);
        auto sub = [&](const std::vector<Complex>& t) {
            // The sums are spelled out part by part, so each component is one plain subtraction or
            // addition. The bit-for-bit comparison against gk_rhs depends on exactly these
            // operations in exactly this order.
            for (std::size_t k = 0; k < n; ++k)
                rhs[k] = Complex(rhs[k].real() - t[k].real(), rhs[k].imag() - t[k].imag());
        };
        auto add = [&](const std::vector<Complex>& t) {
            for (std::size_t k = 0; k < n; ++k)
                rhs[k] = Complex(rhs[k].real() + t[k].real(), rhs[k].imag() + t[k].imag());
        };
        // Order: the nonlinearity, streaming and drift are subtracted, then collisions and
        // hyperdiffusion are added, each over the whole species array.
        if (s.config.nonlinear) sub(gk_exb_nonlinearity(s, f_s, st.phi));
        sub(gk_parallel_streaming(s, f_s, sp));
        sub(gk_magnetic_drift(s, f_s));
        if (s.config.collisions) add(gk_collision_term(s, f_s));
        add(gk_hyperdiffusion(s, f_s));
        std::copy(rhs.begin(), rhs.end(), result.begin() + sp * n);
    }
    // The drive covers the whole state (every species), so it is added after the per-species loop.
    // The zonal damping then reads the full f and writes into the finished result.
    const std::vector<Complex> g = gk_gradient_drive(s, st.phi, st.a_par);
    for (std::size_t k = 0; k < result.size(); ++k)
        result[k] = Complex(result[k].real() + g[k].real(), result[k].imag() + g[k].imag());
    gk_zonal_damping(s, st.f, result);
    return result;
}

// Each variant edits small_config, and the fused gk_rhs must match rhs_by_terms bit for bit. The
// variant name is printed before CHECK so that a failure says which configuration broke.
void test_fused_matches_terms() {
    struct Variant {
        const char* name;
        void (*change)(GkConfig&);
    };
    const Variant variants[] = {
        {"built-in flags", [](GkConfig&) {}},
        {"kinetic electrons, electromagnetic, Sugama",
         [](GkConfig& c) {
             c.kinetic_electrons = true;
             c.electromagnetic = true;
             c.collision_model = "sugama";
         }},
        {"linear, no collisions, three species, unscaled electrons",
         [](GkConfig& c) {
             c.nonlinear = false;
             c.collisions = false;
             c.n_species = 3;
             c.kinetic_electrons = true;
             c.unscaled_electron_streaming = true;
         }},
        {"no dealiasing, density gradient 0, 11 theta points (a partial run of planes)",
         [](GkConfig& c) {
             c.dealias = "none";
             c.rln = 0.0;
             c.n_theta = 11;
         }},
    };
    for (const Variant& v : variants) {
        GkConfig c = small_config();
        v.change(c);
        const NonlinearGkSolver s = make_gk_solver(c);
        const GkState st = state_of(s, 3);
        const std::vector<Complex> fused = gk_rhs(s, st);
        if (!same_bits(fused, rhs_by_terms(s, st)))
            std::fprintf(stderr, "fused right-hand side differs: %s\n", v.name);
        CHECK(same_bits(fused, rhs_by_terms(s, st)));
        // A second call must give the same bits: no state carries over between evaluations.
        CHECK(same_bits(fused, gk_rhs(s, st)));  // twice: the same bits
    }
}

// Under the built-in flags, the second species' slice holds only zonal damping: -zonal_damping·f
// on ky index 0 and exact +0.0 elsewhere.
void test_adiabatic_electron_slice() {
    const NonlinearGkSolver s = make_gk_solver(small_config());
    const GkState st = state_of(s, 5);
    const std::vector<Complex> r = gk_rhs(s, st);
    const std::size_t n = s.species_size();
    // Entries per (kx, ky) pair. With 8·5·3 = 120, k = 125 lies in pair 1 (ky 1, not zonal) and k
    // = 720 in pair 6 (ky 0, zonal).
    const std::size_t per_ky = s.config.n_theta * s.config.n_vpar * s.config.n_mu;
    bool ok = true;
    for (std::size_t k = 0; k < n; ++k) {
        const Complex got = r[n + k];
        const Complex f = st.f[n + k];
        const bool zonal = (k / per_ky) % s.config.n_ky == 0;
        // The value is written as 0.0 minus the product, which yields +0.0 when the product is
        // zero, matching the sign the check demands.
        const Complex want =
            zonal ? Complex(0.0 - f.real() * s.zonal_damping, 0.0 - f.imag() * s.zonal_damping)
                  : Complex(0.0, 0.0);
        // Off the zonal column, signbit rejects a -0.0 that == would accept. On the column,
        // signbit(1.0) is false, so only equality counts.
        ok = ok && got == want && !std::signbit(zonal ? 1.0 : got.real());
    }
    CHECK(ok);
}

// A theta wave of mode 1 or 3 on the ky = 0 column, where the connection is 1, must come back as
// the analytic fourth-order central-difference response.
void test_streaming_response() {
    const NonlinearGkSolver s = make_gk_solver(small_config());
    const std::size_t nt = s.config.n_theta, block = s.config.n_vpar * s.config.n_mu;
    for (const int mode : {1, 3}) {
        // f(t) = exp(2 pi i k t / n) on the ky = 0 column (the connection is 1 there).
        std::vector<Complex> f_s(s.species_size());
        for (std::size_t i = 0; i < s.config.n_kx; ++i)
            for (std::size_t t = 0; t < nt; ++t)
                for (std::size_t b = 0; b < block; ++b) {
                    const double a =
                        2.0 * kPi * mode * static_cast<double>(t) / static_cast<double>(nt);
                    // Index layout: ((pair · n_theta + t) · block + v · n_mu + m), with pair = i ·
                    // n_ky + j. Only j = 0 is filled here, and other pairs stay zero and expect
                    // zero.
                    f_s[((i * s.config.n_ky) * nt + t) * block + b] =
                        Complex(std::cos(a), std::sin(a));
                }
        const std::vector<Complex> ion = gk_parallel_streaming(s, f_s, 0);
        const std::vector<Complex> electron = gk_parallel_streaming(s, f_s, 1);
        const double a = 2.0 * kPi * mode / static_cast<double>(nt);
        // The fourth-order stencil applied to exp(i a t) gives i (8 sin a − sin 2a)/(6 dθ). For
        // mode 1 and n_theta = 8, a = π/4 and the numerator is 5.657 − 1 = 4.657.
        const double factor = (8.0 * std::sin(a) - std::sin(2.0 * a)) / (6.0 * s.dtheta);
        double worst = 0.0;
        bool scaled = true;
        for (std::size_t k = 0; k < f_s.size(); ++k) {
            const std::size_t t = (k / block) % nt, v = (k % block) / s.config.n_mu;
            const Complex want = s.v_par[v] * s.gradpar[t] * factor * Complex(0.0, 1.0) * f_s[k];
            worst = std::fmax(worst, std::abs(ion[k] - want));
            // By default the electron response must be exactly 20 times the ion response in each
            // part.
            scaled = scaled && electron[k] == Complex(ion[k].real() * 20.0, ion[k].imag() * 20.0);
        }
        CHECK(worst < 1e-12);
        CHECK(scaled);
    }
    // With unscaled electron streaming, species 1 and species 0 give identical bits on any input.
    GkConfig c = small_config();
    c.unscaled_electron_streaming = true;
    const NonlinearGkSolver u = make_gk_solver(c);
    const std::vector<Complex> g = sample(u.species_size(), 4);
    CHECK(same_bits(gk_parallel_streaming(u, g, 1), gk_parallel_streaming(u, g, 0)));
    // Constant along theta with only ky = 0 content: no streaming.
    std::vector<Complex> flat(u.species_size());
    for (std::size_t k = 0; k < flat.size(); ++k)
        if ((k / (nt * block)) % u.config.n_ky == 0) flat[k] = Complex(1.5, -0.5);
    double largest = 0.0;
    for (const Complex v : gk_parallel_streaming(u, flat, 0))
        largest = std::fmax(largest, std::abs(v));
    CHECK(largest < 1e-13);
}

void test_drift_at_zero_velocity() {
    const NonlinearGkSolver s = make_gk_solver(small_config());
    // Precondition of the checks below: the grid has a resting point at v index 2 and mu index 0
    // is zero.
    CHECK(s.v_par[2] == 0.0 && s.mu[0] == 0.0);
    const std::vector<Complex> f_s = sample(s.species_size(), 8);
    const std::vector<Complex> d = gk_magnetic_drift(s, f_s);
    const std::size_t nm = s.config.n_mu, block = s.config.n_vpar * nm;
    bool finite = true, zero_at_rest = true, zonal_zero = true, mu0 = true;
    for (std::size_t k = 0; k < d.size(); ++k) {
        finite = finite && std::isfinite(d[k].real()) && std::isfinite(d[k].imag());
        // v, m, t and j are the velocity, mu, theta and ky indices of k, decoded from the same
        // layout as the streaming test.
        const std::size_t v = (k % block) / nm, m = k % nm;
        const std::size_t t = (k / block) % s.config.n_theta;
        const std::size_t j = (k / (block * s.config.n_theta)) % s.config.n_ky;
        if (v == 2) zero_at_rest = zero_at_rest && std::abs(d[k]) == 0.0;
        if (j == 0) zonal_zero = zonal_zero && std::abs(d[k]) == 0.0;
        // At mu = 0 only the v_par² part of the drift frequency is left. Each point must match
        // i·ky·omega·f to a relative 1e-13, with rest points and the zonal column excluded.
        if (m == 0 && v != 2 && j != 0) {
            // mu = 0: omega_d = (curvature + grad_b) v_par².
            const double omega =
                (s.curvature_drift[t] + s.grad_b_drift[t]) * s.v_par[v] * s.v_par[v];
            const Complex want = Complex(0.0, s.ky[j] * omega) * f_s[k];
            mu0 = mu0 && std::abs(d[k] - want) <= 1e-13 * std::abs(want);
        }
    }
    CHECK(finite && zero_at_rest && zonal_zero && mu0);
    // Streaming vanishes there too.
    const std::vector<Complex> st = gk_parallel_streaming(s, f_s, 0);
    // A zero parallel velocity also gives exactly zero streaming at every index with v = 2.
    for (std::size_t k = 0; k < st.size(); ++k)
        if ((k % block) / nm == 2) CHECK(std::abs(st[k]) == 0.0);
}

// The Sugama operator on a finer velocity grid (9 by 4) must conserve density, momentum and energy
// at each (pair, theta) point, yet must not vanish.
void test_sugama() {
    GkConfig c = small_config();
    c.n_vpar = 9;
    c.n_mu = 4;
    c.collision_model = "sugama";
    const NonlinearGkSolver s = make_gk_solver(c);
    const std::vector<Complex> f_s = sample(s.species_size(), 12);
    const std::vector<Complex> col = gk_collision_term(s, f_s);
    CHECK(same_bits(col, gk_sugama_collisions(s, f_s)));
    const std::size_t nv = c.n_vpar, nm = c.n_mu, block = nv * nm;
    // The moments are weighted by the quadrature weight dmu·dv. `scale` is the largest single
    // energy term, so the tolerance follows the size of the operator.
    const double w = s.dmu * s.dv;
    double worst = 0.0, scale = 0.0;
    bool ends_nonzero = false;
    for (std::size_t p = 0; p < s.field_size(); ++p) {
        Complex m0 = 0.0, m1 = 0.0, m2 = 0.0;
        for (std::size_t v = 0; v < nv; ++v)
            for (std::size_t m = 0; m < nm; ++m) {
                const Complex x = col[p * block + v * nm + m];
                const double e = s.mu[m] + s.v_par[v] * s.v_par[v] * 0.5;
                m0 += w * x;
                m1 += w * s.v_par[v] * x;
                m2 += w * e * x;
                scale = std::fmax(scale, std::abs(w * e * x));
            }
        worst = std::fmax(worst, std::fmax(std::abs(m0), std::fmax(std::abs(m1), std::abs(m2))));
        // The first velocity entry of some block must be nonzero, so the conservation checks
        // cannot pass on an operator that is all zero.
        ends_nonzero = ends_nonzero || std::abs(col[p * block]) > 0.0;
    }
    CHECK(worst <= 1e-12 * scale);
    CHECK(ends_nonzero);

    // Only the exact six bytes select the Sugama operator.
    for (const char* text : {"Sugama", "sugama ", "", "krook"}) {
        GkConfig k = c;
        k.collision_model = text;
        const NonlinearGkSolver ks = make_gk_solver(k);
        const std::vector<Complex> kc = gk_collision_term(ks, f_s);
        bool krook = true;
        for (std::size_t q = 0; q < kc.size(); ++q) {
            // The entry index divided by (n_theta·block) gives the (kx, ky) pair that indexes
            // kperp2.
            const double factor = ks.kperp2[q / (c.n_theta * block)] * -0.01;
            krook = krook && kc[q] == Complex(f_s[q].real() * factor, f_s[q].imag() * factor);
        }
        CHECK(krook);
    }

    // Fewer than three velocity points: no test-particle part, so nothing at all.
    c.n_vpar = 2;
    const NonlinearGkSolver two = make_gk_solver(c);
    for (const Complex v : gk_sugama_collisions(two, sample(two.species_size(), 1)))
        CHECK(v == Complex(0.0, 0.0));
}

// Krook and hyperdiffusion scale as kperp² and kperp⁴ and are exactly zero on the first (kx, ky)
// pair, the first per_pair entries.
void test_dissipation_at_zero_wavenumber() {
    GkConfig c = small_config();
    const NonlinearGkSolver s = make_gk_solver(c);
    const std::vector<Complex> f_s = sample(s.species_size(), 6);
    const std::size_t per_pair = c.n_theta * c.n_vpar * c.n_mu;
    const std::vector<Complex> krook = gk_collision_term(s, f_s);
    const std::vector<Complex> hyper = gk_hyperdiffusion(s, f_s);
    bool ok = true;
    for (std::size_t k = 0; k < f_s.size(); ++k) {
        const double k2 = s.kperp2[k / per_pair];
        if (k < per_pair) ok = ok && std::abs(krook[k]) == 0.0 && std::abs(hyper[k]) == 0.0;
        // Relative tolerances of 1e-16 and 1e-15 allow only last-bit rounding in the product of
        // coefficient, wavenumber and f.
        ok = ok && std::abs(krook[k] - (-0.01 * k2) * f_s[k]) <= 1e-16 * std::abs(f_s[k]);
        ok = ok && std::abs(hyper[k] - (-0.1 * k2 * k2) * f_s[k]) <= 1e-15 * std::abs(f_s[k]);
    }
    CHECK(ok);
    // For both orders, the hyperdiffusion at the first entry is the full -0.1·f, not zero. That
    // entry sits on the first pair, where kperp² is zero.
    for (const std::uint64_t order : {0, 1}) {
        c.hyper_order = order;  // exponent 0: -hyper_coeff f everywhere, k = 0 included
        const NonlinearGkSolver h = make_gk_solver(c);
        const std::vector<Complex> flat = gk_hyperdiffusion(h, f_s);
        CHECK(flat[0] == Complex(f_s[0].real() * -0.1, f_s[0].imag() * -0.1));
    }
}

// The gradient drive is zero on the ky = 0 column and on every species after the first, and zero
// everywhere when the density gradient rln is 0.
void test_drive_edges() {
    GkConfig c = small_config();
    const NonlinearGkSolver s = make_gk_solver(c);
    const std::size_t per_pair = c.n_theta * c.n_vpar * c.n_mu;
    const std::vector<Complex> phi = sample(s.field_size(), 2);
    const std::vector<Complex> g = gk_gradient_drive(s, phi, std::nullopt);
    bool ok = true;
    for (std::size_t k = 0; k < g.size(); ++k) {
        // The index wraps mod n_kx·n_ky per species, so pair % n_ky == 0 marks ky = 0 in every
        // species.
        const std::size_t pair = (k / per_pair) % (c.n_kx * c.n_ky);
        if (pair % c.n_ky == 0 || k >= s.species_size()) ok = ok && std::abs(g[k]) == 0.0;
    }
    CHECK(ok);
    // An A_par is ignored unless electromagnetic.
    CHECK(same_bits(g, gk_gradient_drive(s, phi, sample(s.field_size(), 3))));
    c.rln = 0.0;
    for (const Complex v : gk_gradient_drive(make_gk_solver(c), phi, std::nullopt))
        CHECK(std::abs(v) == 0.0);
}

// The 2-D DFT of a 16 x 16 array by direct sums (sign -1 forward, +1 inverse, unscaled).
std::vector<Complex> direct_dft16(const std::vector<Complex>& a, double sign) {
    std::vector<Complex> out(256);
    for (int k = 0; k < 16; ++k)
        for (int l = 0; l < 16; ++l) {
            Complex sum = 0.0;
            for (int i = 0; i < 16; ++i)
                for (int j = 0; j < 16; ++j) {
                    const double angle = sign * 2.0 * kPi * ((i * k + j * l) % 16) / 16.0;
                    sum += a[i * 16 + j] * Complex(std::cos(angle), std::sin(angle));
                }
            out[k * 16 + l] = sum;
        }
    return out;
}

// Largest absolute entrywise difference. `b` must be at least as long as `a`.
double largest_difference(const std::vector<Complex>& a, const std::vector<Complex>& b) {
    double worst = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) worst = std::fmax(worst, std::abs(a[k] - b[k]));
    return worst;
}

// The lane transforms of the 16 x 16 grid against direct sums, and the bracket on that grid (the
// built-in kx-ky grid with a short theta and velocity grid, a velocity block of 6, so that one lane
// group is partial) against the bracket formed with direct DFT sums.
void test_lane_bracket() {
    // transform16 works in place and unscaled, with the forward sign -1, and must match the direct
    // sums to 1e-13.
    for (const bool inverse : {false, true}) {
        const std::vector<Complex> a = sample(256, inverse ? 3 : 4);
        std::vector<Complex> got = a;
        transform16(got.data(), inverse);
        CHECK(largest_difference(got, direct_dft16(a, inverse ? 1.0 : -1.0)) < 1e-13);
    }
    GkConfig c;
    c.n_theta = 4;
    c.n_vpar = 3;
    c.n_mu = 2;
    // Left default, n_kx and n_ky form the 16 × 16 grid the loops below index as ij = 16·kx + ky.
    // phi is stored as phi[ij·n_theta + t].
    const NonlinearGkSolver s = make_gk_solver(c);
    const std::vector<Complex> f_s = sample(s.species_size(), 21);
    const std::vector<Complex> phi = sample(s.field_size(), 22);
    const std::vector<Complex> n = gk_exb_nonlinearity(s, f_s, phi);
    CHECK(same_bits(n, gk_exb_nonlinearity(s, f_s, phi)));
    const std::size_t nt = c.n_theta, block = c.n_vpar * c.n_mu;
    double worst = 0.0, largest = 0.0;
    bool masked_zero = true;
    for (std::size_t t = 0; t < nt; ++t) {
        std::vector<Complex> ax(256), ay(256);
        for (std::size_t ij = 0; ij < 256; ++ij) {
            const Complex p = phi[ij * nt + t];
            ax[ij] = Complex(0.0, s.kx[ij / 16]) * p;
            ay[ij] = Complex(0.0, s.ky[ij % 16]) * p;
        }
        // The reference bracket: multiply by i·kx and i·ky, inverse transform, form gy·px − gx·py,
        // then divide by 256² because both inverse transforms are unscaled, and transform forward.
        const std::vector<Complex> px = direct_dft16(ax, 1.0), py = direct_dft16(ay, 1.0);
        for (std::size_t b = 0; b < block; ++b) {
            std::vector<Complex> bx(256), by(256);
            for (std::size_t ij = 0; ij < 256; ++ij) {
                const Complex g = f_s[(ij * nt + t) * block + b];
                bx[ij] = Complex(0.0, s.kx[ij / 16]) * g;
                by[ij] = Complex(0.0, s.ky[ij % 16]) * g;
            }
            const std::vector<Complex> gx = direct_dft16(bx, 1.0), gy = direct_dft16(by, 1.0);
            std::vector<Complex> p(256);
            for (std::size_t q = 0; q < 256; ++q)
                p[q] = (gy[q] * px[q] - gx[q] * py[q]) / (256.0 * 256.0);
            const std::vector<Complex> want = direct_dft16(p, -1.0);
            for (std::size_t ij = 0; ij < 256; ++ij) {
                const Complex got = n[(ij * nt + t) * block + b];
                // Only modes kept by the dealiasing mask are compared. Masked modes must be exact
                // +0.0.
                if (s.dealias_mask[ij]) {
                    worst = std::fmax(worst, std::abs(got - want[ij]));
                    largest = std::fmax(largest, std::abs(want[ij]));
                } else {
                    masked_zero =
                        masked_zero && got == Complex(0.0, 0.0) && !std::signbit(got.real());
                }
            }
        }
    }
    CHECK(worst <= 1e-13 * largest);
    CHECK(masked_zero);
    // The fused right-hand side on this grid against the terms one by one, bit for bit.
    const GkState st = state_of(s, 23);
    CHECK(same_bits(gk_rhs(s, st), rhs_by_terms(s, st)));
}

bool stop_now(void*) { return true; }

// One step of the fused stages (sums, next stages and field moments formed block by block)
// against the plain RK4 over the term-by-term right-hand side with whole-array field solves.
void check_step_against_plain_rk4(const NonlinearGkSolver& s, const GkState& st, double h) {
    const bool em = s.config.electromagnetic;
    // One plain stage: f + factor·h·k. The half factor is applied to k before h, the order the
    // fused step must reproduce bit for bit. Each stage then gets fields from whole-array solves.
    auto plain_stage = [&](const std::vector<Complex>& k, double factor) {
        GkState next;
        next.f.resize(st.f.size());
        for (std::size_t n = 0; n < st.f.size(); ++n) {
            const double fr = factor == 0.5 ? (k[n].real() * 0.5) * h : k[n].real() * h;
            const double fi = factor == 0.5 ? (k[n].imag() * 0.5) * h : k[n].imag() * h;
            next.f[n] = Complex(st.f[n].real() + fr, st.f[n].imag() + fi);
        }
        next.phi = gk_field_solve(s, next.f);
        if (em) next.a_par = gk_ampere_solve(s, next.f);
        return next;
    };
    const std::vector<Complex> k1 = rhs_by_terms(s, st);
    const std::vector<Complex> k2 = rhs_by_terms(s, plain_stage(k1, 0.5));
    const std::vector<Complex> k3 = rhs_by_terms(s, plain_stage(k2, 0.5));
    const std::vector<Complex> k4 = rhs_by_terms(s, plain_stage(k3, 1.0));
    std::vector<Complex> f_new(st.f.size());
    for (std::size_t n = 0; n < f_new.size(); ++n) {
        // The RK4 weights are written as additions, ((k1 + 2k2) + 2k3) + k4, then scaled by h/6.
        // Any other grouping could change the last bits.
        const Complex sum = ((k1[n] + (k2[n] + k2[n])) + (k3[n] + k3[n])) + k4[n];
        f_new[n] = Complex(st.f[n].real() + sum.real() * (h / 6.0),
                           st.f[n].imag() + sum.imag() * (h / 6.0));
    }
    auto next = gk_rk4_step(s, st, h);
    CHECK(next.has_value() && same_bits(next->f, f_new));
    CHECK(same_bits(next->phi, gk_field_solve(s, f_new)));
    CHECK(next->a_par.has_value() == em);
    if (em) CHECK(same_bits(*next->a_par, gk_ampere_solve(s, f_new)));
    // The returned time is st.time + h, compared exactly.
    CHECK(next->time == st.time + h);
}

void test_step() {
    const NonlinearGkSolver s = make_gk_solver(small_config());
    // Seed 9 is used for every step check below, so the view, refusal, interrupt and reentry
    // checks share one state.
    GkState st = state_of(s, 9);
    // dt = 0 returns f and the potential of f, whatever the given potential.
    auto still = gk_rk4_step(s, st, 0.0);
    CHECK(still.has_value());
    // With dt = 0, f comes back unchanged, but phi is solved again from f rather than copied.
    CHECK(still->f == st.f && same_bits(still->phi, gk_field_solve(s, st.f)));

    const double h = 0.01;
    check_step_against_plain_rk4(s, st, h);
    {
        // Kinetic electrons (no idle blocks; the electrons' moments and current in the fields),
        // electromagnetic, Sugama, and three species; then the built-in grid (lane bracket)
        // shortened in theta and velocity.
        GkConfig c = small_config();
        c.kinetic_electrons = true;
        c.electromagnetic = true;
        c.collision_model = "sugama";
        c.n_species = 3;
        const NonlinearGkSolver k = make_gk_solver(c);
        check_step_against_plain_rk4(k, state_of(k, 10), h);
        GkConfig g;
        g.n_theta = 4;
        g.n_vpar = 3;
        g.n_mu = 3;
        const NonlinearGkSolver b = make_gk_solver(g);
        check_step_against_plain_rk4(b, state_of(b, 11), h);
    }

    // The same step on views of the state; a view of the wrong size is refused before any stage.
    const GkStateView view{st.f, st.phi, st.time, {}};
    auto from_view = gk_rk4_step(s, view, h);
    auto from_state = gk_rk4_step(s, st, h);
    CHECK(from_view.has_value() && from_state.has_value());
    CHECK(same_bits(from_view->f, from_state->f) && same_bits(from_view->phi, from_state->phi));
    const auto refusal = [&](const GkStateView& bad) {
        auto stepped = gk_rk4_step(s, bad, h);
        return !stepped.has_value() && stepped.error().is<rozude::ArgumentRefused>()
                   ? stepped.error().message()
                   : std::string("accepted");
    };
    // Sizes are checked before any stage runs. A short f, a short phi or a short a_par each gives
    // its own ArgumentRefused text.
    CHECK_TEXT(refusal(GkStateView{view.f.first(view.f.size() - 1), st.phi, 0.0, {}}),
               "gyrokinetic distribution of the wrong size");
    CHECK_TEXT(refusal(GkStateView{view.f, view.phi.first(3), 0.0, {}}), "field of the wrong size");
    CHECK_TEXT(refusal(GkStateView{view.f, view.phi, 0.0, view.phi.first(3)}),
               "field of the wrong size");
    {
        GkConfig k = small_config();
        k.kinetic_electrons = true;
        // Kinetic electrons with one species: the step returns the message as an error value,
        // while gk_rhs throws it as std::invalid_argument.
        k.n_species = 1;
        const NonlinearGkSolver one = make_gk_solver(k);
        const GkState lone = state_of(one, 2);
        auto stepped = gk_rk4_step(one, lone, h);
        CHECK(!stepped.has_value() &&
              stepped.error().message() == "kinetic electrons need a second species");
        bool thrown = false;
        try {
            (void)gk_rhs(one, lone);
        } catch (const std::invalid_argument& e) {
            thrown = std::string(e.what()) == "kinetic electrons need a second species";
        }
        CHECK(thrown);
    }

    // A stop at the first poll makes the step return Interrupted rather than a partial state.
    rozude::Interrupt stop(stop_now, nullptr, 1);
    auto halted = gk_rk4_step(s, st, h, stop);
    CHECK(!halted.has_value() && halted.error().is<rozude::Interrupted>());

    // A poll that steps again on the same thread, as a Python signal handler may: the inner step
    // gets scratch arrays of its own, so each gives the bits of the same step run alone.
    struct Reentry {
        const NonlinearGkSolver& solver;
        const GkState& state;
        std::optional<GkState> inner;
    } reentry{s, st, std::nullopt};
    rozude::Interrupt nested(
        [](void* context) {
            auto& r = *static_cast<Reentry*>(context);
            // The poll runs a nested step only once. Both the outer and the inner step must equal
            // their lone runs, showing the two do not share scratch arrays.
            if (!r.inner)
                if (auto inner = gk_rk4_step(r.solver, r.state, 0.02)) r.inner = std::move(*inner);
            return false;
        },
        &reentry, 1);
    auto outer = gk_rk4_step(s, st, h, nested);
    auto alone = gk_rk4_step(s, st, h), inner_alone = gk_rk4_step(s, st, 0.02);
    CHECK(outer.has_value() && same_bits(outer->f, alone->f));
    CHECK(reentry.inner.has_value() && same_bits(reentry.inner->f, inner_alone->f));

    // Six-dimensional f and three-dimensional phi shapes for the small grid with two species. A
    // five-dimensional f is refused as incompatible, and a wrong phi shape names the expected one.
    const std::size_t f_shape[6] = {2, 8, 6, 8, 5, 3}, phi_shape[3] = {8, 6, 8};
    const std::size_t short_f[5] = {2, 8, 6, 8, 5}, odd_phi[3] = {8, 6, 9};
    auto refused_text = [&](std::span<const std::size_t> f, std::span<const std::size_t> phi) {
        auto checked = check_gk_state(s, f, phi);
        return checked ? std::string("accepted") : checked.error().message();
    };
    CHECK_TEXT(refused_text(f_shape, phi_shape), "accepted");
    CHECK_TEXT(refused_text(short_f, phi_shape), "incompatible shapes");
    CHECK_TEXT(refused_text(f_shape, odd_phi), "phi_py must have shape (8, 6, 8), got (8, 6, 9)");
    CHECK(check_gk_state(s, short_f, phi_shape).error().is<rozude::ArgumentRefused>());
}

}  // namespace

// The tests run in sequence, and finish reports the CHECK results under the test's name.
int main() {
    test_fused_matches_terms();
    test_adiabatic_electron_slice();
    test_streaming_response();
    test_drift_at_zero_velocity();
    test_sugama();
    test_dissipation_at_zero_wavenumber();
    test_drive_edges();
    test_lane_bracket();
    test_step();
    return rozude_test::finish("test_gk_rhs");
}
