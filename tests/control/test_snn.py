"""PySnnPool and PySnnController: output sequences against a plain-Python pool that keeps its
whole spike history, the firing threshold, refusals in their order, what a failed step keeps,
reprs and read-only attributes."""
import numpy as np
import pytest

CONFIG = "Configuration error: "
NAN, INF = float("nan"), float("inf")


class ReferencePool:
    """The pool as written: every neuron stepped in plain floats, every step's spike counts kept,
    the newest `window` of them summed."""

    def __init__(self, n_neurons=50, gain=10.0, window=20):
        self.n, self.gain, self.window = n_neurons, gain, window
        self.pos = [[-0.065, 0] for _ in range(n_neurons)]  # potential, refractory steps left
        self.neg = [[-0.065, 0] for _ in range(n_neurons)]
        self.pos_history, self.neg_history = [], []

    @staticmethod
    def advance(population, current):
        spikes = 0
        for neuron in population:
            if neuron[1]:
                neuron[1] -= 1
                continue
            neuron[0] = (current - (neuron[0] - -0.065) / 0.02) * 0.001 + neuron[0]
            if neuron[0] >= -0.055:
                neuron[0], neuron[1] = -0.070, 2
                spikes += 1
        return spikes

    @staticmethod
    def current(part):
        return (part if part > 0.0 else 0.0) * 5.0 + 0.1

    def step(self, error):
        """The output, or None where the step fails (with what the failure keeps)."""
        if not np.isfinite(error) or not np.isfinite(self.current(error)):
            return None
        c_pos = self.advance(self.pos, self.current(error))
        if not np.isfinite(self.current(-error)):
            return None
        c_neg = self.advance(self.neg, self.current(-error))
        self.pos_history.append(c_pos)
        self.neg_history.append(c_neg)
        k = min(len(self.pos_history), self.window)
        den = float(self.n) * float(k)
        s_pos, s_neg = sum(self.pos_history[-k:]), sum(self.neg_history[-k:])
        return (float(s_pos) / den - float(s_neg) / den) * self.gain


def bits(values):
    return [v.hex() for v in values]


def run(pool, errors):
    return [pool.step(e) for e in errors]


RNG = np.random.default_rng(7)
# Errors around the firing threshold 0.08 of either sign, so that both populations fire at
# irregular intervals and the windows hold mixed counts.
MIXED = list(RNG.uniform(-0.6, 0.6, 400))


@pytest.mark.parametrize("args, errors", [
    ((), [1.0] * 40),
    ((), [0.5] * 40),
    ((), [-1.0] * 40),
    ((), [0.0] * 30),
    ((50, 10.0, 1), [1.0] * 30),
    ((7, -2.5, 3), MIXED),
    ((1, 0.3, 64), MIXED),
    ((50, 10.0, 20), MIXED),
    ((2, 1e300, 5), MIXED[:100]),
    ((3, 0.0, 4), MIXED[:50]),
])
def test_outputs_match_the_full_history_pool(rz, args, errors):
    assert bits(run(rz.PySnnPool(*args), errors)) == bits(run(ReferencePool(*args), errors))


def test_listed_sequences(rz):
    ones = run(rz.PySnnPool(), [1.0] * 30)
    assert ones[:8] == [0.0, 0.0, 3.333333333333333, 2.5, 2.0, 1.6666666666666665,
                        1.4285714285714284, 2.5]
    # One spike every five steps: exactly 2.0 once the window of 20 steps is full, not before.
    assert ones[8:12] == [2.2222222222222223, 2.0, 1.8181818181818183, 1.6666666666666665]
    assert ones[19:] == [2.0] * 11
    assert run(rz.PySnnPool(), [-1.0] * 30) == [-v for v in ones]
    assert run(rz.PySnnPool(), [0.5] * 12) == [
        0.0, 0.0, 0.0, 0.0, 2.0, 1.6666666666666665, 1.4285714285714284, 1.25,
        1.1111111111111112, 1.0, 0.9090909090909092, 0.8333333333333333]
    assert run(rz.PySnnPool(window_size=1), [1.0] * 8) == [0.0, 0.0, 10.0, 0, 0, 0, 0, 10.0]
    assert run(rz.PySnnPool(), [0.0] * 100) == [0.0] * 100


