"""Python-visible surface of the module: names, order, doc texts, signatures and type flags.

One table describes every function and class; each test walks the table.
"""
import importlib
import os
import subprocess
import sys
import types

import pytest

from timing import allowed

MODULE = "vorn_rozude_native"

# Registration order; `__all__` is "__version__" followed by exactly these names.
REGISTRATION = [
    "PyRozudeKernel", "PyEquilibriumResult", "PyThermodynamicsResult", "PyNeuralTransport",
    "PyInverseSolver", "PyInverseResult", "PyPlantModel", "PyNativeFlightSim",
    "PySimulationReport", "PyStepMetrics", "PyFlightState", "shafranov_bv",
    "solve_coil_currents", "measure_magnetics", "multigrid_vcycle", "vorn_dense_activations",
    "vorn_marking_update", "vorn_sample_firing", "simulate_tearing_mode",
    "rutherford_island_growth", "PyParticle", "PyPopulationSummary", "py_seed_alpha_particles",
    "py_advance_boris", "py_get_heating_profile", "py_particle_population_summary", "PySnnPool",
    "PySnnController", "PyHallMHD", "PyFnoController", "PyMpcController", "PyTomography",
    "PyBreedingBlanket", "PyPlasma2D", "py_evaluate_design", "py_run_design_scan", "PyDriftWave",
    "PyTransportSolver", "PyFokkerPlanckSolver", "PySpiAblationSolver", "PyReducedMHD",
    "PyNonlinearGKSolver", "py_kuramoto_step", "py_kuramoto_run", "py_pilt_tick", "py_pilt_run",
    "py_solve_frc_equilibrium", "py_rotating_frc_bvp_acceptance_status",
    "solve_rotating_frc_equilibrium_native", "PyRmfConfig", "PyRmfController", "PyPacingMode",
    "PyRmfAotCertificate",
]

