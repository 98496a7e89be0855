// Moore-Penrose pseudo-inverse through a cyclic Jacobi eigen-decomposition of the Gram matrix,
// as written and, for eight columns, in vector lanes with the same values. Fixed absolute
// thresholds decide which small singular values count as zero.
#include "rozude/math/pinv.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "rozude/math/lanes.hpp"

namespace rozude::math {

namespace {

constexpr int MAX_SWEEPS = 100;
constexpr double OFF_DIAGONAL_TOLERANCE = 1e-14;
constexpr double PIVOT_TOLERANCE = 1e-15;
constexpr double LEFT_VECTOR_TOLERANCE = 1e-14;
constexpr double SINGULAR_VALUE_CUTOFF = 1e-12;

// B = AᵀA, every element of the full square summed over the rows in order.
RowMatrix gram_matrix(const RowMatrix& a) {
    const std::size_t m = a.rows;
    const std::size_t n = a.cols;
    RowMatrix b(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::size_t r = 0; r < m; ++r) {
                sum += a(r, i) * a(r, j);
            }
            b(i, j) = sum;
        }
    }
    return b;
}

// Sum of |B[j][i]| over the lower triangle, i ascending and within it j ascending.
template <class Square>
double off_diagonal_sum(const Square& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < b.rows; ++i) {
        for (std::size_t j = i + 1; j < b.rows; ++j) {
            sum += std::fabs(b(j, i));
        }
    }
    return sum;
}

// One Jacobi rotation in the (p, q) plane that zeroes B[p][q]; V accumulates the rotations.
template <class Square>
void rotate(Square& b, Square& v, std::size_t p, std::size_t q) {
    const double bpq = b(q, p);
    if (std::fabs(bpq) < PIVOT_TOLERANCE) {
        return;
    }
    const double theta = (b(q, q) - b(p, p)) / (2.0 * bpq);
    const double root = std::sqrt(theta * theta + 1.0);
    const double t = theta >= 0.0 ? 1.0 / (theta + root) : -1.0 / (root - theta);
    const double cs = 1.0 / std::sqrt(t * t + 1.0);
    const double sn = t * cs;

    const double bpp = b(p, p);
    const double bqq = b(q, q);
    const double cs2 = cs * cs;
    const double sn2 = sn * sn;
    const double cross = bpq * ((2.0 * sn) * cs);
    b(p, p) = (bpp * cs2 - cross) + bqq * sn2;
    b(q, q) = (bpp * sn2 + cross) + bqq * cs2;
    b(p, q) = 0.0;
    b(q, p) = 0.0;

    const std::size_t n = b.rows;
    for (std::size_t l = 0; l < n; ++l) {
        if (l == p || l == q) {
            continue;
        }
        const double x = b(p, l);
        const double y = b(q, l);
        const double new_p = cs * x - sn * y;
        const double new_q = sn * x + cs * y;
        b(p, l) = new_p;
        b(l, p) = new_p;
        b(q, l) = new_q;
        b(l, q) = new_q;
    }
    for (std::size_t r = 0; r < v.rows; ++r) {
        const double vp = v(r, p);
        const double vq = v(r, q);
        v(r, p) = cs * vp - sn * vq;
        v(r, q) = sn * vp + cs * vq;
    }
}

// Cyclic Jacobi sweeps: B -> diag(λ), V (the identity on entry) its eigenvectors as columns.
template <class Square>
void diagonalise(Square& b, Square& v) {
    const std::size_t n = b.rows;
    for (int sweep = 0; sweep < MAX_SWEEPS; ++sweep) {
        if (off_diagonal_sum(b) < OFF_DIAGONAL_TOLERANCE) {
            break;
        }
        for (std::size_t p = 0; p + 1 < n; ++p) {
            for (std::size_t q = p + 1; q < n; ++q) {
                rotate(b, v, p, q);
            }
        }
    }
}

