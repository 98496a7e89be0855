// The Fourier-neural-operator weight archive: three scalars fixing the architecture, the lift and
// projection arrays and four arrays per Fourier layer, their sizes checked against the scalars.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/base/ndarray.hpp"
#include "rozude/ml/fno.hpp"

namespace rozude::ml {

// One layer's arrays as read, with their shapes.
struct FnoLayerArrays {
    NdArray<double> wr, wi, skip_w, skip_b;
};

// The archive's contents before the shape checks.
struct FnoArrays {
    std::uint64_t modes = 0;
    std::uint64_t width = 0;
    std::uint64_t n_layers = 0;
    NdArray<double> lift_w, lift_b, project_w;
    double project_b = 0.0;
    std::vector<FnoLayerArrays> layers;
};

// The first shape that differs from what width and modes demand, as a ConfigError; layers are
// checked in order, the spectral weights of a layer before its skip weights.
Result<void> validate_fno_weights(const FnoArrays& arrays);

// Opens the archive, reads modes, width, n_layers, the lift and projection arrays and the layers
// one by one (the list grows as they are read: the count comes from the archive), then checks the
// shapes. The file is closed on every path.
Result<FnoWeights> load_fno_npz(std::string_view path, Interrupt& stop = Interrupt::never());

}  // namespace rozude::ml
