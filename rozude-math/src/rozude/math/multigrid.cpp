// Geometric multigrid for the toroidal Grad-Shafranov equation L psi = rhs: V-cycles with
// red-black smoothing, full-weighting restriction and bilinear prolongation.
#include "rozude/math/multigrid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "rozude/base/memory.hpp"
#include "rozude/math/lanes.hpp"
#include "rozude/math/sor.hpp"

namespace rozude::math {

// One level of the cycle: its grid (the caller's for the finest level, an evenly spaced one
// spanning the same extents for the coarser ones), its split layout and sweep weights, and the
// arrays it owns: the correction and the restricted residual of a coarse level, three rows of
// the residual of a level that is coarsened further (the rows the restriction reads next), and
// room for two rows in row-major order (the rows of the coarser correction that the
// prolongation reads, the row the restriction forms here).
struct MultigridLevels::Level {
    UniformAxis r_axis;
    UniformAxis z_axis;
    StencilGrid grid;
    SplitLayout layout;
    std::unique_ptr<SplitWeights> weights;
    SorUpdate update{};
    AlignedValues psi;
    AlignedValues rhs;
    AlignedValues res;
    std::vector<double> rows;

    Level(const StencilGrid& level_grid, double omega) { set_grid(level_grid, omega); }
    Level(std::size_t nz, std::size_t nr, const StencilGrid& finer, double omega)
        : r_axis(uniform_axis(nr, finer.radius(0, 0), finer.radius(0, finer.nr - 1))),
          z_axis(uniform_axis(nz, finer.z_first, finer.z_last)) {
        set_grid(grid_on_axes(r_axis, z_axis), omega);
        psi.assign(layout.size(), 0.0);
        rhs.assign(layout.size(), 0.0);
    }

    void set_grid(const StencilGrid& level_grid, double omega) {
        grid = level_grid;
        layout = SplitLayout(grid.nz, grid.nr);
        weights = std::make_unique<SplitWeights>(grid, layout, 1.0 / (grid.dr * grid.dr));
        update = sor_update(grid, omega);
        rows.assign(2 * grid.nr, 0.0);
    }

    bool coarsest(const MultigridConfig& config) const {
        return grid.nr <= config.min_size || grid.nz <= config.min_size;
    }
};

namespace {

// res = rhs - L psi on interior row i of one level, into the row `res` in the positions of a row
// of its layout (the border of res keeps its zeros), with the weights of the row.
[[gnu::always_inline]] inline void residual_row(double* res, const double* psi, const double* rhs,
                                                const SplitLayout& layout, const double* outer,
                                                const double* inner, const StencilGrid& grid,
                                                std::size_t i) {
    const double b = 1.0 / (grid.dz * grid.dz);
    const double g = 2.0 / (grid.dz * grid.dz) + 2.0 / (grid.dr * grid.dr);
    split_row_nodes(
        psi, rhs, layout, outer, inner, i,
        [&](std::size_t q, const auto& centre, const auto& left, const auto& right,
            const auto& above, const auto& below, const auto& f, const auto& w_outer,
            const auto& w_inner) __attribute__((always_inline)) {
            const auto r =
                f - ((w_outer * right + b * (above + below) + w_inner * left) - g * centre);
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r)>, Lanes>) {
                store_lanes(res + q, r);
            } else {
                res[q] = r;
            }
        });
}

