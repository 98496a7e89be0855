// Python entries of the inverse reconstruction: the solver and its result record.
#include <optional>
#include <string>
#include <vector>

#include "bindings/pending.hpp"
#include "bindings/registry.hpp"

namespace rozude::bindings {
struct InverseSolverState {};  // the solver holds no state
struct InverseRecord {};
}  // namespace rozude::bindings

namespace rozude::py {
template <>
struct PyClass<bindings::InverseSolverState> {
    static constexpr const char* name = "PyInverseSolver";
    static ClassSpec describe();
};
template <>
struct PyClass<bindings::InverseRecord> {
    static constexpr const char* name = "PyInverseResult";
    static ClassSpec describe();
};
}  // namespace rozude::py

namespace rozude::bindings {
PyTypeObject* PyInverseSolver_type_object() { return py::registration_type<InverseSolverState>(); }
PyTypeObject* PyInverseResult_type_object() { return py::registration_type<InverseRecord>(); }

namespace {
InverseSolverState new_inverse_solver() { return {}; }
}  // namespace
}  // namespace rozude::bindings

namespace rozude::py {

using bindings::pending;
using Floats = const std::vector<double>&;

ClassSpec PyClass<bindings::InverseSolverState>::describe() {
    using T = bindings::InverseSolverState;
    ClassSpec spec = class_spec<T>("PyInverseSolver", "PyInverseSolver()\n--\n\n");
    spec.constructor = constructor<"PyInverseSolver", bindings::new_inverse_solver>();
    spec.methods = {
        method<"PyInverseSolver", "reconstruct",
               pending<"PyInverseSolver.reconstruct", NoneType, const T&, Floats, Floats,
                       std::optional<std::string>, NoneOr<std::vector<double>>,
                       NoneOr<std::vector<double>>>,
               "probes", "measurements", "jacobian_mode", "initial_p", "initial_ff">(
            "reconstruct($self, probes, measurements, jacobian_mode=\"analytical\", "
            "initial_p=None, initial_ff=None)\n--\n\n"),
        {},
    };
    return spec;
}

ClassSpec PyClass<bindings::InverseRecord>::describe() {
    using T = bindings::InverseRecord;
    ClassSpec spec = class_spec<T>("PyInverseResult", "");
    spec.attributes = {
        readonly<"params_p", T, pending<"PyInverseResult.params_p", NoneType, const T&>>(),
        readonly<"params_ff", T, pending<"PyInverseResult.params_ff", NoneType, const T&>>(),
        readonly<"converged", T, pending<"PyInverseResult.converged", NoneType, const T&>>(),
        readonly<"iterations", T, pending<"PyInverseResult.iterations", NoneType, const T&>>(),
        readonly<"residual", T, pending<"PyInverseResult.residual", NoneType, const T&>>(),
        {},
    };
    spec.repr = &repr_slot<T, pending<"PyInverseResult.__repr__", NoneType, const T&>>;
    return spec;
}

}  // namespace rozude::py
