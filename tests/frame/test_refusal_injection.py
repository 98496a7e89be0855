"""Every refusal path, the way out-of-memory handling is tested where it matters: a build with the
refusal injection (ROZUDE_REFUSAL_INJECTION, never the shipped module) refuses the Nth request of
a call that could be refused, and each entry of the table below is called once for every N from 1 to
the number of requests the call makes.

Every answer is a result or a MemoryError, never an abort, a crash or another exception. A refusal's
text names the entry (the account's "<entry>: an allocation of N bytes cannot be held in memory") or
what was refused with its number (a kernel's own "... cannot be held in memory"). A refused call
gives back everything it took (the account is back to its figure from before the call) and leaves
its object as it was: its getters read as a fresh object's, and the same call, made again without
injection, gives the same bits and leaves it as it leaves a fresh one. A call that still answers
went on without what it asked for, and only where the module names what that was and the case
allows it: its answer is the same bits as without injection, the object is as a fresh one's that
made the call, and once the answer and the object are dropped, the account is back.

The sweep's figures are part of the test: per case the requests, how many ended in MemoryError and
which answered and why, as recorded in refusal_figures.json beside this file; an injection that
refuses nothing, or a call that makes other requests, fails them. After a deliberate change, record
the figures anew with ROZUDE_REFUSAL_FIGURES=write (see HOW_TO_RECORD).

What a process does once (plans the transforms of a size, keeps a thread's scratch, starts the
worker pool's threads) is refused too: a sweep warms its case first, so each case's call is also made
for the first time in a fresh interpreter, and where it makes other requests there than when warmed,
each request of that first call is refused in a process of its own that has made no call before
(figures under "first call"); the call made again in that process must give the reference's bits.

An object is compared by its getters, by the methods that read it without changing it (READS) and
by what it answers to a call of its own (PROBES): for a class without getters they are all that
shows its state. A refused call that changed its object is seen only where the same call, answered,
changes what these read: so every case whose call borrows its object exclusively (it may change it)
and makes requests must change them, compared with a fresh object's, or say why it cannot (its
`unseen`).

A call that ran on a thread team is made again after each refusal and must run on a team of the
same size: a refusal must not leave the process without the threads of later runs.

Each case is swept in a forked child, so that an abort names its request, of a fresh interpreter
that imported the module and this table and made no call of its own (FreshProcess). The inputs are
small, so that the sweep runs under the sanitizers, where a leak or a use after free on a refusal
path shows. Skipped where the module has no injection controls.
"""
import atexit
import contextlib
import ctypes
import functools
import hashlib
import json
import mmap
import os
import pathlib
import pickle
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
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
    """The test build's controls, or None where the module has none."""
    lib = ctypes.CDLL(rz.__file__)
    try:
        refuse_at = lib.rozude_injection_refuse_at
        points = lib.rozude_injection_points
        account = lib.rozude_injection_account_bytes
        done_without = lib.rozude_injection_done_without
        exclusive_borrows = lib.rozude_injection_exclusive_borrows
        team_threads = lib.rozude_injection_team_threads
    except AttributeError:
        return None
    refuse_at.argtypes = [ctypes.c_uint64]
    refuse_at.restype = None
    points.restype = ctypes.c_uint64
    account.restype = ctypes.c_uint64
    done_without.restype = ctypes.c_char_p
    exclusive_borrows.restype = ctypes.c_uint64
    team_threads.restype = ctypes.c_uint64

    def reason():
        """What the last call went on without after the injected refusal, or None."""
        why = done_without()
        return None if why is None else why.decode()

    # exclusive_borrows(): the exclusive borrows of the module's objects granted so far;
    # team_threads(): the threads of the last thread team that started in full since the last
    # reading (0: none), forgotten as it is read.
    return types.SimpleNamespace(refuse_at=refuse_at, points=points, account=account,
                                 done_without=reason, exclusive_borrows=exclusive_borrows,
                                 team_threads=team_threads)


CONTROLS = injection_controls()

# How long a case's child may run before it is ended: far beyond the slowest case under ASan.
CHILD_SECONDS = 600


def forked(work):
    """Runs `work(started)` in a forked child; returns ("done", what it returned) or ("failed", what
    went wrong). `started(n)` notes the request under way, which a child that ends without answering
    (an abort, a crash) is reported with."""
    progress = mmap.mmap(-1, 8)  # shared with the child
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            signal.alarm(CHILD_SECONDS)
            try:
                answer = ("done", work(lambda n: struct.pack_into("<q", progress, 0, n)))
            except BaseException as error:  # noqa: BLE001 - reported by the parent
                answer = ("error", f"{type(error).__name__}: {error}")
            with os.fdopen(write_end, "wb") as pipe:
                pickle.dump(answer, pipe)
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    request = struct.unpack_from("<q", progress, 0)[0]
    if not data or not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        how = (f"signal {signal.Signals(os.WTERMSIG(status)).name}" if os.WIFSIGNALED(status)
               else f"status {os.waitstatus_to_exitcode(status)}")
        return "failed", f"request {request}: the process ended ({how})"
    kind, answer = pickle.loads(data)
    if kind == "error":
        return "failed", f"request {request}: {answer}"
    return "done", answer


def in_child(work):
    """`work(started)` run in a forked child (see `forked`): what it returns, or the test fails."""
    kind, answer = forked(work)
    if kind == "failed":
        pytest.fail(answer, pytrace=False)
    return answer


# A reconstruction's measurements: ten points of normalised flux and their pressures.
RECON_ARGS = ([i / 9 for i in range(10)], [1.0 - 0.05 * i for i in range(10)])


