// What the fused inner steps share: the flux and the density stored by colour while the
// iteration runs, the best flux kept without a copy, the x-point and the linear source update
// on that layout, and the relaxation of a candidate row by row.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <optional>

#include "rozude/core/equilibrium/current_scaling.hpp"
#include "rozude/core/equilibrium/inner_step.hpp"
#include "rozude/math/lanes.hpp"
#include "rozude/math/multigrid.hpp"
#include "rozude/math/stencil_grid.hpp"

namespace rozude::core {

// What the relaxation of one fused step found.
struct SplitRelaxation {
    bool candidate_finite = true;  // every candidate value (after the ring reset) finite
    bool psi_finite = true;        // every relaxed value finite
    double change = 0.0;           // sum of |candidate - psi| over the nodes in row-major order
    // The first node (row, column) of the largest relaxed value, NaN never taken; node (0, 0)
    // with -infinity when no value exceeds -infinity.
    std::size_t axis_row = 0;
    std::size_t axis_column = 0;
    double axis_value = -std::numeric_limits<double>::infinity();
};

// The finiteness tests and the largest relaxed value of the nodes of one row relaxed so far:
// v * 0 is 0 for finite v and NaN otherwise.
struct RowChecks {
    math::Lanes candidate = math::splat(0.0);
    math::Lanes relaxed = math::splat(0.0);
    math::Lanes largest = math::splat(-std::numeric_limits<double>::infinity());
    double candidate_one = 0.0;
    double relaxed_one = 0.0;
    double largest_one = -std::numeric_limits<double>::infinity();

    [[gnu::always_inline]] void take(const math::Lanes& c, const math::Lanes& next) {
        candidate += c * 0.0;
        relaxed += next * 0.0;
        largest = next > largest ? next : largest;
    }
    [[gnu::always_inline]] void take(double c, double next) {
        candidate_one += c * 0.0;
        relaxed_one += next * 0.0;
        if (next > largest_one) largest_one = next;
    }
    bool candidate_finite() const { return math::all_zero(candidate) && candidate_one == 0.0; }
    bool relaxed_finite() const { return math::all_zero(relaxed) && relaxed_one == 0.0; }
    // The largest relaxed value, NaN never taken.
    double row_max() const {
        double out = largest_one;
        for (std::size_t lane = 0; lane < math::kLanes; ++lane) {
            if (largest[lane] > out) out = largest[lane];
        }
        return out;
    }
};

// The magnetic axis of a flux relaxed row by row: the first row whose largest value (NaN never
// taken) beats every earlier row's, then its first node of that value.
struct AxisSearch {
    double value = -std::numeric_limits<double>::infinity();
    std::size_t row = 0;
    bool found = false;

    void take(std::size_t r, double row_max) {
        if (row_max > value) {
            value = row_max;
            row = r;
            found = true;
        }
    }
    // The node in the flux (in `layout`), into `out`.
    void place(const double* flux, const math::SplitLayout& layout, SplitRelaxation& out) const {
        if (!found) return;
        const double* values = flux + row * layout.stride;
        std::size_t j = 0;
        while (j + 1 < layout.nr && !(values[layout.column(j)] == value)) ++j;
        out.axis_row = row;
        out.axis_column = j;
        out.axis_value = values[layout.column(j)];
    }
};

// The relaxation of PlainStep row by row on fields in a split layout: row(r) (r = 0, 1, ...,
// nz - 1 in order) resets the candidate's outer ring in row r to the vacuum flux (row-major) and
// relaxes the row in place into candidate w + psi (1 - w), its changes |candidate - psi| added
// in row-major order while the next row is relaxed (four with each group of nodes of that row).
// As a math::RowStage it follows the last pass of a multigrid cycle.
class CandidateRelaxation final : public math::RowStage {
public:
    // `row_changes` holds two rows of the layout; all of them outlive the object.
    CandidateRelaxation(const math::SplitLayout& layout, const double* psi, double* candidate,
                        const double* vacuum, double w, double* row_changes)
        : layout_(layout), psi_(psi), candidate_(candidate), vacuum_(vacuum), w_(w),
          row_changes_(row_changes) {}

    void row(std::size_t r) override;
    // The changes of the last relaxed row, which the cycle's passes add while they run.
    math::PendingSum* pending() override { return &carry_.changes; }
    // After the last row.
    SplitRelaxation result();

    // The state that row() carries from one row to the next.
    struct Carry {
        math::PendingSum changes;
        AxisSearch axis;
        bool candidate_finite = true;
        bool psi_finite = true;
    };

private:
    const math::SplitLayout& layout_;
    const double* psi_;
    double* candidate_;
    const double* vacuum_;
    double w_;
    double* row_changes_;
    Carry carry_;
};

// The base of the fused steps for the linear profiles without a particle current on a grid whose
// radius mesh repeats one row. The flux lives in three buffers of the split layout: the current
// one, the best one (which may be the same) and a spare one that a step writes the next flux
// into; keeping the best flux is naming its buffer. The density before its scaling lives in two:
// the last one and the one a step forms. finish() puts the flux and the last density, scaled to
// the target current, back into the kernel.
class SplitFluxStep : public InnerStep {
public:
    Result<XPoint> x_point(double z_min, const XPointRegion& region) override;
    void keep_best() override { best_ = current_; }
    void take_best() override { current_ = best_; }
    void finish() override;

protected:
    // Takes over the kernel's current psi, which becomes the first flux and the best one.
    explicit SplitFluxStep(const StepInputs& inputs);

    // The linear source update of the flux with the levels into the density of the step (the last
    // density once it succeeds), its scaling handed over; a failure changes nothing.
    Result<CurrentScaling> update_density(const FluxLevels& levels);
    const double* density() const { return density_[density_ready_].data(); }

    const double* flux() const { return flux_[current_].data(); }
    // The buffer that is neither the flux nor the best one, and the step's end: the flux that a
    // step has written into it, after a finite candidate, becomes the flux.
    double* spare();
    StepOutcome conclude(const SplitRelaxation& relaxed);

    StepInputs in_;
    math::SplitLayout layout_;

private:
    SplitColumns columns_;  // the source update's constants in the positions of a row
    std::array<math::AlignedValues, 3> flux_;
    std::array<bool, 3> finite_{};
    std::size_t current_ = 0;
    std::size_t best_ = 0;
    std::size_t spare_ = 0;
    std::array<math::AlignedValues, 2> density_;
    std::size_t density_ready_ = 0;       // which of them is the last one
    bool has_density_ = false;            // none yet: kernel.j_phi holds the starting density
    CurrentScaling pending_;              // the scaling the last density still waits for
    std::optional<XPoint> last_x_point_;  // the hint of the next x-point search
};

}  // namespace rozude::core
