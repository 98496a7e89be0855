// Native checks of the equilibrium kernels: coil vacuum flux against an independent Green's
// function, x-point and field, source updates and blend, and the state left by each solve exit.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "budget.hpp"
#include "check.hpp"
#include "heap_peak.hpp"
#include "rozude/base/grid_checks.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/core/equilibrium/current_blend.hpp"
#include "rozude/core/equilibrium/jacobi_sweep.hpp"
#include "rozude/core/equilibrium/kernel_sor.hpp"
#include "rozude/core/equilibrium/multigrid_step.hpp"
#include "rozude/core/equilibrium/plain_step.hpp"
#include "rozude/core/equilibrium/poloidal_field.hpp"
#include "rozude/core/equilibrium/solve.hpp"
#include "rozude/core/equilibrium/source_update.hpp"
#include "rozude/core/equilibrium/split_step.hpp"
#include "rozude/core/equilibrium/stencil_view.hpp"
#include "rozude/core/equilibrium/thermodynamics.hpp"
#include "rozude/core/equilibrium/vacuum_flux.hpp"
#include "rozude/core/equilibrium/x_point.hpp"
#include "rozude/core/profiles/pedestal.hpp"
#include "rozude/math/gradient.hpp"
#include "rozude/math/sor.hpp"

using namespace rozude;
using namespace rozude::core;

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double mu0 = 1.2566370614359173e-06;

template <class T>
std::string error_text(const rozude::Result<T>& result) {
    return result.has_value() ? std::string("<no error>") : result.error().message();
}

// Complete elliptic integrals by the arithmetic-geometric mean (independent of the polynomial
// approximations used by the kernel).
void elliptic_agm(double k2, double& big_k, double& big_e) {
    double a = 1.0;
    double b = std::sqrt(1.0 - k2);
    double c2_sum = k2 / 2.0;
    double power = 0.5;
    for (int n = 0; n < 40; ++n) {
        const double a_next = (a + b) / 2.0;
        const double c = (a - b) / 2.0;
        b = std::sqrt(a * b);
        a = a_next;
        power *= 2.0;
        c2_sum += power * c * c;
    }
    big_k = std::numbers::pi / (2.0 * a);
    big_e = big_k * (1.0 - c2_sum);
}

double green_reference(double r, double z, double r_c, double z_c) {
    const double k2 = 4.0 * r * r_c / ((r + r_c) * (r + r_c) + (z - z_c) * (z - z_c));
    double big_k = 0.0;
    double big_e = 0.0;
    elliptic_agm(k2, big_k, big_e);
    return mu0 / (2.0 * std::numbers::pi) * std::sqrt(r * r_c) *
           ((2.0 - k2) * big_k - 2.0 * big_e) / std::sqrt(k2);
}

void vacuum_flux_against_reference() {
    const Grid grid = build_grid(9, 11, 1.0, 3.0, -1.0, 1.5);
    const std::vector<CoilConfig> coils{{"a", 2.0, 0.5, 1.0e6}, {"b", 0.7, -2.0, -3.0e5}};
    const auto flux = compute_vacuum_flux(grid, coils, mu0);
    CHECK(flux.has_value());
    double worst = 0.0;
    for (std::size_t n = 0; n < grid.rr.size(); ++n) {
        const double r = grid.rr[n];
        const double z = grid.zz[n];
        double want = 0.0;
        for (const CoilConfig& c : coils) {
            const bool on_coil = std::fabs(r - c.r) < 1e-12 && std::fabs(z - c.z) < 1e-12;
            if (!on_coil) want += c.current * green_reference(r, z, c.r, c.z);
        }
        worst = std::max(worst, std::fabs((*flux)[n] - want) / (std::fabs(want) + 1e-3));
    }
    // Hastings' approximations are good to about 2e-8.
    CHECK(worst < 1e-6);

    // The coil at (2.0, 0.5) sits on node (6, 4): no self-flux there.
    const std::vector<CoilConfig> on_node{{"a", 2.0, 0.5, 1.0e6}};
    CHECK((*compute_vacuum_flux(grid, on_node, mu0))[6 * 9 + 4] == 0.0);

    // Equal and opposite coils cancel; the flux is linear in the current and in mu0.
    const std::vector<CoilConfig> pair{{"a", 2.2, 0.3, 5.0e5}, {"b", 2.2, 0.3, -5.0e5}};
    const auto cancelled = compute_vacuum_flux(grid, pair, mu0);
    CHECK(all_finite(*cancelled));
    bool zero = true;
    for (const double v : *cancelled) zero = zero && v == 0.0;
    CHECK(zero);
    const std::vector<CoilConfig> single{{"a", 2.2, 0.3, 5.0e5}};
    const std::vector<CoilConfig> doubled{{"a", 2.2, 0.3, 1.0e6}};
    const auto f1 = compute_vacuum_flux(grid, single, mu0);
    const auto f2 = compute_vacuum_flux(grid, doubled, mu0);
    const auto f3 = compute_vacuum_flux(grid, single, 2.0 * mu0);
    bool linear = true;
    for (std::size_t n = 0; n < f1->size(); ++n) {
        linear = linear && std::fabs((*f2)[n] - 2.0 * (*f1)[n]) <= 1e-15 * std::fabs((*f2)[n]) &&
                 std::fabs((*f3)[n] - 2.0 * (*f1)[n]) <= 1e-15 * std::fabs((*f3)[n]);
    }
    CHECK(linear);
    CHECK(compute_vacuum_flux(grid, {}, mu0).has_value());
}

// The kernel's Green's function of a filament with k² held within [1e-12, 1 - 1e-12], from
// Hastings' polynomials, its logarithm taken by the C library at run time.
double hastings_green(double r, double z, double r_c, double z_c, bool& clamped) {
    const double dz = z - z_c;
    const double sum_r = r_c + r;
    const double raw_k2 = ((r * 4.0) * r_c) / (sum_r * sum_r + dz * dz);
    const double k2 = std::min(std::max(raw_k2, 1e-12), 0.999999999999);
    clamped = clamped || k2 != raw_k2;
    volatile double hidden_m1 = 1.0 - k2;  // hidden from the compiler: log runs in the C library
    const double m1 = hidden_m1;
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
    const double k = p_k - log_m1 * q_k;
    const double e = (p_e + 1.0) - q_e * log_m1;
    return (((2.0 - k2) * k - 2.0 * e) / std::sqrt(k2)) *
           (std::sqrt(r * r_c) * (mu0 / 6.283185307179586));
}

// Nodes whose k² is clamped, at either bound (a node 1e-13 m from the axis, a coil 1e-7 m off a
// node), take the logarithm of a constant: the C library's value, bit for bit, whether the
// nodes are taken one by one (3 columns) or in lanes (9 columns).
void vacuum_flux_at_the_clamped_k2() {
    for (const std::uint64_t nr : {3, 9}) {
        const Grid grid = build_grid(nr, 3, 1e-13, 2.0, -1.0, 1.0);
        const CoilConfig coil{"a", grid.r[nr - 1] + 1e-7, 0.0, 1.0};
        const auto flux = compute_vacuum_flux(grid, std::vector<CoilConfig>{coil}, mu0);
        CHECK(flux.has_value());
        bool clamped_low = false;
        bool clamped_high = false;
        for (std::size_t n = 0; n < grid.rr.size(); ++n) {
            bool clamped = false;
            const double want = hastings_green(grid.rr[n], grid.zz[n], coil.r, coil.z, clamped);
            CHECK(std::bit_cast<std::uint64_t>((*flux)[n]) == std::bit_cast<std::uint64_t>(want));
            clamped_low = clamped_low || (clamped && grid.rr[n] < 1.0);
            clamped_high = clamped_high || (clamped && grid.rr[n] > 1.0);
        }
        CHECK(clamped_low && clamped_high);
    }
}

