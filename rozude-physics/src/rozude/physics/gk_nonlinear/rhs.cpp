// The gyrokinetic right-hand side. The E x B term runs per theta plane, on the lane transforms of
// bracket16 for the built-in 16 x 16 grid and on batched FFTW transforms otherwise; every other
// term is pointwise along a (kx, ky, theta) block of n_vpar n_mu values (streaming reads the
// neighbouring blocks in theta), so each block is formed whole in the combination order, with no
// array per term, and handed on as soon as it is complete.
#include "rozude/physics/gk_nonlinear/rhs.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "rozude/math/fft_batch.hpp"
#include "rozude/math/lanes.hpp"
#include "rozude/physics/gk_nonlinear/bracket16.hpp"
#include "rozude/physics/gk_nonlinear/shift.hpp"
#include "rozude/physics/gk_nonlinear/terms.hpp"

namespace rozude::physics::gk {

namespace {

using math::BatchDirection;
using math::BatchMemory;
using math::FftBatchPlan;

// Sizes of one solver's arrays.
struct Dims {
    std::size_t nkx, nky, n_theta, n_vpar, n_mu;
    std::size_t block;    // n_vpar n_mu: one (kx, ky, theta) point's velocity values
    std::size_t planes;   // n_kx n_ky
    std::size_t species;  // one species' slice
    explicit Dims(const NonlinearGkSolver& s)
        : nkx(s.config.n_kx), nky(s.config.n_ky), n_theta(s.config.n_theta),
          n_vpar(s.config.n_vpar), n_mu(s.config.n_mu), block(n_vpar * n_mu), planes(nkx * nky),
          species(s.species_size()) {}
    // Offset of the block at (kx, ky) pair ij and theta t.
    std::size_t at(std::size_t ij, std::size_t t) const { return (ij * n_theta + t) * block; }
};

void require_species(const NonlinearGkSolver& s, std::span<const Complex> f_s) {
    if (f_s.size() != s.species_size())
        throw std::invalid_argument("species array of the wrong size");
    if (s.config.n_theta < 3) throw std::invalid_argument("streaming needs three theta points");
}

void require_field(const NonlinearGkSolver& s, std::span<const Complex> field) {
    if (field.size() != s.field_size()) throw std::invalid_argument("field of the wrong size");
}

// ---- E x B nonlinearity -------------------------------------------------------------------------

// Planes per batched transform: eight 16 x 16 planes side by side (32 KiB) stay in the first-level
// cache through both passes, and FFTW's vector codelets run across them on aligned buffers.
constexpr std::size_t kChunkPlanes = 8;

struct ExbWork {
    FftBatchPlan potential;  // the two potential derivatives of one theta plane
    FftBatchPlan inverse, forward, inverse_rest, forward_rest;
    std::size_t chunk, rest;
    bool lane_grid;  // 16 x 16: the lane transforms of bracket16 instead of the batched plans
    math::AlignedBuffer pxy, bx, by;
    explicit ExbWork(const Dims& d)
        : potential(d.nkx, d.nky, 2, BatchDirection::Inverse, BatchMemory::Aligned),
          chunk(std::min(kChunkPlanes, d.block)), rest(chunk == 0 ? 0 : d.block % chunk),
          lane_grid(d.nkx == kBracketSide && d.nky == kBracketSide), pxy(2 * d.planes),
          bx(d.planes * chunk), by(d.planes * chunk) {
        inverse = FftBatchPlan(d.nkx, d.nky, chunk, BatchDirection::Inverse, BatchMemory::Aligned);
        forward = FftBatchPlan(d.nkx, d.nky, chunk, BatchDirection::Forward, BatchMemory::Aligned);
        inverse_rest =
            FftBatchPlan(d.nkx, d.nky, rest, BatchDirection::Inverse, BatchMemory::Aligned);
        forward_rest =
            FftBatchPlan(d.nkx, d.nky, rest, BatchDirection::Forward, BatchMemory::Aligned);
    }
};

// N of one theta plane t of a species: the masked forward transform of the real-space bracket, 0
// where the mask is false, element b of the kx-ky pair ij written to out[ij pair_stride + b]. The
// inverse transforms are scaled by 1/(n_kx n_ky) as the real-space fields are read.
void exb_plane(const NonlinearGkSolver& s, const Dims& d, const Complex* f_s, const Complex* phi,
               std::size_t t, Complex* out, std::size_t pair_stride, ExbWork& w) {
    const double scale = 1.0 / static_cast<double>(d.nkx * d.nky);
    for (std::size_t ij = 0; ij < d.planes; ++ij) {
        const Complex p = phi[ij * d.n_theta + t];
        w.pxy.data()[2 * ij] = times_i(s.kx[ij / d.nky], p);
        w.pxy.data()[2 * ij + 1] = times_i(s.ky[ij % d.nky], p);
    }
    w.potential.run(w.pxy.data());
    if (w.lane_grid) {
        for (std::size_t q = 0; q < 2 * d.planes; ++q)
            w.pxy.data()[q] = scaled(w.pxy.data()[q], scale);
        const BracketPlane plane{s.kx.data(), s.ky.data(), s.dealias_mask.data(), w.pxy.data(),
                                 scale};
        bracket16_plane(plane, f_s + t * d.block, d.n_theta * d.block, out, pair_stride, d.block);
        return;
    }
    for (std::size_t first = 0; first < d.block; first += w.chunk) {
        const std::size_t count = std::min(w.chunk, d.block - first);
        const FftBatchPlan& inverse = count == w.chunk ? w.inverse : w.inverse_rest;
        const FftBatchPlan& forward = count == w.chunk ? w.forward : w.forward_rest;
        for (std::size_t ij = 0; ij < d.planes; ++ij) {
            const Complex* g = f_s + d.at(ij, t) + first;
            const double kx = s.kx[ij / d.nky];
            const double ky = s.ky[ij % d.nky];
            Complex* bx = w.bx.data() + ij * count;
            Complex* by = w.by.data() + ij * count;
            for (std::size_t b = 0; b < count; ++b) {
                bx[b] = times_i(kx, g[b]);
                by[b] = times_i(ky, g[b]);
            }
        }
        inverse.run(w.bx.data());
        inverse.run(w.by.data());
        for (std::size_t ij = 0; ij < d.planes; ++ij) {
            const Complex px = scaled(w.pxy.data()[2 * ij], scale);
            const Complex py = scaled(w.pxy.data()[2 * ij + 1], scale);
            Complex* bx = w.bx.data() + ij * count;
            const Complex* by = w.by.data() + ij * count;
            for (std::size_t b = 0; b < count; ++b)
                bx[b] = exb_point(scaled(bx[b], scale), scaled(by[b], scale), px, py);
        }
        forward.run(w.bx.data());
        for (std::size_t ij = 0; ij < d.planes; ++ij) {
            Complex* n = out + ij * pair_stride + first;
            const Complex* q = w.bx.data() + ij * count;
            if (s.dealias_mask[ij])
                std::copy(q, q + count, n);
            else
                std::fill(n, n + count, Complex(0.0, 0.0));
        }
    }
}

// ---- streaming neighbours -----------------------------------------------------------------------

// The blocks that the streaming stencil reads at theta t +- 1, +- 2 of one species: inside the
// grid the species' own blocks; across the ends the planes n_theta - 2, n_theta - 1 through the
// minus table and 0, 1 through the plus table, each connected once.
class ThetaSources {
public:
    ThetaSources(const NonlinearGkSolver& s, const Dims& d, const ConnectionPlans& plans)
        : s_(s), d_(d), plans_(plans) {}

