// The neural-transport weight archive: nine float64 arrays read from an NPZ file, their shapes
// checked against the fixed 10 -> 64 -> 32 -> 3 network, then moved into the weight record.
#pragma once

#include <string>
#include <string_view>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/base/ndarray.hpp"
#include "rozude/ml/neural_transport.hpp"

namespace rozude::ml {

// The arrays as read, with the shapes the archive gave them.
struct NeuralTransportArrays {
    NdArray<double> w1, b1, w2, b2, w3, b3, input_mean, input_std, output_scale;
};

// The first shape that differs from the network's, as a ConfigError.
Result<void> validate_neural_transport_weights(const NeuralTransportArrays& arrays);

// Opens the archive, reads the nine keys in order (the first failing read ends the load), then
// checks the shapes. The file is closed on every path.
Result<NeuralTransportWeights> load_neural_transport_npz(std::string_view path,
                                                         Interrupt& stop = Interrupt::never());

}  // namespace rozude::ml
