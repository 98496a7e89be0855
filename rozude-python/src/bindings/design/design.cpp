// Python entries of reactor design: plant model, design evaluation and design-space scan.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/registry.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/design/design_point.hpp"
#include "rozude/design/design_scan.hpp"
#include "rozude/design/plant.hpp"

namespace rozude::py {

namespace {

// The caps a design evaluation takes when left out are those of the scan.
constexpr FixedString kDivertorCap = "divertor_flux_cap_mw_m2=45.0";
constexpr FixedString kZeffCap = "zeff_cap=0.4";
constexpr FixedString kHtsPeakCap = "hts_peak_cap_t=21.0";
static_assert(shown_default<double, kDivertorCap> == design::kDivertorFluxCapMwM2);
static_assert(shown_default<double, kZeffCap> == design::kZeffCap);
static_assert(shown_default<double, kHtsPeakCap> == design::kHtsPeakCapT);

}  // namespace

// The dict of a design point: 16 entries in this order, Div_Load repeating Div_Load_Optimized and
// Model_Regime the same text in every dict.
template <>
struct DictLayout<design::DesignPoint> {
    static constexpr DictKey keys[] = {
        {"R"},
        {"B"},
        {"Ip"},
        {"Model_Regime", "physics_scaling_surrogate"},
        {"P_fus"},
        {"Q"},
        {"Wall_Load"},
        {"Div_Load_Baseline"},
        {"Shadow_Fraction"},
        {"Div_Load_Optimized"},
        {"Div_Load"},
        {"B_peak_HTS_T"},
        {"Zeff_Est"},
        {"Constraint_OK"},
        {"beta_N_eff"},
        {"Cost"},
    };
    static auto values(const design::DesignPoint& p) {
        return std::tuple{p.r_m,
                          p.b_t,
                          p.ip_ma,
                          fixed,
                          p.p_fus_mw,
                          p.q,
                          p.wall_load_mw_m2,
                          p.div_load_baseline,
                          p.shadow_fraction,
                          p.div_load_optimized,
                          p.div_load_optimized,
                          p.b_peak_hts_t,
                          p.zeff_est,
                          p.constraint_ok,
                          p.beta_n_eff,
                          p.cost};
    }
};

namespace {

Result<std::vector<design::PlantScanPoint>> scan_radius(const design::PlantModel& self,
                                                        double r_min, double r_max,
                                                        std::uint64_t steps, Interrupt& stop) {
    // The scan's rows and their list, checked before the first point is drawn.
    refuse_unless_list_available<design::PlantScanPoint>(
        steps, bytes_of<design::PlantScanPoint>(steps),
        [&] { return design::radius_scan_refusal(steps); });
    return self.scan_radius(r_min, r_max, steps, stop);
}

Result<std::vector<design::DesignPoint>> run_design_scan(std::uint64_t n_samples, Interrupt& stop) {
    refuse_unless_list_available<design::DesignPoint>(
        n_samples, bytes_of<design::DesignPoint>(n_samples),
        [&] { return design::design_scan_refusal(n_samples); });
    return design::run_design_scan(n_samples, stop);
}

}  // namespace

template <>
struct Class<design::PlantModel> {
    static constexpr FixedString name = "PyPlantModel";
    static ClassSpec describe();
};

ClassSpec Class<design::PlantModel>::describe() {
    using T = design::PlantModel;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, make_default<T>>();
    spec.methods = {
        method<T, "tritium_breeding_ratio", &T::tritium_breeding_ratio, "n_li6", "sigma_li6",
               "neutron_flux", "blanket_vol">(""),
        method<T, "wall_loading", &T::wall_loading, "p_neutron", "r", "a", "kappa">(""),
        method<T, "aries_cost_scaling", &T::aries_cost_scaling, "c0", "r", "b">(""),
        method<T, "cost_of_electricity", &T::cost_of_electricity, "capital_annuity", "o_and_m",
               "p_net", "cf">(""),
        // Its only error is an interruption; a count too large to hold raises MemoryError.
        method<T, "scan_radius", scan_radius, ValueError, "r_min", "r_max", "steps">(""),
    };
    return spec;
}

Api design_api() {
    return {
        class_entry<design::PlantModel>(),
        function<"py_evaluate_design", &design::evaluate_design, "r", "b", "i_p", kDivertorCap,
                 kZeffCap, kHtsPeakCap>(""),
        // A failure of the operating system's random source is an Io error (OSError).
        function<"py_run_design_scan", run_design_scan, OSError, "n_samples">(""),
    };
}

}  // namespace rozude::py
