// Poloidal flux of the coil set alone: each coil a circular filament coaxial with the machine,
// its exact Green's function evaluated with polynomial complete elliptic integrals.
#include "rozude/core/equilibrium/vacuum_flux.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "rozude/base/constants.hpp"
#include "rozude/base/format.hpp"
#include "rozude/base/grid_checks.hpp"
#include "rozude/math/lanes.hpp"

namespace rozude::core {

namespace {

struct EllipticKE {
    double k;
    double e;
};

// Complete elliptic integrals K and E of parameter k2 = 1 - m1, Hastings' approximations
// (Abramowitz & Stegun 17.3.34 and 17.3.36, |error| <= 2e-8), Horner from the top coefficient.
EllipticKE elliptic_integrals(double m1) {
    const double log_m1 = std::log(m1);
    const double p_k =
        (((0.01451196212 * m1 + 0.03742563713) * m1 + 0.03590092383) * m1 + 0.09666344259) * m1 +
        1.38629436112;
    const double q_k =
        (((0.00441787012 * m1 + 0.03328355346) * m1 + 0.06880248576) * m1 + 0.12498593597) * m1 +
        0.5;
    const double p_e =
        (((0.01736506451 * m1 + 0.04757383546) * m1 + 0.06260601220) * m1 + 0.44325141463) * m1;
    const double q_e =
        (((0.00526449639 * m1 + 0.04069697526) * m1 + 0.09200180037) * m1 + 0.24998368310) * m1;
    return {p_k - log_m1 * q_k, (p_e + 1.0) - q_e * log_m1};
}

// Flux per ampere of a filament at (r_c, z_c) seen at (r, z): mu0/(2 pi) sqrt(R R_c)
// ((2 - k^2) K - 2 E) / k. Returns the error text on a non-finite intermediate.
Result<double> loop_flux_per_ampere(double r, double z, double r_c, double z_c, double c0) {
    const double dr = r - r_c;
    const double dz = z - z_c;
    const double d2 = dr * dr + dz * dz;
    if (d2 < 1e-24) return 0.0;  // on the filament itself: no finite self-flux
    const double sum_r = r_c + r;
    const double den = sum_r * sum_r + dz * dz;
    if (!std::isfinite(den) || den == 0.0) {
        return config_error("vacuum field denominator became non-finite or non-positive");
    }
    double k2 = ((r * 4.0) * r_c) / den;
    if (!std::isfinite(k2)) return config_error("vacuum field k^2 became non-finite");
    k2 = std::max(k2, 1e-12);
    k2 = std::min(k2, 0.999999999999);
    const EllipticKE ke = elliptic_integrals(1.0 - k2);
    if (!std::isfinite(ke.k) || !std::isfinite(ke.e)) {
        return config_error("vacuum field elliptic integrals became non-finite");
    }
    const double g = (((2.0 - k2) * ke.k - 2.0 * ke.e) / std::sqrt(k2)) * (std::sqrt(r * r_c) * c0);
    if (!std::isfinite(g))
        return config_error("vacuum field coil flux contribution became non-finite");
    return g;
}

// Adds the coil's flux to four consecutive nodes n..n+3 with the operations of
// loop_flux_per_ampere lane by lane (the logarithm and the roots one lane at a time, from
// libm as there). Returns false, adding nothing, when a node off the filament would fail; the
// caller then takes those nodes one by one for the error.
[[gnu::always_inline]] inline bool add_four(double* flux, const double* radius,
                                            const double* height, double r_c, double z_c,
                                            double current, double c0) {
    using math::Lanes;
    const Lanes r = math::load_lanes(radius);
    const Lanes dr = r - r_c;
    const Lanes dz = math::load_lanes(height) - z_c;
    const Lanes d2 = dr * dr + dz * dz;
    const auto off_filament = !(d2 < 1e-24);
    const Lanes sum_r = r_c + r;
    const Lanes den = sum_r * sum_r + dz * dz;
    // x - x is 0 for finite x and NaN otherwise.
    auto bad = ((den - den) != 0.0) | (den == 0.0);
    Lanes k2 = ((r * 4.0) * r_c) / den;
    bad |= (k2 - k2) != 0.0;
    k2 = k2 < 1e-12 ? math::splat(1e-12) : k2;
    k2 = 0.999999999999 < k2 ? math::splat(0.999999999999) : k2;
    const Lanes m1 = 1.0 - k2;
    Lanes log_m1;
    Lanes root_k2;
    Lanes root_rr;
    for (std::size_t lane = 0; lane < math::kLanes; ++lane) {
        log_m1[lane] = std::log(m1[lane]);
        root_k2[lane] = std::sqrt(k2[lane]);
        root_rr[lane] = std::sqrt(r[lane] * r_c);
    }
    const Lanes p_k =
        (((0.01451196212 * m1 + 0.03742563713) * m1 + 0.03590092383) * m1 + 0.09666344259) * m1 +
        1.38629436112;
    const Lanes q_k =
        (((0.00441787012 * m1 + 0.03328355346) * m1 + 0.06880248576) * m1 + 0.12498593597) * m1 +
        0.5;
    const Lanes p_e =
        (((0.01736506451 * m1 + 0.04757383546) * m1 + 0.06260601220) * m1 + 0.44325141463) * m1;
    const Lanes q_e =
        (((0.00526449639 * m1 + 0.04069697526) * m1 + 0.09200180037) * m1 + 0.24998368310) * m1;
    const Lanes k = p_k - log_m1 * q_k;
    const Lanes e = (p_e + 1.0) - q_e * log_m1;
    bad |= ((k - k) != 0.0) | ((e - e) != 0.0);
    Lanes g = (((2.0 - k2) * k - 2.0 * e) / root_k2) * (root_rr * c0);
    bad |= (g - g) != 0.0;
    for (std::size_t lane = 0; lane < math::kLanes; ++lane) {
        if (bad[lane] != 0 && off_filament[lane] != 0) return false;
    }
    g = off_filament ? g : math::splat(0.0);
    math::store_lanes(flux, g * current + math::load_lanes(flux));
    return true;
}

// One coil's flux added to every node in row-major order.
ROZUDE_LANE_KERNEL Result<void> add_coil_flux(std::vector<double>& flux, const Grid& grid,
                                              const CoilConfig& coil, double c0) {
    const std::size_t cells = flux.size();
    std::size_t n = 0;
    auto one = [&](std::size_t at) -> Result<void> {
        const Result<double> g = loop_flux_per_ampere(grid.rr[at], grid.zz[at], coil.r, coil.z, c0);
        if (!g) return g.failure();
        flux[at] = *g * coil.current + flux[at];
        return {};
    };
    for (; n + math::kLanes <= cells; n += math::kLanes) {
        if (add_four(flux.data() + n, grid.rr.data() + n, grid.zz.data() + n, coil.r, coil.z,
                     coil.current, c0)) {
            continue;
        }
        for (std::size_t at = n; at < n + math::kLanes; ++at) {
            if (Result<void> ok = one(at); !ok) return ok;
        }
    }
    for (; n < cells; ++n) {
        if (Result<void> ok = one(n); !ok) return ok;
    }
    return {};
}

}  // namespace

Result<std::vector<double>> compute_vacuum_flux(const Grid& grid, std::span<const CoilConfig> coils,
                                                double mu0, Interrupt& stop) {
    if (!std::isfinite(mu0) || !(mu0 > 0.0)) {
        return config_error("vacuum permeability mu0 must be finite and > 0, got " +
                            format_float(mu0));
    }
    if (grid.nz < 1 || grid.nr < 1) return config_error("vacuum field grid must have nz,nr >= 1");
    if (!has_shape(grid.rr, grid.nz, grid.nr)) {
        return config_error("grid.rr shape mismatch: expected " + format_shape(grid.nz, grid.nr) +
                            ", got " + shape_text(grid.rr, grid.nz, grid.nr));
    }
    if (!has_shape(grid.zz, grid.nz, grid.nr)) {
        return config_error("grid.zz shape mismatch: expected " + format_shape(grid.nz, grid.nr) +
                            ", got " + shape_text(grid.zz, grid.nz, grid.nr));
    }
    if (!all_finite(grid.rr) || !all_finite(grid.zz)) {
        return config_error("vacuum field grid coordinates must be finite");
    }

    const double c0 = mu0 / constants::kTwoPi;
    const std::size_t cells = grid.rr.size();
    std::vector<double> flux(cells, 0.0);
    for (const CoilConfig& coil : coils) {
        if (!std::isfinite(coil.r) || !(coil.r > 0.0)) {
            return config_error("coil radius must be finite and > 0, got " + format_float(coil.r));
        }
        if (!std::isfinite(coil.z) || !std::isfinite(coil.current)) {
            return config_error("coil z/current must be finite");
        }
        if (!std::isfinite((coil.current * mu0) / constants::kTwoPi)) {
            return config_error("coil prefactor became non-finite");
        }
        if (stop.poll(static_cast<std::int64_t>(cells))) return interrupted();
        if (Result<void> ok = add_coil_flux(flux, grid, coil, c0); !ok) {
            return ok.failure();
        }
    }
    if (!all_finite(flux)) return config_error("vacuum field result contains non-finite values");
    return flux;
}

}  // namespace rozude::core
