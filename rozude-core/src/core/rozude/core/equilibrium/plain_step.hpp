// The plain inner step of the equilibrium iteration on row-major arrays: source update and
// particle-current blend, SOR or multigrid inner solve, Dirichlet ring, relaxation.
#pragma once

#include <optional>
#include <vector>

#include "rozude/core/equilibrium/inner_step.hpp"

namespace rozude::core {

// 50 red-black SOR sweeps of the rozude-math sweep with omega 1.8: the inner solve of profile
// mode and its initial relaxation.
void profile_sor_sweeps(std::vector<double>& psi, const std::vector<double>& rhs,
                        const math::StencilGrid& view);

// Every solve can take this step; SplitStep is its fused form for the kernel SOR sweep. It works
// on kernel.psi itself.
class PlainStep final : public InnerStep {
public:
    // Builds on the kernel's current psi, which becomes the first candidate and the best flux.
    explicit PlainStep(const StepInputs& inputs);

    Result<XPoint> x_point(double z_min, const XPointRegion& region) override;
    Result<StepOutcome> run(const FluxLevels& levels) override;
    void keep_best() override;
    void take_best() override;
    void finish() override {}
    std::int64_t work_per_node() const override;

private:
    // The inner solve, chosen once from the solver method and the mode.
    enum class InnerSolve {
        KernelSor,      // one kernel_sor_sweep with solver.sor_omega
        ProfileSor,     // profile_sor_sweeps
        OneCycle,       // one multigrid cycle, its convergence report ignored
        ProfileCycles,  // up to 50 multigrid cycles to 1e-8, profile_sor_sweeps if not converged
    };

    Result<void> update_current(const FluxLevels& levels);
    void inner_solve();
    void reset_ring();
    StepOutcome relax();

    StepInputs in_;
    InnerSolve solve_;
    std::vector<double> candidate_;  // a copy of psi at the start of every step
    std::vector<double> rhs_;        // source term of the new current density
    std::vector<double> next_j_phi_;
    std::vector<double> best_;  // the best flux kept, and whether all of it is finite
    bool best_finite_;
    std::optional<XPoint> last_x_point_;  // the hint of the next x-point search
};

}  // namespace rozude::core
