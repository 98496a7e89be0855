// Result records of the flight simulator: plasma state, one control step, one shot.
#pragma once

#include <cstdint>
#include <vector>

namespace rozude::control {

struct FlightState {
    double r = 0.0;      // radial position, m
    double z = 0.0;      // vertical position, m
    double ip_ma = 0.0;  // plasma current, MA
    double beta = 0.0;
    double heating_mw = 0.0;  // heating power, MW
};

struct StepMetrics {
    double r_error = 0.0;
    double z_error = 0.0;
    bool disrupted = false;
    double step_time_us = 0.0;
    double beta = 0.0;
    double heating_mw = 0.0;
    bool vessel_contact = false;
    bool pf_constraint_active = false;
    bool heating_constraint_active = false;
};

struct SimulationReport {
    std::uint64_t steps = 0;
    double duration_s = 0.0;
    double wall_time_ms = 0.0;
    double max_step_time_us = 0.0;
    double mean_abs_r_error = 0.0;
    double mean_abs_z_error = 0.0;
    double final_beta = 0.0;
    double final_heating_mw = 0.0;
    double max_beta = 0.0;
    double max_heating_mw = 0.0;
    std::uint64_t vessel_contact_events = 0;
    std::uint64_t pf_constraint_events = 0;
    std::uint64_t heating_constraint_events = 0;
    std::uint64_t retained_steps = 0;
    bool history_truncated = false;
    bool disrupted = false;
    std::vector<double> r_history;  // retained telemetry, chronological, at most 1,000,000
    std::vector<double> z_history;
    std::vector<double> ip_history;
};

}  // namespace rozude::control
