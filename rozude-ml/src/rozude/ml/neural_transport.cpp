// The neural transport surrogate: the 10 -> 64 -> 32 -> 3 perceptron (a profile eight rows at a
// time in vector lanes), the critical-gradient fallback term by term as the model defines it.
#include "rozude/ml/neural_transport.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "rozude/base/memory.hpp"
#include "rozude/base/numeric.hpp"
#include "rozude/math/lanes.hpp"

namespace rozude::ml {

namespace {

constexpr std::size_t kInputs = 10;
constexpr std::size_t kHidden1 = 64;
constexpr std::size_t kHidden2 = 32;
constexpr std::size_t kOutputs = 3;

using math::kWidth;
using math::Lanes;

// The element-wise operations of the fallback, on one double or on four in vector lanes with the
// same correctly rounded arithmetic, so a row gives the same bits either way.
//
// max and min return the other operand when one is NaN (as fmax and fmin do), written as
// compares and selects, which neither branch nor call the library.
[[gnu::always_inline]] inline double max_num(double a, double b) {
    return (a > b || b != b) ? a : b;
}
[[gnu::always_inline]] inline double min_num(double a, double b) {
    return (a < b || b != b) ? a : b;
}
// a in the lanes where `take_a` is set, b in the others (bit operations, as every vector
// extension has them).
[[gnu::always_inline]] inline Lanes select(const math::LaneMask& take_a, const Lanes& a,
                                           const Lanes& b) {
    return std::bit_cast<Lanes>((take_a & std::bit_cast<math::LaneMask>(a)) |
                                (~take_a & std::bit_cast<math::LaneMask>(b)));
}
[[gnu::always_inline]] inline Lanes max_num(const Lanes& a, const Lanes& b) {
    return select((a > b) | (b != b), a, b);
}
[[gnu::always_inline]] inline Lanes min_num(const Lanes& a, const Lanes& b) {
    return select((a < b) | (b != b), a, b);
}

[[gnu::always_inline]] inline double magnitude(double v) { return std::fabs(v); }
[[gnu::always_inline]] inline Lanes magnitude(const Lanes& v) { return math::abs_lanes(v); }

// Raises a value below 0 to 0 and lowers one above 1 to 1; NaN passes unchanged.
[[gnu::always_inline]] inline double clamp_unit(double v) {
    if (v < 0.0) return 0.0;
    if (v > 1.0) return 1.0;
    return v;
}
[[gnu::always_inline]] inline Lanes clamp_unit(const Lanes& v) {
    const Lanes zero = math::splat(0.0);
    const Lanes one = math::splat(1.0);
    return select(v < zero, zero, select(v > one, one, v));
}

template <class V>
[[gnu::always_inline]] inline V square(const V& v) {
    return v * v;
}

// Quadratic growth above the critical values of the first three gradients, modified by the other
// inputs; x[i] is read for i < n only (n <= 10), an absent input takes its neutral value. A NaN
// input counts as the bound that max or min compares it with, and the final max(., 0) turns a
// NaN product into 0. The groupings are the evaluation order.
template <class V>
[[gnu::always_inline]] inline std::array<V, 3> fallback_terms(const V* x, std::size_t n) {
    const auto present = [n](std::size_t i) { return i < n; };
    const auto constant = [](double c) { return V{} + c; };

    const V a = present(0) ? square(max_num(x[0] - 4.0, constant(0.0))) : constant(0.0);
    const V b = present(1) ? 0.6 * square(max_num(x[1] - 3.5, constant(0.0))) : constant(0.0);
    const V h = present(2) ? 0.5 * square(max_num(x[2] - 2.5, constant(0.0))) + 0.1 : constant(0.1);
    const V g = present(3) ? 0.08 * max_num(x[3], constant(0.0)) + 1.0 : constant(1.0);
    const V f = present(4) ? 0.05 * max_num(x[4], constant(0.0)) : constant(0.0);
    const V e = present(5) ? 0.03 * (max_num(x[5], constant(1.0)) - 1.0) + 1.0 : constant(1.0);
    V d = present(6) ? 0.02 * magnitude(max_num(x[6], constant(0.0)) - 3.0) + 1.0 : constant(1.0);
    if (present(9)) d = d + 0.01 * magnitude(max_num(x[9], constant(0.1)) - 3.0);
    const V s = present(7) ? 0.2 * max_num(x[7], constant(0.0)) + 1.0 : constant(1.0);
    const V p = present(8) ? x[8] : constant(0.5);

    const V k = (1.0 / g) * (1.0 / s);
    return {
        max_num(a * (k * min_num(d, constant(2.0))), constant(0.0)),
        max_num(b * (k * e), constant(0.0)),
        max_num((clamp_unit(p) * 0.1 + 1.0) * (f + h), constant(0.0)),
    };
}

// The fallback on the groups of four rows of `inputs`, in lanes, reading the first `read` values
// of each row; polls once per group. A constant `read` lets the compiler drop the presence tests
// and keep the gathered columns in registers.
template <class Read>
[[gnu::always_inline]] inline bool fallback_groups(const StridedMatrix& inputs, Read read,
                                                   double* out, Interrupt& stop) {
    const std::size_t groups = inputs.rows / math::kLanes;
    std::array<Lanes, kInputs> x{};
    for (std::size_t group = 0; group < groups; ++group) {
        const std::size_t i = group * math::kLanes;
        for (std::size_t j = 0; j < read; ++j) {
            x[j] = Lanes{inputs(i, j), inputs(i + 1, j), inputs(i + 2, j), inputs(i + 3, j)};
        }
        const std::array<Lanes, 3> y = fallback_terms(x.data(), read);
        for (std::size_t lane = 0; lane < math::kLanes; ++lane) {
            for (std::size_t k = 0; k < kOutputs; ++k) out[(i + lane) * kOutputs + k] = y[k][lane];
        }
        if (stop.poll(static_cast<std::int64_t>(math::kLanes))) return false;
    }
    return true;
}

// Fallback rows first to last: four at a time in lanes, the remainder one by one.
ROZUDE_LANE_KERNEL bool fallback_rows(const StridedMatrix& inputs, std::size_t read, double* out,
                                      Interrupt& stop) {
    const bool done =
        read == kInputs
            ? fallback_groups(inputs, std::integral_constant<std::size_t, kInputs>{}, out, stop)
            : fallback_groups(inputs, read, out, stop);
    if (!done) return false;
    std::array<double, kInputs> row{};
    for (std::size_t i = inputs.rows / math::kLanes * math::kLanes; i < inputs.rows; ++i) {
        for (std::size_t j = 0; j < read; ++j) row[j] = inputs(i, j);
        const std::array<double, 3> y = fallback_terms(row.data(), read);
        std::copy(y.begin(), y.end(), out + i * kOutputs);
    }
    return true;
}

// ---- the perceptron ----------------------------------------------------------------------------
//
// Every hidden and output value is its bias plus the products in input order,
// ((b + w[0] v[0]) + w[1] v[1]) + ..., each product rounded, then added. That is a function of the
// row alone: the same operations run whether the row is evaluated by itself in scalars (predict,
// and the profile's last rows) or as one lane of a group of rows (the profile: eight or four rows
// to a group, one per lane), so row i of a profile equals predict on row i bit for bit.

template <class V>
[[gnu::always_inline]] inline V broadcast(double c) {
    if constexpr (std::is_same_v<V, double>) {
        return c;
    } else if constexpr (kWidth<V> == 4) {
        return V{c, c, c, c};
    } else {
        static_assert(kWidth<V> == 8);
        return V{c, c, c, c, c, c, c, c};
    }
}

// v where v > 0, else +0 (so NaN and -0 give +0).
[[gnu::always_inline]] inline double relu(double v) { return v > 0.0 ? v : 0.0; }
template <class V>
[[gnu::always_inline]] inline V relu(const V& v) {
    using Mask = decltype(v > v);
    return std::bit_cast<V>(std::bit_cast<Mask>(v) & (v > V{}));
}

// A layer's weights [input][output] as the record holds them (row-major, the input first), or as
// their transpose [output][input].
enum class Layout { InputFirst, OutputFirst };

// out[j] = b[j] + sum_i w[i][j] in[i], summed in input order. Eight outputs (four or three in
// the output layer) are accumulated side by side so that independent sums hide the adder's
// latency. The groups read the transposed weights: the weights of one step then lie apart in
// memory, and each is broadcast straight from memory into the product (adjacent ones would be
// loaded together and spread by shuffles, which compete with the arithmetic).
template <class V, std::size_t In, std::size_t Out, Layout layout>
[[gnu::always_inline]] inline void dense(const double* w, const double* b, const V* in, V* out) {
    constexpr std::size_t side = Out % 8 == 0 ? 8 : (Out % 4 == 0 ? 4 : Out);
    static_assert(Out % side == 0);
    const auto weight = [w](std::size_t i, std::size_t j) {
        return layout == Layout::InputFirst ? w[i * Out + j] : w[j * In + i];
    };
    for (std::size_t j0 = 0; j0 < Out; j0 += side) {
        std::array<V, side> acc;
#pragma GCC unroll 8
        for (std::size_t g = 0; g < side; ++g) acc[g] = broadcast<V>(b[j0 + g]);
        for (std::size_t i = 0; i < In; ++i) {
            const V v = in[i];
#pragma GCC unroll 8
            for (std::size_t g = 0; g < side; ++g) {
                acc[g] = acc[g] + weight(i, j0 + g) * v;
            }
        }
#pragma GCC unroll 8
        for (std::size_t g = 0; g < side; ++g) out[j0 + g] = acc[g];
    }
}

// The three weight matrices of the perceptron in one layout.
struct LayerWeights {
    const double* w1;
    const double* w2;
    const double* w3;
};

// The output layer's pre-activations z of one row or group from its ten inputs: normalised
// (subtraction first, then division by the floored magnitude of input_std), two ReLU layers.
template <class V, Layout layout>
[[gnu::always_inline]] inline std::array<V, kOutputs> mlp_outputs(
    const NeuralTransportWeights& weights, const LayerWeights& layers,
    const std::array<double, kInputs>& scale, const V* x) {
    std::array<V, kInputs> u;
    for (std::size_t i = 0; i < kInputs; ++i) {
        u[i] = (x[i] - weights.input_mean[i]) / scale[i];
    }
    std::array<V, kHidden1> h1;
    dense<V, kInputs, kHidden1, layout>(layers.w1, weights.b1.data(), u.data(), h1.data());
    for (V& v : h1) v = relu(v);
    std::array<V, kHidden2> h2;
    dense<V, kHidden1, kHidden2, layout>(layers.w2, weights.b2.data(), h1.data(), h2.data());
    for (V& v : h2) v = relu(v);
    std::array<V, kOutputs> z;
    dense<V, kHidden2, kOutputs, layout>(layers.w3, weights.b3.data(), h2.data(), z.data());
    return z;
}

// The (in, out) matrix w as (out, in).
template <std::size_t In, std::size_t Out>
void transpose_into(const std::vector<double>& w, double* t) {
    for (std::size_t i = 0; i < In; ++i) {
        for (std::size_t j = 0; j < Out; ++j) t[j * In + i] = w[i * Out + j];
    }
}

// max(|input_std|, 1e-8), a NaN standard deviation giving 1e-8.
std::array<double, kInputs> input_scale(const NeuralTransportWeights& weights) {
    std::array<double, kInputs> scale{};
    for (std::size_t i = 0; i < kInputs; ++i) {
        scale[i] = max_num(std::fabs(weights.input_std[i]), 1e-8);
    }
    return scale;
}

// One row x[0..9] to its three outputs y, in scalars.
void mlp_one_row(const NeuralTransportWeights& weights, const std::array<double, kInputs>& scale,
                 const double* x, double* y) {
    const LayerWeights layers{weights.w1.data(), weights.w2.data(), weights.w3.data()};
    const std::array<double, kOutputs> z =
        mlp_outputs<double, Layout::InputFirst>(weights, layers, scale, x);
    for (std::size_t k = 0; k < kOutputs; ++k) y[k] = softplus(z[k]) * weights.output_scale[k];
}

// The weight matrices transposed, one after the other: what mlp_rows reads.
constexpr std::size_t kTransposedValues =
    kInputs * kHidden1 + kHidden1 * kHidden2 + kHidden2 * kOutputs;

// The perceptron on every row of `inputs` (ten columns): groups of rows in lanes, the remainder
// one by one; polls once per group. `transposed` is room for kTransposedValues. False when
// interrupted.
template <class V>
[[gnu::always_inline]] inline bool mlp_rows_in(const NeuralTransportWeights& weights,
                                               const StridedMatrix& inputs, double* out,
                                               double* transposed, Interrupt& stop) {
    constexpr std::size_t kGroupRows = kWidth<V>;
    const std::array<double, kInputs> scale = input_scale(weights);
    double* const t1 = transposed;
    double* const t2 = t1 + kInputs * kHidden1;
    double* const t3 = t2 + kHidden1 * kHidden2;
    transpose_into<kInputs, kHidden1>(weights.w1, t1);
    transpose_into<kHidden1, kHidden2>(weights.w2, t2);
    transpose_into<kHidden2, kOutputs>(weights.w3, t3);
    const LayerWeights layers{t1, t2, t3};
    const std::size_t groups = inputs.rows / kGroupRows;
    // Zeroed once, though every lane is written before it is read: at -O3 GCC cannot see that
    // through the lane loop and warns (-Wmaybe-uninitialized).
    std::array<V, kInputs> x{};
    for (std::size_t group = 0; group < groups; ++group) {
        const std::size_t first = group * kGroupRows;
        for (std::size_t lane = 0; lane < kGroupRows; ++lane) {
            for (std::size_t j = 0; j < kInputs; ++j) x[j][lane] = inputs(first + lane, j);
        }
        const std::array<V, kOutputs> z =
            mlp_outputs<V, Layout::OutputFirst>(weights, layers, scale, x.data());
        for (std::size_t lane = 0; lane < kGroupRows; ++lane) {
            for (std::size_t k = 0; k < kOutputs; ++k) {
                out[(first + lane) * kOutputs + k] = softplus(z[k][lane]) * weights.output_scale[k];
            }
        }
        // A row of the perceptron costs about as much as a thousand rows of the fallback.
        if (stop.poll(static_cast<std::int64_t>(1000 * kGroupRows))) return false;
    }
    std::array<double, kInputs> row{};
    for (std::size_t i = groups * kGroupRows; i < inputs.rows; ++i) {
        for (std::size_t j = 0; j < kInputs; ++j) row[j] = inputs(i, j);
        mlp_one_row(weights, scale, row.data(), out + i * kOutputs);
    }
    return true;
}

// Built in versions, it must not throw (lanes.hpp): the caller allocates `transposed`.
ROZUDE_WIDE_KERNEL bool mlp_rows(const NeuralTransportWeights& weights, const StridedMatrix& inputs,
                                 double* out, double* transposed, Interrupt& stop) {
    return math::with_wide_width([&](auto tag) __attribute__((always_inline)) {
        return mlp_rows_in<typename decltype(tag)::type>(weights, inputs, out, transposed, stop);
    });
}

}  // namespace

double softplus(double z) {
    if (z > 20.0) return z;
    const double e = std::exp(z);
    if (z < -20.0) return e;
    return std::log(e + 1.0);
}

std::array<double, 3> mlp_forward(const NeuralTransportWeights& weights,
                                  std::span<const double> x) {
    std::array<double, kOutputs> y{};
    mlp_one_row(weights, input_scale(weights), x.data(), y.data());
    return y;
}

std::array<double, 3> critical_gradient_fallback(std::span<const double> x) {
    return fallback_terms(x.data(), std::min<std::size_t>(x.size(), kInputs));
}

std::array<double, 3> neural_transport_forward(const std::optional<NeuralTransportWeights>& weights,
                                               std::span<const double> x) {
    if (weights && x.size() == kInputs) return mlp_forward(*weights, x);
    return critical_gradient_fallback(x.first(std::min<std::size_t>(x.size(), kInputs)));
}

// Each row takes the path that neural_transport_forward takes for its m values, on the values
// that path reads (the first min(m, 10)), so row i equals the forward pass of row i.
Result<std::vector<double>> neural_transport_profile(
    const std::optional<NeuralTransportWeights>& weights, const StridedMatrix& inputs,
    Interrupt& stop) {
    charge_or_refuse<double>(checked_mul(inputs.rows, kOutputs).value_or(SIZE_MAX), [&] {
        return "a profile of " + std::to_string(inputs.rows) + " rows cannot be held in memory";
    });
    std::vector<double> out(inputs.rows * kOutputs, 0.0);

    const std::size_t read = std::min<std::size_t>(inputs.cols, kInputs);
    if (!weights || inputs.cols != kInputs) {
        if (!fallback_rows(inputs, read, out.data(), stop)) return interrupted();
        return out;
    }
    std::vector<double> transposed(kTransposedValues);
    if (!mlp_rows(*weights, inputs, out.data(), transposed.data(), stop)) return interrupted();
    return out;
}

}  // namespace rozude::ml
