// What the fused inner steps share: the flux and the density stored by colour while the
// iteration runs, the best flux kept without a copy, the x-point and the linear source update
// on that layout, and the relaxation of a candidate row by row.
#include "rozude/core/equilibrium/split_flux.hpp"

#include <cmath>

namespace rozude::core {

namespace {

// The candidate of one node relaxed in place against its old value p, its change into `change`.
[[gnu::always_inline]] inline void relax_node(double& c, double p, double w, double keep,
                                              double* change, RowChecks& checks) {
    // The unrelaxed value is kept because c is overwritten below, and both the change and the
    // checks need the candidate as it was.
    const double candidate = c;
    *change = std::fabs(candidate - p);
    // The result is w times the candidate plus (1 - w) times the old value. For example, w = 0.5,
    // candidate 2 and p 4 give 3.
    c = candidate * w + p * keep;
    checks.take(candidate, c);
}

// Row r of the candidate relaxed (see CandidateRelaxation).
ROZUDE_LANE_KERNEL void relax_row(const math::SplitLayout& layout, const double* psi,
                                  double* candidate, const double* vacuum, double w,
                                  double* row_changes, std::size_t r,
                                  CandidateRelaxation::Carry& carry) {
    using math::Lanes;
    using math::load_lanes;
    const std::size_t nz = layout.nz;
    const std::size_t nr = layout.nr;
    const std::size_t stride = layout.stride;
    const double keep = 1.0 - w;
    math::PendingSum changes = carry.changes;
    double* row = candidate + r * stride;
    const double* old = psi + r * stride;
    // Change rows alternate between the two rows of row_changes by the parity of r. Row r's
    // changes are still pending while row r + 1 is relaxed, so the next row must write into the
    // other buffer.
    double* change = row_changes + (r & 1) * stride;
    const double* boundary = vacuum + r * nr;
    // The ring is reset to the vacuum flux before relaxation, so ring nodes are relaxed against
    // psi like any other node. vacuum is row-major with nr values per row, so it is indexed by r *
    // nr and not by stride.
    if (r == 0 || r + 1 == nz) {
        for (std::size_t j = 0; j < nr; ++j) row[layout.column(j)] = boundary[j];
    } else {
        row[layout.column(0)] = boundary[0];
        row[layout.column(nr - 1)] = boundary[nr - 1];
    }
    RowChecks checks;
    // Positions first .. first + count - 1; groups of four from the first one that starts a
    // cache line (one position on in the even part).
    auto part = [&](std::size_t first, std::size_t aligned, std::size_t count)
        __attribute__((always_inline)) {
        const std::size_t end = first + count;
        std::size_t q = first;
        // There is a scalar head up to the aligned position, then groups of kLanes, then a scalar
        // tail for whatever is left.
        for (; q < aligned && q < end; ++q) relax_node(row[q], old[q], w, keep, change + q, checks);
        for (; q + math::kLanes <= end; q += math::kLanes) {
            const Lanes c = load_lanes(row + q);
            const Lanes p = load_lanes(old + q);
            math::store_lanes(change + q, math::abs_lanes(c - p));
            const Lanes relaxed = c * w + p * keep;
            math::store_lanes(row + q, relaxed);
            checks.take(c, relaxed);
        }
        for (; q < end; ++q) relax_node(row[q], old[q], w, keep, change + q, checks);
    };
    part(layout.even_start, layout.even_start + 1, layout.even_count);
    part(layout.odd_start, layout.odd_start, layout.odd_count);
    // The flags only ever go from true to false, so one non-finite row makes the whole result
    // non-finite.
    carry.candidate_finite = carry.candidate_finite && checks.candidate_finite();
    carry.psi_finite = carry.psi_finite && checks.relaxed_finite();
    // The comparison is strict, so among rows with equal maxima the earliest one keeps the axis.
    carry.axis.take(r, checks.row_max());
    // What the earlier row still had pending is added before this row's changes are handed over,
    // which keeps the sum in row-major order.
    changes.settle();
    changes.hand_over(change, layout);
    carry.changes = changes;
}

}  // namespace

void CandidateRelaxation::row(std::size_t r) {
    relax_row(layout_, psi_, candidate_, vacuum_, w_, row_changes_, r, carry_);
}

SplitRelaxation CandidateRelaxation::result() {
    // The last row's changes are still pending after row() returns, so they are settled here
    // before the sum is read.
    carry_.changes.settle();
    SplitRelaxation out;
    out.candidate_finite = carry_.candidate_finite;
    out.psi_finite = carry_.psi_finite;
    out.change = carry_.changes.sum;
    // This leaves out's defaults, node (0, 0) and -infinity, when no row beat -infinity.
    carry_.axis.place(candidate_, layout_, out);
    return out;
}

SplitFluxStep::SplitFluxStep(const StepInputs& inputs)
    : in_(inputs), layout_(inputs.view.nz, inputs.view.nr),
      columns_(inputs.sources.split_columns(layout_)) {
    // Only flux_[0] gets the kernel's psi. current_ and best_ both start at 0, so the first flux
    // is also the best one.
    for (math::AlignedValues& flux : flux_) flux.assign(layout_.size(), 0.0);
    for (math::AlignedValues& density : density_) density.assign(layout_.size(), 0.0);
    math::split_rows(in_.kernel.psi.data(), layout_, flux_[0].data());
    finite_[0] = in_.psi.finite();
}

Result<XPoint> SplitFluxStep::x_point(double z_min, const XPointRegion& region) {
    Result<XPoint> found =
        find_x_point(flux_[current_].data(), layout_, finite_[current_], in_.kernel.grid, z_min,
                     region, last_x_point_ ? &*last_x_point_ : nullptr);
    if (found) last_x_point_ = *found;
    return found;
}

Result<CurrentScaling> SplitFluxStep::update_density(const FluxLevels& levels) {
    // The first update writes density_[0]; after that the update writes the buffer that is not the
    // last density, so a failed update leaves the last density and pending_ untouched.
    const std::size_t fresh = has_density_ ? 1 - density_ready_ : 0;
    Result<CurrentScaling> scaling = in_.sources.run_split(
        density_[fresh], flux_[current_].data(), finite_[current_], columns_, levels.axis,
        levels.boundary, in_.kernel.config.physics.plasma_current_target);
    if (!scaling) return scaling.failure();
    density_ready_ = fresh;
    has_density_ = true;
    pending_ = *scaling;
    return scaling;
}

double* SplitFluxStep::spare() {
    // The lowest index that is neither current_ nor best_ is taken; among three buffers one always
    // exists.
    spare_ = 0;
    while (spare_ == current_ || spare_ == best_) ++spare_;
    return flux_[spare_].data();
}

StepOutcome SplitFluxStep::conclude(const SplitRelaxation& relaxed) {
    StepOutcome out;
    out.candidate_finite = relaxed.candidate_finite;
    out.psi_finite = relaxed.psi_finite;
    out.change = relaxed.change;
    // Layout indices are mapped to grid coordinates: r by column, z by row.
    out.axis = MagneticAxis{in_.kernel.grid.r[relaxed.axis_column],
                            in_.kernel.grid.z[relaxed.axis_row], relaxed.axis_value};
    // Only a finite candidate makes the spare buffer the flux. Otherwise current_ stays, and what
    // was written into the spare is dropped.
    if (out.candidate_finite) {
        current_ = spare_;
        finite_[spare_] = relaxed.psi_finite;
    }
    return out;
}

void SplitFluxStep::finish() {
    RozudeKernel& kernel = in_.kernel;
    math::join_rows(flux_[current_].data(), layout_, kernel.psi.data());
    in_.psi.rewritten(finite_[current_]);
    if (has_density_) {
        math::join_rows(density_[density_ready_].data(), layout_, kernel.j_phi.data());
        // run_split left J unscaled, so the last density gets its pending scaling only here.
        apply_scaling(kernel.j_phi, pending_);
        // Clearing the flag means a second finish skips the density block and does not scale
        // again.
        has_density_ = false;
    }
}

}  // namespace rozude::core