class Files:
    """The configuration and weight archives the table's entries read, written once, at import: the
    table's objects are made then to learn which of their attributes can be set."""

    folder = pathlib.Path(tempfile.mkdtemp(prefix="refusal-sweep-"))

    @classmethod
    def path(cls, name):
        return str(cls.folder / name)


(Files.folder / "reactor.json").write_text(SMALL_REACTOR)
np.savez(Files.folder / "mlp.npz", **mlp_arrays())
np.savez(Files.folder / "fno.npz", **fno_arrays())
# Deflated members: the archive reader's inflate path.
np.savez_compressed(Files.folder / "mlp_deflated.npz", **mlp_arrays())
np.savez_compressed(Files.folder / "fno_deflated.npz", **fno_arrays())
atexit.register(shutil.rmtree, Files.folder, True)


# ---- a fingerprint of an answer or an object: its bits, and the state of the module's objects ----

# Fields that time the call: they differ from run to run.
TIMED = {"solve_time_ms", "wall_time_ms", "max_step_time_us", "step_time_us"}


def is_attribute(member):
    return isinstance(member, (types.GetSetDescriptorType, types.MemberDescriptorType))


@functools.cache
def attributes(cls):
    """The attributes of one of the module's classes that read its state: every get-set and member
    descriptor but the timed ones."""
    return tuple(sorted(
        name for name, member in vars(cls).items()
        if is_attribute(member) and name not in TIMED))


def fingerprint(value, values=True, probe=True):
    """A comparable form of an answer or an object, bit for bit: arrays by a digest of their bytes,
    floats by their bytes, the module's objects by all of their getters, by what the methods that
    read them answer (READS) and, with `probe`, by what they answer to a call of their own (PROBES);
    without `values`, its structure only."""
    if isinstance(value, np.ndarray):
        digest = None
        if values:
            digest = hashlib.blake2b(memoryview(np.ascontiguousarray(value)).cast("B"),
                                     digest_size=16).digest()
        return ("array", value.dtype.str, value.shape, digest)
    if type(value) is float:
        return ("float", struct.pack("<d", value) if values else None)
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(fingerprint(v, values, probe) for v in value))
    if isinstance(value, dict):
        return ("dict", tuple((k, fingerprint(v, values, probe)) for k, v in value.items()))
    name = type(value).__name__
    if getattr(rz, name, None) is type(value):
        # The getters and readings first: the probe may change the object.
        read = tuple((a, fingerprint(getattr(value, a), values, probe))
                     for a in attributes(type(value)))
        readings = tuple(reading(value, method, args, values) for method, *args in reads(name))
        answered = None
        if probe and values and name in PROBES:
            answered = fingerprint(PROBES[name](value))
        return (name, read, readings, answered)
    return value if values else name


def reading(obj, method, args, values):
    """What a reading method answers, or the error it raises (a kernel without a solve refuses its
    thermodynamics): an object left changed may answer where a fresh one raises, or the reverse."""
    try:
        return (method, fingerprint(getattr(obj, method)(*args), values, probe=False))
    except (ValueError, RuntimeError) as error:
        return (method, type(error).__name__, str(error))


def reads(cls_name):
    """The reading methods of a class, with their arguments (none where READS says why)."""
    read = READS.get(cls_name, ())
    return () if isinstance(read, str) else read


def state_of(obj, values=True):
    """What a case's object reads as through its getters and its reading methods (READS), and its
    arrays' bits, calling nothing that could change it."""
    return fingerprint(obj, values, probe=False)


def probed(obj, values=True):
    """`state_of`, and what the object answers to its probe (PROBES), which may change it."""
    return fingerprint(obj, values, probe=True)


# The transport solver's profiles, which no method reads.
UNREAD_PROFILES = ("no method reads the transport solver's profiles: the profile methods work on "
                   "their arguments alone, and the steps answer None")

# What an object made by a constructor or a loader answers to a call of its own, without injection,
# beside its readings (READS): a step, a shot, a fit.
PROBES = {
    "PyInverseSolver": lambda s: s.reconstruct(*RECON_ARGS).params_p,
    "PyNativeFlightSim": lambda s: s.run_shot(0.001, True).r_history,
    "PySnnPool": lambda p: [p.step(5.0) for _ in range(3)],
    "PySnnController": lambda c: [c.step(7.2, 1.0) for _ in range(3)],
    "PyHallMHD": lambda h: (h.step(), h.step()),
    "PyPlasma2D": lambda p: p.step(0.5),
    "PyDriftWave": lambda d: d.step(),
    "PyTransportSolver": lambda s: s.chang_hinton_chi_profile(
        RHO, np.full(5, 2.0), np.full(5, 5.0), np.full(5, 2.0)),
    "PyFokkerPlanckSolver": lambda s: s.step(1e-3, 1.0, 1e19, 1000.0, 1.0),
    "PySpiAblationSolver": lambda s: s.step(*PELLET_STEP),
    "PyReducedMHD": lambda m: (m.step(0.01), m.amplitude_history()),
    "PyRmfController": lambda c: c.step(0.1),
}

