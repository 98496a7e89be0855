// Free-boundary Grad-Shafranov equilibrium of one kernel: validation, set-up from the vacuum
// flux and a Gaussian current, Picard iteration with an inner SOR or multigrid solve, finish.
#include "rozude/core/equilibrium/solve.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "rozude/base/format.hpp"
#include "rozude/base/grid_checks.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/core/equilibrium/grid_field.hpp"
#include "rozude/core/equilibrium/inner_step.hpp"
#include "rozude/core/equilibrium/jacobi_sweep.hpp"
#include "rozude/core/equilibrium/magnetic_axis.hpp"
#include "rozude/core/equilibrium/multigrid_step.hpp"
#include "rozude/core/equilibrium/plain_step.hpp"
#include "rozude/core/equilibrium/poloidal_field.hpp"
#include "rozude/core/equilibrium/source_term.hpp"
#include "rozude/core/equilibrium/source_update.hpp"
#include "rozude/core/equilibrium/split_step.hpp"
#include "rozude/core/equilibrium/stencil_view.hpp"
#include "rozude/core/equilibrium/vacuum_flux.hpp"
#include "rozude/core/equilibrium/x_point.hpp"
#include "rozude/core/profiles/pedestal.hpp"
#include "rozude/math/multigrid.hpp"
#include "rozude/math/stencil_grid.hpp"

namespace rozude::core {

namespace {

using Clock = std::chrono::steady_clock;

// What a solve holds at its peak beside the kernel's arrays: the vacuum flux, the field and the
// kernel's flux and density as the solve found them (row-major meshes); the fluxes and densities of
// the inner step in the colour-split layout (fields, whose rows are at least as long as the
// grid's); arrays of a few rows, and of a value or two per row; with the multigrid, its coarser
// levels; a few small records (the step, the levels' descriptions); the page tables of all of it.
// Measured against what the solve allocates on grids from 3 to 20000 points a side
// (tests/native/core/test_equilibrium.cpp); the plain step, which a particle current or the profile
// mode takes, holds less.
constexpr std::uint64_t kRowMajorMeshes = 5;
constexpr std::uint64_t kStepFields = 6;
constexpr std::uint64_t kSorRows = 12;
constexpr std::uint64_t kMultigridRows = 10;
constexpr std::uint64_t kValuesPerRow = 2;
constexpr std::uint64_t kRecordBytes = 4096;
// The page tables that map the work: an entry of 8 bytes for every page of 4 KiB, which the kernel
// charges to the process's memory group beside the pages themselves (some megabytes for a solve
// of a gigabyte, enough to turn a solve admitted at the edge of its group into one refused at its
// last array).
constexpr std::uint64_t kPageBytes = 4096;
constexpr std::uint64_t kPageEntryBytes = 8;

// Jacobi sweeps of the initial relaxation outside profile mode; not configurable. They run ten
// at a time between polls of the caller's Interrupt.
constexpr int kInitialSweeps = 50;
constexpr int kSweepsPerPoll = 10;

double elapsed_ms(Clock::time_point start) {
    const Clock::duration elapsed = Clock::now() - start;
    if (elapsed.count() < 0) return 0.0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) *
           1000.0;
}

// ---- validation ----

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
        return config_error(
            "grid axis lengths must match metadata, got r_len=" + std::to_string(grid.r.size()) +
            ", nr=" + std::to_string(grid.nr) + ", z_len=" + std::to_string(grid.z.size()) +
            ", nz=" + std::to_string(grid.nz));
    }
    if (!has_shape(grid.rr, grid.nz, grid.nr) || !has_shape(grid.zz, grid.nz, grid.nr)) {
        return config_error("grid mesh shape mismatch: expected " + format_shape(grid.nz, grid.nr) +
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
        return config_error("grid spacing must be finite and > 0, got dr=" + format_float(grid.dr) +
                            ", dz=" + format_float(grid.dz));
    }
    if (!has_shape(kernel.j_phi, grid.nz, grid.nr)) {
        return config_error(
            "state j_phi shape mismatch: j_phi=" + shape_text(kernel.j_phi, grid.nz, grid.nr) +
            ", grid=" + format_shape(grid.nz, grid.nr));
    }
    return {};
}