template <class Square>
void sort_descending_diagonal(const Square& b, std::size_t* order) {
    // Insertion sort: stable, and safe even when a NaN diagonal makes the comparator inconsistent.
    std::iota(order, order + b.rows, std::size_t{0});
    for (std::size_t i = 1; i < b.rows; ++i) {
        const std::size_t key = order[i];
        std::size_t j = i;
        while (j > 0 && b(key, key) > b(order[j - 1], order[j - 1])) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = key;
    }
}

// ---- eight columns in vector lanes ------------------------------------------------------------
//
// The fit's augmented Jacobian has eight columns, so a row of A is two groups of four lanes. The
// Gram matrix, U and P are then formed row by row of A, all their sums at once: each element is
// still its own chain of additions in the order of the plain routine (rows r ascending for B,
// l ascending for U, kept j ascending for P), started from 0 and built from the same products,
// so every value is the same. Only the order in which independent elements are worked on
// changes, which turns the plain routine's long serial chains into work the processor overlaps.

constexpr std::size_t EIGHT = 8;

// The 8 x 8 working matrices, in the element order of RowMatrix.
struct Square8 {
    static constexpr std::size_t rows = EIGHT;
    alignas(64) double values[EIGHT * EIGHT] = {};

    double& operator()(std::size_t r, std::size_t c) { return values[r * EIGHT + c]; }
    double operator()(std::size_t r, std::size_t c) const { return values[r * EIGHT + c]; }
    const double* row(std::size_t r) const { return values + r * EIGHT; }
};

using math::Lanes;
using math::load_lanes;
using math::splat;
using math::store_lanes;

// B = AᵀA over the m rows of `a` (m x 8, row-major), in two passes of four rows of B each: eight
// groups of sums stay in registers while the rows of A stream past.
ROZUDE_LANE_KERNEL void gram_8(const double* a, std::size_t m, Square8& b) {
    for (std::size_t first = 0; first < EIGHT; first += 4) {
        Lanes lo[4] = {};  // B[first + i][0..3]
        Lanes hi[4] = {};  // B[first + i][4..7]
        for (std::size_t r = 0; r < m; ++r) {
            const double* row = a + r * EIGHT;
            const Lanes row_lo = load_lanes(row);
            const Lanes row_hi = load_lanes(row + 4);
            for (std::size_t i = 0; i < 4; ++i) {
                const Lanes s = splat(row[first + i]);
                lo[i] += s * row_lo;
                hi[i] += s * row_hi;
            }
        }
        for (std::size_t i = 0; i < 4; ++i) {
            store_lanes(&b(first + i, 0), lo[i]);
            store_lanes(&b(first + i, 4), hi[i]);
        }
    }
}

// The columns of the 4 x 4 block whose rows are `rows` (data movement only).
[[gnu::always_inline]] inline void transpose4(const Lanes (&rows)[4], Lanes* columns) {
    const Lanes even_01 = __builtin_shufflevector(rows[0], rows[1], 0, 4, 2, 6);
    const Lanes odd_01 = __builtin_shufflevector(rows[0], rows[1], 1, 5, 3, 7);
    const Lanes even_23 = __builtin_shufflevector(rows[2], rows[3], 0, 4, 2, 6);
    const Lanes odd_23 = __builtin_shufflevector(rows[2], rows[3], 1, 5, 3, 7);
    columns[0] = __builtin_shufflevector(even_01, even_23, 0, 1, 4, 5);
    columns[1] = __builtin_shufflevector(odd_01, odd_23, 0, 1, 4, 5);
    columns[2] = __builtin_shufflevector(even_01, even_23, 2, 3, 6, 7);
    columns[3] = __builtin_shufflevector(odd_01, odd_23, 2, 3, 6, 7);
}

// The factors of U and P, each element broadcast to a group of lanes: Vt[j][l] at [l][j],
// 1/σ_j at [j] where u_j is formed, and Vt[j][a]·(1/σ_j) of the k-th kept j at [k][a].
struct LeftFactors {
    Lanes vt[EIGHT][EIGHT];
    Lanes u_scale[EIGHT];
    bool formed[EIGHT] = {};
    Lanes scaled[EIGHT][EIGHT];
    std::size_t kept[EIGHT] = {};
    std::size_t kept_count = 0;
};

