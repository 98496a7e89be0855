"""Every entry of the module runs end to end: each function, each class that can be constructed
and each method, called with real arguments, returns a result of the kind and value it promises.
An entry whose body went missing, or that refuses a valid call, fails here by name.

Objects for the methods come from support.FACTORIES; each row is (call, check), where check is a
property of the result that a broken entry would not have: its type and shape, and where the
physics or the mathematics gives one, a value (a conservation law, a closed form, a fixed point).
"""
import math
import types

import numpy as np
import pytest

import vorn_rozude_native as rz
from ml.npz_cases import fno_arrays, mlp_arrays

from .support import FACTORIES, seeded

GK_SHAPE = (2, 16, 16, 64, 16, 8)
GK_PHI_SHAPE = (16, 16, 64)


def floats(value, n=None):
    """A tuple or list of finite floats (of length n when given)."""
    return (isinstance(value, (tuple, list)) and (n is None or len(value) == n)
            and all(type(v) is float and math.isfinite(v) for v in value))


def array(value, shape):
    return (type(value) is np.ndarray and value.dtype == np.float64 and value.shape == shape
            and bool(np.all(np.isfinite(value))))


def energies(particles):
    return [p.kinetic_energy_mev() for p in particles]


def boris_in_pure_magnetic_field():
    # A magnetic field does no work: the push keeps every particle's energy.
    particles = seeded(3)
    pushed = rz.py_advance_boris(particles, (0.0, 0.0, 0.0), (0.0, 0.0, 5.0), 1e-9, 20)
    return energies(particles), pushed


def coil_currents_are_minimum_norm(currents):
    # One field, two coils: the minimum-norm solution is g t / |g|^2.
    return np.allclose(currents, [0.2, 0.4], rtol=1e-12)


DESIGN_KEYS = ["R", "B", "Ip", "Model_Regime", "P_fus", "Q", "Wall_Load", "Div_Load_Baseline",
               "Shadow_Fraction", "Div_Load_Optimized", "Div_Load", "B_peak_HTS_T", "Zeff_Est",
               "Constraint_OK", "beta_N_eff", "Cost"]


def design_point(d, r):
    return list(d) == DESIGN_KEYS and d["R"] == r and d["Div_Load"] == d["Div_Load_Optimized"]


def marking_oracle(result):
    m, w_in, w_out, f = np.full(3, 0.5), np.ones((2, 3)), np.eye(3, 2), np.array([0.25, 0.0])
    return np.array_equal(result, np.clip(m - w_in.T @ f + w_out @ f, 0.0, 1.0))


def phase_dict(keys):
    return lambda d: sorted(d) == sorted(keys) and all(
        0.0 <= v <= 1.0 + 1e-12 for k, v in d.items() if k.startswith("R") and type(v) is float)


# ---- module functions: name -> (call, check) ----------------------------------------------------

