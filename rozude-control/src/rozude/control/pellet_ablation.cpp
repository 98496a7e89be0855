// The shattered-pellet model: the seeded shattering of the pellet and the ablation step.
#include "rozude/control/pellet_ablation.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "rozude/base/constants.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/base/numeric.hpp"
#include "rozude/random/chacha.hpp"
#include "rozude/random/samplers.hpp"

namespace rozude::control {

namespace {

using constants::kFourPi;

constexpr double kNeonDensityKgM3 = 1444.0;  // solid neon
constexpr double kAxisMajorRadiusM = 6.2;
constexpr double kInverseMinorRadius = 0.5;  // 1 / (2.0 m minor radius)
constexpr double kAblationRho = 1.2;
constexpr double kMinAblationTe = 0.01;
constexpr double kNeonAtomMassKg = 3.34988e-26;
// pi^2 * 6.2 * 2.0^2: the torus shell volume is this times 2 rho d(rho).
constexpr double kShellVolumeFactor = 244.7661891470161;

// The fixed seed of the shattering: any value serves, provided it never changes, so that every
// pellet of the same arguments shatters the same way.
constexpr random::Key kShatterSeed = {'r', 'o', 'z', 'u', 'd', 'e', ' ', 's', 'h', 'a', 't',
                                      't', 'e', 'r', 'e', 'd', '-', 'p', 'e', 'l', 'l', 'e',
                                      't', ' ', 'c', 'l', 'o', 'u', 'd', ' ', 'v', '1'};

// What the cloud holds per fragment: eight float64 quantities and the active flag.
using FragmentBytes = std::array<unsigned char, 8 * sizeof(double) + 1>;

// Radius of a neon sphere of mass m.
double fragment_radius(double mass) {
    return std::cbrt(((mass / kNeonDensityKgM3) * 3.0) / kFourPi);
}

// round(x) with halves away from zero, as an unsigned index: NaN and negative values give 0,
// values beyond the range the largest index.
std::uint64_t round_to_index(double x) {
    const double r = std::round(x);
    if (!(r > 0.0)) return 0;
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

// The abscissae of a profile given on evenly spaced rho from 0 to 1 (one value: the point 0).
std::vector<double> profile_abscissae(std::size_t n) {
    if (n < 2) return {0.0};
    std::vector<double> xs(n);
    const auto last = static_cast<double>(n - 1);
    for (std::size_t k = 0; k < n; ++k) xs[k] = static_cast<double>(k) / last;
    return xs;
}

// Normalised minor radius of a point: distance from the magnetic axis over the minor radius.
double normalised_radius(double x, double y, double z) {
    const double major_r = std::sqrt(x * x + y * y);
    const double u = (major_r - kAxisMajorRadiusM) * kInverseMinorRadius;
    const double w = z * kInverseMinorRadius;
    return std::sqrt(u * u + w * w);
}

}  // namespace

double interp_linear_sorted(double x, std::span<const double> xs, std::span<const double> ys) {
    if (xs.empty()) return 0.0;
    if (x <= xs.front()) return ys[0];
    if (x >= xs.back()) return ys[xs.size() - 1];
    std::size_t lo = 0;
    std::size_t hi = xs.size() - 1;
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        if (x >= xs[mid])
            lo = mid;
        else
            hi = mid;
    }
    return ys[lo] + (ys[hi] - ys[lo]) * ((x - xs[lo]) / max_of(xs[hi] - xs[lo], 1e-30));
}

Result<SpiFragmentCloud> SpiFragmentCloud::create(std::uint64_t n_fragments, double total_mass_kg,
                                                  double velocity_mps, double dispersion,
                                                  Interrupt& stop) {
    if (n_fragments == 0) return config_error("n_fragments must be > 0");
    if (!(std::isfinite(total_mass_kg) && total_mass_kg > 0.0))
        return config_error("total_mass must be finite and > 0");

    // The vectors are filled as they are allocated, so a cloud beyond the machine's memory would
    // not fail cleanly but exhaust it: it is refused beforehand.
    charge_or_refuse<FragmentBytes>(n_fragments, [&] {
        return "a pellet of " + std::to_string(n_fragments) + " fragments cannot be held in memory";
    });
    SpiFragmentCloud c;
    const std::size_t n = n_fragments;
    const double m0 = total_mass_kg / static_cast<double>(n_fragments);
    const double r0 = fragment_radius(m0);

    random::ChaCha12 generator(kShatterSeed);
    auto normal = [&generator](double mean, double sigma) {
        return mean + sigma * random::standard_normal(generator);
    };
    c.n_fragments = n_fragments;
    c.radius.assign(n, r0);
    c.mass.assign(n, m0);
    c.active.assign(n, 1);
    c.x.resize(n);
    c.y.resize(n);
    c.z.resize(n);
    c.vx.resize(n);
    c.vy.resize(n);
    c.vz.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        if (stop.poll(16)) return interrupted();
        // Direction: mostly -x, spread by the dispersion; speed spread 10 %.
        double ux = normal(0.0, 1.0);
        double uy = normal(0.0, 1.0);
        double uz = normal(0.0, 1.0);
        const double f = normal(1.0, 0.1);
        ux = ux * dispersion + (-1.0);
        uz = uz * dispersion;
        uy = uy * dispersion;
        const double norm = max_of(std::sqrt(uz * uz + (uy * uy + ux * ux)), 1e-30);
        const double speed = f * velocity_mps;
        c.vx[j] = (ux / norm) * speed;
        c.vy[j] = (uy / norm) * speed;
        c.vz[j] = speed * (uz / norm);
        // Start point: near (10, 0, 0) m, outside the plasma.
        c.x[j] = normal(0.0, 0.05) + 10.0;
        c.y[j] = normal(0.0, 0.05);
        c.z[j] = normal(0.0, 0.05);
    }
    return c;
}

