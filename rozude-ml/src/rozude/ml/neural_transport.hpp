// The neural transport surrogate: three transport coefficients from a feature vector, by a
// 10 -> 64 -> 32 -> 3 perceptron when weights are held, else by the critical-gradient model.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/base/strided.hpp"

namespace rozude::ml {

// Trained weights, filled from an archive and never changed afterwards. Matrices are row-major
// with the input unit first ([input][output]), so a layer computes W^T v.
struct NeuralTransportWeights {
    std::vector<double> w1;            // (10, 64)
    std::vector<double> b1;            // (64)
    std::vector<double> w2;            // (64, 32)
    std::vector<double> b2;            // (32)
    std::vector<double> w3;            // (32, 3)
    std::vector<double> b3;            // (3)
    std::vector<double> input_mean;    // (10)
    std::vector<double> input_std;     // (10)
    std::vector<double> output_scale;  // (3)
};

// The object behind PyNeuralTransport: weights after loading from an archive, none after the
// plain constructor. Nothing changes it afterwards.
struct NeuralTransport {
    std::optional<NeuralTransportWeights> weights;
};

// The learned path when weights are present and x has ten values, else the fallback on the first
// min(n, 10) values. Pure; no value is checked.
std::array<double, 3> neural_transport_forward(const std::optional<NeuralTransportWeights>& weights,
                                               std::span<const double> x);

// The perceptron: normalised input, two ReLU layers, softplus output times output_scale. Reads
// x[0..9] and trusts the record's shapes.
std::array<double, 3> mlp_forward(const NeuralTransportWeights& weights, std::span<const double> x);

// The closed-form critical-gradient model on x (its first ten values at most; absent inputs take
// their neutral values). Never negative, never NaN.
std::array<double, 3> critical_gradient_fallback(std::span<const double> x);

// Softplus with the cut-offs of the output layer: z above 20 is returned as it is, below -20 as
// exp(z), else log(exp(z) + 1) (both tests strict).
double softplus(double z);

// neural_transport_forward on every row of `inputs` (n rows of m values), row by row in order:
// a row-major (n, 3) result whose row i equals the forward pass of row i bit for bit. A result
// too large to hold raises AllocationFailure.
Result<std::vector<double>> neural_transport_profile(
    const std::optional<NeuralTransportWeights>& weights, const StridedMatrix& inputs,
    Interrupt& stop = Interrupt::never());

inline bool is_neural(const NeuralTransport& model) { return model.weights.has_value(); }

}  // namespace rozude::ml