FUNCTIONS = {
    "shafranov_bv": (lambda env: rz.shafranov_bv(6.2, 2.0, 15.0),
                     lambda r: floats(r, 3) and r[0] < 0.0),
    "solve_coil_currents": (lambda env: rz.solve_coil_currents([1.0, 2.0], 1.0),
                            coil_currents_are_minimum_norm),
    # A uniform flux reads the same at every loop (up to the interpolation's rounding).
    "measure_magnetics": (lambda env: rz.measure_magnetics(np.full((5, 4), 0.75), 4, 5, 2.0, 10.0,
                                                           -7.0, 7.0),
                          lambda r: array(r, (20,)) and np.allclose(r, 0.75, rtol=1e-15)),
    # Zero source and zero boundary: the solution is zero and the first cycle converges.
    "multigrid_vcycle": (lambda env: rz.multigrid_vcycle(np.zeros((5, 4)), np.zeros((5, 4)), 1.0,
                                                         2.0, -1.0, 1.0, 4, 5),
                         lambda r: array(r[0], (5, 4)) and not r[0].any() and r[1:] == (0.0, 1,
                                                                                          True)),
    "vorn_dense_activations": (
        lambda env: rz.vorn_dense_activations(np.arange(6.0).reshape(3, 2), np.array([1.0, 2.0])),
        lambda r: np.array_equal(r, [2.0, 8.0, 14.0])),
    "vorn_marking_update": (
        lambda env: rz.vorn_marking_update(np.full(3, 0.5), np.ones((2, 3)), np.eye(3, 2),
                                           np.array([0.25, 0.0])),
        marking_oracle),
    # Transitions that never or always fire average 0 and 1; antithetic pairs average 1/2 exactly.
    "vorn_sample_firing": (
        lambda env: rz.vorn_sample_firing(np.array([0.0, 1.0, 0.5]), 64, 7, True),
        lambda r: np.array_equal(r, [0.0, 1.0, 0.5])),
    "simulate_tearing_mode": (lambda env: rz.simulate_tearing_mode(20, 3),
                              lambda r: floats(r[0], 20) and type(r[1]) is int
                              and type(r[2]) is int),
    # Positive drive on a small island: it grows.
    "rutherford_island_growth": (lambda env: rz.rutherford_island_growth(0.1, 1.0, 0.8, 0.05, 0.01),
                                 lambda r: type(r) is float and 0.0 < r < 0.01 * (1.0 + 0.8 / 0.1)),
    "py_seed_alpha_particles": (lambda env: seeded(3),
                                lambda r: len(r) == 3 and np.allclose(energies(r), 3.5)),
    "py_advance_boris": (lambda env: boris_in_pure_magnetic_field(),
                         lambda r: len(r[1]) == 3 and np.allclose(energies(r[1]), r[0],
                                                                   rtol=1e-12)),
    "py_get_heating_profile": (
        lambda env: rz.py_get_heating_profile(seeded(3), 4, 4, 4.0, 8.0, -2.0, 2.0, 1.0),
        lambda r: array(r, (4, 4)) and r.sum() > 0.0 and r.min() >= 0.0),
    "py_particle_population_summary": (
        lambda env: rz.py_particle_population_summary(seeded(3), 1.0),
        lambda r: r.count == 3 and math.isclose(r.mean_energy_mev, 3.5)),
    "py_evaluate_design": (lambda env: rz.py_evaluate_design(6.2, 5.3, 15.0),
                           lambda r: design_point(r, 6.2)),
    "py_run_design_scan": (lambda env: rz.py_run_design_scan(5),
                           lambda r: 0 < len(r) <= 5 and all(design_point(d, d["R"]) for d in r)),
    # Oscillators in phase stay in phase: the order parameter is 1.
    "py_kuramoto_step": (lambda env: rz.py_kuramoto_step(np.zeros(4), np.zeros(4), 0.01, 1.0),
                         lambda r: r["R"] == 1.0 and array(r["theta1"], (4,))),
    "py_kuramoto_run": (lambda env: rz.py_kuramoto_run(np.zeros(4), np.zeros(4), 3, 0.01, 1.0),
                        lambda r: array(r["R_hist"], (3,)) and bool(np.all(r["R_hist"] == 1.0))),
    "py_pilt_tick": (
        lambda env: rz.py_pilt_tick(np.zeros(4), np.ones(4), [0, 2, 4], np.ones((2, 2)),
                                    np.zeros((2, 2)), np.zeros(2), 0.01, 0.0),
        phase_dict(["theta1", "dtheta", "R_layer", "Psi_layer", "R_global", "Psi_r_global",
                    "V_layer", "V_global"])),
    "py_pilt_run": (
        lambda env: rz.py_pilt_run(np.zeros(4), np.ones(4), [0, 2, 4], np.ones((2, 2)),
                                   np.zeros((2, 2)), np.zeros(2), 3, 0.01, 0.0),
        lambda r: array(r["R_layer_hist"], (3, 2)) and array(r["V_global_hist"], (3,))),
    "py_solve_frc_equilibrium": (
        lambda env: rz.py_solve_frc_equilibrium(np.linspace(0.0, 1.0, 8), 1e19, 100.0, 100.0, 0.0,
                                                0.5, 0.1),
        lambda r: len(r) == 77 and np.array_equal(r["rho"], np.linspace(0.0, 1.0, 8))),
    "py_rotating_frc_bvp_acceptance_status": (
        lambda env: rz.py_rotating_frc_bvp_acceptance_status(),
        lambda r: type(r) is dict and len(r) == 10 and type(r["status"]) is str),
    "solve_rotating_frc_equilibrium_native": (
        lambda env: rz.solve_rotating_frc_equilibrium_native(1e19, 100.0, 100.0, 1e3, 0.5, 0.1,
                                                             np.linspace(0.0, 1.0, 8)),
        lambda r: len(r) == 77 and np.array_equal(r["rho"], np.linspace(0.0, 1.0, 8))),
}


