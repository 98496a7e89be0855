// The terms of the gyrokinetic right-hand side one by one, each a whole array of its own: the same
// point functions as the fused evaluation, looped over a species or the state.
#include "rozude/physics/gk_nonlinear/term_by_term.hpp"

#include <stdexcept>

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

// One species' slice, of a configuration that the right-hand side can run.
void require_species(const NonlinearGkSolver& s, std::span<const Complex> f_s) {
    // The slice must hold exactly one species' values; the length is checked first, so a wrong
    // size is reported before the configuration is checked.
    if (f_s.size() != s.species_size())
        throw std::invalid_argument("species array of the wrong size");
    require_accepted(check_gk_configuration(s));
}

void require_field(const NonlinearGkSolver& s, std::span<const Complex> field) {
    // Checks one field array, phi or a_par, with check_gk_field; the species size plays no part in
    // this check.
    require_accepted(check_gk_field(s, field));
}

const Complex* a_par_of(const NonlinearGkSolver& s, const std::optional<std::vector<Complex>>& a) {
    // Null unless the configuration is electromagnetic and a_par is present, so drive_at gets no
    // magnetic part in either of the other cases.
    return s.config.electromagnetic && a.has_value() ? a->data() : nullptr;
}

}  // namespace

std::vector<Complex> gk_exb_nonlinearity(const NonlinearGkSolver& solver,
                                         std::span<const Complex> f_s,
                                         std::span<const Complex> phi) {
    require_species(solver, f_s);
    require_field(solver, phi);
    const Dims d(solver);
    // One scratch area, reused for every theta plane of the loop below.
    ExbWork work(d);
    std::vector<Complex> n(d.species);
    // Plane t writes from offset t * block with stride n_theta * block, the step from one (kx, ky)
    // plane to the next at the same theta.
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
    // Fills the theta neighbours, including those connected across the ends, before any block()
    // lookup below.
    sources.load(f_s.data());
    // Twelve times the theta spacing, the denominator of the fourth-order stencil.
    const double d12 = solver.dtheta * 12.0;
    const double speed = speed_scale(solver, species);
    std::vector<Complex> out(d.species);
    for (std::size_t ij = 0; ij < d.planes; ++ij)
        for (std::size_t t = 0; t < d.n_theta; ++t) {
            // The blocks two and one steps back and one and two steps ahead, passed in the order
            // streaming_point takes them.
            const Complex* y2 = sources.block(ij, t, -2);
            const Complex* y1 = sources.block(ij, t, -1);
            const Complex* z1 = sources.block(ij, t, 1);
            const Complex* z2 = sources.block(ij, t, 2);
            for (std::size_t k = 0; k < d.block; ++k) {
                // Within a block mu runs fastest, so k / n_mu is the v_par index: with n_mu = 4, k
                // = 9 is v_par index 2, mu index 1.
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
                // ky is picked by ij % nky, and omega_d depends only on theta and (v_par, mu), not
                // on kx or ky.
                out[at] =
                    drift_point(f_s[at], solver.ky[ij % d.nky] * tables.omega_d[t * d.block + k]);
            }
    return out;
}

std::vector<Complex> gk_sugama_collisions(const NonlinearGkSolver& solver,
                                          std::span<const Complex> f_s) {
    require_species(solver, f_s);
    const Dims d(solver);
    // A copy with the model forced to "sugama", so the tables are built for that operator whatever
    // the configured model; the unmodified solver still goes to sugama_block.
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
    // The member pointer selects the table, krook or hyper, that the caller asked for.
    const std::vector<double>& per_plane = tables.*factor;
    std::vector<Complex> out(d.species);
    for (std::size_t k = 0; k < d.species; ++k)
        out[k] = scaled(f_s[k], per_plane[k / (d.n_theta * d.block)]);
    return out;
}

}  // namespace

std::vector<Complex> gk_collision_term(const NonlinearGkSolver& solver,
                                       std::span<const Complex> f_s) {
    // Only an exact match of "sugama" selects that operator; any other name gets the Krook form.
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
    // a_par is checked only when it is present.
    if (a_par.has_value()) require_field(solver, *a_par);
    // No species slice is passed here, so the configuration is checked directly.
    require_accepted(check_gk_configuration(solver));
    const Dims d(solver);
    const RhsTables tables(solver);
    const Complex* a = a_par_of(solver, a_par);
    // Zero-initialised at state size, so species skipped as Drive::None stay zero.
    std::vector<Complex> g(solver.state_size());
    for (std::size_t species = 0; species < solver.config.n_species; ++species) {
        const Drive drive = drive_of(solver, species);
        if (drive == Drive::None) continue;
        Complex* out = g.data() + species * d.species;
        for (std::size_t ij = 0; ij < d.planes; ++ij)
            for (std::size_t t = 0; t < d.n_theta; ++t) {
                // Fields hold one value per (kx, ky, theta), which every (v_par, mu) point of that
                // block shares.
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
    // Both arrays are checked as whole distributions, every species included.
    require_accepted(check_gk_distribution(solver, f));
    require_accepted(check_gk_distribution(solver, result));
    const std::size_t per_species = solver.species_size();
    // k % per_species maps every species onto the same zonal mask.
    for (std::size_t k = 0; k < f.size(); ++k)
        if (solver.zonal_mask[k % per_species])
            result[k] = minus(result[k], scaled(f[k], solver.zonal_damping));
}

}  // namespace rozude::physics::gk
