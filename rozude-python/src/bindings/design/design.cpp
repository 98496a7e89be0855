// Python entries of reactor design and nuclear: plant model, breeding blanket, design
// evaluation and design-space scan.
#include <cstdint>
#include <optional>

#include "rozude/bind/entry.hpp"
#include "rozude/bindings/registry.hpp"

namespace rozude::py {

namespace {
struct PlantModelState {};  // the plant model holds no state
struct BreedingBlanketState {};

using OptF = std::optional<double>;
}  // namespace

template <>
struct Class<PlantModelState> {
    static constexpr FixedString name = "PyPlantModel";
    static ClassSpec describe();
};
template <>
struct Class<BreedingBlanketState> {
    static constexpr FixedString name = "PyBreedingBlanket";
    static ClassSpec describe();
};

ClassSpec Class<PlantModelState>::describe() {
    using T = PlantModelState;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, make_default<T>>();
    spec.methods = {
        method<T, "tritium_breeding_ratio", pending<const T&, double, double, double, double>,
               "n_li6", "sigma_li6", "neutron_flux", "blanket_vol">(""),
        method<T, "wall_loading", pending<const T&, double, double, double, double>, "p_neutron",
               "r", "a", "kappa">(""),
        method<T, "aries_cost_scaling", pending<const T&, double, double, double>, "c0", "r", "b">(
            ""),
        method<T, "cost_of_electricity", pending<const T&, double, double, double, double>,
               "capital_annuity", "o_and_m", "p_net", "cf">(""),
        method<T, "scan_radius", pending<const T&, double, double, std::uint64_t>, "r_min", "r_max",
               "steps">(""),
    };
    return spec;
}

ClassSpec Class<BreedingBlanketState>::describe() {
    using T = BreedingBlanketState;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, pending<OptF, OptF>, "thickness_cm=80.0", "enrichment=0.6">();
    spec.methods = {
        method<T, "solve_transport", pending<const T&, double>, "incident_flux">(""),
    };
    return spec;
}

Api design_api() {
    return {
        class_entry<PlantModelState>(),
        class_entry<BreedingBlanketState>(),
        function<"py_evaluate_design", pending<double, double, double, OptF, OptF, OptF>, "r", "b",
                 "i_p", "divertor_flux_cap_mw_m2=45.0", "zeff_cap=0.4", "hts_peak_cap_t=21.0">(""),
        function<"py_run_design_scan", pending<std::uint64_t>, "n_samples">(""),
    };
}

}  // namespace rozude::py
