// Native tests of the FRC library: the radial-profile helpers at their edges, the solver's
// signed zeros and stopping on request.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>
#include <vector>

#include "check.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/frc/profiles.hpp"
#include "rozude/frc/rigid_rotor.hpp"
#include "rozude/frc/solver.hpp"

using namespace rozude;
using namespace rozude::frc;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string error_text(const RozudeError& e) { return e.message(); }

// Checks interp_profile's clamping and linear blend. A radius below the first point gives the
// first value; one beyond the last, or NaN, gives the last. For r = 3 the bracket is [2, 4] with t
// = (3 − 2)/(4 − 2) = 0.5, giving 40 + 0.5·40 = 60.
void interpolation_and_cut() {
    const std::vector<double> rho = {0.0, 1.0, 2.0, 4.0};
    const std::vector<double> v = {10.0, 20.0, 40.0, 80.0};
    CHECK(interp_profile(rho, v, -1.0) == 10.0);
    CHECK(interp_profile(rho, v, 0.0) == 10.0);
    CHECK(interp_profile(rho, v, 2.0) == (40.0 - 20.0) + 20.0);  // bracket ending at rho_2, t = 1
    CHECK(interp_profile(rho, v, 3.0) == 0.5 * (80.0 - 40.0) + 40.0);
    CHECK(interp_profile(rho, v, 9.0) == 80.0);
    CHECK(interp_profile(rho, v, kNaN) == 80.0);
    // A repeated radius gives t = 0 rather than 0/0.
    CHECK(interp_profile(std::vector<double>{0.0, 1.0, 1.0}, std::vector<double>{1.0, 2.0, 3.0},
                         1.0) == 2.0);

    // Bisection finds the bracket the walk from the axis finds.
    for (double r : {-1.0, 0.0, 0.5, 1.0, 1.5, 2.0, 3.9, 4.0, 4.5}) {
        // The linear walk and the bisection must agree exactly on index, weight and interior flag,
        // at grid points and outside the grid alike, so either finder can serve a caller.
        const Bracket walk = find_bracket(rho, r);
        const Bracket bisect = find_bracket_sorted(rho, r);
        CHECK(walk.k == bisect.k && walk.t == bisect.t && walk.interior == bisect.interior);
    }

    // A cut exactly on a grid point keeps the points up to it and adds no duplicate.
    auto at_grid = resample_profile(rho, v, 2.0);
    CHECK(at_grid && at_grid->first == (std::vector<double>{0.0, 1.0, 2.0}) &&
          at_grid->second == (std::vector<double>{10.0, 20.0, 40.0}));
    // A cut beyond the last radius appends it as a fifth point, carrying the clamped outer value
    // 80.
    auto beyond = resample_profile(rho, v, 5.0);
    CHECK(beyond && beyond->first.size() == 5 && beyond->first.back() == 5.0 &&
          beyond->second.back() == 80.0);
    // A cut inside the first gap keeps the axis and appends 0.25, interpolated as 10 + 0.25·(20 −
    // 10) = 12.5.
    auto first_gap = resample_profile(rho, v, 0.25);
    CHECK(first_gap && first_gap->first == (std::vector<double>{0.0, 0.25}) &&
          first_gap->second.back() == 12.5);
    // A NaN cut fails every comparison, so it is refused with the same wording as a negative cut.
    auto below = resample_profile(rho, v, -0.5);
    CHECK(!below && error_text(below.error()) == "rho_grid must contain points below R_s");
    auto nan_x = resample_profile(rho, v, kNaN);
    CHECK(!nan_x && error_text(nan_x.error()) == "rho_grid must contain points below R_s");
    auto mismatch = resample_profile(rho, std::vector<double>{1.0}, 1.0);
    CHECK(!mismatch && error_text(mismatch.error()) ==
                           "rho and value profiles must have matching non-empty lengths");
    // Empty profiles are refused; only the failure is checked, not its wording.
    auto empty = resample_profile(std::vector<double>{}, std::vector<double>{}, 1.0);
    CHECK(!empty);
}