// Row ci of the coarse residual: injection on the coarse border, full weighting (4, 2, 1)/16
// inside, from the fine residual's rows 2 ci - 1, 2 ci and 2 ci + 1 (up, mid and down, in the
// positions of a row of the fine layout; mid alone on the border rows). Coarse node (ci, cj) sits
// on fine node (2 ci, 2 cj), whose even column 2 cj is value cj of the fine even part and whose
// neighbours 2 cj -+ 1 are values cj - 1 and cj of the odd part: four consecutive coarse columns
// read four consecutive values of each part. The row is formed in row-major order in `row` and
// then put into the coarse layout.
ROZUDE_LANE_KERNEL void restrict_row(double* coarse, const SplitLayout& coarse_layout,
                                     std::size_t ci, const double* up, const double* mid,
                                     const double* down, const SplitLayout& fine, double* row) {
    const std::size_t nz_c = coarse_layout.nz;
    const std::size_t nr_c = coarse_layout.nr;
    const double* even = mid + fine.even_start;
    if (ci == 0 || ci + 1 == nz_c) {
        for (std::size_t cj = 0; cj < nr_c; ++cj) row[cj] = even[cj];
    } else {
        const double* odd = mid + fine.odd_start;
        const double* even_up = up + fine.even_start;
        const double* even_down = down + fine.even_start;
        const double* odd_up = up + fine.odd_start;
        const double* odd_down = down + fine.odd_start;
        auto weighted =
            [](const auto& centre, const auto& above, const auto& below, const auto& left,
               const auto& right, const auto& up_left, const auto& up_right, const auto& down_left,
               const auto& down_right) __attribute__((always_inline)) {
            const auto s = above + below + left + right;
            return (centre * 4.0 + (s + s) + up_left + up_right + down_left + down_right) * 0.0625;
        };
        row[0] = even[0];
        row[nr_c - 1] = even[nr_c - 1];
        std::size_t cj = 1;
        for (; cj + kLanes < nr_c; cj += kLanes) {
            store_lanes(row + cj, weighted(load_lanes(even + cj), load_lanes(even_up + cj),
                                           load_lanes(even_down + cj), load_lanes(odd + cj - 1),
                                           load_lanes(odd + cj), load_lanes(odd_up + cj - 1),
                                           load_lanes(odd_up + cj), load_lanes(odd_down + cj - 1),
                                           load_lanes(odd_down + cj)));
        }
        for (; cj + 1 < nr_c; ++cj) {
            row[cj] = weighted(even[cj], even_up[cj], even_down[cj], odd[cj - 1], odd[cj],
                               odd_up[cj - 1], odd_up[cj], odd_down[cj - 1], odd_down[cj]);
        }
    }
    // Into the layout: eight columns at a time, the even and the odd ones apart.
    double* to = coarse + ci * coarse_layout.stride;
    double* even_to = to + coarse_layout.even_start;
    double* odd_to = to + coarse_layout.odd_start;
    std::size_t cj = 0;
    for (; cj + 2 * kLanes <= nr_c; cj += 2 * kLanes) {
        const Lanes first = load_lanes(row + cj);
        const Lanes second = load_lanes(row + cj + kLanes);
        store_lanes(even_to + cj / 2, __builtin_shufflevector(first, second, 0, 2, 4, 6));
        store_lanes(odd_to + cj / 2, __builtin_shufflevector(first, second, 1, 3, 5, 7));
    }
    for (; cj < nr_c; ++cj) to[coarse_layout.column(cj)] = row[cj];
}