# Module functions: name -> (text signature, docstring or None).
FUNCTIONS = {
    "shafranov_bv": (
        "(r_geo, a_min, ip_ma, beta_p=..., li=...)",
        "Shafranov equilibrium calculator.\n\nReturns ``(bv_required, term_log, term_physics)``. "
        "``bv_required`` is the\ncanonical dispatch output, bit-exact with the NumPy tier\n"
        "(``vorn_rozude.control.analytic_solver.shafranov_bv``); the other two are\n"
        "diagnostic terms of the force-balance formula.",
    ),
    "solve_coil_currents": (
        "(green_func, target_bv, ridge_lambda=0.0)",
        "Minimum-norm coil current solver.\n\n`ridge_lambda` (default 0.0) adds Tikhonov "
        "regularisation; the result is\nbit-exact with the NumPy tier\n"
        "(`vorn_rozude.control.analytic_solver.solve_coil_currents`).",
    ),
    "measure_magnetics": (
        "(psi, nr, nz, r_min, r_max, z_min, z_max)",
        "Create sensor suite and measure magnetics from Psi array.",
    ),
    "multigrid_vcycle": (
        "(source, psi_bc, r_min, r_max, z_min, z_max, nr, nz, tol=1e-6, max_cycles=500)",
        "Standalone geometric multigrid solve of the Grad-Shafranov GS* operator.\n\n"
        "Relaxes `L*[psi] = source` on an `nr x nz` R-Z grid starting from the\n"
        "boundary-valued `psi_bc`, returning `(psi, residual, n_cycles, converged)`.\n"
        "`residual` is the final L-infinity residual. Algorithm-parity with the NumPy\n"
        "tier (`vorn_rozude.core.multigrid_solve.multigrid_solve`): both relax the\n"
        "identical toroidal GS* operator to the same fixed point within tolerance.",
    ),
    "vorn_dense_activations": (
        "(arg1, arg2)",
        "Dense activation kernel for VORN controller path.",
    ),
    "vorn_marking_update": (
        "(marking, w_in, w_out, firing)",
        "Dense marking update kernel: clip(m - W_in^T f + W_out f, 0, 1).",
    ),
    "vorn_sample_firing": (
        "(p_fire, n_passes, seed, antithetic)",
        "Stochastic firing estimator for VORN transitions.\n\nReturns mean Bernoulli activation "
        "over `n_passes` samples with optional\nantithetic pairing.",
    ),
    "simulate_tearing_mode": (
        "(steps, seed=None, beta_p=..., w_crit=...)",
        "Simulate a tearing mode plasma shot (full Modified Rutherford physics).\n\n"
        "`seed` makes the trajectory reproducible; `beta_p`/`w_crit` parametrise the\n"
        "bootstrap drive. Returns `(signal, label, time_to_disruption)`. The\n"
        "deterministic per-step physics is bit-exact with the NumPy tier\n"
        "(`vorn_rozude.control.disruption_risk_runtime.simulate_tearing_mode`); the\n"
        "stochastic trajectory is statistically equivalent (independent RNG streams).",
    ),
    "rutherford_island_growth": (
        "(w, delta_prime, beta_p, w_crit, dt)",
        "Deterministic Modified Rutherford island-width increment for one step.\n\n"
        "`dw = (delta_prime + beta_p\u00b7w/(w\u00b2 + w_crit\u00b2))\u00b7(1 - w/w_sat)\u00b7dt`. "
        "Bit-exact\nwith the NumPy tier's `rutherford_island_growth`.",
    ),
    "py_seed_alpha_particles": (
        "(n, r0, z0, energy_mev, pitch, weight)",
        "Seed alpha test particles.",
    ),
    "py_advance_boris": (
        "(particles, e_field, b_field, dt, steps)",
        "Advance particles using Boris integrator.",
    ),
    "py_get_heating_profile": (
        "(particles, nr, nz, r_min, r_max, z_min, z_max, confinement_tau_s)",
        "Get alpha heating power density profile on R-Z grid.",
    ),
    "py_particle_population_summary": (
        "(particles, threshold_mev)",
        "Summarize particle population statistics.",
    ),
    "py_evaluate_design": (
        "(r, b, i_p, divertor_flux_cap_mw_m2=45.0, zeff_cap=0.4, hts_peak_cap_t=21.0)",
        None,
    ),
    "py_run_design_scan": ("(n_samples)", None),
    "py_kuramoto_step": ("(theta, omega, dt, k, alpha=0.0, zeta=0.0, psi=0.0, wrap=True)", None),
    "py_kuramoto_run": (
        "(theta, omega, n_steps, dt, k, alpha=0.0, zeta=0.0, psi=0.0, wrap=True)",
        None,
    ),
    "py_pilt_tick": (
        "(theta, omega, offsets, k, alpha, zeta, dt, psi_global, actuation_gain=1.0, "
        "pac_gamma=0.0, wrap=True)",
        None,
    ),
    "py_pilt_run": (
        "(theta, omega, offsets, k, alpha, zeta, n_steps, dt, psi_global, actuation_gain=1.0, "
        "pac_gamma=0.0, wrap=True)",
        None,
    ),
    "py_solve_frc_equilibrium": (
        "(rho, n0, t_i_ev, t_e_ev, theta_dot, r_s, b_ext, delta=None, tolerance=1.0e-10)",
        None,
    ),
    "py_rotating_frc_bvp_acceptance_status": (
        "()",
        "Python-accessible Steinhauer no-rotation FRC analytical solver.",
    ),
    "solve_rotating_frc_equilibrium_native": (
        "(n0, t_i_ev, t_e_ev, theta_dot, r_s, b_ext, rho_grid, tolerance=1e-10, delta=None)",
        None,
    ),
}

NOARG, FAST, STATIC = "no arguments", "fast call", "static"


def m(name, params="", kind=FAST, doc=None):
    return (name, params, kind, doc)


