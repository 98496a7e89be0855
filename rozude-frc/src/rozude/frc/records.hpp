// The records of the FRC equilibrium: the inputs of one solve, its error and its 77-field result,
// with the walk over the result's fields in the order the Python dict carries them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/memory.hpp"

namespace rozude::frc {

// What one solve is asked: a rigid-rotor current sheet of width `delta` (the ion gyro-radius in
// the external field when absent) at the separatrix radius `r_s`, in an external field `b_ext`.
struct FrcInputs {
    double n0 = 0.0;              // central density [m^-3]
    double t_i_ev = 0.0;          // ion temperature [eV]
    double t_e_ev = 0.0;          // electron temperature [eV]
    double theta_dot = 0.0;       // rigid rotation rate [rad/s], signed
    double r_s = 0.0;             // separatrix radius R_s [m], where B_z changes sign
    double b_ext = 0.0;           // external axial field [T], signed
    std::optional<double> delta;  // current-sheet width [m]
};

// An FRC failure is one fixed text, raised unchanged (no prefix): carried by the RozudeError
// variant whose message is its own text.
inline Unexpected<RozudeError> frc_error(const char* text) { return argument_refused(text); }

// The labels of the two closures and the reference of the rotating one.
inline constexpr std::string_view kNoRotationModel = "steinhauer_2011_no_rotation_analytical";
inline constexpr std::string_view kRotatingModel = "rostoker_qerushi_2002_rotating_rigid_rotor";
inline constexpr std::string_view kRotatingClosureReference =
    "Rostoker & Qerushi 2002; US 6,664,740 B2 rigid-rotor density closure n_j = n_j(0) "
    "exp[(m_j omega_j^2 r^2/2 - e_j phi + e_j omega_j psi)/T_j]";

// The equilibrium holds 17 profiles of one value per grid point, the grid among them.
inline constexpr std::uint64_t kProfileCount = 17;

// Bytes of the profiles of an equilibrium on a grid of `points`: what a solve holds at its peak
// (the largest value when that overflows).
inline std::uint64_t equilibrium_bytes(std::uint64_t points) {
    return bytes_of<std::array<double, kProfileCount>>(points);
}

// The refusal of a grid whose equilibrium cannot be held.
inline std::string equilibrium_refusal(std::uint64_t points) {
    return "an FRC equilibrium on a grid of " + std::to_string(points) +
           " points cannot be held in memory";
}

// The equilibrium with its diagnostics. Profiles have one value per grid point; the field names
// are the keys of the Python result.
struct FrcEquilibrium {
    std::vector<double> rho;
    std::vector<double> psi;
    std::vector<double> psi_normalized;
    std::vector<double> B_z;
    std::vector<double> B_theta;
    std::vector<double> J_theta;
    std::vector<double> p;
    std::vector<double> density_m3;
    std::vector<double> beta;
    double R_null = 0.0;
    double target_separatrix_radius_m = 0.0;
    double separatrix_radius_error_m = 0.0;
    std::uint64_t separatrix_index = 0;
    bool field_reversal_passed = false;
    double s_parameter = 0.0;
    double energy_J = 0.0;
    bool converged = true;
    double residual = 0.0;
    double delta = 0.0;
    double psi_axis_Wb = 0.0;
    double psi_separatrix_Wb = 0.0;
    double psi_normalized_axis_error = 0.0;
    double psi_normalized_separatrix = 0.0;
    double psi_normalized_separatrix_error = 0.0;
    double psi_normalized_residual_linf = 0.0;
    bool psi_normalized_monotonic_passed = false;
    bool psi_normalized_bounds_passed = false;
    double pressure_balance_ratio = 0.0;
    std::vector<double> pressure_balance_residual;
    double pressure_balance_residual_linf = 0.0;
    double pressure_balance_residual_l2 = 0.0;
    std::vector<double> pressure_gradient_analytic_Pa_m;
    std::vector<double> pressure_gradient_residual;
    double pressure_gradient_residual_linf = 0.0;
    double pressure_gradient_residual_l2 = 0.0;
    double peak_pressure_pa = 0.0;
    double density_peak_m3 = 0.0;
    double input_density_m3 = 0.0;
    double central_density_residual_m3 = 0.0;
    double central_density_relative_error = 0.0;
    double beta_peak = 0.0;
    double beta_separatrix_average = 0.0;
    double particle_line_density_m1 = 0.0;
    double separatrix_pressure_energy_J_m = 0.0;
    double separatrix_magnetic_deficit_energy_J_m = 0.0;
    double separatrix_energy_closure_relative_error = 0.0;
    double input_thermal_pressure_pa = 0.0;
    double thermal_pressure_ratio = 0.0;
    std::vector<double> flux_derivative_residual;
    double flux_derivative_residual_linf = 0.0;
    double flux_derivative_residual_l2 = 0.0;
    std::vector<double> ampere_residual;
    double ampere_residual_linf = 0.0;
    double ampere_residual_l2 = 0.0;
    double peak_j_theta_A_m2 = 0.0;
    double separatrix_bz_gradient_T_m = 0.0;
    double separatrix_expected_bz_gradient_T_m = 0.0;
    double separatrix_gradient_relative_error = 0.0;
    double separatrix_current_density_A_m2 = 0.0;
    double separatrix_expected_current_density_A_m2 = 0.0;
    double separatrix_current_density_relative_error = 0.0;
    double sheet_current_integral_A_m = 0.0;
    double expected_sheet_current_integral_A_m = 0.0;
    double sheet_current_integral_relative_error = 0.0;
    std::vector<double> force_balance_residual;
    double force_balance_residual_linf = 0.0;
    double force_balance_residual_l2 = 0.0;
    std::string_view model;
    double theta_dot = 0.0;
    std::string_view rotation_reference;
    std::vector<double> centrifugal_source_Pa_m;
    std::vector<double> rotation_force_balance_residual;
    double rotation_force_balance_residual_linf = 0.0;
    double rotation_force_balance_residual_l2 = 0.0;
    double rotation_mach_number = 0.0;
    double rotation_pressure_peak_radius_m = 0.0;
    double pressure_clipped_fraction = 0.0;
};

// Hands every field to `visit(key, value)` in the record's order, moving the profiles out.
template <class Visit>
void visit_fields(FrcEquilibrium&& eq, Visit&& visit) {
#define ROZUDE_FRC_FIELD(name) visit(std::string_view(#name), std::move(eq.name))
    ROZUDE_FRC_FIELD(rho);
    ROZUDE_FRC_FIELD(psi);
    ROZUDE_FRC_FIELD(psi_normalized);
    ROZUDE_FRC_FIELD(B_z);
    ROZUDE_FRC_FIELD(B_theta);
    ROZUDE_FRC_FIELD(J_theta);
    ROZUDE_FRC_FIELD(p);
    ROZUDE_FRC_FIELD(density_m3);
    ROZUDE_FRC_FIELD(beta);
    ROZUDE_FRC_FIELD(R_null);
    ROZUDE_FRC_FIELD(target_separatrix_radius_m);
    ROZUDE_FRC_FIELD(separatrix_radius_error_m);
    ROZUDE_FRC_FIELD(separatrix_index);
    ROZUDE_FRC_FIELD(field_reversal_passed);
    ROZUDE_FRC_FIELD(s_parameter);
    ROZUDE_FRC_FIELD(energy_J);
    ROZUDE_FRC_FIELD(converged);
    ROZUDE_FRC_FIELD(residual);
    ROZUDE_FRC_FIELD(delta);
    ROZUDE_FRC_FIELD(psi_axis_Wb);
    ROZUDE_FRC_FIELD(psi_separatrix_Wb);
    ROZUDE_FRC_FIELD(psi_normalized_axis_error);
    ROZUDE_FRC_FIELD(psi_normalized_separatrix);
    ROZUDE_FRC_FIELD(psi_normalized_separatrix_error);
    ROZUDE_FRC_FIELD(psi_normalized_residual_linf);
    ROZUDE_FRC_FIELD(psi_normalized_monotonic_passed);
    ROZUDE_FRC_FIELD(psi_normalized_bounds_passed);
    ROZUDE_FRC_FIELD(pressure_balance_ratio);
    ROZUDE_FRC_FIELD(pressure_balance_residual);
    ROZUDE_FRC_FIELD(pressure_balance_residual_linf);
    ROZUDE_FRC_FIELD(pressure_balance_residual_l2);
    ROZUDE_FRC_FIELD(pressure_gradient_analytic_Pa_m);
    ROZUDE_FRC_FIELD(pressure_gradient_residual);
    ROZUDE_FRC_FIELD(pressure_gradient_residual_linf);
    ROZUDE_FRC_FIELD(pressure_gradient_residual_l2);
    ROZUDE_FRC_FIELD(peak_pressure_pa);
    ROZUDE_FRC_FIELD(density_peak_m3);
    ROZUDE_FRC_FIELD(input_density_m3);
    ROZUDE_FRC_FIELD(central_density_residual_m3);
    ROZUDE_FRC_FIELD(central_density_relative_error);
    ROZUDE_FRC_FIELD(beta_peak);
    ROZUDE_FRC_FIELD(beta_separatrix_average);
    ROZUDE_FRC_FIELD(particle_line_density_m1);
    ROZUDE_FRC_FIELD(separatrix_pressure_energy_J_m);
    ROZUDE_FRC_FIELD(separatrix_magnetic_deficit_energy_J_m);
    ROZUDE_FRC_FIELD(separatrix_energy_closure_relative_error);
    ROZUDE_FRC_FIELD(input_thermal_pressure_pa);
    ROZUDE_FRC_FIELD(thermal_pressure_ratio);
    ROZUDE_FRC_FIELD(flux_derivative_residual);
    ROZUDE_FRC_FIELD(flux_derivative_residual_linf);
    ROZUDE_FRC_FIELD(flux_derivative_residual_l2);
    ROZUDE_FRC_FIELD(ampere_residual);
    ROZUDE_FRC_FIELD(ampere_residual_linf);
    ROZUDE_FRC_FIELD(ampere_residual_l2);
    ROZUDE_FRC_FIELD(peak_j_theta_A_m2);
    ROZUDE_FRC_FIELD(separatrix_bz_gradient_T_m);
    ROZUDE_FRC_FIELD(separatrix_expected_bz_gradient_T_m);
    ROZUDE_FRC_FIELD(separatrix_gradient_relative_error);
    ROZUDE_FRC_FIELD(separatrix_current_density_A_m2);
    ROZUDE_FRC_FIELD(separatrix_expected_current_density_A_m2);
    ROZUDE_FRC_FIELD(separatrix_current_density_relative_error);
    ROZUDE_FRC_FIELD(sheet_current_integral_A_m);
    ROZUDE_FRC_FIELD(expected_sheet_current_integral_A_m);
    ROZUDE_FRC_FIELD(sheet_current_integral_relative_error);
    ROZUDE_FRC_FIELD(force_balance_residual);
    ROZUDE_FRC_FIELD(force_balance_residual_linf);
    ROZUDE_FRC_FIELD(force_balance_residual_l2);
    ROZUDE_FRC_FIELD(model);
    ROZUDE_FRC_FIELD(theta_dot);
    ROZUDE_FRC_FIELD(rotation_reference);
    ROZUDE_FRC_FIELD(centrifugal_source_Pa_m);
    ROZUDE_FRC_FIELD(rotation_force_balance_residual);
    ROZUDE_FRC_FIELD(rotation_force_balance_residual_linf);
    ROZUDE_FRC_FIELD(rotation_force_balance_residual_l2);
    ROZUDE_FRC_FIELD(rotation_mach_number);
    ROZUDE_FRC_FIELD(rotation_pressure_peak_radius_m);
    ROZUDE_FRC_FIELD(pressure_clipped_fraction);
#undef ROZUDE_FRC_FIELD
}

}  // namespace rozude::frc
