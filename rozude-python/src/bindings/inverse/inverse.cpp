// Python entries of the inverse reconstruction: the solver and its result record.
#include <optional>
#include <string>
#include <vector>

#include "rozude/bind/entry.hpp"
#include "rozude/bindings/registry.hpp"
#include "rozude/core/inverse/inverse.hpp"

namespace rozude::bindings {
// Stands for the Python solver object, which carries no data; the result of each call comes only
// from that call's arguments.
struct InverseSolverState {};  // the solver holds no state
}  // namespace rozude::bindings

namespace rozude::py {
// Names the two Python classes and points to their describe functions below.
template <>
struct PyClass<bindings::InverseSolverState> {
    static constexpr const char* name = "PyInverseSolver";
    static ClassSpec describe();
};
template <>
struct PyClass<core::InverseResult> {
    static constexpr const char* name = "PyInverseResult";
    static ClassSpec describe();
};
}  // namespace rozude::py

namespace rozude::bindings {
// These return the type objects registered for the two classes, so that other code can reach
// PyInverseSolver and PyInverseResult.
PyTypeObject* PyInverseSolver_type_object() { return py::registration_type<InverseSolverState>(); }
PyTypeObject* PyInverseResult_type_object() { return py::registration_type<core::InverseResult>(); }

namespace {

// The constructor takes no arguments, and every instance is the same empty state.
InverseSolverState new_inverse_solver() { return {}; }

// Argument errors (mode, vector length) are ValueError; every failure of the fit RuntimeError.
py::PyResult<core::InverseResult> inverse_reconstruct(
    const InverseSolverState&, const std::vector<double>& probes,
    const std::vector<double>& measurements, const std::optional<std::string>& jacobian_mode,
    const py::NoneOr<std::vector<double>>& initial_p,
    const py::NoneOr<std::vector<double>>& initial_ff) {
    // A missing jacobian_mode becomes "analytical", the same default the method's signature text
    // shows; the two initial vectors stay None or a list when passed on to core::reconstruct.
    auto result = core::reconstruct(probes, measurements, jacobian_mode.value_or("analytical"),
                                    initial_p, initial_ff);
    if (!result) {
        // The message text is kept unchanged for either exception class.
        if (result.error().is<ArgumentRefused>()) return py::value_error(result.error().message());
        return py::runtime_error(result.error().message());
    }
    return std::move(result).value();
}

// Builds a fresh list from the parameter record each time the attribute is read; the record itself
// is not stored as a vector.
std::vector<double> result_params_p(const core::InverseResult& r) {
    const auto v = core::params_to_vector(r.params_p);
    return {v.begin(), v.end()};
}
std::vector<double> result_params_ff(const core::InverseResult& r) {
    const auto v = core::params_to_vector(r.params_ff);
    return {v.begin(), v.end()};
}

}  // namespace
}  // namespace rozude::bindings

namespace rozude::py {

ClassSpec PyClass<bindings::InverseSolverState>::describe() {
    using T = bindings::InverseSolverState;
    // The text ends with CPython's signature marker, a "--" line and then a blank line, so Python
    // introspection shows the empty constructor signature.
    ClassSpec spec = class_spec<T>("PyInverseSolver", "PyInverseSolver()\n--\n\n");
    spec.constructor = constructor<"PyInverseSolver", bindings::new_inverse_solver>();
    // reconstruct takes five named arguments; its signature text gives the defaults for the last
    // three.
    spec.methods = {
        method<"PyInverseSolver", "reconstruct", bindings::inverse_reconstruct, "probes",
               "measurements", "jacobian_mode", "initial_p", "initial_ff">(
            "reconstruct($self, probes, measurements, jacobian_mode=\"analytical\", "
            "initial_p=None, initial_ff=None)\n--\n\n"),
        {},
    };
    return spec;
}

ClassSpec PyClass<core::InverseResult>::describe() {
    using T = core::InverseResult;
    ClassSpec spec = class_spec<T>("PyInverseResult", "");
    // params_p and params_ff are computed by the helpers above, while converged, iterations and
    // residual are read directly from the result's fields; none of them can be set.
    spec.attributes = {
        readonly<"params_p", T, &bindings::result_params_p>(),
        readonly<"params_ff", T, &bindings::result_params_ff>(),
        readonly<"converged", T, &T::converged>(),
        readonly<"iterations", T, &T::iterations>(),
        readonly<"residual", T, &T::residual>(),
        {},
    };
    // repr() of a result is produced by core::inverse_result_repr.
    spec.repr = &repr_slot<T, &core::inverse_result_repr>;
    return spec;
}

}  // namespace rozude::py
