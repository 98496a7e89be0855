// Python entries of the rotating-magnetic-field controller: configuration, safety certificate,
// pacing-mode enumeration and the controller.
#include <cstdint>
#include <optional>
#include <string>

#include "rozude/bind/pending.hpp"
#include "rozude/bindings/registry.hpp"
#include "rozude/control/rmf_config.hpp"

namespace rozude::bindings {
struct RmfControllerState {};
}  // namespace rozude::bindings

namespace rozude::py {
template <>
struct PyClass<control::RmfConfig> {
    static constexpr const char* name = "PyRmfConfig";
    static ClassSpec describe();
};
template <>
struct PyClass<control::RmfAotCertificate> {
    static constexpr const char* name = "PyRmfAotCertificate";
    static ClassSpec describe();
};
template <>
struct PyClass<control::PacingMode> {
    static constexpr const char* name = "PyPacingMode";
    static ClassSpec describe();
};
template <>
struct PyClass<bindings::RmfControllerState> {
    static constexpr const char* name = "PyRmfController";
    static ClassSpec describe();
};
}  // namespace rozude::py

namespace rozude::bindings {

using namespace rozude::py;
using control::PacingMode;
using control::RmfAotCertificate;
using control::RmfConfig;

PyTypeObject* PyRmfConfig_type_object() { return registration_type<RmfConfig>(); }
PyTypeObject* PyRmfController_type_object() { return registration_type<RmfControllerState>(); }
PyTypeObject* PyPacingMode_type_object() { return registration_type<PacingMode>(); }
PyTypeObject* PyRmfAotCertificate_type_object() { return registration_type<RmfAotCertificate>(); }

namespace {

RmfAotCertificate new_certificate(std::optional<double> max_freq_hz,
                                  std::optional<double> min_freq_hz,
                                  std::optional<double> max_phase_error) {
    const RmfAotCertificate defaults;
    return {max_freq_hz.value_or(defaults.max_freq_hz), min_freq_hz.value_or(defaults.min_freq_hz),
            max_phase_error.value_or(defaults.max_phase_error)};
}

RmfConfig new_config(std::optional<double> f_rmf_nom_hz, std::optional<double> f_sampling_hz,
                     std::optional<double> k_p, std::optional<double> k_d,
                     std::optional<std::uint64_t> n_neurons,
                     std::optional<RmfAotCertificate> aot_safety) {
    const RmfConfig defaults;
    return {f_rmf_nom_hz.value_or(defaults.f_rmf_nom_hz),
            f_sampling_hz.value_or(defaults.f_sampling_hz),
            k_p.value_or(defaults.k_p),
            k_d.value_or(defaults.k_d),
            n_neurons.value_or(defaults.n_neurons),
            aot_safety.value_or(defaults.aot_safety)};
}

// The two members are created once, when the class is first built, and kept as class
// attributes: identity is the enumeration's equality.
template <PacingMode Mode>
PyObject* pacing_member() {
    static PyObject* member = nullptr;
    if (member == nullptr) {
        PyTypeObject* type = PyPacingMode_type_object();
        if (type == nullptr) return nullptr;
        member = allocate_instance(type, Mode);
        if (member == nullptr) return nullptr;
    }
    return Py_NewRef(member);
}

std::string pacing_repr(const PacingMode& mode) {
    return mode == PacingMode::Spin ? "PyPacingMode.Spin" : "PyPacingMode.Sleep";
}

std::uint64_t pacing_value(const PacingMode& mode) { return static_cast<std::uint64_t>(mode); }

PyObject* pacing_int(PyObject* self) noexcept {
    try {
        return read_under_shared_borrow<PacingMode, &pacing_value>(self);
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

}  // namespace
}  // namespace rozude::bindings

namespace rozude::py {

using bindings::pending;

ClassSpec PyClass<control::RmfAotCertificate>::describe() {
    using T = control::RmfAotCertificate;
    ClassSpec spec = class_spec<T>(
        "PyRmfAotCertificate",
        "PyRmfAotCertificate(max_freq_hz=5.0e6, min_freq_hz=1.0e5, max_phase_error=...)\n--\n\n");
    spec.constructor = constructor<"PyRmfAotCertificate", bindings::new_certificate, "max_freq_hz",
                                   "min_freq_hz", "max_phase_error">();
    spec.attributes = {
        readwrite<"max_freq_hz", T, &T::max_freq_hz>(),
        readwrite<"min_freq_hz", T, &T::min_freq_hz>(),
        readwrite<"max_phase_error", T, &T::max_phase_error>(),
        {},
    };
    return spec;
}

ClassSpec PyClass<control::RmfConfig>::describe() {
    using T = control::RmfConfig;
    ClassSpec spec = class_spec<T>(
        "PyRmfConfig",
        "PyRmfConfig(f_rmf_nom_hz=1.0e6, f_sampling_hz=10.0e6, k_p=0.5, k_d=0.01, n_neurons=128, "
        "aot_safety=...)\n--\n\n");
    spec.constructor = constructor<"PyRmfConfig", bindings::new_config, "f_rmf_nom_hz",
                                   "f_sampling_hz", "k_p", "k_d", "n_neurons", "aot_safety">();
    spec.attributes = {
        readwrite<"f_rmf_nom_hz", T, &T::f_rmf_nom_hz>(),
        readwrite<"f_sampling_hz", T, &T::f_sampling_hz>(),
        readwrite<"k_p", T, &T::k_p>(),
        readwrite<"k_d", T, &T::k_d>(),
        readwrite<"n_neurons", T, &T::n_neurons>(),
        readwrite<"aot_safety", T, &T::aot_safety>(),
        {},
    };
    return spec;
}

ClassSpec PyClass<control::PacingMode>::describe() {
    using T = control::PacingMode;
    ClassSpec spec = class_spec<T>("PyPacingMode", "");
    spec.repr = &repr_slot<T, &bindings::pacing_repr>;
    spec.to_int = &bindings::pacing_int;
    spec.class_attributes = {
        {"Sleep", &bindings::pacing_member<T::Sleep>},
        {"Spin", &bindings::pacing_member<T::Spin>},
    };
    return spec;
}

ClassSpec PyClass<bindings::RmfControllerState>::describe() {
    using T = bindings::RmfControllerState;
    ClassSpec spec = class_spec<T>("PyRmfController", "PyRmfController(config)\n--\n\n");
    spec.constructor = constructor<
        "PyRmfController", pending<"PyRmfController.__new__", T, const control::RmfConfig&>,
        "config">();
    spec.methods = {
        method<"PyRmfController", "enable_pacing",
               pending<"PyRmfController.enable_pacing", NoneType, T&, control::PacingMode>,
               "mode">("enable_pacing($self, mode)\n--\n\n"),
        method<"PyRmfController", "step",
               pending<"PyRmfController.step", NoneType, T&, double>, "phi_plasma">(
            "step($self, phi_plasma)\n--\n\n"),
        method<"PyRmfController", "step_horizon",
               pending<"PyRmfController.step_horizon", NoneType, T&, const Array1<double>&>,
               "phi_plasma_traj">("step_horizon($self, phi_plasma_traj)\n--\n\n"),
        {},
    };
    spec.attributes = {
        readonly<"safety_violations", T,
                 pending<"PyRmfController.safety_violations", NoneType, const T&>>(),
        readonly<"phi_ant", T, pending<"PyRmfController.phi_ant", NoneType, const T&>>(),
        readonly<"omega_rmf", T, pending<"PyRmfController.omega_rmf", NoneType, const T&>>(),
        {},
    };
    return spec;
}

}  // namespace rozude::py
