"""PyFnoController with its random default weights: shapes, the empty field, the suppression level
against a plain-Python sum, shift equivariance (every stage is pointwise or diagonal in Fourier
space), NaN spreading, size guards and interruption. The weights differ per object, so no output
value is pinned here; the forward pass on known weights is checked natively."""
import math
import os
import signal

import numpy as np
import pytest

from child_process import INTERRUPTED_AND_USABLE, interrupt_child


@pytest.fixture(scope="module")
def controller(rz):
    return rz.PyFnoController()


def field(shape, seed=0):
    return np.random.default_rng(seed).normal(size=shape)


def suppression(y):
    """tanh(10 m) of the mean square, squares summed one after another in row-major order."""
    sigma = 0.0
    for v in y.ravel().tolist():
        sigma += v * v
    level = math.tanh((sigma / y.size) * 10.0)
    return level if math.isnan(level) else min(max(level, 0.0), 1.0)


@pytest.mark.parametrize("shape", [(1, 1), (1, 7), (5, 3), (12, 12), (13, 40), (40, 9)])
def test_output_keeps_the_field_shape(controller, shape):
    """Fields smaller than, equal to and larger than the 12 retained modes in each direction."""
    f = field(shape, seed=shape[0] * 100 + shape[1])
    y = controller.predict(f)
    assert y.shape == shape and y.dtype == np.float64 and y.flags.c_contiguous
    assert np.all(np.isfinite(y))
    level, same = controller.predict_and_suppress(f)
    assert same.tobytes() == y.tobytes()
    assert 0.0 <= level <= 1.0
    assert level == suppression(y)


@pytest.mark.parametrize("shape", [(0, 5), (4, 0), (0, 0)])
def test_empty_field(controller, shape):
    assert controller.predict(np.zeros(shape)).shape == shape
    level, y = controller.predict_and_suppress(np.zeros(shape))
    assert math.isnan(level)
    assert y.shape == shape and y.dtype == np.float64


def test_evaluation_is_pure_and_reads_any_layout(controller):
    wide = field((9, 22), seed=3)
    view = wide[::-1, ::2]
    first = controller.predict(view)
    assert controller.predict(view).tobytes() == first.tobytes()
    assert controller.predict(np.ascontiguousarray(view)).tobytes() == first.tobytes()
    assert controller.predict(np.asfortranarray(view)).tobytes() == first.tobytes()


def test_two_default_controllers_differ(rz):
    f = field((6, 6), seed=4)
    assert not np.array_equal(rz.PyFnoController().predict(f), rz.PyFnoController().predict(f))


@pytest.mark.parametrize("shape, shift", [((8, 8), (3, 5)), ((7, 10), (1, -4)), ((16, 5), (9, 2))])
def test_circular_shift_commutes_with_the_operator(controller, shape, shift):
    """Lift, skip, GELU and projection act point by point; the spectral weights multiply each Fourier
    mode by itself, which a circular shift only rotates in phase. So shifting the field shifts the
    output, up to rounding in the transforms."""
    f = field(shape, seed=5)
    y = controller.predict(f)
    shifted = controller.predict(np.roll(f, shift, axis=(0, 1)))
    np.testing.assert_allclose(shifted, np.roll(y, shift, axis=(0, 1)), rtol=1e-11, atol=1e-13)


def test_constant_field_gives_a_constant_output(controller):
    y = controller.predict(np.full((6, 9), 0.75))
    np.testing.assert_allclose(y, y[0, 0], rtol=1e-12, atol=1e-14)


def test_one_nan_spreads_over_the_whole_field(controller):
    f = field((5, 6), seed=6)
    f[2, 3] = math.nan
    level, y = controller.predict_and_suppress(f)
    assert np.all(np.isnan(y)) and math.isnan(level)


def test_hidden_state_too_large_to_hold_is_a_memory_error(controller):
    """2^59 points of 32 channels: more values than any array can have, refused before allocating."""
    with pytest.raises(MemoryError):
        controller.predict(np.broadcast_to(np.float64(0.0), (2**30, 2**29)))


def test_a_signal_handler_may_run_the_operator_during_a_pass(controller):
    """A pass polls for signals, which runs Python's handlers; one that evaluates the operator again
    on the same thread (the pass's work arrays are then in use) gets the right result and leaves the
    outer pass's result unchanged."""
    big, small = field((192, 192), seed=8), field((9, 7), seed=9)
    want_big, want_small = controller.predict(big), controller.predict(small)
    during = []

    def handler(*_):
        # Not while an earlier call of the handler runs: where the small pass takes longer than the
        # timer's period (a build without optimisation, a sanitizer), each would nest another.
        if not handler.busy:
            handler.busy = True
            try:
                during.append(controller.predict(small))
            finally:
                handler.busy = False

    handler.busy = False
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
        got = controller.predict(big)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert len(during) >= 2
    assert got.tobytes() == want_big.tobytes()
    assert all(y.tobytes() == want_small.tobytes() for y in during)


def test_sigint_interrupts_a_large_field():
    """A 1024 x 512 field takes about a second; Ctrl-C a third of a second in raises
    KeyboardInterrupt and leaves the controller usable."""
    setup = """
        controller = rz.PyFnoController()
        big = np.random.default_rng(0).normal(size=(1024, 512))
    """
    words = interrupt_child(setup, "controller.predict(big)",
                            "assert controller.predict(np.ones((3, 4))).shape == (3, 4)",
                            interrupt_after=0.3, timeout=20)
    assert words == INTERRUPTED_AND_USABLE


@pytest.mark.skipif(os.environ.get("ROZUDE_SANITIZE") == "1",
                    reason="a sanitizer's slower code does not keep the half-second bound")
def test_sigint_is_heard_while_a_pass_is_set_up():
    """A 1 x 2^20 field takes seconds, its first second spent setting up: the hidden state of 32
    channels (256 MiB, zero-filled), the twiddle factors of its row and the sums along that one row.
    Ctrl-C a tenth of a second in ends the pass within half a second, the time counted from the
    moment the child announced the call (an upper bound on the time since the signal)."""
    setup = """
        import time
        controller = rz.PyFnoController()
        row = np.ones((1, 2**20))
        start = time.perf_counter()
    """
    after = """
        print(f"{time.perf_counter() - start - 0.1:.3f}")
        assert controller.predict(np.ones((3, 4))).shape == (3, 4)
    """
    words = interrupt_child(setup, "controller.predict(row)", after, interrupt_after=0.1,
                            timeout=60)
    assert words[0] == "KeyboardInterrupt" and words[2:] == ["after", "ok"]
    assert float(words[1]) < 0.5
