// Python entry of the nonlinear flux-tube gyrokinetic solver.
#include <complex>

#include "rozude/bind/entry.hpp"
#include "rozude/bindings/registry.hpp"
#include "rozude/physics/gk_nonlinear/solver.hpp"

namespace rozude::py {

namespace {
using Complex = std::complex<double>;
using physics::gk::NonlinearGkSolver;

// The object holds the record built from the built-in configuration and nothing else.
NonlinearGkSolver new_gk_solver() { return physics::gk::make_gk_solver(); }
}  // namespace

template <>
struct Class<NonlinearGkSolver> {
    static constexpr FixedString name = "PyNonlinearGKSolver";
    static ClassSpec describe();
};

ClassSpec Class<NonlinearGkSolver>::describe() {
    using T = NonlinearGkSolver;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, new_gk_solver>();
    spec.methods = {
        method<T, "step",
               pending<const T&, const ArrayN<Complex>&, const ArrayN<Complex>&, double, double>,
               "f_py", "phi_py", "time", "dt">(""),
    };
    return spec;
}

Api gyrokinetics_api() { return {class_entry<NonlinearGkSolver>()}; }

}  // namespace rozude::py
