"""Fuzzing of every entry: module functions, constructors, methods and attribute accessors.

Each entry is called with generated arguments, by position and by keyword: a valid example
with some parameters replaced by values of the right kind at their edges (NaN, infinities,
zero, huge counts, empty or strided arrays) or by values of any other kind (None, strings with
NUL or lone surrogates, generators, sets, arrays of every dtype and layout, objects whose
conversion methods raise, lie or call back into the object). Whatever happens, only ordinary
Python exceptions may come out: never the module's panic exception (a BaseException), never a
SystemError, never a crash; the objects involved stay usable and arguments are never changed.

The harness is a set of tables: PARAM_KINDS (and ENTRY_KINDS) give each parameter its kind,
VALID gives coherent example arguments, FACTORIES (support.py) makes an object of every class,
and LONG_RUNNING names the parameters whose large values legitimately mean long work. New
entries are covered by adding rows.

Budget: ROZUDE_FUZZ_EXAMPLES examples per entry (default 40, 10 under ROZUDE_SANITIZE=1; 0
skips the file). Examples are derandomised, so a run is reproducible (ROZUDE_FUZZ_RANDOM=1
explores fresh ones). A watchdog ends the process with a traceback if one
entry runs longer than ROZUDE_FUZZ_WATCHDOG seconds (default 120, stretched under a sanitizer as
timing.allowed stretches every limit).
"""
import faulthandler
import functools
import inspect
import math
import os
import re
import sys
import types

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vorn_rozude_native as rz
from timing import SANITIZED, allowed

from .support import (
    CHORDS_OK,
    FACTORIES,
    FloatLike,
    FloatSub,
    IndexOnly,
    IntSub,
    IterRaises,
    LyingFloat,
    RaisingFloat,
    RaisingIndex,
    Seq,
    StrSub,
    fake_numpy_bool,
    misaligned,
    seeded,
)

# Under AddressSanitizer an allocation too large to satisfy is fatal instead of std::bad_alloc,
# so the sanitizer run does not try counts that no machine can allocate; it is also about ten
# times slower, so its default budget is smaller.
BUDGET = int(os.environ.get("ROZUDE_FUZZ_EXAMPLES", "10" if SANITIZED else "40"))
WATCHDOG_S = float(os.environ.get("ROZUDE_FUZZ_WATCHDOG", allowed(120)))

pytestmark = pytest.mark.skipif(BUDGET <= 0, reason="ROZUDE_FUZZ_EXAMPLES is 0")

# ROZUDE_FUZZ_RANDOM=1 draws fresh examples on every run (for long exploratory runs).
SETTINGS = settings(max_examples=max(BUDGET, 1), deadline=None,
                    derandomize=os.environ.get("ROZUDE_FUZZ_RANDOM") != "1",
                    database=None, print_blob=False,
                    suppress_health_check=list(HealthCheck))

# ---------------------------------------------------------------------------------------------
# Parameter kinds.

F, U, B, S = "float", "unsigned", "bool", "text"
FSEQ, USEQ, TRIPLE, PAIR, CHORDS = "float sequence", "unsigned sequence", "triple", "pair", "chords"
A1, A2, AN, CN = "float64 1-D", "float64 2-D", "float64 any-D", "complex128 any-D"
CERT, CONFIG, MODE, PARTICLES = "certificate", "config", "pacing mode", "particles"

PARAM_KINDS = {
    **dict.fromkeys([
        "r_geo", "a_min", "ip_ma", "beta_p", "li", "target_bv", "ridge_lambda", "r_min",
        "r_max", "z_min", "z_max", "tol", "w", "delta_prime", "w_crit", "dt", "r0", "z0",
        "energy_mev", "pitch", "weight", "confinement_tau_s", "threshold_mev", "r", "b", "i_p",
        "divertor_flux_cap_mw_m2", "zeff_cap", "hts_peak_cap_t", "k", "alpha", "zeta", "psi",
        "psi_global", "actuation_gain", "pac_gamma", "n0", "t_i_ev", "t_e_ev", "theta_dot", "r_s",
        "b_ext", "delta", "tolerance", "target_r", "target_z", "control_hz", "shot_duration_s",
        "f_rmf_nom_hz", "f_sampling_hz", "k_p", "k_d", "max_freq_hz", "min_freq_hz",
        "max_phase_error", "p_aux_mw", "gain", "measured_r", "measured_z", "eta", "nu",
        "background_amplitude", "p_max", "n_e", "z_eff", "time", "thickness_cm", "enrichment",
        "incident_flux", "n_li6", "sigma_li6", "neutron_flux", "blanket_vol", "p_neutron", "a",
        "kappa", "c0", "capital_annuity", "o_and_m", "p_net", "cf", "action", "noise", "error",
        "phi_plasma", "total_mass_kg", "velocity_mps", "dispersion", "lambda_reg",
    ], F),
    **dict.fromkeys([
        "n", "nr", "nz", "steps", "seed", "n_passes", "n_steps", "n_samples", "max_cycles", "res",
        "n_neurons", "window_size", "np_grid", "n_fragments", "step_index",
    ], U),
    **dict.fromkeys(["antithetic", "wrap", "deterministic"], B),
    **dict.fromkeys(["config_path", "path", "method", "jacobian_mode"], S),
    **dict.fromkeys([
        "green_func", "probes", "measurements", "initial_p", "initial_ff", "signals", "values",
        "input", "plasma_ne", "plasma_te", "r_grid",
    ], FSEQ),
    "offsets": USEQ,
    "e_field": TRIPLE, "b_field": TRIPLE,
    "r_range": PAIR, "z_range": PAIR,
    "chords": CHORDS,
    **dict.fromkeys([
        "theta", "omega", "rho", "t_i_kev", "n_e_19", "q", "t_e_kev", "epsilon", "marking",
        "firing", "p_fire", "target", "state", "phi_plasma_traj", "rho_grid",
    ], A1),
    **dict.fromkeys(["source", "psi_bc", "inputs", "field", "b_matrix"], A2),
    **dict.fromkeys(["arg1", "arg2", "w_in", "w_out"], AN),
    **dict.fromkeys(["f_py", "phi_py"], CN),
    "aot_safety": CERT, "config": CONFIG, "mode": MODE, "particles": PARTICLES,
}

