"""PyNeuralTransport without weights: the critical-gradient fallback against a plain-Python
transcription, bit for bit, and predict_profile row by row on arrays of any layout; with archive
weights, predict_profile's rows against predict bit for bit and against NumPy."""
import math

import numpy as np
import pytest

from .npz_cases import mlp_arrays, mlp_forward

NAN, INF = math.nan, math.inf


def fmax(a, b):
    """max that returns the other operand when one is NaN."""
    return b if math.isnan(a) else a if math.isnan(b) else max(a, b)


def fmin(a, b):
    return b if math.isnan(a) else a if math.isnan(b) else min(a, b)


def square(v):
    return v * v  # ** 2 would raise OverflowError where the product is inf


def fallback(values):
    """The critical-gradient model term by term, in its own groupings; absent inputs neutral."""
    x = [float(v) for v in values[:10]]
    n = len(x)
    a = square(fmax(x[0] - 4.0, 0.0)) if n > 0 else 0.0
    b = 0.6 * square(fmax(x[1] - 3.5, 0.0)) if n > 1 else 0.0
    h = 0.5 * square(fmax(x[2] - 2.5, 0.0)) + 0.1 if n > 2 else 0.1
    g = 0.08 * fmax(x[3], 0.0) + 1.0 if n > 3 else 1.0
    f = 0.05 * fmax(x[4], 0.0) if n > 4 else 0.0
    e = 0.03 * (fmax(x[5], 1.0) - 1.0) + 1.0 if n > 5 else 1.0
    d = 0.02 * abs(fmax(x[6], 0.0) - 3.0) + 1.0 if n > 6 else 1.0
    if n > 9:
        d = d + 0.01 * abs(fmax(x[9], 0.1) - 3.0)
    s = 0.2 * fmax(x[7], 0.0) + 1.0 if n > 7 else 1.0
    p = x[8] if n > 8 else 0.5
    clamped = p if math.isnan(p) else min(max(p, 0.0), 1.0)
    k = (1.0 / g) * (1.0 / s)
    return [fmax(a * (k * fmin(d, 2.0)), 0.0), fmax(b * (k * e), 0.0),
            fmax((clamped * 0.1 + 1.0) * (f + h), 0.0)]


def exact(values):
    """Hexadecimal text: == on it is bit for bit (-0.0 differs from 0.0)."""
    return [float(v).hex() for v in values]


BASE = [5.0, 4.0, 3.0, 0.0, 0.0, 1.0, 3.0, 0.0, 0.5, 3.0]


def with_value(index, value, base=BASE):
    row = list(base)
    row[index] = value
    return row


# (input, expected output where it is known in closed form, else None for the oracle alone)
CASES = {
    "empty": ([], [0.0, 0.0, 0.10500000000000001]),
    "ten values": (BASE, [1.0, 0.15, 0.23625000000000002]),
    "nine values": (BASE[:9], None),
    "eleventh ignored": (BASE + [1e300], [1.0, 0.15, 0.23625000000000002]),
    "one value": ([6.5], [6.25, 0.0, 0.10500000000000001]),
    "below every threshold": ([4.0, 3.5, 2.5, -1.0, -2.0, 0.5, -7.0, -1.0, -3.0, -5.0], None),
    "NaN in x8 zeroes output 2": (with_value(8, NAN), None),
    "NaN in x6 counts as 0": (with_value(6, NAN)[:7], None),
    "NaN in x9 counts as 0.1": (with_value(9, NAN), None),
    "x3 infinite": (with_value(3, INF), None),
    "x3 and x0 infinite": (with_value(0, INF, with_value(3, INF)), [0.0, 0.15 * 0.0, None]),
    "x7 infinite, x1 infinite": (with_value(1, INF, with_value(7, INF)), None),
    "all NaN": ([NAN] * 10, [0.0, 0.0, 0.0]),
    "all -inf": ([-INF] * 10, None),
    "x8 above 1 and below 0": (with_value(8, 7.0), None),
    "x8 negative": (with_value(8, -0.25), None),
    "negative zeros": ([-0.0] * 10, None),
    "overflow to inf": ([1e300, 1e300, 1e300] + [0.0] * 7, None),
    "D capped at 2": (with_value(6, 80.0), None),
    "x5 below 1": (with_value(5, 0.25), None),
}


@pytest.mark.parametrize("values, known", CASES.values(), ids=CASES.keys())
def test_fallback_matches_the_model_bit_for_bit(rz, values, known):
    model = rz.PyNeuralTransport()
    got = model.predict(values)
    assert isinstance(got, np.ndarray) and got.dtype == np.float64 and got.shape == (3,)
    assert exact(got) == exact(fallback(values))
    if known is not None:
        assert [g for g, k in zip(got.tolist(), known) if k is not None] == [
            k for k in known if k is not None]


