// Python entries of the learned surrogates: neural transport and the Fourier neural operator.
#include <string>
#include <vector>

#include "rozude/bind/pending.hpp"
#include "rozude/bindings/registry.hpp"

namespace rozude::bindings {
struct NeuralTransportState {};
struct FnoControllerState {};
}  // namespace rozude::bindings

namespace rozude::py {
template <>
struct PyClass<bindings::NeuralTransportState> {
    static constexpr const char* name = "PyNeuralTransport";
    static ClassSpec describe();
};
template <>
struct PyClass<bindings::FnoControllerState> {
    static constexpr const char* name = "PyFnoController";
    static ClassSpec describe();
};
}  // namespace rozude::py

namespace rozude::bindings {
PyTypeObject* PyNeuralTransport_type_object() {
    return py::registration_type<NeuralTransportState>();
}
PyTypeObject* PyFnoController_type_object() { return py::registration_type<FnoControllerState>(); }
}  // namespace rozude::bindings

namespace rozude::py {

using bindings::pending;

ClassSpec PyClass<bindings::NeuralTransportState>::describe() {
    using T = bindings::NeuralTransportState;
    ClassSpec spec = class_spec<T>(
        "PyNeuralTransport",
        "PyNeuralTransport()\n--\n\nPython wrapper for neural transport surrogate (10 -> 64 -> 32 -> 3).");
    spec.constructor = constructor<"PyNeuralTransport", pending<"PyNeuralTransport.__new__", T>>();
    spec.methods = {
        static_method<"PyNeuralTransport", "from_npz",
                      pending<"PyNeuralTransport.from_npz", NoneType, const std::string&>, "path">(
            "from_npz(path)\n--\n\n"),
        method<"PyNeuralTransport", "predict",
               pending<"PyNeuralTransport.predict", NoneType, const T&, const std::vector<double>&>,
               "input">("predict($self, input)\n--\n\n"),
        method<"PyNeuralTransport", "predict_profile",
               pending<"PyNeuralTransport.predict_profile", NoneType, const T&,
                       const Array2<double>&>,
               "inputs">("predict_profile($self, inputs)\n--\n\n"),
        method<"PyNeuralTransport", "is_neural",
               pending<"PyNeuralTransport.is_neural", NoneType, const T&>>(
            "is_neural($self)\n--\n\n"),
        {},
    };
    return spec;
}

ClassSpec PyClass<bindings::FnoControllerState>::describe() {
    using T = bindings::FnoControllerState;
    ClassSpec spec = class_spec<T>("PyFnoController", "PyFnoController()\n--\n\n");
    spec.constructor = constructor<"PyFnoController", pending<"PyFnoController.__new__", T>>();
    spec.methods = {
        static_method<"PyFnoController", "from_npz",
                      pending<"PyFnoController.from_npz", NoneType, const std::string&>, "path">(
            "from_npz(path)\n--\n\n"),
        method<"PyFnoController", "predict",
               pending<"PyFnoController.predict", NoneType, const T&, const Array2<double>&>,
               "field">("predict($self, field)\n--\n\n"),
        method<"PyFnoController", "predict_and_suppress",
               pending<"PyFnoController.predict_and_suppress", NoneType, const T&,
                       const Array2<double>&>,
               "field">("predict_and_suppress($self, field)\n--\n\n"),
        {},
    };
    return spec;
}

}  // namespace rozude::py