# Where one name has another kind in a particular entry.
ENTRY_KINDS = {
    "measure_magnetics": {"psi": A2},
    "py_pilt_tick": {"k": A2, "alpha": A2, "zeta": A1},
    "py_pilt_run": {"k": A2, "alpha": A2, "zeta": A1},
    "PyFokkerPlanckSolver.step": {"e_field": F},
    "PyFokkerPlanckSolver.run": {"e_field": F},
    "PyTransportSolver.sauter_bootstrap_profile": {"b_field": F},
}

# Sizes and counts whose storage is reserved up front: a huge value must be refused at once
# (ValueError, MemoryError), never attempted. Values are small or far beyond any memory; for
# grid sides also 2**32, whose square wraps a 64-bit product to 0.
SIZE_PARAMS = {"n", "nr", "nz", "res", "np_grid", "n_fragments", "n_neurons", "window_size"}
COUNT_PARAMS = {"steps", "n_steps", "n_samples", "max_cycles", "n_passes"}
HUGE_COUNTS = [2**40, 2**48, 2**62, 2**63, 2**64 - 1]
HUGE_SIZES = [2**32, 2**32 + 1] + HUGE_COUNTS

# Known-slow parameters: their large values are legitimately long work with no storage to
# reserve, so they only get small values (and refused ones: negative, fractional, beyond
# 64 bits).
LONG_RUNNING = {
    "py_advance_boris:steps",             # particles x steps pushes
    "vorn_sample_firing:n_passes",        # passes x transitions draws
    "multigrid_vcycle:max_cycles",        # V-cycles until converged
    "PyNativeFlightSim.run_shot:shot_duration_s",  # duration x control rate steps
}


def kind_of(entry, param):
    return ENTRY_KINDS.get(entry, {}).get(param, PARAM_KINDS.get(param))


def long_running(entry, param):
    return f"{entry}:{param}" in LONG_RUNNING


# ---------------------------------------------------------------------------------------------
# Coherent arguments.