    // Takes the species whose neighbours are read next; the four end planes are kept in storage
    // that the next species and the next evaluation reuse.
    void load(const Complex* f_s) {
        f_s_ = f_s;
        for (int k = 0; k < 2; ++k) {
            gather(d_.n_theta - 2 + k, minus_[k]);
            connect_plane(s_, plans_, s_.connection_phase_minus, minus_[k]);
            gather(k, plus_[k]);
            connect_plane(s_, plans_, s_.connection_phase_plus, plus_[k]);
        }
    }

    // The block that a shift by `shift` puts at (ij, t): source theta t - shift.
    const Complex* block(std::size_t ij, std::size_t t, std::ptrdiff_t shift) const {
        const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(t) - shift;
        const auto n = static_cast<std::ptrdiff_t>(d_.n_theta);
        if (j < 0) return minus_[j + 2].data() + ij * d_.block;
        if (j >= n) return plus_[j - n].data() + ij * d_.block;
        return f_s_ + d_.at(ij, static_cast<std::size_t>(j));
    }

private:
    void gather(std::size_t t, std::vector<Complex>& plane) const {
        plane.resize(d_.planes * d_.block);
        for (std::size_t ij = 0; ij < d_.planes; ++ij) {
            const Complex* from = f_s_ + d_.at(ij, t);
            std::copy(from, from + d_.block, plane.data() + ij * d_.block);
        }
    }

