"""The Petri-net kernels: the seeded firing estimator against a pure-Python ChaCha12 replay, its
exact edge cases and statistics, Ctrl-C in a large net, and the marking update and activations
against NumPy on every memory layout, with their dimensionality rules and exact error texts."""
import math
import os

import numpy as np
import pytest

from child_process import INTERRUPTED_AND_USABLE, interrupt_child
from machine import MEMORY_BOUND

from . import reference

NAN = math.nan


def layouts(a):
    """The same values as C-ordered, Fortran-ordered, reversed and strided views."""
    wide = np.zeros(tuple(2 * s for s in a.shape))
    wide[(slice(None, None, 2),) * a.ndim] = a
    flipped = np.ascontiguousarray(a[(slice(None, None, -1),) * a.ndim])
    return {
        "C": np.ascontiguousarray(a),
        "F": np.asfortranarray(a),
        "reversed": flipped[(slice(None, None, -1),) * a.ndim],
        "strided": wide[(slice(None, None, 2),) * a.ndim],
    }


# ---- vorn_sample_firing ---------------------------------------------------------------------

@pytest.mark.parametrize("n_passes, antithetic", [(1, False), (1, True), (2, True), (5, False),
                                                  (5, True), (6, True)])
def test_sampler_replays_the_generator(rz, n_passes, antithetic):
    # Near-threshold probabilities make any change of draw order or pairing visible.
    p = np.array([0.5, 0.1, 0.9, 0.45, 0.55, NAN, 1.0, 0.0, 0.3])
    got = rz.vorn_sample_firing(p, n_passes, 12345, antithetic)
    assert got.tolist() == reference.sample_firing(p.tolist(), n_passes, 12345, antithetic)


def test_sampler_edge_cases(rz):
    p = np.array([-1.0, 0.0, NAN, 1.0, 7.0, -0.0])
    assert rz.vorn_sample_firing(p, 0, 1, True).tolist() == [0.0] * 6
    assert rz.vorn_sample_firing(np.zeros(0), 10, 1, False).shape == (0,)
    for antithetic in (False, True):
        assert rz.vorn_sample_firing(p, 9, 3, antithetic).tolist() == [0, 0, 0, 1, 1, 0]
    half = np.full(16, 0.5)
    assert rz.vorn_sample_firing(half, 1000, 5, True).tolist() == [0.5] * 16  # one hit per pair
    # Antithetic with one pass is the plain estimator.
    q = np.linspace(0.0, 1.0, 11)
    assert rz.vorn_sample_firing(q, 1, 8, True).tolist() == \
        rz.vorn_sample_firing(q, 1, 8, False).tolist()


def test_antithetic_odd_pass_count(rz):
    # Five samples from three draws: each count is a multiple of 1/5, and p = 0.5 gets two hits
    # from the full pairs plus the single last sample.
    means = rz.vorn_sample_firing(np.full(64, 0.5), 5, 11, True)
    assert set(np.round(means * 5).tolist()) <= {2.0, 3.0}
    assert np.all(means * 5 == np.round(means * 5))


def test_sampler_is_seeded_and_layout_free(rz):
    p = np.linspace(0.05, 0.95, 37)
    first = rz.vorn_sample_firing(p, 200, 42, False)
    assert first.tobytes() == rz.vorn_sample_firing(p, 200, 42, False).tobytes()
    assert first.tobytes() != rz.vorn_sample_firing(p, 200, 43, False).tobytes()
    for view in layouts(p).values():
        assert rz.vorn_sample_firing(view, 200, 42, False).tobytes() == first.tobytes()


@pytest.mark.parametrize("antithetic", [False, True])
def test_sampler_statistics(rz, antithetic):
    # Each mean of n = 10^5 samples lies within 5 standard deviations of p (antithetic pairs have
    # negatively correlated samples, so the plain bound holds for them too).
    p = np.array([0.001, 0.1, 0.25, 0.5, 0.7, 0.999])
    n = 100_000
    means = rz.vorn_sample_firing(p, n, 2024, antithetic)
    assert np.all(np.abs(means - p) <= 5 * np.sqrt(p * (1 - p) / n))