# ---- constructors: the class's own check of an object made by support.FACTORIES -----------------

CONSTRUCTED = {
    "PyRozudeKernel": lambda k: k.grid_shape() == (9, 9),
    "PyNeuralTransport": lambda m: m.is_neural() is False,
    "PyInverseSolver": lambda s: type(s) is rz.PyInverseSolver,
    "PyPlantModel": lambda p: type(p) is rz.PyPlantModel,
    "PyNativeFlightSim": lambda s: s.plasma_state().r == 6.2,
    "PySnnPool": lambda p: (p.n_neurons, p.gain) == (4, 10.0),
    "PySnnController": lambda c: (c.target_r, c.target_z) == (6.2, 0.0),
    "PyHallMHD": lambda h: h.grid_size == 8 and h.eta == h.nu == 1e-4,
    "PyFnoController": lambda c: type(c) is rz.PyFnoController,
    "PyMpcController": lambda c: type(c) is rz.PyMpcController,
    "PyTomography": lambda t: (t.res, t.lambda_reg) == (4, 0.1),
    "PyBreedingBlanket": lambda b: type(b) is rz.PyBreedingBlanket,
    "PyPlasma2D": lambda p: type(p) is rz.PyPlasma2D,
    "PyDriftWave": lambda d: type(d) is rz.PyDriftWave,
    "PyTransportSolver": lambda s: type(s) is rz.PyTransportSolver,
    "PyFokkerPlanckSolver": lambda s: s.time == 0.0 and s.get_f().shape == (16,),
    "PySpiAblationSolver": lambda s: s.n_active() == 4 and math.isclose(s.total_mass(), 0.01),
    "PyReducedMHD": lambda m: m.crash_count == 0,
    "PyNonlinearGKSolver": lambda s: type(s) is rz.PyNonlinearGKSolver,
    "PyRmfConfig": lambda c: (c.f_rmf_nom_hz, c.n_neurons) == (1.0e6, 128),
    "PyRmfController": lambda c: c.safety_violations == 0,
    "PyRmfAotCertificate": lambda c: (c.max_freq_hz, c.min_freq_hz) == (5.0e6, 1.0e5),
}


# ---- methods: "Class.method" -> (call on an object of FACTORIES, or on the class for a static
# method, given the paths of the weight archives; check) ------------------------------------------

def kernel_after_switch(k):
    k.set_solver_method("multigrid")
    return k.solver_method()


def flight_step(sim):
    sim.prepare_shot(0.001)
    return sim.step_once(0, 0.001)


def set_then_get(solver):
    solver.set_f([0.5] * 16)
    return solver.get_f()


def rmf_pacing(controller):
    controller.enable_pacing(rz.PyPacingMode.Sleep)
    return controller.step(0.1)


def wall_loading_is_linear(plant):
    return plant.wall_loading(1000.0, 6.2, 2.0, 1.7), plant.wall_loading(2000.0, 6.2, 2.0, 1.7)


RHO = np.linspace(0.1, 0.9, 5)