// U and P four rows of A at a time, lane i standing for row r + i: u_j = (1/σ_j)·Σ_l a(·,
// l)·Vt[j][l] where u_j is formed (0 elsewhere), then P[a][r .. r + 3] = Σ_kept j
// (Vt[j][a]·(1/σ_j))·u_j, four neighbours in a row of P. The eight sums of each phase advance side
// by side, where one row at a time would wait on its own chains. A last group of fewer than four
// rows is padded with zero rows whose lanes are not stored.
ROZUDE_LANE_KERNEL void left_vectors_and_pinv_8(const double* a, std::size_t m,
                                                const LeftFactors& f, double* pinv) {
    for (std::size_t r = 0; r < m; r += 4) {
        const std::size_t count = std::min<std::size_t>(4, m - r);
        const double* rows = a + r * EIGHT;
        double padded[4 * EIGHT];
        if (count < 4) {
            std::fill(std::copy(rows, rows + count * EIGHT, padded), padded + 4 * EIGHT, 0.0);
            rows = padded;
        }
        Lanes column[EIGHT];  // column[l] = a(r .. r + 3, l)
        for (std::size_t half = 0; half < EIGHT; half += 4) {
            const Lanes block[4] = {load_lanes(rows + half), load_lanes(rows + EIGHT + half),
                                    load_lanes(rows + 2 * EIGHT + half),
                                    load_lanes(rows + 3 * EIGHT + half)};
            transpose4(block, column + half);
        }

        // Unrolled so that the sums of u and P live in registers.
        Lanes u[EIGHT];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < EIGHT; ++j) {
            u[j] = splat(0.0);
        }
#pragma GCC unroll 8
        for (std::size_t l = 0; l < EIGHT; ++l) {
#pragma GCC unroll 8
            for (std::size_t j = 0; j < EIGHT; ++j) {
                u[j] += column[l] * f.vt[l][j];
            }
        }
#pragma GCC unroll 8
        for (std::size_t j = 0; j < EIGHT; ++j) {
            u[j] = f.formed[j] ? f.u_scale[j] * u[j] : splat(0.0);
        }

        Lanes sum[EIGHT];
#pragma GCC unroll 8
        for (std::size_t row = 0; row < EIGHT; ++row) {
            sum[row] = splat(0.0);
        }
        for (std::size_t k = 0; k < f.kept_count; ++k) {
            const Lanes uj = u[f.kept[k]];
#pragma GCC unroll 8
            for (std::size_t row = 0; row < EIGHT; ++row) {
                sum[row] += f.scaled[k][row] * uj;
            }
        }
#pragma GCC unroll 8
        for (std::size_t row = 0; row < EIGHT; ++row) {
            double* out = pinv + row * m + r;
            if (count == 4) {
                store_lanes(out, sum[row]);
            } else {
                for (std::size_t i = 0; i < count; ++i) {
                    out[i] = sum[row][i];
                }
            }
        }
    }
}

