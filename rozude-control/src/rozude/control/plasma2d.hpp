// The plant of the digital twin: temperature on a 40 x 40 cross-section, heated at the centre,
// diffusing fast on the magnetic islands near rational q, radiating, confined to a disc.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "rozude/base/error.hpp"

namespace rozude::control {

inline constexpr std::size_t kPlasma2DSide = 40;
inline constexpr std::size_t kPlasma2DCells = kPlasma2DSide * kPlasma2DSide;

struct Plasma2D {
    std::vector<double> temperature;  // [row i][column j], row-major; 0 outside the region
    std::vector<double> mask;         // 1.0 inside the plasma region (distance < 16), else 0.0
    double q0 = 1.0;                  // base safety factor on the axis
    double q_edge = 3.0;              // base safety factor at normalised radius 1

    // All cells at temperature 0.
    static Plasma2D create();
};

// Advances the model by one time unit under the q-profile tilt `action`; returns the core
// temperature and the mean temperature of the plasma region. A step that fails its final
// finiteness check has already replaced the field.
Result<std::pair<double, double>> plasma2d_step(Plasma2D& model, double action);

// The core temperature plus the caller's measurement noise, limited to [0, 100].
Result<double> measure_core_temp(const Plasma2D& model, double noise);

}  // namespace rozude::control
