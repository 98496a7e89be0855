// Loading the Fourier-neural-operator weights from an NPZ archive: scalars, lift and projection,
// the empty-projection-bias check, the layers, then the shape checks.
#include "rozude/ml/fno_archive.hpp"

#include <cstddef>
#include <string_view>

#include "rozude/base/format.hpp"
#include "rozude/ml/npz.hpp"

namespace rozude::ml {

namespace {

// A format with two placeholders, handed to open_npz_archive; kReadFailure below is handed with
// each key to read_array.
constexpr std::string_view kOpenFailure = "Failed to open FNO weight archive '{}': {}";
constexpr std::string_view kReadFailure = "Failed to read key '{}' from NPZ: {}";

// Appended piece by piece, as format_pair (rozude/base/format.cpp) is, for the same false
// -Wrestrict of GCC 12 at -O3.
std::string shape3(const NdArray<double>& a) {
    // Reads only the first three axes, so it suits the 3-D spectral arrays; a shape of (32, 12,
    // 12) gives "(32, 12, 12)".
    std::string text = "(";
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (axis > 0) text += ", ";
        text += std::to_string(a.shape[axis]);
    }
    text += ')';
    return text;
}

// True only for the shape (w, m, m); with width 32 and modes 12, (32, 12, 12) passes and (32, 12,
// 11) does not.
bool is_cube(const NdArray<double>& a, std::uint64_t w, std::uint64_t m) {
    return a.shape[0] == w && a.shape[1] == m && a.shape[2] == m;
}

// Keys are "layer<index>_" plus a suffix; index 2 reads layer2_wr, layer2_wi, layer2_skip_w and
// layer2_skip_b in that order, and the first failed read returns at once, dropping the arrays
// already read.
Result<FnoLayerArrays> read_layer(NpzArchive& archive, std::uint64_t index, Interrupt& stop) {
    const std::string prefix = "layer" + std::to_string(index) + "_";
    FnoLayerArrays layer;
    struct Member {
        const char* suffix;
        std::size_t ndim;
        NdArray<double> FnoLayerArrays::*field;
    };
    // Each entry gives the key suffix, the number of axes passed to read_array and the member the
    // array is moved into.
    static constexpr Member kMembers[] = {{"wr", 3, &FnoLayerArrays::wr},
                                          {"wi", 3, &FnoLayerArrays::wi},
                                          {"skip_w", 2, &FnoLayerArrays::skip_w},
                                          {"skip_b", 1, &FnoLayerArrays::skip_b}};
    for (const Member& member : kMembers) {
        auto array = archive.read_array(kReadFailure, prefix + member.suffix, member.ndim, stop);
        if (!array) return array.failure();
        // Assigns through the pointer to member, so one loop fills all four fields.
        layer.*member.field = std::move(*array);
    }
    return layer;
}

// Reads in a fixed order (scalars, lift and projection, project_b, layers); the first failure is
// returned and nothing later is read.
Result<FnoArrays> read_fno_arrays(NpzArchive& archive, Interrupt& stop) {
    FnoArrays a;
    // The three scalars in the order modes, width, n_layers.
    for (auto [key, out] : {std::pair{"modes", &a.modes}, std::pair{"width", &a.width},
                            std::pair{"n_layers", &a.n_layers}}) {
        auto value = archive.read_scalar_key(key, stop);
        if (!value) return value.failure();
        *out = *value;
    }
    for (auto [key, out] : {std::pair{"lift_w", &a.lift_w}, std::pair{"lift_b", &a.lift_b},
                            std::pair{"project_w", &a.project_w}}) {
        auto array = archive.read_array(kReadFailure, key, 1, stop);
        if (!array) return array.failure();
        *out = std::move(*array);
    }
    auto project_b = archive.read_array(kReadFailure, "project_b", 1, stop);
    if (!project_b) return project_b.failure();
    // project_b is stored as a 1-D array, but only its first element is kept; an empty one is
    // refused here because data[0] would be out of range, while extra elements are ignored.
    if (project_b->data.empty()) return config_error("project_b array is empty");
    a.project_b = project_b->data[0];

    // n_layers may be anything up to 2^64 - 1: nothing is set aside for it, and the loop ends at
    // the first layer that the archive does not hold.
    for (std::uint64_t i = 0; i < a.n_layers; ++i) {
        // Polled before each layer, so a long layer list can be stopped between reads.
        if (stop.poll()) return interrupted();
        auto layer = read_layer(archive, i, stop);
        if (!layer) return layer.failure();
        a.layers.push_back(std::move(*layer));
    }
    return a;
}

}  // namespace