// A grid whose rows share one R axis and one Z each is taken row by row, rows of a coil pair
// placed symmetrically about Z = 0 taken from the mirror rows of the first coil of the pair: the
// same values and texts as node by node (which a grid whose R axis differs from its mesh, the
// axes being unused, gets).
void vacuum_flux_by_rows_matches_by_nodes() {
    struct Case {
        std::size_t nr;
        std::size_t nz;
        double r_min;
        std::vector<CoilConfig> coils;
    };
    const Case cases[] = {
        {17, 21, 1.0, {{"a", 0.6, 0.9, 3e6}, {"b", 0.6, -0.9, 3e6}, {"c", 2.2, 0.0, -1e6}}},
        {9,
         11,
         1.0,
         {{"on node", 2.0, 0.5, 1e6}, {"mirror", 2.0, -0.5, 2e6}, {"a", 2.0, 0.5, 1e6}}},
        {3, 2, 1.0, {{"a", 1.5, 0.2, 1e5}, {"b", 1.5, -0.2, 1e5}}},
        {13, 5, -1.0, {{"a", 1.0, 0.0, 1.0}, {"b", 1.0, 0.0, 1.0}}},
        {2, 7, 1.0, {}},
    };
    for (const Case& c : cases) {
        const Grid grid = build_grid(c.nr, c.nz, c.r_min, c.r_min + 2.0, -1.0, 1.0);
        Grid by_nodes = grid;
        by_nodes.r[0] = std::nextafter(by_nodes.r[0], -10.0);
        const auto rows = compute_vacuum_flux(grid, c.coils, mu0);
        const auto nodes = compute_vacuum_flux(by_nodes, c.coils, mu0);
        CHECK(rows.has_value() == nodes.has_value());
        CHECK_TEXT(error_text(rows), error_text(nodes));
        if (rows.has_value() && nodes.has_value()) CHECK(*rows == *nodes);
    }
}

// The rows a coil keeps for later coils of its radius are a shortcut: kept, or formed again where
// the call's budget cannot take them, they give the same bits, and nothing stays charged after the
// call. At most two coils keep rows at once, however many radii recur: the heap the flux takes
// stays within the flux itself, two coils' rows and a few rows of work. Radii 1.2, 1.6 and 2.0 are
// listed three times, mirrored about the symmetric Z axis and shifted, so that some rows are taken
// from earlier coils and others are not.
void vacuum_flux_kept_rows_are_only_a_shortcut() {
    // Meshes of megabytes: what the process touches or returns between two readings of it moves
    // the room by pages, far less than a coil's rows.
    const std::size_t nr = 400;
    const std::size_t nz = 401;
    const Grid grid = build_grid(nr, nz, 1.0, 2.5, -1.5, 1.5);
    std::vector<CoilConfig> coils;
    for (const double z : {0.4, -0.4, 0.9}) {
        for (const double r : {1.2, 1.6, 2.0}) coils.push_back({"", r, z, 1e5 * r});
    }
    Grid by_nodes = grid;
    by_nodes.r[0] = std::nextafter(by_nodes.r[0], -10.0);
    const std::vector<double> nodes = compute_vacuum_flux(by_nodes, coils, mu0).value();
    const auto same_bits = [&](const std::vector<double>& flux) {
        return flux.size() == nodes.size() &&
               std::memcmp(flux.data(), nodes.data(), nodes.size() * sizeof(double)) == 0;
    };
    const std::size_t mesh = nr * nz * sizeof(double);
    const std::size_t row_work = 16 * nr * sizeof(double) + 4096;  // columns, a row, the list
    std::size_t kept_peak = 0;
    {
        const CallBudget call;
        rozude_test::mark_heap();
        CHECK(same_bits(compute_vacuum_flux(grid, coils, mu0).value()));
        kept_peak = rozude_test::heap_count().peak - rozude_test::heap_count().marked;
        CHECK(charged_bytes() == 0);
    }
    // The flux, one coil's rows at least and two at most.
    CHECK(kept_peak >= 2 * mesh && kept_peak <= 3 * mesh + 2 * nz * 8 + row_work);
    {
        const CallBudget call;
        CHECK(rozude_test::leave_only(mesh / 2));
        const std::uint64_t charged = charged_bytes();
        rozude_test::mark_heap();
        CHECK(same_bits(compute_vacuum_flux(grid, coils, mu0).value()));
        const std::size_t peak = rozude_test::heap_count().peak - rozude_test::heap_count().marked;
        CHECK(peak <= mesh + row_work && charged_bytes() == charged);
    }
}

void vacuum_flux_refusals() {
    const Grid grid = build_grid(5, 5, 1.0, 2.0, -1.0, 1.0);
    const std::vector<CoilConfig> coil{{"a", 1.5, 0.1, 1.0}};
    CHECK_TEXT(error_text(compute_vacuum_flux(grid, coil, 0.0)),
               "Configuration error: vacuum permeability mu0 must be finite and > 0, got 0");
    CHECK_TEXT(error_text(compute_vacuum_flux(build_grid(0, 5, 1.0, 2.0, -1.0, 1.0), coil, mu0)),
               "Configuration error: vacuum field grid must have nz,nr >= 1");
    Grid bad_rr = grid;
    bad_rr.rr.pop_back();
    CHECK_TEXT(error_text(compute_vacuum_flux(bad_rr, coil, mu0)),
               "Configuration error: grid.rr shape mismatch: expected (5, 5), got (1, 24)");
    Grid bad_zz = grid;
    bad_zz.zz.resize(20);
    CHECK_TEXT(error_text(compute_vacuum_flux(bad_zz, coil, mu0)),
               "Configuration error: grid.zz shape mismatch: expected (5, 5), got (4, 5)");
    Grid nan_mesh = grid;
    nan_mesh.zz[7] = nan_value;
    const std::vector<CoilConfig> bad_coil{{"a", 0.0, 0.0, 1.0}};
    CHECK_TEXT(error_text(compute_vacuum_flux(nan_mesh, bad_coil, mu0)),
               "Configuration error: vacuum field grid coordinates must be finite");
    CHECK_TEXT(error_text(compute_vacuum_flux(grid, bad_coil, mu0)),
               "Configuration error: coil radius must be finite and > 0, got 0");
    const std::vector<CoilConfig> inf_current{
        {"a", 1.0, 0.0, std::numeric_limits<double>::infinity()}};
    CHECK_TEXT(error_text(compute_vacuum_flux(grid, inf_current, mu0)),
               "Configuration error: coil z/current must be finite");
    const Grid negative_r = build_grid(5, 5, -1.0, 1.0, -1.0, 1.0);
    CHECK_TEXT(error_text(compute_vacuum_flux(negative_r, coil, mu0)),
               "Configuration error: vacuum field coil flux contribution became non-finite");
    CHECK(compute_vacuum_flux(negative_r, {}, mu0).has_value());
}

