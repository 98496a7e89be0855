// Python entries of the learned surrogates: neural transport and the Fourier neural operator.
// The evaluations raise no errors of their own; only Ctrl-C can stop them.
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/registry.hpp"
#include "rozude/base/ndarray.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/ml/fno.hpp"
#include "rozude/ml/fno_archive.hpp"
#include "rozude/ml/neural_transport.hpp"
#include "rozude/ml/neural_transport_archive.hpp"
#include "rozude/random/chacha.hpp"

namespace rozude::py {

template <>
struct Class<ml::NeuralTransport> {
    static constexpr FixedString name = "PyNeuralTransport";
    static ClassSpec describe();
};
template <>
struct Class<ml::FnoWeights> {
    static constexpr FixedString name = "PyFnoController";
    static ClassSpec describe();
};

namespace {

ml::NeuralTransport new_neural_transport() { return {}; }

// Every failure of an archive, its file included, is an OSError with the error's text alone.
Result<ml::NeuralTransport> neural_transport_from_npz(std::string_view path, Interrupt& stop) {
    auto weights = ml::load_neural_transport_npz(path, stop);
    if (!weights) return std::move(weights).failure();
    return ml::NeuralTransport{std::move(weights).value()};
}

NdArray<double> neural_transport_predict(const ml::NeuralTransport& self,
                                         const std::vector<double>& input) {
    const std::array<double, 3> y = ml::neural_transport_forward(self.weights, input);
    return NdArray<double>(std::vector<double>(y.begin(), y.end()));
}

Result<NdArray<double>> neural_transport_predict_profile(const ml::NeuralTransport& self,
                                                         StridedMatrix inputs, Interrupt& stop) {
    auto rows = ml::neural_transport_profile(self.weights, inputs, stop);
    if (!rows) return std::move(rows).failure();
    return NdArray<double>(std::move(rows).value(), {inputs.rows, 3});
}

// The default weights come from the calling thread's generator; a failure of the operating
// system's random source at its keying is an Io error.
Result<ml::FnoWeights> new_fno_controller() {
    auto generator = random::thread_generator();
    if (!generator) return std::move(generator).failure();
    return ml::fno_default_weights(**generator);
}

}  // namespace

// predict_profile and the operator's evaluations fail only when interrupted, which raises the
// signal handler's exception whatever class the row names.
ClassSpec Class<ml::NeuralTransport>::describe() {
    using T = ml::NeuralTransport;
    ClassSpec spec =
        class_spec<T>("Python wrapper for neural transport surrogate (10 -> 64 -> 32 -> 3).");
    spec.constructor = constructor<T, new_neural_transport>();
    spec.methods = {
        static_method<T, "from_npz", neural_transport_from_npz, OSError, "path">(""),
        method<T, "predict", neural_transport_predict, "input">(""),
        method<T, "predict_profile", neural_transport_predict_profile, RuntimeError, "inputs">(""),
        method<T, "is_neural", &ml::is_neural>(""),
    };
    return spec;
}

ClassSpec Class<ml::FnoWeights>::describe() {
    using T = ml::FnoWeights;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, new_fno_controller, OSError>();
    spec.methods = {
        static_method<T, "from_npz", &ml::load_fno_npz, OSError, "path">(""),
        method<T, "predict", &ml::fno_forward, RuntimeError, "field">(""),
        method<T, "predict_and_suppress", &ml::fno_predict_and_suppress, RuntimeError, "field">(""),
    };
    return spec;
}

Api ml_api() { return {class_entry<ml::NeuralTransport>(), class_entry<ml::FnoWeights>()}; }

}  // namespace rozude::py
