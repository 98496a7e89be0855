// Red-black SOR sweep and maximum residual of the toroidal Grad-Shafranov operator.
// Pure kernels: no state, no error values.
#pragma once

#include <vector>

#include "rozude/math/lanes.hpp"
#include "rozude/math/stencil_grid.hpp"

namespace rozude::math {

// One colour of a red-black sweep over the interior: every node (i, j) with (i + j) % 2 ==
// parity, row by row, becomes update(centre, left, right, up, down, source, outer, inner), with
// left/right the neighbours at columns j - 1 / j + 1, up/down those at rows i - 1 / i + 1 and
// outer/inner the radial weights of column j + 1 / j - 1. The nodes of one colour read only
// nodes of the other, so four of them at a time give the values of the node-by-node pass;
// `update` is called with doubles or with Lanes and must do the same operations on both.
template <class Update>
[[gnu::always_inline]] inline void red_black_colour(Field psi, ConstField rhs,
                                                    RadialWeights& weights, std::size_t parity,
                                                    Update update) {
    const std::size_t nz = psi.rows;
    const std::size_t nr = psi.cols;
    for (std::size_t i = 1; i + 1 < nz; ++i) {
        const double* up = psi.row(i - 1);
        double* mid = psi.row(i);
        const double* down = psi.row(i + 1);
        const double* source = rhs.row(i);
        const double* outer = nullptr;
        const double* inner = nullptr;
        weights.row(i, outer, inner);
        std::size_t j = 1 + ((i + 1 + parity) & 1);
        // Nodes j, j + 2, j + 4 and j + 6, reading columns j - 1 to j + 7.
        for (; j + 8 <= nr; j += 8) {
            auto even = [&](const double* p) { return even_of(load_lanes(p), load_lanes(p + 4)); };
            const Lanes first = load_lanes(mid + j);
            const Lanes second = load_lanes(mid + j + 4);
            const Lanes result = update(even_of(first, second), even(mid + j - 1),
                                        odd_of(first, second), even(up + j), even(down + j),
                                        even(source + j), even(outer + j), even(inner + j));
            // Single stores: a wide store over the other colour would make the next group's
            // overlapping load wait for it.
            mid[j] = result[0];
            mid[j + 4] = result[1];
            mid[j + 2] = result[2];
            mid[j + 6] = result[3];
        }
        for (; j + 1 < nr; j += 2) {
            mid[j] = update(mid[j], mid[j - 1], mid[j + 1], up[j], down[j], source[j], outer[j],
                            inner[j]);
        }
    }
}

// One row of red_black_colour on fields stored in a split layout (psi and rhs in `layout`, the
// weights of row i in the positions of a row): the nodes of the colour are the columns of parity
// (i + parity) % 2, and node m of them reads values m + C - 1 and m + C of the row's other part
// (C the parity of its columns) and value m of its own part in the rows above and below, four
// nodes at a time without shuffling. The nodes' own values are read from `own` and the other
// colour's from `other` (both psi for a pass in place) and the results written to psi. `update`
// as for red_black_colour; `each_group` runs after every full group (work of the caller's to
// interleave with the sweep's).
template <class Update, class EachGroup>
[[gnu::always_inline]] inline void split_colour_row(double* psi, const double* own,
                                                    const double* other, const double* rhs,
                                                    const SplitLayout& layout, const double* outer,
                                                    const double* inner, std::size_t i,
                                                    std::size_t parity, Update update,
                                                    EachGroup each_group) {
    const std::size_t stride = layout.stride;
    const std::size_t odd_columns = (i + parity) & 1;
    const std::size_t own_start = odd_columns == 0 ? layout.even_start : layout.odd_start;
    const std::size_t other_start = odd_columns == 0 ? layout.odd_start : layout.even_start;
    double* out = psi + i * stride + own_start;
    const double* mid = own + i * stride + own_start;
    const double* up = other + (i - 1) * stride + own_start;
    const double* down = other + (i + 1) * stride + own_start;
    const double* across = other + i * stride + other_start + odd_columns;  // left m - 1, right m
    const double* source = rhs + i * stride + own_start;
    outer += own_start;
    inner += own_start;
    // Interior columns 1 .. nr - 2 of the parity; the first starts a cache line.
    std::size_t m = odd_columns == 0 ? 1 : 0;
    const std::size_t end = (layout.nr - 2 - odd_columns) / 2 + 1;
    auto group = [&](std::size_t at) __attribute__((always_inline)) {
        return update(load_lanes(mid + at), load_lanes(across + at - 1), load_lanes(across + at),
                      load_lanes(up + at), load_lanes(down + at), load_lanes(source + at),
                      load_lanes(outer + at), load_lanes(inner + at));
    };
    for (; m + kLanes <= end; m += kLanes) {
        store_lanes(out + m, group(m));
        each_group();
    }
    // The last one to three nodes in a group whose other lanes (ring, gap or the layout's slack)
    // take their values in `own`: one group instead of up to three single divisions.
    if (m < end) {
        const Lanes old = load_lanes(mid + m);
        const Lanes fresh = group(m);
        const Lanes lane{0.0, 1.0, 2.0, 3.0};
        store_lanes(out + m, lane < static_cast<double>(end - m) ? fresh : old);
    }
}

// Every interior node of row i of fields stored in a split layout (psi and rhs in `layout`, the
// weights of row i in the positions of a row), the even columns, then the odd ones, for work that
// reads the five-point neighbourhood and writes nothing of psi (residuals): node(q, centre, left,
// right, up, down, source, outer, inner), with q the node's position in the row, is called with
// Lanes for the four nodes at q .. q + 3 or with doubles for one. A part whose nodes do not fill
// its last group ends with a group that overlaps the one before it (nodes visited twice give the
// same values again), or node by node when the part holds fewer than four.
template <class Node>
[[gnu::always_inline]] inline void split_row_nodes(const double* psi, const double* rhs,
                                                   const SplitLayout& layout, const double* outer,
                                                   const double* inner, std::size_t i, Node node) {
    const std::size_t stride = layout.stride;
    for (std::size_t odd_columns = 0; odd_columns < 2; ++odd_columns) {
        const std::size_t own = odd_columns == 0 ? layout.even_start : layout.odd_start;
        const std::size_t other = odd_columns == 0 ? layout.odd_start : layout.even_start;
        const double* mid = psi + i * stride + own;
        const double* up = mid - stride;
        const double* down = mid + stride;
        const double* across = psi + i * stride + other + odd_columns;  // left m - 1, right m
        const double* source = rhs + i * stride + own;
        const double* w_outer = outer + own;
        const double* w_inner = inner + own;
        const std::size_t first = odd_columns == 0 ? 1 : 0;
        const std::size_t end = (layout.nr - 2 - odd_columns) / 2 + 1;
        auto group = [&](std::size_t m) __attribute__((always_inline)) {
            node(own + m, load_lanes(mid + m), load_lanes(across + m - 1), load_lanes(across + m),
                 load_lanes(up + m), load_lanes(down + m), load_lanes(source + m),
                 load_lanes(w_outer + m), load_lanes(w_inner + m));
        };
        std::size_t m = first;
        for (; m + kLanes <= end; m += kLanes) group(m);
        if (m < end && end >= first + kLanes) {
            group(end - kLanes);
        } else {
            for (; m < end; ++m) {
                node(own + m, mid[m], across[m - 1], across[m], up[m], down[m], source[m],
                     w_outer[m], w_inner[m]);
            }
        }
    }
}

// The node update of sor_red_black_sweep, for red_black_colour and split_colour_row.
struct SorUpdate {
    double b;      // 1/dz²
    double g;      // 2/dz² + 2/dr²
    double omega;  // over-relaxation factor
    double keep;   // 1 - omega