// Checks shapes only, never values. The layer count is not compared with n_layers: read_fno_arrays
// either reads exactly n_layers layers or fails.
Result<void> validate_fno_weights(const FnoArrays& a) {
    const std::uint64_t w = a.width;
    const std::uint64_t m = a.modes;
    if (a.lift_w.shape[0] != w || a.lift_b.shape[0] != w)
        return config_error("Invalid lift shapes lift_w=" + std::to_string(a.lift_w.shape[0]) +
                            ", lift_b=" + std::to_string(a.lift_b.shape[0]) +
                            ", width=" + std::to_string(w));
    if (a.project_w.shape[0] != w)
        return config_error("Invalid project_w length " + std::to_string(a.project_w.shape[0]) +
                            ", expected " + std::to_string(w));
    // Formatted once, as every layer's message needs them.
    const std::string ws = std::to_string(w);
    const std::string ms = std::to_string(m);
    for (std::size_t i = 0; i < a.layers.size(); ++i) {
        const FnoLayerArrays& layer = a.layers[i];
        if (!is_cube(layer.wr, w, m) || !is_cube(layer.wi, w, m))
            return config_error(
                "Layer " + std::to_string(i) + " spectral shape mismatch: wr=" + shape3(layer.wr) +
                ", wi=" + shape3(layer.wi) + ", expected (" + ws + ", " + ms + ", " + ms + ")");
        // skip_w must be (w, w) and skip_b (w); any one mismatch reports all three sizes.
        if (layer.skip_w.shape[0] != w || layer.skip_w.shape[1] != w || layer.skip_b.shape[0] != w)
            return config_error("Layer " + std::to_string(i) + " skip shape mismatch: skip_w=" +
                                format_shape(layer.skip_w.shape[0], layer.skip_w.shape[1]) +
                                ", skip_b=" + std::to_string(layer.skip_b.shape[0]) +
                                ", expected (" + ws + ", " + ws + ") and " + ws);
    }
    return {};
}

// Each step returns the first failure it meets, so weights are built only from an archive that was
// read in full and passed the shape checks.
Result<FnoWeights> load_fno_npz(std::string_view path, Interrupt& stop) {
    auto archive = open_npz_archive(path, kOpenFailure, stop);
    if (!archive) return archive.failure();
    auto arrays = read_fno_arrays(*archive, stop);
    if (!arrays) return arrays.failure();
    if (auto valid = validate_fno_weights(*arrays); !valid) return valid.failure();

    // The flat data vectors are moved out and their shapes dropped; fno_forward trusts these
    // lengths, which validate_fno_weights has just confirmed against width and modes.
    FnoWeights weights;
    weights.modes = arrays->modes;
    weights.width = arrays->width;
    weights.n_layers = arrays->n_layers;
    weights.lift_w = std::move(arrays->lift_w.data);
    weights.lift_b = std::move(arrays->lift_b.data);
    weights.project_w = std::move(arrays->project_w.data);
    weights.project_b = arrays->project_b;
    for (FnoLayerArrays& layer : arrays->layers)
        weights.layers.push_back(FnoLayer{std::move(layer.wr.data), std::move(layer.wi.data),
                                          std::move(layer.skip_w.data),
                                          std::move(layer.skip_b.data)});
    return weights;
}

}  // namespace rozude::ml
