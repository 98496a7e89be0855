// Breeding-blanket neutronics: one-group neutron diffusion across a lithium blanket slab, and the
// transport figures of a blanket (breeding ratio, nuclear heating, attenuation, breeding integral).
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "rozude/base/error.hpp"

namespace rozude::nuclear {

// A blanket slab: thickness and lithium-6 enrichment, with the flux points across it.
struct BlanketSpec {
    double thickness_cm = 80.0;
    std::uint64_t n_cells = 100;  // flux points from the front wall to the back
    double enrichment = 0.6;      // lithium-6 fraction, clamped to [0, 1] (NaN kept)
    double dx = 80.0 / 99.0;      // point spacing, cm
};

// The blanket of a Python object: the thickness as given, the enrichment clamped to [0, 1].
BlanketSpec make_blanket(double thickness_cm, double enrichment);

// The fixed reference blanket (80 cm, 90 % enrichment) whose flux profile feeds the breeding
// integral of every blanket.
BlanketSpec reference_blanket();

struct BlanketSolution {
    std::vector<double> flux;           // scalar flux, front wall (index 0) to the back
    std::vector<double> breeding_rate;  // flux times the breeding cross-section
    double tbr = 0.0;                   // breeding over the incoming current
};

// One-group diffusion -D phi'' + (Sigma_a - 0.064) phi = 0 on the slab's points with
// phi = incident at the front wall and phi = 0 at the back, by one tridiagonal solve of the
// interior points.
BlanketSolution blanket_diffusion(const BlanketSpec& spec, double incident);

// (breeding ratio, heating W, attenuation, breeding integral S) for an incident flux; a flux that
// is not finite and positive is refused with its value in the message.
using TransportFigures = std::tuple<double, double, double, double>;
Result<TransportFigures> solve_transport(const BlanketSpec& spec, double incident_flux);

// The breeding integral S alone: the breeding rate of the reference flux profile, read at the
// relative depth, summed over the 24 x 72 x 48 cells of a toroidal shell of the blanket's
// thickness, in i, j, k order with one running sum.
double breeding_integral(const BlanketSpec& spec, const std::vector<double>& reference_flux);

}  // namespace rozude::nuclear
