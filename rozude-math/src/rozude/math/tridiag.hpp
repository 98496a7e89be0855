// Thomas algorithm for one tridiagonal system: Gaussian elimination without pivoting, then back
// substitution, in a fixed operation order.
#pragma once

#include <span>
#include <vector>

namespace rozude::math {

// Solves sub[j] x[j-1] + diag[j] x[j] + sup[j] x[j+1] = rhs[j] for j = 0 .. n-1 (n = rhs.size()).
// sub[0] and sup[n-1] are never read. Pivots are not tested: a zero pivot yields infinities or
// NaN. n >= 1 and four equal lengths are preconditions; breaking them throws std::logic_error.
std::vector<double> solve_tridiagonal(std::span<const double> sub, std::span<const double> diag,
                                      std::span<const double> sup, std::span<const double> rhs);

// The same solve into `x` (n values), with `work` (2n values) for the modified super-diagonal and
// right-hand side: no allocation, so a step that solves can commit its state after it.
void solve_tridiagonal_into(std::span<const double> sub, std::span<const double> diag,
                            std::span<const double> sup, std::span<const double> rhs,
                            std::span<double> work, std::span<double> x);

}  // namespace rozude::math
