"""py_pilt_tick: one step of the multi-layer phase model against a pure-Python replay of its
formulas (bit for bit), its validation and layout rules, its result dict, the phase fold, and the
worker pool (thread counts set through ROZUDE_NUM_THREADS in child processes, and a forked child)."""
import math
import os
import textwrap

import numpy as np
import pytest

from timing import allowed

from . import reference
from .support import bits, run_child

PREFIX = "Configuration error: "
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
KEYS = ["theta1", "dtheta", "R_layer", "Psi_layer", "R_global", "Psi_r_global", "V_layer",
        "V_global"]


def assert_same_bits(native, replay):
    for key in KEYS:
        assert bits(native[key]) == bits(replay[key]), key


def population(n, offsets, seed, spread=4.0):
    rng = np.random.default_rng(seed)
    layers = len(offsets) - 1
    return dict(theta=rng.uniform(-spread, spread, n), omega=rng.normal(size=n), offsets=offsets,
                k=rng.normal(size=(layers, layers)), alpha=rng.normal(size=(layers, layers)),
                zeta=rng.normal(size=layers))


def tick(rz, args, **kw):
    return rz.py_pilt_tick(args["theta"], args["omega"], args["offsets"], args["k"], args["alpha"],
                           args["zeta"], kw.pop("dt", 0.05), kw.pop("psi_global", 0.7), **kw)


def replay(args, dt=0.05, psi_global=0.7, actuation_gain=1.0, pac_gamma=0.0, wrap=True):
    return reference.pilt_tick(args["theta"], args["omega"], args["offsets"], args["k"].ravel(),
                               args["alpha"].ravel(), args["zeta"], dt, psi_global, actuation_gain,
                               pac_gamma, wrap)


# ---- the step against the replay ---------------------------------------------------------

@pytest.mark.parametrize("n, offsets, options", [
    (7, [0, 7], {}),
    (40, [0, 10, 10, 25, 40], dict(actuation_gain=1.3, pac_gamma=0.4)),  # an empty layer
    (40, [0, 10, 10, 25, 40], dict(wrap=False, dt=0.3)),
    (33, [0, 0, 33, 33], dict(psi_global=-2.0)),  # empty first and last layers
    (5000, [0, 1000, 1000, 3500, 5000], dict(actuation_gain=0.7, pac_gamma=-0.2)),  # pooled
    # Pooled in several blocks of 4096, with layers that end on block boundaries, an empty layer
    # there and a layer that spans one: the sums carry their order across the blocks.
    (12388, [0, 4096, 4096, 8192, 12000, 12388], dict(pac_gamma=0.3)),
])
def test_tick_matches_the_replay_bit_for_bit(rz, n, offsets, options):
    args = population(n, offsets, seed=n)
    args["zeta"][0] = -0.0  # a zero drive of either sign adds nothing
    native = tick(rz, args, **options)
    assert list(native) == KEYS
    assert_same_bits(native, replay(args, **options))


def test_dtheta_is_minus_the_kernel_sine(rz):
    # One layer without coupling, driven at phase 0 with strength 1: S = +0 and C = 1 exactly, so
    # dtheta = 0 - sin(theta) as the kernel computes it, for large, signed-zero and quadrant-edge
    # phases too; and within 2 units in the last place of the library sine.
    rng = np.random.default_rng(11)
    theta = np.concatenate([rng.uniform(-30.0, 30.0, 3000), rng.uniform(-1e9, 1e9, 1000),
                            [0.0, -0.0, math.pi, math.pi / 2, 1.0, 1e19, -1e19,
                             1.4488626848696627e19, -1.4488626848696627e19]])
    n = theta.size
    out = rz.py_pilt_tick(theta, np.zeros(n), [0, n], np.zeros((1, 1)), np.zeros((1, 1)),
                          np.ones(1), 0.01, 0.0)
    assert bits(out["dtheta"]) == bits([0.0 - reference.sincos(float(t))[1] for t in theta])
    ordinary = np.abs(theta) <= 1e9
    assert np.max(np.abs(out["dtheta"][ordinary] + np.sin(theta[ordinary]))) <= 2.3e-16


