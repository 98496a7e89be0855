// Python entry of the shattered-pellet ablation model.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "bindings/registry.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/control/pellet_ablation.hpp"

namespace rozude::py {

template <>
struct Class<control::SpiFragmentCloud> {
    static constexpr FixedString name = "PySpiAblationSolver";
    static ClassSpec describe();
};

namespace {

using control::SpiFragmentCloud;
using Floats = std::span<const double>;

// The answer's shape is made before the fragments move, so that a step that has moved them is
// never refused for it.
Result<NdArray<double>> step(SpiFragmentCloud& self, double dt, Floats plasma_ne, Floats plasma_te,
                             Floats r_grid, Interrupt& stop) {
    std::vector<std::size_t> shape{r_grid.size()};
    auto dep = self.step(dt, plasma_ne, plasma_te, r_grid, stop);
    if (!dep) return std::move(dep).failure();
    return NdArray<double>(std::move(dep).value(), std::move(shape));
}

}  // namespace

ClassSpec Class<SpiFragmentCloud>::describe() {
    using T = SpiFragmentCloud;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, &T::create, ValueError, "n_fragments=100",
                                   "total_mass_kg=0.01", "velocity_mps=200.0", "dispersion=0.1">();
    spec.methods = {
        method<T, "step", step, ValueError, "dt", "plasma_ne", "plasma_te", "r_grid">(""),
        method<T, "n_active", &T::n_active>(""),
        method<T, "total_mass", &T::total_mass>(""),
    };
    return spec;
}

Api pellet_api() { return {class_entry<SpiFragmentCloud>()}; }

}  // namespace rozude::py
