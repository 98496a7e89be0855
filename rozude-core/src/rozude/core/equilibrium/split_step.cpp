// The fused inner step of the equilibrium iteration: the kernel SOR sweep, the Dirichlet ring and
// the relaxation in one pass over a candidate stored by colour (see split_step.hpp).
#include "rozude/core/equilibrium/split_step.hpp"

#include <cmath>
#include <limits>

#include "rozude/math/lanes.hpp"

namespace rozude::core {

namespace {

// What the relaxation of one fused step found.
struct SplitRelaxation {
    bool candidate_finite = true;  // every candidate value (after the boundary reset) finite
    bool psi_finite = true;        // every relaxed value finite
    double change = 0.0;           // sum of |candidate - psi| over the nodes in row-major order
    // The first node (row-major index) of the largest relaxed value, NaN never taken; node 0
    // with -infinity when no value exceeds -infinity.
    std::size_t axis_node = 0;
    double axis_value = -std::numeric_limits<double>::infinity();
};

// What a step reads besides the fluxes and the density: the sweep's constants per column and the
// scale of the density.
struct StepConstants {
    SplitRows layout;
    KernelSorUpdate update;
    const double* outer;
    const double* inner;
    const double* r_mu0;
    double scale;
    bool scaled_map;
};

// Changes of relaxed nodes waiting to be added, in row-major order, to their running sum.
struct PendingChanges {
    const double* next;
    const double* end;
    double sum;
};

// The nodes of row i in the columns of parity C (C = 0: even columns, 1: odd columns). Node m
// of that colour sits at column 2m + C; its left and right neighbours are values m + C - 1 and
// m + C of the row's other colour, and its upper and lower neighbours value m of the same
// colour in the rows above and below. Each group of nodes also adds up to four pending
// changes, so that the sum's additions, which wait on one another, overlap the sweep.
template <std::size_t C>
[[gnu::always_inline]] inline void colour_row(const StepConstants& k, double* psi,
                                              const double* current, std::size_t i,
                                              PendingChanges& changes) {
    using math::Lanes;
    using math::load_lanes;
    const std::size_t nr = k.layout.nr;
    const std::size_t own = C == 0 ? 0 : k.layout.even_count;
    const std::size_t other = C == 0 ? k.layout.even_count : 0;
    double* mid = psi + i * nr + own;
    const double* up = psi + (i - 1) * nr + own;
    const double* down = psi + (i + 1) * nr + own;
    const double* across = psi + i * nr + other + C;  // across[m - 1], across[m]: left, right
    const double* density = current + i * nr + C;     // density[2m]
    const double* outer = k.outer + own;
    const double* inner = k.inner + own;
    const double* r_mu0 = k.r_mu0 + own;
    // Interior columns 1 .. nr - 2 of parity C.
    std::size_t m = C == 0 ? 1 : 0;
    const std::size_t end = (nr - 2 - C) / 2 + 1;
    for (; m + math::kLanes <= end; m += math::kLanes) {
        const Lanes first = load_lanes(density + 2 * m);
        const Lanes second = load_lanes(density + 2 * m + 4);
        const Lanes j = __builtin_shufflevector(first, second, 0, 2, 4, 6);
        const Lanes scaled = k.scaled_map ? j * k.scale : math::splat(0.0);
        const Lanes result =
            k.update(load_lanes(mid + m), load_lanes(across + m - 1), load_lanes(across + m),
                     load_lanes(up + m), load_lanes(down + m), load_lanes(r_mu0 + m) * scaled,
                     load_lanes(outer + m), load_lanes(inner + m));
        math::store_lanes(mid + m, result);
        if (changes.end - changes.next >= 4) {
            changes.sum = changes.sum + changes.next[0];
            changes.sum = changes.sum + changes.next[1];
            changes.sum = changes.sum + changes.next[2];
            changes.sum = changes.sum + changes.next[3];
            changes.next += 4;
        }
    }
    for (; m < end; ++m) {
        const double scaled = k.scaled_map ? density[2 * m] * k.scale : 0.0;
        mid[m] = k.update(mid[m], across[m - 1], across[m], up[m], down[m], r_mu0[m] * scaled,
                          outer[m], inner[m]);
    }
}

ROZUDE_LANE_KERNEL SplitRelaxation split_step(const StepConstants& constants, double* candidate,
                                              const double* current, const double* psi,
                                              double* next_psi, const double* vacuum, double w,
                                              double* row_changes) {
    using math::Lanes;
    // A local copy: the stores into the flux cannot change it, so it stays in registers.
    const StepConstants k = constants;
    const SplitRows layout = k.layout;
    const std::size_t nz = layout.nz;
    const std::size_t nr = layout.nr;
    const double keep_psi = 1.0 - w;
    // v * 0 is 0 for finite v and NaN otherwise: the finiteness of candidate and new psi.
    Lanes candidate_check = math::splat(0.0);
    Lanes psi_check = math::splat(0.0);
    double candidate_tail = 0.0;
    double psi_tail = 0.0;
    // |candidate - psi| of the last relaxed row (nr values), added to the sum by the sweep of
    // the next rows; whatever they leave is added before the row after it is relaxed.
    PendingChanges changes{row_changes, row_changes, 0.0};
    auto settle_changes = [&]() __attribute__((always_inline)) {
        for (; changes.next < changes.end; ++changes.next)
            changes.sum = changes.sum + *changes.next;
    };
    // The magnetic axis, the first node of the largest value: the first row whose largest
    // value (NaN never taken) beats every earlier row's, then its first node of that value.
    double axis_value = -std::numeric_limits<double>::infinity();
    std::size_t axis_row = 0;
    bool axis_found = false;

    // Row r of the candidate: its outer ring reset to the vacuum flux, then relaxed in
    // row-major order, eight columns at a time interleaved from the two colours and split back.
    auto relax_row = [&](std::size_t r) __attribute__((always_inline)) {
        settle_changes();
        double* step = row_changes;
        double* even = candidate + r * nr;
        double* odd = even + layout.even_count;
        const double* boundary = vacuum + r * nr;
        if (r == 0 || r + 1 == nz) {
            for (std::size_t j = 0; j < nr; ++j) even[layout.column(j)] = boundary[j];
        } else {
            even[0] = boundary[0];
            even[layout.column(nr - 1)] = boundary[nr - 1];
        }
        const double* flux = psi + r * nr;
        double* out = next_psi + r * nr;
        std::size_t j = 0;
        const Lanes none = math::splat(-std::numeric_limits<double>::infinity());
        Lanes low = none;
        Lanes high = none;
        double row_tail = -std::numeric_limits<double>::infinity();
        for (; j + 2 * math::kLanes <= nr; j += 2 * math::kLanes) {
            const Lanes e = math::load_lanes(even + j / 2);
            const Lanes o = math::load_lanes(odd + j / 2);
            const Lanes c0 = __builtin_shufflevector(e, o, 0, 4, 1, 5);
            const Lanes c1 = __builtin_shufflevector(e, o, 2, 6, 3, 7);
            const Lanes p0 = math::load_lanes(flux + j);
            const Lanes p1 = math::load_lanes(flux + j + math::kLanes);
            const Lanes s0 = math::abs_lanes(c0 - p0);
            const Lanes s1 = math::abs_lanes(c1 - p1);
            math::store_lanes(step + j, s0);
            math::store_lanes(step + j + math::kLanes, s1);
            const Lanes relaxed0 = c0 * w + p0 * keep_psi;
            const Lanes relaxed1 = c1 * w + p1 * keep_psi;
            candidate_check += c0 * 0.0 + c1 * 0.0;
            psi_check += relaxed0 * 0.0 + relaxed1 * 0.0;
            low = relaxed0 > low ? relaxed0 : low;
            high = relaxed1 > high ? relaxed1 : high;
            math::store_lanes(out + j, relaxed0);
            math::store_lanes(out + j + math::kLanes, relaxed1);
            math::store_lanes(even + j / 2,
                              Lanes(__builtin_shufflevector(relaxed0, relaxed1, 0, 2, 4, 6)));
            math::store_lanes(odd + j / 2,
                              Lanes(__builtin_shufflevector(relaxed0, relaxed1, 1, 3, 5, 7)));
        }
        for (; j < nr; ++j) {
            double& slot = even[layout.column(j)];
            const double c = slot;
            step[j] = std::fabs(c - flux[j]);
            const double relaxed = c * w + flux[j] * keep_psi;
            out[j] = relaxed;
            slot = relaxed;
            candidate_tail += c * 0.0;
            psi_tail += relaxed * 0.0;
            if (relaxed > row_tail) row_tail = relaxed;
        }
        const Lanes both = high > low ? high : low;
        double row_max = row_tail;
        for (std::size_t lane = 0; lane < math::kLanes; ++lane) {
            if (both[lane] > row_max) row_max = both[lane];
        }
        if (row_max > axis_value) {
            axis_value = row_max;
            axis_row = r;
            axis_found = true;
        }
        changes.next = row_changes;
        changes.end = row_changes + nr;
    };

    if (nz < 3 || nr < 3) {
        for (std::size_t r = 0; r < nz; ++r) relax_row(r);
    } else {
        // Sweep colours: first pass i + j even (in row i the columns of i's parity), second
        // pass i + j odd. Row i - 1 of the second pass follows row i of the first, as every
        // node it reads is then final; row i - 2 is read by neither any more and is relaxed.
        for (std::size_t i = 1; i + 1 < nz; ++i) {
            if ((i & 1) == 0) {
                colour_row<0>(k, candidate, current, i, changes);
            } else {
                colour_row<1>(k, candidate, current, i, changes);
            }
            if (i >= 2) {
                if ((i & 1) == 0) {
                    colour_row<0>(k, candidate, current, i - 1, changes);
                } else {
                    colour_row<1>(k, candidate, current, i - 1, changes);
                }
                relax_row(i - 2);
            }
        }
        // Row nz - 2 of the second pass: the columns of parity nz - 1.
        if ((nz & 1) == 0) {
            colour_row<1>(k, candidate, current, nz - 2, changes);
        } else {
            colour_row<0>(k, candidate, current, nz - 2, changes);
        }
        for (std::size_t r = nz - 3; r < nz; ++r) relax_row(r);
    }

    SplitRelaxation out;
    out.candidate_finite = math::all_zero(candidate_check) && candidate_tail == 0.0;
    out.psi_finite = math::all_zero(psi_check) && psi_tail == 0.0;
    settle_changes();
    out.change = changes.sum;
    if (axis_found) {
        const double* row = next_psi + axis_row * nr;
        std::size_t j = 0;
        while (j + 1 < nr && !(row[j] == axis_value)) ++j;
        out.axis_node = axis_row * nr + j;
        out.axis_value = row[j];
    }
    return out;
}

// Row-major values into the split layout (both nz * nr values, distinct buffers).
void split_rows(const double* natural, double* split, const SplitRows& layout) {
    for (std::size_t i = 0; i < layout.nz; ++i) {
        for (std::size_t j = 0; j < layout.nr; ++j) {
            split[layout.index(i, j)] = natural[i * layout.nr + j];
        }
    }
}

}  // namespace

SplitStep::SplitStep(const StepInputs& inputs)
    : in_(inputs), layout_(inputs.view.nz, inputs.view.nr),
      update_(inputs.view, inputs.kernel.config.solver.sor_omega), outer_(inputs.view.nr, 0.0),
      inner_(inputs.view.nr, 0.0), r_mu0_(inputs.view.nr, 0.0), row_changes_(inputs.view.nr, 0.0),
      candidate_(inputs.kernel.psi.size()), next_psi_(inputs.kernel.psi.size()),
      next_j_phi_(inputs.kernel.psi.size()) {
    const math::StencilGrid& view = in_.view;
    const double mu0 = in_.kernel.config.physics.vacuum_permeability;
    // F - M for the neighbour at larger R, F + M for the one at smaller R, R floored at 1e-10;
    // every row of the radius mesh is the first one.
    math::RadialWeights weights(view, 1.0 / (view.dr * view.dr), 1e-10);
    const double* outer = nullptr;
    const double* inner = nullptr;
    weights.row(0, outer, inner);
    for (std::size_t j = 1; j + 1 < view.nr; ++j) {
        outer_[layout_.column(j)] = outer[j];
        inner_[layout_.column(j)] = inner[j];
        r_mu0_[layout_.column(j)] = view.rr[j] * (-mu0);
    }
    split_rows(in_.kernel.psi.data(), candidate_.data(), layout_);
}

Result<StepOutcome> SplitStep::run(const GridField& psi, const FluxLevels& levels) {
    RozudeKernel& kernel = in_.kernel;
    CurrentScaling scaling;
    Result<void> sourced =
        in_.sources.run(next_j_phi_, psi, levels.axis, levels.boundary,
                        kernel.config.physics.plasma_current_target, nullptr, &scaling);
    if (!sourced) return sourced.failure();
    // An update that scaled the density itself leaves it to the sweep as it is.
    const StepConstants k{layout_,
                          update_,
                          outer_.data(),
                          inner_.data(),
                          r_mu0_.data(),
                          scaling.active ? scaling.scale : 1.0,
                          scaling.active ? scaling.scaled_map : true};
    const SplitRelaxation step =
        split_step(k, candidate_.data(), next_j_phi_.data(), psi.data(), next_psi_.data(),
                   in_.vacuum.data(), kernel.config.solver.relaxation_factor, row_changes_.data());
    kernel.j_phi.swap(next_j_phi_);
    pending_ = scaling;

    StepOutcome out;
    out.candidate_finite = step.candidate_finite;
    out.psi_finite = step.psi_finite;
    out.change = step.change;
    const std::size_t nr = layout_.nr;
    out.axis = MagneticAxis{kernel.grid.r[step.axis_node % nr], kernel.grid.z[step.axis_node / nr],
                            step.axis_value};
    if (out.candidate_finite) kernel.psi.swap(next_psi_);
    return out;
}

void SplitStep::finish() {
    apply_scaling(in_.kernel.j_phi, pending_);
    pending_ = CurrentScaling{};
}

}  // namespace rozude::core
