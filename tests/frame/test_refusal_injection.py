"""Every refusal path, the way out-of-memory handling is tested where it matters: a build with the
refusal injection (ROZUDE_REFUSAL_INJECTION, never the shipped module) refuses the Nth request of
a call that could be refused, and each entry of the table below is called once for every N from 1 to
the number of requests the call makes.

Every answer is a result or a MemoryError (the account's "<entry>: an allocation of N bytes cannot be
held in memory", or a kernel's own "... cannot be held in memory"): never an abort, a crash or another
exception. A refused call leaves its object as it was (the same call, without injection, then gives
the same bits as on a fresh object) and gives back everything it took (the account is back to its
figure from before the call). A call that still answers did without something it could do without (a
cache): its answer is the same bits as without injection.

The inputs are small, so that the sweep runs under the sanitizers, where a leak or a use after free
on a refusal path shows. Skipped where the module has no injection controls.
"""
import ctypes
import re
import struct
import types
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import pytest

import vorn_rozude_native as rz
from boundary.support import CHORDS_OK, SMALL_REACTOR
from ml.npz_cases import fno_arrays, mlp_arrays


def injection_controls():
    """The test build's three controls, or None where the module has none."""
    lib = ctypes.CDLL(rz.__file__)
    try:
        refuse_at = lib.rozude_injection_refuse_at
        points = lib.rozude_injection_points
        account = lib.rozude_injection_account_bytes
    except AttributeError:
        return None
    refuse_at.argtypes = [ctypes.c_uint64]
    refuse_at.restype = None
    points.restype = ctypes.c_uint64
    account.restype = ctypes.c_uint64
    return types.SimpleNamespace(refuse_at=refuse_at, points=points, account=account)


CONTROLS = injection_controls()

# A reconstruction's measurements: ten points of normalised flux and their pressures.
RECON_ARGS = ([i / 9 for i in range(10)], [1.0 - 0.05 * i for i in range(10)])


# ---- a fingerprint of an answer: its bits, and the state of the objects it returns -----------

# Fields that time the call: they differ from run to run.
TIMED = {"solve_time_ms", "wall_time_ms", "max_step_time_us", "step_time_us"}


def fingerprint(value, values=True):
    """A comparable form of an answer, bit for bit: arrays and floats by their bytes, the module's
    objects by the values of their attributes; without `values`, its structure only."""
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tobytes() if values else None)
    if type(value) is float:
        return ("float", struct.pack("<d", value) if values else None)
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(fingerprint(v, values) for v in value))
    if isinstance(value, dict):
        return ("dict", tuple((k, fingerprint(v, values)) for k, v in value.items()))
    if values and type(value).__name__ in PROBES:
        # An object that holds state answers for it through a call of its own (not refused).
        return (type(value).__name__, fingerprint(PROBES[type(value).__name__](value)))
    if getattr(rz, type(value).__name__, None) is type(value):
        attributes = sorted(name for name, member in vars(type(value)).items()
                            if isinstance(member, types.GetSetDescriptorType) and name not in TIMED)
        return (type(value).__name__,
                tuple((a, fingerprint(getattr(value, a), values)) for a in attributes))
    return value if values else type(value).__name__


# What an object made by a constructor or a loader answers for its state: a call without injection.
PROBES = {
    "PyRozudeKernel": lambda k: (k.grid_shape(), k.get_r(), k.get_z(), k.get_psi()),
    "PyNeuralTransport": lambda m: m.predict([0.5] * 10),
    "PyInverseSolver": lambda s: s.reconstruct(*RECON_ARGS).params_p,
    "PyNativeFlightSim": lambda s: s.run_shot(0.001, True).r_history,
    "PySnnPool": lambda p: [p.step(5.0) for _ in range(3)],
    "PySnnController": lambda c: [c.step(7.2, 1.0) for _ in range(3)],
    "PyHallMHD": lambda h: (h.step(), h.step()),
    "PyFnoController": lambda c: c.predict(np.ones((4, 4))),
    "PyMpcController": lambda c: c.plan(np.array([0.5, -0.5])),
    "PyTomography": lambda t: t.reconstruct([1.0, 2.0]),
    "PyBreedingBlanket": lambda b: b.solve_transport(1e14),
    "PyPlasma2D": lambda p: p.step(0.5),
    "PyDriftWave": lambda d: d.step(),
    "PyTransportSolver": lambda s: s.chang_hinton_chi_profile(
        RHO, np.full(5, 2.0), np.full(5, 5.0), np.full(5, 2.0)),
    "PyFokkerPlanckSolver": lambda s: (s.get_f(), s.get_p(), s.step(1e-3, 1.0, 1e19, 1000.0, 1.0)),
    "PySpiAblationSolver": lambda s: (s.total_mass(), s.step(1e-4, [1e19] * 4, [1000.0] * 4, RING)),
    "PyReducedMHD": lambda m: (m.step(0.01), m.amplitude_history()),
    "PyRmfController": lambda c: c.step(0.1),
}