# Coherent arguments for entries whose parameters must fit together; every other parameter
# takes the plain value of its kind (PLAIN below).
VALID = {
    "multigrid_vcycle": lambda: dict(source=np.zeros((5, 4)), psi_bc=np.zeros((5, 4)),
                                     r_min=1.0, r_max=2.0, z_min=-1.0, z_max=1.0, nr=4, nz=5,
                                     tol=1e-6, max_cycles=3),
    "measure_magnetics": lambda: dict(psi=np.zeros((5, 4)), nr=4, nz=5, r_min=2.0, r_max=10.0,
                                      z_min=-7.0, z_max=7.0),
    "solve_coil_currents": lambda: dict(green_func=[1.0, 2.0], target_bv=1.0),
    "shafranov_bv": lambda: dict(r_geo=6.2, a_min=2.0, ip_ma=15.0),
    "py_seed_alpha_particles": lambda: dict(n=3, r0=6.2, z0=0.0, energy_mev=3.5, pitch=0.1,
                                            weight=1.0),
    "py_advance_boris": lambda: dict(particles=seeded(), e_field=(0.0, 0.0, 0.0),
                                     b_field=(0.0, 0.0, 5.0), dt=1e-9, steps=2),
    "py_get_heating_profile": lambda: dict(particles=seeded(), nr=4, nz=4, r_min=4.0, r_max=8.0,
                                           z_min=-2.0, z_max=2.0, confinement_tau_s=1.0),
    "py_particle_population_summary": lambda: dict(particles=seeded(3), threshold_mev=1.0),
    "py_kuramoto_step": lambda: dict(theta=np.linspace(0.0, 1.0, 4), omega=np.ones(4),
                                     dt=0.01, k=1.0),
    "py_kuramoto_run": lambda: dict(theta=np.linspace(0.0, 1.0, 4), omega=np.ones(4),
                                    n_steps=3, dt=0.01, k=1.0),
    "py_pilt_tick": lambda: dict(theta=np.zeros(4), omega=np.ones(4), offsets=[0, 2, 4],
                                 k=np.ones((2, 2)), alpha=np.zeros((2, 2)), zeta=np.zeros(2),
                                 dt=0.01, psi_global=0.0),
    "py_pilt_run": lambda: dict(theta=np.zeros(4), omega=np.ones(4), offsets=[0, 2, 4],
                                k=np.ones((2, 2)), alpha=np.zeros((2, 2)), zeta=np.zeros(2),
                                n_steps=3, dt=0.01, psi_global=0.0),
    "vorn_dense_activations": lambda: dict(arg1=np.ones((3, 2)), arg2=np.ones(2)),
    "vorn_marking_update": lambda: dict(marking=np.full(3, 0.5), w_in=np.ones((2, 3)),
                                        w_out=np.ones((3, 2)), firing=np.ones(2)),
    "vorn_sample_firing": lambda: dict(p_fire=np.array([0.5, 0.2]), n_passes=4, seed=7,
                                       antithetic=True),
    "simulate_tearing_mode": lambda: dict(steps=5, seed=1),
    "py_run_design_scan": lambda: dict(n_samples=3),
    "py_solve_frc_equilibrium": lambda: dict(rho=np.linspace(0.0, 1.0, 8), n0=1e19,
                                             t_i_ev=100.0, t_e_ev=100.0, theta_dot=0.0,
                                             r_s=0.5, b_ext=0.1),
    "solve_rotating_frc_equilibrium_native": lambda: dict(
        n0=1e19, t_i_ev=100.0, t_e_ev=100.0, theta_dot=0.0, r_s=0.5, b_ext=0.1,
        rho_grid=np.linspace(0.0, 1.0, 8)),
    "PyRozudeKernel.calculate_thermodynamics": lambda: dict(p_aux_mw=10.0),
    "PyRozudeKernel.set_solver_method": lambda: dict(method="multigrid"),
    "PyTomography.__new__": lambda: dict(chords=CHORDS_OK, r_range=(4.0, 8.0),
                                         z_range=(-3.0, 3.0), res=4),
    "PyTomography.reconstruct": lambda: dict(signals=[1.0, 2.0]),
    "PyInverseSolver.reconstruct": lambda: dict(probes=[0.1, 0.5, 0.9],
                                                measurements=[1.0, 0.9, 0.8]),
    "PyTransportSolver.chang_hinton_chi_profile": lambda: dict(
        rho=np.linspace(0.1, 0.9, 5), t_i_kev=np.full(5, 2.0), n_e_19=np.full(5, 5.0),
        q=np.full(5, 2.0)),
    "PyTransportSolver.sauter_bootstrap_profile": lambda: dict(
        rho=np.linspace(0.1, 0.9, 5), t_e_kev=np.full(5, 2.0), t_i_kev=np.full(5, 2.0),
        n_e_19=np.full(5, 5.0), q=np.full(5, 2.0), epsilon=np.linspace(0.03, 0.3, 5),
        b_field=5.0),
    "PyMpcController.__new__": lambda: dict(b_matrix=np.eye(2), target=np.zeros(2)),
    "PyMpcController.plan": lambda: dict(state=np.zeros(2)),
    "PyNeuralTransport.predict": lambda: dict(input=[0.5] * 10),
    "PyNeuralTransport.predict_profile": lambda: dict(inputs=np.full((2, 10), 0.5)),
    "PyFokkerPlanckSolver.__new__": lambda: dict(np_grid=16),
    "PyFokkerPlanckSolver.step": lambda: dict(dt=1e-3, e_field=1.0, n_e=1e19, t_e_ev=1000.0,
                                              z_eff=1.0),
    "PyFokkerPlanckSolver.run": lambda: dict(n_steps=2, dt=1e-3, e_field=1.0, n_e=1e19,
                                             t_e_ev=1000.0, z_eff=1.0),
    "PyFokkerPlanckSolver.set_f": lambda: dict(values=[0.0] * 16),
    "PySpiAblationSolver.__new__": lambda: dict(n_fragments=4),
    "PySpiAblationSolver.step": lambda: dict(dt=1e-4, plasma_ne=[1e19] * 4,
                                             plasma_te=[1000.0] * 4, r_grid=[0.0, 0.3, 0.6, 0.9]),
    "PyHallMHD.__new__": lambda: dict(n=8),
    "PyDriftWave.__new__": lambda: dict(n=8),
    "PySnnPool.__new__": lambda: dict(n_neurons=4, window_size=3),
    "PySnnController.__new__": lambda: dict(target_r=6.2, target_z=0.0),
    "PyNativeFlightSim.run_shot": lambda: dict(shot_duration_s=0.001),
    "PyNativeFlightSim.prepare_shot": lambda: dict(shot_duration_s=0.001),
    "PyNativeFlightSim.step_once": lambda: dict(step_index=0, shot_duration_s=0.001),
    "PyRmfController.__new__": lambda: dict(config=rz.PyRmfConfig()),
    "PyRmfController.enable_pacing": lambda: dict(mode=rz.PyPacingMode.Sleep),
    "PyRmfController.step_horizon": lambda: dict(phi_plasma_traj=np.linspace(0.0, 1.0, 4)),
    "PyPlantModel.scan_radius": lambda: dict(r_min=5.0, r_max=7.0, steps=3),
    "PyNonlinearGKSolver.step": lambda: dict(f_py=np.zeros((2,) * 6, complex),
                                             phi_py=np.zeros((2, 2, 2), complex), time=0.0,
                                             dt=0.01),
}

