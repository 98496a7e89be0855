// The neural transport surrogate: the 10 -> 64 -> 32 -> 3 perceptron on Eigen products, the
// critical-gradient fallback term by term as the model defines it, and the row-by-row profile.
#include "rozude/ml/neural_transport.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <string>

#include "rozude/base/numeric.hpp"

namespace rozude::ml {

namespace {

constexpr std::size_t kInputs = 10;
constexpr std::size_t kHidden1 = 64;
constexpr std::size_t kHidden2 = 32;
constexpr std::size_t kOutputs = 3;

template <int Rows, int Cols>
using WeightMap = Eigen::Map<const Eigen::Matrix<double, Rows, Cols, Eigen::RowMajor>>;
template <int Size>
using VectorMap = Eigen::Map<const Eigen::Matrix<double, Size, 1>>;

// NaN and -0 give +0.
double relu(double v) { return v > 0.0 ? v : 0.0; }

// Raises a value below 0 to 0 and lowers one above 1 to 1; NaN passes unchanged.
double clamp_unit(double v) {
    if (v < 0.0) return 0.0;
    if (v > 1.0) return 1.0;
    return v;
}

double square(double v) { return v * v; }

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
        const double s = std::fmax(std::fabs(weights.input_std[i]), 1e-8);  // NaN -> 1e-8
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

// Quadratic growth above the critical values of the first three gradients, modified by the other
// inputs. max and min return the other operand for a NaN (fmax, fmin), so a NaN input counts as
// the bound it is compared with, and the final max(., 0) turns a NaN product into 0.
std::array<double, 3> critical_gradient_fallback(std::span<const double> x) {
    const std::size_t n = std::min<std::size_t>(x.size(), kInputs);
    const auto present = [n](std::size_t i) { return i < n; };

    const double a = present(0) ? square(std::fmax(x[0] - 4.0, 0.0)) : 0.0;
    const double b = present(1) ? 0.6 * square(std::fmax(x[1] - 3.5, 0.0)) : 0.0;
    const double h = present(2) ? 0.5 * square(std::fmax(x[2] - 2.5, 0.0)) + 0.1 : 0.1;
    const double g = present(3) ? 0.08 * std::fmax(x[3], 0.0) + 1.0 : 1.0;
    const double f = present(4) ? 0.05 * std::fmax(x[4], 0.0) : 0.0;
    const double e = present(5) ? 0.03 * (std::fmax(x[5], 1.0) - 1.0) + 1.0 : 1.0;
    double d = present(6) ? 0.02 * std::fabs(std::fmax(x[6], 0.0) - 3.0) + 1.0 : 1.0;
    if (present(9)) d = d + 0.01 * std::fabs(std::fmax(x[9], 0.1) - 3.0);
    const double s = present(7) ? 0.2 * std::fmax(x[7], 0.0) + 1.0 : 1.0;
    const double p = present(8) ? x[8] : 0.5;

    const double k = (1.0 / g) * (1.0 / s);
    return {
        std::fmax(a * (k * std::fmin(d, 2.0)), 0.0),
        std::fmax(b * (k * e), 0.0),
        std::fmax((clamp_unit(p) * 0.1 + 1.0) * (f + h), 0.0),
    };
}

std::array<double, 3> neural_transport_forward(const std::optional<NeuralTransportWeights>& weights,
                                               std::span<const double> x) {
    if (weights && x.size() == kInputs) return mlp_forward(*weights, x);
    return critical_gradient_fallback(x.first(std::min<std::size_t>(x.size(), kInputs)));
}

// Each row takes the path that neural_transport_forward takes for its m values, on a copy of the
// values that path reads (the first min(m, 10)), so row i equals the forward pass of row i.
Result<std::vector<double>> neural_transport_profile(
    const std::optional<NeuralTransportWeights>& weights, const StridedView2D& inputs,
    Interrupt& stop) {
    const auto values = checked_mul(inputs.rows, kOutputs * sizeof(double));
    if (!values) {
        throw AllocationFailure("a profile of " + std::to_string(inputs.rows) +
                                " rows cannot be held in memory");
    }
    std::vector<double> out(inputs.rows * kOutputs, 0.0);

    const bool learned = weights.has_value() && inputs.cols == kInputs;
    const std::size_t read = std::min<std::size_t>(inputs.cols, kInputs);
    // A poll per row; a row of the perceptron costs about as much as a thousand of the fallback.
    const std::int64_t row_work = learned ? 1000 : 1;
    std::array<double, kInputs> row{};
    for (std::size_t i = 0; i < inputs.rows; ++i) {
        for (std::size_t j = 0; j < read; ++j) row[j] = inputs(i, j);
        const std::span<const double> x(row.data(), read);
        const std::array<double, 3> y =
            learned ? mlp_forward(*weights, x) : critical_gradient_fallback(x);
        std::copy(y.begin(), y.end(), out.begin() + static_cast<std::ptrdiff_t>(i * kOutputs));
        if (stop.poll(row_work)) return interrupted();
    }
    return out;
}

}  // namespace rozude::ml
