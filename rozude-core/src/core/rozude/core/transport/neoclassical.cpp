// Neoclassical ion heat diffusivity (Chang-Hinton) and bootstrap current density (Sauter-type
// fits). Every expression keeps its written operation order so the profiles repeat bit for bit.
#include "rozude/core/transport/neoclassical.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "rozude/base/constants.hpp"
#include "rozude/base/memory.hpp"

namespace rozude::core {

namespace {

using constants::kJoulePerKev;
constexpr double kElementaryCharge = constants::kElementaryChargeC;
constexpr double kProtonMass = constants::kProtonMassKg;
constexpr double kElectronMass = constants::kElectronMassKg;
constexpr double kChargeFourth = 6.589334809095623e-76;           // e^4 [C^4]
constexpr double kIonCollisionDen = 5.238458586336457e-21;        // 12 pi^(3/2) eps0^2
constexpr double kElectronCollisionDen = 4.9997468167055706e-36;  // 12 pi^(3/2) eps0^2 sqrt(m_e)
constexpr double kTwoThirds = 0.6666666666666666;
constexpr double kInvOnePointTwoFour = 0.8064516129032259;  // 1 / 1.24

// Coulomb logarithm from a temperature in keV and a density in m^-3, held within [10, 25].
double coulomb_logarithm(double t_kev, double n_m3) {
    // Worked example: 10 keV at 1e20 m^-3 gives 0 + 17.7 - 0 = 17.7. Temperatures below 0.01 keV
    // are raised to 0.01 keV before the logarithm.
    const double ln_lambda =
        (std::log(std::fmax(t_kev, 0.01) / 10.0) + 17.7) - 0.5 * std::log(n_m3 / 1e20);
    // fmax returns the other argument when one is NaN, so a NaN logarithm leaves this as 10.
    return std::fmin(std::fmax(ln_lambda, 10.0), 25.0);
}

// The first profile whose length differs from rho's, checked in argument order.
struct NamedProfile {
    const char* name;
    // A reference to the caller's profile; the array of these lives only for the length check.
    const StridedVector& values;
};

// N is deduced from the braced array the caller builds, so each profile function lists its own
// arguments once.
template <std::size_t N>
Result<void> check_lengths(std::size_t expected, const NamedProfile (&profiles)[N]) {
    for (const NamedProfile& profile : profiles) {
        if (profile.values.size != expected) {
            return argument_refused(std::string(profile.name) + " length mismatch: expected " +
                                    std::to_string(expected) + ", got " +
                                    std::to_string(profile.values.size));
        }
    }
    return {};
}

// A profile of n points, all 0, charged to the call first.
std::vector<double> new_profile(std::size_t n) {
    // charge_or_refuse runs before the vector is built, so an impossible length is refused without
    // an allocation being attempted.
    charge_or_refuse<double>(n, [&] {
        return "a profile of " + std::to_string(n) + " points cannot be held in memory";
    });
    return std::vector<double>(n, 0.0);
}

}  // namespace

double chang_hinton_chi(double rho, double t_i_kev, double n_e_19, double q,
                        const NeoclassicalParams& params) {
    constexpr double floor_chi = 0.01;
    // A NaN passes these comparisons and ends at the floor further on.
    if (rho <= 0.0 || rho > 1.0 || t_i_kev <= 0.0 || n_e_19 <= 0.0 || q <= 0.0) return floor_chi;

    const double r0 = params.major_radius;
    // Inverse aspect ratio. With the defaults, rho=0.5 gives 0.5*2.0/6.2 ≈ 0.161.
    const double epsilon = (rho * params.minor_radius) / r0;
    if (epsilon <= 1e-6) return floor_chi;

    const double t_j = kJoulePerKev * t_i_kev;
    const double mass_kg = params.ion_mass_number * kProtonMass;
    const double v_sq = (t_j + t_j) / mass_kg;
    const double v_thermal = std::sqrt(v_sq);
    // Catches a zero or non-positive mass number, whose speed would be infinite or NaN.
    if (!std::isfinite(v_thermal) || v_sq == 0.0) return floor_chi;

    const double n_m3 = n_e_19 * 1e19;
    const double ln_lambda = coulomb_logarithm(t_i_kev, n_m3);

    // Thermal gyroradius m v / (e B). A zero field makes it infinite, and the chi test below then
    // returns the floor.
    const double gyroradius = (v_thermal * mass_kg) / (kElementaryCharge * params.b_field);
    const double z = params.z_eff;
    const double nu = ((((n_m3 * z) * z) * kChargeFourth) * ln_lambda) /
                      ((std::sqrt(mass_kg) * kIonCollisionDen) * std::pow(t_j, 1.5));
    const double eps_15 = std::pow(epsilon, 1.5);
    // Collisionality: the collision frequency scaled by the connection length R0 q and divided by
    // the bounce factor v eps^1.5.
    const double nu_star = (r0 * (q * nu)) / (v_thermal * eps_15);

    const double numerator =
        ((((((epsilon * 1.54 + 1.0) * 0.66) * q) * q) * gyroradius) * gyroradius) * nu;
    const double chi = numerator / ((std::pow(nu_star, kTwoThirds) * 0.74 + 1.0) * eps_15);
    // Any finite positive value below 0.01 is raised to 0.01. Non-finite or non-positive results
    // fall through to the floor.
    if (std::isfinite(chi) && chi > 0.0) return std::fmax(chi, floor_chi);
    return floor_chi;
}

ProfileResult chang_hinton_chi_profile(const StridedVector& rho, const StridedVector& t_i_kev,
                                       const StridedVector& n_e_19, const StridedVector& q) {
    const NamedProfile profiles[] = {{"t_i_kev", t_i_kev}, {"n_e_19", n_e_19}, {"q", q}};
    if (auto checked = check_lengths(rho.size, profiles); !checked) {
        return checked.failure();
    }

    // The reference machine; the safety factor comes point by point from q.
    const NeoclassicalParams params;
    // NeoclassicalParams is default-constructed. Its own q vector stays empty and is not read
    // here, because the q argument is passed instead.
    std::vector<double> chi = new_profile(rho.size);
    for (std::size_t j = 0; j < rho.size; ++j) {
        chi[j] = chang_hinton_chi(rho[j], t_i_kev[j], n_e_19[j], q[j], params);
    }
    return chi;
}

namespace {

// Bootstrap current density at interior point k, or nothing when the point is skipped.
std::optional<double> bootstrap_point(std::size_t k, const StridedVector& rho,
                                      const StridedVector& t_e_kev, const StridedVector& t_i_kev,
                                      const StridedVector& n_e_19, const StridedVector& q_profile,
                                      const StridedVector& epsilon, double b_field) {
    // The caller only passes 1 <= k <= n-2, so the neighbours k-1 and k+1 read below exist.
    const double eps = epsilon[k];
    const double t_e = t_e_kev[k];
    const double t_i = t_i_kev[k];
    const double n_e = n_e_19[k];
    const double q = q_profile[k];
    // A NaN passes these tests and is caught by the finiteness of the result.
    if (eps < 1e-6 || t_e <= 0.0 || t_i <= 0.0 || n_e <= 0.0 || q <= 0.0) return std::nullopt;

    // Worked example: eps=0.25 gives (1 + 1.46*0.5) * sqrt(1 - 0.0625) ≈ 1.73 * 0.968 ≈ 1.675. The
    // fmin keeps the square root real when eps is 1 or above.
    const double geometric =
        (std::sqrt(eps) * 1.46 + 1.0) * std::sqrt(1.0 - std::fmin(0.999999, eps * eps));
    if (geometric <= 1e-12) return std::nullopt;

    const double t_e_j = (t_e * 1000.0) * kElementaryCharge;
    // Infinity can arise from a huge temperature even after the positivity test above.
    if (std::isnan(t_e_j) || t_e_j == 0.0 || t_e_j == std::numeric_limits<double>::infinity()) {
        return std::nullopt;
    }
    const double v_sq = (t_e_j + t_e_j) / kElectronMass;
    const double v_thermal = std::sqrt(v_sq);
    if (v_sq == 0.0 || v_thermal == std::numeric_limits<double>::infinity()) return std::nullopt;

    const double n_m3 = n_e * 1e19;
    const double ln_lambda = coulomb_logarithm(t_e, n_m3);
    // The electron collision frequency uses a fixed effective charge of 1.5.
    const double nu_e = (((n_m3 * 1.5) * kChargeFourth) * ln_lambda) /
                        (std::pow(t_e_j, 1.5) * kElectronCollisionDen);
    if (!(std::isfinite(nu_e) && nu_e > 0.0)) return std::nullopt;

    // Trapped fraction, clamped to [0, 1]. With the eps=0.25 example: 1 - 0.5625/1.675 ≈ 0.664.
    const double trapped =
        std::fmin(1.0, std::fmax(0.0, 1.0 - ((1.0 - eps) * (1.0 - eps)) / geometric));
    // eps^1.5 is floored at 1e-9 so the division stays bounded.
    const double nu_star = (nu_e * q) / (std::fmax(std::pow(eps, 1.5), 1e-9) * v_thermal);
    const double s = std::sqrt(nu_star);

    const double passing = 1.0 - trapped;
    // Both coefficients fall as collisionality grows through s = sqrt(nu_star). nu_star also
    // enters weighted by the passing fraction.
    const double l31 = (trapped * kInvOnePointTwoFour) /
                       ((s * kInvOnePointTwoFour + 1.0) + (passing * passing) * (nu_star * 0.25));
    const double l2 = ((trapped * 0.98) / 2.49) / ((s * 0.22 + 1.0) + (0.19 * nu_star) * passing);

    // Central differences over the two neighbours. The absolute value and the floor keep the
    // spacing positive even for an unordered or repeated rho.
    const double spacing = std::fmax(std::fabs(rho[k + 1] - rho[k - 1]), 1e-12);
    const double dn = (n_e_19[k + 1] - n_e_19[k - 1]) * 1e19;
    const double dt_e = ((t_e_kev[k + 1] - t_e_kev[k - 1]) * 1000.0) * kElementaryCharge;
    const double dt_i = ((t_i_kev[k + 1] - t_i_kev[k - 1]) * 1000.0) * kElementaryCharge;

    const double t_i_j = (t_i * 1000.0) * kElementaryCharge;
    // Each gradient term is divided by its own value, which is floored, so a vanishing density or
    // temperature cannot produce a division by zero.
    const double g_n = (dn / spacing * l31) / std::fmax(n_m3, 1e10);
    const double g_e = (dt_e / spacing * l2) / std::fmax(t_e_j, 1e-30);
    const double g_i =
        (((t_i * l31) / std::fmax(t_e, 0.01)) * (dt_i / spacing)) / std::fmax(t_i_j, 1e-30);

    // Poloidal field estimate eps B / q, with q floored at 0.1.
    const double b_pol = (eps * b_field) / std::fmax(q, 0.1);
    // The negative sign means profiles falling outward (negative differences) give a positive
    // current density.
    const double prefactor = (n_m3 * (-t_e_j)) / std::fmax(b_pol, 1e-10);
    const double j_bs = (g_i + (g_e + g_n)) * prefactor;
    if (!std::isfinite(j_bs)) return std::nullopt;
    return j_bs;
}

}  // namespace

ProfileResult sauter_bootstrap_profile(const StridedVector& rho, const StridedVector& t_e_kev,
                                       const StridedVector& t_i_kev, const StridedVector& n_e_19,
                                       const StridedVector& q, const StridedVector& epsilon,
                                       double b_field) {
    // Checked in this order, so the first mismatching name is the one reported.
    const NamedProfile profiles[] = {{"t_e_kev", t_e_kev},
                                     {"t_i_kev", t_i_kev},
                                     {"n_e_19", n_e_19},
                                     {"q", q},
                                     {"epsilon", epsilon}};
    if (auto checked = check_lengths(rho.size, profiles); !checked) {
        return checked.failure();
    }

    const std::size_t n = rho.size;
    std::vector<double> j_bs = new_profile(n);
    // Lengths are checked and the zero profile is charged first. Too few points for a central
    // difference, or an unusable field, therefore returns all zeros.
    if (n < 3 || !(std::isfinite(b_field) && b_field > 0.0)) return j_bs;

    // Skipped interior points keep the 0 set by new_profile.
    for (std::size_t k = 1; k + 1 < n; ++k) {
        if (auto value = bootstrap_point(k, rho, t_e_kev, t_i_kev, n_e_19, q, epsilon, b_field)) {
            j_bs[k] = *value;
        }
    }
    return j_bs;
}

}  // namespace rozude::core