PLAIN = {
    F: lambda: 1.0, U: lambda: 2, B: lambda: True, S: lambda: "analytical",
    FSEQ: lambda: [0.5, 0.25], USEQ: lambda: [0, 1], TRIPLE: lambda: (0.0, 0.0, 1.0),
    PAIR: lambda: (0.0, 1.0), CHORDS: lambda: list(CHORDS_OK),
    A1: lambda: np.linspace(0.1, 0.9, 4), A2: lambda: np.ones((3, 3)),
    AN: lambda: np.ones((2, 2)), CN: lambda: np.zeros((2, 2), complex),
    CERT: lambda: rz.PyRmfAotCertificate(), CONFIG: lambda: rz.PyRmfConfig(),
    MODE: lambda: rz.PyPacingMode.Sleep, PARTICLES: lambda: seeded(2),
}


def valid_arguments(entry, params):
    given_values = VALID.get(entry, dict)()
    return {p.name: given_values[p.name] if p.name in given_values else
            PLAIN[kind_of(entry, p.name)]() for p in params}


# ---------------------------------------------------------------------------------------------
# Value strategies.

SPECIAL_FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, 1e-300, 5e-324, -5e-324, 1e300, -1e300,
                  1.7976931348623157e308, math.nan, -math.nan, math.inf, -math.inf]
SMALL_FLOATS = [0.0, -0.0, 1e-300, 5e-324, 1e-6, 1e-3, 0.01, -1.0, math.nan, -math.inf]


def floats_for(long_run):
    if long_run:
        return st.sampled_from(SMALL_FLOATS) | st.floats(-1.0, 0.01)
    return st.one_of(
        st.sampled_from(SPECIAL_FLOATS),
        st.floats(allow_nan=True, allow_infinity=True),
        st.integers(-10, 10),
        st.sampled_from(SPECIAL_FLOATS).map(np.float64),
        st.floats(width=32).map(np.float32),
        st.sampled_from([0.25, math.nan, -1e300]).map(FloatLike),
        st.integers(-3, 3).map(IndexOnly),
        st.just(True),
    )


def unsigned_for(param, long_run):
    small = st.integers(0, 6)
    choices = [small, small.map(np.int64), small.map(np.uint64), small.map(IndexOnly),
               st.sampled_from([True, False])]
    if long_run:
        return st.one_of(*choices)
    if param in SIZE_PARAMS or param in COUNT_PARAMS:
        if not SANITIZED:
            huge = HUGE_SIZES if param in SIZE_PARAMS else HUGE_COUNTS
            choices += [st.sampled_from(huge), st.sampled_from(huge).map(np.uint64)]
        return st.one_of(*choices)
    return st.one_of(*choices, st.integers(0, 2**64 - 1))  # seeds and indices


def sequences(elements, max_size=6):
    lists = st.lists(elements, max_size=max_size)
    return st.one_of(lists, lists.map(tuple), lists.map(lambda v: Seq(v, length=2**62)),
                     lists.map(lambda v: Seq(v, len_error=ZeroDivisionError("len"))))


DTYPES = ["f8", "f4", "f2", "g", "i1", "i8", "u8", "?", "c16", "c8", "O", ">f8", "<f8", ">c16",
          "U3", "S3", "M8[s]", "V8"]
LAYOUTS = ["contiguous", "reversed", "sliced", "transposed", "read-only", "broadcast",
           "misaligned", "fortran", "subclass"]


class ArraySub(np.ndarray):
    pass


@st.composite
def arrays(draw, dtype=None, ndim=None, max_side=4):
    dtype = np.dtype(dtype or draw(st.sampled_from(DTYPES)))
    ndim = draw(st.integers(0, 3)) if ndim is None else ndim
    shape = tuple(draw(st.lists(st.integers(0, max_side), min_size=ndim, max_size=ndim)))
    layout = draw(st.sampled_from(LAYOUTS))
    seed = draw(st.integers(0, 2**32 - 1))
    with np.errstate(all="ignore"):
        return layout_array(dtype, ndim, shape, layout, np.random.default_rng(seed))


def layout_array(dtype, ndim, shape, layout, rng):
    grow = layout == "sliced"
    full = tuple(s * 2 if grow else s for s in shape)
    base = np.asarray(rng.standard_normal(full) * 10.0 ** rng.integers(-3, 4))
    if base.size and dtype.kind in "fc":
        specials = np.array([math.nan, math.inf, -math.inf, 0.0, -0.0, 1e308])
        mask = rng.random(full) < 0.2
        base[mask] = rng.choice(specials, size=int(mask.sum()))
    if dtype.kind == "O":
        a = np.empty(full, dtype=object)
        a.flat[:] = [rng.choice([1.0, "x", None, 2]) for _ in range(a.size)]
    elif dtype.kind in "fc":
        a = base.astype(dtype)
    elif dtype.kind in "iub":
        a = np.nan_to_num(base).clip(-100, 100).astype(dtype)
    else:
        a = np.zeros(full, dtype=dtype)
    if layout == "reversed" and ndim:
        a = a[(slice(None, None, -1),) * ndim]
    elif layout == "sliced" and ndim:
        a = a[(slice(None, None, 2),) * ndim]
    elif layout == "transposed":
        a = a.T
    elif layout == "read-only":
        a.setflags(write=False)
    elif layout == "broadcast" and ndim:
        a = np.broadcast_to(a.reshape(-1)[:1].reshape((1,) * ndim) if a.size else a, shape)
    elif layout == "misaligned" and dtype.kind in "fc" and dtype.isnative and a.size:
        a = misaligned(a, dtype)
    elif layout == "fortran":
        a = np.asfortranarray(a)
    elif layout == "subclass":
        a = a.view(ArraySub)
    return a


