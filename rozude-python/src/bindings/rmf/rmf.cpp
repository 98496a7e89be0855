// Python entries of the rotating-magnetic-field controller: configuration, safety certificate,
// pacing-mode enumeration and the controller.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "bindings/registry.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/control/rmf_config.hpp"
#include "rozude/control/rmf_controller.hpp"

namespace rozude::py {

// These specializations come before the helpers below because pacing_repr reads
// Class<PacingMode>::name, which must already be declared there.
template <>
struct Class<control::RmfAotCertificate> {
    static constexpr FixedString name = "PyRmfAotCertificate";
    static ClassSpec describe();
};
template <>
struct Class<control::RmfConfig> {
    static constexpr FixedString name = "PyRmfConfig";
    static ClassSpec describe();
};
template <>
struct Class<control::PacingMode> {
    static constexpr FixedString name = "PyPacingMode";
    static ClassSpec describe();
};
template <>
struct Class<control::RmfController> {
    static constexpr FixedString name = "PyRmfController";
    static ClassSpec describe();
};

namespace {

using control::PacingMode;
using control::RmfAotCertificate;
using control::RmfConfig;
using control::RmfController;

// The defaults the constructors show are the records' own; the phase-error bound and the
// certificate are not shown (the records give them).
constexpr FixedString kMaxFreq = "max_freq_hz=5.0e6";
constexpr FixedString kMinFreq = "min_freq_hz=1.0e5";
constexpr FixedString kNominalFreq = "f_rmf_nom_hz=1.0e6";
constexpr FixedString kSamplingFreq = "f_sampling_hz=10.0e6";
constexpr FixedString kGainP = "k_p=0.5";
constexpr FixedString kGainD = "k_d=0.01";
constexpr FixedString kNeurons = "n_neurons=128";
// Each static_assert takes the default a signature string shows and compares it with the matching
// field of a default-constructed record, so a record default changed without its string here stops
// the build.
static_assert(shown_default<double, kMaxFreq> == RmfAotCertificate{}.max_freq_hz);
static_assert(shown_default<double, kMinFreq> == RmfAotCertificate{}.min_freq_hz);
static_assert(shown_default<double, kNominalFreq> == RmfConfig{}.f_rmf_nom_hz);
static_assert(shown_default<double, kSamplingFreq> == RmfConfig{}.f_sampling_hz);
static_assert(shown_default<double, kGainP> == RmfConfig{}.k_p);
static_assert(shown_default<double, kGainD> == RmfConfig{}.k_d);
static_assert(shown_default<std::uint64_t, kNeurons> == RmfConfig{}.n_neurons);

// The two frequency bounds come from the caller; an omitted phase-error bound is taken from a
// default-constructed certificate, so omitting it and passing that default give the same record.
RmfAotCertificate new_certificate(double max_freq_hz, double min_freq_hz,
                                  std::optional<double> max_phase_error) {
    return {max_freq_hz, min_freq_hz,
            max_phase_error.value_or(RmfAotCertificate{}.max_phase_error)};
}

// The braced values must follow the order RmfConfig's initialisation expects: nominal and sampling
// frequency, the two gains, the neuron count, then the certificate.
RmfConfig new_config(double f_rmf_nom_hz, double f_sampling_hz, double k_p, double k_d,
                     std::uint64_t n_neurons, std::optional<RmfAotCertificate> aot_safety) {
    // With aot_safety omitted, the certificate is the one a default RmfConfig holds.
    const RmfAotCertificate certificate = aot_safety.value_or(RmfConfig{}.aot_safety);
    return {f_rmf_nom_hz, f_sampling_hz, k_p, k_d, n_neurons, certificate};
}

// Builds the class name plus the member: Spin gives "PyPacingMode.Spin", and every other value,
// Sleep included, gives "PyPacingMode.Sleep".
std::string pacing_repr(const PacingMode& mode) {
    return std::string(Class<PacingMode>::name.c_str()) +
           (mode == PacingMode::Spin ? ".Spin" : ".Sleep");
}

// int() of a mode is its underlying value widened to an unsigned 64-bit integer.
std::uint64_t pacing_value(const PacingMode& mode) { return static_cast<std::uint64_t>(mode); }

// The trajectory is read in place through its strides, whatever its layout. The answer's shape is
// made before the controller steps, so that a controller that has stepped is never refused for it.
Result<NdArray<double>> step_horizon(RmfController& self, StridedVector phi_plasma_traj,
                                     Interrupt& stop) {
    std::vector<std::size_t> shape(1);
    auto phi_ant = self.step_horizon(phi_plasma_traj, stop);
    // On failure the controller's error is passed on and the prepared shape is dropped unused.
    if (!phi_ant) return std::move(phi_ant).failure();
    // The result is one-dimensional; its length is whatever the controller returned, so an empty
    // result gives shape {0}.
    shape[0] = phi_ant->size();
    return NdArray<double>(std::move(phi_ant).value(), std::move(shape));
}

}  // namespace

ClassSpec Class<RmfAotCertificate>::describe() {
    using T = RmfAotCertificate;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, new_certificate, kMaxFreq, kMinFreq, "max_phase_error=...">();
    // All three bounds are readwrite, so Python can change a certificate after it is built.
    spec.attributes = {
        readwrite<T, "max_freq_hz", &T::max_freq_hz>(),
        readwrite<T, "min_freq_hz", &T::min_freq_hz>(),
        readwrite<T, "max_phase_error", &T::max_phase_error>(),
    };
    return spec;
}

ClassSpec Class<RmfConfig>::describe() {
    using T = RmfConfig;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, new_config, kNominalFreq, kSamplingFreq, kGainP, kGainD,
                                   kNeurons, "aot_safety=...">();
    // Every field, the nested certificate included, is readwrite.
    spec.attributes = {
        readwrite<T, "f_rmf_nom_hz", &T::f_rmf_nom_hz>(),
        readwrite<T, "f_sampling_hz", &T::f_sampling_hz>(),
        readwrite<T, "k_p", &T::k_p>(),
        readwrite<T, "k_d", &T::k_d>(),
        readwrite<T, "n_neurons", &T::n_neurons>(),
        readwrite<T, "aot_safety", &T::aot_safety>(),
    };
    return spec;
}

ClassSpec Class<PacingMode>::describe() {
    using T = PacingMode;
    ClassSpec spec = class_spec<T>("");
    // No constructor is set here; Python reaches the two values as the Sleep and Spin class
    // attributes, and repr and int() come from the two helpers above.
    spec.repr = repr<T, &pacing_repr>();
    spec.to_int = to_int<T, &pacing_value>();
    spec.class_attributes = {
        class_member<T, "Sleep", T::Sleep>(),
        class_member<T, "Spin", T::Spin>(),
    };
    return spec;
}

ClassSpec Class<RmfController>::describe() {
    using T = RmfController;
    ClassSpec spec = class_spec<T>("");
    // Construction goes through T::create, with its refusal raised as ValueError.
    spec.constructor = constructor<T, &T::create, ValueError, "config">();
    // enable_pacing declares no error type, unlike step and step_horizon.
    spec.methods = {
        method<T, "enable_pacing", &T::enable_pacing, "mode">(""),
        // Their only error is an interruption, raised as the signal handler's exception.
        method<T, "step", &T::step, ValueError, "phi_plasma">(""),
        method<T, "step_horizon", step_horizon, ValueError, "phi_plasma_traj">(""),
    };
    // All three are read-only from Python.
    spec.attributes = {
        readonly<T, "safety_violations", &T::safety_violations>(),
        readonly<T, "phi_ant", &T::phi_ant>(),
        readonly<T, "omega_rmf", &T::omega_rmf>(),
    };
    return spec;
}

// Four class entries and no module functions; their order here is free, since module.cpp puts them
// in place.
Api rmf_api() {
    return {
        class_entry<RmfConfig>(),
        class_entry<RmfController>(),
        class_entry<PacingMode>(),
        class_entry<RmfAotCertificate>(),
    };
}

}  // namespace rozude::py
