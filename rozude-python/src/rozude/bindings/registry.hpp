// The module's API, one declaration per class payload and module function, grouped by
// subsystem. module.cpp registers them in the fixed order of __all__.
#pragma once

#include "rozude/bind/python.hpp"

namespace rozude::bindings {

// Each returns the static method record of one module function.
const PyMethodDef& shafranov_bv_def();
const PyMethodDef& solve_coil_currents_def();
const PyMethodDef& measure_magnetics_def();
const PyMethodDef& multigrid_vcycle_def();
const PyMethodDef& vorn_dense_activations_def();
const PyMethodDef& vorn_marking_update_def();
const PyMethodDef& vorn_sample_firing_def();
const PyMethodDef& simulate_tearing_mode_def();
const PyMethodDef& rutherford_island_growth_def();
const PyMethodDef& py_seed_alpha_particles_def();
const PyMethodDef& py_advance_boris_def();
const PyMethodDef& py_get_heating_profile_def();
const PyMethodDef& py_particle_population_summary_def();
const PyMethodDef& py_evaluate_design_def();
const PyMethodDef& py_run_design_scan_def();
const PyMethodDef& py_kuramoto_step_def();
const PyMethodDef& py_kuramoto_run_def();
const PyMethodDef& py_pilt_tick_def();
const PyMethodDef& py_pilt_run_def();
const PyMethodDef& py_solve_frc_equilibrium_def();
const PyMethodDef& py_rotating_frc_bvp_acceptance_status_def();
const PyMethodDef& solve_rotating_frc_equilibrium_native_def();

// Each returns the class's type object (created on first use), or nullptr with the
// "An error occurred while initializing class ..." error set.
PyTypeObject* PyRozudeKernel_type_object();
PyTypeObject* PyEquilibriumResult_type_object();
PyTypeObject* PyThermodynamicsResult_type_object();
PyTypeObject* PyNeuralTransport_type_object();
PyTypeObject* PyInverseSolver_type_object();
PyTypeObject* PyInverseResult_type_object();
PyTypeObject* PyPlantModel_type_object();
PyTypeObject* PyNativeFlightSim_type_object();
PyTypeObject* PySimulationReport_type_object();
PyTypeObject* PyStepMetrics_type_object();
PyTypeObject* PyFlightState_type_object();
PyTypeObject* PyParticle_type_object();
PyTypeObject* PyPopulationSummary_type_object();
PyTypeObject* PySnnPool_type_object();
PyTypeObject* PySnnController_type_object();
PyTypeObject* PyHallMHD_type_object();
PyTypeObject* PyFnoController_type_object();
PyTypeObject* PyMpcController_type_object();
PyTypeObject* PyTomography_type_object();
PyTypeObject* PyBreedingBlanket_type_object();
PyTypeObject* PyPlasma2D_type_object();
PyTypeObject* PyDriftWave_type_object();
PyTypeObject* PyTransportSolver_type_object();
PyTypeObject* PyFokkerPlanckSolver_type_object();
PyTypeObject* PySpiAblationSolver_type_object();
PyTypeObject* PyReducedMHD_type_object();
PyTypeObject* PyNonlinearGKSolver_type_object();
PyTypeObject* PyRmfConfig_type_object();
PyTypeObject* PyRmfController_type_object();
PyTypeObject* PyPacingMode_type_object();
PyTypeObject* PyRmfAotCertificate_type_object();

}  // namespace rozude::bindings