@functools.cache
def kind_values(entry, param, kind):
    """Values of the parameter's own kind, at their edges."""
    long_run = long_running(entry, param)
    if kind == F:
        return floats_for(long_run)
    if kind == U:
        return unsigned_for(param, long_run)
    if kind == B:
        return st.sampled_from([True, False, np.True_, np.False_])
    if kind == S:
        return st.one_of(
            st.sampled_from(["", "\0", "analytical", "finite_difference", "sor", "multigrid",
                             "analytical\0x", "\ud800", "a\udfffb", "/nonexistent/x.json", ".",
                             "\u00e9" * 100]),
            st.text(max_size=12), st.text(max_size=4).map(StrSub))
    if kind == FSEQ:
        element = floats_for(long_run)
        return st.one_of(sequences(element), arrays(dtype="f8", ndim=1),
                         st.just(range(3)), st.just(b"\x01\x02"))
    if kind == USEQ:
        element = st.one_of(st.integers(0, 6), st.sampled_from([2**63, 2**64 - 1]))
        return st.one_of(sequences(element), st.lists(st.integers(0, 4), max_size=5).map(
            lambda v: np.array(v, dtype=np.uint64)))
    if kind == TRIPLE:
        f = floats_for(False)
        return st.one_of(st.tuples(f, f, f), st.lists(f, min_size=3, max_size=3),
                         sequences(f, max_size=4), arrays(dtype="f8", ndim=1, max_side=4))
    if kind == PAIR:
        return st.tuples(floats_for(False), floats_for(False))
    if kind == CHORDS:
        pair = st.tuples(floats_for(False), floats_for(False))
        return st.lists(st.tuples(pair, pair), max_size=4)
    if kind == A1:
        return arrays(dtype="f8", ndim=1)
    if kind == A2:
        return arrays(dtype="f8", ndim=2)
    if kind == AN:
        return arrays(dtype="f8")
    if kind == CN:
        return arrays(dtype="c16", max_side=3)
    if kind == CERT:
        f = floats_for(False)
        return st.builds(lambda a, b, c: rz.PyRmfAotCertificate(a, b, c), f, f, f)
    if kind == CONFIG:
        f = floats_for(False)
        neurons = [0, 1, 128, 2**20] + ([] if SANITIZED else HUGE_SIZES)
        return st.builds(lambda a, b, n: rz.PyRmfConfig(a, b, n_neurons=n), f, f,
                         st.sampled_from(neurons))
    if kind == MODE:
        return st.sampled_from(["Sleep", "Spin"]).map(lambda m: getattr(rz.PyPacingMode, m))
    if kind == PARTICLES:
        return st.lists(st.builds(particle_with, st.dictionaries(
            st.sampled_from(PARTICLE_FIELDS), floats_for(False), max_size=3)), max_size=4)
    raise AssertionError(f"no values for kind {kind!r}")


PARTICLE_FIELDS = ("x_m", "y_m", "z_m", "vx_m_s", "vy_m_s", "vz_m_s", "charge_c", "mass_kg",
                   "weight")


def particle_with(fields):
    particle = seeded(1)[0]
    for name, value in fields.items():
        setattr(particle, name, value)
    return particle


class Reenter:
    """An argument whose conversion calls back into the object under test: it reads every
    attribute and writes every writable one (what the borrow refuses is ignored), then
    answers."""

    def __init__(self, answer):
        self.answer = answer

    def _touch(self):
        target = CURRENT.get("target")
        if target is not None:
            for name in attribute_names(type(target)):
                try:
                    setattr(target, name, getattr(target, name))
                except Exception:  # noqa: BLE001 - any ordinary refusal will do
                    pass

    def __float__(self):
        self._touch()
        return self.answer

    def __index__(self):
        self._touch()
        return int(self.answer)

    def __len__(self):
        self._touch()
        return 2

    def __getitem__(self, index):
        self._touch()
        if index >= 2:
            raise IndexError(index)
        return self.answer


CURRENT = {}