def test_fallback_spot_values(rz):
    """A few outputs in closed form: a NaN x8 makes output 2 exactly 0; NaN x6 gives D = 1.06."""
    model = rz.PyNeuralTransport()
    assert model.predict(with_value(8, NAN))[2] == 0.0
    assert model.predict(with_value(6, NAN)[:7])[0] == 1.0 * (1.0 * 1.06)
    assert model.predict(with_value(3, INF)).tolist()[:2] == [0.0, 0.0]
    assert model.predict(with_value(9, NAN)).tolist() == model.predict(with_value(9, 0.1)).tolist()


def test_predict_takes_any_sequence(rz):
    model = rz.PyNeuralTransport()
    want = exact(fallback(BASE))
    assert exact(model.predict(tuple(BASE))) == want
    assert exact(model.predict(np.array(BASE))) == want
    assert exact(model.predict(range(3))) == exact(fallback([0.0, 1.0, 2.0]))


def test_without_weights_is_not_neural(rz):
    assert rz.PyNeuralTransport().is_neural() is False


SPECIALS = np.array([NAN, INF, -INF, 0.0, -0.0, 4.0, 3.5, 2.5, 1.0, 0.1, 3.0, 2.0, 1e300, 0.5,
                     5e-324, 4.000000000000001])


def sample_rows(n, m, seed):
    """Rows mixing uniform values with the thresholds and special values of the model."""
    rng = np.random.default_rng(seed)
    values = rng.uniform(-2.0, 9.0, (n, m))
    pick = rng.random((n, m)) < 0.3
    values[pick] = rng.choice(SPECIALS, size=int(pick.sum()))
    return values


@pytest.mark.parametrize("m", range(0, 13))
def test_profile_rows_equal_predict(rz, m):
    """Rows go four at a time through vector lanes; each must equal predict on that row alone, at row
    counts around the group size."""
    model = rz.PyNeuralTransport()
    for n in (1, 3, 4, 5, 9):
        inputs = sample_rows(n, m, seed=100 * m + n)
        out = model.predict_profile(inputs)
        assert out.shape == (n, 3) and out.dtype == np.float64
        assert [exact(row) for row in out] == [exact(model.predict(list(row))) for row in inputs]
        assert [exact(row) for row in out] == [exact(fallback(list(row))) for row in inputs]


def read_only(a):
    a.setflags(write=False)
    return a


LAYOUTS = {
    "every second column": lambda a: a[:, ::2],
    "reversed rows": lambda a: a[::-1, :10],
    "Fortran order": lambda a: np.asfortranarray(a[:, :10]),
    "transposed": lambda a: np.ascontiguousarray(a[:, :10].T).T,
    "broadcast row": lambda a: np.broadcast_to(a[0, :10], (7, 10)),
    "read-only": lambda a: read_only(a[:, 3:14]),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_profile_reads_any_layout(rz, layout):
    model = rz.PyNeuralTransport()
    inputs = layout(sample_rows(11, 21, seed=7))
    out = model.predict_profile(inputs)
    assert out.shape == (inputs.shape[0], 3)
    assert [exact(row) for row in out] == [exact(model.predict(list(row))) for row in inputs]


def test_profile_of_empty_arrays(rz):
    model = rz.PyNeuralTransport()
    none = model.predict_profile(np.zeros((0, 10)))
    assert none.shape == (0, 3) and none.dtype == np.float64
    no_columns = model.predict_profile(np.zeros((4, 0)))
    assert no_columns.tolist() == [[0.0, 0.0, 0.10500000000000001]] * 4


def test_profile_too_large_to_hold_is_a_memory_error(rz):
    """2^59 rows of no values: the (n, 3) result needs more bytes than any array can have."""
    with pytest.raises(MemoryError):
        rz.PyNeuralTransport().predict_profile(np.empty((2**59, 0)))


@pytest.mark.parametrize("n", [1, 3, 4, 7, 8, 9, 16, 17, 100])
def test_profile_with_weights_equals_predict_row_by_row(rz, tmp_path, n):
    """The perceptron runs a profile's rows several at a time in vector lanes and the last ones alone;
    each row must equal predict on that row bit for bit, at row counts around the group sizes (four
    and eight), read through a reversed, strided view, with NaN and huge inputs among them."""
    d = mlp_arrays(seed=n)
    path = tmp_path / "w.npz"
    np.savez(path, **d)
    model = rz.PyNeuralTransport.from_npz(str(path))
    wide = np.random.default_rng(n).normal(size=(n, 20)) * 2.0
    wide.flat[::37] = [NAN if k % 2 else 1e300 for k in range(len(wide.flat[::37]))]
    inputs = wide[::-1, ::2]
    out = model.predict_profile(inputs)
    assert [exact(row) for row in out] == [exact(model.predict(list(row))) for row in inputs]
    finite = np.all(np.isfinite(inputs), axis=1)
    want = mlp_forward(d, inputs[finite])
    np.testing.assert_allclose(out[finite], want, rtol=1e-12, atol=1e-300)