void svd_pseudo_inverse_8(const RowMatrix& a, RowMatrix& pinv) {
    const std::size_t m = a.rows;
    const std::size_t k = std::min(m, EIGHT);

    Square8 b;
    gram_8(a.values.data(), m, b);
    Square8 v;
    for (std::size_t i = 0; i < EIGHT; ++i) {
        v(i, i) = 1.0;
    }
    diagonalise(b, v);

    // σ, Vt and the factors of U and P as the plain routine forms them; rows j >= k stay zero.
    std::size_t order[EIGHT];
    sort_descending_diagonal(b, order);
    double sigma[EIGHT] = {};
    Square8 vt;
    for (std::size_t i = 0; i < k; ++i) {
        const std::size_t o = order[i];
        const double lambda = b(o, o);
        sigma[i] = lambda > 0.0 ? std::sqrt(lambda) : 0.0;  // negative or NaN eigenvalue: 0
        for (std::size_t l = 0; l < EIGHT; ++l) {
            vt(i, l) = v(l, o);
        }
    }
    LeftFactors f;
    for (std::size_t j = 0; j < EIGHT; ++j) {
        for (std::size_t l = 0; l < EIGHT; ++l) {
            f.vt[l][j] = splat(vt(j, l));
        }
        f.u_scale[j] = splat(0.0);
    }
    for (std::size_t j = 0; j < k; ++j) {
        if (sigma[j] > LEFT_VECTOR_TOLERANCE) {
            f.formed[j] = true;
            f.u_scale[j] = splat(1.0 / sigma[j]);
        }
        if (sigma[j] > SINGULAR_VALUE_CUTOFF) {
            const double inv_sigma = 1.0 / sigma[j];
            for (std::size_t row = 0; row < EIGHT; ++row) {
                f.scaled[f.kept_count][row] = splat(vt(j, row) * inv_sigma);
            }
            f.kept[f.kept_count++] = j;
        }
    }

    pinv.rows = EIGHT;
    pinv.cols = m;
    pinv.values.resize(EIGHT * m);
    left_vectors_and_pinv_8(a.values.data(), m, f, pinv.values.data());
}

}  // namespace

std::vector<std::size_t> argsort_descending_diagonal(const RowMatrix& b) {
    std::vector<std::size_t> order(b.rows);
    sort_descending_diagonal(b, order.data());
    return order;
}

RowMatrix svd_pseudo_inverse(const RowMatrix& a) {
    const std::size_t m = a.rows;
    const std::size_t n = a.cols;
    const std::size_t k = std::min(m, n);

    // Eigen-decomposition of the Gram matrix: B -> diag(λ), V its eigenvectors as columns.
    RowMatrix b = gram_matrix(a);
    RowMatrix v(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        v(i, i) = 1.0;
    }
    diagonalise(b, v);

    // Singular values σ = √λ in descending order, and the matching right singular vectors.
    const std::vector<std::size_t> order = argsort_descending_diagonal(b);
    std::vector<double> sigma(k, 0.0);
    RowMatrix vt(k, n);
    for (std::size_t i = 0; i < k; ++i) {
        const std::size_t o = order[i];
        const double lambda = b(o, o);
        sigma[i] = lambda > 0.0 ? std::sqrt(lambda) : 0.0;  // negative or NaN eigenvalue: 0
        for (std::size_t l = 0; l < n; ++l) {
            vt(i, l) = v(l, o);
        }
    }

    // Left singular vectors u_j = A v_j / σ_j, only where σ_j is clearly non-zero.
    RowMatrix u(m, k);
    for (std::size_t j = 0; j < k; ++j) {
        if (!(sigma[j] > LEFT_VECTOR_TOLERANCE)) {
            continue;
        }
        const double inv_sigma = 1.0 / sigma[j];
        for (std::size_t r = 0; r < m; ++r) {
            double sum = 0.0;
            for (std::size_t l = 0; l < n; ++l) {
                sum += a(r, l) * vt(j, l);
            }
            u(r, j) = inv_sigma * sum;
        }
    }

    // P = Σ_j v_j u_jᵀ / σ_j over the kept singular values, added in order of j.
    RowMatrix pinv(n, m);
    for (std::size_t j = 0; j < k; ++j) {
        if (!(sigma[j] > SINGULAR_VALUE_CUTOFF)) {
            continue;
        }
        const double inv_sigma = 1.0 / sigma[j];
        for (std::size_t row = 0; row < n; ++row) {
            const double scaled = vt(j, row) * inv_sigma;
            for (std::size_t col = 0; col < m; ++col) {
                pinv(row, col) += scaled * u(col, j);
            }
        }
    }
    return pinv;
}

void svd_pseudo_inverse_into(const RowMatrix& a, RowMatrix& pinv) {
    if (a.cols == EIGHT) {
        svd_pseudo_inverse_8(a, pinv);
    } else {
        pinv = svd_pseudo_inverse(a);
    }
}

}  // namespace rozude::math