# The methods that read an object's state without changing it, with their arguments: called on the
# object after every refused call, beside its getters, and compared with a fresh object's answers
# (or errors). For a class without getters they are all that shows its state; a class whose state
# no method can read says so instead.
READS = {
    "PyRozudeKernel": (("grid_shape",), ("get_r",), ("get_z",), ("get_psi",), ("get_j_phi",),
                       ("solver_method",), ("calculate_thermodynamics", 10.0)),
    "PyMpcController": (("plan", np.array([0.5, -0.5])),),
    "PyBreedingBlanket": (("solve_transport", 1e14),),
    "PyTransportSolver": UNREAD_PROFILES,
    "PyNonlinearGKSolver": "it holds no state: the caller owns f and phi",
    "PyInverseSolver": "it holds no state: a fit depends on its arguments alone",
    "PyPlantModel": "it holds no state: closed-form scalings of their arguments",
    "PyNeuralTransport": (("is_neural",), ("predict", [0.5] * 10)),
    "PyFnoController": (("predict", np.ones((4, 4))),),
    "PyNativeFlightSim": (("plasma_state",),),  # not its controllers' integrals nor its telemetry
    "PyPlasma2D": (("measure_core_temp", 0.0),),  # the core temperature alone
    "PySpiAblationSolver": (("n_active",), ("total_mass",)),
    "PyDriftWave": "no method reads its fields: its one method steps them",
    "PyPacingMode": "an enumeration member holds no state",
    # Classes with getters that show only part of their state.
    "PyFokkerPlanckSolver": (("get_f",), ("get_p",), ("get_dp",)),
    "PyReducedMHD": (("amplitude_history",),),
    "PyTomography": (("reconstruct", [1.0, 2.0]),),
}


# ---- the table ------------------------------------------------------------------------------


# What a call may go on without when a request of it is refused, as the module names it.
KEPT_ROWS = "the vacuum flux's kept coil rows"  # formed again, to the same bits
DOUBLING = "a history's doubling"  # the history grows by what fits instead
TEMPORARY_BUFFER = "the standard library's temporary buffer"  # std::stable_sort merges in place
PLAN_CACHE = "the FFT plan cache"  # a plan not kept is made again when next asked for
TEAM = "the thread team's threads"  # the run goes on on the calling thread alone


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
    # What the call may go on without (the reasons above): a refused request may answer only there.
    does_without: tuple[str, ...] = ()
    # Why the call, which borrows its object to change it, changes nothing the sweep can read of
    # it, so that a refused call that changed it would pass unseen; empty where it is read.
    unseen: str = ""


def method(entry, make, *args, family, does_without=(), unseen=""):
    """A method called on a fresh object from `make`, with fixed arguments."""
    name = entry.split(".")[1]
    return Case(family, entry, make, lambda obj: getattr(obj, name)(*args),
                does_without=does_without, unseen=unseen)


def function(entry, *args, family, does_without=()):
    return Case(family, entry, lambda: None, lambda _: getattr(rz, entry)(*args),
                does_without=does_without)


def constructor(cls_name, *args, family, **kwargs):
    return Case(family, cls_name, lambda: None,
                lambda _: getattr(rz, cls_name)(*args, **kwargs))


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