# Classes: name -> (stored doc text or None, methods, attributes).
# A method is (name, parameters after self, calling kind, docstring or None).
CLASSES = {
    "PyRozudeKernel": (
        "PyRozudeKernel(config_path)\n--\n\nPython-accessible Grad-Shafranov equilibrium solver.",
        [
            m("solve_equilibrium", kind=NOARG,
              doc="Solve Grad-Shafranov equilibrium. Returns PyEquilibriumResult."),
            m("calculate_thermodynamics", "p_aux_mw",
              doc="Calculate thermodynamics for given auxiliary power [MW]."),
            m("get_psi", kind=NOARG, doc="Get Psi (magnetic flux) as numpy array [nz, nr]."),
            m("get_j_phi", kind=NOARG, doc="Get toroidal current density as numpy array [nz, nr]."),
            m("get_r", kind=NOARG, doc="Get grid R coordinates as numpy array."),
            m("get_z", kind=NOARG, doc="Get grid Z coordinates as numpy array."),
            m("grid_shape", kind=NOARG, doc="Grid dimensions: (nr, nz)."),
            m("set_solver_method", "method",
              doc='Set inner linear solver: "sor" (default) or "multigrid".'),
            m("solver_method", kind=NOARG, doc="Get current solver method name."),
        ],
        [],
    ),
    "PyEquilibriumResult": (
        "Equilibrium solve result.",
        [],
        ["converged", "iterations", "residual", "axis_r", "axis_z", "x_point_r", "x_point_z",
         "psi_axis", "psi_boundary", "solve_time_ms"],
    ),
    "PyThermodynamicsResult": (
        "Thermodynamics result.",
        [],
        ["p_rozude_mw", "p_alpha_mw", "p_loss_mw", "p_aux_mw", "net_mw", "q_factor", "t_peak_kev",
         "w_thermal_mj"],
    ),
    "PyNeuralTransport": (
        "PyNeuralTransport()\n--\n\n"
        "Python wrapper for neural transport surrogate (10 -> 64 -> 32 -> 3).",
        [m("from_npz", "path", STATIC), m("predict", "input"), m("predict_profile", "inputs"),
         m("is_neural", kind=NOARG)],
        [],
    ),
    "PyInverseSolver": (
        "PyInverseSolver()\n--\n\n",
        [m("reconstruct", 'probes, measurements, jacobian_mode="analytical", initial_p=None, '
                          "initial_ff=None")],
        [],
    ),
    "PyInverseResult": (
        None,
        [],
        ["params_p", "params_ff", "converged", "iterations", "residual"],
    ),
    "PyPlantModel": (
        "PyPlantModel()\n--\n\n",
        [m("tritium_breeding_ratio", "n_li6, sigma_li6, neutron_flux, blanket_vol"),
         m("wall_loading", "p_neutron, r, a, kappa"),
         m("aries_cost_scaling", "c0, r, b"),
         m("cost_of_electricity", "capital_annuity, o_and_m, p_net, cf"),
         m("scan_radius", "r_min, r_max, steps")],
        [],
    ),
    "PyNativeFlightSim": (
        "PyNativeFlightSim(target_r=6.2, target_z=0.0, control_hz=10000.0)\n--\n\n",
        [m("run_shot", "shot_duration_s, deterministic=False"),
         m("prepare_shot", "shot_duration_s"),
         m("reset_for_shot", kind=NOARG),
         m("reset_plasma_state", kind=NOARG),
         m("plasma_state", kind=NOARG),
         m("step_once", "step_index, shot_duration_s")],
        [],
    ),
    "PySimulationReport": (
        None,
        [],
        ["steps", "duration_s", "wall_time_ms", "max_step_time_us", "mean_abs_r_error",
         "mean_abs_z_error", "final_beta", "final_heating_mw", "max_beta", "max_heating_mw",
         "vessel_contact_events", "pf_constraint_events", "heating_constraint_events",
         "retained_steps", "history_truncated", "disrupted", "r_history", "z_history",
         "ip_history"],
    ),
    "PyStepMetrics": (
        None,
        [],
        ["r_error", "z_error", "disrupted", "step_time_us", "beta", "heating_mw", "vessel_contact",
         "pf_constraint_active", "heating_constraint_active"],
    ),
    "PyFlightState": (None, [], ["r", "z", "ip_ma", "beta", "heating_mw"]),
    "PyParticle": (
        "Python-accessible charged particle.",
        [m("kinetic_energy_mev", kind=NOARG), m("cylindrical_radius_m", kind=NOARG)],
        ["x_m", "y_m", "z_m", "vx_m_s", "vy_m_s", "vz_m_s", "charge_c", "mass_kg", "weight"],
    ),
    "PyPopulationSummary": (
        "Population summary result.",
        [],
        ["count", "mean_energy_mev", "p95_energy_mev", "max_energy_mev", "runaway_fraction"],
    ),
    "PySnnPool": (
        "PySnnPool(n_neurons=50, gain=10.0, window_size=20)\n--\n\n"
        "Python-accessible spiking controller pool (LIF neuron population).",
        [m("step", "error",
           doc="Process error signal through SNN population. Returns control output.")],
        ["n_neurons", "gain"],
    ),
    "PySnnController": (
        "PySnnController(target_r, target_z)\n--\n\n"
        "Python-accessible neuro-cybernetic controller (dual R+Z SNN pools).",
        [m("step", "measured_r, measured_z",
           doc="Process measured (R, Z) position. Returns (ctrl_R, ctrl_Z).")],
        ["target_r", "target_z"],
    ),
    "PyHallMHD": (
        "PyHallMHD(n=64, eta=None, nu=None, seed=None, background_amplitude=0.0)\n--\n\n",
        [m("step", kind=NOARG), m("run", "n_steps")],
        ["energy_history", "zonal_history", "grid_size", "eta", "nu"],
    ),
    "PyFnoController": (
        "PyFnoController()\n--\n\n",
        [m("from_npz", "path", STATIC), m("predict", "field"), m("predict_and_suppress", "field")],
        [],
    ),
    "PyMpcController": ("PyMpcController(b_matrix, target)\n--\n\n", [m("plan", "state")], []),
    "PyTomography": (
        "PyTomography(chords, r_range, z_range, res, lambda_reg=0.1)\n--\n\n",
        [m("reconstruct", "signals")],
        ["lambda_reg", "res"],
    ),
    "PyBreedingBlanket": (
        "PyBreedingBlanket(thickness_cm=80.0, enrichment=0.6)\n--\n\n",
        [m("solve_transport", "incident_flux")],
        [],
    ),
    "PyPlasma2D": (
        "PyPlasma2D()\n--\n\n",
        [m("step", "action"), m("measure_core_temp", "noise")],
        [],
    ),
    "PyDriftWave": ("PyDriftWave(n=64, seed=None)\n--\n\n", [m("step", kind=NOARG)], []),
    "PyTransportSolver": (
        "PyTransportSolver()\n--\n\n",
        [m("evolve_profiles", "p_aux_mw"),
         m("transport_step", "p_aux_mw, dt"),
         m("chang_hinton_chi_profile", "rho, t_i_kev, n_e_19, q"),
         m("sauter_bootstrap_profile", "rho, t_e_kev, t_i_kev, n_e_19, q, epsilon, b_field")],
        [],
    ),
    "PyFokkerPlanckSolver": (
        "PyFokkerPlanckSolver(np_grid=200, p_max=100.0)\n--\n\n",
        [m("step", "dt, e_field, n_e, t_e_ev, z_eff"),
         m("run", "n_steps, dt, e_field, n_e, t_e_ev, z_eff"),
         m("get_f", kind=NOARG),
         m("set_f", "values"),
         m("get_p", kind=NOARG),
         m("get_dp", kind=NOARG)],
        ["time"],
    ),
    "PySpiAblationSolver": (
        "PySpiAblationSolver(n_fragments=100, total_mass_kg=0.01, velocity_mps=200.0, "
        "dispersion=0.1)\n--\n\n",
        [m("step", "dt, plasma_ne, plasma_te, r_grid"),
         m("n_active", kind=NOARG),
         m("total_mass", kind=NOARG)],
        [],
    ),
    "PyReducedMHD": (
        "PyReducedMHD()\n--\n\n",
        [m("step", "dt"), m("run", "n_steps"), m("amplitude_history", kind=NOARG)],
        ["crash_count"],
    ),
    "PyNonlinearGKSolver": (
        "PyNonlinearGKSolver()\n--\n\n",
        [m("step", "f_py, phi_py, time, dt")],
        [],
    ),
    "PyRmfConfig": (
        "PyRmfConfig(f_rmf_nom_hz=1.0e6, f_sampling_hz=10.0e6, k_p=0.5, k_d=0.01, n_neurons=128, "
        "aot_safety=...)\n--\n\n",
        [],
        ["f_rmf_nom_hz", "f_sampling_hz", "k_p", "k_d", "n_neurons", "aot_safety"],
    ),
    "PyRmfController": (
        "PyRmfController(config)\n--\n\n",
        [m("enable_pacing", "mode"), m("step", "phi_plasma"),
         m("step_horizon", "phi_plasma_traj")],
        ["safety_violations", "phi_ant", "omega_rmf"],
    ),
    "PyPacingMode": (None, [], []),
    "PyRmfAotCertificate": (
        "PyRmfAotCertificate(max_freq_hz=5.0e6, min_freq_hz=1.0e5, max_phase_error=...)\n--\n\n",
        [],
        ["max_freq_hz", "min_freq_hz", "max_phase_error"],
    ),
}

