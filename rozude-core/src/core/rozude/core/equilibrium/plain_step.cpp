// The plain inner step of the equilibrium iteration on row-major arrays: source update and
// particle-current blend, SOR or multigrid inner solve, Dirichlet ring, relaxation.
#include "rozude/core/equilibrium/plain_step.hpp"

#include <cmath>
#include <cstdint>

#include "rozude/core/equilibrium/current_blend.hpp"
#include "rozude/core/equilibrium/kernel_sor.hpp"
#include "rozude/core/equilibrium/source_term.hpp"
#include "rozude/math/multigrid.hpp"
#include "rozude/math/sor.hpp"

namespace rozude::core {

namespace {

// Sweeps, factors and cycles of the profile-mode inner solves; none of them is configurable.
constexpr int kProfileSweeps = 50;
constexpr double kProfileOmega = 1.8;
constexpr std::uint64_t kProfileCycles = 50;
constexpr double kProfileTolerance = 1e-8;

}  // namespace

void profile_sor_sweeps(std::vector<double>& psi, const std::vector<double>& rhs,
                        const math::StencilGrid& view) {
    for (int s = 0; s < kProfileSweeps; ++s) {
        math::sor_red_black_sweep(math::field_of(psi, view.nz, view.nr),
                                  math::field_of(rhs, view.nz, view.nr), view, kProfileOmega);
    }
}

PlainStep::PlainStep(const StepInputs& inputs)
    : in_(inputs), candidate_(inputs.kernel.psi), rhs_(inputs.kernel.psi.size()),
      next_j_phi_(inputs.kernel.psi.size()), best_(inputs.kernel.psi),
      best_finite_(inputs.psi.finite()) {
    const bool profile_mode = in_.kernel.external_profile_mode;
    if (in_.kernel.solver_method == SolverMethod::Sor) {
        solve_ = profile_mode ? InnerSolve::ProfileSor : InnerSolve::KernelSor;
    } else {
        solve_ = profile_mode ? InnerSolve::ProfileCycles : InnerSolve::OneCycle;
    }
}

Result<XPoint> PlainStep::x_point(double z_min, const XPointRegion& region) {
    Result<XPoint> found =
        find_x_point(in_.psi, z_min, region, last_x_point_ ? &*last_x_point_ : nullptr);
    if (found) last_x_point_ = *found;
    return found;
}

Result<StepOutcome> PlainStep::run(const FluxLevels& levels) {
    if (Result<void> ok = update_current(levels); !ok) return ok.failure();
    // Inner solve on the copy; psi itself stays as it is until the relaxation.
    inner_solve();
    reset_ring();
    return relax();
}

void PlainStep::keep_best() {
    best_ = in_.kernel.psi;
    best_finite_ = in_.psi.finite();
}

void PlainStep::take_best() {
    in_.kernel.psi = best_;
    in_.psi.rewritten(best_finite_);
}

// The new current density into j_phi and its source term into rhs: from the source update,
// or, with a particle current, from the blend of the two.
Result<void> PlainStep::update_current(const FluxLevels& levels) {
    RozudeKernel& kernel = in_.kernel;
    const double i_target = kernel.config.physics.plasma_current_target;
    const bool blend = kernel.particle_current.has_value();
    Result<void> sourced = in_.sources.run(next_j_phi_, in_.psi, levels.axis, levels.boundary,
                                           i_target, blend ? nullptr : &rhs_);
    if (!sourced) return sourced;
    kernel.j_phi.swap(next_j_phi_);
    if (blend) {
        Result<std::vector<double>> blended =
            blend_particle_current(kernel.j_phi, *kernel.particle_current, kernel.grid, i_target,
                                   kernel.particle_coupling);
        if (!blended) return blended.failure();
        kernel.j_phi = std::move(blended).value();
        fill_source_term(rhs_, kernel.j_phi, kernel.grid,
                         kernel.config.physics.vacuum_permeability);
    }
    return {};
}

void PlainStep::inner_solve() {
    const math::StencilGrid& view = in_.view;
    math::Field candidate = math::field_of(candidate_, view.nz, view.nr);
    const math::ConstField source = math::field_of(rhs_, view.nz, view.nr);
    const math::MultigridConfig multigrid{};
    switch (solve_) {
    case InnerSolve::KernelSor:
        kernel_sor_sweep(candidate, source, view, in_.kernel.config.solver.sor_omega);
        break;
    case InnerSolve::ProfileSor:
        profile_sor_sweeps(candidate_, rhs_, view);
        break;
    case InnerSolve::OneCycle:
        // One cycle with tolerance 0: never reported converged, and not asked to be.
        (void)math::multigrid_solve(candidate, source, view, multigrid, 1, 0.0);
        break;
    case InnerSolve::ProfileCycles: {
        const math::MultigridResult mg = math::multigrid_solve(candidate, source, view, multigrid,
                                                               kProfileCycles, kProfileTolerance);
        if (!mg.converged) profile_sor_sweeps(candidate_, rhs_, view);
        break;
    }
    }
}

// Dirichlet boundary from the coils: rows first, then columns.
void PlainStep::reset_ring() {
    const std::size_t nz = in_.view.nz;
    const std::size_t nr = in_.view.nr;
    const std::vector<double>& vacuum = in_.vacuum;
    for (std::size_t j = 0; j < nr; ++j) {
        candidate_[j] = vacuum[j];
        candidate_[(nz - 1) * nr + j] = vacuum[(nz - 1) * nr + j];
    }
    for (std::size_t i = 0; i < nz; ++i) {
        candidate_[i * nr] = vacuum[i * nr];
        candidate_[i * nr + nr - 1] = vacuum[i * nr + nr - 1];
    }
}

// psi <- candidate w + psi (1 - w) node by node in row-major order, with the sum of the
// proposed changes |candidate - psi| in that order; the candidate becomes a copy of the new
// psi for the next inner solve.
StepOutcome PlainStep::relax() {
    std::vector<double>& psi = in_.kernel.psi;
    const double w = in_.kernel.config.solver.relaxation_factor;
    StepOutcome out;
    double change = 0.0;
    for (std::size_t n = 0; n < psi.size(); ++n) {
        const double c = candidate_[n];
        change = change + std::fabs(c - psi[n]);
        psi[n] = c * w + psi[n] * (1.0 - w);
        candidate_[n] = psi[n];
        if (!std::isfinite(c)) out.candidate_finite = false;
        if (!std::isfinite(psi[n])) out.psi_finite = false;
    }
    out.change = change;
    // A step whose candidate is not finite ends the solve, which then takes the best flux.
    if (out.candidate_finite) in_.psi.rewritten(out.psi_finite);
    out.axis = find_magnetic_axis(psi, in_.kernel.grid);
    return out;
}

std::int64_t PlainStep::work_per_node() const {
    // A multigrid cycle costs about ten sweeps; profile mode runs 50 sweeps or up to 50 cycles.
    switch (solve_) {
    case InnerSolve::KernelSor:
        return 1;
    case InnerSolve::ProfileSor:
        return 50;
    case InnerSolve::OneCycle:
        return 10;
    case InnerSolve::ProfileCycles:
        return 500;
    }
    return 1;
}

}  // namespace rozude::core
