// Numerics of radial profiles on a non-uniform grid.
#include "rozude/frc/profiles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rozude/frc/records.hpp"

namespace rozude::frc {

// Second-order one-sided derivative at x[0] from the first three points, with h1 and h2 the two
// spacings. It reads x[2] and y[2] unchecked, so callers must pass at least three points, as
// nonuniform_gradient makes sure. On a uniform grid with h1 = h2 = 1 the weights become 2 for y1,
// -1.5 for y0 and -0.5 for y2, which is (-3 y0 + 4 y1 - y2) / 2.
double gradient_first(Profile x, Profile y) {
    const double h1 = x[1] - x[0];
    const double h2 = x[2] - x[1];
    const double s = h1 + h2;
    return (y[1] * (s / (h2 * h1)) + y[0] * (-(h1 + h1 + h2) / (s * h1))) - y[2] * (h1 / (s * h2));
}

// The mirror of gradient_first at the last point. Here h1 is the lower spacing and h2 the upper
// one. With h1 = h2 = 1 the weights are 0.5, -2 and 1.5, which is (y[n-3] - 4 y[n-2] + 3 y[n-1]) /
// 2.
double gradient_last(Profile x, Profile y) {
    const std::size_t n = x.size();
    const double h1 = x[n - 2] - x[n - 3];
    const double h2 = x[n - 1] - x[n - 2];
    return (y[n - 3] * (h2 / ((h2 + h1) * h1)) - y[n - 2] * ((h2 + h1) / (h2 * h1))) +
           y[n - 1] * ((h2 + h2 + h1) / (h2 * (h2 + h1)));
}

// Only the first n values of y are read, so a longer y is accepted. Interior points use the two
// spacings around them. On a uniform grid this reduces to (y[i+1] - y[i-1]) / (2h).
std::vector<double> nonuniform_gradient(Profile x, Profile y) {
    const std::size_t n = x.size();
    std::vector<double> d(n, 0.0);
    if (n < 3 || y.size() < n) return d;
    d[0] = gradient_first(x, y);
    for (std::size_t i = 1; i + 1 < n; ++i)
        d[i] = gradient_interior(x[i] - x[i - 1], x[i + 1] - x[i], y[i - 1], y[i], y[i + 1]);
    d[n - 1] = gradient_last(x, y.first(n));
    return d;
}

namespace {
// The bracket ending at rho_k (k >= 1) for r.
Bracket bracket_ending_at(Profile rho, std::size_t k, double r) {
    // Two equal radii give h = 0. Then t is 0, so the bracket yields v_(k-1) and no division by
    // zero happens.
    const double h = rho[k] - rho[k - 1];
    return {k, h == 0.0 ? 0.0 : (r - rho[k - 1]) / h, true};
}
}  // namespace

// Linear scan for the first radius not below r. For example, rho {0, 1, 3} and r = 2 give k = 2
// and t = (2 - 1) / 2 = 0.5, so the value is v1 + 0.5 (v2 - v1). Any r at or below rho[0] gives
// the default bracket, whose value is v_0.
Bracket find_bracket(Profile rho, double r) {
    if (rho.empty() || r <= rho[0]) return {};  // k = 0: the first value
    for (std::size_t k = 1; k < rho.size(); ++k)
        if (r <= rho[k]) return bracket_ending_at(rho, k, r);
    // Beyond the last radius, or r is NaN: the last value.
    return {rho.size() - 1, 0.0, false};
}

Bracket find_bracket_sorted(Profile rho, double r) {
    if (rho.empty() || r <= rho[0]) return {};
    // lower_bound returns the first rho[k] >= r, the same k the scan in find_bracket stops at, but
    // only when the grid is sorted.
    const auto above = std::lower_bound(rho.begin() + 1, rho.end(), r);
    if (above == rho.end()) return {rho.size() - 1, 0.0, false};
    return bracket_ending_at(rho, static_cast<std::size_t>(above - rho.begin()), r);
}

double apply_bracket(const Bracket& b, Profile values) {
    // A bracket found on a longer grid and applied to a shorter profile yields NaN instead of
    // reading past the end.
    if (b.k >= values.size()) return std::numeric_limits<double>::quiet_NaN();
    if (!b.interior) return values[b.k];
    return b.t * (values[b.k] - values[b.k - 1]) + values[b.k - 1];
}

double interp_profile(Profile rho, Profile values, double r) {
    if (rho.empty() || values.empty()) return std::numeric_limits<double>::quiet_NaN();
    Bracket b = find_bracket(rho, r);
    // Constant extension beyond the end uses the last element of the values themselves.
    if (!b.interior && b.k > 0) b.k = values.size() - 1;
    return apply_bracket(b, values);
}

Result<std::pair<std::vector<double>, std::vector<double>>> resample_profile(Profile rho,
                                                                             Profile values,
                                                                             double x) {
    // The error texts here are returned unchanged as the failure's message.
    if (rho.empty() || rho.size() != values.size())
        return frc_error("rho and value profiles must have matching non-empty lengths");
    std::size_t m = 0;
    while (m < rho.size() && x >= rho[m]) ++m;
    if (m == 0) return frc_error("rho_grid must contain points below R_s");
    std::vector<double> rho_cut(rho.begin(), rho.begin() + static_cast<std::ptrdiff_t>(m));
    std::vector<double> values_cut(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(m));
    // The interpolated closing point is appended only when x lies strictly between grid points.
    // With x = 1.5 the cut becomes {0, 1, 1.5}; with x = 1 it stays {0, 1}.
    if (x > rho_cut.back()) {
        rho_cut.push_back(x);
        values_cut.push_back(interp_profile(rho, values, x));
    }
    return std::pair{std::move(rho_cut), std::move(values_cut)};
}

namespace {
template <class F>
std::vector<double> map2(Profile a, Profile b, F f) {
    // Both maps run over the shorter length, and the extra elements of the longer profile are
    // dropped.
    const std::size_t n = std::min(a.size(), b.size());
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
    return out;
}
}  // namespace

std::vector<double> elementwise_product(Profile a, Profile b) {
    return map2(a, b, [](double u, double v) { return u * v; });
}

std::vector<double> elementwise_difference(Profile a, Profile b) {
    return map2(a, b, [](double u, double v) { return u - v; });
}

std::vector<double> cylindrical_integrand(Profile a, Profile b) {
    return map2(a, b, [](double u, double v) { return cylindrical_point(u, v); });
}

std::vector<double> centrifugal_source(Profile a, Profile b, double omega) {
    // The products are taken in the fixed order ((a * omega) * omega) * b.
    return map2(a, b, [omega](double u, double v) { return ((u * omega) * omega) * v; });
}

std::vector<double> energy_density_integrand(Profile p, Profile b, Profile r, Profile rho_m,
                                             double omega) {
    const std::size_t n = std::min({p.size(), b.size(), r.size(), rho_m.size()});
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = energy_density_point(p[i], b[i], r[i], rho_m[i], omega);
    return out;
}

std::vector<double> thermal_pressure_from_balance(Profile b, double p_ext) {
    std::vector<double> out(b.size());
    // The pressure that balances p_ext against the local magnetic pressure B^2 / (2 mu0).
    for (std::size_t i = 0; i < b.size(); ++i) out[i] = p_ext - (b[i] * b[i]) / kTwoMu0;
    return out;
}

std::vector<double> ion_mass_density(Profile n) {
    std::vector<double> out(n.size());
    for (std::size_t i = 0; i < n.size(); ++i) out[i] = n[i] * kIonMassKg;
    return out;
}

double trapezoid_integral(Profile x, Profile y) {
    const std::size_t n = x.size();
    // For example, x {0, 1, 3} and y {0, 2, 2} give 1 * 1 + 2 * 2 = 5.
    if (n < 2 || y.size() < n) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 1; i < n; ++i) sum += (x[i] - x[i - 1]) * ((y[i] + y[i - 1]) * 0.5);
    return sum;
}

