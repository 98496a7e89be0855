// Thomas algorithm: forward sweep computing the modified super-diagonal and right-hand side,
// then back substitution.
#include "rozude/math/tridiag.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace rozude::math {

namespace {

void require_equal(std::size_t left, std::size_t right) {
    if (left != right)
        throw std::logic_error("assertion `left == right` failed\n  left: " + std::to_string(left) +
                               "\n right: " + std::to_string(right));
}

}  // namespace

void solve_tridiagonal_into(std::span<const double> sub, std::span<const double> diag,
                            std::span<const double> sup, std::span<const double> rhs,
                            std::span<double> work, std::span<double> x) {
    const std::size_t n = rhs.size();
    // Checked before any indexing, because diag[0] and rhs[0] are read unconditionally below.
    if (n == 0) throw std::logic_error("System size must be > 0");
    require_equal(sub.size(), n);
    require_equal(diag.size(), n);
    require_equal(sup.size(), n);
    require_equal(x.size(), n);
    // work holds the modified super-diagonal in its first n values and the modified right-hand
    // side in the next n.
    require_equal(work.size(), 2 * n);

    double* const sup_mod = work.data();
    double* const rhs_mod = work.data() + n;
    // No pivot test: a zero diag[0] gives infinities or NaN that spread through every later value.
    sup_mod[0] = sup[0] / diag[0];
    rhs_mod[0] = rhs[0] / diag[0];
    for (std::size_t j = 1; j < n; ++j) {
        // m is the pivot after eliminating sub[j]; for n = 2 it is diag[1] - (sup[0]/diag[0]) ·
        // sub[1].
        const double m = diag[j] - sup_mod[j - 1] * sub[j];
        // sup_mod[n-1] is not needed by back substitution, so sup[n-1] is never read.
        if (j < n - 1) sup_mod[j] = sup[j] / m;
        rhs_mod[j] = (rhs[j] - sub[j] * rhs_mod[j - 1]) / m;
    }

    x[n - 1] = rhs_mod[n - 1];
    // Runs i = n-2 down to 0; testing i-- > 0 avoids wrapping the unsigned index, and for n = 1
    // the loop does not run.
    for (std::size_t i = n - 1; i-- > 0;) x[i] = rhs_mod[i] - sup_mod[i] * x[i + 1];
}

std::vector<double> solve_tridiagonal(std::span<const double> sub, std::span<const double> diag,
                                      std::span<const double> sup, std::span<const double> rhs) {
    // Tested here before the 2n work array is allocated.
    if (rhs.empty()) throw std::logic_error("System size must be > 0");
    std::vector<double> work(2 * rhs.size(), 0.0);
    std::vector<double> x(rhs.size(), 0.0);
    solve_tridiagonal_into(sub, diag, sup, rhs, work, x);
    return x;
}

}  // namespace rozude::math