    // The two Z neighbours summed first, then the outer-R and the inner-R term added, the source
    // subtracted, divided by G, and omega times that plus the weighted old value; the same
    // operations on doubles and on lanes.
    template <class T>
    [[gnu::always_inline]] T operator()(const T& centre, const T& left, const T& right, const T& up,
                                        const T& down, const T& source, const T& outer,
                                        const T& inner) const {
        T s = ((up + down) * b + right * outer) + left * inner;
        s = s - source;
        return (s / g) * omega + centre * keep;
    }
};

// The update of sor_red_black_sweep on a grid with factor omega (tested by the caller with
// check_sor_factor).
SorUpdate sor_update(const StencilGrid& grid, double omega);

// The contract of the sweep's factor: finite and in [1, 2), else std::logic_error.
void check_sor_factor(double omega);

// One red-black over-relaxation sweep of L psi = rhs with
// L psi = d2psi/dR2 - (1/R) dpsi/dR + d2psi/dZ2 (five points, R from the node itself).
// Interior nodes only; the border is Dirichlet data and never written. psi, rhs and the radius
// mesh must cover grid.nz x grid.nr. omega outside [1, 2) (or non-finite) breaks the contract
// and throws std::logic_error before anything is touched.
void sor_red_black_sweep(Field psi, ConstField rhs, const StencilGrid& grid, double omega);

// Largest |L psi - rhs| over the interior nodes; 0 without interior. A NaN node value is
// passed over by the maximum.
double gs_residual_max(ConstField psi, ConstField rhs, const StencilGrid& grid);

// The same on fields stored in a split layout of the grid, with its weights for the coefficient
// A = 1/dr² (the residual of every node that of the row-major version; the maximum does not
// depend on the order of the nodes).
double gs_residual_max(const double* psi, const double* rhs, const SplitLayout& layout,
                       SplitWeights& weights, const StencilGrid& grid);

// That maximum taken row by row, the rows in any order (each interior row once), so that a pass
// over the rows can take it while they are at hand. The grid must outlive the object.
class ResidualMax {
public:
    explicit ResidualMax(const StencilGrid& grid);

    // Row i of psi and rhs in `layout`, with the split weights of the row; rows of the border
    // (and every row of a grid without interior) add nothing.
    void row(const double* psi, const double* rhs, const SplitLayout& layout, const double* outer,
             const double* inner, std::size_t i);
    // The largest |residual| so far; 0 before any interior row.
    double value() const;

private:
    double b_;  // 1/dz^2
    double g_;  // 2/dz^2 + 2/dr^2
    std::size_t nz_;
    std::size_t nr_;
    Lanes largest_lanes_{0.0, 0.0, 0.0, 0.0};
    double largest_ = 0.0;
};

}  // namespace rozude::math