    const NonlinearGkSolver& s_;
    const Dims& d_;
    const ConnectionPlans& plans_;
    const Complex* f_s_ = nullptr;
    std::vector<Complex> minus_[2];
    std::vector<Complex> plus_[2];
};

double speed_scale(const NonlinearGkSolver& s, std::size_t species) {
    return species == 1 && !s.config.unscaled_electron_streaming ? s.vte_ratio : 1.0;
}

// ---- Sugama-type collisions ---------------------------------------------------------------------

// C of one (kx, ky, theta) block: the test-particle diffusion in v_par, then the correction that
// removes its density, parallel momentum and energy moments.
void sugama_block(const NonlinearGkSolver& s, const RhsTables& tb, const Dims& d, const Complex* f,
                  Complex* c) {
    const std::size_t nv = d.n_vpar;
    const std::size_t nm = d.n_mu;
    const double dv2 = s.dv * s.dv;
    const double w = s.dmu * s.dv;
    for (std::size_t k = 0; k < d.block; ++k) c[k] = Complex(0.0, 0.0);
    for (std::size_t v = 1; v + 1 < nv; ++v)
        for (std::size_t m = 0; m < nm; ++m) {
            const std::size_t k = v * nm + m;
            const Complex second = plus(minus(f[k + nm], scaled(f[k], 2.0)), f[k - nm]);
            c[k] = scaled(Complex(second.real() / dv2, second.imag() / dv2), tb.sugama_nu[k]);
        }
    Complex m0(0.0, 0.0), m1(0.0, 0.0), m2(0.0, 0.0);
    for (std::size_t v = 0; v < nv; ++v)
        for (std::size_t m = 0; m < nm; ++m) {
            const std::size_t k = v * nm + m;
            const Complex tw = scaled(c[k], w);
            m0 = plus(m0, tw);
            m1 = plus(m1, scaled(tw, s.v_par[v]));
            m2 = plus(m2, scaled(tw, tb.energy[k]));
        }
    const double* inv = tb.sugama_inverse.data();
    auto combine = [&](double a, double b, double e) {
        return plus(plus(scaled(m0, a), scaled(m1, b)), scaled(m2, e));
    };
    const Complex c0 = combine(inv[0], inv[1], inv[2]);
    const Complex c1 = combine(inv[1], inv[3], inv[4]);
    const Complex c2 = combine(inv[2], inv[4], inv[5]);
    for (std::size_t v = 0; v < nv; ++v)
        for (std::size_t m = 0; m < nm; ++m) {
            const std::size_t k = v * nm + m;
            const Complex fit = plus(scaled(c2, tb.energy[k]), plus(scaled(c1, s.v_par[v]), c0));
            c[k] = minus(c[k], scaled(fit, tb.f_maxwell[k]));
        }
}

// ---- gradient drive
// -------------------------------------------------------------------------------

enum class Drive { None, Ion, Electron };

Drive drive_of(const NonlinearGkSolver& s, std::size_t species) {
    if (species == 0) return Drive::Ion;
    if (species == 1 && s.config.kinetic_electrons) return Drive::Electron;
    return Drive::None;
}

// G at one point of a species with a drive: chi = phi (- v_par a_par when electromagnetic).
inline Complex drive_at(const NonlinearGkSolver& s, const RhsTables& tb, Drive drive, Complex chi,
                        const Complex* a_par, double ky, std::size_t v, std::size_t k) {
    if (a_par != nullptr) chi = minus(chi, scaled(*a_par, s.v_par[v]));
    const double a = drive == Drive::Ion ? (ky * s.config.rln) * tb.drive_ion[k]
                                         : ((-ky) * s.config.rln) * tb.drive_electron[k];
    return drive_point(chi, a, tb.f_maxwell[k]);
}

const Complex* a_par_of(const NonlinearGkSolver& s, const std::optional<std::vector<Complex>>& a) {
    return s.config.electromagnetic && a.has_value() ? a->data() : nullptr;
}

// ---- one block of a species
// ----------------------------------------------------------------------

// What the combination of one species reads besides its distribution.
struct SpeciesTerms {
    Drive drive;
    const Complex* a_par;  // null unless electromagnetic with an A_par
    double speed;          // streaming scale
};

SpeciesTerms species_terms(const NonlinearGkSolver& s, std::size_t species,
                           std::span<const Complex> a_par) {
    const Complex* a = s.config.electromagnetic && !a_par.empty() ? a_par.data() : nullptr;
    return {drive_of(s, species), a, speed_scale(s, species)};
}

// The block (ij, t) of a species that is not evaluated: 0 + G - Z.
void idle_species_block(const NonlinearGkSolver& s, const RhsTables& tb, const Dims& d,
                        const SpeciesTerms& sp, const Complex* f_s, const Complex* phi,
                        std::size_t ij, std::size_t t, Complex* r_out) {
    const double ky = s.ky[ij % d.nky];
    const double zd = s.zonal_damping;
    const std::size_t at = d.at(ij, t);
    const Complex* f = f_s + at;
    const std::uint8_t* zonal = s.zonal_mask.data() + at;
    const Complex chi = phi[ij * d.n_theta + t];
    const Complex* a_point = sp.a_par == nullptr ? nullptr : sp.a_par + ij * d.n_theta + t;
    for (std::size_t k = 0; k < d.block; ++k) {
        const Complex g = sp.drive == Drive::None
                              ? Complex(0.0, 0.0)
                              : drive_at(s, tb, sp.drive, chi, a_point, ky, k / d.n_mu, k);
        Complex r = plus(Complex(0.0, 0.0), g);
        if (zonal[k]) r = minus(r, scaled(f[k], zd));
        r_out[k] = r;
    }
}

// Element pairs of an evaluated block, two complex values per group of four lanes (re, im, re,
// im): each lane does the scalar point functions' operations in their order, so the values are
// those of the scalar loop below bit for bit. Tables per element: w = v_par gradpar, omega_d, the
// drive table (null without drive) and the Maxwellian; c the Sugama values or null.
struct PairInputs {
    const Complex *f, *n, *y2, *y1, *z1, *z2, *c;
    const std::uint8_t* zonal;
    const double *w, *omega, *drive, *maxwell;
    Complex chi;
    double ky, ky_rln, d12, speed, krook, hyper, zd;
    bool collisions;
};

[[gnu::always_inline]] inline math::Lanes pair_at(const Complex* p, std::size_t k) {
    return math::load_lanes(reinterpret_cast<const double*>(p + k));
}

// (p[k], p[k], p[k + 1], p[k + 1]): one table value per complex element of a pair.
[[gnu::always_inline]] inline math::Lanes doubled(const double* p, std::size_t k) {
    using Pair = double __attribute__((vector_size(16)));
    Pair two;
    std::memcpy(&two, p + k, sizeof two);
    return __builtin_shufflevector(two, two, 0, 0, 1, 1);
}

ROZUDE_LANE_KERNEL void evaluated_pairs(const PairInputs& given, std::size_t pairs,
                                        Complex* r_out) {
    const PairInputs in = given;  // a local copy: the stores below cannot change it
    using math::Lanes;
    using math::splat;
    const Lanes zero = splat(0.0), eight = splat(8.0);
    const Lanes d12 = splat(in.d12), speed = splat(in.speed), ky = splat(in.ky);
    const Lanes krook = splat(in.krook), hyper = splat(in.hyper), zd = splat(in.zd);
    const double im_chi = in.chi.imag(), re_chi = in.chi.real();
    const Lanes chi_swapped{im_chi, re_chi, im_chi, re_chi};
    for (std::size_t p = 0; p < pairs; ++p) {
        const std::size_t k = 2 * p;
        const Lanes f = pair_at(in.f, k);
        Lanes r = in.n != nullptr ? zero - pair_at(in.n, k) : zero;
        // streaming: ((((8 Y1 - Y2) - 8 Z1) + Z2) w) / d12, times the speed scale
        const Lanes st =
            (((((eight * pair_at(in.y1, k) - pair_at(in.y2, k)) - eight * pair_at(in.z1, k)) +
               pair_at(in.z2, k)) *
              doubled(in.w, k)) /
             d12) *
            speed;
        r = r - st;
        // drift: (-(ko Im f), ko Re f) with ko = ky omega_d
        const Lanes product =
            (ky * doubled(in.omega, k)) * __builtin_shufflevector(f, f, 1, 0, 3, 2);
        const Lanes negated = -product;
        r = r - __builtin_shufflevector(negated, product, 0, 5, 2, 7);
        if (in.collisions) r = r + (in.c != nullptr ? pair_at(in.c, k) : f * krook);
        r = r + f * hyper;
        if (in.drive == nullptr) {
            r = r + zero;
        } else {
            // ((a Im chi) F, ((-a) Re chi) F) with a = (±ky rln) table
            const Lanes a_both = splat(in.ky_rln) * doubled(in.drive, k);
            const Lanes a = __builtin_shufflevector(a_both, -a_both, 0, 5, 2, 7);  // (a, -a, ...)
            r = r + (a * chi_swapped) * doubled(in.maxwell, k);
        }
        if (in.zonal[k] | in.zonal[k + 1]) {
            const Lanes damped = r - f * zd;
            const math::LaneMask keep{in.zonal[k] ? -1L : 0L, in.zonal[k] ? -1L : 0L,
                                      in.zonal[k + 1] ? -1L : 0L, in.zonal[k + 1] ? -1L : 0L};
            r = keep ? damped : r;
        }
        math::store_lanes(reinterpret_cast<double*>(r_out + k), r);
    }
}

// The block (ij, t) of an evaluated species: ((((0 - N) - S) - D) + C) + H, then + G and - Z. `n`
// is N's block, or null when the configuration is linear; c_block the Sugama scratch (empty for
// the Krook operator); w the streaming factors v_par gradpar of this theta, per element. Without
// an A_par the element pairs go through the lanes; the scalar loop forms the rest.
void evaluated_block(const NonlinearGkSolver& s, const RhsTables& tb, const Dims& d,
                     const SpeciesTerms& sp, const ThetaSources& sources, const Complex* f_s,
                     const Complex* phi, const Complex* n, std::size_t ij, std::size_t t,
                     const double* w, std::span<Complex> c_block, Complex* r_out) {
    const bool collisions = s.config.collisions;
    const double ky = s.ky[ij % d.nky];
    const double zd = s.zonal_damping;
    const double d12 = s.dtheta * 12.0;
    const std::size_t at = d.at(ij, t);
    const Complex* f = f_s + at;
    const std::uint8_t* zonal = s.zonal_mask.data() + at;
    const Complex chi = phi[ij * d.n_theta + t];
    const Complex* a_point = sp.a_par == nullptr ? nullptr : sp.a_par + ij * d.n_theta + t;
    const Complex* y2 = sources.block(ij, t, -2);
    const Complex* y1 = sources.block(ij, t, -1);
    const Complex* z1 = sources.block(ij, t, 1);
    const Complex* z2 = sources.block(ij, t, 2);
    if (!c_block.empty()) sugama_block(s, tb, d, f, c_block.data());
    const double krook = tb.krook[ij];
    const double hyper = tb.hyper[ij];
    const double* omega = tb.omega_d.data() + t * d.block;
    std::size_t first = 0;
    if (a_point == nullptr) {
        const bool ion = sp.drive == Drive::Ion;
        const PairInputs in{f,
                            n,
                            y2,
                            y1,
                            z1,
                            z2,
                            c_block.empty() ? nullptr : c_block.data(),
                            zonal,
                            w,
                            omega,
                            sp.drive == Drive::None ? nullptr
                            : ion                   ? tb.drive_ion.data()
                                                    : tb.drive_electron.data(),
                            tb.f_maxwell.data(),
                            chi,
                            ky,
                            ion ? ky * s.config.rln : (-ky) * s.config.rln,
                            d12,
                            sp.speed,
                            krook,
                            hyper,
                            zd,
                            collisions};
        evaluated_pairs(in, d.block / 2, r_out);
        first = d.block / 2 * 2;
    }
    for (std::size_t k = first; k < d.block; ++k) {
        const std::size_t v = k / d.n_mu;
        Complex r = n != nullptr ? minus(Complex(0.0, 0.0), n[k]) : Complex(0.0, 0.0);
        r = minus(r, streaming_point(y2[k], y1[k], z1[k], z2[k], w[k], d12, sp.speed));
        r = minus(r, drift_point(f[k], ky * omega[k]));
        if (collisions) r = plus(r, c_block.empty() ? scaled(f[k], krook) : c_block[k]);
        r = plus(r, scaled(f[k], hyper));
        r = plus(r, sp.drive == Drive::None ? Complex(0.0, 0.0)
                                            : drive_at(s, tb, sp.drive, chi, a_point, ky, v, k));
        if (zonal[k]) r = minus(r, scaled(f[k], zd));
        r_out[k] = r;
    }
}

bool evaluated_species(const NonlinearGkSolver& s, std::size_t species) {
    return !(species == 1 && !s.config.kinetic_electrons);
}

void require_state(const NonlinearGkSolver& s, const GkState& state, std::size_t result_size) {
    if (state.f.size() != s.state_size() || result_size != s.state_size())
        throw std::invalid_argument("gyrokinetic distribution of the wrong size");
    require_field(s, state.phi);
    if (state.a_par.has_value()) require_field(s, *state.a_par);
    if (s.config.n_theta < 3) throw std::invalid_argument("streaming needs three theta points");
    if (s.config.kinetic_electrons && s.config.n_species < 2)
        throw std::invalid_argument("kinetic electrons need a second species");
}

}  // namespace

// ---- tables
// ---------------------------------------------------------------------------------------

RhsTables::RhsTables(const NonlinearGkSolver& s) {
    const GkConfig& c = s.config;
    const std::size_t nv = c.n_vpar;
    const std::size_t nm = c.n_mu;
    omega_d.resize(c.n_theta * nv * nm);
    for (std::size_t t = 0; t < c.n_theta; ++t)
        for (std::size_t v = 0; v < nv; ++v)
            for (std::size_t m = 0; m < nm; ++m)
                omega_d[(t * nv + v) * nm + m] = drift_frequency(
                    s.curvature_drift[t], s.grad_b_drift[t], s.bmag_norm[t], s.v_par[v], s.mu[m]);

    const double eta_i = c.rln > 0.0 ? c.rlt_i / std::fmax(c.rln, 0.1) : 0.0;
    const double eta_e = c.rln > 0.0 ? c.rlt_e / std::fmax(c.rln, 0.1) : 0.0;
    energy.resize(nv * nm);
    f_maxwell.resize(nv * nm);
    drive_ion.resize(nv * nm);
    drive_electron.resize(nv * nm);
    for (std::size_t v = 0; v < nv; ++v)
        for (std::size_t m = 0; m < nm; ++m) {
            const std::size_t k = v * nm + m;
            const double e = s.mu[m] + (s.v_par[v] * s.v_par[v]) * 0.5;
            const double shifted = e + (-1.5);
            energy[k] = e;
            f_maxwell[k] = maxwellian(e);
            drive_ion[k] = shifted * eta_i + 1.0;
            drive_electron[k] = shifted * eta_e + 1.0;
        }

    const double minus_nu = -c.collision_freq;
    const double exponent = static_cast<double>(static_cast<std::int32_t>(c.hyper_order / 2));
    krook.resize(s.kperp2.size());
    hyper.resize(s.kperp2.size());
    for (std::size_t ij = 0; ij < s.kperp2.size(); ++ij) {
        krook[ij] = s.kperp2[ij] * minus_nu;
        hyper[ij] = std::pow(s.kperp2[ij], exponent) * (-c.hyper_coeff);
    }

    sugama = c.collision_model == "sugama";
    if (!sugama) return;
    sugama_nu.resize(nv * nm);
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s11 = 0.0, s12 = 0.0, s22 = 0.0;
    const double w = s.dmu * s.dv;
    for (std::size_t v = 0; v < nv; ++v)
        for (std::size_t m = 0; m < nm; ++m) {
            const std::size_t k = v * nm + m;
            const double vp = s.v_par[v];
            const double vp2 = vp * vp;
            const double mu2 = s.mu[m] + s.mu[m];
            const double vsq = vp2 + mu2;
            sugama_nu[k] =
                (mu2 / std::fmax(vsq, 0.01)) *
                (std::fmin(1.0 / std::pow(std::fmax(vsq, 0.1), 1.5), 10.0) * c.collision_freq);
            const double e = energy[k];
            const double f = f_maxwell[k];
            s0 += f * w;
            s1 += (vp * f) * w;
            s2 += (e * f) * w;
            s11 += (vp2 * f) * w;
            s12 += ((vp * e) * f) * w;
            s22 += ((e * e) * f) * w;
        }
    auto determinant = [&] {
        return ((s11 * s22 - s12 * s12) * s0 - (s1 * s22 - s2 * s12) * s1) +
               s2 * (s12 * s1 - s11 * s2);
    };
    double det = determinant();
    if (det == 0.0) {
        s0 += 1e-14;
        s11 += 1e-14;
        s22 += 1e-14;
        det = determinant();
        if (det == 0.0)
            throw std::logic_error("Sugama moment matrix is singular after regularisation");
    }
    sugama_inverse = {(s11 * s22 - s12 * s12) / det, (s2 * s12 - s1 * s22) / det,
                      (s12 * s1 - s11 * s2) / det,   (s22 * s0 - s2 * s2) / det,
                      (s1 * s2 - s0 * s12) / det,    (s11 * s0 - s1 * s1) / det};
}

// ---- the right-hand side ------------------------------------------------------------------------

// Theta planes whose bracket is formed before their blocks are combined.
constexpr std::size_t kThetaRun = 8;

struct GkRhsEvaluator::Work {
    Dims d;
    RhsTables tables;
    ConnectionPlans plans;
    std::optional<ExbWork> exb;
    std::vector<Complex> n_run;    // N of a run of theta planes, (kx-ky pair, theta, n_vpar n_mu)
    std::vector<Complex> values;   // the block being formed
    std::vector<Complex> c_block;  // Sugama scratch
    std::vector<double> stream_w;  // v_par gradpar of the current theta, per element of a block
    ThetaSources sources;
    explicit Work(const NonlinearGkSolver& s)
        : d(s), tables(s), plans(s), values(d.block),
          c_block(tables.sugama && s.config.collisions ? d.block : 0),
          stream_w(kThetaRun * d.block), sources(s, d, plans) {
        if (s.config.nonlinear) {
            exb.emplace(d);
            n_run.resize(d.planes * kThetaRun * d.block);
        }
    }
};

GkRhsEvaluator::GkRhsEvaluator(const NonlinearGkSolver& solver)
    : solver_(solver), work_(std::make_unique<Work>(solver)) {}

GkRhsEvaluator::~GkRhsEvaluator() = default;

bool GkRhsEvaluator::idle_block(std::size_t species, std::size_t pair) const {
    return !evaluated_species(solver_, species) && drive_of(solver_, species) == Drive::None &&
           !(std::fabs(solver_.ky[pair % work_->d.nky]) < 1e-10);
}

void GkRhsEvaluator::run(std::span<const Complex> f, std::span<const Complex> phi,
                         std::span<const Complex> a_par, bool every_block, RhsBlockSink& sink) {
    const NonlinearGkSolver& s = solver_;
    if (f.size() != s.state_size())
        throw std::invalid_argument("gyrokinetic distribution of the wrong size");
    require_field(s, phi);
    if (!a_par.empty()) require_field(s, a_par);
    if (s.config.n_theta < 3) throw std::invalid_argument("streaming needs three theta points");
    if (s.config.kinetic_electrons && s.config.n_species < 2)
        throw std::invalid_argument("kinetic electrons need a second species");
    Work& w = *work_;
    const Dims& d = w.d;
    for (std::size_t species = 0; species < s.config.n_species; ++species) {
        const Complex* f_s = f.data() + species * d.species;
        const std::size_t base = species * d.species;
        const SpeciesTerms terms = species_terms(s, species, a_par);
        if (!evaluated_species(s, species)) {
            for (std::size_t ij = 0; ij < d.planes; ++ij) {
                if (!every_block && idle_block(species, ij)) continue;
                for (std::size_t t = 0; t < d.n_theta; ++t) {
                    idle_species_block(s, w.tables, d, terms, f_s, phi.data(), ij, t,
                                       w.values.data());
                    sink.take(base + d.at(ij, t), w.values.data());
                }
            }
            continue;
        }
        ThetaSources& sources = w.sources;
        sources.load(f_s);
        // N for a run of theta planes, then the blocks pair by pair along the run: each pair's
        // blocks of the run lie side by side in every array, a stretch long enough for the
        // hardware to stream, where plane by plane they would be 2 KiB pieces far apart.
        for (std::size_t t0 = 0; t0 < d.n_theta; t0 += kThetaRun) {
            const std::size_t run = std::min(kThetaRun, d.n_theta - t0);
            if (w.exb)
                for (std::size_t t = t0; t < t0 + run; ++t)
                    exb_plane(s, d, f_s, phi.data(), t, w.n_run.data() + (t - t0) * d.block,
                              kThetaRun * d.block, *w.exb);
            for (std::size_t t = t0; t < t0 + run; ++t)
                for (std::size_t k = 0; k < d.block; ++k)
                    w.stream_w[(t - t0) * d.block + k] = s.v_par[k / d.n_mu] * s.gradpar[t];
            for (std::size_t ij = 0; ij < d.planes; ++ij)
                for (std::size_t t = t0; t < t0 + run; ++t) {
                    const Complex* n =
                        w.exb ? w.n_run.data() + (ij * kThetaRun + (t - t0)) * d.block : nullptr;
                    evaluated_block(s, w.tables, d, terms, sources, f_s, phi.data(), n, ij, t,
                                    w.stream_w.data() + (t - t0) * d.block, w.c_block,
                                    w.values.data());
                    sink.take(base + d.at(ij, t), w.values.data());
                }
        }
    }
}

namespace {

// Copies every block into an array of the state layout.
class CopySink final : public RhsBlockSink {
public:
    CopySink(Complex* out, std::size_t block) : out_(out), block_(block) {}
    void take(std::size_t offset, const Complex* values) override {
        std::copy(values, values + block_, out_ + offset);
    }

private:
    Complex* out_;
    std::size_t block_;
};

}  // namespace

void gk_rhs_into(const NonlinearGkSolver& solver, const GkState& state, std::span<Complex> result) {
    require_state(solver, state, result.size());
    GkRhsEvaluator evaluator(solver);
    CopySink sink(result.data(), Dims(solver).block);
    const std::span<const Complex> a_par = state.a_par.has_value()
                                               ? std::span<const Complex>(*state.a_par)
                                               : std::span<const Complex>();
    evaluator.run(state.f, state.phi, a_par, true, sink);
}

std::vector<Complex> gk_rhs(const NonlinearGkSolver& solver, const GkState& state) {
    std::vector<Complex> result(solver.state_size());
    gk_rhs_into(solver, state, result);
    return result;
}

// ---- the terms one by one
// -------------------------------------------------------------------------

std::vector<Complex> gk_exb_nonlinearity(const NonlinearGkSolver& solver,
                                         std::span<const Complex> f_s,
                                         std::span<const Complex> phi) {
    require_species(solver, f_s);
    require_field(solver, phi);
    const Dims d(solver);
    ExbWork work(d);
    std::vector<Complex> n(d.species);
    for (std::size_t t = 0; t < d.n_theta; ++t)
        exb_plane(solver, d, f_s.data(), phi.data(), t, n.data() + t * d.block, d.n_theta * d.block,
                  work);
    return n;
}

std::vector<Complex> gk_parallel_streaming(const NonlinearGkSolver& solver,
                                           std::span<const Complex> f_s, std::size_t species) {
    require_species(solver, f_s);
    const Dims d(solver);
    const ConnectionPlans plans(solver);
    ThetaSources sources(solver, d, plans);
    sources.load(f_s.data());
    const double d12 = solver.dtheta * 12.0;
    const double speed = speed_scale(solver, species);
    std::vector<Complex> out(d.species);
    for (std::size_t ij = 0; ij < d.planes; ++ij)
        for (std::size_t t = 0; t < d.n_theta; ++t) {
            const Complex* y2 = sources.block(ij, t, -2);
            const Complex* y1 = sources.block(ij, t, -1);
            const Complex* z1 = sources.block(ij, t, 1);
            const Complex* z2 = sources.block(ij, t, 2);
            for (std::size_t k = 0; k < d.block; ++k) {
                const double w = solver.v_par[k / d.n_mu] * solver.gradpar[t];
                out[d.at(ij, t) + k] = streaming_point(y2[k], y1[k], z1[k], z2[k], w, d12, speed);
            }
        }
    return out;
}

std::vector<Complex> gk_magnetic_drift(const NonlinearGkSolver& solver,
                                       std::span<const Complex> f_s) {
    require_species(solver, f_s);
    const Dims d(solver);
    const RhsTables tables(solver);
    std::vector<Complex> out(d.species);
    for (std::size_t ij = 0; ij < d.planes; ++ij)
        for (std::size_t t = 0; t < d.n_theta; ++t)
            for (std::size_t k = 0; k < d.block; ++k) {
                const std::size_t at = d.at(ij, t) + k;
                out[at] =
                    drift_point(f_s[at], solver.ky[ij % d.nky] * tables.omega_d[t * d.block + k]);
            }
    return out;
}

std::vector<Complex> gk_sugama_collisions(const NonlinearGkSolver& solver,
                                          std::span<const Complex> f_s) {
    require_species(solver, f_s);
    const Dims d(solver);
    NonlinearGkSolver sugama = solver;
    sugama.config.collision_model = "sugama";
    const RhsTables tables(sugama);
    std::vector<Complex> out(d.species);
    for (std::size_t ij = 0; ij < d.planes; ++ij)
        for (std::size_t t = 0; t < d.n_theta; ++t)
            sugama_block(solver, tables, d, f_s.data() + d.at(ij, t), out.data() + d.at(ij, t));
    return out;
}

namespace {

// f scaled by a factor per (kx, ky) plane, the form of the Krook and hyperdiffusion terms; the
// factor table is picked from the solver's tables.
std::vector<Complex> scaled_per_plane(const NonlinearGkSolver& solver, std::span<const Complex> f_s,
                                      const std::vector<double> RhsTables::*factor) {
    require_species(solver, f_s);
    const Dims d(solver);
    const RhsTables tables(solver);
    const std::vector<double>& per_plane = tables.*factor;
    std::vector<Complex> out(d.species);
    for (std::size_t k = 0; k < d.species; ++k)
        out[k] = scaled(f_s[k], per_plane[k / (d.n_theta * d.block)]);
    return out;
}

}  // namespace

std::vector<Complex> gk_collision_term(const NonlinearGkSolver& solver,
                                       std::span<const Complex> f_s) {
    if (solver.config.collision_model == "sugama") return gk_sugama_collisions(solver, f_s);
    return scaled_per_plane(solver, f_s, &RhsTables::krook);
}

std::vector<Complex> gk_hyperdiffusion(const NonlinearGkSolver& solver,
                                       std::span<const Complex> f_s) {
    return scaled_per_plane(solver, f_s, &RhsTables::hyper);
}

std::vector<Complex> gk_gradient_drive(const NonlinearGkSolver& solver,
                                       std::span<const Complex> phi,
                                       const std::optional<std::vector<Complex>>& a_par) {
    require_field(solver, phi);
    if (a_par.has_value()) require_field(solver, *a_par);
    if (solver.config.kinetic_electrons && solver.config.n_species < 2)
        throw std::logic_error("kinetic electrons need a second species");
    const Dims d(solver);
    const RhsTables tables(solver);
    const Complex* a = a_par_of(solver, a_par);
    std::vector<Complex> g(solver.state_size());
    for (std::size_t species = 0; species < solver.config.n_species; ++species) {
        const Drive drive = drive_of(solver, species);
        if (drive == Drive::None) continue;
        Complex* out = g.data() + species * d.species;
        for (std::size_t ij = 0; ij < d.planes; ++ij)
            for (std::size_t t = 0; t < d.n_theta; ++t) {
                const std::size_t p = ij * d.n_theta + t;
                for (std::size_t k = 0; k < d.block; ++k)
                    out[d.at(ij, t) + k] =
                        drive_at(solver, tables, drive, phi[p], a == nullptr ? nullptr : a + p,
                                 solver.ky[ij % d.nky], k / d.n_mu, k);
            }
    }
    return g;
}

void gk_zonal_damping(const NonlinearGkSolver& solver, std::span<const Complex> f,
                      std::span<Complex> result) {
    if (f.size() != solver.state_size() || result.size() != solver.state_size())
        throw std::invalid_argument("gyrokinetic distribution of the wrong size");
    const std::size_t per_species = solver.species_size();
    for (std::size_t k = 0; k < f.size(); ++k)
        if (solver.zonal_mask[k % per_species])
            result[k] = minus(result[k], scaled(f[k], solver.zonal_damping));
}

}  // namespace rozude::physics::gk
