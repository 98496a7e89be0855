// The fused gyrokinetic right-hand side: per run of theta planes the E x B term, then each (kx, ky,
// theta) block formed whole from the point functions in the combination order and handed on.
#include "rozude/physics/gk_nonlinear/rhs.hpp"

#include <algorithm>
#include <cmath>

#include "rozude/base/memory.hpp"
#include "rozude/math/lanes.hpp"
#include "rozude/physics/gk_nonlinear/collisions.hpp"
#include "rozude/physics/gk_nonlinear/drive.hpp"
#include "rozude/physics/gk_nonlinear/exb_term.hpp"
#include "rozude/physics/gk_nonlinear/layout.hpp"
#include "rozude/physics/gk_nonlinear/state_check.hpp"
#include "rozude/physics/gk_nonlinear/streaming.hpp"
#include "rozude/physics/gk_nonlinear/tables.hpp"
#include "rozude/physics/gk_nonlinear/terms.hpp"

namespace rozude::physics::gk {

namespace {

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
    const math::NarrowLanes two = math::load_lanes<math::NarrowLanes>(p + k);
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

}  // namespace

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

// N of a run of planes and the E x B buffers (the nonlinear term only), the four end planes of the
// streaming stencil, the block being formed, its Sugama scratch and the streaming weights.
std::uint64_t GkRhsEvaluator::work_bytes(const NonlinearGkSolver& solver) {
    const Dims d(solver);
    const std::uint64_t nonlinear =
        solver.config.nonlinear
            ? add_bytes(bytes_of<Complex>(d.planes * kThetaRun * d.block), ExbWork::bytes(d))
            : 0;
    const std::uint64_t complex_values = 4 * d.planes * d.block + 2 * d.block;
    return add_bytes(add_bytes(nonlinear, bytes_of<Complex>(complex_values)),
                     bytes_of<double>(kThetaRun * d.block));
}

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
    const std::span<const Complex> a_par = state.a_par.has_value()
                                               ? std::span<const Complex>(*state.a_par)
                                               : std::span<const Complex>();
    require_accepted(check_gk_state(solver, state.f, state.phi, a_par));
    require_accepted(check_gk_distribution(solver, result));
    GkRhsEvaluator evaluator(solver);
    CopySink sink(result.data(), Dims(solver).block);
    evaluator.run(state.f, state.phi, a_par, true, sink);
}

std::vector<Complex> gk_rhs(const NonlinearGkSolver& solver, const GkState& state) {
    std::vector<Complex> result(solver.state_size());
    gk_rhs_into(solver, state, result);
    return result;
}

}  // namespace rozude::physics::gk
