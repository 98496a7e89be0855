// Python entries of the Kuramoto and multi-layer (PILT) phase dynamics.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "bindings/registry.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/phase/oscillators/kuramoto.hpp"
#include "rozude/phase/oscillators/pilt.hpp"
#include "rozude/phase/oscillators/pilt_run.hpp"

namespace rozude::py {

namespace {
using F1 = const Array1<double>&;
using F2 = const Array2<double>&;
using U64 = std::uint64_t;
using Offsets = const std::vector<std::uint64_t>&;

// The phase kernels read theta, omega and zeta in place, so these must be one block of memory;
// a layout refusal is a TypeError, raised before any validation of the values.
constexpr const char* kNotContiguous = "The given array is not contiguous or is misaligned.";

// The elements of an array that passed the contiguity test: C- or Fortran-contiguous and aligned
// (a one-dimensional array either way has unit stride), or empty.
std::span<const double> block_of(F1 a) {
    if (a.size() == 0) return {};
    return {reinterpret_cast<const double*>(a.info.data), a.size()};
}

// k and alpha in the row-major order of their logical indices, whatever their strides, once the
// layouts and every length have passed: a broadcast view of k costs its caller nothing, while its
// copy is full size, so a k of the wrong length is refused before it is copied.
Result<std::pair<std::vector<double>, std::vector<double>>> layer_tables(F1 theta, F1 omega,
                                                                         Offsets offsets, F2 k,
                                                                         F2 alpha, F1 zeta,
                                                                         double dt) {
    if (!theta.contiguous() || !omega.contiguous() || !zeta.contiguous())
        return argument_refused(kNotContiguous);
    auto shape = phase::validate_pilt_inputs(theta.size(), omega.size(), offsets, k.size(),
                                             alpha.size(), zeta.size(), dt);
    if (!shape) return shape.failure();
    return std::pair{k.to_vector(), alpha.to_vector()};
}

Result<Dict> pilt_tick_body(F1 theta, F1 omega, Offsets offsets, F2 k, F2 alpha, F1 zeta, double dt,
                            double psi_global, double actuation_gain, double pac_gamma, bool wrap,
                            Interrupt& stop) {
    auto flat = layer_tables(theta, omega, offsets, k, alpha, zeta, dt);
    if (!flat) return flat.failure();
    const auto& [k_flat, alpha_flat] = *flat;
    auto tick =
        phase::pilt_tick(block_of(theta), block_of(omega), offsets, k_flat, alpha_flat,
                         block_of(zeta), dt, psi_global, actuation_gain, pac_gamma, wrap, stop);
    if (!tick) return tick.failure();
    phase::PiltTickResult& r = *tick;
    Dict out;
    out.add("theta1", NdArray<double>(std::move(r.theta1)))
        .add("dtheta", NdArray<double>(std::move(r.dtheta)))
        .add("R_layer", NdArray<double>(std::move(r.R_layer)))
        .add("Psi_layer", NdArray<double>(std::move(r.Psi_layer)))
        .add("R_global", r.R_global)
        .add("Psi_r_global", r.Psi_r_global)
        .add("V_layer", NdArray<double>(std::move(r.V_layer)))
        .add("V_global", r.V_global);
    return out;
}

Result<Dict> pilt_run_body(F1 theta, F1 omega, Offsets offsets, F2 k, F2 alpha, F1 zeta,
                           U64 n_steps, double dt, double psi_global, double actuation_gain,
                           double pac_gamma, bool wrap, Interrupt& stop) {
    auto flat = layer_tables(theta, omega, offsets, k, alpha, zeta, dt);
    if (!flat) return flat.failure();
    const auto& [k_flat, alpha_flat] = *flat;
    auto run = phase::pilt_run(block_of(theta), block_of(omega), offsets, k_flat, alpha_flat,
                               block_of(zeta), n_steps, dt, psi_global, actuation_gain, pac_gamma,
                               wrap, stop);
    if (!run) return run.failure();
    phase::PiltRunResult& r = *run;
    const std::size_t layers = offsets.size() - 1;
    const auto rows = static_cast<std::size_t>(n_steps);
    Dict out;
    out.add("theta_final", NdArray<double>(std::move(r.theta_final)))
        .add("R_layer_hist", NdArray<double>(std::move(r.R_layer_hist), {rows, layers}))
        .add("R_global_hist", NdArray<double>(std::move(r.R_global_hist)))
        .add("V_layer_hist", NdArray<double>(std::move(r.V_layer_hist), {rows, layers}))
        .add("V_global_hist", NdArray<double>(std::move(r.V_global_hist)));
    return out;
}

Result<Dict> kuramoto_step_body(F1 theta, F1 omega, double dt, double k, double alpha, double zeta,
                                double psi, bool wrap, Interrupt& stop) {
    if (!theta.contiguous() || !omega.contiguous()) return argument_refused(kNotContiguous);
    const phase::KuramotoParams params{dt, k, alpha, zeta, psi, wrap};
    auto step = phase::kuramoto_step(block_of(theta), block_of(omega), params, stop);
    if (!step) return step.failure();
    Dict out;
    out.add("theta1", NdArray<double>(std::move(step->theta1)))
        .add("dtheta", NdArray<double>(std::move(step->dtheta)))
        .add("R", step->R)
        .add("Psi_r", step->Psi_r)
        .add("Psi", params.psi);
    return out;
}

Result<Dict> kuramoto_run_body(F1 theta, F1 omega, U64 n_steps, double dt, double k, double alpha,
                               double zeta, double psi, bool wrap, Interrupt& stop) {
    if (!theta.contiguous() || !omega.contiguous()) return argument_refused(kNotContiguous);
    const phase::KuramotoParams params{dt, k, alpha, zeta, psi, wrap};
    auto run = phase::kuramoto_run(block_of(theta), block_of(omega), n_steps, params, stop);
    if (!run) return run.failure();
    Dict out;
    out.add("theta_final", NdArray<double>(std::move(run->theta_final)))
        .add("R_hist", NdArray<double>(std::move(run->R_hist)))
        .add("Psi_r_hist", NdArray<double>(std::move(run->Psi_r_hist)))
        .add("Psi", params.psi);
    return out;
}

}  // namespace

// Layout refusals are TypeErrors, validation failures ValueErrors ("Configuration error: ...");
// a run too long to hold its histories, or one whose worker threads the system refuses, ends in
// MemoryError.
Api phase_api() {
    return {
        function<"py_kuramoto_step", kuramoto_step_body, if_refused_else(TypeError, ValueError),
                 "theta", "omega", "dt", "k", "alpha=0.0", "zeta=0.0", "psi=0.0", "wrap=True">(""),
        function<"py_kuramoto_run", kuramoto_run_body, if_refused_else(TypeError, ValueError),
                 "theta", "omega", "n_steps", "dt", "k", "alpha=0.0", "zeta=0.0", "psi=0.0",
                 "wrap=True">(""),
        function<"py_pilt_tick", pilt_tick_body, if_refused_else(TypeError, ValueError), "theta",
                 "omega", "offsets", "k", "alpha", "zeta", "dt", "psi_global", "actuation_gain=1.0",
                 "pac_gamma=0.0", "wrap=True">(""),
        function<"py_pilt_run", pilt_run_body, if_refused_else(TypeError, ValueError), "theta",
                 "omega", "offsets", "k", "alpha", "zeta", "n_steps", "dt", "psi_global",
                 "actuation_gain=1.0", "pac_gamma=0.0", "wrap=True">(""),
    };
}

}  // namespace rozude::py
