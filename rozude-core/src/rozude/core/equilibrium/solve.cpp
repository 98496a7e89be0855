// Free-boundary Grad-Shafranov equilibrium of one kernel: validation, set-up from the vacuum
// flux and a Gaussian current, Picard iteration with an inner SOR or multigrid solve, finish.
#include "rozude/core/equilibrium/solve.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "rozude/core/equilibrium/axis.hpp"
#include "rozude/base/format.hpp"
#include "rozude/math/lanes.hpp"
#include "rozude/math/multigrid.hpp"
#include "rozude/core/profiles/pedestal.hpp"
#include "rozude/math/sor.hpp"
#include "rozude/core/equilibrium/sources.hpp"
#include "rozude/core/equilibrium/split_step.hpp"
#include "rozude/core/equilibrium/vacuum_flux.hpp"
#include "rozude/base/grid_checks.hpp"

namespace rozude::core {

namespace {

using Clock = std::chrono::steady_clock;

// Sweeps and factors of the inner solves; none of them is configurable.
constexpr int kInitialSweeps = 50;
constexpr int kProfileSweeps = 50;
constexpr double kProfileOmega = 1.8;
constexpr std::uint64_t kProfileCycles = 50;
constexpr double kProfileTolerance = 1e-8;

// A failed solve that already rewrote psi leaves psi_axis and psi_boundary of an earlier
// solve behind; the flag marks that pair as no longer describing the flux.
void mark_flux_normalisation_stale(RozudeKernel& kernel) {
    kernel.flux_normalisation_valid = false;
}

double elapsed_ms(Clock::time_point start) {
    const Clock::duration elapsed = Clock::now() - start;
    if (elapsed.count() < 0) return 0.0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) *
           1000.0;
}

// The configuration, grid and state tests, in their fixed order.
Result<void> validate_inputs(const RozudeKernel& kernel) {
    const ReactorConfig& config = kernel.config;
    const Grid& grid = kernel.grid;
    const double mu0 = config.physics.vacuum_permeability;
    if (!std::isfinite(mu0) || !(mu0 > 0.0)) {
        return config_error("physics.vacuum_permeability must be finite and > 0");
    }
    if (!std::isfinite(config.physics.plasma_current_target)) {
        return physics_error("physics.plasma_current_target must be finite");
    }
    const SolverConfig& solver = config.solver;
    if (solver.max_iterations < 1) return config_error("solver.max_iterations must be >= 1");
    if (!std::isfinite(solver.convergence_threshold) || !(solver.convergence_threshold > 0.0)) {
        return config_error("solver.convergence_threshold must be finite and > 0");
    }
    const double w = solver.relaxation_factor;
    if (!std::isfinite(w) || !(w > 0.0) || !(w <= 1.0)) {
        return config_error("solver.relaxation_factor must be finite and in (0,1], got " +
                            format_float(w));
    }
    const double omega = solver.sor_omega;
    if (!std::isfinite(omega) || !(omega >= 1.0) || !(omega < 2.0)) {
        return config_error("solver.sor_omega must be finite and in [1,2), got " +
                            format_float(omega));
    }
    if (grid.nz < 2 || grid.nr < 2) {
        return config_error("grid dimensions must be >= 2 in both axes, got nz=" +
                            std::to_string(grid.nz) + ", nr=" + std::to_string(grid.nr));
    }
    if (grid.r.size() != grid.nr || grid.z.size() != grid.nz) {
        return config_error("grid axis lengths must match metadata, got r_len=" +
                            std::to_string(grid.r.size()) + ", nr=" + std::to_string(grid.nr) +
                            ", z_len=" + std::to_string(grid.z.size()) +
                            ", nz=" + std::to_string(grid.nz));
    }
    if (!has_shape(grid.rr, grid.nz, grid.nr) || !has_shape(grid.zz, grid.nz, grid.nr)) {
        return config_error("grid mesh shape mismatch: expected " +
                            format_shape(grid.nz, grid.nr) +
                            ", rr=" + shape_text(grid.rr, grid.nz, grid.nr) +
                            ", zz=" + shape_text(grid.zz, grid.nz, grid.nr));
    }
    if (!all_finite(grid.r) || !all_finite(grid.z)) {
        return config_error("grid axes must contain only finite coordinates");
    }
    if (!all_finite(grid.rr) || !all_finite(grid.zz)) {
        return config_error("grid mesh coordinates must be finite");
    }
    if (!std::isfinite(grid.dr) || !(grid.dr > 0.0) || !std::isfinite(grid.dz) ||
        !(grid.dz > 0.0)) {
        return config_error("grid spacing must be finite and > 0, got dr=" +
                            format_float(grid.dr) + ", dz=" + format_float(grid.dz));
    }
    if (!has_shape(kernel.j_phi, grid.nz, grid.nr)) {
        return config_error("state j_phi shape mismatch: j_phi=" +
                            shape_text(kernel.j_phi, grid.nz, grid.nr) +
                            ", grid=" + format_shape(grid.nz, grid.nr));
    }
    return {};
}

// The two pedestal records of profile mode, present and valid.
struct ProfileParams {
    PedestalParams p;
    PedestalParams ff;
};

Result<ProfileParams> profile_params(const RozudeKernel& kernel) {
    if (!kernel.params_p) return unexpected(require_params_p());
    if (!kernel.params_ff) return unexpected(require_params_ff());
    if (Result<void> ok = check_pedestal_params(*kernel.params_p, "params_p"); !ok) {
        return ok.failure();
    }
    if (Result<void> ok = check_pedestal_params(*kernel.params_ff, "params_ff"); !ok) {
        return ok.failure();
    }
    return ProfileParams{*kernel.params_p, *kernel.params_ff};
}

// Outcome of one under-relaxation pass.
struct Relaxed {
    bool candidate_finite = true;  // every candidate value finite
    bool psi_finite = true;        // every relaxed value finite
    double change = 0.0;           // sum of |candidate - psi| in row-major order
    MagneticAxis axis;             // the magnetic axis of the relaxed psi
};

// psi <- candidate w + psi (1 - w) node by node in row-major order, with the sum of the
// proposed changes |candidate - psi| in that order; the candidate becomes a copy of the new
// psi for the next inner solve.
Relaxed relax(std::vector<double>& psi, std::vector<double>& candidate, double w,
              const Grid& grid) {
    Relaxed out;
    double change = 0.0;
    for (std::size_t n = 0; n < psi.size(); ++n) {
        const double c = candidate[n];
        change = change + std::fabs(c - psi[n]);
        psi[n] = c * w + psi[n] * (1.0 - w);
        candidate[n] = psi[n];
        if (!std::isfinite(c)) out.candidate_finite = false;
        if (!std::isfinite(psi[n])) out.psi_finite = false;
    }
    out.change = change;
    out.axis = find_magnetic_axis(psi, grid);
    return out;
}

// A density held before its scaling to the target current (CurrentScaling), scaled in place
// when the holder goes out of scope, so on whatever path the solve ends.
class PendingScaling {
  public:
    explicit PendingScaling(std::vector<double>& j_phi) : j_phi_(j_phi) {}
    PendingScaling(const PendingScaling&) = delete;
    PendingScaling& operator=(const PendingScaling&) = delete;
    ~PendingScaling() {
        if (!scaling_.active) return;
        for (double& v : j_phi_) v = scaling_.scaled_map ? v * scaling_.scale : 0.0;
    }
    // The density now in j_phi waits for `scaling` (none if inactive).
    void hold(const CurrentScaling& scaling) { scaling_ = scaling; }