# ---- the table ------------------------------------------------------------------------------


@dataclass
class Case:
    family: str
    entry: str  # the name the call's refusals carry
    make: Callable[[], Any]  # the object and arguments, made without injection
    call: Callable[[Any], Any]  # exactly one call into the module
    # How an answer is compared: "bits" with the answer on a fresh object; "same object" with the
    # answer the object gave just before (an object drawn at random, whose method changes nothing);
    # "shape" by its structure only (an entry that draws at random on every call).
    compare: str = "bits"
    # Bytes a refused call may leave the account off by: FFTW keeps tables of its own (problems
    # planned, twiddle factors shared by the plans alive), which a refusal while it plans can
    # leave differently filled.
    planner_slack: int = 0
    # False for a call that only reads its object: a refused one is not called again (the
    # gyrokinetic step, whose every call takes a second under the sanitizers).
    changes_object: bool = True


def method(entry, make, *args, family):
    """A method called on a fresh object from `make`, with fixed arguments."""
    name = entry.split(".")[1]
    return Case(family, entry, make, lambda obj: getattr(obj, name)(*args))


def function(entry, *args, family):
    return Case(family, entry, lambda: None, lambda _: getattr(rz, entry)(*args))


def constructor(cls_name, *args, family, **kwargs):
    return Case(family, cls_name, lambda: None,
                lambda _: getattr(rz, cls_name)(*args, **kwargs))


class Files:
    """The configuration and weight archives the table's entries read, written once."""

    folder = None

    @classmethod
    def path(cls, name):
        return str(cls.folder / name)


def config_path():
    return Files.path("reactor.json")


def kernel(method_name="sor"):
    k = rz.PyRozudeKernel(config_path())
    if method_name != "sor":
        k.set_solver_method(method_name)
    return k


def solved(method_name="sor"):
    k = kernel(method_name)
    k.solve_equilibrium()
    return k


def particles(n=3):
    return rz.py_seed_alpha_particles(n, 6.2, 0.0, 3.5, 0.1, 1.0)


def prepared_sim():
    sim = rz.PyNativeFlightSim()
    sim.prepare_shot(0.001)
    return sim


def neural_transport():
    return rz.PyNeuralTransport.from_npz(Files.path("mlp.npz"))


def fno():
    return rz.PyFnoController.from_npz(Files.path("fno.npz"))


def rmf():
    return rz.PyRmfController(rz.PyRmfConfig())


def hall():
    return rz.PyHallMHD(n=8, seed=1)


def fokker_planck():
    return rz.PyFokkerPlanckSolver(np_grid=16)


def warmed_snn_controller():
    c = rz.PySnnController(6.2, 0.0)
    c.step(7.2, 1.0)
    return c


def stepped(make, steps):
    """An object that has taken `steps` steps already: its histories have grown."""
    def made():
        obj = make()
        for _ in range(steps):
            obj.step()
        return obj
    return made


def stepped_reduced(steps):
    model = rz.PyReducedMHD()
    model.run(steps)
    return model


def stepped_twin():
    twin = rz.PyPlasma2D()
    twin.step(0.5)
    return twin


def gk_state():
    return np.zeros(GK_SHAPE, complex), np.zeros(GK_PHI_SHAPE, complex)


GK_SHAPE = (2, 16, 16, 64, 16, 8)
GK_PHI_SHAPE = (16, 16, 64)
RHO = np.linspace(0.1, 0.9, 5)
RING = np.array([0.0, 0.3, 0.6, 0.9])

EQ = "equilibrium"
ANALYTIC = "analytic solvers"
RECON = "reconstruction and diagnostics"
TRANSPORT = "transport and particles"
LEARNED = "learned surrogates"
PLASMA = "turbulence, MHD and kinetics"
GK = "gyrokinetics"
CONTROL = "control"
PHASE = "phase dynamics and Petri nets"
FRC = "FRC"
DESIGN = "design and nuclear"

