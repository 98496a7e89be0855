// Python entry of the nonlinear flux-tube gyrokinetic solver.
#include <complex>
#include <span>
#include <tuple>
#include <vector>

#include "bindings/registry.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/physics/gk_nonlinear/solver.hpp"
#include "rozude/physics/gk_nonlinear/step.hpp"

namespace rozude::py {

namespace {
using Complex = std::complex<double>;
using physics::gk::NonlinearGkSolver;

// The object holds the record built from the built-in configuration and nothing else.
NonlinearGkSolver new_gk_solver() { return physics::gk::make_gk_solver(); }

std::vector<std::size_t> shape_of(const ArrayN<Complex>& a) {
    std::vector<std::size_t> shape(a.ndim());
    for (std::size_t axis = 0; axis < shape.size(); ++axis) shape[axis] = a.extent(axis);
    return shape;
}

// The array's values in logical row-major order: the array's own memory when it is C-ordered and
// aligned (the step only reads its state), else a copy into `copy`.
std::span<const Complex> row_major_values(const ArrayN<Complex>& a, std::vector<Complex>& copy) {
    if (a.info.c_contiguous && a.info.aligned && a.info.data != nullptr)
        return {reinterpret_cast<const Complex*>(a.info.data), a.size()};
    copy = a.to_vector();
    return copy;
}

// The caller owns the state: f and phi come in, (f_new, phi_new) go out; `time` is carried but
// no computation reads it. Shapes other than the configured ones are refused before any read.
Result<std::tuple<NdArray<Complex>, NdArray<Complex>>> gk_step(const NonlinearGkSolver& self,
                                                               const ArrayN<Complex>& f_py,
                                                               const ArrayN<Complex>& phi_py,
                                                               double time, double dt,
                                                               Interrupt& stop) {
    std::vector<std::size_t> f_shape = shape_of(f_py);
    std::vector<std::size_t> phi_shape = shape_of(phi_py);
    if (auto accepted = physics::gk::check_gk_state(self, f_shape, phi_shape); !accepted)
        return std::move(accepted).failure();
    std::vector<Complex> f_copy;
    std::vector<Complex> phi_copy;
    const physics::gk::GkStateView state{
        row_major_values(f_py, f_copy), row_major_values(phi_py, phi_copy), time, {}};
    auto next = physics::gk::gk_rk4_step(self, state, dt, stop);
    if (!next) return std::move(next).failure();
    return std::tuple{NdArray<Complex>(std::move(next->f), std::move(f_shape)),
                      NdArray<Complex>(std::move(next->phi), std::move(phi_shape))};
}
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
        method<T, "step", gk_step, ValueError, "f_py", "phi_py", "time", "dt">(""),
    };
    return spec;
}

Api gyrokinetics_api() { return {class_entry<NonlinearGkSolver>()}; }

}  // namespace rozude::py
