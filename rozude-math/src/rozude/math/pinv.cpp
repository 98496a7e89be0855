// Moore-Penrose pseudo-inverse through a cyclic Jacobi eigen-decomposition of the Gram matrix.
// Fixed absolute thresholds decide which small singular values count as zero.
#include "rozude/math/pinv.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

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
double off_diagonal_sum(const RowMatrix& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < b.rows; ++i) {
        for (std::size_t j = i + 1; j < b.rows; ++j) {
            sum += std::fabs(b(j, i));
        }
    }
    return sum;
}

// One Jacobi rotation in the (p, q) plane that zeroes B[p][q]; V accumulates the rotations.
void rotate(RowMatrix& b, RowMatrix& v, std::size_t p, std::size_t q) {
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

}  // namespace

std::vector<std::size_t> argsort_descending_diagonal(const RowMatrix& b) {
    // Insertion sort: stable, and safe even when a NaN diagonal makes the comparator inconsistent.
    std::vector<std::size_t> order(b.rows);
    std::iota(order.begin(), order.end(), std::size_t{0});
    for (std::size_t i = 1; i < order.size(); ++i) {
        const std::size_t key = order[i];
        std::size_t j = i;
        while (j > 0 && b(key, key) > b(order[j - 1], order[j - 1])) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = key;
    }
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

}  // namespace rozude::math