// Bilinear prolongation of the coarse correction, added to interior row i of the fine psi. Every
// fine node receives exactly one of the four interpolation forms (coarse node, between two
// columns, between two rows, cell centre), so the prolongated correction at a node is
// 0.0 + value; psi then gains that sum, with the same roundings as a separate correction array.
// Fine even column 2 cj (value cj of the even part) lies on coarse column cj and fine odd column
// 2 cj + 1 (value cj of the odd part) between coarse columns cj and cj + 1: with the coarse rows
// c0 = i / 2 and c1 = i / 2 + 1 in row-major order, four fine nodes of a part read four
// consecutive coarse values.
[[gnu::always_inline]] inline void prolong_row(double* psi, const SplitLayout& fine, std::size_t i,
                                               const double* c0, const double* c1) {
    const std::size_t q = fine.nr;
    const std::size_t even_end = (q - 2) / 2 + 1;  // fine even columns 2 .. q - 2
    const std::size_t odd_end = (q - 3) / 2 + 1;   // fine odd columns 1 .. q - 2
    double* even = psi + i * fine.stride + fine.even_start;
    double* odd = psi + i * fine.stride + fine.odd_start;
    if (i % 2 == 0) {
        auto on_node = [&](auto& out, const auto& c) __attribute__((always_inline)) {
            out = out + (0.0 + c);
        };
        auto between_columns = [&](auto& out, const auto& left, const auto& right)
            __attribute__((always_inline)) {
            out = out + (0.0 + 0.5 * (right + left));
        };
        std::size_t cj = 1;
        for (; cj + kLanes <= even_end; cj += kLanes) {
            Lanes out = load_lanes(even + cj);
            on_node(out, load_lanes(c0 + cj));
            store_lanes(even + cj, out);
        }
        for (; cj < even_end; ++cj) on_node(even[cj], c0[cj]);
        cj = 0;
        for (; cj + kLanes <= odd_end; cj += kLanes) {
            Lanes out = load_lanes(odd + cj);
            between_columns(out, load_lanes(c0 + cj), load_lanes(c0 + cj + 1));
            store_lanes(odd + cj, out);
        }
        for (; cj < odd_end; ++cj) between_columns(odd[cj], c0[cj], c0[cj + 1]);
    } else {
        auto between_rows = [&](auto& out, const auto& top, const auto& bottom)
            __attribute__((always_inline)) {
            out = out + (0.0 + 0.5 * (bottom + top));
        };
        auto centre = [&](auto& out, const auto& top_left, const auto& top_right,
                          const auto& bottom_left, const auto& bottom_right)
            __attribute__((always_inline)) {
            out = out + (0.0 + 0.25 * (top_right + top_left + bottom_left + bottom_right));
        };
        std::size_t cj = 1;
        for (; cj + kLanes <= even_end; cj += kLanes) {
            Lanes out = load_lanes(even + cj);
            between_rows(out, load_lanes(c0 + cj), load_lanes(c1 + cj));
            store_lanes(even + cj, out);
        }
        for (; cj < even_end; ++cj) between_rows(even[cj], c0[cj], c1[cj]);
        cj = 0;
        for (; cj + kLanes <= odd_end; cj += kLanes) {
            Lanes out = load_lanes(odd + cj);
            centre(out, load_lanes(c0 + cj), load_lanes(c0 + cj + 1), load_lanes(c1 + cj),
                   load_lanes(c1 + cj + 1));
            store_lanes(odd + cj, out);
        }
        for (; cj < odd_end; ++cj) centre(odd[cj], c0[cj], c0[cj + 1], c1[cj], c1[cj + 1]);
    }
}

// Coarse row ci of a field in its layout, in row-major order into `row` (eight columns at a time,
// the even and the odd ones interleaved).
[[gnu::always_inline]] inline void natural_row(const double* field, const SplitLayout& layout,
                                               std::size_t ci, double* row) {
    const double* from = field + ci * layout.stride;
    const double* even = from + layout.even_start;
    const double* odd = from + layout.odd_start;
    std::size_t cj = 0;
    for (; cj + 2 * kLanes <= layout.nr; cj += 2 * kLanes) {
        const Lanes e = load_lanes(even + cj / 2);
        const Lanes o = load_lanes(odd + cj / 2);
        store_lanes(row + cj, __builtin_shufflevector(e, o, 0, 4, 1, 5));
        store_lanes(row + cj + kLanes, __builtin_shufflevector(e, o, 2, 6, 3, 7));
    }
    for (; cj < layout.nr; ++cj) row[cj] = from[layout.column(cj)];
}

