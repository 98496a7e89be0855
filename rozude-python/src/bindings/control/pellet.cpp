// Python entry of the shattered-pellet ablation model.
#include <cstdint>
#include <optional>
#include <vector>

#include "rozude/bind/entry.hpp"
#include "rozude/bindings/registry.hpp"

namespace rozude::py {

namespace {
struct SpiAblationState {};

using U64 = std::uint64_t;
using Floats = const std::vector<double>&;
}  // namespace

template <>
struct Class<SpiAblationState> {
    static constexpr FixedString name = "PySpiAblationSolver";
    static ClassSpec describe();
};

ClassSpec Class<SpiAblationState>::describe() {
    using T = SpiAblationState;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T,
                                   pending<std::optional<U64>, std::optional<double>,
                                           std::optional<double>, std::optional<double>>,
                                   "n_fragments=100", "total_mass_kg=0.01", "velocity_mps=200.0",
                                   "dispersion=0.1">();
    spec.methods = {
        method<T, "step", pending<T&, double, Floats, Floats, Floats>, "dt", "plasma_ne",
               "plasma_te", "r_grid">(""),
        method<T, "n_active", pending<const T&>>(""),
        method<T, "total_mass", pending<const T&>>(""),
    };
    return spec;
}

Api pellet_api() { return {class_entry<SpiAblationState>()}; }

}  // namespace rozude::py
