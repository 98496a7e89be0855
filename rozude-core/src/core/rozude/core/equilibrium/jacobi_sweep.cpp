// Jacobi sweep of the Cartesian five-point Poisson operator: the initial relaxation of the
// equilibrium's flux outside profile mode.
#include "rozude/core/equilibrium/jacobi_sweep.hpp"

#include <algorithm>

#include "rozude/math/lanes.hpp"

namespace rozude::core {

ROZUDE_LANE_KERNEL void jacobi_interior(std::vector<double>& out, const std::vector<double>& psi,
                                        const std::vector<double>& rhs, std::size_t nz,
                                        std::size_t nr, double h) {
    // Arrays that do not cover nz x nr are left as they are rather than read out of bounds.
    if (nz < 3 || nr < 3 || psi.size() / nz < nr || rhs.size() / nz < nr || out.size() / nz < nr) {
        return;
    }
    const double h2 = h * h;
    for (std::size_t i = 1; i + 1 < nz; ++i) {
        const double* up = psi.data() + (i - 1) * nr;
        const double* mid = psi.data() + i * nr;
        const double* down = psi.data() + (i + 1) * nr;
        const double* source = rhs.data() + i * nr;
        double* target = out.data() + i * nr;
        std::size_t j = 1;
        for (; j + math::kLanes < nr; j += math::kLanes) {
            using math::load_lanes;
            math::store_lanes(target + j, ((((load_lanes(down + j) + load_lanes(up + j)) +
                                             load_lanes(mid + j - 1)) +
                                            load_lanes(mid + j + 1)) -
                                           load_lanes(source + j) * h2) *
                                              0.25);
        }
        for (; j + 1 < nr; ++j) {
            target[j] = ((((down[j] + up[j]) + mid[j - 1]) + mid[j + 1]) - source[j] * h2) * 0.25;
        }
    }
}

namespace {

// `depth` sweeps in one wavefront over the rows: at step t sweep k updates row t - k from the
// rows that sweep k - 1 left above, at and below it (the sweeps of a step in order), sweep k
// reading `from` and writing `to` as the buffers alternate; a row that sweep k overwrites is
// read by sweep k - 1 no more. Every node takes the values of the sweeps one after another;
// the rows in play stay in the nearest caches.
ROZUDE_LANE_KERNEL void jacobi_wavefront(double* a, double* b, const double* scaled, std::size_t nz,
                                         std::size_t nr, std::size_t depth) {
    for (std::size_t t = 1; t + 2 < nz + depth; ++t) {
        for (std::size_t k = 0; k < depth && k < t; ++k) {
            const std::size_t i = t - k;
            if (i + 1 >= nz) continue;
            const double* from = (k & 1) != 0 ? b : a;
            double* target = ((k & 1) != 0 ? a : b) + i * nr;
            const double* up = from + (i - 1) * nr;
            const double* mid = from + i * nr;
            const double* down = from + (i + 1) * nr;
            const double* source = scaled + i * nr;
            std::size_t j = 1;
            for (; j + math::kLanes < nr; j += math::kLanes) {
                using math::load_lanes;
                math::store_lanes(target + j, ((((load_lanes(down + j) + load_lanes(up + j)) +
                                                 load_lanes(mid + j - 1)) +
                                                load_lanes(mid + j + 1)) -
                                               load_lanes(source + j)) *
                                                  0.25);
            }
            for (; j + 1 < nr; ++j) {
                target[j] = ((((down[j] + up[j]) + mid[j - 1]) + mid[j + 1]) - source[j]) * 0.25;
            }
        }
    }
}

}  // namespace

JacobiSweeps::JacobiSweeps(const std::vector<double>& rhs, std::size_t nz, std::size_t nr, double h)
    : scaled_(rhs.size()), nz_(nz), nr_(nr) {
    const double h2 = h * h;
    for (std::size_t n = 0; n < rhs.size(); ++n) scaled_[n] = rhs[n] * h2;
}

void JacobiSweeps::run(std::vector<double>& psi, std::vector<double>& other,
                       std::size_t count) const {
    if (nz_ < 3 || nr_ < 3 || psi.size() / nz_ < nr_ || scaled_.size() / nz_ < nr_ ||
        other.size() / nz_ < nr_) {
        return;
    }
    // Ten sweeps at a time: twelve rows of each buffer in play.
    constexpr std::size_t kDepth = 10;
    for (std::size_t done = 0; done < count; done += kDepth) {
        const std::size_t depth = std::min(kDepth, count - done);
        jacobi_wavefront(psi.data(), other.data(), scaled_.data(), nz_, nr_, depth);
        if (depth % 2 != 0) psi.swap(other);
    }
}

void jacobi_sweep_into(std::vector<double>& out, const std::vector<double>& psi,
                       const std::vector<double>& rhs, std::size_t nz, std::size_t nr, double h) {
    out = psi;
    jacobi_interior(out, psi, rhs, nz, nr, h);
}

std::vector<double> jacobi_sweep(const std::vector<double>& psi, const std::vector<double>& rhs,
                                 std::size_t nz, std::size_t nr, double h) {
    std::vector<double> out;
    jacobi_sweep_into(out, psi, rhs, nz, nr, h);
    return out;
}

}  // namespace rozude::core