void gradient_and_integrals() {
    // The three-point stencils are exact for a parabola on any grid, ends included.
    const std::vector<double> x = {0.0, 0.1, 0.35, 0.4, 1.0, 1.7};
    std::vector<double> y;
    for (double xi : x) y.push_back(xi * xi);
    // For y = x², the expected derivative is 2x. On this uneven grid, any error beyond rounding
    // would exceed 1e-12.
    const std::vector<double> d = nonuniform_gradient(x, y);
    for (std::size_t i = 0; i < x.size(); ++i) CHECK(std::fabs(d[i] - 2.0 * x[i]) < 1e-12);
    // Below three points (no caller does so): zeros, no read beyond the ends.
    CHECK(nonuniform_gradient(std::vector<double>{0.0, 1.0}, std::vector<double>{1.0, 2.0}) ==
          (std::vector<double>{0.0, 0.0}));
    // A value profile shorter than the grid still yields zeros of the grid's length.
    CHECK(nonuniform_gradient(x, std::vector<double>{1.0}) == std::vector<double>(x.size(), 0.0));

    // A single point spans no width, so its integral is 0; two points at height 1 over width 2
    // give 2.
    CHECK(trapezoid_integral(std::vector<double>{1.0}, std::vector<double>{5.0}) == 0.0);
    CHECK(trapezoid_integral(std::vector<double>{0.0, 2.0}, std::vector<double>{1.0, 1.0}) == 2.0);
    // An empty sum must come out as +0, while the empty scaled sum of squares below must keep the
    // sign bit set.
    CHECK(!std::signbit(trapezoid_integral(std::vector<double>{}, std::vector<double>{})));

    // The NaN is passed over, and |−3| beats 2.
    CHECK(max_abs(std::vector<double>{kNaN, -3.0, 2.0}) == 3.0);
    CHECK(max_abs(std::vector<double>{}) == 0.0);
    CHECK(std::signbit(scaled_sum_of_squares(std::vector<double>{}, 2.0)));
    // The squares 4 and 16 sum to 20, which the scale 2 brings to 5.
    CHECK(scaled_sum_of_squares(std::vector<double>{2.0, -4.0}, 2.0) == 5.0);
    // Ties keep the first maximum, index 1 rather than 2. An all-NaN or empty input gives 0, and a
    // NaN never outranks a number.
    CHECK(argmax_index(std::vector<double>{1.0, 5.0, 5.0, 2.0}) == 1);
    CHECK(argmax_index(std::vector<double>{kNaN, kNaN}) == 0);
    CHECK(argmax_index(std::vector<double>{kNaN, 1.0}) == 1);
    CHECK(argmax_index(std::vector<double>{}) == 0);

    // Uniform |B_z|: s = R_s e B / (2 sqrt(2 m_i T_i e)), the integrand linear in r.
    const std::vector<double> rho = {0.0, 0.2, 0.45, 0.7, 1.0};
    // A constant negative field: the expected s uses its magnitude 0.8.
    const std::vector<double> b(rho.size(), -0.8);
    auto s = compute_s_parameter(rho, b, 0.5, 100.0);
    const double want = 0.5 * kElementaryChargeC * 0.8 /
                        (2.0 * std::sqrt(2.0 * kIonMassKg * 100.0 * kElementaryChargeC));
    // The tolerance is relative to the expected value, 1e-12 of it.
    CHECK(s && std::fabs(*s - want) < 1e-12 * want);
    CHECK(error_text(compute_s_parameter(rho, b, 0.0, 1.0).error()) == "R_s must be positive");
    // A NaN temperature fails the positivity test rather than passing through.
    CHECK(error_text(compute_s_parameter(rho, b, 0.5, kNaN).error()) == "T_i_eV must be positive");
    CHECK(error_text(compute_s_parameter(rho, std::vector<double>{1.0}, 0.5, 1.0).error()) ==
          "rho and B_z profiles must have matching lengths");
}

