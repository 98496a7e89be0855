// Python entries of the Kuramoto and multi-layer (PILT) phase dynamics.
#include <cstdint>
#include <optional>
#include <vector>

#include "rozude/bind/pending.hpp"
#include "rozude/bindings/registry.hpp"

namespace rozude::bindings {

using namespace rozude::py;
using F1 = const Array1<double>&;
using F2 = const Array2<double>&;
using OptF = std::optional<double>;
using Offsets = const std::vector<std::uint64_t>&;

const PyMethodDef& py_kuramoto_step_def() {
    static const PyMethodDef def = function<
        "py_kuramoto_step",
        pending<"py_kuramoto_step", NoneType, F1, F1, double, double, OptF, OptF, OptF,
                std::optional<bool>>,
        "theta", "omega", "dt", "k", "alpha", "zeta", "psi", "wrap">(
        "py_kuramoto_step(theta, omega, dt, k, alpha=0.0, zeta=0.0, psi=0.0, wrap=True)\n--\n\n");
    return def;
}

const PyMethodDef& py_kuramoto_run_def() {
    static const PyMethodDef def = function<
        "py_kuramoto_run",
        pending<"py_kuramoto_run", NoneType, F1, F1, std::uint64_t, double, double, OptF, OptF,
                OptF, std::optional<bool>>,
        "theta", "omega", "n_steps", "dt", "k", "alpha", "zeta", "psi", "wrap">(
        "py_kuramoto_run(theta, omega, n_steps, dt, k, alpha=0.0, zeta=0.0, psi=0.0, "
        "wrap=True)\n--\n\n");
    return def;
}

const PyMethodDef& py_pilt_tick_def() {
    static const PyMethodDef def = function<
        "py_pilt_tick",
        pending<"py_pilt_tick", NoneType, F1, F1, Offsets, F2, F2, F1, double, double, OptF, OptF,
                std::optional<bool>>,
        "theta", "omega", "offsets", "k", "alpha", "zeta", "dt", "psi_global", "actuation_gain",
        "pac_gamma", "wrap">(
        "py_pilt_tick(theta, omega, offsets, k, alpha, zeta, dt, psi_global, actuation_gain=1.0, "
        "pac_gamma=0.0, wrap=True)\n--\n\n");
    return def;
}

const PyMethodDef& py_pilt_run_def() {
    static const PyMethodDef def = function<
        "py_pilt_run",
        pending<"py_pilt_run", NoneType, F1, F1, Offsets, F2, F2, F1, std::uint64_t, double, double,
                OptF, OptF, std::optional<bool>>,
        "theta", "omega", "offsets", "k", "alpha", "zeta", "n_steps", "dt", "psi_global",
        "actuation_gain", "pac_gamma", "wrap">(
        "py_pilt_run(theta, omega, offsets, k, alpha, zeta, n_steps, dt, psi_global, "
        "actuation_gain=1.0, pac_gamma=0.0, wrap=True)\n--\n\n");
    return def;
}

}  // namespace rozude::bindings
