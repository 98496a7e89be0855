// Moore-Penrose pseudo-inverse through a cyclic Jacobi eigen-decomposition of the Gram matrix.
// Fixed absolute thresholds decide which small singular values count as zero.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace rozude::math {

// A dense row-major matrix of doubles: element (r, c) lives at values[r * cols + c].
struct RowMatrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double> values;

    RowMatrix() = default;
    RowMatrix(std::size_t n_rows, std::size_t n_cols)
        : rows(n_rows), cols(n_cols), values(n_rows * n_cols, 0.0) {}

    double& operator()(std::size_t r, std::size_t c) { return values[r * cols + c]; }
    double operator()(std::size_t r, std::size_t c) const { return values[r * cols + c]; }
};

// Orders 0 .. n-1 by descending diagonal of the square matrix `b`; index a precedes index b
// exactly when b(a,a) > b(b,b), so equal values keep ascending index order.
std::vector<std::size_t> argsort_descending_diagonal(const RowMatrix& b);

// Pseudo-inverse P (n x m) of A (m x n). Singular values of 1e-12 and below count as zero.
// Never fails; non-finite inputs propagate into the result for the caller to test.
RowMatrix svd_pseudo_inverse(const RowMatrix& a);

// The same values as svd_pseudo_inverse(a), bit for bit, written into `pinv`, whose storage is
// reused from call to call. A of eight columns (the inverse fit's augmented Jacobian) takes a path
// that works on whole rows in vector lanes; any other width is the plain routine.
void svd_pseudo_inverse_into(const RowMatrix& a, RowMatrix& pinv);

}  // namespace rozude::math
