// Python entries of the Kuramoto and multi-layer (PILT) phase dynamics.
#include <cstdint>
#include <optional>
#include <vector>

#include "rozude/bind/entry.hpp"
#include "rozude/bindings/registry.hpp"

namespace rozude::py {

namespace {
using F1 = const Array1<double>&;
using F2 = const Array2<double>&;
using OptF = std::optional<double>;
using OptB = std::optional<bool>;
using U64 = std::uint64_t;
using Offsets = const std::vector<std::uint64_t>&;
}  // namespace

Api phase_api() {
    return {
        function<"py_kuramoto_step", pending<F1, F1, double, double, OptF, OptF, OptF, OptB>,
                 "theta", "omega", "dt", "k", "alpha=0.0", "zeta=0.0", "psi=0.0", "wrap=True">(""),
        function<"py_kuramoto_run", pending<F1, F1, U64, double, double, OptF, OptF, OptF, OptB>,
                 "theta", "omega", "n_steps", "dt", "k", "alpha=0.0", "zeta=0.0", "psi=0.0",
                 "wrap=True">(""),
        function<"py_pilt_tick",
                 pending<F1, F1, Offsets, F2, F2, F1, double, double, OptF, OptF, OptB>, "theta",
                 "omega", "offsets", "k", "alpha", "zeta", "dt", "psi_global", "actuation_gain=1.0",
                 "pac_gamma=0.0", "wrap=True">(""),
        function<"py_pilt_run",
                 pending<F1, F1, Offsets, F2, F2, F1, U64, double, double, OptF, OptF, OptB>,
                 "theta", "omega", "offsets", "k", "alpha", "zeta", "n_steps", "dt", "psi_global",
                 "actuation_gain=1.0", "pac_gamma=0.0", "wrap=True">(""),
    };
}

}  // namespace rozude::py