// The work of one level in one wavefront over its rows: an optional `before` stage, an optional
// prolongation of the coarser level's correction, `passes` red-black passes (two per sweep), an
// optional residual restricted to the coarser level's rhs (each coarse row as soon as its fine
// rows are there), an optional `after` stage. At step t stage s works on row t - s,
// the stages of a step in order, so a stage finds the rows above, at and below its row as the
// stage before it left them, and every node takes the values it takes when each stage runs over
// all rows before the next one starts.
struct Wavefront {
    MultigridLevels::Level* level;
    double* psi;
    const double* rhs;
    std::size_t passes;
    RowStage* before = nullptr;
    MultigridLevels::Level* coarse = nullptr;  // prolongation from its psi
    MultigridLevels::Level* restrict_to = nullptr;
    RowStage* after = nullptr;
    // Where the interior's starting values are when not in psi (at least two passes): the first
    // pass reads them there and the second its own colour's.
    const double* start = nullptr;
};

ROZUDE_LANE_KERNEL void run_wavefront(const Wavefront& wave) {
    MultigridLevels::Level& level = *wave.level;
    const SplitLayout& layout = level.layout;
    const std::size_t nz = layout.nz;
    // Sweeps and residuals need an interior (as sor_red_black_sweep and the residual).
    const bool interior = nz >= 3 && layout.nr >= 3;
    const std::size_t first_pass = (wave.before ? 1 : 0) + (wave.coarse ? 1 : 0);
    const std::size_t residual_stage = first_pass + wave.passes;
    const std::size_t stages = residual_stage + (wave.restrict_to ? 1 : 0) + (wave.after ? 1 : 0);
    const SorUpdate update = level.update;
    std::size_t held[2] = {0, 0};  // coarse rows in level.rows, plus one
    PendingSum* pending = wave.after ? wave.after->pending() : nullptr;
    // The passes of a step add to a copy, handed back before the after stage: a local that the
    // stores into the fields cannot reach stays in registers.
    PendingSum sum;
    auto add_pending = [&]() __attribute__((always_inline)) {
        if (sum.left >= kLanes) sum.add(kLanes);
    };
    for (std::size_t t = 0; t + 1 < nz + stages; ++t) {
        if (pending != nullptr) sum = *pending;
        std::size_t s = 0;
        auto row_of = [&](std::size_t stage, std::size_t & i) __attribute__((always_inline)) {
            if (t < stage || t - stage >= nz) return false;
            i = t - stage;
            return true;
        };
        std::size_t i = 0;
        if (wave.before) {
            if (row_of(s, i)) wave.before->row(i);
            ++s;
        }
        if (wave.coarse) {
            if (row_of(s, i) && interior && i >= 1 && i + 1 < nz) {
                const MultigridLevels::Level& coarse = *wave.coarse;
                auto coarse_row = [&](std::size_t ci) __attribute__((always_inline)) {
                    double* row = level.rows.data() + (ci & 1) * coarse.grid.nr;
                    if (held[ci & 1] != ci + 1) {
                        natural_row(coarse.psi.data(), coarse.layout, ci, row);
                        held[ci & 1] = ci + 1;
                    }
                    return static_cast<const double*>(row);
                };
                const double* c0 = coarse_row(i / 2);
                const double* c1 = i % 2 == 0 ? c0 : coarse_row(i / 2 + 1);
                prolong_row(wave.psi, layout, i, c0, c1);
            }
            ++s;
        }
        if (interior) {
            for (std::size_t pass = 0; pass < wave.passes; ++pass) {
                if (!row_of(first_pass + pass, i) || i < 1 || i + 1 >= nz) continue;
                const double* outer = nullptr;
                const double* inner = nullptr;
                level.weights->row(i, outer, inner);
                const double* own = pass < 2 && wave.start ? wave.start : wave.psi;
                const double* other = pass == 0 && wave.start ? wave.start : wave.psi;
                split_colour_row(wave.psi, own, other, wave.rhs, layout, outer, inner, i, pass & 1,
                                 update, add_pending);
            }
            if (wave.restrict_to && row_of(residual_stage, i)) {
                // Residual rows in level.res: row x in slot x % 3, the border rows the zeros of
                // slot 3.
                const std::size_t stride = layout.stride;
                auto res_row = [&](std::size_t x) __attribute__((always_inline)) {
                    return level.res.data() + (x == 0 || x + 1 == nz ? 3 : x % 3) * stride;
                };
                if (i >= 1 && i + 1 < nz) {
                    const double* outer = nullptr;
                    const double* inner = nullptr;
                    level.weights->row(i, outer, inner);
                    residual_row(res_row(i), wave.psi, wave.rhs, layout, outer, inner, level.grid,
                                 i);
                }
                MultigridLevels::Level& coarse = *wave.restrict_to;
                const std::size_t nz_c = coarse.layout.nz;
                std::size_t ci = nz_c;  // the coarse row whose last fine row is i, if any
                if (i == 0) {
                    ci = 0;
                } else if (i == 2 * (nz_c - 1)) {
                    ci = nz_c - 1;
                } else if (i % 2 == 1 && i / 2 >= 1 && i / 2 + 1 < nz_c) {
                    ci = i / 2;
                }
                if (ci < nz_c) {
                    const std::size_t centre = 2 * ci;
                    const double* up = ci == 0 ? nullptr : res_row(centre - 1);
                    const double* down = ci + 1 == nz_c ? nullptr : res_row(centre + 1);
                    restrict_row(coarse.rhs.data(), coarse.layout, ci, up, res_row(centre), down,
                                 layout, coarse.rows.data());
                }
            }
        }
        if (pending != nullptr) *pending = sum;
        if (wave.after && row_of(stages - 1, i)) wave.after->row(i);
    }
}

}  // namespace

