// max and min as the design formulas read them: the first operand when the comparison holds,
// otherwise the second, so the operand order decides what a NaN operand gives (max(x, floor)
// gives the floor, a clamp min(hi, max(lo, x)) lets a NaN x through). std::max and std::min
// differ on NaN and on signed zeros.
#pragma once

namespace rozude::design {

inline double max_of(double u, double v) { return u > v ? u : v; }
inline double min_of(double u, double v) { return u < v ? u : v; }

}  // namespace rozude::design
