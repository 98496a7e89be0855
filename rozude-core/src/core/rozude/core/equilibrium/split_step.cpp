// The fused inner step of the equilibrium iteration: the kernel SOR sweep, the Dirichlet ring and
// the relaxation in one pass over fluxes stored by colour (see split_step.hpp).
#include "rozude/core/equilibrium/split_step.hpp"

#include <cmath>
#include <limits>

#include "rozude/math/lanes.hpp"

namespace rozude::core {

namespace {

// What a step reads besides the fluxes, the density and the vacuum flux: the sweep's constants
// per column, in the positions of a row, and the scale of the density.
struct StepConstants {
    math::SplitLayout layout;
    KernelSorUpdate update;
    const double* outer;
    const double* inner;
    const double* r_mu0;
    double scale;
    double w;  // relaxation factor
};

// Where a row's relaxation goes: the next flux, the changes |candidate - psi| (in the positions
// of the row) and the row's checks.
struct RowOut {
    double* next;
    double* changes;
    RowChecks& checks;
};

// The candidate of one node relaxed against its old value p.
[[gnu::always_inline]] inline void relax_node(double c, double p, double w, double keep,
                                              double* next, double* change, RowChecks& checks) {
    *change = std::fabs(c - p);
    const double relaxed = c * w + p * keep;
    *next = relaxed;
    checks.take(c, relaxed);
}

// The nodes of row i in the columns of parity C (C = 0: even columns, 1: odd columns), four at a
// time, swept and relaxed. Node m of that colour sits at column 2m + C; its left and right
// neighbours are values m + C - 1 and m + C of the row's other colour, and its upper and lower
// neighbours value m of the same colour in the rows above and below. The node's old value comes
// from psi, its neighbours from psi in the first colour (First) and from the candidate in the
// second; the first colour's candidates go to the candidate, which the second colour reads. Each
// group of nodes also adds as many pending changes, so that the sum's additions, which wait on
// one another, overlap the sweep.
template <std::size_t C, bool First>
[[gnu::always_inline]] inline void colour_row(const StepConstants& k, const double* psi,
                                              double* candidate, const double* current,
                                              std::size_t i, const RowOut& out,
                                              math::PendingSum& changes) {
    using math::Lanes;
    using math::load_lanes;
    const math::SplitLayout& layout = k.layout;
    const std::size_t stride = layout.stride;
    const std::size_t own = C == 0 ? layout.even_start : layout.odd_start;
    const std::size_t other = C == 0 ? layout.odd_start : layout.even_start;
    const double* neighbours = First ? psi : candidate;
    const double* centre = psi + i * stride + own;
    double* mid = candidate + i * stride + own;
    const double* up = neighbours + (i - 1) * stride + own;
    const double* down = neighbours + (i + 1) * stride + own;
    // across[m - 1], across[m]: left, right
    const double* across = neighbours + i * stride + other + C;
    const double* density = current + i * stride + own;
    const double* outer = k.outer + own;
    const double* inner = k.inner + own;
    const double* r_mu0 = k.r_mu0 + own;
    double* next = out.next + own;
    double* change = out.changes + own;
    const double w = k.w;
    const double keep = 1.0 - w;
    RowChecks checks = out.checks;
    // Interior columns 1 .. nr - 2 of parity C; the first of them starts a cache line.
    std::size_t m = C == 0 ? 1 : 0;
    const std::size_t end = (layout.nr - 2 - C) / 2 + 1;
    for (; m + math::kLanes <= end; m += math::kLanes) {
        const Lanes p = load_lanes(centre + m);
        const Lanes source = load_lanes(r_mu0 + m) * (load_lanes(density + m) * k.scale);
        const Lanes c =
            k.update(p, load_lanes(across + m - 1), load_lanes(across + m), load_lanes(up + m),
                     load_lanes(down + m), source, load_lanes(outer + m), load_lanes(inner + m));
        if (First) math::store_lanes(mid + m, c);
        math::store_lanes(change + m, math::abs_lanes(c - p));
        const Lanes relaxed = c * w + p * keep;
        math::store_lanes(next + m, relaxed);
        checks.take(c, relaxed);
        if (changes.left >= math::kLanes) changes.add(math::kLanes);
    }
    for (; m < end; ++m) {
        const double c = k.update(centre[m], across[m - 1], across[m], up[m], down[m],
                                  r_mu0[m] * (density[m] * k.scale), outer[m], inner[m]);
        if (First) mid[m] = c;
        relax_node(c, centre[m], w, keep, next + m, change + m, checks);
    }
    out.checks = checks;
}

ROZUDE_LANE_KERNEL SplitRelaxation split_step(const StepConstants& constants, const double* psi,
                                              double* candidate, double* next,
                                              const double* current, const double* vacuum,
                                              double* changes_rows) {
    // A local copy: the stores into the fluxes cannot change it, so it stays in registers.
    const StepConstants k = constants;
    const math::SplitLayout layout = k.layout;
    const std::size_t nz = layout.nz;
    const std::size_t nr = layout.nr;
    const std::size_t stride = layout.stride;
    const double w = k.w;
    const double keep = 1.0 - w;
    bool candidate_finite = true;
    bool psi_finite = true;
    // Rows are relaxed in order, each while the next two are still being swept: their changes
    // and checks in three slots, row r in slot r % 3.
    RowChecks checks[3];
    auto out_of = [&](std::size_t r) __attribute__((always_inline)) {
        return RowOut{next + r * stride, changes_rows + (r % 3) * stride, checks[r % 3]};
    };
    // The changes of the last finished row, added to the sum by the sweep of the next rows;
    // whatever they leave is added before the row after it is handed over.
    math::PendingSum changes;
    AxisSearch axis;

    // The candidate's ring nodes of row r, the vacuum flux: all of them in the first and the
    // last row, else the first and the last column.
    auto ring = [&](std::size_t r) __attribute__((always_inline)) {
        const RowOut out = out_of(r);
        const double* old = psi + r * stride;
        const double* boundary = vacuum + r * nr;
        auto node = [&](std::size_t j) __attribute__((always_inline)) {
            const std::size_t q = layout.column(j);
            relax_node(boundary[j], old[q], w, keep, out.next + q, out.changes + q, out.checks);
        };
        if (r == 0 || r + 1 == nz) {
            for (std::size_t j = 0; j < nr; ++j) node(j);
        } else {
            node(0);
            node(nr - 1);
        }
    };
    // Row r relaxed in full: its checks and its largest value taken, its changes handed over.
    auto finish = [&](std::size_t r) __attribute__((always_inline)) {
        changes.settle();
        RowChecks& row = checks[r % 3];
        candidate_finite = candidate_finite && row.candidate_finite();
        psi_finite = psi_finite && row.relaxed_finite();
        axis.take(r, row.row_max());
        row = RowChecks{};
        changes.hand_over(changes_rows + (r % 3) * stride, layout);
    };

    if (nz < 3 || nr < 3) {
        for (std::size_t r = 0; r < nz; ++r) {
            ring(r);
            finish(r);
        }
    } else {
        // The ring as psi has it, which the second colour reads as the first colour's values.
        for (const std::size_t r : {std::size_t{0}, nz - 1}) {
            for (std::size_t q = 0; q < stride; ++q)
                candidate[r * stride + q] = psi[r * stride + q];
        }
        for (std::size_t r = 1; r + 1 < nz; ++r) {
            for (const std::size_t q : {layout.column(0), layout.column(nr - 1)}) {
                candidate[r * stride + q] = psi[r * stride + q];
            }
        }
        ring(0);
        finish(0);
        // Sweep colours: first pass i + j even (in row i the columns of i's parity), second
        // pass i + j odd. Row i - 1 of the second pass follows row i of the first, as every
        // node it reads is then final, and finishes row i - 1.
        for (std::size_t i = 1; i + 1 < nz; ++i) {
            if ((i & 1) == 0) {
                colour_row<0, true>(k, psi, candidate, current, i, out_of(i), changes);
            } else {
                colour_row<1, true>(k, psi, candidate, current, i, out_of(i), changes);
            }
            if (i >= 2) {
                if ((i & 1) == 0) {
                    colour_row<0, false>(k, psi, candidate, current, i - 1, out_of(i - 1), changes);
                } else {
                    colour_row<1, false>(k, psi, candidate, current, i - 1, out_of(i - 1), changes);
                }
                ring(i - 1);
                finish(i - 1);
            }
        }
        // Row nz - 2 of the second pass: the columns of parity nz - 1.
        if ((nz & 1) == 0) {
            colour_row<1, false>(k, psi, candidate, current, nz - 2, out_of(nz - 2), changes);
        } else {
            colour_row<0, false>(k, psi, candidate, current, nz - 2, out_of(nz - 2), changes);
        }
        ring(nz - 2);
        finish(nz - 2);
        ring(nz - 1);
        finish(nz - 1);
    }

    SplitRelaxation out;
    out.candidate_finite = candidate_finite;
    out.psi_finite = psi_finite;
    changes.settle();
    out.change = changes.sum;
    axis.place(next, layout, out);
    return out;
}

}  // namespace

SplitStep::SplitStep(const StepInputs& inputs)
    : SplitFluxStep(inputs), update_(inputs.view, inputs.kernel.config.solver.sor_omega),
      outer_(layout_.stride, 0.0), inner_(layout_.stride, 0.0), r_mu0_(layout_.stride, 0.0),
      row_changes_(3 * layout_.stride, 0.0), candidate_(layout_.size(), 0.0) {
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
}

Result<StepOutcome> SplitStep::run(const FluxLevels& levels) {
    const Result<CurrentScaling> scaling = update_density(levels);
    if (!scaling) return scaling.failure();
    const StepConstants k{layout_,
                          update_,
                          outer_.data(),
                          inner_.data(),
                          r_mu0_.data(),
                          scaling->scaled_map ? scaling->scale : 0.0,
                          in_.kernel.config.solver.relaxation_factor};
    return conclude(split_step(k, flux(), candidate_.data(), spare(), density(), in_.vacuum.data(),
                               row_changes_.data()));
}

}  // namespace rozude::core
