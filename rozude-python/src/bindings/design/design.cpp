// Python entries of reactor design and nuclear: plant model, breeding blanket, design
// evaluation and design-space scan.
#include <cstdint>
#include <optional>

#include "rozude/bind/pending.hpp"
#include "rozude/bindings/registry.hpp"

namespace rozude::bindings {
struct PlantModelState {};  // the plant model holds no state
struct BreedingBlanketState {};
}  // namespace rozude::bindings

namespace rozude::py {
template <>
struct PyClass<bindings::PlantModelState> {
    static constexpr const char* name = "PyPlantModel";
    static ClassSpec describe();
};
template <>
struct PyClass<bindings::BreedingBlanketState> {
    static constexpr const char* name = "PyBreedingBlanket";
    static ClassSpec describe();
};
}  // namespace rozude::py

namespace rozude::bindings {

using namespace rozude::py;

PyTypeObject* PyPlantModel_type_object() { return registration_type<PlantModelState>(); }
PyTypeObject* PyBreedingBlanket_type_object() { return registration_type<BreedingBlanketState>(); }

namespace {
PlantModelState new_plant_model() { return {}; }
}  // namespace

const PyMethodDef& py_evaluate_design_def() {
    static const PyMethodDef def = function<
        "py_evaluate_design",
        pending<"py_evaluate_design", NoneType, double, double, double, std::optional<double>,
                std::optional<double>, std::optional<double>>,
        "r", "b", "i_p", "divertor_flux_cap_mw_m2", "zeff_cap", "hts_peak_cap_t">(
        "py_evaluate_design(r, b, i_p, divertor_flux_cap_mw_m2=45.0, zeff_cap=0.4, "
        "hts_peak_cap_t=21.0)\n--\n\n");
    return def;
}

const PyMethodDef& py_run_design_scan_def() {
    static const PyMethodDef def =
        function<"py_run_design_scan", pending<"py_run_design_scan", NoneType, std::uint64_t>,
                 "n_samples">("py_run_design_scan(n_samples)\n--\n\n");
    return def;
}

}  // namespace rozude::bindings

namespace rozude::py {

using bindings::pending;

ClassSpec PyClass<bindings::PlantModelState>::describe() {
    using T = bindings::PlantModelState;
    ClassSpec spec = class_spec<T>("PyPlantModel", "PyPlantModel()\n--\n\n");
    spec.constructor = constructor<"PyPlantModel", bindings::new_plant_model>();
    spec.methods = {
        method<"PyPlantModel", "tritium_breeding_ratio",
               pending<"PyPlantModel.tritium_breeding_ratio", NoneType, const T&, double, double,
                       double, double>,
               "n_li6", "sigma_li6", "neutron_flux", "blanket_vol">(
            "tritium_breeding_ratio($self, n_li6, sigma_li6, neutron_flux, blanket_vol)\n--\n\n"),
        method<"PyPlantModel", "wall_loading",
               pending<"PyPlantModel.wall_loading", NoneType, const T&, double, double, double,
                       double>,
               "p_neutron", "r", "a", "kappa">("wall_loading($self, p_neutron, r, a, kappa)\n--\n\n"),
        method<"PyPlantModel", "aries_cost_scaling",
               pending<"PyPlantModel.aries_cost_scaling", NoneType, const T&, double, double, double>,
               "c0", "r", "b">("aries_cost_scaling($self, c0, r, b)\n--\n\n"),
        method<"PyPlantModel", "cost_of_electricity",
               pending<"PyPlantModel.cost_of_electricity", NoneType, const T&, double, double,
                       double, double>,
               "capital_annuity", "o_and_m", "p_net", "cf">(
            "cost_of_electricity($self, capital_annuity, o_and_m, p_net, cf)\n--\n\n"),
        method<"PyPlantModel", "scan_radius",
               pending<"PyPlantModel.scan_radius", NoneType, const T&, double, double,
                       std::uint64_t>,
               "r_min", "r_max", "steps">("scan_radius($self, r_min, r_max, steps)\n--\n\n"),
        {},
    };
    return spec;
}

ClassSpec PyClass<bindings::BreedingBlanketState>::describe() {
    using T = bindings::BreedingBlanketState;
    ClassSpec spec = class_spec<T>("PyBreedingBlanket",
                                   "PyBreedingBlanket(thickness_cm=80.0, enrichment=0.6)\n--\n\n");
    spec.constructor = constructor<"PyBreedingBlanket",
                                   pending<"PyBreedingBlanket.__new__", T, std::optional<double>,
                                           std::optional<double>>,
                                   "thickness_cm", "enrichment">();
    spec.methods = {
        method<"PyBreedingBlanket", "solve_transport",
               pending<"PyBreedingBlanket.solve_transport", NoneType, const T&, double>,
               "incident_flux">("solve_transport($self, incident_flux)\n--\n\n"),
        {},
    };
    return spec;
}

}  // namespace rozude::py