def test_one_oscillator(rz):
    one = dict(theta=np.zeros(1), omega=np.ones(1), offsets=[0, 1], k=np.zeros((1, 1)),
               alpha=np.zeros((1, 1)), zeta=np.zeros(1))
    wrapped = tick(rz, one, dt=0.1, psi_global=0.0)
    assert wrapped["R_layer"].tolist() == [1.0] and wrapped["Psi_layer"].tolist() == [0.0]
    assert wrapped["R_global"] == 1.0 and wrapped["dtheta"].tolist() == [1.0]
    assert wrapped["theta1"].tolist() == [0.10000000000000009]  # the fold moves it by one ulp
    assert tick(rz, one, dt=0.1, psi_global=0.0, wrap=False)["theta1"].tolist() == [0.1]
    assert wrapped["V_layer"][0] == pytest.approx(0.00499583472197429, rel=1e-12)


def test_empty_population(rz):
    out = rz.py_pilt_tick(np.zeros(0), np.zeros(0), [0, 0], np.zeros((1, 1)), np.zeros((1, 1)),
                          np.zeros(1), 0.1, 0.0)
    assert out["theta1"].shape == (0,) and out["dtheta"].shape == (0,)
    for key in ("R_layer", "Psi_layer", "V_layer"):
        assert out[key].tolist() == [0.0]
    assert (out["R_global"], out["Psi_r_global"], out["V_global"]) == (0.0, 0.0, 0.0)


def test_no_drive_with_an_infinite_drive_phase(rz):
    args = population(12, [0, 5, 12], seed=3)
    args["zeta"] = np.zeros(2)
    out = tick(rz, args, psi_global=math.inf)
    assert np.all(np.isfinite(out["dtheta"]))
    assert math.isnan(out["V_global"]) and np.all(np.isnan(out["V_layer"]))


def test_nan_phase_spreads_to_every_rate(rz):
    args = population(12, [0, 5, 12], seed=4)
    args["theta"][7] = math.nan
    out = tick(rz, args)
    assert np.all(np.isnan(out["dtheta"])) and math.isnan(out["R_global"])
    assert not math.isnan(out["R_layer"][0]) and math.isnan(out["R_layer"][1])


@pytest.mark.parametrize("phase, folded", [
    (3.1415926535897927, -3.141592653589793),
    (math.pi, -math.pi),
    (3 * math.pi, -math.pi),
    (-3.1415926535897936, math.pi),
    (-math.pi, -math.pi),
    (-10.0, reference.wrap_phase(-10.0)),
])
def test_wrap_boundaries(rz, phase, folded):
    # Without coupling, drive or frequency the rate is 0 and the new phase is the folded old one.
    out = rz.py_pilt_tick(np.array([phase]), np.zeros(1), [0, 1], np.zeros((1, 1)),
                          np.zeros((1, 1)), np.zeros(1), 0.1, 0.0)
    assert bits(out["theta1"]) == bits([folded])


def test_coupling_matrix_in_logical_order(rz):
    args = population(30, [0, 12, 30], seed=8)
    transposed = dict(args, k=np.ascontiguousarray(args["k"].T))
    # k.T is a strided view read in its logical order: the transposed coupling.
    assert_same_bits(tick(rz, dict(args, k=args["k"].T)), tick(rz, transposed))
    # Only the element count is tested: a 1 x L*L matrix is the same flattened matrix.
    assert_same_bits(tick(rz, dict(args, k=args["k"].reshape(1, 4))), tick(rz, args))


# ---- validation and layout ---------------------------------------------------------------

