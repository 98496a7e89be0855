// Source update of the equilibrium iteration: the toroidal current density rebuilt from the
// flux (linear or pedestal profiles) and scaled to the target current.
#pragma once

#include <optional>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/grid.hpp"
#include "rozude/core/config/reactor_config.hpp"
#include "rozude/core/equilibrium/current_scaling.hpp"
#include "rozude/core/equilibrium/grid_field.hpp"
#include "rozude/math/stencil_grid.hpp"

namespace rozude::core {

// Input tests shared by both source updates (ConfigError).
Result<void> check_source_inputs(const std::vector<double>& psi, const Grid& grid, double psi_axis,
                                 double psi_boundary, double mu0, double i_target);

// J = (R p' + FF'/(mu0 R)) / 2 with both profiles 1 - psi_norm inside 0 <= psi_norm < 1,
// scaled to the total current i_target.
Result<std::vector<double>> update_source(const std::vector<double>& psi, const Grid& grid,
                                          double psi_axis, double psi_boundary, double mu0,
                                          double i_target);

// As update_source with pedestal profiles: params_p shapes p', params_ff shapes FF'.
Result<std::vector<double>> update_source_from_profiles(
    const std::vector<double>& psi, const Grid& grid, double psi_axis, double psi_boundary,
    double mu0, double i_target, const PedestalParams& params_p, const PedestalParams& params_ff);

// The per-column constants of the linear update, R and 1/(R mu0), in the positions of a row of
// a split layout (empty without per-column constants).
struct SplitColumns {
    math::SplitLayout layout;
    math::AlignedValues radius;
    math::AlignedValues inverse;
};

// The source update of one solve, linear (no records) or pedestal profiles (both records, which
// must outlive it), on psi bound to the grid it is built for: the per-grid constants are formed
// once and the radius mesh is bound to the grid (and scanned) once. Otherwise the tests, texts
// and values of update_source / update_source_from_profiles; j_phi is overwritten even when
// the update fails.
class SourceUpdate {
public:
    SourceUpdate(const Grid& grid, double mu0, const PedestalParams* params_p,
                 const PedestalParams* params_ff);
    // With `rhs` (sized as psi), also the source term rhs = (R (-mu0)) J of the new J, as
    // fill_source_term forms it.
    // With `deferred`, the scaling may be handed over to it instead (the linear profiles on a
    // grid with per-column constants), leaving J unscaled and rhs untouched; run has then done
    // every test, that of the scaled values included.
    Result<void> run(std::vector<double>& j_phi, const GridField& psi, double psi_axis,
                     double psi_boundary, double i_target, std::vector<double>* rhs = nullptr,
                     CurrentScaling* deferred = nullptr) const;

    // The tests of run before any node, in their order, for a flux that is (or is not) finite.
    Result<void> check(bool psi_finite, double psi_axis, double psi_boundary,
                       double i_target) const;

    // The constants of run_split for a layout.
    SplitColumns split_columns(const math::SplitLayout& layout) const;
    // The linear update (an update built without profile records) of a flux in the split layout
    // of `columns`, finite or not as `psi_finite` says, with the scaling handed over: the tests,
    // texts and values of run with `deferred` on the same flux row by row, J (before its scaling)
    // written into j_phi in the split layout.
    Result<CurrentScaling> run_split(math::AlignedValues& j_phi, const double* psi, bool psi_finite,
                                     const SplitColumns& columns, double psi_axis,
                                     double psi_boundary, double i_target) const;

private:
    const Grid& grid_;
    double mu0_;
    std::optional<GridField> radius_;  // grid.rr, when it has the grid's shape
    std::vector<double> column_inverse_;
    bool lanes_ = false;
    const PedestalParams* params_p_;
    const PedestalParams* params_ff_;
};

// 1/(R mu0) per column when every row of rr is the same axis (empty otherwise), so that the
// field term costs no division per node; the values are those of the per-node expression.
std::vector<double> inverse_r_mu0_by_column(const Grid& grid, double mu0);

// The errors the solve returns when a profile record is absent in profile mode.
RozudeError require_params_p();
RozudeError require_params_ff();

}  // namespace rozude::core
