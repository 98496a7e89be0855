// Magnetic axis of a flux map: the node of largest poloidal flux, searched four groups of lanes
// at a time with the outcome of the plain row-by-row scan.
#include "rozude/core/equilibrium/magnetic_axis.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "rozude/math/lanes.hpp"

namespace rozude::core {

namespace {

// The search spread over lanes: lane l of take's k-th call (k = 0, 1, ...) sees node
// first + k * stride + l; each lane keeps its first strict maximum (NaN never taken) and the
// call that brought it.
struct LaneMaximum {
    static constexpr double kNone = -1.0;
    LaneMaximum(std::size_t first_node, std::size_t node_stride)
        : best(math::splat(-std::numeric_limits<double>::infinity())), where(math::splat(kNone)),
          first(first_node), stride(node_stride) {}
    // The lanes' next values; `call` holds k in every lane.
    void take(const math::Lanes& v, const math::Lanes& call) {
        const auto greater = v > best;
        best = greater ? v : best;
        where = greater ? call : where;
    }
    math::Lanes best;
    math::Lanes where;
    std::size_t first;
    std::size_t stride;
};

// The axis from lanes that together saw the nodes 0 to done - 1 of psi's (nz, nr) grid, and the
// nodes from done to count - 1 taken one by one.
MagneticAxis first_maximum(std::initializer_list<const LaneMaximum*> lanes,
                           const std::vector<double>& psi, std::size_t done, std::size_t count,
                           const Grid& grid) {
    // The first node holding the overall maximum is the earliest of the lanes' nodes equal to
    // it: a lane whose maximum is smaller holds no value equal to the overall one.
    double best_value = -std::numeric_limits<double>::infinity();
    std::size_t best_n = 0;
    bool found = false;
    for (const LaneMaximum* m : lanes) {
        for (std::size_t lane = 0; lane < math::kLanes; ++lane) {
            if (m->where[lane] == LaneMaximum::kNone) continue;
            const auto at = static_cast<std::size_t>(m->where[lane]) * m->stride + m->first + lane;
            if (!found || m->best[lane] > best_value ||
                (m->best[lane] == best_value && at < best_n)) {
                best_value = psi[at];
                best_n = at;
                found = true;
            }
        }
    }
    // The nodes after those of the lanes, one by one.
    for (std::size_t n = done; n < count; ++n) {
        if (psi[n] > best_value) {
            best_value = psi[n];
            best_n = n;
        }
    }
    const std::size_t nr = grid.nr == 0 ? 1 : grid.nr;
    return {grid.r[best_n % nr], grid.z[best_n / nr], best_value};
}

}  // namespace

ROZUDE_LANE_KERNEL MagneticAxis find_magnetic_axis(const std::vector<double>& psi,
                                                   const Grid& grid) {
    const std::size_t nr = grid.nr;
    const std::size_t rows = nr == 0 ? 0 : std::min<std::size_t>(grid.nz, psi.size() / nr);
    const std::size_t count = rows * nr;
    // Four independent groups of lanes, so that the comparisons do not wait on each other.
    constexpr std::size_t kStride = 4 * math::kLanes;
    constexpr std::size_t kStep = math::kLanes;
    LaneMaximum m0(0, kStride);
    LaneMaximum m1(kStep, kStride);
    LaneMaximum m2(2 * kStep, kStride);
    LaneMaximum m3(3 * kStep, kStride);
    const double* values = psi.data();
    std::size_t n = 0;
    math::Lanes call = math::splat(0.0);
    for (; n + kStride <= count; n += kStride) {
        m0.take(math::load_lanes(values + n), call);
        m1.take(math::load_lanes(values + n + kStep), call);
        m2.take(math::load_lanes(values + n + 2 * kStep), call);
        m3.take(math::load_lanes(values + n + 3 * kStep), call);
        call += 1.0;
    }
    return first_maximum({&m0, &m1, &m2, &m3}, psi, n, count, grid);
}

}  // namespace rozude::core