def call(rz, n_theta=3, n_omega=3, offsets=(0, 3), k=(1, 1), alpha=(1, 1), zeta=1, dt=0.1,
         theta=None):
    theta = np.zeros(n_theta) if theta is None else theta
    return rz.py_pilt_tick(theta, np.zeros(n_omega), list(offsets), np.zeros(k),
                           np.zeros(alpha), np.zeros(zeta), dt, 0.0)


@pytest.mark.parametrize("kwargs, message", [
    (dict(offsets=[0]), "pilt_tick: offsets must delimit at least one layer"),
    (dict(offsets=[]), "pilt_tick: offsets must delimit at least one layer"),
    (dict(offsets=[0], dt=math.nan), "pilt_tick: offsets must delimit at least one layer"),
    (dict(offsets=[0, 2]), "pilt_tick: theta (3) / omega (3) must match offsets total (2)"),
    (dict(n_omega=4), "pilt_tick: theta (3) / omega (4) must match offsets total (3)"),
    (dict(offsets=[1, 0, 3], n_theta=2), "pilt_tick: theta (2) / omega (3) must match offsets total (3)"),
    (dict(offsets=[0, 5, 3]), "pilt_tick: offsets must start at 0 and be non-decreasing"),
    (dict(offsets=[1, 3]), "pilt_tick: offsets must start at 0 and be non-decreasing"),
    (dict(offsets=[0, 2, 3], k=(2, 1)), "pilt_tick: expected k/alpha of length 4 and zeta of length 2"),
    (dict(alpha=(1, 2)), "pilt_tick: expected k/alpha of length 1 and zeta of length 1"),
    (dict(zeta=2, dt=math.inf), "pilt_tick: expected k/alpha of length 1 and zeta of length 1"),
    (dict(dt=math.nan), "pilt_tick: dt must be finite"),
    (dict(dt=-math.inf), "pilt_tick: dt must be finite"),
])
def test_validation_messages(rz, kwargs, message):
    with pytest.raises(ValueError) as info:
        call(rz, **kwargs)
    assert str(info.value) == PREFIX + message


@pytest.mark.parametrize("bad", ["theta", "omega", "zeta"])
def test_strided_arrays_are_refused_before_validation(rz, bad):
    arrays = dict(theta=np.zeros(4), omega=np.zeros(4), zeta=np.zeros(2))
    arrays[bad] = np.zeros(2 * arrays[bad].size)[::-2]
    with pytest.raises(TypeError) as info:
        rz.py_pilt_tick(arrays["theta"], arrays["omega"], [0, 5], np.zeros((1, 1)),
                        np.zeros((1, 1)), arrays["zeta"], math.nan, 0.0)
    assert str(info.value) == NOT_CONTIGUOUS


def test_layout_rules_that_pass(rz):
    # An empty array of any layout passes; a one-element view is contiguous whatever its stride.
    empty = np.zeros(4)[::-2][:0]
    out = rz.py_pilt_tick(empty, empty, [0, 0], np.zeros((1, 1)), np.zeros((1, 1)),
                          np.zeros(4)[::-4][:1], 0.1, 0.0)
    assert out["theta1"].shape == (0,)
    with pytest.raises(TypeError):
        rz.py_pilt_tick([0.0], np.zeros(1), [0, 1], np.zeros((1, 1)), np.zeros((1, 1)),
                        np.zeros(1), 0.1, 0.0)


def test_defaults_and_explicit_none(rz):
    args = population(9, [0, 4, 9], seed=9)
    assert_same_bits(tick(rz, args),
                     tick(rz, args, actuation_gain=1.0, pac_gamma=0.0, wrap=True))
    for name in ("actuation_gain", "pac_gamma", "wrap"):
        with pytest.raises(TypeError) as info:
            tick(rz, args, **{name: None})
        assert info.value.__notes__ == [f"while processing '{name}'"]


def test_results_are_new_arrays(rz):
    args = population(10, [0, 10], seed=2)
    before = {key: args[key].copy() for key in ("theta", "omega", "zeta")}
    out = tick(rz, args)
    for key in ("theta1", "dtheta", "R_layer", "Psi_layer", "V_layer"):
        assert out[key].flags.c_contiguous and out[key].flags.writeable
    for key, value in before.items():
        assert bits(args[key]) == bits(value)


