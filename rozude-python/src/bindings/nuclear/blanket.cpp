// Python entry of the breeding blanket: one-group slab diffusion and the breeding integral.
#include "rozude/nuclear/blanket.hpp"
#include "bindings/registry.hpp"
#include "rozude/bind/entry.hpp"

namespace rozude::py {

template <>
struct Class<nuclear::BlanketSpec> {
    static constexpr FixedString name = "PyBreedingBlanket";
    static ClassSpec describe();
};

ClassSpec Class<nuclear::BlanketSpec>::describe() {
    using T = nuclear::BlanketSpec;
    ClassSpec spec = class_spec<T>("");
    spec.constructor =
        constructor<T, &nuclear::make_blanket, "thickness_cm=80.0", "enrichment=0.6">();
    spec.methods = {
        method<T, "solve_transport", &nuclear::solve_transport, ValueError, "incident_flux">(""),
    };
    return spec;
}

Api blanket_api() { return {class_entry<nuclear::BlanketSpec>()}; }

}  // namespace rozude::py
