// Python entries of the dense Petri-net controller kernels.
#include <cstdint>

#include "rozude/bind/entry.hpp"
#include "rozude/bindings/registry.hpp"

namespace rozude::py {

Api petri_api() {
    return {
        function<"vorn_dense_activations", pending<const ArrayN<double>&, const ArrayN<double>&>,
                 "arg1", "arg2">("Dense activation kernel for VORN controller path."),
        function<"vorn_marking_update",
                 pending<const Array1<double>&, const ArrayN<double>&, const ArrayN<double>&,
                         const Array1<double>&>,
                 "marking", "w_in", "w_out", "firing">(
            "Dense marking update kernel: clip(m - W_in^T f + W_out f, 0, 1)."),
        function<"vorn_sample_firing",
                 pending<const Array1<double>&, std::uint64_t, std::uint64_t, bool>, "p_fire",
                 "n_passes", "seed", "antithetic">(
            "Stochastic firing estimator for VORN transitions.\n\n"
            "Returns mean Bernoulli activation over `n_passes` samples with optional\n"
            "antithetic pairing."),
    };
}

}  // namespace rozude::py
