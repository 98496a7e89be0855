// Python entries of reactor design: plant model, design evaluation and design-space scan.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "bindings/registry.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/design/design_point.hpp"
#include "rozude/design/design_scan.hpp"
#include "rozude/design/plant.hpp"

namespace rozude::py {

namespace {

using OptF = std::optional<double>;

design::DesignPoint evaluate_design_body(double r, double b, double i_p,
                                         OptF divertor_flux_cap_mw_m2, OptF zeff_cap,
                                         OptF hts_peak_cap_t) {
    return design::evaluate_design(
        r, b, i_p, divertor_flux_cap_mw_m2.value_or(design::kDivertorFluxCapMwM2),
        zeff_cap.value_or(design::kZeffCap), hts_peak_cap_t.value_or(design::kHtsPeakCapT));
}

// The dict of a design point: 16 entries in this order, Div_Load repeating Div_Load_Optimized.
// A scan returns many of them, so each is a copy of one template that holds the keys (interned
// once, their hashes kept) and the fixed Model_Regime text: copying a dict of the same keys is one
// table copy, and setting a value under a present key replaces it without hashing or resizing.
constexpr const char* kDesignKeys[] = {
    "R",
    "B",
    "Ip",
    "Model_Regime",
    "P_fus",
    "Q",
    "Wall_Load",
    "Div_Load_Baseline",
    "Shadow_Fraction",
    "Div_Load_Optimized",
    "Div_Load",
    "B_peak_HTS_T",
    "Zeff_Est",
    "Constraint_OK",
    "beta_N_eff",
    "Cost",
};
constexpr std::size_t kDesignKeyCount = std::size(kDesignKeys);
constexpr std::size_t kModelRegimeKey = 3;  // the text, the same in every dict
constexpr std::size_t kConstraintKey = 13;  // the flag

class DesignDictTemplate {
public:
    // The process's template, made on first use and kept for the life of the process (like the
    // type objects); nullptr with the error set if making it fails.
    static const DesignDictTemplate* get() {
        static DesignDictTemplate made;
        if (made.dict_ == nullptr && !made.build()) return nullptr;
        return &made;
    }

    PyObject* make(const design::DesignPoint& p) const {
        Ref dict = Ref::steal(PyDict_Copy(dict_));
        if (!dict) return nullptr;
        const double floats[] = {p.r_m,
                                 p.b_t,
                                 p.ip_ma,
                                 0.0,  // Model_Regime, kept from the template
                                 p.p_fus_mw,
                                 p.q,
                                 p.wall_load_mw_m2,
                                 p.div_load_baseline,
                                 p.shadow_fraction,
                                 p.div_load_optimized,
                                 p.div_load_optimized,
                                 p.b_peak_hts_t,
                                 p.zeff_est,
                                 0.0,  // Constraint_OK, a bool
                                 p.beta_n_eff,
                                 p.cost};
        for (std::size_t i = 0; i < kDesignKeyCount; ++i) {
            if (i == kModelRegimeKey) continue;
            Ref value =
                Ref::steal(i == kConstraintKey ? Py_NewRef(p.constraint_ok ? Py_True : Py_False)
                                               : PyFloat_FromDouble(floats[i]));
            if (!value || PyDict_SetItem(dict.get(), keys_[i], value.get()) < 0) return nullptr;
        }
        return dict.release();
    }

private:
    bool build() {
        Ref keys[kDesignKeyCount];
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return false;
        for (std::size_t i = 0; i < kDesignKeyCount; ++i) {
            keys[i] = Ref::steal(PyUnicode_InternFromString(kDesignKeys[i]));
            if (!keys[i]) return false;
            Ref value =
                Ref::steal(i == kModelRegimeKey ? PyUnicode_FromString("physics_scaling_surrogate")
                                                : Py_NewRef(Py_None));
            if (!value || PyDict_SetItem(dict.get(), keys[i].get(), value.get()) < 0) return false;
        }
        for (std::size_t i = 0; i < kDesignKeyCount; ++i) keys_[i] = keys[i].release();
        dict_ = dict.release();
        return true;
    }

    // Owned references, never released: they outlive every module object that could use them.
    PyObject* keys_[kDesignKeyCount] = {};
    PyObject* dict_ = nullptr;
};

}  // namespace

// A design point becomes its dict (a list of them for a scan).
template <>
struct ToPy<design::DesignPoint> {
    static PyObject* convert(const design::DesignPoint& p) {
        const DesignDictTemplate* maker = DesignDictTemplate::get();
        return maker != nullptr ? maker->make(p) : nullptr;
    }
};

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
        method<T, "scan_radius", &T::scan_radius, ValueError, "r_min", "r_max", "steps">(""),
    };
    return spec;
}

Api design_api() {
    return {
        class_entry<design::PlantModel>(),
        function<"py_evaluate_design", evaluate_design_body, "r", "b", "i_p",
                 "divertor_flux_cap_mw_m2=45.0", "zeff_cap=0.4", "hts_peak_cap_t=21.0">(""),
        // A failure of the operating system's random source is an Io error (OSError).
        function<"py_run_design_scan", &design::run_design_scan, OSError, "n_samples">(""),
    };
}

}  // namespace rozude::py
