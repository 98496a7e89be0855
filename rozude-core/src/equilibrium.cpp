// Free-boundary Grad-Shafranov equilibrium of one kernel: validation, set-up from the vacuum
// flux and a Gaussian current, Picard iteration with an inner SOR or multigrid solve, finish.
#include "equilibrium.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "axis.hpp"
#include "format.hpp"
#include "multigrid.hpp"
#include "pedestal.hpp"
#include "sor.hpp"
#include "sources.hpp"
#include "vacuum.hpp"
#include "validate_grid.hpp"

namespace rozude::core {

namespace {

using Clock = std::chrono::steady_clock;

// Sweeps and factors of the inner solves; none of them is configurable.
constexpr int kInitialSweeps = 50;
// These four values are read only when external_profile_mode is set: 50 red-black SOR sweeps at
// omega 1.8, or up to 50 multigrid cycles aiming for 1e-8. The other paths take their omega from
// solver.sor_omega.
constexpr int kProfileSweeps = 50;
constexpr double kProfileOmega = 1.8;
constexpr std::uint64_t kProfileCycles = 50;
constexpr double kProfileTolerance = 1e-8;

// A failed solve that already rewrote psi leaves psi_axis and psi_boundary of an earlier
// solve behind; NaN in both marks that pair as no longer describing the flux.
void mark_flux_normalisation_stale(RozudeKernel& kernel) {
    // flux_normalisation_current reports the pair as stale only when both values are NaN, which is
    // exactly what this writes.
    kernel.psi_axis = std::numeric_limits<double>::quiet_NaN();
    kernel.psi_boundary = std::numeric_limits<double>::quiet_NaN();
}

// The span is split into whole seconds and leftover nanoseconds, so the fractional part keeps full
// precision. For example, 1.5 s becomes 1 + 500000000/1e9 = 1.5, times 1000 = 1500 ms. A negative
// span, which a steady clock should not give, yields 0.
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
    // Each test returns its own error at once. The negated comparisons also reject NaN, because
    // !(x > 0.0) is true for NaN.
    if (!std::isfinite(mu0) || !(mu0 > 0.0)) {
        return config_error("physics.vacuum_permeability must be finite and > 0");
    }
    if (!std::isfinite(config.physics.plasma_current_target)) {
        return physics_error("physics.plasma_current_target must be finite");
    }
    const SolverConfig& solver = config.solver;
    // At least one Picard iteration must run, because the finish step reads the axis, X-point and
    // residual set inside the loop.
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
    // Two points per axis are needed so that the first and last rows and columns that the boundary
    // step overwrites exist and differ.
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
    // rr, zz and j_phi are flat row-major nz*nr arrays. fill_rhs and initial_current index them
    // with the same n, so their shapes must agree.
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
    // Both records must be present before either is validated. params_p is tested before
    // params_ff, and the first failure is returned.
    if (!kernel.params_p) return Unexpected<RozudeError>{require_params_p()};
    if (!kernel.params_ff) return Unexpected<RozudeError>{require_params_ff()};
    if (Result<void> ok = check_pedestal_params(*kernel.params_p, "params_p"); !ok) {
        return Unexpected<RozudeError>{std::move(ok).error()};
    }
    if (Result<void> ok = check_pedestal_params(*kernel.params_ff, "params_ff"); !ok) {
        return Unexpected<RozudeError>{std::move(ok).error()};
    }
    return ProfileParams{*kernel.params_p, *kernel.params_ff};
}

// Source term of L psi = rhs: -mu0 R j_phi.
void fill_rhs(std::vector<double>& rhs, const std::vector<double>& j_phi, const Grid& grid,
              double mu0) {
    // For example, R = 2, mu0 = 1 and j_phi = 3 give rhs = (2 * -1) * 3 = -6.
    for (std::size_t n = 0; n < rhs.size(); ++n) rhs[n] = (grid.rr[n] * (-mu0)) * j_phi[n];
}

// Initial current density: a Gaussian of unit width around (R_c, 0), scaled to the target
// current when its integral is positive.
void initial_current(std::vector<double>& j_phi, const RozudeKernel& kernel) {
    const Grid& grid = kernel.grid;
    // The centre is midway between R_min and R_max at Z = 0. The exponent has unit width in grid
    // coordinates.
    const double r_c = (kernel.config.dimensions.R_min + kernel.config.dimensions.R_max) * 0.5;
    for (std::size_t n = 0; n < j_phi.size(); ++n) {
        const double z = grid.zz[n];
        const double dr = grid.rr[n] - r_c;
        j_phi[n] = std::exp(-0.5 * (z * z + dr * dr));
    }
    double sum = 0.0;
    for (const double v : j_phi) sum = sum + v;
    // The integral is a rectangle-rule sum. For example, a sum of 40 with dr = dz = 0.05 gives
    // 0.1, and a target of 1e6 then scales every value by 1e7. If the sum underflows to 0, the
    // unscaled Gaussian is kept.
    const double integral = (sum * grid.dr) * grid.dz;
    if (integral > 0.0) {
        const double scale = kernel.config.physics.plasma_current_target / integral;
        for (double& v : j_phi) v = v * scale;
    }
}

void profile_sor_sweeps(std::vector<double>& psi, const std::vector<double>& rhs,
                        const math::StencilGrid& view) {
    // The sweeps update psi in place against a fixed rhs. Only the profile-mode paths call this.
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
    // This returns false only when both values are NaN. A completed solve writes both, and any
    // failure after set-up leaves both NaN.
    return !(std::isnan(kernel.psi_axis) && std::isnan(kernel.psi_boundary));
}

Result<EquilibriumResult> solve_equilibrium(RozudeKernel& kernel) {
    const Clock::time_point start = Clock::now();

    // ---- validation: nothing is changed before every test has passed ----
    if (Result<void> ok = validate_inputs(kernel); !ok) {
        return Unexpected<RozudeError>{std::move(ok).error()};
    }
    const bool profile_mode = kernel.external_profile_mode;
    // params stays default-constructed outside profile mode and is read only in profile mode.
    ProfileParams params;
    if (profile_mode) {
        Result<ProfileParams> got = profile_params(kernel);
        if (!got) return Unexpected<RozudeError>{std::move(got).error()};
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
    if (!vacuum_result) return Unexpected<RozudeError>{std::move(vacuum_result).error()};
    // The vacuum flux is kept for the whole solve, because it supplies the Dirichlet edge values
    // on every iteration.
    const std::vector<double> vacuum = std::move(vacuum_result).value();

    std::vector<double>& psi = kernel.psi;
    std::vector<double>& j_phi = kernel.j_phi;
    psi = vacuum;
    // From here on, psi no longer matches the stored axis and boundary values. Every early return
    // below therefore leaves them NaN.
    mark_flux_normalisation_stale(kernel);
    initial_current(j_phi, kernel);

    std::vector<double> rhs(psi.size());
    fill_rhs(rhs, j_phi, grid, mu0);
    if (profile_mode) {
        profile_sor_sweeps(psi, rhs, view);
    } else {
        std::vector<double> swept;
        for (int s = 0; s < kInitialSweeps; ++s) {
            jacobi_sweep_into(swept, psi, rhs, nz, nr, grid.dr);
            // The swap makes the fresh sweep the current psi and keeps the previous buffer for the
            // next sweep to write into, so no copy is made.
            psi.swap(swept);
        }
    }

    std::vector<double> best = psi;
    // Starting at the largest double means the first finite residual replaces this, so best is
    // then at least one relaxed iterate.
    double best_residual = std::numeric_limits<double>::max();
    std::vector<double> candidate(psi.size());

    // ---- Picard iteration ----
    const double w = solver.relaxation_factor;
    const double node_count = static_cast<double>(psi.size());
    EquilibriumResult result;
    MagneticAxis axis;
    XPoint x_point;
    double psi_axis = 0.0;
    double psi_boundary = 0.0;
    for (std::uint64_t k = 0; k < solver.max_iterations; ++k) {
        axis = find_magnetic_axis(psi, grid);
        Result<XPoint> found = find_x_point(psi, grid, config.dimensions.Z_min);
        if (!found) return Unexpected<RozudeError>{std::move(found).error()};
        x_point = *found;

        // Guards keep the normalisation away from a zero axis flux and a vanishing gap.
        psi_axis = std::fabs(axis.psi) < 1e-6 ? 1e-6 : axis.psi;
        // For example, psi_axis = 0.5 and an X-point flux of 0.45 leave a gap of 0.05 < 0.1, so
        // the boundary becomes 0.05. An axis flux of 2e-7 becomes 1e-6 first.
        psi_boundary = std::fabs(psi_axis - x_point.psi) < 0.1 ? 0.1 * psi_axis : x_point.psi;

        Result<std::vector<double>> source =
            profile_mode ? update_source_from_profiles(psi, grid, psi_axis, psi_boundary, mu0,
                                                       i_target, params.p, params.ff)
                         : update_source(psi, grid, psi_axis, psi_boundary, mu0, i_target);
        if (!source) return Unexpected<RozudeError>{std::move(source).error()};
        j_phi = std::move(source).value();
        // When a particle current is attached, it is blended into the freshly computed source
        // before the right-hand side is rebuilt.
        if (kernel.particle_current) {
            Result<std::vector<double>> blended = blend_particle_current(
                j_phi, *kernel.particle_current, grid, i_target, kernel.particle_coupling);
            if (!blended) return Unexpected<RozudeError>{std::move(blended).error()};
            j_phi = std::move(blended).value();
        }
        fill_rhs(rhs, j_phi, grid, mu0);

        // Inner solve on a copy; psi itself stays as it is until the relaxation below.
        candidate = psi;
        math::Field cand = math::field_of(candidate, nz, nr);
        const math::ConstField source_view = math::field_of(rhs, nz, nr);
        // The non-profile SOR path makes one sweep with the configured omega. The profile SOR path
        // runs the fixed 50 sweeps. In profile mode, multigrid falls back to those sweeps when it
        // reports no convergence.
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
            // These writes run after the inner solve, so the edges equal the coil flux on every
            // iteration whatever the solve did there. Row 0 covers indices 0 to nr-1, and the last
            // row starts at (nz-1)*nr. Corners are written twice with the same value.
            candidate[j] = vacuum[j];
            candidate[(nz - 1) * nr + j] = vacuum[(nz - 1) * nr + j];
        }
        for (std::size_t i = 0; i < nz; ++i) {
            // Column edges sit at i*nr and i*nr + nr - 1 in each row.
            candidate[i * nr] = vacuum[i * nr];
            candidate[i * nr + nr - 1] = vacuum[i * nr + nr - 1];
        }

        if (!all_finite(candidate)) {
            // psi is restored to the lowest-residual iterate so far, or to the set-up flux if none
            // was kept. The reported k is zero-based.
            psi = best;
            return Unexpected<RozudeError>{
                RozudeError::diverged(k, "NaN or Inf detected in solution")};
        }

        // Under-relaxation; the residual is the mean proposed change before relaxing.
        double change = 0.0;
        for (std::size_t n = 0; n < psi.size(); ++n) {
            change += std::fabs(candidate[n] - psi[n]);
            // The change is measured before psi[n] is relaxed. For example, psi = 1, candidate = 3
            // and w = 0.5 add 2 to the change and leave psi = 2.
            psi[n] = candidate[n] * w + psi[n] * (1.0 - w);
        }
        const double residual = change / node_count;
        // best is used only by the divergence return. When the loop ends without convergence, psi
        // keeps the last iterate.
        if (best_residual > residual) {
            best = psi;
            best_residual = residual;
        }
        result.iterations = k + 1;
        result.residual = residual;
        // Convergence needs a residual strictly below the threshold.
        if (solver.convergence_threshold > residual) {
            result.converged = true;
            break;
        }
    }

    // ---- finish: field, state, record ----
    Result<PoloidalField> field = compute_b_field(psi, grid);
    if (!field) return Unexpected<RozudeError>{std::move(field).error()};
    kernel.b_r = std::move(field->b_r);
    kernel.b_z = std::move(field->b_z);
    kernel.magnetic_axis = RzPoint{axis.r, axis.z};
    kernel.x_point = RzPoint{x_point.r, x_point.z};
    kernel.psi_axis = psi_axis;
    kernel.psi_boundary = psi_boundary;

    result.axis_r = axis.r;
    result.axis_z = axis.z;
    result.x_point_r = x_point.r;
    result.x_point_z = x_point.z;
    result.psi_axis = psi_axis;
    result.psi_boundary = psi_boundary;
    // The time covers validation and set-up as well as the iterations.
    result.solve_time_ms = elapsed_ms(start);
    return result;
}

}  // namespace rozude::core