@functools.cache
def junk(long_run):
    """Values of any kind. Parameters whose large values mean long work get no large numbers."""
    big = [] if long_run else [st.sampled_from([1e308, 2**63 - 1, np.int64(2**62)])]
    return st.one_of(
        st.sampled_from([None, True, False, 0, 1, -1, -2**63, 2**64, 2**70, 10**400, 0.0, -0.0,
                         math.nan, math.inf, -math.inf, 1j, "", "\0", "1.0", "\ud800", b"",
                         b"1.0", bytearray(b"12"), (), [], {}, np.int64(-1), np.int8(3),
                         np.float16(1.5), np.True_, np.complex64(1j), Ellipsis, object,
                         type]),
        st.builds(object),
        st.lists(st.one_of(st.floats(), st.none(), st.text(max_size=2)), max_size=4),
        st.lists(st.floats(-1.0, 1.0), max_size=4).map(set),
        st.dictionaries(st.text(max_size=2), st.floats(), max_size=3),
        st.builds(lambda: (x for x in [1.0, 2.0, 3.0])),
        arrays(),
        st.sampled_from(["raise float", "raise index", "lying float", "nan float",
                         "huge index", "negative len", "huge len", "len raises",
                         "iter raises", "float subclass", "int subclass", "str subclass",
                         "numpy bool look-alike", "reenter", "self-clearing list",
                         "self-clearing tuple"]).map(odd_object),
        st.builds(lambda: rz.PyRmfAotCertificate()),
        st.builds(lambda: rz.PyRmfConfig()),
        st.builds(lambda: seeded(1)[0]),
        st.just(rz.PyPacingMode.Spin),
        *big,
    )


class ClearsList:
    """An element whose conversion empties the list that holds it and refills it with None."""

    def __init__(self, holder):
        self.holder = holder

    def __float__(self):
        self.holder[:] = [None] * 5
        return 1.0

    def __index__(self):
        self.holder.clear()
        return 1


def self_clearing_list():
    holder = [1.0, 2.0, 3.0]
    holder.insert(1, ClearsList(holder))
    return holder


class NegativeLen:
    def __len__(self):
        return -1

    def __getitem__(self, index):
        raise IndexError(index)


def odd_object(name):
    return {
        "raise float": RaisingFloat, "raise index": RaisingIndex, "lying float": LyingFloat,
        "nan float": lambda: FloatLike(math.nan), "huge index": lambda: IndexOnly(2**70),
        "negative len": NegativeLen, "huge len": lambda: Seq([1.0, 2.0], length=2**63 - 1),
        "len raises": lambda: Seq([1.0], len_error=MemoryError("len")),
        "iter raises": lambda: IterRaises([1.0, 2.0]), "float subclass": lambda: FloatSub(2.5),
        "int subclass": lambda: IntSub(1), "str subclass": lambda: StrSub("sor"),
        "numpy bool look-alike": fake_numpy_bool, "reenter": lambda: Reenter(1.0),
        "self-clearing list": self_clearing_list,
        "self-clearing tuple": lambda: (1.0, ClearsList([1.0]), 2.0),
    }[name]()


@functools.cache
def mutation(entry, param, kind):
    return _mutation(entry, param, kind)


@st.composite
def _mutation(draw, entry, param, kind):
    """A replacement for one valid argument: mostly a value of its own kind, else any value."""
    if draw(st.integers(0, 3), label="any kind") < 3:  # Hypothesis favours 0
        return draw(kind_values(entry, param, kind))
    return draw(junk(long_running(entry, param)))


@functools.cache
def shaped_like(shape, dtype):
    """Arrays of a valid argument's shape and element type, with edge values in any layout."""
    return st.builds(lambda seed, layout: reshape_like(seed, layout, shape, np.dtype(dtype)),
                     st.integers(0, 2**32 - 1), st.sampled_from(LAYOUTS))


def reshape_like(seed, layout, shape, dtype):
    with np.errstate(all="ignore"):
        rng = np.random.default_rng(seed)
        specials = np.array([math.nan, math.inf, -math.inf, 0.0, -0.0, 1e308, 5e-324, -1.0])
        a = np.where(rng.random(shape) < 0.3, rng.choice(specials, size=shape),
                     rng.standard_normal(shape)).astype(dtype)
        if layout == "reversed" and a.ndim:
            return a[(slice(None, None, -1),) * a.ndim].copy()[(slice(None, None, -1),) * a.ndim]
        if layout == "sliced" and a.ndim:
            wide = np.repeat(a, 2, axis=-1)
            return wide[..., ::2]
        if layout == "fortran":
            return np.asfortranarray(a)
        if layout == "read-only":
            a.setflags(write=False)
        if layout == "misaligned" and a.size:
            return misaligned(a, dtype)
        if layout == "broadcast" and a.size:
            return np.broadcast_to(a.reshape(-1)[:1].reshape((1,) * a.ndim), shape)
        if layout == "subclass":
            return a.view(ArraySub)
        return a


@functools.cache
def floats_like(length):
    """Float lists of a valid argument's length, with edge values."""
    return st.lists(floats_for(False), min_size=length, max_size=length)


def replacement(entry, name, valid, data):
    """A new value for one parameter: same shape with edge values, own kind, or any kind."""
    if isinstance(valid, np.ndarray) and valid.dtype.kind in "fc" and \
            data.draw(st.booleans(), label="same shape"):
        return data.draw(shaped_like(valid.shape, valid.dtype.str), label=name)
    if isinstance(valid, list) and all(type(v) is float for v in valid) and \
            data.draw(st.booleans(), label="same length"):
        return data.draw(floats_like(len(valid)), label=name)
    return data.draw(mutation(entry, name, kind_of(entry, name)), label=name)


# ---------------------------------------------------------------------------------------------
# Invariants.

NOTE = re.compile(r"while processing '(\w+)'")


