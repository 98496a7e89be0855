// The Fourier neural operator: a real field to a real field of the same shape, by a lift to W
// channels, spectral layers (low Fourier modes times learned complex weights, plus a pointwise
// channel-mixing skip, then GELU) and a projection back to one channel.
#pragma once

#include <cstdint>
#include <vector>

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

}  // namespace rozude::ml
