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

std::vector<double> solve_tridiagonal(std::span<const double> sub, std::span<const double> diag,
                                      std::span<const double> sup, std::span<const double> rhs) {
    const std::size_t n = rhs.size();
    if (n == 0) throw std::logic_error("System size must be > 0");
    require_equal(sub.size(), n);
    require_equal(diag.size(), n);
    require_equal(sup.size(), n);

    std::vector<double> sup_mod(n, 0.0);
    std::vector<double> rhs_mod(n, 0.0);
    std::vector<double> x(n, 0.0);

    sup_mod[0] = sup[0] / diag[0];
    rhs_mod[0] = rhs[0] / diag[0];
    for (std::size_t j = 1; j < n; ++j) {
        const double m = diag[j] - sup_mod[j - 1] * sub[j];
        if (j < n - 1) sup_mod[j] = sup[j] / m;
        rhs_mod[j] = (rhs[j] - sub[j] * rhs_mod[j - 1]) / m;
    }

    x[n - 1] = rhs_mod[n - 1];
    for (std::size_t i = n - 1; i-- > 0;) x[i] = rhs_mod[i] - sup_mod[i] * x[i + 1];
    return x;
}

}  // namespace rozude::math