def is_module_object(value):
    cls = type(value)
    return cls.__module__ == "builtins" and getattr(rz, cls.__name__, None) is cls


def attribute_names(cls):
    return [name for name, value in vars(cls).items()
            if isinstance(value, types.GetSetDescriptorType) and not name.startswith("__")]


def check_exception(exc):
    """Only ordinary exceptions, and argument notes that name one of the entry's parameters."""
    if not isinstance(exc, Exception):
        pytest.fail(f"{type(exc).__module__}.{type(exc).__qualname__} escaped: {exc!r}")
    if isinstance(exc, SystemError):
        pytest.fail(f"SystemError (an entry broke the C API contract): {exc!r}")
    for note in getattr(exc, "__notes__", ()):
        match = NOTE.fullmatch(note)
        assert match, f"unexpected note {note!r} on {exc!r}"


def snapshot(value):
    """A comparable picture of the module objects and arrays inside an argument."""
    if isinstance(value, np.ndarray):
        if value.dtype.kind in "fciub":
            return ("array", value.dtype.str, value.shape, value.tobytes())
        return ("array", value.dtype.str, value.shape)
    if isinstance(value, (list, tuple)):
        if any(isinstance(v, ClearsList) for v in value):
            return None  # changed by its own element, not by the entry
        return tuple(snapshot(v) for v in value)
    if is_module_object(value):
        return (type(value).__name__, tuple(read_all(value)))
    return None


def picture(value):
    if isinstance(value, float):
        return value.hex()
    if isinstance(value, (list, tuple, np.ndarray)) or is_module_object(value):
        return snapshot(value)
    return repr(value)


def read_all(obj):
    """Reads every attribute; any failure is a fault."""
    return [(name, picture(getattr(obj, name))) for name in attribute_names(type(obj))]


def check_usable(obj):
    read_all(obj)
    for name in attribute_names(type(obj)):
        descriptor = vars(type(obj))[name]
        value = getattr(obj, name)
        try:
            descriptor.__set__(obj, value)
        except AttributeError:
            pass  # read-only
    repr(obj)
    if isinstance(obj, rz.PyPacingMode):
        assert int(obj) in (0, 1)


def check_result(result):
    if isinstance(result, np.ndarray):
        assert result.flags.writeable and result.flags.c_contiguous
        assert result.dtype in (np.float64, np.complex128)
    elif isinstance(result, (list, tuple)):
        for item in result:
            check_result(item)
    elif isinstance(result, dict):
        assert all(type(key) is str for key in result)
        for item in result.values():
            check_result(item)
    elif is_module_object(result):
        check_usable(result)


def invoke(target, params, entry, values, data):
    """Calls target with the values, some by position and the rest by keyword."""
    names = [p.name for p in params]
    split = data.draw(st.integers(0, len(names)), label="positional count")
    optional = {p.name for p in params if p.default is not inspect.Parameter.empty}
    omit = data.draw(st.sets(st.sampled_from(sorted(optional))) if optional else st.just(set()),
                     label="omitted")
    args = [values[n] for n in names[:split]]
    kwargs = {n: values[n] for n in names[split:] if n not in omit}
    extra = data.draw(st.sampled_from([None] * 8 + ["positional", "keyword", "twice",
                                                    "str subclass name"]),
                      label="matching error")
    if extra == "positional":
        args = [values[n] for n in names] + [1.0]
        kwargs = {}
    elif extra == "keyword":
        odd = data.draw(st.sampled_from(["not_a_parameter", "\ud800", "x\0", ""] +
                                        [n + "\0" for n in names]), label="odd keyword")
        kwargs[odd] = 1.0
    elif extra == "twice" and args:
        kwargs[names[0]] = args[0]
    elif extra == "str subclass name" and kwargs:
        kwargs = {StrSub(k): v for k, v in kwargs.items()}  # same names, same meaning
    before = [snapshot(v) for v in values.values()]
    try:
        result = target(*args, **kwargs)
    except BaseException as exc:  # noqa: BLE001 - classified below
        check_exception(exc)
        tally(entry, exc)
    else:
        check_result(result)
        tally(entry, None)
    after = [None if b is None else snapshot(v) for v, b in zip(values.values(), before)]
    assert before == after, f"{entry} changed one of its arguments"


# With ROZUDE_FUZZ_STATS=1 the file prints, per entry, how the calls ended: returned, refused
# by argument matching or conversion (a note), or by the body. A row that never reaches its
# body needs better VALID arguments.
STATS = {} if os.environ.get("ROZUDE_FUZZ_STATS") == "1" else None


def tally(entry, exc):
    if STATS is None:
        return
    if exc is None:
        outcome = "returned"
    elif getattr(exc, "__notes__", None):
        outcome = "conversion"
    elif isinstance(exc, TypeError) and re.search(r"argument|positional", str(exc)):
        outcome = "matching"
    else:
        outcome = f"body {type(exc).__name__}"
    counts = STATS.setdefault(entry, {})
    counts[outcome] = counts.get(outcome, 0) + 1


