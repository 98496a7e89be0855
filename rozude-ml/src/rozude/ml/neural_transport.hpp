// The neural transport surrogate: three transport coefficients from a feature vector, by a
// 10 -> 64 -> 32 -> 3 perceptron when weights are held, else by the critical-gradient model.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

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

// The learned path when weights are present and x has ten values, else the fallback on the first
// min(n, 10) values. Pure; no value is checked.
std::array<double, 3> neural_transport_forward(const std::optional<NeuralTransportWeights>& weights,
                                               std::span<const double> x);

}  // namespace rozude::ml
