// Magnetic axis of a flux map: the node of largest poloidal flux, searched four groups of lanes
// at a time with the outcome of the plain row-by-row scan.
#pragma once

#include <vector>

#include "rozude/base/grid.hpp"

namespace rozude::core {

// Node of largest flux, row by row from -infinity; only a strictly greater value replaces the
// maximum, so the first of equal maxima wins and NaN is never taken. Needs non-empty axes.
struct MagneticAxis {
    double r = 0.0;
    double z = 0.0;
    double psi = 0.0;  // the raw maximum
};
MagneticAxis find_magnetic_axis(const std::vector<double>& psi, const Grid& grid);

}  // namespace rozude::core