NO_CONSTRUCTOR = {
    "PyEquilibriumResult", "PyThermodynamicsResult", "PyInverseResult", "PySimulationReport",
    "PyStepMetrics", "PyFlightState", "PyParticle", "PyPopulationSummary", "PyPacingMode",
}
WITH_REPR = {
    "PyEquilibriumResult", "PyThermodynamicsResult", "PyInverseResult", "PyParticle",
    "PyPopulationSummary", "PySnnPool", "PySnnController", "PyPacingMode",
}

METHODS = [(cls, *meth) for cls, (_, meths, _) in CLASSES.items() for meth in meths]

Py_TPFLAGS_DISALLOW_INSTANTIATION = 1 << 7
Py_TPFLAGS_HEAPTYPE = 1 << 9
Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_HAVE_GC = 1 << 14


def expected_class_doc(name, stored):
    """Split a stored class doc text the way the interpreter does for heap types.

    A text starting with "Name(" carries a signature up to the "--" line; whatever follows is
    `__doc__` (the empty text when nothing follows). Any other text is all `__doc__`.
    """
    if stored is None:
        return None, None
    if not stored.startswith(name + "("):
        return None, stored
    signature, rest = stored[len(name):].split("\n--\n\n", 1)
    return signature, rest


def test_table_covers_the_registration_order():
    assert sorted(REGISTRATION) == sorted([*FUNCTIONS, *CLASSES])
    assert len(FUNCTIONS) == 22 and len(CLASSES) == 31
    assert len(set(REGISTRATION)) == 53