@pytest.fixture(scope="module", autouse=True)
def report_stats():
    yield
    if STATS:
        for entry, counts in sorted(STATS.items()):
            print(f"{entry}: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))


# ---------------------------------------------------------------------------------------------
# The entries, found by introspection.

def signature_params(obj):
    params = list(inspect.signature(obj).parameters.values())
    return [p for p in params if p.name != "self"]


def discover():
    functions, constructors, methods, accessors = [], [], [], []
    for name in rz.__all__:
        obj = getattr(rz, name)
        if isinstance(obj, types.BuiltinFunctionType):
            functions.append(name)
        elif isinstance(obj, type):
            constructors.append(name)
            for member, value in vars(obj).items():
                if member.startswith("__"):
                    continue
                if isinstance(value, (types.MethodDescriptorType, staticmethod)):
                    methods.append(f"{name}.{member}")
            if attribute_names(obj):
                accessors.append(name)
    return functions, constructors, methods, accessors


FUNCTIONS, CLASSES, METHODS, ACCESSORS = discover()


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(WATCHDOG_S, exit=True, file=sys.__stderr__)
    yield
    faulthandler.cancel_dump_traceback_later()
    CURRENT.clear()


def fuzz_call(target, entry, params, data):
    """Replaces one or two valid arguments (now and then all of them) and calls."""
    values = valid_arguments(entry, params)
    names = [p.name for p in params]
    if names:
        spread = data.draw(st.sampled_from(["few"] * 5 + ["all"]), label="spread")
        chosen = set(names) if spread == "all" else data.draw(
            st.sets(st.sampled_from(names), min_size=1, max_size=2), label="replaced")
        for name in names:
            if name in chosen:
                values[name] = replacement(entry, name, values[name], data)
    invoke(target, params, entry, values, data)


# ---------------------------------------------------------------------------------------------

def test_every_parameter_has_a_kind():
    missing = []
    for name in FUNCTIONS:
        missing += [f"{name}:{p.name}" for p in signature_params(getattr(rz, name))
                    if kind_of(name, p.name) is None]
    for name in CLASSES:
        try:
            params = signature_params(getattr(rz, name))
        except ValueError:
            params = []
        missing += [f"{name}.__new__:{p.name}" for p in params
                    if kind_of(f"{name}.__new__", p.name) is None]
    for qualified in METHODS:
        cls_name, method = qualified.split(".")
        params = signature_params(getattr(getattr(rz, cls_name), method))
        missing += [f"{qualified}:{p.name}" for p in params if kind_of(qualified, p.name) is None]
    assert not missing


def test_every_class_has_a_factory():
    assert sorted(FACTORIES) == sorted(CLASSES)


def test_harness_flags_panics_and_system_errors():
    panic = type("PanicException", (BaseException,), {})
    for exc in (panic("uncaught"), SystemError("error return without exception set")):
        with pytest.raises(pytest.fail.Exception):
            check_exception(exc)
    check_exception(ValueError("ordinary"))
    noted = TypeError("refused")
    noted.add_note("processing x")
    with pytest.raises(AssertionError):
        check_exception(noted)


@pytest.mark.parametrize("name", FUNCTIONS)
@SETTINGS
@given(data=st.data())
def test_function(name, data):
    function = getattr(rz, name)
    fuzz_call(function, name, signature_params(function), data)


@pytest.mark.parametrize("name", CLASSES)
@SETTINGS
@given(data=st.data())
def test_constructor(name, data):
    cls = getattr(rz, name)
    params = signature_params(cls)
    fuzz_call(cls, f"{name}.__new__", params, data)


@pytest.mark.parametrize("qualified", METHODS)
def test_method(qualified, reactor_env):
    cls_name, method = qualified.split(".")
    cls = getattr(rz, cls_name)
    static = isinstance(vars(cls)[method], staticmethod)
    obj = None if static else FACTORIES[cls_name](reactor_env)
    target = getattr(cls if static else obj, method)
    params = signature_params(target)
    CURRENT["target"] = obj

    @SETTINGS
    @given(data=st.data())
    def run(data):
        fuzz_call(target, qualified, params, data)
        if obj is not None:
            check_usable(obj)

    run()


def field_kind(cls_name, field):
    return {("PyRmfConfig", "n_neurons"): U, ("PyRmfConfig", "aot_safety"): CERT}.get(
        (cls_name, field), F)


@pytest.mark.parametrize("cls_name", ACCESSORS)
def test_accessors(cls_name, reactor_env):
    obj = FACTORIES[cls_name](reactor_env)
    names = attribute_names(type(obj))
    CURRENT["target"] = obj

    @SETTINGS
    @given(data=st.data())
    def run(data):
        field = data.draw(st.sampled_from(names), label="field")
        action = data.draw(st.sampled_from(["set"] * 4 + ["delete", "get"]), label="action")
        try:
            if action == "get":
                check_result(getattr(obj, field))
            elif action == "delete":
                delattr(obj, field)
            else:
                value = data.draw(mutation(cls_name, field, field_kind(cls_name, field)),
                                  label="value")
                setattr(obj, field, value)
        except BaseException as exc:  # noqa: BLE001 - classified below
            check_exception(exc)
            if action == "delete":
                # Writable fields have no deleter; read-only ones give the interpreter's text.
                assert type(exc) is AttributeError
                assert str(exc) == "property has no deleter" or "not writable" in str(exc)
        check_usable(obj)

    run()