@pytest.mark.skipif(os.environ.get("ROZUDE_SANITIZE") == "1"
                    or "libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="gigabytes and timing under a sanitizer")
def test_sigint_stops_the_sampler_of_a_large_net():
    # 2^27 transitions: thresholds and counters of 1 GB each, which took a second or more to fill
    # before the first poll. Stopped 0.1 s in, the call ends well within the half second. With p
    # and the means, four arrays: half as many transitions where the memory bound would not hold
    # them twice over.
    transitions = 2**27 if MEMORY_BOUND >= 64 * 2**27 else 2**26
    setup = f"""
        import time
        p = np.full({transitions}, 0.5)
    """
    call = """
        start = time.perf_counter()
        rz.vorn_sample_firing(p, 2**40, 1, False)
    """
    after = """
        took = time.perf_counter() - start
        assert took < 0.7, took
        assert rz.vorn_sample_firing(p[:8], 2, 1, True).shape == (8,)
    """
    assert interrupt_child(setup, call, after, interrupt_after=0.1) == INTERRUPTED_AND_USABLE


# ---- vorn_marking_update --------------------------------------------------------------------

@pytest.fixture
def net():
    rng = np.random.default_rng(3)
    places, transitions = 7, 5
    return dict(marking=rng.uniform(-0.2, 1.2, places),
                w_in=rng.uniform(0.0, 0.5, (transitions, places)),
                w_out=rng.uniform(0.0, 0.5, (places, transitions)),
                firing=rng.uniform(0.0, 1.0, transitions))


@pytest.mark.parametrize("layout", ["C", "F", "reversed", "strided"])
def test_matrix_mode_matches_numpy(rz, net, layout):
    m, w_in, w_out, f = net.values()
    want = np.clip(m - w_in.T @ f + w_out @ f, 0, 1)
    got = rz.vorn_marking_update(layouts(m)[layout], layouts(w_in)[layout],
                                 layouts(w_out)[layout], layouts(f)[layout])
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-15)
    assert got.min() >= 0.0 and got.max() <= 1.0


def test_marking_modes_clip_only_in_matrix_mode(rz):
    m = np.array([1.7, -0.3, NAN])
    clipped = rz.vorn_marking_update(m, np.zeros((0, 3)), np.zeros((3, 0)), np.zeros(0))
    assert clipped[:2].tolist() == [1.0, 0.0] and math.isnan(clipped[2])
    zeros = np.zeros(3)
    unclipped = rz.vorn_marking_update(m, zeros, zeros, zeros)
    assert unclipped[:2].tolist() == [1.7, -0.3] and math.isnan(unclipped[2])
    pre, post, f = np.array([0.5, 1.0, 0.0]), np.array([2.0, 0.0, 1.0]), np.array([1.0, 0.5, 2.0])
    np.testing.assert_array_equal(rz.vorn_marking_update(np.zeros(3), pre[::-1].copy()[::-1],
                                                         post, f), (0 - pre * f) + post * f)


@pytest.mark.parametrize("shapes, text", [
    (((3,), (3, 4), (4, 3), (2,)), "shape mismatch: w_in rows 3 != firing length 2"),
    (((4,), (2, 4), (4, 3), (2,)), "shape mismatch: w_out cols 3 != firing length 2"),
    (((4,), (2, 5), (4, 2), (2,)),
     "shape mismatch: marking length 4 expects w_in cols 5 and w_out rows 4"),
    (((4,), (2, 4), (3, 2), (2,)),
     "shape mismatch: marking length 4 expects w_in cols 4 and w_out rows 3"),
    (((4,), (3,), (4,), (4,)), "vector mode length mismatch: marking=4, pre=3, post=4, firing=4"),
    (((2,), (2,), (2,), (5,)), "vector mode length mismatch: marking=2, pre=2, post=2, firing=5"),
])
def test_marking_shape_errors(rz, shapes, text):
    args = [np.zeros(s) for s in shapes]
    with pytest.raises(ValueError) as info:
        rz.vorn_marking_update(*args)
    assert str(info.value) == text