MultigridLevels::MultigridLevels(const StencilGrid& grid, const MultigridConfig& config)
    : config_(config) {
    levels_.push_back(std::make_unique<Level>(grid, config_.omega));
    while (!levels_.back()->coarsest(config_)) {
        Level& finer = *levels_.back();
        const std::size_t p = finer.grid.nz;
        const std::size_t q = finer.grid.nr;
        finer.res.assign(4 * finer.layout.stride, 0.0);
        // Coarse level: ceil(n/2) points over the same extents as the fine axes' end points.
        levels_.push_back(std::make_unique<Level>(p - p / 2, q - q / 2, finer.grid, config_.omega));
    }
}

MultigridLevels::~MultigridLevels() = default;

const SplitLayout& MultigridLevels::layout() const { return levels_.front()->layout; }

void MultigridLevels::vcycle(double* psi, const double* rhs, RowStage* before, RowStage* after,
                             const double* start) {
    check_sor_factor(config_.omega);
    Level& fine = *levels_.front();
    const std::size_t first_passes =
        2 * (fine.coarsest(config_) ? config_.coarse_smooth : config_.pre_smooth);
    if (start != nullptr && first_passes < 2) {
        std::copy(start, start + fine.layout.size(), psi);
        start = nullptr;
    }
    cycle(0, psi, rhs, before, after, start);
}

double MultigridLevels::residual_max(const double* psi, const double* rhs) {
    Level& fine = *levels_.front();
    return gs_residual_max(psi, rhs, fine.layout, *fine.weights, fine.grid);
}

// Smoothing, residual, restriction, the coarse cycle, prolongation, smoothing: the pre-smoothing
// sweeps and the residual in one wavefront over the rows, the prolongation and the
// post-smoothing sweeps in another.
void MultigridLevels::cycle(std::size_t level, double* psi, const double* rhs, RowStage* before,
                            RowStage* after, const double* start) {
    Level& here = *levels_[level];
    if (here.coarsest(config_)) {
        run_wavefront(
            {&here, psi, rhs, 2 * config_.coarse_smooth, before, nullptr, nullptr, after, start});
        return;
    }
    Level& coarse = *levels_[level + 1];
    run_wavefront(
        {&here, psi, rhs, 2 * config_.pre_smooth, before, nullptr, &coarse, nullptr, start});
    std::fill(coarse.psi.begin(), coarse.psi.end(), 0.0);
    cycle(level + 1, coarse.psi.data(), coarse.rhs.data(), nullptr, nullptr, nullptr);
    run_wavefront({&here, psi, rhs, 2 * config_.post_smooth, nullptr, &coarse, nullptr, after});
}