def test_population_size_and_gain(rz):
    errors = MIXED[:120]
    outputs = [run(rz.PySnnPool(n, 10.0), errors) for n in (1, 7, 50)]
    assert outputs[0] == outputs[1] == outputs[2]
    assert run(rz.PySnnPool(gain=0.0), [1.0] * 10) == [0.0] * 10
    assert run(rz.PySnnPool(gain=-10.0), errors) == [-v for v in outputs[0]]


def test_firing_threshold(rz):
    # The potential approaches v_rest + I tau_m, which reaches the threshold for I >= 0.5, that is
    # an error of at least 0.08.
    assert set(run(rz.PySnnPool(), [0.079] * 2000)) == {0.0}
    assert max(run(rz.PySnnPool(), [0.081] * 2000)) > 0.0


@pytest.mark.parametrize("args, message", [
    ((0,), "snn n_neurons must be > 0"),
    ((1, NAN), "snn gain must be finite"),
    ((1, -INF), "snn gain must be finite"),
    ((1, 1.0, 0), "snn window_size must be > 0"),
    ((0, NAN, 0), "snn n_neurons must be > 0"),
    ((5, INF, 0), "snn gain must be finite"),
])
def test_pool_refusals(rz, args, message):
    with pytest.raises(ValueError) as info:
        rz.PySnnPool(*args)
    assert str(info.value) == CONFIG + message


@pytest.mark.parametrize("kwargs, exception", [
    (dict(n_neurons=-1), OverflowError),
    (dict(window_size=2**64), OverflowError),
    (dict(gain=None), TypeError),
    (dict(n_neurons=5.0), TypeError),
])
def test_pool_argument_conversion(rz, kwargs, exception):
    with pytest.raises(exception):
        rz.PySnnPool(**kwargs)


def test_huge_pools(rz):
    # A window longer than any run is accepted and costs nothing until steps fill it; a
    # population larger than memory is refused before anything is allocated.
    pool = rz.PySnnPool(3, 1.0, 2**64 - 1)
    assert bits(run(pool, MIXED)) == bits(run(ReferencePool(3, 1.0, 2**64 - 1), MIXED))
    with pytest.raises(MemoryError):
        rz.PySnnPool(2**62)


@pytest.mark.parametrize("error, message", [
    (NAN, "snn error input must be finite"),
    (INF, "snn error input must be finite"),
    (-INF, "snn error input must be finite"),
    (1e308, "snn neuron current must be finite"),
])
def test_refused_error_leaves_the_pool_unchanged(rz, error, message):
    pool, twin = rz.PySnnPool(), rz.PySnnPool()
    assert run(pool, MIXED[:30]) == run(twin, MIXED[:30])
    with pytest.raises(ValueError) as info:
        pool.step(error)
    assert str(info.value) == CONFIG + message
    assert run(pool, MIXED[30:90]) == run(twin, MIXED[30:90])


def test_negative_overflow_advances_the_positive_population_only(rz):
    # The positive population integrates its bias current before the negative current is found
    # to overflow; the histories do not record that step.
    pool, reference = rz.PySnnPool(), ReferencePool()
    assert run(pool, MIXED[:25]) == run(reference, MIXED[:25])
    with pytest.raises(ValueError) as info:
        pool.step(-1e308)
    assert str(info.value) == CONFIG + "snn neuron current must be finite"
    assert reference.step(-1e308) is None
    assert bits(run(pool, MIXED[25:200])) == bits(run(reference, MIXED[25:200]))


@pytest.mark.parametrize("args, text", [
    ((), "PySnnPool(n_neurons=50, gain=10.0)"),
    ((8, -2.5), "PySnnPool(n_neurons=8, gain=-2.5)"),
    ((1, 0.25), "PySnnPool(n_neurons=1, gain=0.2)"),
    ((3, -0.0), "PySnnPool(n_neurons=3, gain=-0.0)"),
    ((2**20, 1e20), "PySnnPool(n_neurons=1048576, gain=100000000000000000000.0)"),
])
def test_pool_repr(rz, args, text):
    assert repr(rz.PySnnPool(*args)) == text