  private:
    std::vector<double>& j_phi_;
    CurrentScaling scaling_;
};

// Initial current density: a Gaussian of unit width around (R_c, 0), scaled to the target
// current when its integral is positive.
void initial_current(std::vector<double>& j_phi, const RozudeKernel& kernel) {
    const Grid& grid = kernel.grid;
    const double r_c = (kernel.config.dimensions.R_min + kernel.config.dimensions.R_max) * 0.5;
    for (std::size_t n = 0; n < j_phi.size(); ++n) {
        const double z = grid.zz[n];
        const double dr = grid.rr[n] - r_c;
        j_phi[n] = std::exp(-0.5 * (z * z + dr * dr));
    }
    double sum = 0.0;
    for (const double v : j_phi) sum = sum + v;
    const double integral = (sum * grid.dr) * grid.dz;
    if (integral > 0.0) {
        const double scale = kernel.config.physics.plasma_current_target / integral;
        for (double& v : j_phi) v = v * scale;
    }
}

void profile_sor_sweeps(std::vector<double>& psi, const std::vector<double>& rhs,
                        const math::StencilGrid& view) {
    for (int s = 0; s < kProfileSweeps; ++s) {
        math::sor_red_black_sweep(math::field_of(psi, view.nz, view.nr),
                                  math::field_of(rhs, view.nz, view.nr), view, kProfileOmega);
    }
}

}  // namespace

