// Python entry of the breeding blanket: one-group slab diffusion and the breeding integral.
#include <optional>

#include "bindings/registry.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/nuclear/blanket.hpp"

namespace rozude::py {

namespace {

using OptF = std::optional<double>;

nuclear::BlanketSpec new_blanket(OptF thickness_cm, OptF enrichment) {
    return nuclear::make_blanket(thickness_cm.value_or(80.0), enrichment.value_or(0.6));
}

}  // namespace

template <>
struct Class<nuclear::BlanketSpec> {
    static constexpr FixedString name = "PyBreedingBlanket";
    static ClassSpec describe();
};

ClassSpec Class<nuclear::BlanketSpec>::describe() {
    using T = nuclear::BlanketSpec;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, new_blanket, "thickness_cm=80.0", "enrichment=0.6">();
    spec.methods = {
        method<T, "solve_transport", &nuclear::solve_transport, ValueError, "incident_flux">(""),
    };
    return spec;
}

Api blanket_api() { return {class_entry<nuclear::BlanketSpec>()}; }

}  // namespace rozude::py
