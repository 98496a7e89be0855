// The pieces of a PILT step that the single step and the threaded run share: the order parameter
// of a sum, the layer sums in index order (fed a range at a time), the walk over the layers of an
// index range and the Euler update of one oscillator.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rozude/phase/oscillators/sincos.hpp"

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

// Adds the cosines and sines of the oscillators [begin, end) to the sums of their layers
// (layer_cos, layer_sin) and to the sums over all oscillators, the four sums interleaved (which
// leaves each one's order unchanged). Fed consecutive ranges from index 0 on, with sums that
// start at +0.0, each sum is one accumulator that adds its terms in increasing index order, as a
// single pass over the whole vector would.
inline void add_order_sums(std::span<const std::uint64_t> offsets, std::size_t begin,
                           std::size_t end, std::span<const double> cos_theta,
                           std::span<const double> sin_theta, std::span<double> layer_cos,
                           std::span<double> layer_sin, OrderSums& all) {
    for_each_layer_segment(offsets, begin, end,
                           [&](std::size_t l, std::size_t from, std::size_t to) {
                               double cos_sum = layer_cos[l];
                               double sin_sum = layer_sin[l];
                               double all_cos = all.cos_sum;
                               double all_sin = all.sin_sum;
                               for (std::size_t i = from; i < to; ++i) {
                                   cos_sum = cos_sum + cos_theta[i];
                                   sin_sum = sin_sum + sin_theta[i];
                                   all_cos = all_cos + cos_theta[i];
                                   all_sin = all_sin + sin_theta[i];
                               }
                               layer_cos[l] = cos_sum;
                               layer_sin[l] = sin_sum;
                               all.cos_sum = all_cos;
                               all.sin_sum = all_sin;
                           });
}

// The order parameter of every layer (R_layer, Psi_layer) from its sums.
inline void layer_order_parameters(std::span<const std::uint64_t> offsets,
                                   std::span<const double> layer_cos,
                                   std::span<const double> layer_sin, std::span<double> R_layer,
                                   std::span<double> Psi_layer) {
    for (std::size_t l = 0; l + 1 < offsets.size(); ++l) {
        const OrderParameter layer = order_parameter(
            layer_cos[l], layer_sin[l], static_cast<std::size_t>(offsets[l + 1] - offsets[l]));
        R_layer[l] = layer.R;
        Psi_layer[l] = layer.Psi;
    }
}

// Adds values[begin, end) to the sums of their layers and to `total`; fed like add_order_sums,
// each sum adds its terms from +0.0 in increasing index order.
inline void add_layer_sums(std::span<const std::uint64_t> offsets, std::size_t begin,
                           std::size_t end, std::span<const double> values,
                           std::span<double> layer_sum, double& total) {
    for_each_layer_segment(offsets, begin, end,
                           [&](std::size_t l, std::size_t from, std::size_t to) {
                               double sum = layer_sum[l];
                               double all = total;
                               for (std::size_t i = from; i < to; ++i) {
                                   sum = sum + values[i];
                                   all = all + values[i];
                               }
                               layer_sum[l] = sum;
                               total = all;
                           });
}

// The mean of every layer from its sum, 0 for an empty layer; in place.
inline void layer_means(std::span<const std::uint64_t> offsets, std::span<double> sums) {
    for (std::size_t l = 0; l + 1 < offsets.size(); ++l) {
        const std::uint64_t count = offsets[l + 1] - offsets[l];
        sums[l] = count == 0 ? 0.0 : sums[l] / static_cast<double>(count);
    }
}

struct PhaseUpdate {
    double theta1;        // the new phase, folded when the step wraps
    double rate;          // d theta / dt
    double misalignment;  // 1 - cos(theta1 - psi_global)
};

struct PhaseStep {
    double theta1;  // the new phase, folded when the step wraps
    double rate;    // d theta / dt
};

// The Euler update of one oscillator of a layer with drives S and C, from the cosine and sine of
// its phase: rate = ((cos S) + omega) - (sin C), every product and sum rounded on its own.
struct EulerStep {
    double dt;
    double psi_global;
    bool wrap;

    PhaseStep step(double cos_theta, double sin_theta, double drive_sin, double drive_cos,
                   double omega, double theta) const {
        const double rate = ((cos_theta * drive_sin) + omega) - (sin_theta * drive_cos);
        double t = (dt * rate) + theta;
        if (wrap) t = wrap_phase(t);
        return {t, rate};
    }

    // The misalignment term of a new phase with the drive's phase.
    double misalignment(double theta1) const { return 1.0 - std::cos(theta1 - psi_global); }

    PhaseUpdate advance(double cos_theta, double sin_theta, double drive_sin, double drive_cos,
                        double omega, double theta) const {
        const PhaseStep s = step(cos_theta, sin_theta, drive_sin, drive_cos, omega, theta);
        return {s.theta1, s.rate, misalignment(s.theta1)};
    }
};

}  // namespace rozude::phase
