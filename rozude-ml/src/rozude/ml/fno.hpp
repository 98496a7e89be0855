// The Fourier neural operator: a real field to a real field of the same shape, by a lift to W
// channels, spectral layers (low Fourier modes times learned complex weights, plus a pointwise
// channel-mixing skip, then GELU) and a projection back to one channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/base/ndarray.hpp"
#include "rozude/base/strided.hpp"
#include "rozude/random/samplers.hpp"

namespace rozude::ml {

// One spectral layer; W channels, M modes per axis.
struct FnoLayer {
    std::vector<double> wr;      // (W, M, M): real part, [channel][row mode][column mode]
    std::vector<double> wi;      // (W, M, M): imaginary part
    std::vector<double> skip_w;  // (W, W): [input channel][output channel]
    std::vector<double> skip_b;  // (W)
};

// The operator's weights, fixed once made. The forward pass trusts these shapes.
struct FnoWeights {
    std::uint64_t modes = 0;        // M
    std::uint64_t width = 0;        // W
    std::uint64_t n_layers = 0;     // equals layers.size()
    std::vector<double> lift_w;     // (W)
    std::vector<double> lift_b;     // (W)
    std::vector<double> project_w;  // (W)
    double project_b = 0.0;
    std::vector<FnoLayer> layers;
};

// The default operator: 12 modes, 32 channels, 4 layers, zero biases, the other weights standard
// normal draws times a factor (lift and projection 0.1, spectral 0.03, skip 0.01 plus 1 on the
// diagonal). The draws come in a fixed order, every array filled row by row: lift_w, project_w,
// then per layer wr, wi, skip_w; 41,024 draws in all.
template <class Gen>
FnoWeights fno_default_weights(Gen& gen) {
    constexpr std::uint64_t modes = 12;
    constexpr std::uint64_t width = 32;
    constexpr std::uint64_t n_layers = 4;
    const auto draws = [&gen](std::size_t count, double factor) {
        std::vector<double> values(count);
        for (double& v : values) v = factor * random::standard_normal(gen);
        return values;
    };

    FnoWeights weights;
    weights.modes = modes;
    weights.width = width;
    weights.n_layers = n_layers;
    weights.lift_w = draws(width, 0.1);
    weights.lift_b.assign(width, 0.0);
    weights.project_w = draws(width, 0.1);
    for (std::uint64_t l = 0; l < n_layers; ++l) {
        FnoLayer layer;
        layer.wr = draws(width * modes * modes, 0.03);
        layer.wi = draws(width * modes * modes, 0.03);
        layer.skip_w.resize(width * width);
        for (std::uint64_t i = 0; i < width; ++i) {
            for (std::uint64_t o = 0; o < width; ++o) {
                const double w = 0.01 * random::standard_normal(gen);
                layer.skip_w[i * width + o] = i == o ? w + 1.0 : w;
            }
        }
        layer.skip_b.assign(width, 0.0);
        weights.layers.push_back(std::move(layer));
    }
    weights.project_b = 0.0;
    return weights;
}

// The tanh form of the Gaussian error linear unit, with its constants and grouping as written
// (0.7978845608028654 is sqrt(2 / pi) in double precision).
double gelu(double v);

// The operator on a (ny, nx) field: a new row-major (ny, nx) array. Trusts the record's shapes
// and tests no value. The whole pass (hidden state, work arrays, output) is charged before it
// starts, and one that cannot be held raises AllocationFailure; the only error is an
// interruption. The calling thread keeps the pass's work arrays for its next pass while they total
// at most 64 MiB, and a pass charges only what they do not already hold.
Result<NdArray<double>> fno_forward(const FnoWeights& weights, const StridedMatrix& field,
                                    Interrupt& stop = Interrupt::never());

// The suppression level of an operator output: tanh(10 m) of its mean square m (the squares summed
// one after another in row-major order), clamped to [0, 1] with NaN kept; NaN for an empty output.
double fno_suppression(const NdArray<double>& output);

// (suppression level, output) for a field, the output computed once.
Result<std::tuple<double, NdArray<double>>> fno_predict_and_suppress(
    const FnoWeights& weights, const StridedMatrix& field, Interrupt& stop = Interrupt::never());

}  // namespace rozude::ml