METHODS = {
    "PyRozudeKernel.solve_equilibrium": (
        lambda k, paths: k.solve_equilibrium(),
        lambda r: type(r) is rz.PyEquilibriumResult and r.iterations > 0),
    "PyRozudeKernel.calculate_thermodynamics": (
        lambda k, paths: k.calculate_thermodynamics(10.0),
        lambda r: type(r) is rz.PyThermodynamicsResult and r.p_aux_mw == 10.0),
    "PyRozudeKernel.get_psi": (lambda k, paths: k.get_psi(), lambda r: array(r, (9, 9))),
    "PyRozudeKernel.get_j_phi": (lambda k, paths: k.get_j_phi(), lambda r: array(r, (9, 9))),
    "PyRozudeKernel.get_r": (lambda k, paths: k.get_r(),
                             lambda r: np.allclose(r, np.linspace(1.0, 2.7, 9))),
    "PyRozudeKernel.get_z": (lambda k, paths: k.get_z(),
                             lambda r: np.allclose(r, np.linspace(-1.3, 1.3, 9))),
    "PyRozudeKernel.grid_shape": (lambda k, paths: k.grid_shape(), lambda r: r == (9, 9)),
    "PyRozudeKernel.set_solver_method": (lambda k, paths: kernel_after_switch(k),
                                         lambda r: r == "multigrid"),
    "PyRozudeKernel.solver_method": (lambda k, paths: k.solver_method(), lambda r: r == "sor"),
    "PyNeuralTransport.from_npz": (lambda cls, paths: cls.from_npz(paths["mlp"]),
                                   lambda r: r.is_neural() is True),
    "PyNeuralTransport.predict": (lambda m, paths: m.predict([0.5] * 10),
                                  lambda r: array(r, (3,))),
    "PyNeuralTransport.predict_profile": (
        lambda m, paths: m.predict_profile(np.full((2, 10), 0.5)),
        lambda r: array(r, (2, 3)) and np.array_equal(r[0], r[1])),
    "PyNeuralTransport.is_neural": (lambda m, paths: m.is_neural(), lambda r: r is False),
    "PyInverseSolver.reconstruct": (
        lambda s, paths: s.reconstruct([i / 9 for i in range(10)],
                                       [1.0 - 0.05 * i for i in range(10)]),
        lambda r: type(r) is rz.PyInverseResult and floats(r.params_p, 4) and r.iterations > 0),
    "PyPlantModel.tritium_breeding_ratio": (
        lambda p, paths: p.tritium_breeding_ratio(0.07, 940.0, 1e14, 500.0),
        lambda r: type(r) is float and r > 0.0),
    "PyPlantModel.wall_loading": (lambda p, paths: wall_loading_is_linear(p),
                                  lambda r: r[0] > 0.0 and r[1] == 2.0 * r[0]),
    "PyPlantModel.aries_cost_scaling": (lambda p, paths: p.aries_cost_scaling(1.0, 6.2, 5.3),
                                        lambda r: type(r) is float and r > 0.0),
    "PyPlantModel.cost_of_electricity": (
        lambda p, paths: p.cost_of_electricity(1.0, 2.0, 3.0, 0.8),
        lambda r: type(r) is float and r > 0.0),
    "PyPlantModel.scan_radius": (lambda p, paths: p.scan_radius(5.0, 7.0, 3),
                                 lambda r: [row[0] for row in r] == [5.0, 6.0, 7.0]
                                 and all(floats(row, 6) for row in r)),
    # 1 ms at 10 kHz: ten control steps.
    "PyNativeFlightSim.run_shot": (
        lambda s, paths: s.run_shot(0.001, True),
        lambda r: type(r) is rz.PySimulationReport and r.steps == 10 and r.duration_s == 0.001),
    "PyNativeFlightSim.prepare_shot": (lambda s, paths: s.prepare_shot(0.001), lambda r: r == 10),
    "PyNativeFlightSim.reset_for_shot": (lambda s, paths: s.reset_for_shot(), lambda r: r is None),
    "PyNativeFlightSim.reset_plasma_state": (lambda s, paths: s.reset_plasma_state(),
                                             lambda r: r is None),
    "PyNativeFlightSim.plasma_state": (lambda s, paths: s.plasma_state(),
                                       lambda r: type(r) is rz.PyFlightState and r.r == 6.2),
    "PyNativeFlightSim.step_once": (lambda s, paths: flight_step(s),
                                    lambda r: type(r) is rz.PyStepMetrics
                                    and math.isfinite(r.r_error)),
    "PyParticle.kinetic_energy_mev": (lambda p, paths: p.kinetic_energy_mev(),
                                      lambda r: math.isclose(r, 3.5)),
    "PyParticle.cylindrical_radius_m": (lambda p, paths: p.cylindrical_radius_m(),
                                        lambda r: math.isclose(r, 6.2)),
    # The pool's output follows the sign of its error; the controller pushes a plasma that sits
    # above and outside its target back (its pools answer once their spikes have built up).
    "PySnnPool.step": (lambda p, paths: p.step(5.0), lambda r: type(r) is float and r > 0.0),
    "PySnnController.step": (lambda c, paths: [c.step(7.2, 1.0) for _ in range(3)][-1],
                             lambda r: floats(r, 2) and r[0] < 0.0 and r[1] < 0.0),
    "PyHallMHD.step": (lambda h, paths: h.step(), lambda r: floats(r, 2) and r[0] > 0.0),
    "PyHallMHD.run": (lambda h, paths: h.run(2),
                      lambda r: len(r) == 2 and all(floats(step, 2) for step in r)),
    "PyFnoController.from_npz": (lambda cls, paths: cls.from_npz(paths["fno"]),
                                 lambda r: type(r) is rz.PyFnoController),
    "PyFnoController.predict": (lambda c, paths: c.predict(np.ones((4, 4))),
                                lambda r: array(r, (4, 4))),
    "PyFnoController.predict_and_suppress": (
        lambda c, paths: c.predict_and_suppress(np.ones((4, 4))),
        lambda r: 0.0 <= r[0] <= 1.0 and array(r[1], (4, 4))),
    # At the target nothing is to be done.
    "PyMpcController.plan": (lambda c, paths: c.plan(np.zeros(2)),
                             lambda r: array(r, (2,)) and not r.any()),
    "PyTomography.reconstruct": (lambda t, paths: t.reconstruct([1.0, 2.0]),
                                 lambda r: array(r, (4, 4))),
    "PyBreedingBlanket.solve_transport": (lambda b, paths: b.solve_transport(1e14),
                                          lambda r: floats(r, 4) and r[0] > 0.0),
    "PyPlasma2D.step": (lambda p, paths: p.step(0.5), lambda r: floats(r, 2) and r[0] > 0.0),
    # Without noise, the core temperature the last step reported.
    "PyPlasma2D.measure_core_temp": (lambda p, paths: (p.step(0.5)[0], p.measure_core_temp(0.0)),
                                     lambda r: r[0] > 0.0 and r[1] == r[0]),
    "PyDriftWave.step": (lambda d, paths: d.step(), lambda r: array(r, (16,)) and r.any()),
    "PyTransportSolver.evolve_profiles": (lambda s, paths: s.evolve_profiles(10.0),
                                          lambda r: r is None),
    "PyTransportSolver.transport_step": (lambda s, paths: s.transport_step(10.0, 0.01),
                                         lambda r: r is None),
    "PyTransportSolver.chang_hinton_chi_profile": (
        lambda s, paths: s.chang_hinton_chi_profile(RHO, np.full(5, 2.0), np.full(5, 5.0),
                                                    np.full(5, 2.0)),
        lambda r: array(r, (5,)) and bool(np.all(r > 0.0))),
    "PyTransportSolver.sauter_bootstrap_profile": (
        lambda s, paths: s.sauter_bootstrap_profile(RHO, np.full(5, 2.0), np.full(5, 2.0),
                                                    np.full(5, 5.0), np.full(5, 2.0),
                                                    np.linspace(0.03, 0.3, 5), 5.0),
        lambda r: array(r, (5,))),
    "PyFokkerPlanckSolver.step": (lambda s, paths: s.step(1e-3, 1.0, 1e19, 1000.0, 1.0),
                                  lambda r: floats(r, 2) and r[0] > 0.0),
    "PyFokkerPlanckSolver.run": (lambda s, paths: s.run(2, 1e-3, 1.0, 1e19, 1000.0, 1.0),
                                 lambda r: len(r) == 2 and all(floats(step, 2) for step in r)),
    "PyFokkerPlanckSolver.get_f": (lambda s, paths: s.get_f(), lambda r: array(r, (16,))),
    "PyFokkerPlanckSolver.set_f": (lambda s, paths: set_then_get(s),
                                   lambda r: np.array_equal(r, np.full(16, 0.5))),
    "PyFokkerPlanckSolver.get_p": (lambda s, paths: s.get_p(),
                                   lambda r: array(r, (16,)) and bool(np.all(np.diff(r) > 0.0))),
    "PyFokkerPlanckSolver.get_dp": (lambda s, paths: s.get_dp(),
                                    lambda r: array(r, (16,)) and bool(np.all(r > 0.0))),
    "PySpiAblationSolver.step": (
        lambda s, paths: s.step(1e-4, [1e19] * 4, [1000.0] * 4, [0.0, 0.3, 0.6, 0.9]),
        lambda r: array(r, (4,)) and r.min() >= 0.0),
    "PySpiAblationSolver.n_active": (lambda s, paths: s.n_active(), lambda r: r == 4),
    "PySpiAblationSolver.total_mass": (lambda s, paths: s.total_mass(),
                                       lambda r: math.isclose(r, 0.01)),
    "PyReducedMHD.step": (lambda m, paths: m.step(0.01),
                          lambda r: type(r[0]) is float and r[0] > 0.0 and type(r[1]) is bool),
    "PyReducedMHD.run": (lambda m, paths: m.run(3), lambda r: len(r) == 3),
    "PyReducedMHD.amplitude_history": (lambda m, paths: m.amplitude_history(),
                                       lambda r: type(r) is np.ndarray and r.ndim == 1),
    # The zero state is a fixed point of the gyrokinetic equation and its field solve.
    "PyNonlinearGKSolver.step": (
        lambda s, paths: s.step(np.zeros(GK_SHAPE, complex), np.zeros(GK_PHI_SHAPE, complex), 0.0,
                                0.01),
        lambda r: r[0].shape == GK_SHAPE and r[1].shape == GK_PHI_SHAPE
        and not r[0].any() and not r[1].any()),
    "PyRmfController.enable_pacing": (lambda c, paths: rmf_pacing(c),
                                      lambda r: type(r) is float and math.isfinite(r)),
    "PyRmfController.step": (lambda c, paths: c.step(0.1),
                             lambda r: type(r) is float and math.isfinite(r)),
    "PyRmfController.step_horizon": (lambda c, paths: c.step_horizon(np.linspace(0.0, 1.0, 4)),
                                     lambda r: array(r, (4,))),
}


