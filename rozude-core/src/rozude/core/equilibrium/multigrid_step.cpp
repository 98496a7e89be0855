// The fused inner step of the equilibrium iteration with the multigrid cycle (see
// multigrid_step.hpp).
#include "rozude/core/equilibrium/multigrid_step.hpp"

#include <algorithm>

#include "rozude/math/lanes.hpp"

namespace rozude::core {

namespace {

// rhs = (R (-mu0)) (J scale) at every position of the layout (0 in the gaps).
ROZUDE_LANE_KERNEL void source_term(double* rhs, const double* density, const double* r_mu0,
                                    double scale, const math::SplitLayout& layout) {
    for (std::size_t i = 0; i < layout.nz; ++i) {
        const double* current = density + i * layout.stride;
        double* out = rhs + i * layout.stride;
        for (std::size_t q = 0; q < layout.stride; q += math::kLanes) {
            math::store_lanes(out + q, math::load_lanes(r_mu0 + q) *
                                           (math::load_lanes(current + q) * scale));
        }
    }
}

// The candidate's starting values, psi, copied row by row ahead of the cycle.
class CopyRows final : public math::RowStage {
public:
    CopyRows(const double* from, double* to, std::size_t stride)
        : from_(from), to_(to), stride_(stride) {}
    void row(std::size_t i) override {
        std::copy(from_ + i * stride_, from_ + (i + 1) * stride_, to_ + i * stride_);
    }

private:
    const double* from_;
    double* to_;
    std::size_t stride_;
};

}  // namespace

MultigridStep::MultigridStep(const StepInputs& inputs)
    : SplitFluxStep(inputs), levels_(inputs.view, math::MultigridConfig{}),
      r_mu0_(layout_.stride, 0.0), rhs_(layout_.size(), 0.0),
      row_changes_(2 * layout_.stride, 0.0) {
    const double mu0 = in_.kernel.config.physics.vacuum_permeability;
    for (std::size_t j = 0; j < layout_.nr; ++j) {
        r_mu0_[layout_.column(j)] = in_.view.rr[j] * (-mu0);
    }
}

Result<StepOutcome> MultigridStep::run(const FluxLevels& levels) {
    const Result<CurrentScaling> scaling = update_density(levels);
    if (!scaling) return scaling.failure();
    source_term(rhs_.data(), density(), r_mu0_.data(), scaling->scaled_map ? scaling->scale : 0.0,
                layout_);
    // The candidate starts as a copy of psi, made row by row ahead of the cycle, and is relaxed
    // row by row behind its last pass.
    double* candidate = spare();
    CopyRows start(flux(), candidate, layout_.stride);
    CandidateRelaxation relax(layout_, flux(), candidate, in_.vacuum.data(),
                              in_.kernel.config.solver.relaxation_factor, row_changes_.data());
    levels_.vcycle(candidate, rhs_.data(), &start, &relax);
    return conclude(relax.result());
}

}  // namespace rozude::core