void element_wise_maps() {
    const std::vector<double> a = {1.0, -2.0, 3.0};
    const std::vector<double> b = {0.5, 4.0};  // shorter: the maps run over the common length
    CHECK(elementwise_product(a, b) == (std::vector<double>{0.5, -8.0}));
    CHECK(elementwise_difference(a, b) == (std::vector<double>{0.5, -6.0}));
    // Each entry is 2·r·π times the second vector's value; the pairs are (1, 0.5) and (−2, 4).
    CHECK(cylindrical_integrand(a, b) ==
          (std::vector<double>{((1.0 * 2.0) * kPi) * 0.5, ((-2.0 * 2.0) * kPi) * 4.0}));
    // With ω = 3, each entry is r·ω²·value: 1·9·0.5 = 4.5 and −2·9·4 = −72.
    CHECK(centrifugal_source(a, b, 3.0) ==
          (std::vector<double>{((1.0 * 3.0) * 3.0) * 0.5, ((-2.0 * 3.0) * 3.0) * 4.0}));
    // The middle field −2 squares to 4, so the pressure is 10 − 4/(2μ0).
    CHECK(thermal_pressure_from_balance(a, 10.0)[1] == 10.0 - 4.0 / kTwoMu0);
    CHECK(ion_mass_density(a)[2] == 3.0 * kIonMassKg);
    const double w = 2.0;  // p, B, r, rho_m, omega = 1, 2, 3, 4, 2
    // Kinetic term (ωr)² = 36 times ρ_m/2 = 2 gives 72. Added to this are B²/(2μ0) and 1.5·p; the
    // sum is then weighted by 2π and by r = 3.
    const double want =
        3.0 * ((((w * 3.0) * (w * 3.0)) * (4.0 * 0.5) + ((2.0 * 2.0) / kTwoMu0 + 1.5)) * 2.0 * kPi);
    CHECK(energy_density_integrand(std::vector<double>{1.0}, std::vector<double>{2.0},
                                   std::vector<double>{3.0}, std::vector<double>{4.0},
                                   w)[0] == want);
}

// Fixed plasma inputs shared by the solver tests; theta_dot keeps its default.
FrcInputs base_inputs() {
    FrcInputs in;
    in.n0 = 1e19;
    in.t_i_ev = 100.0;
    in.t_e_ev = 50.0;
    in.r_s = 0.5;
    in.b_ext = 1.0;
    in.delta = 0.05;
    return in;
}

// Evenly spaced points from 0 to 1 inclusive; n must be at least 2 for the step 1/(n − 1).
std::vector<double> uniform_grid(std::size_t n) {
    std::vector<double> rho(n);
    for (std::size_t i = 0; i < n; ++i)
        rho[i] = static_cast<double>(i) / static_cast<double>(n - 1);
    return rho;
}

// With 21 points the step is 0.05, so index 10 sits at 0.5, where the checks expect the field zero
// and the separatrix.
void solver_signed_zeros_and_labels() {
    const std::vector<double> rho = uniform_grid(21);
    FrcInputs in = base_inputs();
    auto eq = solve_frc_equilibrium(in, rho, 1e-10);
    CHECK(eq.has_value());
    if (!eq) return;
    CHECK(eq->psi[0] == 0.0 && std::signbit(eq->psi[0]));  // -0 for B_ext > 0
    CHECK(eq->B_z[10] == 0.0 && eq->R_null == 0.5 && eq->separatrix_index == 10);
    // Without rotation the residual is exactly zero and no rotation reference is named.
    CHECK(eq->residual == 0.0 && eq->model == kNoRotationModel && eq->rotation_reference.empty());
    // Reversing the external field flips psi's axis value to +0.
    in.b_ext = -1.0;
    in.theta_dot = -0.0;  // a zero: still the no-rotation labels
    auto mirrored = solve_frc_equilibrium(in, rho, 1e-10);
    CHECK(mirrored && !std::signbit(mirrored->psi[0]) && mirrored->model == kNoRotationModel);
    in.theta_dot = 1e-12;  // not zero, yet below the tolerance: rotating labels, no weighting
    auto slow = solve_frc_equilibrium(in, rho, 1e-10);
    // The pressure must match the non-rotating solve bit for bit.
    CHECK(slow && slow->model == kRotatingModel && slow->p == mirrored->p);
}