namespace {

// A problem in the split layout of its level hierarchy: psi and rhs are split on construction,
// and psi is joined back into the caller's array by join_into.
struct SplitProblem {
    MultigridLevels levels;
    AlignedValues psi;
    AlignedValues rhs;

    SplitProblem(ConstField psi_rows, ConstField rhs_rows, const StencilGrid& grid,
                 const MultigridConfig& config)
        : levels(grid, config), psi(levels.layout().size()), rhs(levels.layout().size()) {
        split_rows(psi_rows.data, levels.layout(), psi.data());
        split_rows(rhs_rows.data, levels.layout(), rhs.data());
    }
    void join_into(Field out) const { join_rows(psi.data(), levels.layout(), out.data); }
};

}  // namespace

void vcycle(Field psi, ConstField rhs, const StencilGrid& grid, const MultigridConfig& config) {
    SplitProblem problem(psi, rhs, grid, config);
    problem.levels.vcycle(problem.psi.data(), problem.rhs.data());
    problem.join_into(psi);
}

namespace {

// The residual's maximum taken row by row behind a cycle's last pass (see ResidualMax).
class ResidualMaxRows final : public RowStage {
public:
    ResidualMaxRows(const double* psi, const double* rhs, const StencilGrid& grid,
                    const SplitLayout& layout, SplitWeights& weights)
        : psi_(psi), rhs_(rhs), layout_(layout), weights_(weights), largest_(grid) {}
    void row(std::size_t i) override {
        const double* outer = nullptr;
        const double* inner = nullptr;
        weights_.row(i, outer, inner);
        largest_.row(psi_, rhs_, layout_, outer, inner, i);
    }
    double value() const { return largest_.value(); }

private:
    const double* psi_;
    const double* rhs_;
    const SplitLayout& layout_;
    SplitWeights& weights_;
    ResidualMax largest_;
};

}  // namespace

double MultigridLevels::vcycle_residual(double* psi, const double* rhs) {
    Level& fine = *levels_.front();
    ResidualMaxRows largest(psi, rhs, fine.grid, fine.layout, *fine.weights);
    vcycle(psi, rhs, nullptr, &largest);
    return largest.value();
}

namespace {

// The cycles of multigrid_solve on a problem in its split layout, the residual before the first
// cycle and after each one added to `history` when it is given; psi (the caller's row-major
// array) receives the result.
MultigridResult run_cycles(SplitProblem& problem, Field psi, std::uint64_t max_cycles, double tol,
                           Interrupt& stop, std::vector<double>* history) {
    // The padding of the layout holds zeros, so the buffer is finite exactly when psi is.
    auto all_finite = [&] {
        return std::all_of(problem.psi.begin(), problem.psi.end(),
                           [](double v) { return std::isfinite(v); });
    };
    MultigridResult result;
    double r = problem.levels.residual_max(problem.psi.data(), problem.rhs.data());
    if (history != nullptr) history->push_back(r);
    auto finish = [&](std::uint64_t cycles) {
        result.n_cycles = cycles;
        result.final_residual = r;
        problem.join_into(psi);
        return std::move(result);
    };
    // A cycle costs about as much as ten sweeps of the finest level.
    const auto cycle_work = static_cast<std::int64_t>(10 * psi.size());
    // The residual's maximum passes over NaN nodes, so a flux that has gone non-finite could
    // otherwise look converged: convergence also requires every value of psi to be finite.
    for (std::uint64_t k = 1; k <= max_cycles; ++k) {
        if (stop.poll(cycle_work)) {
            result.interrupted = true;
            return finish(k - 1);
        }
        r = problem.levels.vcycle_residual(problem.psi.data(), problem.rhs.data());
        if (history != nullptr) history->push_back(r);
        if (r < tol && all_finite()) {
            result.converged = true;
            return finish(k);
        }
    }
    result.converged = r < tol && all_finite();
    return finish(max_cycles);
}

// a * b and a + b, or the largest value when they overflow.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max()
                                                  : product;
}

}  // namespace

