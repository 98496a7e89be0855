"""Benchmark of the neural transport surrogate's critical-gradient fallback (PyNeuralTransport without
weights) over a profile of rows against its NumPy reference.
Run: python bench/bench_neural_transport.py [--quick] [--repeats N]"""

from __future__ import annotations

import numpy as np

import harness
from harness import heading

PROFILE_GOAL = 5.0
PROFILE_ROWS = 100_000  # the goal's size; a fraction of a second per side, so --quick keeps it
NAN_SHARE = 0.01  # share of NaN inputs, so that the NaN rules (fmax, fmin) take part

# Ten features per row, spread across the thresholds of the model (x0 above 4, x1 above 3.5, ...).
FEATURE_RANGES = [(2.0, 8.0), (2.0, 6.0), (1.0, 5.0), (-1.0, 5.0), (-1.0, 3.0), (0.0, 3.0), (-1.0, 8.0),
                  (-1.0, 3.0), (-0.5, 1.5), (0.0, 6.0)]


def profile_inputs(n_rows: int) -> np.ndarray:
    rng = np.random.default_rng(2024)
    low, high = np.array(FEATURE_RANGES).T
    inputs = rng.uniform(low, high, (n_rows, len(FEATURE_RANGES)))
    inputs[rng.random(inputs.shape) < NAN_SHARE] = np.nan
    return inputs


class NumpyFallback:
    """The critical-gradient fallback on an (n, 10) array, column by column into preallocated buffers:
    np.fmax and np.fmin return the non-NaN operand as the model's max and min do, np.clip keeps a NaN."""

    def __init__(self, n_rows: int) -> None:
        self.out = np.empty((n_rows, 3))
        self.k, self.a, self.t = np.empty(n_rows), np.empty(n_rows), np.empty(n_rows)

    def __call__(self, x: np.ndarray) -> np.ndarray:
        k, a, t = self.k, self.a, self.t
        # k = (1/G)(1/S)
        np.fmax(x[:, 3], 0.0, out=k)
        k *= 0.08
        k += 1.0
        np.divide(1.0, k, out=k)
        np.fmax(x[:, 7], 0.0, out=t)
        t *= 0.2
        t += 1.0
        np.divide(1.0, t, out=t)
        k *= t
        # output 0 = max(A (k min(D, 2)), 0), the x9 term added last to D
        np.fmax(x[:, 6], 0.0, out=t)
        t -= 3.0
        np.abs(t, out=t)
        t *= 0.02
        t += 1.0
        np.fmax(x[:, 9], 0.1, out=a)
        a -= 3.0
        np.abs(a, out=a)
        a *= 0.01
        t += a
        np.fmin(t, 2.0, out=t)
        t *= k
        np.subtract(x[:, 0], 4.0, out=a)
        np.fmax(a, 0.0, out=a)
        np.square(a, out=a)
        a *= t
        np.fmax(a, 0.0, out=self.out[:, 0])
        # output 1 = max(B (k E), 0)
        np.fmax(x[:, 5], 1.0, out=t)
        t -= 1.0
        t *= 0.03
        t += 1.0
        t *= k
        np.subtract(x[:, 1], 3.5, out=a)
        np.fmax(a, 0.0, out=a)
        np.square(a, out=a)
        a *= 0.6
        a *= t
        np.fmax(a, 0.0, out=self.out[:, 1])
        # output 2 = max((clamp(P, 0, 1) 0.1 + 1)(F + H), 0)
        np.subtract(x[:, 2], 2.5, out=a)
        np.fmax(a, 0.0, out=a)
        np.square(a, out=a)
        a *= 0.5
        a += 0.1
        np.fmax(x[:, 4], 0.0, out=t)
        t *= 0.05
        t += a
        np.clip(x[:, 8], 0.0, 1.0, out=a)
        a *= 0.1
        a += 1.0
        a *= t
        np.fmax(a, 0.0, out=self.out[:, 2])
        return self.out


def part_profile(native, n_rows: int, repeats: int) -> None:
    heading(f"PyNeuralTransport.predict_profile without weights: {n_rows} rows of 10 features")
    print("  native: the whole call on a C-order (n, 10) array; NumPy: the fallback column by column with")
    print(f"  preallocated buffers (np.fmax, np.fmin, np.clip); {NAN_SHARE:.0%} of the inputs NaN")
    model = native.PyNeuralTransport()
    inputs = profile_inputs(n_rows)
    reference = NumpyFallback(n_rows)
    pair = harness.time_pair(lambda: model.predict_profile(inputs), lambda: reference(inputs), repeats)
    same = pair.native_result.view(np.int64) == pair.numpy_result.view(np.int64)
    identical = int(np.count_nonzero(np.all(same, axis=1)))
    harness.report_pair(
        "fallback profile",
        pair,
        PROFILE_GOAL,
        identical == n_rows,
        f"{identical}/{n_rows} rows bit-identical (same operations in the same groupings)",
    )
    print(f"    native {pair.native.min / n_rows * 1e9:.2f} ns per row")


def run_parts(native, args) -> None:
    harness.run_part("fallback profile", part_profile, native, PROFILE_ROWS, args.repeats)


if __name__ == "__main__":
    harness.main("Neural transport benchmark", __doc__, run_parts)