void diagnostics_refuse_inconsistent_profiles() {
    SheetProfiles sheet;
    sheet.rho = uniform_grid(6);
    for (auto* v : {&sheet.psi, &sheet.B_z, &sheet.J_theta, &sheet.p, &sheet.dBz_dr_analytic})
        v->assign(6, 1.0);
    // One profile one point short of the grid is enough for a refusal.
    sheet.p.resize(5);
    auto short_p = solve_rotating_rigid_rotor(base_inputs(), sheet, 1e-10, 0.0, 0.05);
    CHECK(!short_p && error_text(short_p.error()) ==
                          "rho and value profiles must have matching non-empty lengths");
    SheetProfiles tiny;
    tiny.rho = {0.0, 1.0};
    // The profiles here are all empty, yet the refusal names the point count. The grid size is
    // therefore judged before profile lengths.
    auto few = solve_rotating_rigid_rotor(base_inputs(), tiny, 1e-10, 0.0, 0.05);
    CHECK(!few && error_text(few.error()) == "rho_grid must contain at least four points");
}

// An Interrupt whose check says stop at its first question.
bool always_stop(void*) { return true; }

void stops_when_asked() {
    // A grid large enough that the solve has many chances to ask the interrupt.
    const std::vector<double> rho = uniform_grid(50000);
    Interrupt stop(&always_stop, nullptr, 1);
    auto eq = solve_frc_equilibrium(base_inputs(), rho, 1e-10, stop);
    // The stop surfaces as an Interrupted error, not as a partial equilibrium.
    CHECK(!eq && eq.error().is<Interrupted>());
    // Without a request the same solve completes.
    CHECK(solve_frc_equilibrium(base_inputs(), rho, 1e-10).has_value());
}

}  // namespace

// The record's profiles are those the solve charges: the count of its profile fields, and a solve
// holds the profiles beside the caller's grid and nothing else.
void solve_charges_its_profiles() {
    // Counts the vector<double> fields of a default equilibrium. Adding a profile field without
    // updating kProfileCount then fails here.
    std::uint64_t profiles = 0;
    visit_fields(FrcEquilibrium{}, [&profiles](std::string_view, auto&& value) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::vector<double>>)
            ++profiles;
    });
    CHECK(profiles == kProfileCount);

    const std::vector<double> rho = uniform_grid(1001);
    {
        // The budget's scope brackets the solve, so charged_bytes reads what this one call
        // charged.
        const CallBudget call;
        auto eq = solve_frc_equilibrium(base_inputs(), rho, 1e-10);
        CHECK(eq.has_value());
        // The caller's grid is not charged: the record's full size less rho's doubles.
        CHECK(charged_bytes() == equilibrium_bytes(rho.size()) - bytes_of<double>(rho.size()));
    }
    // A grid of 2^62 points overflows the byte count, which saturates at the largest uint64 rather
    // than wrapping.
    CHECK(equilibrium_bytes(std::uint64_t{1} << 62) == std::numeric_limits<std::uint64_t>::max());
    // The refusal names the grid's point count.
    CHECK_TEXT(equilibrium_refusal(15), "an FRC equilibrium on a grid of 15 points cannot be "
                                        "held in memory");
}

int main() {
    interpolation_and_cut();
    gradient_and_integrals();
    element_wise_maps();
    solver_signed_zeros_and_labels();
    diagnostics_refuse_inconsistent_profiles();
    stops_when_asked();
    solve_charges_its_profiles();
    // The finish call's result becomes the process exit status.
    return rozude_test::finish("test_frc");
}