void x_point_and_field() {
    // Z from -2 to 2 in steps of 0.5: only rows with Z < -1 (rows 0 and 1) are searched.
    const Grid grid = build_grid(5, 9, 1.0, 3.0, -2.0, 2.0);
    std::vector<double> psi(45);
    for (std::size_t i = 0; i < 9; ++i) {
        for (std::size_t j = 0; j < 5; ++j) {
            const double z = grid.z[i] + 1.0;
            const double r = grid.r[j] - 2.0;
            psi[i * 5 + j] = z * z + r * r;  // gradient vanishes at (2, -1), outside the region
        }
    }
    const auto x = find_x_point(psi, grid, -2.0);
    CHECK(x.has_value() && x->z == -1.5 && x->r == 2.0);
    // A grid starting at Z_min >= 0 has no node below Z_min / 2.
    CHECK_TEXT(error_text(find_x_point(psi, build_grid(5, 9, 1.0, 3.0, 0.0, 2.0), 0.0)),
               "Configuration error: x-point search region is empty for provided z_min threshold");
    CHECK_TEXT(error_text(find_x_point(psi, grid, nan_value)),
               "Configuration error: x-point z_min must be finite, got NaN");
    CHECK_TEXT(error_text(find_x_point(psi, build_grid(1, 9, 1.0, 3.0, -2.0, 2.0), -2.0)),
               "Configuration error: x-point grid requires nz,nr >= 2, got nz=9 nr=1");
    // A flat flux: every gradient is 0 and the first node wins.
    const std::vector<double> flat(45, 3.0);
    const auto first = find_x_point(flat, grid, -2.0);
    CHECK(first.has_value() && first->r == 1.0 && first->z == -2.0 && first->psi == 3.0);

    // psi = a Z: B_R = -a / R, B_Z = 0.
    std::vector<double> linear(45);
    for (std::size_t n = 0; n < 45; ++n) linear[n] = 0.75 * grid.zz[n];
    const auto field = compute_b_field(linear, grid);
    CHECK(field.has_value());
    bool exact = true;
    for (std::size_t n = 0; n < 45; ++n) {
        exact =
            exact && std::fabs(field->b_r[n] + 0.75 / grid.rr[n]) < 1e-14 && field->b_z[n] == 0.0;
    }
    CHECK(exact);
    const Grid axis_grid = build_grid(5, 9, 0.0, 2.0, -2.0, 2.0);
    CHECK_TEXT(error_text(compute_b_field(linear, axis_grid)),
               "Configuration error: b-field radius must be finite and > 0 at (0, 0), got 0");
}

// The field node by node from the gradient, R floored at 1e-6 in the factor, on shapes around
// a group of lanes and a first column at R = 1e-7; the first node whose field overflows is
// named.
void field_from_the_gradient() {
    for (const auto& shape : {std::array<std::size_t, 2>{9, 6}, {2, 2}, {3, 7}, {13, 4}}) {
        const std::size_t nr = shape[0];
        const std::size_t nz = shape[1];
        const Grid grid = build_grid(nr, nz, 1e-7, 2.0, -1.0, 1.0);
        std::vector<double> psi(nr * nz);
        for (std::size_t n = 0; n < psi.size(); ++n)
            psi[n] = std::sin(1.3 * static_cast<double>(n));
        const auto field = compute_b_field(psi, grid);
        CHECK(field.has_value());
        if (!field.has_value()) continue;
        const math::Gradient2D grad =
            math::gradient_2d(math::ConstField{psi.data(), nz, nr}, grid.dr, grid.dz);
        for (std::size_t n = 0; n < psi.size(); ++n) {
            const double q = 1.0 / std::max(grid.rr[n], 1e-6);
            CHECK(field->b_r[n] == (-q) * grad.d_dz[n] && field->b_z[n] == q * grad.d_dr[n]);
        }
        // A steep flux in row 1 overflows dpsi/dZ of the node below it, the first of the grid.
        std::vector<double> steep = psi;
        steep[nr + 1] = 1.7e308;
        steep[nr] = -1.7e308;
        CHECK_TEXT(error_text(compute_b_field(steep, grid)),
                   "Configuration error: b-field output became non-finite at (0, 0)");
    }
}

