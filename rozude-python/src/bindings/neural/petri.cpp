// Python entries of the dense Petri-net controller kernels.
#include <cstdint>

#include "rozude/bind/pending.hpp"
#include "rozude/bindings/registry.hpp"

namespace rozude::bindings {

using namespace rozude::py;

const PyMethodDef& vorn_dense_activations_def() {
    static const PyMethodDef def = function<
        "vorn_dense_activations",
        pending<"vorn_dense_activations", NoneType, const ArrayN<double>&, const ArrayN<double>&>,
        "arg1", "arg2">(
        "vorn_dense_activations(arg1, arg2)\n--\n\nDense activation kernel for VORN controller path.");
    return def;
}

const PyMethodDef& vorn_marking_update_def() {
    static const PyMethodDef def = function<
        "vorn_marking_update",
        pending<"vorn_marking_update", NoneType, const Array1<double>&, const ArrayN<double>&,
                const ArrayN<double>&, const Array1<double>&>,
        "marking", "w_in", "w_out", "firing">(
        "vorn_marking_update(marking, w_in, w_out, firing)\n--\n\n"
        "Dense marking update kernel: clip(m - W_in^T f + W_out f, 0, 1).");
    return def;
}

const PyMethodDef& vorn_sample_firing_def() {
    static const PyMethodDef def = function<
        "vorn_sample_firing",
        pending<"vorn_sample_firing", NoneType, const Array1<double>&, std::uint64_t, std::uint64_t,
                bool>,
        "p_fire", "n_passes", "seed", "antithetic">(
        "vorn_sample_firing(p_fire, n_passes, seed, antithetic)\n--\n\n"
        "Stochastic firing estimator for VORN transitions.\n\n"
        "Returns mean Bernoulli activation over `n_passes` samples with optional\n"
        "antithetic pairing.");
    return def;
}

}  // namespace rozude::bindings