CASES = {
    # ---- equilibrium ----
    "kernel": Case(EQ, "PyRozudeKernel", config_path, rz.PyRozudeKernel),
    "solve sor": method("PyRozudeKernel.solve_equilibrium", kernel, family=EQ),
    "solve multigrid": method("PyRozudeKernel.solve_equilibrium", lambda: kernel("multigrid"),
                              family=EQ),
    "solve again": method("PyRozudeKernel.solve_equilibrium", solved, family=EQ),
    "thermodynamics": method("PyRozudeKernel.calculate_thermodynamics", solved, 10.0, family=EQ),
    "get_psi": method("PyRozudeKernel.get_psi", solved, family=EQ),
    "get_j_phi": method("PyRozudeKernel.get_j_phi", solved, family=EQ),
    "get_r": method("PyRozudeKernel.get_r", kernel, family=EQ),
    "get_z": method("PyRozudeKernel.get_z", kernel, family=EQ),
    "grid_shape": method("PyRozudeKernel.grid_shape", kernel, family=EQ),
    "set_solver_method": method("PyRozudeKernel.set_solver_method", kernel, "multigrid",
                                family=EQ),
    "solver_method": method("PyRozudeKernel.solver_method", kernel, family=EQ),
    # ---- analytic solvers ----
    "shafranov_bv": function("shafranov_bv", 6.2, 2.0, 15.0, family=ANALYTIC),
    "solve_coil_currents": function("solve_coil_currents", [1.0, 2.0], 1.0, family=ANALYTIC),
    "multigrid_vcycle": function("multigrid_vcycle", np.ones((5, 4)), np.zeros((5, 4)), 1.0, 2.0,
                                 -1.0, 1.0, 4, 5, family=ANALYTIC),
    "rutherford": function("rutherford_island_growth", 0.1, 1.0, 0.8, 0.05, 0.01,
                           family=ANALYTIC),
    # ---- reconstruction and diagnostics ----
    "inverse solver": constructor("PyInverseSolver", family=RECON),
    "reconstruct": method("PyInverseSolver.reconstruct", rz.PyInverseSolver, *RECON_ARGS,
                          family=RECON),
    "reconstruct finite differences": method(
        "PyInverseSolver.reconstruct", rz.PyInverseSolver, *RECON_ARGS, "finite_difference",
        family=RECON),
    "tomography": constructor("PyTomography", CHORDS_OK, (4.0, 8.0), (-3.0, 3.0), 4,
                              family=RECON),
    "tomography reconstruct": method(
        "PyTomography.reconstruct",
        lambda: rz.PyTomography(CHORDS_OK, (4.0, 8.0), (-3.0, 3.0), 4), [1.0, 2.0],
        family=RECON),
    "measure_magnetics": function("measure_magnetics", np.full((5, 4), 0.75), 4, 5, 2.0, 10.0,
                                  -7.0, 7.0, family=RECON),
    # ---- transport and particles ----
    "transport solver": constructor("PyTransportSolver", family=TRANSPORT),
    "evolve_profiles": method("PyTransportSolver.evolve_profiles", rz.PyTransportSolver, 10.0,
                              family=TRANSPORT),
    "transport_step": method("PyTransportSolver.transport_step", rz.PyTransportSolver, 10.0,
                             0.01, family=TRANSPORT),
    "chang_hinton": method("PyTransportSolver.chang_hinton_chi_profile", rz.PyTransportSolver,
                           RHO, np.full(5, 2.0), np.full(5, 5.0), np.full(5, 2.0),
                           family=TRANSPORT),
    "sauter": method("PyTransportSolver.sauter_bootstrap_profile", rz.PyTransportSolver, RHO,
                     np.full(5, 2.0), np.full(5, 2.0), np.full(5, 5.0), np.full(5, 2.0),
                     np.linspace(0.03, 0.3, 5), 5.0, family=TRANSPORT),
    "seed": function("py_seed_alpha_particles", 3, 6.2, 0.0, 3.5, 0.1, 1.0, family=TRANSPORT),
    "boris": Case(TRANSPORT, "py_advance_boris", particles,
                       lambda ps: rz.py_advance_boris(ps, (0.0, 0.0, 0.0), (0.0, 0.0, 5.0), 1e-9,
                                                      20)),
    "heating profile": Case(
        TRANSPORT, "py_get_heating_profile", particles,
        lambda ps: rz.py_get_heating_profile(ps, 4, 4, 4.0, 8.0, -2.0, 2.0, 1.0)),
    "population summary": Case(TRANSPORT, "py_particle_population_summary", particles,
                                    lambda ps: rz.py_particle_population_summary(ps, 1.0)),
    "kinetic energy": method("PyParticle.kinetic_energy_mev", lambda: particles(1)[0],
                             family=TRANSPORT),
    "cylindrical radius": method("PyParticle.cylindrical_radius_m", lambda: particles(1)[0],
                                 family=TRANSPORT),
    # ---- learned surrogates and their archives ----
    "neural transport": constructor("PyNeuralTransport", family=LEARNED),
    "neural from_npz": Case(LEARNED, "PyNeuralTransport.from_npz", lambda: None,
                            lambda _: rz.PyNeuralTransport.from_npz(Files.path("mlp.npz"))),
    "neural predict": method("PyNeuralTransport.predict", neural_transport, [0.5] * 10,
                             family=LEARNED),
    "neural predict_profile": method("PyNeuralTransport.predict_profile", neural_transport,
                                     np.full((2, 10), 0.5), family=LEARNED),
    "fallback predict": method("PyNeuralTransport.predict", rz.PyNeuralTransport, [0.5] * 10,
                               family=LEARNED),
    "is_neural": method("PyNeuralTransport.is_neural", neural_transport, family=LEARNED),
    "fno": Case(LEARNED, "PyFnoController", lambda: None, lambda _: rz.PyFnoController(),
                compare="shape"),
    "fno from_npz": Case(LEARNED, "PyFnoController.from_npz", lambda: None,
                         lambda _: rz.PyFnoController.from_npz(Files.path("fno.npz"))),
    "fno predict": method("PyFnoController.predict", fno, np.ones((4, 4)), family=LEARNED),
    "fno predict_and_suppress": method("PyFnoController.predict_and_suppress", fno,
                                       np.ones((4, 4)), family=LEARNED),
    "fno default predict": Case(LEARNED, "PyFnoController.predict", rz.PyFnoController,
                                lambda c: c.predict(np.ones((4, 4))), compare="same object"),
    # ---- turbulence, MHD and kinetics ----
    # On 16 x 16 points every spectral array is larger than the planner's slack.
    "hall mhd": Case(PLASMA, "PyHallMHD", lambda: None, lambda _: rz.PyHallMHD(16, seed=1),
                     planner_slack=1024),
    "hall step": method("PyHallMHD.step", hall, family=PLASMA),
    "hall step grown": method("PyHallMHD.step", stepped(hall, 3),
                              family=PLASMA),
    "hall run": method("PyHallMHD.run", hall, 3, family=PLASMA),
    "hall seeded": method("PyHallMHD.step", lambda: rz.PyHallMHD(16, seed=1), family=PLASMA),
    "drift wave": Case(PLASMA, "PyDriftWave", lambda: None, lambda _: rz.PyDriftWave(16, seed=1),
                       planner_slack=1024),
    "drift step": method("PyDriftWave.step", lambda: rz.PyDriftWave(n=8, seed=1),
                         family=PLASMA),
    "reduced mhd": constructor("PyReducedMHD", family=PLASMA),
    "reduced step": method("PyReducedMHD.step", rz.PyReducedMHD, 0.01, family=PLASMA),
    "reduced step grown": method("PyReducedMHD.step", lambda: stepped_reduced(3), 0.01,
                                 family=PLASMA),
    "reduced run": method("PyReducedMHD.run", rz.PyReducedMHD, 3, family=PLASMA),
    "amplitude_history": method("PyReducedMHD.amplitude_history", lambda: stepped_reduced(3),
                                family=PLASMA),
    "tearing": function("simulate_tearing_mode", 20, 3, family=PLASMA),
    "fokker planck": constructor("PyFokkerPlanckSolver", np_grid=16, family=PLASMA),
    "fp step": method("PyFokkerPlanckSolver.step", fokker_planck,
                      1e-3, 1.0, 1e19, 1000.0, 1.0, family=PLASMA),
    "fp run": method("PyFokkerPlanckSolver.run", fokker_planck, 2,
                     1e-3, 1.0, 1e19, 1000.0, 1.0, family=PLASMA),
    "fp get_f": method("PyFokkerPlanckSolver.get_f",
                       fokker_planck, family=PLASMA),
    "fp set_f": method("PyFokkerPlanckSolver.set_f",
                       fokker_planck, [0.5] * 16, family=PLASMA),
    "fp get_p": method("PyFokkerPlanckSolver.get_p",
                       fokker_planck, family=PLASMA),
    "fp get_dp": method("PyFokkerPlanckSolver.get_dp",
                        fokker_planck, family=PLASMA),
    # ---- gyrokinetics ----
    "gk solver": constructor("PyNonlinearGKSolver", family=GK),
    "gk step": Case(GK, "PyNonlinearGKSolver.step", lambda: (rz.PyNonlinearGKSolver(), gk_state()),
                    lambda s: s[0].step(s[1][0], s[1][1], 0.0, 0.01), changes_object=False),
    # ---- control ----
    "flight sim": constructor("PyNativeFlightSim", family=CONTROL),
    "run_shot": method("PyNativeFlightSim.run_shot", rz.PyNativeFlightSim, 0.001, True,
                       family=CONTROL),
    "prepare_shot": method("PyNativeFlightSim.prepare_shot", rz.PyNativeFlightSim, 0.001,
                           family=CONTROL),
    "reset_for_shot": method("PyNativeFlightSim.reset_for_shot", prepared_sim, family=CONTROL),
    "reset_plasma_state": method("PyNativeFlightSim.reset_plasma_state", prepared_sim,
                                 family=CONTROL),
    "plasma_state": method("PyNativeFlightSim.plasma_state", rz.PyNativeFlightSim,
                           family=CONTROL),
    "step_once": method("PyNativeFlightSim.step_once", prepared_sim, 0, 0.001, family=CONTROL),
    "mpc": constructor("PyMpcController", np.eye(2), np.zeros(2), family=CONTROL),
    "mpc plan": method("PyMpcController.plan",
                       lambda: rz.PyMpcController(np.eye(2), np.array([1.0, -1.0])),
                       np.zeros(2), family=CONTROL),
    "digital twin": constructor("PyPlasma2D", family=CONTROL),
    "twin step": method("PyPlasma2D.step", rz.PyPlasma2D, 0.5, family=CONTROL),
    "twin measure": method("PyPlasma2D.measure_core_temp", stepped_twin, 0.0, family=CONTROL),
    "snn pool": constructor("PySnnPool", 4, 10.0, 3, family=CONTROL),
    "snn pool step": method("PySnnPool.step", lambda: rz.PySnnPool(4, 10.0, 3), 5.0,
                            family=CONTROL),
    "snn controller": constructor("PySnnController", 6.2, 0.0, family=CONTROL),
    "snn controller first step": method("PySnnController.step",
                                        lambda: rz.PySnnController(6.2, 0.0), 7.2, 1.0,
                                        family=CONTROL),
    "snn controller step": method("PySnnController.step", warmed_snn_controller, 7.2, 1.0,
                                  family=CONTROL),
    "rmf config": constructor("PyRmfConfig", family=CONTROL),
    "rmf controller": Case(CONTROL, "PyRmfController", rz.PyRmfConfig,
                                lambda config: rz.PyRmfController(config)),
    "rmf enable_pacing": Case(CONTROL, "PyRmfController.enable_pacing",
                                   lambda: (rmf(), rz.PyPacingMode.Sleep),
                                   lambda s: s[0].enable_pacing(s[1])),
    "rmf step": method("PyRmfController.step", rmf, 0.1, family=CONTROL),
    "rmf step_horizon": method("PyRmfController.step_horizon", rmf, np.linspace(0.0, 1.0, 4),
                               family=CONTROL),
    "rmf certificate": constructor("PyRmfAotCertificate", family=CONTROL),
    "pellet": constructor("PySpiAblationSolver", n_fragments=4, family=CONTROL),
    "pellet step": method("PySpiAblationSolver.step",
                          lambda: rz.PySpiAblationSolver(n_fragments=4), 1e-4, [1e19] * 4,
                          [1000.0] * 4, RING, family=CONTROL),
    "pellet n_active": method("PySpiAblationSolver.n_active",
                              lambda: rz.PySpiAblationSolver(n_fragments=4), family=CONTROL),
    "pellet total_mass": method("PySpiAblationSolver.total_mass",
                                lambda: rz.PySpiAblationSolver(n_fragments=4), family=CONTROL),
    # ---- phase dynamics and Petri nets ----
    "kuramoto step": function("py_kuramoto_step", np.linspace(0.0, 1.0, 4), np.ones(4), 0.01,
                              1.0, family=PHASE),
    "kuramoto run": function("py_kuramoto_run", np.linspace(0.0, 1.0, 4), np.ones(4), 3, 0.01,
                             1.0, family=PHASE),
    "pilt tick": function("py_pilt_tick", np.zeros(4), np.ones(4), [0, 2, 4], np.ones((2, 2)),
                          np.zeros((2, 2)), np.zeros(2), 0.01, 0.0, family=PHASE),
    "pilt run": function("py_pilt_run", np.zeros(4), np.ones(4), [0, 2, 4], np.ones((2, 2)),
                         np.zeros((2, 2)), np.zeros(2), 3, 0.01, 0.0, family=PHASE),
    "dense activations": function("vorn_dense_activations", np.arange(6.0).reshape(3, 2),
                                  np.array([1.0, 2.0]), family=PHASE),
    "marking update": function("vorn_marking_update", np.full(3, 0.5), np.ones((2, 3)),
                               np.eye(3, 2), np.array([0.25, 0.0]), family=PHASE),
    "sample firing": function("vorn_sample_firing", np.array([0.0, 1.0, 0.5]), 64, 7, True,
                              family=PHASE),
    # ---- FRC ----
    "frc equilibrium": function("py_solve_frc_equilibrium", np.linspace(0.0, 1.0, 8), 1e19,
                                100.0, 100.0, 0.0, 0.5, 0.1, family=FRC),
    "frc status": function("py_rotating_frc_bvp_acceptance_status", family=FRC),
    "frc native": function("solve_rotating_frc_equilibrium_native", 1e19, 100.0, 100.0, 1e3,
                           0.5, 0.1, np.linspace(0.0, 1.0, 8), family=FRC),
    # ---- design and nuclear ----
    "evaluate design": function("py_evaluate_design", 6.2, 5.3, 15.0, family=DESIGN),
    "design scan": Case(DESIGN, "py_run_design_scan", lambda: None,
                        lambda _: rz.py_run_design_scan(5), compare="shape"),
    "plant": constructor("PyPlantModel", family=DESIGN),
    "tbr": method("PyPlantModel.tritium_breeding_ratio", rz.PyPlantModel, 0.07, 940.0, 1e14,
                  500.0, family=DESIGN),
    "wall loading": method("PyPlantModel.wall_loading", rz.PyPlantModel, 1000.0, 6.2, 2.0, 1.7,
                           family=DESIGN),
    "aries cost": method("PyPlantModel.aries_cost_scaling", rz.PyPlantModel, 1.0, 6.2, 5.3,
                         family=DESIGN),
    "coe": method("PyPlantModel.cost_of_electricity", rz.PyPlantModel, 1.0, 2.0, 3.0, 0.8,
                  family=DESIGN),
    "scan radius": method("PyPlantModel.scan_radius", rz.PyPlantModel, 5.0, 7.0, 3,
                          family=DESIGN),
    "blanket": constructor("PyBreedingBlanket", family=DESIGN),
    "blanket transport": method("PyBreedingBlanket.solve_transport", rz.PyBreedingBlanket,
                                1e14, family=DESIGN),
}