void source_update_texts_and_edges() {
    const Grid grid = build_grid(4, 3, 1.0, 2.5, -1.0, 1.0);
    std::vector<double> psi(12, 0.0);
    CHECK_TEXT(error_text(update_source(psi, grid, 0.0, 5e-10, mu0, 1.0)),
               "Configuration error: source update flux denominator must satisfy "
               "|psi_boundary-psi_axis| >= 0.000000001, got 0.0000000005");
    CHECK_TEXT(error_text(update_source(psi, grid, 5e-10, 0.0, mu0, 1.0)),
               "Configuration error: source update flux denominator must satisfy "
               "|psi_boundary-psi_axis| >= 0.000000001, got -0.0000000005");
    Grid flat = grid;
    flat.dz = 0.0;
    CHECK_TEXT(error_text(update_source(psi, flat, 1.0, 0.0, mu0, 1.0)),
               "Configuration error: source update requires finite non-zero grid spacing, "
               "got dr=0.5 dz=0");
    CHECK_TEXT(
        error_text(update_source(std::vector<double>(10), grid, 1.0, 0.0, mu0, 1.0)),
        "Configuration error: source update psi shape mismatch: expected (3, 4), got (1, 10)");
    CHECK_TEXT(error_text(update_source(psi, grid, 1.0, 0.0, 0.0, 1.0)),
               "Configuration error: source update requires finite mu0 > 0, got 0");

    // psi_norm = psi for axis 0, boundary 1: nodes with values 0 and 0.5 carry current, 1 not.
    psi = {0.0, 0.5, 1.0, 2.0, -0.5, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    const auto j = update_source(psi, grid, 0.0, 1.0, mu0, 2.0e6);
    CHECK(j.has_value());
    CHECK((*j)[0] > 0.0 && (*j)[1] > 0.0);
    double total = 0.0;
    for (std::size_t n = 0; n < 12; ++n) {
        if (n > 1) CHECK((*j)[n] == 0.0);
        total = total + (*j)[n];
    }
    CHECK(std::fabs((total * grid.dr) * grid.dz - 2.0e6) < 1e-6);
    const double a0 = 1.0 * 1.0;
    const double b0 = 1.0 / (1.0 * mu0);
    const double a1 = 0.5 * 1.5;
    const double b1 = (1.0 / (1.5 * mu0)) * 0.5;
    CHECK(std::fabs((*j)[0] / (*j)[1] - (a0 * 0.5 + b0 * 0.5) / (a1 * 0.5 + b1 * 0.5)) < 1e-12);

    // Zero target current: all zeros. No plasma node: all zeros, no error.
    const auto none = update_source(psi, grid, 0.0, 1.0, mu0, 0.0);
    const auto outside = update_source(std::vector<double>(12, 5.0), grid, 0.0, 1.0, mu0, 1.0);
    CHECK(none.has_value() && outside.has_value());
    for (std::size_t n = 0; n < 12; ++n) CHECK((*none)[n] == 0.0 && (*outside)[n] == 0.0);

    // A node with R <= 0 inside the plasma is named by (row, column).
    const Grid through_axis = build_grid(4, 3, -0.5, 1.0, -1.0, 1.0);
    CHECK_TEXT(
        error_text(update_source(psi, through_axis, 0.0, 1.0, mu0, 1.0)),
        "Configuration error: source update requires R > 0 inside plasma at (0, 0), got -0.5");
}

void pedestal_and_profile_source() {
    const PedestalParams params{0.9, 0.05, 2.0, 0.4};
    CHECK(std::fabs(pedestal_profile(0.9, params) - 1.0) < 1e-15);
    CHECK(std::fabs(pedestal_profile(0.0, params) - 2.4) < 1e-12);
    CHECK(std::fabs(pedestal_profile(1.5, params)) < 1e-9);
    CHECK_TEXT(error_text(check_pedestal_params({-0.5, 0.05, 1.0, 0.3}, "params_ff")),
               "Configuration error: params_ff.ped_top must be finite and > 0, got -0.5");
    CHECK_TEXT(error_text(check_pedestal_params({0.5, 0.0, 1.0, 0.3}, "initial_params_p")),
               "Configuration error: initial_params_p.ped_width must be finite and > 0, got 0");
    CHECK_TEXT(error_text(check_pedestal_params({0.5, 0.1, nan_value, 0.3}, "params_p")),
               "Configuration error: params_p.ped_height/core_alpha must be finite");
    const Grid grid = build_grid(4, 3, 1.0, 2.5, -1.0, 1.0);
    const std::vector<double> psi{0.0, 0.5, 1.0, 2.0, -0.5, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    CHECK_TEXT(error_text(update_source_from_profiles(psi, grid, 0.0, 1.0, mu0, 1.0, params,
                                                      {0.5, -1.0, 1.0, 0.0})),
               "Configuration error: params_ff.ped_width must be finite and > 0, got -1");
    const auto j = update_source_from_profiles(psi, grid, 0.0, 1.0, mu0, 1.0e6, params, params);
    CHECK(j.has_value() && (*j)[0] > 0.0 && (*j)[2] == 0.0);
    CHECK_TEXT(require_params_p().message(),
               "Configuration error: external profile mode requires params_p to be set");
}

void blend() {
    const Grid grid = build_grid(3, 2, 1.0, 2.0, 0.0, 1.0);
    const std::vector<double> fluid{1, 2, 3, 4, 5, 6};
    const std::vector<double> particle{6, 5, 4, 3, 2, 1};
    const auto only_fluid = blend_particle_current(fluid, particle, grid, 10.5, 0.0);
    CHECK(only_fluid.has_value());
    // Total current of the fluid map is 21 * 0.5 * 1 = 10.5: scale 1.
    CHECK(*only_fluid == fluid);
    const auto only_particle = blend_particle_current(fluid, particle, grid, 10.5, 1.0);
    CHECK(*only_particle == particle);
    const std::vector<double> zeros(6, 0.0);
    CHECK(*blend_particle_current(zeros, zeros, grid, 0.0, 0.5) == zeros);
    CHECK_TEXT(error_text(blend_particle_current(zeros, zeros, grid, 1.0, 0.5)),
               "Physics constraint violated: cannot renormalize blended current: "
               "|i_current| <= 0.000000001 while |i_target| > 0.000000001");
    CHECK_TEXT(error_text(blend_particle_current(fluid, particle, grid, 1.0, 1.5)),
               "Physics constraint violated: particle_coupling must be finite and in [0, 1]");
    CHECK_TEXT(error_text(blend_particle_current(fluid, std::vector<double>(5), grid, 1.0, 0.5)),
               "Physics constraint violated: Particle-current blend shape mismatch: expected "
               "(2, 3), fluid (2, 3), particle (1, 5)");
    Grid flat = build_grid(3, 2, 1.0, 1.2, 0.0, 0.0);
    flat.dr = 0.1;
    CHECK_TEXT(error_text(blend_particle_current(fluid, particle, flat, 1.0, 0.5)),
               "Physics constraint violated: particle current blend grid spacing must be finite "
               "and non-zero, got dr=0.1, dz=0");
    Grid negative = build_grid(3, 2, 1.2, 1.0, 0.0, 1.0);
    CHECK(validate_grid(negative, "x").has_value());
}

// Sweeps run in a wavefront, any number of them, give the loop of single sweeps.
void jacobi_sweeps_match_single_sweeps() {
    for (const auto& shape :
         {std::array<std::size_t, 2>{9, 7}, {3, 3}, {40, 5}, {2, 6}, {17, 17}}) {
        const std::size_t nz = shape[0];
        const std::size_t nr = shape[1];
        std::vector<double> start(nz * nr);
        std::vector<double> rhs(nz * nr);
        for (std::size_t n = 0; n < start.size(); ++n) {
            start[n] = std::sin(0.7 * static_cast<double>(n));
            rhs[n] = std::cos(0.3 * static_cast<double>(n)) * 40.0;
        }
        const JacobiSweeps sweeps(rhs, nz, nr, 0.125);
        for (const std::size_t count :
             {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{10}, std::size_t{23}}) {
            std::vector<double> loop = start;
            for (std::size_t k = 0; k < count; ++k) loop = jacobi_sweep(loop, rhs, nz, nr, 0.125);
            std::vector<double> psi = start;
            std::vector<double> other = start;
            sweeps.run(psi, other, count);
            CHECK(psi == loop);
        }
    }
}

void sweeps_on_thin_grids() {
    const Grid grid = build_grid(5, 2, 1.0, 2.0, 0.0, 1.0);
    std::vector<double> psi{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<double> rhs(10, 1.0);
    CHECK(jacobi_sweep(psi, rhs, 2, 5, 0.25) == psi);
    const std::vector<double> before = psi;
    kernel_sor_sweep(psi, rhs, grid, 1.5);
    CHECK(psi == before);
}

ReactorConfig small_config() {
    ReactorConfig config;
    config.grid_resolution = {17, 17};
    config.dimensions = {1.0, 2.7, -1.3, 1.3};
    config.physics.plasma_current_target = 2.0e6;
    config.physics.vacuum_permeability = mu0;
    config.coils = {{"a", 0.6, 0.9, 3.0e6},
                    {"b", 0.6, -0.9, 3.0e6},
                    {"c", 2.9, 1.6, -1.5e6},
                    {"d", 2.9, -1.6, -1.5e6}};
    config.solver = {2000, 1e-4, 1.0, 1.9};
    return config;
}

RozudeKernel kernel_of(const ReactorConfig& config) {
    return RozudeKernel(config, build_grid(config.grid_resolution[0], config.grid_resolution[1],
                                           config.dimensions.R_min, config.dimensions.R_max,
                                           config.dimensions.Z_min, config.dimensions.Z_max));
}

void solve_state_across_exits() {
    RozudeKernel kernel = kernel_of(small_config());
    CHECK_TEXT(error_text(calculate_thermodynamics(kernel, 1.0)),
               "Configuration error: ignition flux normalization denominator must be finite and "
               "non-zero");
    const auto first = solve_equilibrium(kernel);
    CHECK(first.has_value() && first->converged);
    const auto thermo = calculate_thermodynamics(kernel, 10.0);
    CHECK(thermo.has_value() && thermo->p_rozude_mw > 0.0 && thermo->t_peak_kev > 0.0);
    const std::vector<double> solved_psi = kernel.psi;
    const auto axis_before = kernel.magnetic_axis;

    // A failure before the vacuum flux changes nothing; thermodynamics still answers.
    kernel.config.physics.plasma_current_target = nan_value;
    CHECK_TEXT(error_text(solve_equilibrium(kernel)),
               "Physics constraint violated: physics.plasma_current_target must be finite");
    CHECK(kernel.psi == solved_psi);
    CHECK(calculate_thermodynamics(kernel, 10.0).has_value());

    // A failure inside the loop rewrites the flux: thermodynamics refuses until the next success.
    kernel.config.physics.plasma_current_target = 2.0e6;
    kernel.config.dimensions.Z_min = -1.0e9;  // no node lies below Z = -5e8
    CHECK_TEXT(error_text(solve_equilibrium(kernel)),
               "Configuration error: x-point search region is empty for provided z_min threshold");
    CHECK(kernel.psi != solved_psi);
    CHECK(kernel.magnetic_axis == axis_before);
    CHECK_TEXT(error_text(calculate_thermodynamics(kernel, 10.0)),
               "Configuration error: ignition requires a successful solve_equilibrium: the last "
               "solve failed after changing the flux");
    CHECK_TEXT(error_text(calculate_thermodynamics(kernel, -1.0)),
               "Configuration error: ignition p_aux_mw must be finite and >= 0");

    kernel.config.dimensions.Z_min = -1.3;
    const auto again = solve_equilibrium(kernel);
    CHECK(again.has_value() && again->iterations == first->iterations &&
          again->residual == first->residual);
    CHECK(kernel.psi == solved_psi);
    const auto thermo_again = calculate_thermodynamics(kernel, 10.0);
    CHECK(thermo_again.has_value() && thermo_again->p_rozude_mw == thermo->p_rozude_mw);
}

// A solve holds about eleven meshes beside its kernel's four: a grid whose meshes fit one by one,
// and even the kernel's four, may still not fit the solve's. It is refused before anything changes.
void solve_beyond_memory_is_refused() {
    RozudeKernel kernel = kernel_of(small_config());
    const std::vector<double> psi = kernel.psi;
    const bool normalised = flux_normalisation_current(kernel);
    const std::uint64_t side = static_cast<std::uint64_t>(
        std::sqrt(static_cast<double>(rozude::memory_bound_bytes()) / (8.0 * 8.0)));
    kernel.grid.nr = side;  // one mesh an eighth of memory
    kernel.grid.nz = side;
    bool refused = false;
    try {
        (void)solve_equilibrium(kernel);
    } catch (const rozude::AllocationFailure& failure) {
        refused = true;
        CHECK_TEXT(failure.what(), grid_refusal(side, side, solve_work_bytes(kernel)));
    }
    CHECK(refused && kernel.psi == psi && flux_normalisation_current(kernel) == normalised);
}

// What the kernel and its solve charge to their call against what they allocate. The constructor
// charges each of its arrays once: the configuration's coil records, the grid's axes and meshes,
// psi and j_phi (the configuration's text only while it is read). A solve charges what
// it allocates beside the kernel (heap_peak.hpp), with either inner solver, on square, short, tall
// and small grids, and again once the kernel holds a field. With a particle current (no Python
// call sets one) the plain step's row-major arrays take less than the charge, which covers them.
void charges_cover_what_is_allocated() {
    {
        const CallBudget call;
        const Result<RozudeKernel> loaded =
            RozudeKernel::from_config_path("examples/iter_like.json");
        CHECK(loaded.has_value() &&
              charged_bytes() ==
                  grid_bytes(loaded->grid.nr, loaded->grid.nz, kKernelMeshes) +
                      bytes_of<rozude::core::CoilConfig>(loaded->config.coils.capacity()));
    }
    const std::array<std::uint64_t, 2> shapes[] = {{65, 129},  {300, 300}, {400, 9},   {9, 400},
                                                   {1000, 17}, {5, 20000}, {20000, 5}, {7, 7}};
    for (const SolverMethod method : {SolverMethod::Sor, SolverMethod::Multigrid}) {
        for (const bool blended : {false, true}) {
            for (const auto& [nr, nz] : shapes) {
                ReactorConfig config = small_config();
                config.grid_resolution = {nr, nz};
                config.solver.max_iterations = 4;
                RozudeKernel kernel = kernel_of(config);
                kernel.solver_method = method;
                if (blended) {
                    kernel.particle_current = std::vector<double>(nr * nz, 1.0);
                    kernel.particle_coupling = 0.5;
                }
                for (int solve = 0; solve < 2; ++solve) {
                    const CallBudget call;
                    rozude_test::mark_heap();
                    CHECK(solve_equilibrium(kernel).has_value());
                    CHECK(blended ? rozude_test::charges_cover() : rozude_test::charges_match());
                }
            }
        }
    }
}

void divergence_restores_the_best_flux() {
    // The Gaussian start underflows far from Z = 0, so the flux starts and stays at zero; the
    // particle current then renormalises to +-1e300 and mu0 R times that overflows.
    ReactorConfig config;
    config.grid_resolution = {5, 5};
    config.dimensions = {1.0, 2.0, -41.0, -40.0};
    config.physics.vacuum_permeability = 1.0e10;
    config.solver = {10, 1e-300, 0.5, 1.5};
    const double dr = 0.25;
    const double dz = 0.25;
    const double near_cancel = 1.0e-6;
    config.physics.plasma_current_target = 1.0e300 * ((near_cancel * dr) * dz);
    for (const SolverMethod method : {SolverMethod::Sor, SolverMethod::Multigrid}) {
        RozudeKernel kernel = kernel_of(config);
        kernel.solver_method = method;
        std::vector<double> particle(25, 0.0);
        particle[12] = 1.0;
        particle[13] = -(1.0 - near_cancel);
        kernel.particle_current = particle;
        kernel.particle_coupling = 1.0;
        CHECK_TEXT(error_text(solve_equilibrium(kernel)),
                   "Solver diverged at iteration 0: NaN or Inf detected in solution");
        bool zero = true;
        for (const double v : kernel.psi) zero = zero && v == 0.0;
        CHECK(zero);
        CHECK(std::fabs(kernel.j_phi[12]) > 1e299 && kernel.j_phi[0] == 0.0);
        CHECK(!kernel.magnetic_axis.has_value());
    }
}

// The scaling that the solve leaves to its sweep gives update_source's outcome: the same
// scaled values, or the same error where a scaled value overflows.
void deferred_scaling_matches_update_source() {
    const Grid grid = build_grid(9, 9, 1.0, 2.0, -1.0, 1.0);
    std::vector<double> psi(81);
    for (std::size_t n = 0; n < psi.size(); ++n) {
        const double dr = grid.rr[n] - 1.5;
        psi[n] = 1.0 - (dr * dr + grid.zz[n] * grid.zz[n]);
    }
    const SourceUpdate update(grid, mu0, nullptr, nullptr);
    const GridField field = GridField::scan(psi, grid).value();
    bool overflowed = false;
    bool scaled = false;
    for (const double i_target :
         {0.0, 1.0e6, -3.0e7, 1.0e300, 1.0e306, 1.0e307, 5.0e307, 1.7e308}) {
        const auto reference = update_source(psi, grid, 1.0, 0.5, mu0, i_target);
        std::vector<double> j_phi;
        CurrentScaling scaling;
        const auto deferred = update.run(j_phi, field, 1.0, 0.5, i_target, nullptr, &scaling);
        CHECK(deferred.has_value() == reference.has_value());
        if (!reference.has_value()) {
            CHECK_TEXT(error_text(deferred), error_text(reference));
            overflowed = overflowed || error_text(reference) ==
                                           "Configuration error: source update output contains "
                                           "non-finite values";
            continue;
        }
        CHECK(scaling.active);
        for (double& v : j_phi) v = scaling.scaled_map ? v * scaling.scale : 0.0;
        CHECK(j_phi == *reference);
        scaled = scaled || scaling.scaled_map;
    }
    CHECK(overflowed && scaled);  // both outcomes were seen
}

// A hint changes how much of the x-point search runs, never its outcome: the first node of the
// smallest magnitude (also when another node ties with it and the hint names the later one),
// or the first node whose magnitude is not finite.
void x_point_hint_changes_nothing() {
    const Grid grid = build_grid(13, 11, 1.0, 3.0, -2.0, 2.0);
    const double z_min = -2.0;
    struct Flux {
        const char* name;
        double (*value)(double r, double z);
    };
    const Flux fluxes[] = {
        {"saddle",
         [](double r, double z) { return (r - 2.0) * (r - 2.0) - (z + 1.6) * (z + 1.6); }},
        // Equal gradient magnitudes at the mirror columns 4 and 8 of every row.
        {"tie", [](double r, double z) { return (r - 2.0) * (r - 2.0) * (r - 2.0) + z; }},
        {"flat", [](double, double) { return 3.0; }},
        {"overflow", [](double r, double z) { return r > 2.5 && z < -1.0 ? 1e300 * r : z; }},
    };
    const XPointRegion region = x_point_region(grid, z_min);
    Grid mixed = grid;
    for (std::size_t j = 0; j < 13; j += 2) mixed.zz[3 * 13 + j] = -1.5;  // a row partly inside
    const XPointRegion mixed_region = x_point_region(mixed, z_min);
    for (const Flux& f : fluxes) {
        std::vector<double> psi(grid.rr.size());
        for (std::size_t n = 0; n < psi.size(); ++n) psi[n] = f.value(grid.rr[n], grid.zz[n]);
        const math::SplitLayout layout(11, 13);
        math::AlignedValues split(layout.size());
        math::split_rows(psi.data(), layout, split.data());
        for (const Grid* g : {&grid, static_cast<const Grid*>(&mixed)}) {
            const XPointRegion& r = g == &grid ? region : mixed_region;
            const GridField field = GridField::scan(psi, *g).value();
            const auto plain = find_x_point(field, z_min, r);
            for (std::size_t i = 0; i < 11; ++i) {
                for (std::size_t j = 0; j < 13; ++j) {
                    const XPoint hint{0.0, 0.0, 0.0, i, j};
                    const auto hinted = find_x_point(field, z_min, r, &hint);
                    const auto by_colour = find_x_point(split.data(), layout, true, *g, z_min, r,
                                                        (i + j) % 2 == 0 ? &hint : nullptr);
                    for (const auto* got : {&hinted, &by_colour}) {
                        CHECK(got->has_value() == plain.has_value());
                        if (!plain.has_value()) {
                            CHECK_TEXT(error_text(*got), error_text(plain));
                        } else if (got->has_value()) {
                            CHECK((*got)->row == plain->row && (*got)->column == plain->column &&
                                  (*got)->psi == plain->psi);
                        }
                    }
                }
            }
        }
    }
}

// The linear source update of a flux stored by colour gives the row-major update's outcome:
// the same tests and texts (a failing node named by row and column), the same density after
// the scaling handed over, on odd and even row lengths down to one column.
void split_source_matches_row_major() {
    struct Case {
        std::size_t nr;
        std::size_t nz;
        double r_min;
        double i_target;
        double scale;  // of the flux
        double psi_axis;
        double psi_boundary;
    };
    const Case cases[] = {
        {17, 9, 1.0, 2.0e6, 1.0, 1.0, 0.2},  {16, 5, 1.0, -3.0e7, 1.0, 1.0, 0.2},
        {1, 4, 1.0, 1.0e6, 1.0, 1.0, 0.2},   {2, 3, 1.0, 1.0e6, 1.0, 1.0, 0.2},
        {23, 7, 1.0, 0.0, 1.0, 1.0, 0.2},    {9, 9, 1.0, 1.0e6, 1e300, 1.0, 0.2},
        {12, 6, -0.5, 1.0e6, 1.0, 1.0, 0.2}, {19, 8, 1.0, 1.7e308, 1.0, 1.0, 0.2},
        {18, 5, 1.0, 1.0e6, 1.0, 1.0, 1.0},  {25, 11, 1.0, 5.0e6, 1.0, -0.3, 0.9},
    };
    for (const Case& c : cases) {
        const Grid grid = build_grid(c.nr, c.nz, c.r_min, c.r_min + 1.5, -1.0, 1.0);
        std::vector<double> psi(grid.rr.size());
        for (std::size_t n = 0; n < psi.size(); ++n) {
            const double dr = grid.rr[n] - (c.r_min + 0.75);
            psi[n] = c.scale * (1.0 - (dr * dr + grid.zz[n] * grid.zz[n]));
        }
        const SourceUpdate update(grid, mu0, nullptr, nullptr);
        const GridField field = GridField::scan(psi, grid).value();
        std::vector<double> natural;
        CurrentScaling scaling;
        const auto reference =
            update.run(natural, field, c.psi_axis, c.psi_boundary, c.i_target, nullptr, &scaling);
        const math::SplitLayout layout(c.nz, c.nr);
        math::AlignedValues split(layout.size());
        math::split_rows(psi.data(), layout, split.data());
        math::AlignedValues density;
        const auto by_colour =
            update.run_split(density, split.data(), true, update.split_columns(layout), c.psi_axis,
                             c.psi_boundary, c.i_target);
        CHECK(by_colour.has_value() == reference.has_value());
        if (!reference.has_value()) {
            CHECK_TEXT(error_text(by_colour), error_text(reference));
            continue;
        }
        if (!by_colour.has_value()) continue;
        CHECK(by_colour->scaled_map == scaling.scaled_map && by_colour->scale == scaling.scale);
        std::vector<double> joined(psi.size());
        math::join_rows(density.data(), layout, joined.data());
        CHECK(joined == natural);
    }
}

// The Picard iteration with the kernel SOR sweep, written node by node on row-major arrays from
// the public operations: the solve keeps the same values in its own layout and passes.
struct PlainOutcome {
    std::vector<double> psi;
    std::vector<double> j_phi;
    std::uint64_t iterations = 0;
    double residual = 0.0;
    bool converged = false;
    double axis_r = 0.0;
    double axis_z = 0.0;
    double x_r = 0.0;
    double x_z = 0.0;
};

PlainOutcome plain_solve(const ReactorConfig& config, const Grid& grid) {
    const std::size_t nz = grid.nz;
    const std::size_t nr = grid.nr;
    const double i_target = config.physics.plasma_current_target;
    const std::vector<double> vacuum = compute_vacuum_flux(grid, config.coils, mu0).value();
    std::vector<double> psi = vacuum;
    std::vector<double> j_phi(psi.size());
    const double r_c = (config.dimensions.R_min + config.dimensions.R_max) * 0.5;
    double total = 0.0;
    for (std::size_t n = 0; n < psi.size(); ++n) {
        const double dr = grid.rr[n] - r_c;
        j_phi[n] = std::exp(-0.5 * (grid.zz[n] * grid.zz[n] + dr * dr));
        total = total + j_phi[n];
    }
    if ((total * grid.dr) * grid.dz > 0.0) {
        for (double& v : j_phi) v = v * (i_target / ((total * grid.dr) * grid.dz));
    }
    std::vector<double> rhs(psi.size());
    auto fill_rhs = [&] {
        for (std::size_t n = 0; n < psi.size(); ++n) rhs[n] = (grid.rr[n] * (-mu0)) * j_phi[n];
    };
    fill_rhs();
    for (int s = 0; s < 50; ++s) psi = jacobi_sweep(psi, rhs, nz, nr, grid.dr);

    PlainOutcome out;
    std::vector<double> best = psi;
    double best_residual = std::numeric_limits<double>::max();
    const double w = config.solver.relaxation_factor;
    for (std::uint64_t k = 0; k < config.solver.max_iterations; ++k) {
        std::size_t top = 0;
        double raw_axis = -std::numeric_limits<double>::infinity();
        for (std::size_t n = 0; n < psi.size(); ++n) {
            if (psi[n] > raw_axis) {
                raw_axis = psi[n];
                top = n;
            }
        }
        const XPoint x_point = find_x_point(psi, grid, config.dimensions.Z_min).value();
        const double psi_axis = std::fabs(raw_axis) < 1e-6 ? 1e-6 : raw_axis;
        const double psi_boundary =
            std::fabs(psi_axis - x_point.psi) < 0.1 ? 0.1 * psi_axis : x_point.psi;
        j_phi = update_source(psi, grid, psi_axis, psi_boundary, mu0, i_target).value();
        fill_rhs();
        std::vector<double> candidate = psi;
        kernel_sor_sweep(candidate, rhs, grid, config.solver.sor_omega);
        for (std::size_t j = 0; j < nr; ++j) {
            candidate[j] = vacuum[j];
            candidate[(nz - 1) * nr + j] = vacuum[(nz - 1) * nr + j];
        }
        for (std::size_t i = 0; i < nz; ++i) {
            candidate[i * nr] = vacuum[i * nr];
            candidate[i * nr + nr - 1] = vacuum[i * nr + nr - 1];
        }
        double change = 0.0;
        for (std::size_t n = 0; n < psi.size(); ++n) {
            change = change + std::fabs(candidate[n] - psi[n]);
            psi[n] = candidate[n] * w + psi[n] * (1.0 - w);
        }
        out.axis_r = grid.r[top % nr];
        out.axis_z = grid.z[top / nr];
        out.x_r = x_point.r;
        out.x_z = x_point.z;
        out.iterations = k + 1;
        out.residual = change / static_cast<double>(psi.size());
        if (best_residual > out.residual) {
            best = psi;
            best_residual = out.residual;
        }
        out.converged = config.solver.convergence_threshold > out.residual;
        if (out.converged) break;
    }
    out.psi = psi;
    out.j_phi = j_phi;
    return out;
}

void solve_matches_a_plain_iteration() {
    // Odd and even counts in both axes, rows shorter than one group of lanes, and an
    // under-relaxed iteration; each on the grid as built (the fused split step) and with one
    // radius a unit in the last place off in row 1, which leaves the mesh without a repeated
    // row and sends the solve through its plain step.
    const std::vector<std::array<std::size_t, 2>> shapes{
        {17, 17}, {12, 9}, {4, 3}, {3, 5}, {9, 16}, {33, 20}, {2, 7}, {8, 2}, {70, 6}, {5, 41}};
    for (const auto& shape : shapes) {
        for (const double w : {1.0, 0.37}) {
            for (const bool repeated_rows : {true, false}) {
                ReactorConfig config = small_config();
                config.grid_resolution = {shape[0], shape[1]};
                config.solver = {40, 1e-4, w, 1.7};
                RozudeKernel kernel = kernel_of(config);
                if (!repeated_rows) {
                    double& r = kernel.grid.rr[kernel.grid.nr + 1];
                    r = std::nextafter(r, 10.0);
                }
                CHECK((stencil_of(kernel.grid).rr_row_stride == 0) == repeated_rows);
                const PlainOutcome plain = plain_solve(config, kernel.grid);
                const auto solved = solve_equilibrium(kernel);
                CHECK(solved.has_value());
                if (!solved.has_value()) continue;
                CHECK(solved->iterations == plain.iterations &&
                      solved->residual == plain.residual && solved->converged == plain.converged);
                CHECK(solved->axis_r == plain.axis_r && solved->axis_z == plain.axis_z);
                CHECK(solved->x_point_r == plain.x_r && solved->x_point_z == plain.x_z);
                CHECK(kernel.psi == plain.psi);
                CHECK(kernel.j_phi == plain.j_phi);
            }
        }
    }
}

// The fused step of the solver method against the plain step it stands for, driven step by
// step from the same flux: x-points, outcomes, and after the best flux has been kept and (on a
// candidate that is not finite) taken back, the flux and density both leave in the kernel. The
// starting fluxes include ones whose candidates overflow to infinity and to NaN.
void fused_step_case(SolverMethod method, const std::array<std::size_t, 2>& shape, double w,
                     double size, bool mixed) {
    ReactorConfig config = small_config();
    config.grid_resolution = {shape[0], shape[1]};
    config.solver = {40, 1e-4, w, 1.7};
    RozudeKernel fused = kernel_of(config);
    RozudeKernel plain = kernel_of(config);
    fused.solver_method = method;
    plain.solver_method = method;
    const Grid& grid = fused.grid;
    const std::vector<double> vacuum = compute_vacuum_flux(grid, config.coils, mu0).value();
    for (RozudeKernel* kernel : {&fused, &plain}) {
        for (std::size_t n = 0; n < vacuum.size(); ++n) {
            const double dr = grid.rr[n] - 1.85;
            const double bump = 1.0 - (dr * dr + grid.zz[n] * grid.zz[n]);
            const double sign = mixed && (n * 7 + n / 3) % 5 < 2 ? -1.0 : 1.0;
            kernel->psi[n] = size == 1.0 ? vacuum[n] + bump : sign * size;
        }
    }
    const SourceUpdate sources(grid, mu0, nullptr, nullptr);
    const math::StencilGrid view = stencil_of(grid);
    GridField fused_psi = GridField::scan(fused.psi, grid).value();
    GridField plain_psi = GridField::scan(plain.psi, grid).value();
    std::unique_ptr<InnerStep> split;
    if (method == SolverMethod::Sor) {
        split = std::make_unique<SplitStep>(StepInputs{fused, fused_psi, vacuum, sources, view});
    } else {
        split =
            std::make_unique<MultigridStep>(StepInputs{fused, fused_psi, vacuum, sources, view});
    }
    PlainStep reference({plain, plain_psi, vacuum, sources, view});
    const XPointRegion region = x_point_region(grid, config.dimensions.Z_min);
    for (int k = 0; k < 4; ++k) {
        const auto x_split = split->x_point(config.dimensions.Z_min, region);
        const auto x_plain = reference.x_point(config.dimensions.Z_min, region);
        CHECK(x_split.has_value() == x_plain.has_value());
        CHECK_TEXT(error_text(x_split), error_text(x_plain));
        // Levels of the flux that the sources accept: the x-point's, else fixed.
        FluxLevels levels{1.0, 0.25};
        if (x_split.has_value() && x_plain.has_value()) {
            CHECK(x_split->psi == x_plain->psi && x_split->row == x_plain->row &&
                  x_split->column == x_plain->column);
            const double axis = *std::max_element(plain.psi.begin(), plain.psi.end());
            if (std::isfinite(axis) && std::fabs(axis - x_plain->psi) > 0.1) {
                levels = FluxLevels{axis, x_plain->psi};
            }
        }
        const auto fused_step = split->run(levels);
        const auto plain_step = reference.run(levels);
        CHECK(fused_step.has_value() == plain_step.has_value());
        CHECK_TEXT(error_text(fused_step), error_text(plain_step));
        if (!fused_step.has_value() || !plain_step.has_value()) break;
        CHECK(fused_step->candidate_finite == plain_step->candidate_finite);
        CHECK(fused_step->psi_finite == plain_step->psi_finite);
        const double a = fused_step->change;
        const double b = plain_step->change;
        CHECK(a == b || (std::isnan(a) && std::isnan(b)));
        CHECK(fused_step->axis.r == plain_step->axis.r && fused_step->axis.z == plain_step->axis.z);
        if (!plain_step->candidate_finite) {
            split->take_best();
            reference.take_best();
            break;
        }
        if (k == 1) {
            split->keep_best();
            reference.keep_best();
        }
    }
    split->finish();
    reference.finish();
    // NaN compares unequal to itself: compare the bits.
    CHECK(std::memcmp(fused.psi.data(), plain.psi.data(), plain.psi.size() * sizeof(double)) == 0);
    CHECK(std::memcmp(fused.j_phi.data(), plain.j_phi.data(),
                      plain.j_phi.size() * sizeof(double)) == 0);
    CHECK(fused_psi.finite() == plain_psi.finite());
}

// Both fused steps on odd and even shapes, under-relaxed too, from a smooth flux and from ones
// of huge values of one sign and of mixed signs.
void fused_steps_match_plain_step() {
    struct Start {
        double size;  // of the flux's values
        bool mixed;   // signs changing from node to node
    };
    const std::vector<std::array<std::size_t, 2>> shapes{{17, 17}, {2, 6},  {6, 2},  {3, 3},
                                                         {70, 7},  {7, 70}, {12, 9}, {33, 20}};
    for (const SolverMethod method : {SolverMethod::Sor, SolverMethod::Multigrid}) {
        for (const auto& shape : shapes) {
            for (const double w : {1.0, 0.37}) {
                for (const Start start :
                     {Start{1.0, false}, Start{1e307, false}, Start{1e307, true}}) {
                    fused_step_case(method, shape, w, start.size, start.mixed);
                }
            }
        }
    }
}

// A solve that fails in iteration k leaves psi and j_phi as a solve limited to k iterations
// ends with them, for either inner step: the split step's last density is scaled to the target
// current on the failing exit as on the successful one. A target current of 6e160 makes the
// flux gradient overflow after a few iterations (the x-point search's squared magnitudes).
void failure_after_steps_leaves_the_last_step_state() {
    for (const SolverMethod method : {SolverMethod::Sor, SolverMethod::Multigrid}) {
        ReactorConfig config = small_config();
        config.physics.plasma_current_target = 6.0e160;
        config.coils.resize(2);
        std::vector<double> psi;
        std::vector<double> j_phi;
        std::uint64_t failed_at = 0;
        for (std::uint64_t limit = 1; limit <= 20 && failed_at == 0; ++limit) {
            config.solver = {limit, 1e-300, 1.0, 1.9};
            RozudeKernel kernel = kernel_of(config);
            kernel.solver_method = method;
            const auto solved = solve_equilibrium(kernel);
            if (!solved.has_value()) {
                failed_at = limit - 1;
                const std::string want =
                    "Configuration error: x-point gradient magnitude became invalid at (";
                CHECK_TEXT(error_text(solved).substr(0, want.size()), want);
            }
            if (failed_at != 0) {
                CHECK(kernel.psi == psi);
                CHECK(kernel.j_phi == j_phi);
            }
            psi = kernel.psi;
            j_phi = kernel.j_phi;
        }
        CHECK(failed_at >= 1);
    }
}

// The per-column constants of the source update and the stencil view's single radius row
// exist together: both need the radius mesh to repeat its first row bit for bit.
void repeated_radius_rows() {
    const Grid grid = build_grid(5, 4, 1.0, 2.0, -1.0, 1.0);
    Grid negative_zero = build_grid(3, 2, 0.0, 2.0, -1.0, 1.0);
    negative_zero.rr[3] = -0.0;  // == 0.0, yet not the same bits
    Grid short_mesh = grid;
    short_mesh.rr.pop_back();
    Grid no_z_axis = grid;
    no_z_axis.z = std::vector<double>();
    struct Case {
        const Grid* grid;
        bool repeated;
    };
    for (const Case& c : {Case{&grid, true}, Case{&negative_zero, false}, Case{&short_mesh, false},
                          Case{&no_z_axis, true}}) {
        CHECK((stencil_of(*c.grid).rr_row_stride == 0) == c.repeated);
        CHECK(inverse_r_mu0_by_column(*c.grid, mu0).empty() == !c.repeated);
    }

    // A grid without its Z axis still sweeps: the toroidal sweep reads no Z coordinate.
    std::vector<double> swept(20);
    for (std::size_t n = 0; n < swept.size(); ++n) swept[n] = 0.1 * static_cast<double>(n * n);
    std::vector<double> without_axis = swept;
    const std::vector<double> before = swept;
    const std::vector<double> rhs(20, -2.0);
    kernel_sor_sweep(swept, rhs, grid, 1.5);
    kernel_sor_sweep(without_axis, rhs, no_z_axis, 1.5);
    CHECK(swept != before && without_axis == swept);
}

}  // namespace

int main() {
    vacuum_flux_against_reference();
    vacuum_flux_by_rows_matches_by_nodes();
    vacuum_flux_at_the_clamped_k2();
    vacuum_flux_refusals();
    vacuum_flux_kept_rows_are_only_a_shortcut();
    x_point_and_field();
    field_from_the_gradient();
    source_update_texts_and_edges();
    pedestal_and_profile_source();
    blend();
    jacobi_sweeps_match_single_sweeps();
    sweeps_on_thin_grids();
    solve_state_across_exits();
    solve_beyond_memory_is_refused();
    charges_cover_what_is_allocated();
    divergence_restores_the_best_flux();
    deferred_scaling_matches_update_source();
    x_point_hint_changes_nothing();
    split_source_matches_row_major();
    solve_matches_a_plain_iteration();
    fused_steps_match_plain_step();
    failure_after_steps_leaves_the_last_step_state();
    repeated_radius_rows();
    return rozude_test::finish("test_equilibrium");
}