def test_pool_attributes_are_read_only(rz):
    pool = rz.PySnnPool(8, -2.5, 3)
    assert (pool.n_neurons, pool.gain) == (8, -2.5)
    assert type(pool.n_neurons) is int and type(pool.gain) is float
    for name in ("n_neurons", "gain", "window_size"):
        with pytest.raises(AttributeError):
            setattr(pool, name, 1)
    assert not hasattr(pool, "window_size")


class ReferenceController:
    def __init__(self, target_r, target_z):
        self.targets = (target_r, target_z)
        self.pools = (ReferencePool(50, 10.0, 20), ReferencePool(50, 20.0, 20))

    def step(self, measured_r, measured_z):
        out = []
        for pool, target, measured in zip(self.pools, self.targets, (measured_r, measured_z)):
            out.append(pool.step(target - measured))
            if out[-1] is None:
                return None
        return tuple(out)


def test_controller_listed_sequence(rz):
    ctrl = rz.PySnnController(6.2, 0.0)
    assert [ctrl.step(5.2, 1.0) for _ in range(5)] == [
        (0.0, 0.0), (0.0, 0.0), (3.333333333333333, -6.666666666666666), (2.5, -5.0),
        (2.0, -4.0)]
    assert [rz.PySnnController(6.2, 0.0).step(6.2, 0.0) for _ in range(3)] == [(0.0, 0.0)] * 3


def test_controller_matches_two_reference_pools(rz):
    measurements = list(zip(6.2 - np.array(MIXED), np.array(MIXED[::-1]) * 0.7))
    ctrl, reference = rz.PySnnController(6.2, 0.0), ReferenceController(6.2, 0.0)
    got = [ctrl.step(r, z) for r, z in measurements]
    assert got == [reference.step(r, z) for r, z in measurements]
    assert all(type(pair) is tuple and len(pair) == 2 for pair in got)


@pytest.mark.parametrize("targets, measured, message, advanced", [
    # (target_r, target_z), (measured_r, measured_z), message, whether the R pool took its step
    ((6.2, 0.0), (NAN, 0.0), "snn measured positions must be finite", False),
    ((6.2, 0.0), (6.0, -INF), "snn measured positions must be finite", False),
    ((1e308, 1e308), (-1e308, 0.0), "snn error input must be finite", False),
    ((6.2, 1e308), (6.0, -1e308), "snn error input must be finite", True),
    ((6.2, 1e308), (6.0, 0.0), "snn neuron current must be finite", True),
    ((6.2, -1e308), (6.0, 0.0), "snn neuron current must be finite", True),
])
def test_controller_step_failures(rz, targets, measured, message, advanced):
    ctrl, reference = rz.PySnnController(*targets), ReferenceController(*targets)
    # Measurements near each target, so that both pools fire before and after the failure.
    near = [(targets[0] - e, targets[1] + e) for e in MIXED[:40]]
    assert [ctrl.step(*m) for m in near[:20]] == [reference.step(*m) for m in near[:20]]
    with pytest.raises(ValueError) as info:
        ctrl.step(*measured)
    assert str(info.value) == CONFIG + message
    if advanced:  # what the failed call did to the R pool, and only to it
        assert reference.step(*measured) is None
    assert [ctrl.step(*m) for m in near[20:]] == [reference.step(*m) for m in near[20:]]


@pytest.mark.parametrize("targets", [(NAN, 0.0), (6.2, INF), (-INF, NAN)])
def test_controller_refuses_non_finite_targets(rz, targets):
    with pytest.raises(ValueError) as info:
        rz.PySnnController(*targets)
    assert str(info.value) == CONFIG + "snn targets must be finite"


@pytest.mark.parametrize("targets, text", [
    ((6.2, 0.0), "PySnnController(target_r=6.200, target_z=0.000)"),
    ((-1.23456, 2.0005), "PySnnController(target_r=-1.235, target_z=2.001)"),
    ((1e6, -0.0), "PySnnController(target_r=1000000.000, target_z=-0.000)"),
])
def test_controller_repr_and_attributes(rz, targets, text):
    ctrl = rz.PySnnController(target_z=targets[1], target_r=targets[0])
    assert repr(ctrl) == text
    assert (ctrl.target_r, ctrl.target_z) == targets
    with pytest.raises(AttributeError):
        ctrl.target_r = 1.0