// The two pedestal records of profile mode, copied for the solve.
struct ProfileParams {
    PedestalParams p;
    PedestalParams ff;
};

// The records of profile mode, present and valid (nothing outside profile mode).
Result<std::optional<ProfileParams>> profile_params(const RozudeKernel& kernel) {
    if (!kernel.external_profile_mode) return std::optional<ProfileParams>();
    if (!kernel.params_p) return unexpected(require_params_p());
    if (!kernel.params_ff) return unexpected(require_params_ff());
    if (Result<void> ok = check_pedestal_params(*kernel.params_p, "params_p"); !ok) {
        return ok.failure();
    }
    if (Result<void> ok = check_pedestal_params(*kernel.params_ff, "params_ff"); !ok) {
        return ok.failure();
    }
    return std::optional<ProfileParams>(ProfileParams{*kernel.params_p, *kernel.params_ff});
}

// ---- set-up ----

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

// psi from the vacuum flux, j_phi the Gaussian, then the initial relaxation of psi: 50 Jacobi
// sweeps, or in profile mode the profile SOR sweeps. From here on a failure leaves the flux
// changed, so the stored axis and boundary flux no longer describe it until the solve succeeds.
// `stop` is polled before every ten sweeps (Interrupted), the flux then left as the sweeps made
// it.
Result<void> start_flux(RozudeKernel& kernel, const std::vector<double>& vacuum,
                        const math::StencilGrid& view, Interrupt& stop) {
    std::vector<double>& psi = kernel.psi;
    psi = vacuum;
    kernel.flux_normalisation_valid = false;
    initial_current(kernel.j_phi, kernel);
    std::vector<double> rhs(psi.size());
    fill_source_term(rhs, kernel.j_phi, kernel.grid, kernel.config.physics.vacuum_permeability);
    const auto cells = static_cast<std::int64_t>(psi.size());
    if (kernel.external_profile_mode) {
        if (stop.poll(50 * cells)) return interrupted();
        profile_sor_sweeps(psi, rhs, view);
        return {};
    }
    // Both buffers keep the border of the vacuum flux; the sweeps rewrite the interior, ten at a
    // time between polls.
    std::vector<double> swept = psi;
    const JacobiSweeps sweeps(rhs, view.nz, view.nr, kernel.grid.dr);
    for (int s = 0; s < kInitialSweeps; s += kSweepsPerPoll) {
        if (stop.poll(kSweepsPerPoll * cells)) return interrupted();
        sweeps.run(psi, swept, std::min(kSweepsPerPoll, kInitialSweeps - s));
    }
    return {};
}

// The fused steps serve the linear profiles without a particle current on a grid whose radius
// mesh repeats one row, the split step with the kernel SOR sweep and the multigrid step with one
// cycle; every other solve takes the plain step.
std::unique_ptr<InnerStep> choose_step(const StepInputs& inputs) {
    const RozudeKernel& kernel = inputs.kernel;
    if (!kernel.particle_current && !kernel.external_profile_mode &&
        inputs.view.rr_row_stride == 0) {
        if (kernel.solver_method == SolverMethod::Sor) return std::make_unique<SplitStep>(inputs);
        return std::make_unique<MultigridStep>(inputs);
    }
    return std::make_unique<PlainStep>(inputs);
}

// The kernel's flux and density as a solve found them, with whether they were normalised: what
// a refused solve puts back. Copies, made before the solve changes anything.
class KeptFlux {
public:
    explicit KeptFlux(const RozudeKernel& kernel)
        : psi_(kernel.psi), j_phi_(kernel.j_phi), normalised_(kernel.flux_normalisation_valid) {}

    // Takes no memory: the kernel's arrays and the copies change places.
    void put_back(RozudeKernel& kernel) noexcept {
        kernel.psi.swap(psi_);
        kernel.j_phi.swap(j_phi_);
        kernel.flux_normalisation_valid = normalised_;
    }

private:
    std::vector<double> psi_;
    std::vector<double> j_phi_;
    bool normalised_;
};

// ---- iteration ----

// Guards keep the normalisation away from a zero axis flux and a vanishing gap.
FluxLevels guarded_levels(double raw_axis, double x_point_psi) {
    FluxLevels levels;
    levels.axis = std::fabs(raw_axis) < 1e-6 ? 1e-6 : raw_axis;
    levels.boundary = std::fabs(levels.axis - x_point_psi) < 0.1 ? 0.1 * levels.axis : x_point_psi;
    return levels;
}