def every_method():
    names = []
    for name in rz.__all__[1:]:
        cls = getattr(rz, name)
        if isinstance(cls, type):
            names += [f"{name}.{member}" for member, value in vars(cls).items()
                      if isinstance(value, (types.MethodDescriptorType, staticmethod))]
    return names


def test_the_tables_name_every_entry():
    functions = [n for n in rz.__all__[1:] if isinstance(getattr(rz, n), types.BuiltinFunctionType)]
    constructible = [n for n in rz.__all__[1:] if isinstance(getattr(rz, n), type)
                     and "__new__" in vars(getattr(rz, n))]
    assert sorted(FUNCTIONS) == sorted(functions)
    assert sorted(CONSTRUCTED) == sorted(constructible)
    assert sorted(METHODS) == sorted(every_method())


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_runs(name, reactor_env):
    call, check = FUNCTIONS[name]
    assert check(call(reactor_env))


@pytest.mark.parametrize("name", CONSTRUCTED)
def test_constructor_runs(name, reactor_env):
    obj = FACTORIES[name](reactor_env)
    assert type(obj) is getattr(rz, name)
    assert CONSTRUCTED[name](obj)


@pytest.fixture(scope="module")
def archive_paths(tmp_path_factory):
    folder = tmp_path_factory.mktemp("entries")
    paths = {"mlp": str(folder / "mlp.npz"), "fno": str(folder / "fno.npz")}
    np.savez(paths["mlp"], **mlp_arrays())
    np.savez(paths["fno"], **fno_arrays())
    return paths


@pytest.mark.parametrize("qualified", METHODS)
def test_method_runs(qualified, reactor_env, archive_paths):
    cls_name, method = qualified.split(".")
    cls = getattr(rz, cls_name)
    static = isinstance(vars(cls)[method], staticmethod)
    target = cls if static else FACTORIES[cls_name](reactor_env)
    call, check = METHODS[qualified]
    assert check(call(target, archive_paths))