MARKING_TYPE_TEXT = "vorn_marking_update expects matrix or vector pre/post arguments"


@pytest.mark.parametrize("w_in, w_out", [
    (np.zeros((2, 3)), np.zeros(3)),
    (np.zeros(3), np.zeros((3, 2))),
    ([[0.0] * 3] * 2, np.zeros((3, 2))),
    (np.zeros((2, 3), np.float32), np.zeros((3, 2))),
    (np.zeros((1, 2, 3)), np.zeros((3, 2))),
    (None, None),
])
def test_marking_type_errors(rz, w_in, w_out):
    with pytest.raises(TypeError) as info:
        rz.vorn_marking_update(np.zeros(3), w_in, w_out, np.zeros(2))
    assert str(info.value) == MARKING_TYPE_TEXT
    assert not getattr(info.value, "__notes__", None)  # the entry's own error, not a conversion's


def test_marking_and_firing_are_converted_first(rz):
    with pytest.raises(TypeError) as info:
        rz.vorn_marking_update(np.zeros(3), None, None, [0.0])
    assert info.value.__notes__ == ["while processing 'firing'"]


# ---- vorn_dense_activations -----------------------------------------------------------------

@pytest.mark.parametrize("layout", ["C", "F", "reversed", "strided"])
def test_activations_match_numpy_in_both_orders(rz, layout):
    rng = np.random.default_rng(9)
    w, v = rng.normal(size=(37, 23)), rng.normal(size=23)
    wl, vl = layouts(w)[layout], layouts(v)[layout]
    got = rz.vorn_dense_activations(wl, vl)
    np.testing.assert_allclose(got, w @ v, rtol=1e-13, atol=1e-13)
    assert got.tobytes() == rz.vorn_dense_activations(vl, wl).tobytes()


def test_activation_errors(rz):
    with pytest.raises(ValueError) as info:
        rz.vorn_dense_activations(np.zeros((2, 3)), np.zeros(2))
    assert str(info.value) == "shape mismatch: w_in has 3 columns, marking has length 2"
    text = "vorn_dense_activations expects (matrix, vector) or (vector, matrix)"
    for a, b in [(np.zeros(2), np.zeros(2)), (np.zeros((2, 2)), np.zeros((2, 2))),
                 (np.zeros((2, 2)), [1.0, 2.0]), (np.zeros(3), np.zeros(3, complex)),
                 (np.array(1.0), np.zeros(1))]:
        with pytest.raises(TypeError) as info:
            rz.vorn_dense_activations(a, b)
        assert str(info.value) == text


def test_empty_products(rz):
    assert rz.vorn_dense_activations(np.zeros((0, 3)), np.zeros(3)).shape == (0,)
    assert rz.vorn_dense_activations(np.zeros((2, 0)), np.zeros(0)).tolist() == [0.0, 0.0]


HUGE = np.broadcast_to(np.zeros(1), (2**40,))  # a view of 8 TB of zeros in 8 bytes


@pytest.mark.parametrize("call", [
    lambda rz: rz.vorn_sample_firing(HUGE, 1, 1, False),
    lambda rz: rz.vorn_marking_update(HUGE, HUGE, HUGE, HUGE),
    lambda rz: rz.vorn_dense_activations(np.broadcast_to(np.zeros(1), (2**40, 1)), np.zeros(1)),
])
def test_results_beyond_memory_are_refused(rz, call):
    with pytest.raises(MemoryError, match="cannot be held in memory"):
        call(rz)