// Where the iteration stopped, with the axis, x-point and levels of its last iteration.
struct Iterated {
    MagneticAxis axis;
    XPoint x_point;
    FluxLevels levels;
    std::uint64_t iterations = 0;
    double residual = 0.0;
    bool converged = false;
};

// The Picard iteration on the step's flux: axis, x-point, guarded levels, one inner step,
// divergence test, residual, best flux, convergence test. On divergence the best flux seen
// becomes the flux.
Result<Iterated> picard_iteration(RozudeKernel& kernel, InnerStep& step, const XPointRegion& region,
                                  Interrupt& stop) {
    const SolverConfig& solver = kernel.config.solver;
    double best_residual = std::numeric_limits<double>::max();
    const double node_count = static_cast<double>(kernel.psi.size());
    Iterated out;
    // The axis of the initial psi; later ones come with the relaxation that forms psi.
    MagneticAxis next_axis = find_magnetic_axis(kernel.psi, kernel.grid);
    // Polled before each iteration: an interrupted solve ends like a failed one, at the flux of
    // the last completed iteration.
    const auto iteration_work = static_cast<std::int64_t>(kernel.psi.size()) * step.work_per_node();
    for (std::uint64_t k = 0; k < solver.max_iterations; ++k) {
        if (stop.poll(iteration_work)) return interrupted();
        const MagneticAxis axis = next_axis;
        Result<XPoint> x_point = step.x_point(kernel.config.dimensions.Z_min, region);
        if (!x_point) return x_point.failure();
        const FluxLevels levels = guarded_levels(axis.psi, x_point->psi);

        Result<StepOutcome> stepped = step.run(levels);
        if (!stepped) return stepped.failure();
        // A non-finite candidate ends the solve with the best flux, whatever the step wrote.
        if (!stepped->candidate_finite) {
            step.take_best();
            return unexpected(RozudeError::diverged(k, "NaN or Inf detected in solution"));
        }
        next_axis = stepped->axis;

        const double residual = stepped->change / node_count;
        if (best_residual > residual) {
            step.keep_best();
            best_residual = residual;
        }
        out = Iterated{axis,  *x_point, levels,
                       k + 1, residual, solver.convergence_threshold > residual};
        if (out.converged) break;
    }
    return out;
}

// The iteration, then the step's finish on every exit, an allocation failure included, so that
// psi and j_phi always end as the step's flux and last density in full.
Result<Iterated> iterate(RozudeKernel& kernel, InnerStep& step, const XPointRegion& region,
                         Interrupt& stop) {
    try {
        Result<Iterated> out = picard_iteration(kernel, step, region, stop);
        step.finish();
        return out;
    } catch (...) {
        step.finish();
        throw;
    }
}

// ---- finish ----

// The field of the final flux, the kernel state and the result record.
Result<EquilibriumResult> finish(RozudeKernel& kernel, const Iterated& last, const GridField& psi,
                                 Clock::time_point start) {
    Result<PoloidalField> field = compute_b_field(psi);
    if (!field) return field.failure();
    kernel.b_r = std::move(field->b_r);
    kernel.b_z = std::move(field->b_z);
    kernel.magnetic_axis = RzPoint{last.axis.r, last.axis.z};
    kernel.x_point = RzPoint{last.x_point.r, last.x_point.z};
    kernel.psi_axis = last.levels.axis;
    kernel.psi_boundary = last.levels.boundary;
    kernel.flux_normalisation_valid = true;

    EquilibriumResult result;
    result.converged = last.converged;
    result.iterations = last.iterations;
    result.residual = last.residual;
    result.axis_r = last.axis.r;
    result.axis_z = last.axis.z;
    result.x_point_r = last.x_point.r;
    result.x_point_z = last.x_point.z;
    result.psi_axis = last.levels.axis;
    result.psi_boundary = last.levels.boundary;
    result.solve_time_ms = elapsed_ms(start);
    return result;
}

}  // namespace

