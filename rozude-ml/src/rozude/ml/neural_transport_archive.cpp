// Loading the neural-transport weights from an NPZ archive: the keys in their read order, then
// the shape checks in theirs.
#include "rozude/ml/neural_transport_archive.hpp"

#include <cstddef>

#include "rozude/base/format.hpp"
#include "rozude/ml/npz.hpp"

namespace rozude::ml {

namespace {

// Filled by fill_template: the first "{}" takes the quoted path, the second the archive-level
// failure text.
constexpr std::string_view kOpenFailure = "Failed to open npz '{}': {}";
// The first "{}" takes the bare key, the second the archive-level failure text.
constexpr std::string_view kReadFailure = "Failed to read {} from npz: {}";

// One archive key for the table-driven load: its name, the exact number of dimensions the read
// demands, and a pointer to the NeuralTransportArrays member it fills.
struct Key {
    const char* name;
    std::size_t ndim;
    NdArray<double> NeuralTransportArrays::*field;
};
// The table's order is the read order. All reads finish before any shape check, so a missing b2 is
// reported ahead of a w1 with the wrong shape.
constexpr Key kKeys[] = {
    {"w1", 2, &NeuralTransportArrays::w1},
    {"b1", 1, &NeuralTransportArrays::b1},
    {"w2", 2, &NeuralTransportArrays::w2},
    {"b2", 1, &NeuralTransportArrays::b2},
    {"w3", 2, &NeuralTransportArrays::w3},
    {"b3", 1, &NeuralTransportArrays::b3},
    {"input_mean", 1, &NeuralTransportArrays::input_mean},
    {"input_std", 1, &NeuralTransportArrays::input_std},
    {"output_scale", 1, &NeuralTransportArrays::output_scale},
};

// Reads shape[0] and shape[1] only, so it is called only for the keys read with two dimensions.
bool has_shape(const NdArray<double>& a, std::size_t rows, std::size_t cols) {
    return a.shape[0] == rows && a.shape[1] == cols;
}

Unexpected<RozudeError> shape_error(const char* name, const NdArray<double>& a, std::size_t rows,
                                    std::size_t cols) {
    return config_error(std::string("Invalid ") + name + " shape " +
                        format_shape(a.shape[0], a.shape[1]) + ", expected (" +
                        std::to_string(rows) + ", " + std::to_string(cols) + ")");
}

Unexpected<RozudeError> length_error(const char* name, const NdArray<double>& a, std::size_t want) {
    return config_error(std::string("Invalid ") + name + " length " + std::to_string(a.shape[0]) +
                        ", expected " + std::to_string(want));
}

}  // namespace

// Checks run in network order and the first mismatch is returned. Mean and std share one check, so
// their message gives both lengths even when only one is wrong.
Result<void> validate_neural_transport_weights(const NeuralTransportArrays& a) {
    if (!has_shape(a.w1, 10, 64)) return shape_error("w1", a.w1, 10, 64);
    if (a.b1.shape[0] != 64) return length_error("b1", a.b1, 64);
    if (!has_shape(a.w2, 64, 32)) return shape_error("w2", a.w2, 64, 32);
    if (a.b2.shape[0] != 32) return length_error("b2", a.b2, 32);
    if (!has_shape(a.w3, 32, 3)) return shape_error("w3", a.w3, 32, 3);
    if (a.b3.shape[0] != 3) return length_error("b3", a.b3, 3);
    if (a.input_mean.shape[0] != 10 || a.input_std.shape[0] != 10)
        return config_error(
            "Invalid input normalization lengths mean=" + std::to_string(a.input_mean.shape[0]) +
            ", std=" + std::to_string(a.input_std.shape[0]) + ", expected 10");
    if (a.output_scale.shape[0] != 3) return length_error("output_scale", a.output_scale, 3);
    return {};
}

Result<NeuralTransportWeights> load_neural_transport_npz(std::string_view path, Interrupt& stop) {
    auto archive = open_npz_archive(path, kOpenFailure, stop);
    if (!archive) return archive.failure();

    NeuralTransportArrays arrays;
    for (const Key& key : kKeys) {
        // An Interrupted read comes back as interrupted(), not as a ConfigError.
        auto array = archive->read_array(kReadFailure, key.name, key.ndim, stop);
        if (!array) return array.failure();
        // The pointer to member picks the field, so the table entry alone decides where the array
        // lands.
        arrays.*key.field = std::move(*array);
    }
    if (auto valid = validate_neural_transport_weights(arrays); !valid) return valid.failure();

    // Only the data vectors move, because the shapes were fixed by the validation. The aggregate
    // takes them by position, so this order must match NeuralTransportWeights' field order.
    return NeuralTransportWeights{
        std::move(arrays.w1.data),           std::move(arrays.b1.data),
        std::move(arrays.w2.data),           std::move(arrays.b2.data),
        std::move(arrays.w3.data),           std::move(arrays.b3.data),
        std::move(arrays.input_mean.data),   std::move(arrays.input_std.data),
        std::move(arrays.output_scale.data),
    };
}

}  // namespace rozude::ml
