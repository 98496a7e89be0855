// Prints the profiles of a fresh TransportSolver after a number of transport steps, for the
// benchmark's agreement check: Python cannot read the solver's profiles back.
//
// Usage: transport_profile STEPS P_AUX_MW DT
// Output: one line per radial point, "j rho t_e_kev t_i_kev chi", the floats with 17 significant
// digits (they read back to the same doubles). A failed step prints its error and exits with 1.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "rozude/core/transport/transport.hpp"

namespace {

bool parse_double(const char* text, double& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && errno == 0;
}

bool parse_count(const char* text, unsigned long long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return end != text && *end == '\0' && errno == 0 && text[0] != '-';
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long steps = 0;
    double p_aux_mw = 0.0;
    double dt = 0.0;
    if (argc != 4 || !parse_count(argv[1], steps) || !parse_double(argv[2], p_aux_mw) ||
        !parse_double(argv[3], dt)) {
        std::fprintf(stderr, "usage: %s STEPS P_AUX_MW DT\n",
                     argc > 0 ? argv[0] : "transport_profile");
        return 2;
    }

    rozude::core::TransportSolver solver;
    for (unsigned long long k = 0; k < steps; ++k) {
        if (auto stepped = solver.transport_step(p_aux_mw, dt); !stepped) {
            std::fprintf(stderr, "step %llu: %s\n", k, stepped.error().message().c_str());
            return 1;
        }
    }
    const rozude::core::TransportState& s = solver.state();
    for (std::size_t j = 0; j < s.rho.size(); ++j) {
        std::printf("%zu %.17g %.17g %.17g %.17g\n", j, s.rho[j], s.t_e_kev[j], s.t_i_kev[j],
                    s.chi[j]);
    }
    return 0;
}
