// Python entries of the inverse reconstruction: the solver and its result record.
#include <string_view>
#include <vector>

#include "bindings/registry.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/core/inverse/inverse.hpp"

namespace rozude::py {

namespace {
struct InverseSolverState {};  // the solver holds no state
}  // namespace

// This type gives Python a class to construct with no arguments, through `make_default`, so
// `reconstruct` is reached as a method of it.
template <>
struct Class<InverseSolverState> {
    static constexpr FixedString name = "PyInverseSolver";
    static ClassSpec describe();
};
template <>
struct Class<core::InverseResult> {
    static constexpr FixedString name = "PyInverseResult";
    static ClassSpec describe();
};

namespace {

// The solver object is ignored; every argument goes straight to the core. `NoneOr` lets Python
// None through for either initial profile, and with a `jacobian_mode` left out the core receives
// "analytical".
Result<core::InverseResult> reconstruct(const InverseSolverState&,
                                        const std::vector<double>& probes,
                                        const std::vector<double>& measurements,
                                        std::string_view jacobian_mode,
                                        const NoneOr<std::vector<double>>& initial_p,
                                        const NoneOr<std::vector<double>>& initial_ff,
                                        Interrupt& stop) {
    return core::reconstruct(probes, measurements, jacobian_mode, initial_p, initial_ff, stop);
}

// Each read builds a new `std::vector<double>`. It copies element by element whatever
// `params_to_vector` returns, so the Python list never shares storage with the result.
std::vector<double> result_params_p(const core::InverseResult& r) {
    const auto v = core::params_to_vector(r.params_p);
    return {v.begin(), v.end()};
}
// This is the same conversion as above, applied to the ff parameters.
std::vector<double> result_params_ff(const core::InverseResult& r) {
    const auto v = core::params_to_vector(r.params_ff);
    return {v.begin(), v.end()};
}

}  // namespace

// Refused arguments (mode, vector length) are ValueError; every failure of the fit RuntimeError.
ClassSpec Class<InverseSolverState>::describe() {
    using T = InverseSolverState;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, make_default<T>>();
    spec.methods = {
        method<T, "reconstruct", reconstruct, if_refused_else(ValueError, RuntimeError), "probes",
               "measurements", "jacobian_mode=\"analytical\"", "initial_p=None", "initial_ff=None">(
            ""),
    };
    return spec;
}

ClassSpec Class<core::InverseResult>::describe() {
    using T = core::InverseResult;
    ClassSpec spec = class_spec<T>("");
    // `params_p` and `params_ff` are computed attributes; the other three read fields directly.
    // All five are read-only.
    spec.attributes = {
        readonly<T, "params_p", &result_params_p>(), readonly<T, "params_ff", &result_params_ff>(),
        readonly<T, "converged", &T::converged>(),   readonly<T, "iterations", &T::iterations>(),
        readonly<T, "residual", &T::residual>(),
    };
    // Python's repr of a result is the text `inverse_result_repr` produces.
    spec.repr = repr<T, &core::inverse_result_repr>();
    return spec;
}

// The solver class and its result class are registered together, since `reconstruct` returns the
// result type.
Api inverse_api() {
    return {class_entry<InverseSolverState>(), class_entry<core::InverseResult>()};
}

}  // namespace rozude::py