Result<double> compute_s_parameter(Profile rho, Profile b_z, double r_s, double t_i_ev) {
    // The negated test also refuses NaN.
    if (!(std::isfinite(r_s) && r_s > 0.0)) return frc_error("R_s must be positive");
    if (!(std::isfinite(t_i_ev) && t_i_ev > 0.0)) return frc_error("T_i_eV must be positive");
    if (rho.size() != b_z.size())
        return frc_error("rho and B_z profiles must have matching lengths");
    auto cut = resample_profile(rho, b_z, r_s);
    if (!cut) return cut.failure();
    const auto& [rho_cut, b_cut] = *cut;
    // Ion thermal momentum m_i v_th with v_th = sqrt(2 T_i / m_i).
    const double momentum = std::sqrt((t_i_ev * kTwoIonMassKg) * kElementaryChargeC);
    std::vector<double> ratio(rho_cut.size());
    for (std::size_t k = 0; k < rho_cut.size(); ++k)
        ratio[k] = ((rho_cut[k] * kElementaryChargeC) * std::fabs(b_cut[k])) / momentum;
    // This is the trapezoid average of r / rho_i over the cut profile, which ends exactly at r_s.
    return trapezoid_integral(rho_cut, ratio) / r_s;
}

double max_abs(Profile x) {
    // The largest of non-negative magnitudes does not depend on the order of the scan, so the
    // loop may run in lanes.
    double best = 0.0;
    for (double v : x) {
        const double a = std::fabs(v);
        best = a > best ? a : best;  // false for NaN: skipped
    }
    return best;
}

double scaled_sum_of_squares(Profile x, double s) {
    // Starting from -0.0 makes an empty profile give -0.0. A first term of +0.0 turns the sum into
    // +0.0.
    double sum = -0.0;
    for (double v : x) sum += (v / s) * (v / s);
    return sum;
}

std::uint64_t argmax_index(Profile x) {
    // Starting from -infinity means an empty profile gives index 0, and so does one whose values
    // are all NaN or all -infinity.
    double best = -std::numeric_limits<double>::infinity();
    std::uint64_t index = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i] > best) {
            best = x[i];
            index = i;
        }
    }
    return index;
}

}  // namespace rozude::frc