std::string equilibrium_result_repr(const EquilibriumResult& result) {
    return std::string("EquilibriumResult(converged=") + (result.converged ? "true" : "false") +
           ", iters=" + std::to_string(result.iterations) +
           ", residual=" + format_exp(result.residual, 2) + ")";
}

std::uint64_t solve_work_bytes(const RozudeKernel& kernel) {
    const Grid& grid = kernel.grid;
    const math::SplitLayout layout(grid.nz, grid.nr);
    const auto times = [](std::uint64_t a, std::uint64_t b) {
        std::uint64_t product = 0;
        return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max()
                                                      : product;
    };
    const std::uint64_t mesh = times(grid.nz, grid.nr);
    const std::uint64_t field = add_bytes(times(grid.nz, layout.stride), math::SplitLayout::slack);
    const std::uint64_t row = layout.stride + math::SplitLayout::slack;
    const bool multigrid = kernel.solver_method == SolverMethod::Multigrid;
    std::uint64_t values = add_bytes(times(kRowMajorMeshes, mesh), times(kStepFields, field));
    values = add_bytes(values, times(multigrid ? kMultigridRows : kSorRows, row));
    values = add_bytes(values, times(kValuesPerRow, grid.nz));
    std::uint64_t bytes = add_bytes(times(values, sizeof(double)), kRecordBytes);
    if (multigrid) {
        // The levels, without the split flux and source term of the stand-alone solve.
        const std::uint64_t levels = math::multigrid_work_bytes(grid.nz, grid.nr, {});
        bytes = add_bytes(bytes, levels - std::min(levels, times(2 * sizeof(double), field)));
    }
    return add_bytes(bytes, times(bytes / kPageBytes + 1, kPageEntryBytes));
}

bool flux_normalisation_current(const RozudeKernel& kernel) {
    return kernel.flux_normalisation_valid;
}

Result<EquilibriumResult> solve_equilibrium(RozudeKernel& kernel, Interrupt& stop) {
    const Clock::time_point start = Clock::now();

    // ---- validation: nothing is changed before every test has passed ----
    // The kernel's own arrays are held already: the solve charges the peak of its work.
    const std::uint64_t work = solve_work_bytes(kernel);
    charge_or_refuse(work, [&] { return grid_refusal(kernel.grid.nr, kernel.grid.nz, work); });
    if (Result<void> ok = validate_inputs(kernel); !ok) return ok.failure();
    const Result<std::optional<ProfileParams>> profiles = profile_params(kernel);
    if (!profiles) return profiles.failure();

    // ---- set-up: vacuum flux, initial current and relaxation, the inner step ----
    const ReactorConfig& config = kernel.config;
    const double mu0 = config.physics.vacuum_permeability;
    const Result<std::vector<double>> vacuum =
        compute_vacuum_flux(kernel.grid, config.coils, mu0, stop);
    if (!vacuum) return vacuum.failure();
    // From the initial flux on, the solve works in the kernel's own psi and j_phi, and a solve
    // that fails or is interrupted keeps the flux it reached. A refused one leaves the kernel as it
    // was: both are kept aside first and put back when a later request is refused.
    KeptFlux kept(kernel);
    try {
        const math::StencilGrid view = stencil_of(kernel.grid);
        if (Result<void> started = start_flux(kernel, *vacuum, view, stop); !started) {
            return started.failure();
        }
        const std::optional<ProfileParams>& params = *profiles;
        const SourceUpdate sources(kernel.grid, mu0, params ? &params->p : nullptr,
                                   params ? &params->ff : nullptr);
        // psi has the grid's shape, the vacuum flux's; one scan finds whether it is finite.
        GridField psi = GridField::scan(kernel.psi, kernel.grid).value();
        const std::unique_ptr<InnerStep> step = choose_step({kernel, psi, *vacuum, sources, view});
        const XPointRegion region = x_point_region(kernel.grid, config.dimensions.Z_min);

        // ---- iteration: axis, x-point, inner step, relaxation, until convergence ----
        const Result<Iterated> iterated = iterate(kernel, *step, region, stop);
        if (!iterated) return iterated.failure();

        // ---- finish: field, state, record ----
        return finish(kernel, *iterated, psi, start);
    } catch (const std::bad_alloc&) {
        kept.put_back(kernel);
        throw;
    }
}

}  // namespace rozude::core
