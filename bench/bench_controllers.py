"""Benchmark of the small controllers, called once per control cycle: nanoseconds per call of
PyMpcController.plan (4 states, 2 actions), PyPlasma2D.step (40 x 40 field), PySnnPool.step (50 neurons)
and PySnnController.step, against NumPy versions of the same steps written here.
Run: python bench/bench_controllers.py [--quick] [--repeats N]"""

from __future__ import annotations

import numpy as np

import harness
from harness import goal, heading

SPEEDUP_GOAL = 10.0
PER_CALL_GOAL_S = 5e-6  # the plan and the spiking-neuron steps
AGREEMENT_STEPS = 500
TOLERANCE = 1e-12


# ---- NumPy versions of the steps --------------------------------------------------------------------------


def numpy_mpc_plan(b: np.ndarray, target: np.ndarray, state: np.ndarray, passes: int = 20, horizon: int = 10):
    """The projected-gradient passes on the whole plan at once: the states the plan leads to are the state plus
    the running sum of B u(k), and each action's gradient sees the error of the state it leads to."""
    u = np.zeros((horizon, b.shape[1]))
    bt = b.T
    for _ in range(passes):
        x = np.cumsum(u @ bt, axis=0)
        x += state - target
        g = x @ b
        g += 0.1 * u
        u -= 0.5 * g
        np.clip(u, -2.0, 2.0, out=u)
    return u[0].copy()


class NumpyPlasma2D:
    """The digital twin on whole arrays: the rolled field for the periodic Laplacian, buffers reused."""

    SIDE = 40

    def __init__(self):
        i, j = np.indices((self.SIDE, self.SIDE))
        d = np.sqrt((j - 20.0) ** 2 + (i - 20.0) ** 2)
        self.mask = (d < 16.0).astype(np.float64)
        self.region = int(np.count_nonzero(self.mask))
        self.rho2 = (d * 0.0625) ** 2
        self.t = np.zeros((self.SIDE, self.SIDE))
        self.lap = np.empty_like(self.t)
        self.chi = np.empty_like(self.t)

    def step(self, action: float) -> tuple[float, float]:
        q_axis = 1.0 - 0.2 * action
        q = q_axis + ((3.0 + 0.5 * action) - q_axis) * self.rho2
        near = (np.abs(q - 1.5) < 0.05) | (np.abs(q - 2.0) < 0.05) | (np.abs(q - 2.5) < 0.05) | (np.abs(q - 3.0) < 0.05)
        chi = self.chi
        chi.fill(0.01)
        chi[near] = 0.5
        t = self.t
        t[20, 20] += 5.0
        n = max(1, int(np.ceil(4.0 * max(float(chi.max()), 1e-12))))
        lap = self.lap
        for _ in range(n):
            np.add(np.roll(t, 1, 0), np.roll(t, -1, 0), out=lap)
            lap += np.roll(t, 1, 1)
            lap += np.roll(t, -1, 1)
            lap -= 4.0 * t
            lap *= chi
            lap -= 1e-4 * t * t
            lap *= 1.0 / n
            t += lap
            np.maximum(t, 0.0, out=t)
        t *= self.mask
        np.clip(t, 0.0, 100.0, out=t)
        return float(t[20, 20]), float(t.sum()) / self.region


class NumpySnnPools:
    """`len(gains)` spiking-neuron pools stepped together: the positive and negative populations of every
    pool as rows of one array, the windowed spike counts in a ring with running sums."""

    def __init__(self, gains, n_neurons: int = 50, window: int = 20):
        rows = 2 * len(gains)
        self.gains = np.asarray(gains, dtype=np.float64)
        self.n, self.window = n_neurons, window
        self.v = np.full((rows, n_neurons), -0.065)
        self.refractory = np.zeros((rows, n_neurons), dtype=np.int64)
        self.ring = np.zeros((rows, window), dtype=np.int64)
        self.sums = np.zeros(rows, dtype=np.int64)
        self.steps = 0
        self.current = np.empty((rows, 1))

    def step(self, errors: np.ndarray) -> np.ndarray:
        current = self.current
        current[0::2, 0] = np.maximum(errors, 0.0)
        current[1::2, 0] = np.maximum(-errors, 0.0)
        current *= 5.0
        current += 0.1
        resting = self.refractory > 0
        self.refractory -= resting
        integrated = (current - (self.v + 0.065) / 0.02) * 0.001 + self.v
        v = np.where(resting, self.v, integrated)
        fire = ~resting & (v >= -0.055)
        v[fire] = -0.070
        self.refractory[fire] = 2
        self.v = v
        counts = fire.sum(axis=1)
        slot = self.steps % self.window
        self.sums += counts - self.ring[:, slot]
        self.ring[:, slot] = counts
        self.steps += 1
        rates = self.sums / (float(self.n) * float(min(self.steps, self.window)))
        return (rates[0::2] - rates[1::2]) * self.gains


# ---- parts ---------------------------------------------------------------------------------------------------


def per_call(pair) -> str:
    return f"    per call: native {pair.native.min * 1e9:.0f} ns, NumPy {pair.numpy.min * 1e9:.0f} ns"