// The history grows by one value a cycle: its callers run a few cycles each (the equilibrium's
// inner solve at most 50), and the stand-alone solve, whose count comes from its caller, keeps
// none.
MultigridResult multigrid_solve(Field psi, ConstField rhs, const StencilGrid& grid,
                                const MultigridConfig& config, std::uint64_t max_cycles, double tol,
                                Interrupt& stop) {
    SplitProblem problem(psi, rhs, grid, config);
    std::vector<double> history;
    MultigridResult result = run_cycles(problem, psi, max_cycles, tol, stop, &history);
    result.residual_history = std::move(history);
    return result;
}

// The arrays the constructors of MultigridLevels and SplitProblem make, level by level, and each
// level's record with its small parts (about 600 bytes in allocations of their own).
std::uint64_t multigrid_work_bytes(std::size_t nz, std::size_t nr, const MultigridConfig& config) {
    constexpr std::uint64_t kLevelRecordBytes = 1024;
    std::uint64_t records = 0;
    std::uint64_t values = 0;
    std::size_t p = nz;
    std::size_t q = nr;
    while (true) {
        const SplitLayout layout(p, q);
        const std::uint64_t field = add_bytes(times(p, layout.stride), SplitLayout::slack);
        // The radial weights in row and split order and two rows in row-major order.
        values =
            add_bytes(values, add_bytes(times(4, q), 2 * (layout.stride + SplitLayout::slack)));
        // psi and rhs: the split problem's on the finest level, the correction and the
        // restricted residual on a coarser one; the axes of the level's grid (the finest one's
        // are the caller's, or the stand-alone solve's own).
        values = add_bytes(values, add_bytes(times(2, field), add_bytes(p, q)));
        records += kLevelRecordBytes;
        if (q <= config.min_size || p <= config.min_size) break;
        values = add_bytes(values, times(4, layout.stride));  // the rows of the residual
        p -= p / 2;
        q -= q / 2;
    }
    return add_bytes(times(values, sizeof(double)), records);
}

std::string multigrid_refusal(std::size_t nz, std::size_t nr, std::uint64_t bytes) {
    return "a multigrid solve on " + std::to_string(nr) + " x " + std::to_string(nz) + " points (" +
           std::to_string(bytes) + " bytes) cannot be held in memory";
}

MultigridVcycleOutput multigrid_vcycle(std::vector<double> source, std::vector<double> psi_bc,
                                       std::size_t nz, std::size_t nr, double r_min, double r_max,
                                       double z_min, double z_max, std::uint64_t max_cycles,
                                       double tol, Interrupt& stop) {
    const MultigridConfig config{};
    const std::uint64_t work = multigrid_work_bytes(nz, nr, config);
    charge_or_refuse(work, [&] { return multigrid_refusal(nz, nr, work); });
    const UniformAxis r_axis = uniform_axis(nr, r_min, r_max);
    const UniformAxis z_axis = uniform_axis(nz, z_min, z_max);
    const StencilGrid grid = grid_on_axes(r_axis, z_axis);

    MultigridVcycleOutput out;
    out.psi = std::move(psi_bc);
    const std::vector<double> rhs = std::move(source);
    SplitProblem problem(field_of(out.psi, nz, nr), field_of(rhs, nz, nr), grid, config);
    const MultigridResult solved =
        run_cycles(problem, field_of(out.psi, nz, nr), max_cycles, tol, stop, nullptr);
    out.residual = solved.final_residual;
    out.n_cycles = solved.n_cycles;
    out.converged = solved.converged;
    out.interrupted = solved.interrupted;
    return out;
}

}  // namespace rozude::math
