// The pieces of a PILT step that the single step and the threaded run share: the order parameter
// of a sum, the layer sums in index order, the walk over the layers of an index range and the
// Euler update of one oscillator.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rozude/phase/sincos.hpp"

namespace rozude::phase {

struct OrderParameter {
    double R = 0.0;
    double Psi = 0.0;
};

// Coherence and mean phase of `count` oscillators from the sums of their cosines and sines:
// R = sqrt(c c + s s) and Psi = atan2(s, c) of the means; 0 and 0 for no oscillator.
inline OrderParameter order_parameter(double cos_sum, double sin_sum, std::size_t count) {
    if (count == 0) return {};
    const double c = cos_sum / static_cast<double>(count);
    const double s = sin_sum / static_cast<double>(count);
    return {std::sqrt(c * c + s * s), std::atan2(s, c)};
}

// Calls f(l, from, to) for each layer l that meets the index range [begin, end), with the part
// [from, to) of the range in that layer, in index order (empty layers give empty parts).
template <class F>
inline void for_each_layer_segment(std::span<const std::uint64_t> offsets, std::size_t begin,
                                   std::size_t end, F&& f) {
    if (begin >= end) return;
    // The last layer starting at or before `begin`: the one that holds it.
    std::size_t l = static_cast<std::size_t>(
        std::upper_bound(offsets.begin(), offsets.end(), std::uint64_t{begin}) - offsets.begin() -
        1);
    for (std::size_t i = begin; i < end; ++l) {
        const std::size_t to = std::min<std::size_t>(end, offsets[l + 1]);
        f(l, i, to);
        i = to;
    }
}

struct OrderSums {
    double cos_sum = 0.0;
    double sin_sum = 0.0;
};

// The order parameter of every layer (R_layer, Psi_layer) and the sums over all oscillators, in
// one pass: each sum adds its terms from +0.0 in increasing index order with a single
// accumulator, the four sums interleaved (which leaves each one's order unchanged).
inline OrderSums layer_order_parameters(std::span<const std::uint64_t> offsets,
                                        std::span<const double> cos_theta,
                                        std::span<const double> sin_theta,
                                        std::span<double> R_layer, std::span<double> Psi_layer) {
    OrderSums all;
    for (std::size_t l = 0; l + 1 < offsets.size(); ++l) {
        double cos_sum = 0.0;
        double sin_sum = 0.0;
        for (std::size_t i = offsets[l]; i < offsets[l + 1]; ++i) {
            cos_sum = cos_sum + cos_theta[i];
            sin_sum = sin_sum + sin_theta[i];
            all.cos_sum = all.cos_sum + cos_theta[i];
            all.sin_sum = all.sin_sum + sin_theta[i];
        }
        const OrderParameter layer = order_parameter(
            cos_sum, sin_sum, static_cast<std::size_t>(offsets[l + 1] - offsets[l]));
        R_layer[l] = layer.R;
        Psi_layer[l] = layer.Psi;
    }
    return all;
}

// The mean of `values` over every layer (0 for an empty layer) into `means`, and the sum over all
// values, each sum from +0.0 in increasing index order.
inline double layer_means(std::span<const std::uint64_t> offsets, std::span<const double> values,
                          std::span<double> means) {
    double total = 0.0;
    for (std::size_t l = 0; l + 1 < offsets.size(); ++l) {
        double sum = 0.0;
        for (std::size_t i = offsets[l]; i < offsets[l + 1]; ++i) {
            sum = sum + values[i];
            total = total + values[i];
        }
        const std::uint64_t count = offsets[l + 1] - offsets[l];
        means[l] = count == 0 ? 0.0 : sum / static_cast<double>(count);
    }
    return total;
}

struct PhaseUpdate {
    double theta1;        // the new phase, folded when the step wraps
    double rate;          // d theta / dt
    double misalignment;  // 1 - cos(theta1 - psi_global)
};

// The Euler update of one oscillator of a layer with drives S and C, from the cosine and sine of
// its phase: rate = ((cos S) + omega) - (sin C), every product and sum rounded on its own.
struct EulerStep {
    double dt;
    double psi_global;
    bool wrap;

    PhaseUpdate advance(double cos_theta, double sin_theta, double drive_sin, double drive_cos,
                        double omega, double theta) const {
        const double rate = ((cos_theta * drive_sin) + omega) - (sin_theta * drive_cos);
        double t = (dt * rate) + theta;
        if (wrap) t = wrap_phase(t);
        return {t, rate, 1.0 - std::cos(t - psi_global)};
    }
};

}  // namespace rozude::phase
