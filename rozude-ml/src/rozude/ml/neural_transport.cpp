// The neural transport surrogate: the 10 -> 64 -> 32 -> 3 perceptron on Eigen products, the
// critical-gradient fallback term by term as the model defines it, and the row-by-row profile.
#include "rozude/ml/neural_transport.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

#include "rozude/base/numeric.hpp"
#include "rozude/math/lanes.hpp"

namespace rozude::ml {

namespace {

constexpr std::size_t kInputs = 10;
constexpr std::size_t kHidden1 = 64;
constexpr std::size_t kHidden2 = 32;
constexpr std::size_t kOutputs = 3;

using math::Lanes;

template <int Rows, int Cols>
using WeightMap = Eigen::Map<const Eigen::Matrix<double, Rows, Cols, Eigen::RowMajor>>;
template <int Size>
using VectorMap = Eigen::Map<const Eigen::Matrix<double, Size, 1>>;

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

// NaN and -0 give +0.
double relu(double v) { return v > 0.0 ? v : 0.0; }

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
[[gnu::always_inline]] inline bool fallback_groups(const StridedView2D& inputs, Read read,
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
ROZUDE_LANE_KERNEL bool fallback_rows(const StridedView2D& inputs, std::size_t read, double* out,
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

}  // namespace

double softplus(double z) {
    if (z > 20.0) return z;
    const double e = std::exp(z);
    if (z < -20.0) return e;
    return std::log(e + 1.0);
}

// The summation order inside the three products is free; Eigen's matrix-vector kernels choose it.
std::array<double, 3> mlp_forward(const NeuralTransportWeights& weights,
                                  std::span<const double> x) {
    Eigen::Matrix<double, kInputs, 1> u;
    for (std::size_t i = 0; i < kInputs; ++i) {
        const double s = max_num(std::fabs(weights.input_std[i]), 1e-8);  // NaN -> 1e-8
        u(static_cast<Eigen::Index>(i)) = (x[i] - weights.input_mean[i]) / s;
    }

    const WeightMap<kInputs, kHidden1> w1(weights.w1.data());
    const WeightMap<kHidden1, kHidden2> w2(weights.w2.data());
    const WeightMap<kHidden2, kOutputs> w3(weights.w3.data());

    const Eigen::Matrix<double, kHidden1, 1> h1 =
        (w1.transpose() * u + VectorMap<kHidden1>(weights.b1.data())).unaryExpr(&relu);
    const Eigen::Matrix<double, kHidden2, 1> h2 =
        (w2.transpose() * h1 + VectorMap<kHidden2>(weights.b2.data())).unaryExpr(&relu);
    const Eigen::Matrix<double, kOutputs, 1> z =
        w3.transpose() * h2 + VectorMap<kOutputs>(weights.b3.data());

    std::array<double, 3> y{};
    for (std::size_t k = 0; k < kOutputs; ++k) {
        y[k] = softplus(z(static_cast<Eigen::Index>(k))) * weights.output_scale[k];
    }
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
    const std::optional<NeuralTransportWeights>& weights, const StridedView2D& inputs,
    Interrupt& stop) {
    // Beyond PTRDIFF_MAX bytes a vector refuses with length_error rather than bad_alloc.
    const auto bytes = checked_mul(inputs.rows, kOutputs * sizeof(double));
    if (!bytes || *bytes > static_cast<std::size_t>(PTRDIFF_MAX)) {
        throw AllocationFailure("a profile of " + std::to_string(inputs.rows) +
                                " rows cannot be held in memory");
    }
    std::vector<double> out(inputs.rows * kOutputs, 0.0);

    const std::size_t read = std::min<std::size_t>(inputs.cols, kInputs);
    if (!weights || inputs.cols != kInputs) {
        if (!fallback_rows(inputs, read, out.data(), stop)) return interrupted();
        return out;
    }
    std::array<double, kInputs> row{};
    for (std::size_t i = 0; i < inputs.rows; ++i) {
        for (std::size_t j = 0; j < kInputs; ++j) row[j] = inputs(i, j);
        const std::array<double, 3> y = mlp_forward(*weights, row);
        std::copy(y.begin(), y.end(), out.begin() + static_cast<std::ptrdiff_t>(i * kOutputs));
        // A row of the perceptron costs about as much as a thousand rows of the fallback.
        if (stop.poll(1000)) return interrupted();
    }
    return out;
}

}  // namespace rozude::ml