def solved_then_multigrid():
    """A kernel solved by SOR, set to solve again by multigrid. A solve starts afresh from the
    configuration, so the same method again would leave the kernel as it was: the other one
    changes its flux, and a refused second solve shows."""
    k = solved()
    k.set_solver_method("multigrid")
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
# The smallest populations that the phase runs share among a thread team.
TEAM_KURAMOTO = 2048
TEAM_PILT = 4096
RING = np.array([0.0, 0.3, 0.6, 0.9])
# A pellet step of 10 ms: the fragments, which start 10 m out, enter the plasma (rho <= 1.2 once R
# falls below 8.6 m, after about 7 ms) and ablate, so that the step changes the mass it leaves.
PELLET_STEP = (0.01, [5.0] * 4, [2.0] * 4, RING)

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
    "solve sor": method("PyRozudeKernel.solve_equilibrium", kernel, family=EQ,
                        does_without=(KEPT_ROWS,)),
    "solve multigrid": method("PyRozudeKernel.solve_equilibrium", lambda: kernel("multigrid"),
                              family=EQ, does_without=(KEPT_ROWS,)),
    "solve again": method("PyRozudeKernel.solve_equilibrium", solved_then_multigrid, family=EQ,
                          does_without=(KEPT_ROWS,)),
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
    "tomography": Case(RECON, "PyTomography", lambda: None,
                       lambda _: rz.PyTomography(CHORDS_OK, (4.0, 8.0), (-3.0, 3.0), 4),
                       does_without=(TEMPORARY_BUFFER,)),
    "tomography reconstruct": method(
        "PyTomography.reconstruct",
        lambda: rz.PyTomography(CHORDS_OK, (4.0, 8.0), (-3.0, 3.0), 4), [1.0, 2.0],
        family=RECON),
    "measure_magnetics": function("measure_magnetics", np.full((5, 4), 0.75), 4, 5, 2.0, 10.0,
                                  -7.0, 7.0, family=RECON),
    # ---- transport and particles ----
    "transport solver": constructor("PyTransportSolver", family=TRANSPORT),
    "evolve_profiles": method("PyTransportSolver.evolve_profiles", rz.PyTransportSolver, 10.0,
                              family=TRANSPORT, unseen=UNREAD_PROFILES),
    "transport_step": method("PyTransportSolver.transport_step", rz.PyTransportSolver, 10.0,
                             0.01, family=TRANSPORT, unseen=UNREAD_PROFILES),
    "chang_hinton": method("PyTransportSolver.chang_hinton_chi_profile", rz.PyTransportSolver,
                           RHO, np.full(5, 2.0), np.full(5, 5.0), np.full(5, 2.0),
                           family=TRANSPORT),
    "sauter": method("PyTransportSolver.sauter_bootstrap_profile", rz.PyTransportSolver, RHO,
                     np.full(5, 2.0), np.full(5, 2.0), np.full(5, 5.0), np.full(5, 2.0),
                     np.linspace(0.03, 0.3, 5), 5.0, family=TRANSPORT),
    "seed": function("py_seed_alpha_particles", 3, 6.2, 0.0, 3.5, 0.1, 1.0, family=TRANSPORT),
    "boris": Case(TRANSPORT, "py_advance_boris", particles,
                  lambda ps: rz.py_advance_boris(ps, (0.0, 0.0, 0.0), (0.0, 0.0, 5.0), 1e-9, 20)),
    "heating profile": Case(TRANSPORT, "py_get_heating_profile", particles,
                            lambda ps: rz.py_get_heating_profile(ps, 4, 4, 4.0, 8.0, -2.0, 2.0, 1.0)),
    "population summary": Case(TRANSPORT, "py_particle_population_summary", particles,
                               lambda ps: rz.py_particle_population_summary(ps, 1.0),
                               does_without=(TEMPORARY_BUFFER,)),
    "kinetic energy": method("PyParticle.kinetic_energy_mev", lambda: particles(1)[0],
                             family=TRANSPORT),
    "cylindrical radius": method("PyParticle.cylindrical_radius_m", lambda: particles(1)[0],
                                 family=TRANSPORT),
    # ---- learned surrogates and their archives ----
    "neural transport": constructor("PyNeuralTransport", family=LEARNED),
    "neural from_npz": Case(LEARNED, "PyNeuralTransport.from_npz", lambda: None,
                            lambda _: rz.PyNeuralTransport.from_npz(Files.path("mlp.npz"))),
    "neural from_npz deflated": Case(
        LEARNED, "PyNeuralTransport.from_npz", lambda: None,
        lambda _: rz.PyNeuralTransport.from_npz(Files.path("mlp_deflated.npz"))),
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
    "fno from_npz deflated": Case(
        LEARNED, "PyFnoController.from_npz", lambda: None,
        lambda _: rz.PyFnoController.from_npz(Files.path("fno_deflated.npz"))),
    "fno predict": method("PyFnoController.predict", fno, np.ones((4, 4)), family=LEARNED),
    "fno predict_and_suppress": method("PyFnoController.predict_and_suppress", fno,
                                       np.ones((4, 4)), family=LEARNED),
    "fno default predict": Case(LEARNED, "PyFnoController.predict", rz.PyFnoController,
                                lambda c: c.predict(np.ones((4, 4))), compare="same object"),
    # ---- turbulence, MHD and kinetics ----
    # On 16 x 16 points every spectral array is larger than the planner's slack.
    "hall mhd": Case(PLASMA, "PyHallMHD", lambda: None, lambda _: rz.PyHallMHD(16, seed=1),
                     planner_slack=1024, does_without=(PLAN_CACHE,)),
    "hall step": method("PyHallMHD.step", hall, family=PLASMA),
    "hall step grown": method("PyHallMHD.step", stepped(hall, 3),
                              family=PLASMA),
    "hall run": method("PyHallMHD.run", hall, 3, family=PLASMA),
    "hall seeded": method("PyHallMHD.step", lambda: rz.PyHallMHD(16, seed=1), family=PLASMA),
    "drift wave": Case(PLASMA, "PyDriftWave", lambda: None, lambda _: rz.PyDriftWave(16, seed=1),
                       planner_slack=1024, does_without=(PLAN_CACHE,)),
    "drift step": method("PyDriftWave.step", lambda: rz.PyDriftWave(n=8, seed=1),
                         family=PLASMA),
    "reduced mhd": constructor("PyReducedMHD", family=PLASMA),
    "reduced step": method("PyReducedMHD.step", rz.PyReducedMHD, 0.01, family=PLASMA),
    "reduced step grown": method("PyReducedMHD.step", lambda: stepped_reduced(3), 0.01,
                                 family=PLASMA, does_without=(DOUBLING,)),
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
                    lambda s: s[0].step(s[1][0], s[1][1], 0.0, 0.01), changes_object=False,
                    does_without=(PLAN_CACHE,)),
    # ---- control ----
    "flight sim": constructor("PyNativeFlightSim", family=CONTROL),
    "run_shot": method("PyNativeFlightSim.run_shot", rz.PyNativeFlightSim, 0.001, True,
                       family=CONTROL, does_without=(DOUBLING,)),
    "prepare_shot": method("PyNativeFlightSim.prepare_shot", rz.PyNativeFlightSim, 0.001,
                           family=CONTROL),
    "reset_for_shot": method("PyNativeFlightSim.reset_for_shot", prepared_sim, family=CONTROL),
    "reset_plasma_state": method("PyNativeFlightSim.reset_plasma_state", prepared_sim,
                                 family=CONTROL),
    "plasma_state": method("PyNativeFlightSim.plasma_state", rz.PyNativeFlightSim,
                           family=CONTROL),
    "step_once": method("PyNativeFlightSim.step_once", prepared_sim, 0, 0.001, family=CONTROL,
                        does_without=(DOUBLING,)),
    "mpc": constructor("PyMpcController", np.eye(2), np.zeros(2), family=CONTROL),
    "mpc plan": method("PyMpcController.plan",
                       lambda: rz.PyMpcController(np.eye(2), np.array([1.0, -1.0])),
                       np.zeros(2), family=CONTROL),
    "digital twin": constructor("PyPlasma2D", family=CONTROL),
    "twin step": method("PyPlasma2D.step", rz.PyPlasma2D, 0.5, family=CONTROL),
    "twin measure": method("PyPlasma2D.measure_core_temp", stepped_twin, 0.0, family=CONTROL),
    "snn pool": constructor("PySnnPool", 4, 10.0, 3, family=CONTROL),
    "snn pool step": method("PySnnPool.step", lambda: rz.PySnnPool(4, 10.0, 3), 5.0,
                            family=CONTROL, does_without=(DOUBLING,)),
    "snn controller": constructor("PySnnController", 6.2, 0.0, family=CONTROL),
    "snn controller first step": method("PySnnController.step",
                                        lambda: rz.PySnnController(6.2, 0.0), 7.2, 1.0,
                                        family=CONTROL, does_without=(DOUBLING,)),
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
                          lambda: rz.PySpiAblationSolver(n_fragments=4), *PELLET_STEP,
                          family=CONTROL),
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
    # Populations large enough for a thread team (of POOL_THREADS workers). At rest every oscillator
    # stays at phase 0, so the team's sums are the serial ones' bits: the serial run that the
    # multi-layer run falls back to when its team is refused gives the reference's answer.
    "kuramoto run team": function("py_kuramoto_run", np.zeros(TEAM_KURAMOTO), np.zeros(TEAM_KURAMOTO),
                                  3, 0.01, 1.0, family=PHASE),
    "pilt run team": function("py_pilt_run", np.zeros(TEAM_PILT), np.zeros(TEAM_PILT),
                              [0, TEAM_PILT // 2, TEAM_PILT], np.ones((2, 2)), np.zeros((2, 2)),
                              np.zeros(2), 3, 0.01, 0.0, family=PHASE, does_without=(TEAM,)),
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

# How a special method is called: the slots that take the object alone, and the comparisons, of
# the object with itself. Another one (__init__, say) needs a row of its own.
UNARY_SLOTS = {"__repr__", "__str__", "__int__", "__float__", "__index__", "__bool__", "__hash__",
               "__len__", "__abs__", "__neg__", "__pos__", "__invert__"}
COMPARISONS = {"__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__"}


def special_call(member):
    if member in UNARY_SLOTS:
        return lambda obj: getattr(type(obj), member)(obj)
    if member in COMPARISONS:
        return lambda obj: getattr(type(obj), member)(obj, obj)
    return None


def writable(obj, member):
    """Whether an attribute can be set: set to the value it holds."""
    try:
        setattr(obj, member, getattr(obj, member))
    except AttributeError:
        return False
    return True


def holding(make, member):
    """An object from `make` and the value of its attribute `member`, to set it to."""
    def made():
        obj = make()
        return obj, getattr(obj, member)
    return made


def settable_attributes(_started):
    """"Class.attribute" of every attribute of OBJECTS' classes that can be set."""
    found = []
    for cls_name, (_, make) in OBJECTS.items():
        sample = make()
        found += [f"{cls_name}.{member}" for member, value in vars(getattr(rz, cls_name)).items()
                  if is_attribute(value) and writable(sample, member)]
    return found


# Learnt in a child, so that the process that imports this table makes no call of the module's own
# and a fresh interpreter that imports it stays as cold as a new one (FreshProcess).
SETTABLE = set(in_child(settable_attributes))

for cls_name, (family, make) in OBJECTS.items():
    for member, value in vars(getattr(rz, cls_name)).items():
        entry = f"{cls_name}.{member}"
        if is_attribute(value):
            # A timed field differs from object to object: compared by its type only.
            CASES[entry] = Case(family, entry, make, lambda obj, member=member: getattr(obj, member),
                                compare="shape" if member in TIMED else "bits")
            if entry in SETTABLE:
                CASES[f"{entry} ="] = Case(
                    family, entry, holding(make, member),
                    lambda held, member=member: setattr(held[0], member, held[1]))
        elif isinstance(value, types.WrapperDescriptorType) and special_call(member):
            CASES[entry] = Case(family, entry, make, special_call(member))


# ---- the figures ------------------------------------------------------------------------------

FIGURES_FILE = pathlib.Path(__file__).with_name("refusal_figures.json")
RECORDED = json.loads(FIGURES_FILE.read_text()) if FIGURES_FILE.exists() else {}
RECORDING = os.environ.get("ROZUDE_REFUSAL_FIGURES") == "write"
HOW_TO_RECORD = ("If the change is deliberate, record the current figures: "
                 "ROZUDE_REFUSAL_FIGURES=write bash scripts/sanitize.sh -k refusal_injection "
                 "rewrites tests/frame/refusal_figures.json (check its diff).")
SWEPT = {}  # the figures of this run, by case


@pytest.fixture(scope="module", autouse=True)
def record_figures():
    """With ROZUDE_REFUSAL_FIGURES=write, the figures of the cases swept replace those recorded."""
    yield
    if not RECORDING or not SWEPT:
        return
    figures = {label: SWEPT.get(label, RECORDED.get(label)) for label in CASES}
    lines = [f"  {json.dumps(label)}: {json.dumps(f)}" for label, f in figures.items() if f]
    FIGURES_FILE.write_text("{\n" + ",\n".join(lines) + "\n}\n")


def test_the_figures_name_every_case():
    if RECORDING:
        pytest.skip("the figures are being recorded")
    assert sorted(set(CASES) - set(RECORDED)) == [], HOW_TO_RECORD
    assert sorted(set(RECORDED) - set(CASES)) == [], HOW_TO_RECORD


# ---- the sweep ------------------------------------------------------------------------------

ACCOUNT_REFUSAL = re.compile(r"(?P<entry>[\w.]+): an allocation of \d+ bytes cannot be held in memory")
KERNEL_REFUSAL = re.compile(r".*\d.* (cannot be held|does not fit) in memory")


def refusal_text_names(text, entry):
    """The account's refusal names the entry; a kernel's own check names what it refused, with its
    number. An empty text, "out of memory" or "the system refused ..." is neither."""
    account = ACCOUNT_REFUSAL.fullmatch(text)
    if account:
        return account["entry"] == entry
    return KERNEL_REFUSAL.fullmatch(text) is not None


@dataclass
class Reference:
    """What a case's call does without injection: the object before it, the answer, what the
    account keeps of the call once the answer is dropped, the object after it, and the answer of
    the same call made again, with the object after that, probed. Also whether the call borrowed an
    object of the module exclusively (it may change it), the threads of the team it ran on (0:
    none), and a fresh object and one after the call, each probed. For a first call (`first`), also
    what the process keeps once the object is dropped too: what it made once and keeps for later
    calls (plans, scratch, threads)."""
    points: int
    fresh: Any
    answer: Any
    kept: int
    after: Any
    again: Any
    after_again: Any
    exclusive: bool
    team: int
    fresh_probed: Any
    after_probed: Any
    first: bool = False
    cached: int = 0


def call_with_team(case, state):
    """The case's call, and the threads of the team it ran on (0: none)."""
    CONTROLS.team_threads()  # forgets a team of an earlier call
    answer = case.call(state)
    return answer, CONTROLS.team_threads()


def reference(case, state, values, fresh=None):
    """The reference of the case's call on `state`. A fresh object and one after the call, probed,
    are `state`'s readings before and after the call (for an object drawn at random, which has no
    probe), until `probe_others` makes and probes objects of their own."""
    if fresh is None:
        fresh = state_of(state, values)
    before = CONTROLS.account()
    borrows = CONTROLS.exclusive_borrows()
    answer, team = call_with_team(case, state)
    points = CONTROLS.points()
    exclusive = CONTROLS.exclusive_borrows() != borrows
    answer = fingerprint(answer, values)  # the answer itself is dropped here
    kept = CONTROLS.account() - before
    after = state_of(state, values)
    again = fingerprint(case.call(state), values) if case.changes_object else answer
    after_again = probed(state, values)
    return Reference(points, fresh, answer, kept, after, again, after_again, exclusive, team,
                     fresh, after)


def probe_others(case, ref, values):
    """Probes a fresh object of the case and one that made the call, as `ref`'s."""
    ref.fresh_probed = probed(case.make(), values)
    other = case.make()
    case.call(other)
    ref.after_probed = probed(other, values)
    return ref


def first_call_reference(case, values, fresh):
    """The reference of the case's call made for the first time in this process, its object read
    as `fresh` (elsewhere: the readings call the module, which could warm what the call uses)."""
    origin = CONTROLS.account()
    state = case.make()
    ref = reference(case, state, values, fresh)
    del state
    ref.first, ref.cached = True, CONTROLS.account() - origin
    return probe_others(case, ref, values)


def calls_again(case, ref):
    """Whether a request is followed by the same call made again: where the call changes its object,
    and after every request of a first call, whose refusal may have left what the process keeps for
    later calls half made."""
    return case.changes_object or ref.first


def kept_beyond(case, ref, kept):
    """Whether `kept` bytes (the account's change over a refused call, or what stays once its object
    is dropped) are more than it may keep: nothing, or on a first call what the first call keeps."""
    allowed = ref.cached if ref.first else 0
    return kept > allowed + case.planner_slack or kept < -case.planner_slack


def judge_refusal(case, n, refusal, why, state, ref, before, values):
    """What is wrong with a request whose refusal ended the call in `refusal`."""
    text = str(refusal)
    if not refusal_text_names(text, case.entry):
        return [f"request {n}: the text {text!r} names neither {case.entry} nor what was refused "
                f"with its number"]
    problems = []
    if why is not None:
        problems.append(f"request {n} ({text}): the call ended in the refusal, yet the module "
                        f"says it went on without {why}")
    kept = CONTROLS.account() - before
    if kept_beyond(case, ref, kept):
        problems.append(f"request {n} ({text}): the account kept {kept} bytes")
    if state_of(state, values) != ref.fresh:
        problems.append(f"request {n} ({text}): the object was changed (its getters or readings)")
    return problems + made_again(case, state, values, ref, f"request {n} ({text})",
                                 ref.answer, ref.after_probed, ref.fresh_probed)


def made_again(case, state, values, ref, head, answer, after, unchanged):
    """What is wrong with the object after a request, once its getters and readings are judged:
    where the call is made again (calls_again), its answer against `answer`, the team it ran on
    against the reference's, and the object it leaves, probed, against `after`; elsewhere the
    object, probed, against `unchanged`."""
    if not calls_again(case, ref):
        if probed(state, values) != unchanged:
            return [f"{head}: its probe answers otherwise than without injection"]
        return []
    again, team = call_with_team(case, state)  # dropped on return, before the account is read
    if fingerprint(again, values) != answer:
        return [f"{head}: the call made again gives another answer"]
    if team != ref.team:
        return [f"{head}: the call made again ran on a team of {team} threads, {ref.team} "
                f"without injection"]
    if probed(state, values) != after:
        return [f"{head}: the call made again leaves the object otherwise than a fresh one (its "
                f"getters, readings or probe)"]
    return []


def judge_answer(case, n, answer, why, ref, values):
    """What is wrong with a request that was refused while the call still answered."""
    if why is None:
        return [f"request {n}: refused, and the call answered without naming what it went on "
                f"without"]
    problems = []
    if why not in case.does_without:
        problems.append(f"request {n}: the call went on without {why}, which the case does not "
                        f"allow")
    if fingerprint(answer, values) != ref.answer:
        problems.append(f"request {n} (went on without {why}): another answer")
    return problems


def request(case, n, ref, values):
    """Makes a fresh object and calls the case with its request `n` refused; returns what the
    module says the call went on without ("MemoryError" for a refusal that ended it) and what went
    wrong. The object, the answer and the refusal are gone when it returns."""
    origin = CONTROLS.account()
    state = case.make()
    if case.compare == "same object" and not ref.first:
        ref = reference(case, state, values)
    before = CONTROLS.account()
    CONTROLS.refuse_at(n)
    try:
        answer = case.call(state)
    except MemoryError as refusal:
        CONTROLS.refuse_at(0)
        why = CONTROLS.done_without()
        return "MemoryError", judge_refusal(case, n, refusal, why, state, ref, before, values)
    finally:
        CONTROLS.refuse_at(0)
    why = CONTROLS.done_without()
    problems = judge_answer(case, n, answer, why, ref, values)
    # The object is as a fresh one that made the call, holds no more than it, and gives the same
    # answer again; dropped with the answer, it leaves the account as it found it.
    del answer
    kept = CONTROLS.account() - before
    if kept > ref.kept + case.planner_slack:
        problems.append(f"request {n} (went on without {why}): the account kept {kept} bytes, "
                        f"{ref.kept} without injection")
    if state_of(state, values) != ref.after:
        problems.append(f"request {n} (went on without {why}): the object differs from a fresh "
                        f"one that made the call")
    problems += made_again(case, state, values, ref, f"request {n} (went on without {why})",
                           ref.again, ref.after_again, ref.after_probed)
    del state
    left = CONTROLS.account() - origin
    if kept_beyond(case, ref, left):
        problems.append(f"request {n} (went on without {why}): {left} bytes stay in the account "
                        f"once the object is dropped")
    return str(why), problems


def tally(outcomes, problems):
    """The figures of a sweep from the outcome of each request in turn."""
    answered = {}
    for n, outcome in enumerate(outcomes, 1):
        if outcome != "MemoryError":
            answered.setdefault(outcome, []).append(n)
    return {"requests": len(outcomes), "memory_errors": outcomes.count("MemoryError"),
            "answered": answered}, problems


def sweep(case, started):
    """Calls the case once per request of its call with that request refused, telling `started`
    each request before it is made; returns its figures, what went wrong and its reference."""
    values = case.compare != "shape"
    # Warm the caches that keep something on the first call and on the probes of its answer.
    fingerprint(case.call(case.make()), values)
    ref = probe_others(case, reference(case, case.make(), values), values)
    outcomes, problems = [], []
    state = case.make()
    if state_of(state, values) != state_of(state, values):
        problems.append("reading the object changes it (a method of READS is not a reading)")
    del state
    for n in range(1, ref.points + 1):
        started(n)
        outcome, wrong = request(case, n, ref, values)
        outcomes.append(outcome)
        problems += wrong
    return (*tally(outcomes, problems), ref)


def refused_alone(case, n, ref, values, started):
    """`request` in a process of its own (a child of the cold one): its request `n` refused."""
    started(n)
    return request(case, n, ref, values)


def sweep_first_call(case, warmed):
    """Where the case's first call in a process makes other requests than a warmed one, each request
    of the first call refused in a process of its own that has made no call before (a child of this
    cold one); the figures (None where the first call makes the same requests) and what went wrong."""
    values = case.compare == "bits"
    kind, fresh = forked(lambda _started: state_of(case.make(), values))
    if kind == "failed":
        return None, [f"a fresh object read: {fresh}"]
    kind, ref = forked(lambda _started: first_call_reference(case, values, fresh))
    if kind == "failed":
        return None, [f"the first call: {ref}"]
    problems = []
    if values and ref.answer != warmed.answer:
        problems.append("the first call in a process gives another answer than a warmed one")
    if ref.points == warmed.points:
        return None, problems
    outcomes = []
    for n in range(1, ref.points + 1):
        kind, answer = forked(functools.partial(refused_alone, case, n, ref, values))
        if kind == "failed":
            outcome, wrong = "ended", [answer]
        else:
            outcome, wrong = answer
        outcomes.append(outcome)
        problems += [f"first call, {problem}" for problem in wrong]
    return tally(outcomes, problems)


def sweep_case(label):
    """The figures of a case's sweep, warmed and (where it differs) on a first call, and what went
    wrong; made in children of the calling process, which must not have made a call of its own."""
    case = CASES[label]
    kind, swept = forked(lambda started: sweep(case, started))
    if kind == "failed":
        return None, [swept]
    figures, problems, warmed = swept
    first, wrong = sweep_first_call(case, warmed)
    if first is not None:
        figures["first call"] = first
    refusable = figures["requests"] > 0 or (first is not None and first["requests"] > 0)
    return figures, problems + wrong + unseen_change(case, warmed, refusable)


def unseen_change(case, ref, refusable):
    """What is wrong with what the sweep reads of a case whose call borrows its object to change it
    and makes requests: a refused call that changed the object is seen only where the call, answered,
    changes what the object reads as (its getters, readings and probe), compared with a fresh one's.
    A case that says why its change cannot be read (`unseen`) must need to."""
    seen = ref.after_probed != ref.fresh_probed
    if case.unseen and (seen or not ref.exclusive):
        what = ("the change is read" if seen else
                "the call does not borrow its object exclusively")
        return [f"the case says its call's change cannot be read ({case.unseen}), yet {what}"]
    if ref.exclusive and refusable and not seen and not case.unseen:
        return ["the call borrows its object exclusively, yet answered it leaves the object reading "
                "as a fresh one (its getters, readings and probe): a refused call that changed it "
                "would pass unseen. Start from an object the call changes, or say why it cannot "
                "(the case's unseen)"]
    return []


# ---- the fresh interpreter the sweeps fork from ---------------------------------------------

TESTS_FOLDER = str(pathlib.Path(__file__).resolve().parents[1])
# The worker pool's size in the fresh interpreter, so that the figures of a run on the thread team
# are the same on every machine.
POOL_THREADS = 4

SERVE = """
import sys
sys.path.insert(0, sys.argv[1])
from frame import test_refusal_injection as table
table.serve(int(sys.argv[2]), int(sys.argv[3]))
"""


def serve(asks_fd, answers_fd):
    """The fresh interpreter's loop: sweeps each case asked for, in children, until the asking end
    closes. It makes no call of the module's own, so each child starts as cold as a new process:
    no transform planned, no scratch kept, no worker pool started."""
    with os.fdopen(asks_fd, "rb") as asks, os.fdopen(answers_fd, "wb") as answers:
        while True:
            try:
                label = pickle.load(asks)
            except EOFError:
                return
            pickle.dump(sweep_case(label), answers)
            answers.flush()


class FreshProcess:
    """A fresh interpreter that imported NumPy, the module and this table, and sweeps cases asked
    for in children of its own. The test process has made calls of every kind before a case is
    swept; children of it would never make a call for the first time."""

    def __init__(self):
        asks_read, asks_write = os.pipe()
        answers_read, answers_write = os.pipe()
        self.process = subprocess.Popen(
            [sys.executable, "-c", SERVE, TESTS_FOLDER, str(asks_read), str(answers_write)],
            pass_fds=(asks_read, answers_write),
            env=dict(os.environ, ROZUDE_NUM_THREADS=str(POOL_THREADS)))
        os.close(asks_read)
        os.close(answers_write)
        self.asks = os.fdopen(asks_write, "wb")
        self.answers = os.fdopen(answers_read, "rb")

    def sweep(self, label):
        try:
            pickle.dump(label, self.asks)
            self.asks.flush()
            return pickle.load(self.answers)
        except (EOFError, BrokenPipeError):
            pytest.fail(f"the fresh interpreter ended (status {self.process.wait()})",
                        pytrace=False)

    def close(self):
        with contextlib.suppress(BrokenPipeError):
            self.asks.close()
        self.process.wait()
        self.answers.close()


@pytest.fixture(scope="module")
def fresh_process():
    process = FreshProcess()
    yield process
    process.close()


def test_the_table_names_every_entry():
    """Every function of the module, and every constructor, special method, class and static
    method, method, get-set and member descriptor of its classes, has a case; found by
    introspection, so that a new kind of member fails here until the sweep knows it."""
    entries, unknown = set(), []
    for name, obj in vars(rz).items():
        if isinstance(obj, types.BuiltinFunctionType):
            entries.add(name)
        elif isinstance(obj, type):  # the module's namespace holds its own classes only
            for member, value in vars(obj).items():
                if member == "__new__":
                    entries.add(name)
                elif isinstance(value, (types.WrapperDescriptorType, types.MethodDescriptorType,
                                        types.ClassMethodDescriptorType, staticmethod, classmethod,
                                        types.GetSetDescriptorType, types.MemberDescriptorType)):
                    entries.add(f"{name}.{member}")
                elif not isinstance(value, (str, type(None), obj)):
                    unknown.append(f"{name}.{member} ({type(value).__name__})")
    named = {case.entry for case in CASES.values()}
    assert unknown == []
    assert sorted(entries - named) == []
    assert sorted(named - entries) == []


def test_every_class_without_getters_names_its_readings():
    """An object of a class without getters shows its state to the sweep only through the methods
    that read it: each such class names them in READS, or says why it has none; every method named
    there exists."""
    classes = {name: cls for name, cls in vars(rz).items() if isinstance(cls, type)}
    without = sorted(name for name, cls in classes.items() if not attributes(cls))
    assert without == sorted(name for name in without if name in READS)
    assert sorted(READS) == sorted(name for name in READS if name in classes)
    missing = [f"{name}.{method}" for name in READS for method, *_ in reads(name)
               if not hasattr(classes[name], method)]
    assert missing == []


@pytest.mark.skipif(CONTROLS is None, reason="the module is built without the refusal injection")
@pytest.mark.parametrize("label", CASES)
def test_every_refusal_is_a_memory_error_that_changes_nothing(label, fresh_process):
    figures, problems = fresh_process.sweep(label)
    if figures is None:
        pytest.fail(problems[0], pytrace=False)
    SWEPT[label] = figures
    recorded = RECORDED.get(label)
    if not RECORDING and figures != recorded:
        problems.insert(0, f"the figures changed: recorded {json.dumps(recorded) if recorded else 'none'}"
                           f", now {json.dumps(figures)}. {HOW_TO_RECORD}")
    assert not problems, "\n".join(problems[:8])