Result<std::vector<double>> SpiFragmentCloud::step(double dt, std::span<const double> plasma_ne,
                                                   std::span<const double> plasma_te,
                                                   std::span<const double> r_grid,
                                                   Interrupt& stop) {
    // An empty profile has no value to interpolate: refused before anything moves.
    if (plasma_ne.empty() || plasma_te.empty())
        return config_error("plasma_ne and plasma_te must not be empty");

    const std::size_t m = r_grid.size();
    // The deposition and the two abscissa tables, as long as the arguments: charged before any
    // fragment moves, so that a refusal leaves the cloud as it was.
    const std::uint64_t tables =
        add_bytes(bytes_of<double>(plasma_ne.size()), bytes_of<double>(plasma_te.size()));
    charge_or_refuse(add_bytes(bytes_of<double>(m), tables), [&] {
        return "a deposition of " + std::to_string(m) + " bins on profiles of " +
               std::to_string(plasma_ne.size()) + " and " + std::to_string(plasma_te.size()) +
               " values cannot be held in memory";
    });
    std::vector<double> dep(m, 0.0);
    const double two_dr = m < 2 ? 2.0 : (r_grid[1] - r_grid[0]) + (r_grid[1] - r_grid[0]);
    // Bin k stands for rho = k / (m - 1); for m = 0 the unsigned count wraps and no bin is hit.
    const std::uint64_t last_bin = static_cast<std::uint64_t>(m) - 1;
    const std::vector<double> ne_rho = profile_abscissae(plasma_ne.size());
    const std::vector<double> te_rho = profile_abscissae(plasma_te.size());

    for (std::size_t i = 0; i < n_fragments; ++i) {
        if (stop.poll(4)) return interrupted();
        if (active[i] == 0) continue;
        x[i] = vx[i] * dt + x[i];
        y[i] = vy[i] * dt + y[i];
        z[i] = vz[i] * dt + z[i];

        const double rho = normalised_radius(x[i], y[i], z[i]);
        if (std::isnan(rho) || rho > kAblationRho) continue;
        const double ne = interp_linear_sorted(rho, ne_rho, plasma_ne);
        const double te = interp_linear_sorted(rho, te_rho, plasma_te);
        if (te < kMinAblationTe) continue;

        // Ablation rate with the radius in centimetres.
        const double dm = ((std::pow(100.0 * radius[i], 1.33) *
                            (std::pow(te, 1.64) * (2.0 * std::pow(max_of(ne / 10.0, 0.0), 0.33)))) /
                           1000.0) *
                          dt;
        double deposited = dm;
        if (dm > mass[i]) {
            deposited = mass[i];
            active[i] = 0;
            mass[i] = 0.0;
            radius[i] = 0.0;
        } else {
            mass[i] = mass[i] - dm;
            radius[i] = fragment_radius(mass[i]);
        }

        const std::uint64_t k = round_to_index(rho * static_cast<double>(last_bin));
        if (k < m) {
            const double vol = max_of(((rho + rho) * kShellVolumeFactor) * two_dr, 1.0);
            dep[k] = ((deposited / kNeonAtomMassKg) / dt) / vol + dep[k];
        }
    }
    return dep;
}

std::uint64_t SpiFragmentCloud::n_active() const {
    std::uint64_t count = 0;
    for (const std::uint8_t flag : active) count += flag == 1 ? 1 : 0;
    return count;
}

double SpiFragmentCloud::total_mass() const {
    double sum = -0.0;
    for (const double m : mass) sum += m;
    return sum;
}

}  // namespace rozude::control