# ---- the worker pool ----------------------------------------------------------------------

CHILD = textwrap.dedent("""
    import hashlib, os, sys
    import numpy as np
    import vorn_rozude_native as rz

    def threads():
        return len(os.listdir("/proc/self/task"))

    digest = hashlib.sha256()
    start = threads()
    for n in (4095, 4096, 5000):
        rng = np.random.default_rng(n)
        offsets = [0, n // 3, n // 3, n - 17, n]
        out = rz.py_pilt_tick(rng.uniform(-9, 9, n), rng.normal(size=n), offsets,
                              rng.normal(size=(4, 4)), rng.normal(size=(4, 4)),
                              np.array([0.5, 0.0, -1.0, 2.0]), 0.02, 0.3, 1.1, 0.25)
        for key, value in out.items():
            digest.update(key.encode() + np.asarray(value, dtype=np.float64).tobytes())
        if n == 4095:
            after_small = threads()
    print(digest.hexdigest(), after_small - start, threads() - start)
""")


def pool_child(threads):
    digest, small, large = run_child(CHILD, threads).split()
    return digest, int(small), int(large)


def test_results_do_not_depend_on_the_thread_count():
    runs = {threads: pool_child(threads) for threads in (1, 2, 3, 7)}
    assert len({digest for digest, _, _ in runs.values()}) == 1
    for threads, (_, small, large) in runs.items():
        # Below 4096 oscillators the pool is not even created; then it has the configured size.
        assert small == 0
        assert large == threads


def test_a_forked_child_runs_a_pooled_tick(rz):
    args = population(6000, [0, 2500, 6000], seed=21)
    parent = tick(rz, args)  # the pool exists (and is idle) before the fork
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: a fresh pool; a hang would be ended by the alarm
        try:
            import signal
            signal.alarm(allowed(60))
            out = tick(rz, args)
            os.write(write_end, b"".join(np.asarray(out[key]).tobytes() for key in KEYS))
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        received = pipe.read()
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert received == b"".join(np.asarray(parent[key]).tobytes() for key in KEYS)
    assert_same_bits(tick(rz, args), parent)  # the parent's pool still works


REENTRY_CHILD = textwrap.dedent("""
    import signal
    import numpy as np
    import vorn_rozude_native as rz

    def tick(n, seed):
        rng = np.random.default_rng(seed)
        return rz.py_pilt_tick(rng.uniform(-4, 4, n), rng.normal(size=n), [0, n // 2, n],
                               rng.normal(size=(2, 2)), rng.normal(size=(2, 2)), np.ones(2), 0.05,
                               0.7)

    def same(a, b):
        return all(np.asarray(a[key]).tobytes() == np.asarray(b[key]).tobytes() for key in a)

    want_big, want_small = tick(4 * 10**6, 1), tick(5000, 2)
    inside, during = False, []

    def handler(*_):
        # Not while an earlier call of the handler runs (a slow build would nest them).
        if inside and not handler.busy:
            handler.busy = True
            try:
                during.append(tick(5000, 2))
            finally:
                handler.busy = False

    handler.busy = False
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    inside = True
    got = tick(4 * 10**6, 1)
    inside = False
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(len(during), same(got, want_big), all(same(y, want_small) for y in during))
""")


def test_a_signal_handler_may_tick_during_a_pooled_tick():
    # A pooled tick polls for signals while the pool works on it, which runs Python's handlers; one
    # that ticks again (on the same thread, the pool busy) runs on its own thread alone and gets
    # the pooled result, and the outer tick is unchanged. A hang would end in the child's timeout.
    count, big_same, small_same = run_child(REENTRY_CHILD, 4, timeout=60).split()
    assert int(count) >= 2 and big_same == "True" and small_same == "True"