def test_module_attributes(rz):
    assert rz.__name__ == MODULE
    assert rz.__version__ == "4.0.0"
    assert rz.__doc__ == ""
    assert type(rz.__all__) is list
    assert rz.__all__ == ["__version__", *REGISTRATION]


@pytest.mark.parametrize("name", REGISTRATION)
def test_registered_name_is_bound(rz, name):
    value = getattr(rz, name)
    if name in CLASSES:
        assert isinstance(value, type)
    else:
        assert isinstance(value, types.BuiltinFunctionType)
        # The functions carry METH_STATIC, which hides the bound module from `__self__`.
        assert value.__self__ is None


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_surface(rz, name):
    signature, doc = FUNCTIONS[name]
    func = getattr(rz, name)
    assert func.__name__ == name
    assert func.__module__ == MODULE
    assert func.__text_signature__ == signature
    assert func.__doc__ == doc


@pytest.mark.parametrize("name", CLASSES)
def test_class_surface(rz, name):
    stored, _, _ = CLASSES[name]
    signature, doc = expected_class_doc(name, stored)
    cls = getattr(rz, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc


@pytest.mark.parametrize("name", CLASSES)
def test_class_type_flags(rz, name):
    cls = getattr(rz, name)
    flags = cls.__flags__
    assert cls.__bases__ == (object,)
    assert flags & Py_TPFLAGS_HEAPTYPE
    assert not flags & Py_TPFLAGS_BASETYPE
    assert not flags & Py_TPFLAGS_HAVE_GC
    assert cls.__itemsize__ == 0
    assert cls.__dictoffset__ == 0
    assert cls.__weakrefoffset__ == 0
    no_constructor = name in NO_CONSTRUCTOR
    assert bool(flags & Py_TPFLAGS_DISALLOW_INSTANTIATION) == no_constructor
    assert ("__new__" in cls.__dict__) == (not no_constructor)
    assert ("__repr__" in cls.__dict__) == (name in WITH_REPR)
    assert ("__int__" in cls.__dict__) == (name == "PyPacingMode")


@pytest.mark.parametrize("name", CLASSES)
def test_class_members_in_declaration_order(rz, name):
    _, methods, attributes = CLASSES[name]
    cls = getattr(rz, name)
    own = cls.__dict__
    method_names = [k for k, v in own.items()
                    if isinstance(v, (types.MethodDescriptorType, staticmethod))]
    properties = [k for k, v in own.items() if isinstance(v, types.GetSetDescriptorType)]
    assert method_names == [meth[0] for meth in methods]
    assert properties == attributes
    for attribute in attributes:
        assert own[attribute].__doc__ is None


@pytest.mark.parametrize(
    "cls_name, name, params, kind, doc", METHODS, ids=[f"{c}.{n}" for c, n, *_ in METHODS]
)
def test_method_surface(rz, cls_name, name, params, kind, doc):
    cls = getattr(rz, cls_name)
    raw = cls.__dict__[name]
    if kind == STATIC:
        assert isinstance(raw, staticmethod)
        func = getattr(cls, name)
        assert isinstance(func, types.BuiltinFunctionType)
        assert func.__text_signature__ == f"({params})"
    else:
        assert isinstance(raw, types.MethodDescriptorType)
        func = raw
        self_and_params = "$self, " + params if params else "$self"
        assert func.__text_signature__ == f"({self_and_params})"
    assert func.__name__ == name
    assert func.__qualname__ == f"{cls_name}.{name}"
    assert func.__doc__ == doc


@pytest.mark.parametrize("name", CLASSES)
def test_class_attributes_only_on_pacing_mode(rz, name):
    cls = getattr(rz, name)
    members = [k for k, v in cls.__dict__.items() if isinstance(v, cls)]
    assert members == (["Sleep", "Spin"] if name == "PyPacingMode" else [])


def _run_fresh(rz, code):
    env = dict(os.environ)
    module_dir = os.path.dirname(rz.__file__)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=allowed(120))
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_import_does_not_load_numpy(rz):
    out = _run_fresh(rz, "import sys, vorn_rozude_native as m\n"
                         "print(m.__version__, sorted(k for k in sys.modules "
                         "if k == 'numpy' or k.startswith('numpy.')))")
    assert out.split() == ["4.0.0", "[]"]


def test_reimport_keeps_classes_and_makes_new_functions(rz, monkeypatch):
    monkeypatch.delitem(sys.modules, MODULE)
    fresh = importlib.import_module(MODULE)
    assert fresh is not rz
    assert fresh.__all__ == rz.__all__ and fresh.__all__ is not rz.__all__
    for name in CLASSES:
        assert getattr(fresh, name) is getattr(rz, name)
    for name in FUNCTIONS:
        new, old = getattr(fresh, name), getattr(rz, name)
        assert new is not old
        assert new.__module__ == old.__module__ == MODULE
    assert fresh.PyPacingMode.Spin is rz.PyPacingMode.Spin
