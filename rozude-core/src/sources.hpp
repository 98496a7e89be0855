// Toroidal current density rebuilt from the flux inside the equilibrium iteration (linear or
// pedestal profiles, renormalised to the target current) and the particle-current blend.
#pragma once

#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "grid.hpp"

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
Result<std::vector<double>> update_source_from_profiles(const std::vector<double>& psi,
                                                        const Grid& grid, double psi_axis,
                                                        double psi_boundary, double mu0,
                                                        double i_target,
                                                        const PedestalParams& params_p,
                                                        const PedestalParams& params_ff);

// An ordered sum of one value per node, formed in row-major order from 0.0 by a pass that
// goes through the grid anyway; `done` tells whether the pass got to form it.
struct NodeSum {
    const std::vector<double>* values = nullptr;
    double sum = 0.0;
    bool done = false;
    // The first `taken` values, added by an earlier pass into `partial`, where the next pass
    // goes on.
    std::size_t taken = 0;
    double partial = 0.0;
};

// The last pass of a linear source update with source term, the scaling of J to the target
// current with rhs = (R (-mu0)) J, handed to a pass of the caller that goes through the grid
// anyway: `row(i)` for every row in order from 0 (its sum, if any, runs in that order), then
// `finish()` for the update's outcome. Inactive when the update did not hand it over.
class DeferredScaling {
  public:
    bool active() const { return active_; }
    void row(std::size_t i);
    // The row work for callers that take a plain function and a context (a DeferredScaling).
    static void row_of(void* context, std::size_t i);
    Result<void> finish();

  private:
    friend class SourceUpdate;
    bool active_ = false;
    double* j_phi_ = nullptr;
    double* rhs_ = nullptr;
    const double* radius_ = nullptr;
    std::size_t nr_ = 0;
    double scale_ = 0.0;
    bool scaled_map_ = false;
    double minus_mu0_ = 0.0;
    NodeSum* extra_ = nullptr;
    bool finite_ = true;
    const char* prefix_ = "";
};

// The source update of one solve, linear (no records) or pedestal profiles (both records, which
// must outlive it): the per-grid constants are formed once, and psi and grid.rr are known to be
// finite (the solve tests them), so those two scans are left out. Otherwise the tests, texts
// and values of update_source / update_source_from_profiles; j_phi is overwritten even when
// the update fails.
class SourceUpdate {
  public:
    SourceUpdate(const Grid& grid, double mu0, const PedestalParams* params_p,
                 const PedestalParams* params_ff);
    // With `rhs` (sized as psi), also the source term rhs = (R (-mu0)) J of the new J, as
    // fill_source_term forms it; with `extra` (values sized as psi), the pass that forms the
    // source term may form that sum too.
    // With `deferred`, the last pass may be handed over to it instead (the linear profiles on
    // a grid with per-column constants, with rhs); run has then done every test before it.
    Result<void> run(std::vector<double>& j_phi, const std::vector<double>& psi, double psi_axis,
                     double psi_boundary, double i_target, std::vector<double>* rhs = nullptr,
                     NodeSum* extra = nullptr, DeferredScaling* deferred = nullptr) const;

  private:
    const Grid& grid_;
    double mu0_;
    std::vector<double> column_inverse_;
    bool lanes_ = false;
    const PedestalParams* params_p_;
    const PedestalParams* params_ff_;
};

// Source term of L psi = rhs: rhs = (R (-mu0)) J node by node (rhs sized as J).
void fill_source_term(std::vector<double>& rhs, const std::vector<double>& j_phi,
                      const Grid& grid, double mu0);

// 1/(R mu0) per column when every row of rr is the same axis (empty otherwise), so that the
// field term costs no division per node; the values are those of the per-node expression.
std::vector<double> inverse_r_mu0_by_column(const Grid& grid, double mu0);

// The errors the solve returns when a profile record is absent in profile mode.
RozudeError require_params_p();
RozudeError require_params_ff();

// particle * w + fluid * (1 - w), renormalised to i_target (PhysicsViolation).
Result<std::vector<double>> blend_particle_current(const std::vector<double>& fluid_j_phi,
                                                   const std::vector<double>& particle_j_phi,
                                                   const Grid& grid, double i_target,
                                                   double particle_coupling);

}  // namespace rozude::core