std::string equilibrium_result_repr(const EquilibriumResult& result) {
    return std::string("EquilibriumResult(converged=") + (result.converged ? "true" : "false") +
           ", iters=" + std::to_string(result.iterations) +
           ", residual=" + format_exp(result.residual, 2) + ")";
}

bool flux_normalisation_current(const RozudeKernel& kernel) {
    return kernel.flux_normalisation_valid;
}

Result<EquilibriumResult> solve_equilibrium(RozudeKernel& kernel) {
    const Clock::time_point start = Clock::now();

    // ---- validation: nothing is changed before every test has passed ----
    if (Result<void> ok = validate_inputs(kernel); !ok) {
        return ok.failure();
    }
    const bool profile_mode = kernel.external_profile_mode;
    ProfileParams params;
    if (profile_mode) {
        Result<ProfileParams> got = profile_params(kernel);
        if (!got) return got.failure();
        params = *got;
    }

    const ReactorConfig& config = kernel.config;
    const Grid& grid = kernel.grid;
    const double mu0 = config.physics.vacuum_permeability;
    const double i_target = config.physics.plasma_current_target;
    const SolverConfig& solver = config.solver;
    const std::size_t nz = grid.nz;
    const std::size_t nr = grid.nr;
    const math::StencilGrid view = stencil_of(grid);
    const math::MultigridConfig multigrid{};

    // ---- set-up: vacuum flux, Gaussian current, initial relaxation ----
    Result<std::vector<double>> vacuum_result = compute_vacuum_flux(grid, config.coils, mu0);
    if (!vacuum_result) return vacuum_result.failure();
    const std::vector<double> vacuum = std::move(vacuum_result).value();

    std::vector<double>& psi = kernel.psi;
    std::vector<double>& j_phi = kernel.j_phi;
    psi = vacuum;
    mark_flux_normalisation_stale(kernel);
    initial_current(j_phi, kernel);

    std::vector<double> rhs(psi.size());
    fill_source_term(rhs, j_phi, grid, mu0);
    if (profile_mode) {
        profile_sor_sweeps(psi, rhs, view);
    } else {
        // Both buffers keep the border of the vacuum flux; the sweeps rewrite the interior.
        std::vector<double> swept = psi;
        for (int s = 0; s < kInitialSweeps; ++s) {
            jacobi_interior(swept, psi, rhs, nz, nr, grid.dr);
            psi.swap(swept);
        }
    }

    std::vector<double> best = psi;
    double best_residual = std::numeric_limits<double>::max();
    // The inner solve's working copy of psi; the relaxation refreshes it with every new psi, so
    // that it is a copy of psi at the start of each iteration.
    std::vector<double> candidate = psi;
    std::vector<double> next_j_phi(psi.size());

    const XPointRegion region = x_point_region(grid, config.dimensions.Z_min);
    const SourceUpdate source_update(grid, mu0, profile_mode ? &params.p : nullptr,
                                     profile_mode ? &params.ff : nullptr);
    // Whether every value of psi is known to be finite: not for the initial flux, and then
    // as found by the relaxation that formed it.
    bool psi_finite = false;
    const double w = solver.relaxation_factor;
    const double node_count = static_cast<double>(psi.size());
    const bool blend = kernel.particle_current.has_value();

    // The kernel sweep without profiles or blending, on a grid whose radius mesh repeats one
    // row, runs as one pass with the relaxation on a candidate in the colour-split layout, and
    // forms each node's source term from the new current density and its scale where it reads
    // it. The relaxed flux goes into next_psi, so that psi stays as it is until the step has
    // passed.
    std::optional<SplitKernelStep> split_step;
    const SplitRows layout(nz, nr);
    std::vector<double> next_psi;
    PendingScaling unscaled_j_phi(j_phi);
    if (!blend && !profile_mode && kernel.solver_method == SolverMethod::Sor &&
        view.rr_row_stride == 0) {
        split_step.emplace(view, solver.sor_omega, mu0);
        split_rows(psi.data(), candidate.data(), layout);
        next_psi.resize(psi.size());
    }

    EquilibriumResult result;
    struct IterationValues {
        MagneticAxis axis;
        XPoint x_point;
        double psi_axis = 0.0;
        double psi_boundary = 0.0;
    };
    IterationValues last;  // of the last iteration
    // The axis of the initial psi; later ones come with the relaxation that forms psi.
    MagneticAxis next_axis = find_magnetic_axis(psi, grid);
    for (std::uint64_t k = 0; k < solver.max_iterations; ++k) {
        IterationValues current;
        current.axis = next_axis;
        Result<XPoint> found =
            find_x_point(psi, grid, config.dimensions.Z_min, region, psi_finite);
        if (!found) return found.failure();
        current.x_point = *found;

        // Guards keep the normalisation away from a zero axis flux and a vanishing gap.
        const double raw_axis = current.axis.psi;
        current.psi_axis = std::fabs(raw_axis) < 1e-6 ? 1e-6 : raw_axis;
        current.psi_boundary = std::fabs(current.psi_axis - current.x_point.psi) < 0.1
                                   ? 0.1 * current.psi_axis
                                   : current.x_point.psi;

        // psi passed the x-point's finiteness test; grid.rr passed the validation. Without a
        // particle current the source term comes with the new current density.
        Relaxed relaxed;
        if (split_step) {
            // The scaling of the new density to the target current is left to the step, which
            // forms each node's source term where the sweep reads it; j_phi then keeps the
            // density before that scaling until the solve ends.
            CurrentScaling scaling;
            Result<void> sourced =
                source_update.run(next_j_phi, psi, current.psi_axis, current.psi_boundary,
                                  i_target, nullptr, &scaling);
            if (!sourced) return sourced.failure();
            const SplitRelaxation step =
                scaling.active
                    ? split_step->run(candidate.data(), next_j_phi.data(), scaling.scale,
                                      scaling.scaled_map, psi.data(), next_psi.data(),
                                      vacuum.data(), w)
                    : split_step->run(candidate.data(), next_j_phi.data(), 1.0, true,
                                      psi.data(), next_psi.data(), vacuum.data(), w);
            j_phi.swap(next_j_phi);
            unscaled_j_phi.hold(scaling);
            relaxed.candidate_finite = step.candidate_finite;
            relaxed.psi_finite = step.psi_finite;
            relaxed.change = step.change;
            relaxed.axis = MagneticAxis{grid.r[step.axis_node % nr], grid.z[step.axis_node / nr],
                                        step.axis_value};
            if (relaxed.candidate_finite) psi.swap(next_psi);
        } else {
            Result<void> sourced =
                source_update.run(next_j_phi, psi, current.psi_axis, current.psi_boundary,
                                  i_target, blend ? nullptr : &rhs);
            if (!sourced) return sourced.failure();
            j_phi.swap(next_j_phi);
            if (blend) {
                Result<std::vector<double>> blended = blend_particle_current(
                    j_phi, *kernel.particle_current, grid, i_target, kernel.particle_coupling);
                if (!blended) return blended.failure();
                j_phi = std::move(blended).value();
                fill_source_term(rhs, j_phi, grid, mu0);
            }

            // Inner solve on the copy; psi itself stays as it is until the relaxation below.
            math::Field cand = math::field_of(candidate, nz, nr);
            const math::ConstField source_view = math::field_of(rhs, nz, nr);
            if (kernel.solver_method == SolverMethod::Sor) {
                if (profile_mode) {
                    profile_sor_sweeps(candidate, rhs, view);
                } else {
                    kernel_sor_sweep(cand, source_view, view, solver.sor_omega);
                }
            } else if (profile_mode) {
                const math::MultigridResult mg = math::multigrid_solve(
                    cand, source_view, view, multigrid, kProfileCycles, kProfileTolerance);
                if (!mg.converged) profile_sor_sweeps(candidate, rhs, view);
            } else {
                // One cycle with tolerance 0: never reported converged, and not asked to be.
                (void)math::multigrid_solve(cand, source_view, view, multigrid, 1, 0.0);
            }

            // Dirichlet boundary from the coils: rows first, then columns.
            for (std::size_t j = 0; j < nr; ++j) {
                candidate[j] = vacuum[j];
                candidate[(nz - 1) * nr + j] = vacuum[(nz - 1) * nr + j];
            }
            for (std::size_t i = 0; i < nz; ++i) {
                candidate[i * nr] = vacuum[i * nr];
                candidate[i * nr + nr - 1] = vacuum[i * nr + nr - 1];
            }
            relaxed = relax(psi, candidate, w, grid);
        }

        // A non-finite candidate ends the solve with the best flux, whatever the relaxation
        // wrote.
        if (!relaxed.candidate_finite) {
            psi = best;
            return unexpected(RozudeError::diverged(k, "NaN or Inf detected in solution"));
        }
        psi_finite = relaxed.psi_finite;
        next_axis = relaxed.axis;
        last = current;

        const double residual = relaxed.change / node_count;
        if (best_residual > residual) {
            best = psi;
            best_residual = residual;
        }
        result.iterations = k + 1;
        result.residual = residual;
        result.converged = solver.convergence_threshold > residual;
        if (result.converged) break;
    }
    const MagneticAxis& axis = last.axis;
    const XPoint& x_point = last.x_point;
    const double psi_axis = last.psi_axis;
    const double psi_boundary = last.psi_boundary;

    // ---- finish: field, state, record ----
    Result<PoloidalField> field = compute_b_field(psi, grid);
    if (!field) return field.failure();
    kernel.b_r = std::move(field->b_r);
    kernel.b_z = std::move(field->b_z);
    kernel.magnetic_axis = RzPoint{axis.r, axis.z};
    kernel.x_point = RzPoint{x_point.r, x_point.z};
    kernel.psi_axis = psi_axis;
    kernel.psi_boundary = psi_boundary;
    kernel.flux_normalisation_valid = true;

    result.axis_r = axis.r;
    result.axis_z = axis.z;
    result.x_point_r = x_point.r;
    result.x_point_z = x_point.z;
    result.psi_axis = psi_axis;
    result.psi_boundary = psi_boundary;
    result.solve_time_ms = elapsed_ms(start);
    return result;
}

}  // namespace rozude::core
