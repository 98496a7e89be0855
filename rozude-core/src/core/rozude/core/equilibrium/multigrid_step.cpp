// The fused inner step of the equilibrium iteration with the multigrid cycle (see
// multigrid_step.hpp).
#include "rozude/core/equilibrium/multigrid_step.hpp"

#include <algorithm>

#include "rozude/math/lanes.hpp"

namespace rozude::core {

namespace {

// Row i of the source term, rhs = (R (-mu0)) (J scale) at every position of the row (0 in the
// gaps of the layout).
ROZUDE_LANE_KERNEL void source_row(double* rhs, const double* density, const double* r_mu0,
                                   double scale, std::size_t stride, std::size_t i) {
    const double* current = density + i * stride;
    double* out = rhs + i * stride;
    for (std::size_t q = 0; q < stride; q += math::kLanes) {
        math::store_lanes(out + q,
                          math::load_lanes(r_mu0 + q) * (math::load_lanes(current + q) * scale));
    }
}

// What the cycle reads of a row before it first reads it, made row by row ahead of it: the
// candidate's border (its interior starts from psi, which the first sweep reads) and the source
// term. The gaps of the layout hold zeros in every flux buffer.
class StartRows final : public math::RowStage {
public:
    StartRows(const math::SplitLayout& layout, const double* psi, double* candidate, double* rhs,
              const double* density, const double* r_mu0, double scale)
        : layout_(layout), psi_(psi), candidate_(candidate), rhs_(rhs), density_(density),
          r_mu0_(r_mu0), scale_(scale) {}
    void row(std::size_t i) override {
        const std::size_t stride = layout_.stride;
        const double* from = psi_ + i * stride;
        double* to = candidate_ + i * stride;
        if (i == 0 || i + 1 == layout_.nz) {
            std::copy(from, from + stride, to);
        } else {
            const std::size_t first = layout_.column(0);
            const std::size_t last = layout_.column(layout_.nr - 1);
            to[first] = from[first];
            to[last] = from[last];
        }
        source_row(rhs_, density_, r_mu0_, scale_, stride, i);
    }

private:
    const math::SplitLayout& layout_;
    const double* psi_;
    double* candidate_;
    double* rhs_;
    const double* density_;
    const double* r_mu0_;
    double scale_;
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
    // The candidate starts from psi: its border and the source term are formed row by row ahead
    // of the cycle, whose first sweep reads the interior from psi (no copy of it); the candidate
    // is relaxed row by row behind its last pass.
    double* candidate = spare();
    StartRows start(layout_, flux(), candidate, rhs_.data(), density(), r_mu0_.data(),
                    scaling->scaled_map ? scaling->scale : 0.0);
    CandidateRelaxation relax(layout_, flux(), candidate, in_.vacuum.data(),
                              in_.kernel.config.solver.relaxation_factor, row_changes_.data());
    levels_.vcycle(candidate, rhs_.data(), &start, &relax, flux());
    return conclude(relax.result());
}

}  // namespace rozude::core
