// The digital twin's plant: geometry, the island-dependent diffusivity, and the explicit step.
#include "rozude/control/plasma2d.hpp"
#include "rozude/base/numeric.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

#include "rozude/math/lanes.hpp"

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

// Lane versions of the cell arithmetic: the same correctly rounded operations in the same order
// on four cells at once, so every cell gets the bits of the scalar formula.
using math::kLanes;
using math::LaneMask;
using math::Lanes;

[[gnu::always_inline]] inline Lanes select(const LaneMask& m, const Lanes& yes, const Lanes& no) {
    return std::bit_cast<Lanes>((std::bit_cast<LaneMask>(yes) & m) |
                                (std::bit_cast<LaneMask>(no) & ~m));
}

// max(x, 0.0): a NaN or -0.0 sum gives +0.0.
[[gnu::always_inline]] inline double floor_at_zero(double x) { return max_of(x, 0.0); }
[[gnu::always_inline]] inline Lanes floor_at_zero(const Lanes& x) {
    return math::zero_unless(x > 0.0, x);
}

// The explicit update of a cell from its four neighbours (summed up, down, left, right, then the
// centre's -4 T), the quadratic loss and the floor at 0.
template <class V>
[[gnu::always_inline]] inline V relaxed(V up, V down, V left, V right, V centre, V chi, double dt) {
    const V laplacian = (((up + down) + left) + right) + -4.0 * centre;
    const V loss = (centre * kRadiationLoss) * centre;
    return floor_at_zero(centre + ((chi * laplacian) - loss) * dt);
}

// One sub-step of dt for every cell, from `t` into `next`, with periodic wrap in both
// directions: the edge columns one by one, the inner 38 as groups of four cells and a pair.
ROZUDE_LANE_KERNEL void diffusion_substep(const double* t, const double* chi, double dt,
                                          double* next) {
    constexpr std::size_t last = kSide - 1;
    constexpr std::size_t grouped_end = 1 + (last - 1) / kLanes * kLanes;
    for (std::size_t i = 0; i < kSide; ++i) {
        const double* up = t + (i == 0 ? last : i - 1) * kSide;
        const double* row = t + i * kSide;
        const double* down = t + (i == last ? 0 : i + 1) * kSide;
        const double* c = chi + i * kSide;
        double* out = next + i * kSide;
        out[0] = relaxed(up[0], down[0], row[last], row[1], row[0], c[0], dt);
        for (std::size_t j = 1; j < grouped_end; j += kLanes) {
            using math::load_lanes;
            math::store_lanes(out + j, relaxed(load_lanes(up + j), load_lanes(down + j),
                                               load_lanes(row + j - 1), load_lanes(row + j + 1),
                                               load_lanes(row + j), load_lanes(c + j), dt));
        }
        for (std::size_t j = grouped_end; j < last; ++j)
            out[j] = relaxed(up[j], down[j], row[j - 1], row[j + 1], row[j], c[j], dt);
        out[last] = relaxed(up[last], down[last], row[last - 1], row[0], row[last], c[last], dt);
    }
}

// The diffusivity of every cell for the axis and shear of this step: the island value where q
// lies strictly within 0.05 of a rational value (a NaN q matches none). Returns whether any
// cell has it.
ROZUDE_LANE_KERNEL bool island_diffusivity(const double* rho, double q_axis, double shear,
                                           double* chi) {
    static_assert(kCells % kLanes == 0);
    LaneMask any{};
    for (std::size_t c = 0; c < kCells; c += kLanes) {
        const Lanes r = math::load_lanes(rho + c);
        const Lanes q = (shear * r) * r + q_axis;
        LaneMask near{};
        for (double rational : kRationalQ) near |= math::abs_lanes(q - rational) < kIslandHalfWidth;
        math::store_lanes(chi + c, select(near, math::splat(kChiIsland), math::splat(kChiBase)));
        any |= near;
    }
    return math::any_set(any);
}

// Heat that left the region during the sub-steps is discarded (its edge acts as a cold wall), then
// every cell is limited to [0, 100] as min(100, max(0, T)), which lets a NaN through.
ROZUDE_LANE_KERNEL void confine(double* t, const double* mask) {
    const Lanes zero = math::splat(0.0);
    const Lanes limit = math::splat(kTemperatureLimit);
    for (std::size_t c = 0; c < kCells; c += kLanes) {
        const Lanes inside =
            select(math::load_lanes(mask + c) < 0.5, zero, math::load_lanes(t + c));
        const Lanes floored = select(zero > inside, zero, inside);
        math::store_lanes(t + c, select(limit < floored, limit, floored));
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
    const bool islands = island_diffusivity(g.rho.data(), q_axis, shear, chi.data());
    const double chi_max = islands ? kChiIsland : kChiBase;

    double* t = model.temperature.data();
    t[kCore] = t[kCore] + kCoreHeating;

    // Sub-steps within the explicit stability limit dt <= 1 / (4 chi_max) that make up one time
    // unit: 1 without islands, 2 with them.
    const double dt_stable = 1.0 / (max_of(chi_max, 1e-12) * 4.0);
    const double substeps = max_of(1.0, std::ceil(1.0 / dt_stable));
    const double dt = 1.0 / substeps;
    // The sub-steps alternate between the field and a scratch field; an odd count ends with a
    // copy back.
    std::array<double, kCells> scratch;
    double* from = t;
    double* to = scratch.data();
    for (double s = 0.0; s < substeps; s += 1.0) {
        diffusion_substep(from, chi.data(), dt, to);
        std::swap(from, to);
    }
    if (from != t) std::copy(from, from + kCells, t);

    confine(t, model.mask.data());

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
