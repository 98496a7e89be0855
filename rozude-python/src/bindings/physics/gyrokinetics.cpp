// Python entry of the nonlinear flux-tube gyrokinetic solver.
#include <complex>

#include "rozude/bind/entry.hpp"
#include "rozude/bindings/registry.hpp"

namespace rozude::py {

namespace {
struct GkSolverState {};

using Complex = std::complex<double>;
}  // namespace

template <>
struct Class<GkSolverState> {
    static constexpr FixedString name = "PyNonlinearGKSolver";
    static ClassSpec describe();
};

ClassSpec Class<GkSolverState>::describe() {
    using T = GkSolverState;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, pending<>>();
    spec.methods = {
        method<T, "step",
               pending<const T&, const ArrayN<Complex>&, const ArrayN<Complex>&, double, double>,
               "f_py", "phi_py", "time", "dt">(""),
    };
    return spec;
}

Api gyrokinetics_api() { return {class_entry<GkSolverState>()}; }

}  // namespace rozude::py