# ---- getters and special methods: every attribute of every class ----------------------------

# A maker of one object of every class that has attributes or special methods.
OBJECTS = {
    "PyEquilibriumResult": (EQ, lambda: kernel().solve_equilibrium()),
    "PyThermodynamicsResult": (EQ, lambda: solved().calculate_thermodynamics(10.0)),
    "PyInverseResult": (RECON, lambda: rz.PyInverseSolver().reconstruct(*RECON_ARGS)),
    "PyTomography": (RECON, lambda: rz.PyTomography(CHORDS_OK, (4.0, 8.0), (-3.0, 3.0), 4)),
    "PyParticle": (TRANSPORT, lambda: particles(1)[0]),
    "PyPopulationSummary": (TRANSPORT,
                            lambda: rz.py_particle_population_summary(particles(3), 1.0)),
    "PyHallMHD": (PLASMA, stepped(hall, 3)),
    "PyFokkerPlanckSolver": (PLASMA, fokker_planck),
    "PyReducedMHD": (PLASMA, lambda: stepped_reduced(3)),
    "PySimulationReport": (CONTROL, lambda: rz.PyNativeFlightSim().run_shot(0.001, True)),
    "PyStepMetrics": (CONTROL, lambda: prepared_sim().step_once(0, 0.001)),
    "PyFlightState": (CONTROL, lambda: rz.PyNativeFlightSim().plasma_state()),
    "PySnnPool": (CONTROL, lambda: rz.PySnnPool(4, 10.0, 3)),
    "PySnnController": (CONTROL, lambda: rz.PySnnController(6.2, 0.0)),
    "PyRmfConfig": (CONTROL, rz.PyRmfConfig),
    "PyRmfController": (CONTROL, rmf),
    "PyPacingMode": (CONTROL, lambda: rz.PyPacingMode.Spin),
    "PyRmfAotCertificate": (CONTROL, rz.PyRmfAotCertificate),
}

