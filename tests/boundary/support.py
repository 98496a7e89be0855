"""Shared parts of the boundary tests: a maker for an object of every class, and argument
objects with unusual conversion behaviour.

Each argument class implements exactly the protocol it is named after, so a test can tell
which of the interpreter's conversion paths a converter took.
"""
import json

import numpy as np

import vorn_rozude_native as rz


class FloatLike:
    def __init__(self, value=0.25):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"FloatLike({self.value!r})"


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"IndexOnly({self.value!r})"


class RaisingFloat:
    def __float__(self):
        raise ZeroDivisionError("float refused")


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("index refused")


class LyingFloat:
    """`__float__` that returns a text: the interpreter refuses the result."""

    def __float__(self):
        return "1.0"


class FloatSub(float):
    pass


class IntSub(int):
    pass


class StrSub(str):
    pass


class Seq:
    """A sequence by `__getitem__`, with a `__len__` that may lie or fail, and an optional
    `__iter__` that yields a different order than indexing."""

    def __init__(self, items, length=None, iter_items=None, len_error=None):
        self.items = list(items)
        self.length = len(self.items) if length is None else length
        self.iter_items = iter_items
        self.len_error = len_error

    def __len__(self):
        if self.len_error is not None:
            raise self.len_error
        return self.length

    def __getitem__(self, index):
        return self.items[index]

    def __iter__(self):
        return iter(self.items if self.iter_items is None else self.iter_items)

    def __repr__(self):
        return f"Seq(len={self.length})"


class IterRaises(Seq):
    def __iter__(self):
        yield self.items[0]
        raise ZeroDivisionError("iteration refused")


class Truncates:
    """A list element whose conversion cuts its list after itself, then answers `value`."""

    def __init__(self, holder, value):
        self.holder, self.value = holder, value

    def __float__(self):
        del self.holder[self.holder.index(self) + 1:]
        return self.value


def truncating_list(head, value, tail):
    """[*head, element, *tail] whose element drops the tail while it is converted."""
    holder = list(head)
    holder.append(Truncates(holder, value))
    holder.extend(tail)
    return holder


def misaligned(values, dtype=np.float64):
    """A copy of `values` (any shape) whose data pointer is one byte off its alignment."""
    values = np.asarray(values, dtype=dtype)
    raw = np.zeros(values.size * values.itemsize + 1, dtype=np.uint8)
    view = raw[1:].view(dtype).reshape(values.shape)
    view[...] = values
    assert not view.flags.aligned
    return view


def big_endian(values):
    return np.asarray(values, dtype=">f8")


def fake_numpy_bool(truth=None):
    """A type that looks like NumPy's boolean scalar by module and name."""
    namespace = {"__module__": "numpy"}
    if truth is not None:
        namespace["__bool__"] = truth
    return type("bool_", (), namespace)()


# ---- an object of every class ------------------------------------------------------------------

# A small tokamak that solves in a few milliseconds.
SMALL_REACTOR = json.dumps({
    "reactor_name": "boundary",
    "grid_resolution": [9, 9],
    "dimensions": {"R_min": 1.0, "R_max": 2.7, "Z_min": -1.3, "Z_max": 1.3},
    "physics": {"plasma_current_target": 8.7e6, "vacuum_permeability": 1.2566370614359173e-06},
    "coils": [
        {"name": "CS_upper", "r": 0.6, "z": 0.9, "current": 3.0e6},
        {"name": "CS_lower", "r": 0.6, "z": -0.9, "current": 3.0e6},
        {"name": "PF_upper", "r": 2.9, "z": 1.6, "current": -1.5e6},
        {"name": "PF_lower", "r": 2.9, "z": -1.6, "current": -1.5e6},
    ],
    "solver": {"max_iterations": 40, "convergence_threshold": 1e-4, "relaxation_factor": 0.15},
})
CHORDS_OK = [((5.0, -2.0), (7.0, 2.0)), ((5.0, 2.0), (7.0, -2.0))]


def seeded(n=2):
    return rz.py_seed_alpha_particles(n, 6.2, 0.0, 3.5, 0.1, 1.0)


def kernel(env):
    return rz.PyRozudeKernel(env["config_path"])


def solved_kernel(env):
    solved = kernel(env)
    solved.solve_equilibrium()
    return solved


def prepared_sim():
    sim = rz.PyNativeFlightSim()
    sim.prepare_shot(0.001)
    return sim


# Class name -> maker of one object from `env` (the `reactor_env` fixture). Result records come
# from the entries that return them.
FACTORIES = {
    "PyRozudeKernel": solved_kernel,
    "PyEquilibriumResult": lambda env: kernel(env).solve_equilibrium(),
    "PyThermodynamicsResult": lambda env: solved_kernel(env).calculate_thermodynamics(10.0),
    "PyNeuralTransport": lambda env: rz.PyNeuralTransport(),
    "PyInverseSolver": lambda env: rz.PyInverseSolver(),
    "PyInverseResult": lambda env: rz.PyInverseSolver().reconstruct(
        [i / 9 for i in range(10)], [1.0 - 0.05 * i for i in range(10)]),
    "PyPlantModel": lambda env: rz.PyPlantModel(),
    "PyNativeFlightSim": lambda env: rz.PyNativeFlightSim(),
    "PySimulationReport": lambda env: rz.PyNativeFlightSim().run_shot(0.001, True),
    "PyStepMetrics": lambda env: prepared_sim().step_once(0, 0.001),
    "PyFlightState": lambda env: rz.PyNativeFlightSim().plasma_state(),
    "PyParticle": lambda env: seeded(1)[0],
    "PyPopulationSummary": lambda env: rz.py_particle_population_summary(seeded(3), 1.0),
    "PySnnPool": lambda env: rz.PySnnPool(4, 10.0, 3),
    "PySnnController": lambda env: rz.PySnnController(6.2, 0.0),
    "PyHallMHD": lambda env: rz.PyHallMHD(n=8),
    "PyFnoController": lambda env: rz.PyFnoController(),
    "PyMpcController": lambda env: rz.PyMpcController(np.eye(2), np.zeros(2)),
    "PyTomography": lambda env: rz.PyTomography(CHORDS_OK, (4.0, 8.0), (-3.0, 3.0), 4),
    "PyBreedingBlanket": lambda env: rz.PyBreedingBlanket(),
    "PyPlasma2D": lambda env: rz.PyPlasma2D(),
    "PyDriftWave": lambda env: rz.PyDriftWave(n=8, seed=1),
    "PyTransportSolver": lambda env: rz.PyTransportSolver(),
    "PyFokkerPlanckSolver": lambda env: rz.PyFokkerPlanckSolver(np_grid=16),
    "PySpiAblationSolver": lambda env: rz.PySpiAblationSolver(n_fragments=4),
    "PyReducedMHD": lambda env: rz.PyReducedMHD(),
    "PyNonlinearGKSolver": lambda env: rz.PyNonlinearGKSolver(),
    "PyRmfConfig": lambda env: rz.PyRmfConfig(),
    "PyRmfController": lambda env: rz.PyRmfController(rz.PyRmfConfig()),
    "PyPacingMode": lambda env: rz.PyPacingMode.Spin,
    "PyRmfAotCertificate": lambda env: rz.PyRmfAotCertificate(),
}

