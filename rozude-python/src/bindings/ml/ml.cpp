// Python entries of the learned surrogates: neural transport and the Fourier neural operator.
#include <string>
#include <vector>

#include "rozude/bind/entry.hpp"
#include "rozude/bindings/registry.hpp"

namespace rozude::py {

namespace {
struct NeuralTransportState {};
struct FnoControllerState {};
}  // namespace

template <>
struct Class<NeuralTransportState> {
    static constexpr FixedString name = "PyNeuralTransport";
    static ClassSpec describe();
};
template <>
struct Class<FnoControllerState> {
    static constexpr FixedString name = "PyFnoController";
    static ClassSpec describe();
};

ClassSpec Class<NeuralTransportState>::describe() {
    using T = NeuralTransportState;
    ClassSpec spec =
        class_spec<T>("Python wrapper for neural transport surrogate (10 -> 64 -> 32 -> 3).");
    spec.constructor = constructor<T, pending<>>();
    spec.methods = {
        static_method<T, "from_npz", pending<const std::string&>, "path">(""),
        method<T, "predict", pending<const T&, const std::vector<double>&>, "input">(""),
        method<T, "predict_profile", pending<const T&, const Array2<double>&>, "inputs">(""),
        method<T, "is_neural", pending<const T&>>(""),
    };
    return spec;
}

ClassSpec Class<FnoControllerState>::describe() {
    using T = FnoControllerState;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, pending<>>();
    spec.methods = {
        static_method<T, "from_npz", pending<const std::string&>, "path">(""),
        method<T, "predict", pending<const T&, const Array2<double>&>, "field">(""),
        method<T, "predict_and_suppress", pending<const T&, const Array2<double>&>, "field">(""),
    };
    return spec;
}

Api ml_api() { return {class_entry<NeuralTransportState>(), class_entry<FnoControllerState>()}; }

}  // namespace rozude::py
