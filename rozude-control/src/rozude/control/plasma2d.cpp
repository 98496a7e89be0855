// The digital twin's plant: geometry, the island-dependent diffusivity, and the explicit step.
#include "rozude/control/plasma2d.hpp"

#include <array>
#include <cmath>
#include <cstdint>

namespace rozude::control {

namespace {

constexpr std::size_t kSide = kPlasma2DSide;
constexpr std::size_t kCells = kPlasma2DCells;
// The centre is the cell (20, 20), not the geometric middle 19.5.
constexpr int kCentre = 20;
constexpr std::size_t kCore = kCentre * kSide + kCentre;
constexpr double kRegionRadius = 16.0;
constexpr double kInverseRegionRadius = 0.0625;

constexpr double kChiBase = 0.01;
constexpr double kChiIsland = 0.5;
constexpr double kIslandHalfWidth = 0.05;
constexpr std::array<double, 4> kRationalQ = {1.5, 2.0, 2.5, 3.0};
constexpr double kCoreHeating = 5.0;
constexpr double kRadiationLoss = 1e-4;
constexpr double kTemperatureLimit = 100.0;

// max(u, v) is u when u > v and otherwise v; min likewise. The operand order decides NaN:
// max(x, 0.0) sends a NaN x to 0.0, min(hi, max(lo, x)) lets it through.
double max_of(double u, double v) { return u > v ? u : v; }
double min_of(double u, double v) { return u < v ? u : v; }

// The distance of every cell from the centre in units of the region's radius, and the columns
// of the region in each row (the disc is convex, so one span per row).
struct Geometry {
    std::array<double, kCells> rho{};
    std::array<std::size_t, kSide> first{};  // first column inside, per row
    std::array<std::size_t, kSide> end{};    // one past the last column inside (first when none)
    std::size_t region_cells = 0;
};

double distance_from_centre(std::size_t i, std::size_t j) {
    const double dj = static_cast<double>(static_cast<int>(j) - kCentre);
    const double di = static_cast<double>(static_cast<int>(i) - kCentre);
    return std::sqrt(dj * dj + di * di);
}

const Geometry& geometry() {
    static const Geometry g = [] {
        Geometry out;
        for (std::size_t i = 0; i < kSide; ++i) {
            out.first[i] = kSide;
            out.end[i] = kSide;
            for (std::size_t j = 0; j < kSide; ++j) {
                const double d = distance_from_centre(i, j);
                out.rho[i * kSide + j] = d * kInverseRegionRadius;
                if (d < kRegionRadius) {
                    if (out.first[i] == kSide) out.first[i] = j;
                    out.end[i] = j + 1;
                    ++out.region_cells;
                }
            }
            if (out.first[i] == kSide) out.end[i] = kSide;
        }
        return out;
    }();
    return g;
}

bool near_rational(double q) {
    for (double rational : kRationalQ)
        if (std::fabs(q - rational) < kIslandHalfWidth) return true;
    return false;  // a NaN q is near nothing
}

// One explicit sub-step of dt for every cell, from `t` into `next`: periodic five-point
// Laplacian (neighbours up, down, left, right, then the centre), quadratic loss, floor at 0.
void diffusion_substep(const double* t, const double* chi, double dt, double* next) {
    for (std::size_t i = 0; i < kSide; ++i) {
        const double* up = t + ((i + kSide - 1) % kSide) * kSide;
        const double* row = t + i * kSide;
        const double* down = t + ((i + 1) % kSide) * kSide;
        for (std::size_t j = 0; j < kSide; ++j) {
            const std::size_t left = j == 0 ? kSide - 1 : j - 1;
            const std::size_t right = j == kSide - 1 ? 0 : j + 1;
            const double laplacian = (((up[j] + down[j]) + row[left]) + row[right]) + -4.0 * row[j];
            const double loss = (row[j] * kRadiationLoss) * row[j];
            const double increment = ((chi[i * kSide + j] * laplacian) - loss) * dt;
            next[i * kSide + j] = max_of(row[j] + increment, 0.0);
        }
    }
}

}  // namespace

Plasma2D Plasma2D::create() {
    const Geometry& g = geometry();
    Plasma2D model;
    model.temperature.assign(kCells, 0.0);
    model.mask.assign(kCells, 0.0);
    for (std::size_t i = 0; i < kSide; ++i)
        for (std::size_t j = g.first[i]; j < g.end[i]; ++j) model.mask[i * kSide + j] = 1.0;
    return model;
}

Result<std::pair<double, double>> plasma2d_step(Plasma2D& model, double action) {
    if (!std::isfinite(action)) return config_error("Plasma2D action must be finite");
    const Geometry& g = geometry();

    // The action tilts the q profile for this step only.
    const double q_axis = -0.2 * action + model.q0;
    const double q_rim = action * 0.5 + model.q_edge;
    const double shear = q_rim - q_axis;
    std::array<double, kCells> chi;
    double chi_max = kChiBase;
    for (std::size_t c = 0; c < kCells; ++c) {
        const double q = (shear * g.rho[c]) * g.rho[c] + q_axis;
        chi[c] = near_rational(q) ? kChiIsland : kChiBase;
        chi_max = max_of(chi_max, chi[c]);
    }

    double* t = model.temperature.data();
    t[kCore] = t[kCore] + kCoreHeating;

    // Sub-steps within the explicit stability limit dt <= 1 / (4 chi_max) that make up one time
    // unit: 1 without islands, 2 with them.
    const double dt_stable = 1.0 / (max_of(chi_max, 1e-12) * 4.0);
    const double substeps = max_of(1.0, std::ceil(1.0 / dt_stable));
    const double dt = 1.0 / substeps;
    std::array<double, kCells> next;
    for (double s = 0.0; s < substeps; s += 1.0) {
        diffusion_substep(t, chi.data(), dt, next.data());
        std::copy(next.begin(), next.end(), t);
    }

    // Heat that left the region during the sub-steps is discarded: its edge is a cold wall.
    for (std::size_t c = 0; c < kCells; ++c) {
        const double confined = model.mask[c] < 0.5 ? 0.0 : t[c];
        t[c] = min_of(kTemperatureLimit, max_of(0.0, confined));
    }

    const double core = t[kCore];
    // The mean adds all 1600 cells in row-major order from -0.0. Cell (0, 0) lies outside the
    // region and holds +0.0, which turns the sum into +0.0; every other cell outside holds +0.0
    // too and leaves the sum unchanged. So the region's cells alone, from +0.0, give the same
    // bits in half the serial additions.
    double sum = 0.0;
    for (std::size_t i = 0; i < kSide; ++i)
        for (std::size_t j = g.first[i]; j < g.end[i]; ++j) sum += t[i * kSide + j];
    const double mean = g.region_cells > 0 ? sum / static_cast<double>(g.region_cells) : 0.0;
    if (!std::isfinite(core) || !std::isfinite(mean))
        return config_error("Plasma2D step produced non-finite temperatures");
    return std::pair{core, mean};
}

Result<double> measure_core_temp(const Plasma2D& model, double noise) {
    if (!std::isfinite(noise)) return config_error("Plasma2D measurement_noise must be finite");
    const double value = min_of(kTemperatureLimit, max_of(0.0, model.temperature[kCore] + noise));
    if (!std::isfinite(value)) return config_error("Plasma2D measurement became non-finite");
    return value;
}

}  // namespace rozude::control