SPECIAL = {"__repr__": repr, "__int__": int}

for cls_name, (family, make) in OBJECTS.items():
    for member, value in vars(getattr(rz, cls_name)).items():
        entry = f"{cls_name}.{member}"
        if isinstance(value, types.GetSetDescriptorType):
            CASES[entry] = Case(family, entry, make, lambda obj, member=member: getattr(obj, member))
        elif member in SPECIAL:
            CASES[entry] = Case(family, entry, make, SPECIAL[member])


# ---- the sweep ------------------------------------------------------------------------------


@pytest.fixture(scope="module", autouse=True)
def files(tmp_path_factory):
    Files.folder = tmp_path_factory.mktemp("refusals")
    (Files.folder / "reactor.json").write_text(SMALL_REACTOR)
    np.savez(Files.folder / "mlp.npz", **mlp_arrays())
    np.savez(Files.folder / "fno.npz", **fno_arrays())


ACCOUNT_REFUSAL = re.compile(r"(?P<entry>[\w.]+): an allocation of \d+ bytes cannot be held in memory")


def refusal_text_names(text, entry):
    """The account's refusal names the entry; a kernel's own check names what it refused. The text
    of a refusal that lost its size ("the system refused ...") is neither."""
    account = ACCOUNT_REFUSAL.fullmatch(text)
    if account:
        return account["entry"] == entry
    return bool(text) and "the system refused" not in text