def per_call_goal(name: str, seconds: float) -> None:
    goal(f"{name}: under {PER_CALL_GOAL_S * 1e6:g} us per call (measured {seconds * 1e6:.2f} us)",
         seconds < PER_CALL_GOAL_S)


def part_mpc(native, repeats: int) -> None:
    heading("PyMpcController.plan: 4 states, 2 actions, horizon 10, 20 passes")
    print("  NumPy: the passes on the whole plan (cumsum of B u, one matrix product per pass for the gradients)")
    rng = np.random.default_rng(11)
    b = rng.normal(size=(4, 2)) * 0.4
    target = rng.normal(size=4)
    state = rng.normal(size=4)
    mpc = native.PyMpcController(b, target)
    pair = harness.time_pair(lambda: mpc.plan(state), lambda: numpy_mpc_plan(b, target, state), repeats)
    worst = max(float(np.max(np.abs(mpc.plan(s) - numpy_mpc_plan(b, target, s)))) for s in rng.normal(size=(50, 4)) * 3)
    worst = max(worst, float(np.max(np.abs(pair.native_result - pair.numpy_result))))
    harness.report_pair(
        "MPC plan", pair, SPEEDUP_GOAL, worst <= TOLERANCE,
        f"first actions for 51 states within {worst:.1e} (tolerance {TOLERANCE:g}; the running sum groups otherwise)",
    )
    print(per_call(pair))
    per_call_goal("MPC plan", pair.native.min)


def part_plasma2d(native, repeats: int) -> None:
    heading("PyPlasma2D.step: 40 x 40 field, action 0 (islands present: two sub-steps)")
    print("  NumPy: whole-array step with np.roll for the periodic Laplacian, buffers reused")
    fresh, reference = native.PyPlasma2D(), NumpyPlasma2D()
    got = np.array([fresh.step(0.0) for _ in range(AGREEMENT_STEPS)])
    want = np.array([reference.step(0.0) for _ in range(AGREEMENT_STEPS)])
    rel = harness.relative_difference(got, want)
    model, numpy_model = native.PyPlasma2D(), NumpyPlasma2D()
    pair = harness.time_pair(lambda: model.step(0.0), lambda: numpy_model.step(0.0), repeats)
    harness.report_pair(
        "Plasma2D step", pair, SPEEDUP_GOAL, rel <= TOLERANCE,
        f"core and mean temperature over {AGREEMENT_STEPS} steps within {rel:.1e} relative "
        f"(tolerance {TOLERANCE:g}; NumPy sums the mean pairwise)",
    )
    print(per_call(pair))


def error_sequence(n: int) -> np.ndarray:
    """Errors of both signs around the firing threshold 0.08: irregular spikes in both populations."""
    return np.random.default_rng(5).uniform(-0.6, 0.6, n)


TARGETS = np.array([6.2, 0.0])  # the position controller's (target_r, target_z)


def part_snn(native, repeats: int, axes: int) -> None:
    """One pool (axes 1) or the position controller (axes 2, one pool per axis), fed target - measured."""
    if axes == 1:
        name, gains = "SNN pool step", [10.0]
        heading("PySnnPool.step: 50 neurons per population, window 20, error 1.0")
        print("  NumPy: both populations as rows of one array, the window as a ring with running sums")
        make = native.PySnnPool

        def native_step(obj, errors):
            return (obj.step(float(errors[0])),)

        def numpy_input(errors):
            return errors
    else:
        name, gains = "SNN controller step", [10.0, 20.0]
        heading("PySnnController.step: two pools of 50 neurons per population (R and Z), errors (1, -1)")
        print("  NumPy: the two pools' four populations as rows of one array")

        def make():
            return native.PySnnController(*TARGETS.tolist())

        def native_step(obj, errors):
            return obj.step(*(TARGETS - errors).tolist())

        def numpy_input(errors):
            return TARGETS - (TARGETS - errors)

    fresh, reference = make(), NumpySnnPools(gains)
    sequence = np.random.default_rng(5).uniform(-0.6, 0.6, (AGREEMENT_STEPS, axes))  # both signs, near threshold
    got = [tuple(native_step(fresh, e)) for e in sequence]
    want = [tuple(map(float, reference.step(numpy_input(e)))) for e in sequence]
    obj, numpy_obj = make(), NumpySnnPools(gains)
    errors = np.array([1.0, -1.0][:axes])
    measured = TARGETS[:axes] - errors
    pair = harness.time_pair(
        (lambda: obj.step(1.0)) if axes == 1 else (lambda: obj.step(5.2, 1.0)),
        lambda: numpy_obj.step(TARGETS[:axes] - measured),
        repeats,
    )
    harness.report_pair(
        name, pair, SPEEDUP_GOAL, got == want,
        f"outputs of {AGREEMENT_STEPS} steps of mixed errors identical: {got == want}",
    )
    print(per_call(pair))
    per_call_goal(name, pair.native.min)


def run_parts(native, args) -> None:
    harness.run_part("MPC plan", part_mpc, native, args.repeats)
    harness.run_part("Plasma2D step", part_plasma2d, native, args.repeats)
    harness.run_part("SNN pool step", part_snn, native, args.repeats, 1)
    harness.run_part("SNN controller step", part_snn, native, args.repeats, 2)


if __name__ == "__main__":
    harness.main("Controller benchmark", __doc__, run_parts)