def sweep(case):
    """Calls the case once per request of its call with that request refused; returns the
    number of requests and the requests whose refusal the call did without."""
    values = case.compare != "shape"
    # Warm the caches that keep something on the first call; then the reference answer.
    case.call(case.make())
    answer = case.call(case.make())
    points = CONTROLS.points()
    reference = fingerprint(answer, values)
    done_without = []
    for n in range(1, points + 1):
        state = case.make()
        if case.compare == "same object":
            reference = fingerprint(case.call(state))
        before = CONTROLS.account()
        CONTROLS.refuse_at(n)
        try:
            answer = case.call(state)
        except MemoryError as refusal:
            CONTROLS.refuse_at(0)
            text = str(refusal)
            assert refusal_text_names(text, case.entry), f"request {n}: {text!r}"
            kept = CONTROLS.account() - before
            assert abs(kept) <= case.planner_slack, \
                f"request {n} ({text}): the account kept {kept} bytes"
            if case.changes_object:
                assert fingerprint(case.call(state), values) == reference, \
                    f"request {n} ({text}): the object was changed"
        else:
            CONTROLS.refuse_at(0)
            assert fingerprint(answer, values) == reference, \
                f"request {n}: refused, then a different answer"
            done_without.append(n)
        finally:
            CONTROLS.refuse_at(0)
    return points, done_without


def test_the_table_names_every_entry():
    named = {case.entry for case in CASES.values()}
    entries = set()
    for name in rz.__all__[1:]:
        obj = getattr(rz, name)
        if isinstance(obj, types.BuiltinFunctionType):
            entries.add(name)
        elif isinstance(obj, type):
            if "__new__" in vars(obj):
                entries.add(name)
            entries |= {f"{name}.{member}" for member, value in vars(obj).items()
                        if isinstance(value, (types.MethodDescriptorType, staticmethod,
                                              types.GetSetDescriptorType))
                        or member in SPECIAL}
    assert sorted(entries - named) == []


@pytest.mark.skipif(CONTROLS is None, reason="the module is built without the refusal injection")
@pytest.mark.parametrize("label", CASES)
def test_every_refusal_is_a_memory_error_that_changes_nothing(label):
    sweep(CASES[label])
