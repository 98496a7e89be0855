"""Benchmark of the two learned surrogates with weights loaded from NPZ archives, against NumPy forward
passes that read the same archives: the perceptron's predict_profile on 10^5 rows and its single-row predict
(the control-loop case), and PyFnoController.predict at batch 1 on 64x64 and 128x128 fields.
Run: python bench/bench_surrogate_archives.py [--quick] [--repeats N]

The module computes on one thread, so the goals are judged against NumPy with its BLAS held to one thread;
the NumPy minimum with the library's default threads is printed beside it, with the thread count measured
(timed in a child process started with --numpy-default-threads and without the thread variables)."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile

import numpy as np

import harness
from harness import goal, heading

PROFILE_ROWS = 100_000
PROFILE_GOAL = 3.0
SINGLE_GOAL = 3.0
SINGLE_ROW_LIMIT_S = 5e-6
FNO_GOAL = 3.0
MLP_TOLERANCE = 1e-12  # max |difference| over max |value|
FNO_TOLERANCE = 1e-12
# Marks the child process that times NumPy alone with the BLAS's default threads.
FIGURES_CHILD = "--default-thread-figures"

MLP_SHAPES = {"w1": (10, 64), "b1": (64,), "w2": (64, 32), "b2": (32,), "w3": (32, 3), "b3": (3,),
              "input_mean": (10,), "input_std": (10,), "output_scale": (3,)}
FNO_WIDTH, FNO_MODES, FNO_LAYERS = 32, 12, 4


# ---- archives -----------------------------------------------------------------------------------------

def write_mlp_archive(path: str) -> None:
    rng = np.random.default_rng(11)
    d = {k: rng.normal(size=s) for k, s in MLP_SHAPES.items()}
    d["w1"] *= 0.4
    d["w2"] *= 0.2
    d["w3"] *= 0.3
    d["input_std"] = rng.uniform(0.5, 2.0, 10)
    d["output_scale"] = rng.uniform(0.5, 3.0, 3)
    np.savez(path, **d)


def write_fno_archive(path: str) -> None:
    """The default architecture (32 channels, 12 modes, 4 layers) with weights at the default scales."""
    rng = np.random.default_rng(12)
    w, m = FNO_WIDTH, FNO_MODES
    d = {"modes": np.array([m]), "width": np.array([w]), "n_layers": np.array([FNO_LAYERS]),
         "lift_w": 0.1 * rng.standard_normal(w), "lift_b": np.zeros(w),
         "project_w": 0.1 * rng.standard_normal(w), "project_b": np.array([0.0])}
    for i in range(FNO_LAYERS):
        d[f"layer{i}_wr"] = 0.03 * rng.standard_normal((w, m, m))
        d[f"layer{i}_wi"] = 0.03 * rng.standard_normal((w, m, m))
        d[f"layer{i}_skip_w"] = 0.01 * rng.standard_normal((w, w)) + np.eye(w)
        d[f"layer{i}_skip_b"] = np.zeros(w)
    np.savez_compressed(path, **d)


# ---- NumPy references ------------------------------------------------------------------------------------

class NumpyMlp:
    """The perceptron as a NumPy user writes it: products by BLAS, element-wise steps in place on buffers
    kept between calls, softplus with the model's cut-offs and its log(exp(z) + 1)."""

    def __init__(self, archive: str):
        with np.load(archive) as z:
            self.w = {k: np.ascontiguousarray(z[k]) for k in MLP_SHAPES}
        self.scale = np.fmax(np.abs(self.w["input_std"]), 1e-8)
        self.buffers: dict[int, tuple[np.ndarray, ...]] = {}

    def __call__(self, x: np.ndarray) -> np.ndarray:
        n = x.shape[0]
        if n not in self.buffers:
            self.buffers[n] = (np.empty((n, 10)), np.empty((n, 64)), np.empty((n, 32)), np.empty((n, 3)),
                               np.empty((n, 3)))
        u, h1, h2, z, e = self.buffers[n]
        w = self.w
        np.subtract(x, w["input_mean"], out=u)
        u /= self.scale
        np.matmul(u, w["w1"], out=h1)
        h1 += w["b1"]
        np.maximum(h1, 0.0, out=h1)
        np.matmul(h1, w["w2"], out=h2)
        h2 += w["b2"]
        np.maximum(h2, 0.0, out=h2)
        np.matmul(h2, w["w3"], out=z)
        z += w["b3"]
        np.exp(z, out=e)
        out = np.where(z > 20.0, z, np.where(z < -20.0, e, np.log(e + 1.0)))
        out *= w["output_scale"]
        return out


class NumpyFno:
    """The operator as a NumPy user writes it: channels first, so that each channel's plane is contiguous;
    the forward transform by rfft2 (the kept corner lies within its half spectrum), the inverse by ifft2 of
    the full spectrum, real part kept; the skip and the projection as BLAS products."""

    def __init__(self, archive: str):
        with np.load(archive) as z:
            d = {k: z[k] for k in z.files}
        self.m = int(d["modes"][0])
        self.lift_w = d["lift_w"][:, None, None]
        self.lift_b = d["lift_b"][:, None, None]
        self.project_w = d["project_w"]
        self.project_b = float(d["project_b"][0])
        self.layers = []
        for i in range(int(d["n_layers"][0])):
            weight = d[f"layer{i}_wr"] + 1j * d[f"layer{i}_wi"]
            self.layers.append((weight, np.ascontiguousarray(d[f"layer{i}_skip_w"].T),
                                d[f"layer{i}_skip_b"][:, None]))

    def __call__(self, field: np.ndarray) -> np.ndarray:
        ny, nx = field.shape
        width = self.lift_w.shape[0]
        h = field[None, :, :] * self.lift_w + self.lift_b
        p, q = min(ny, self.m), min(nx, self.m)
        kept = np.zeros((width, ny, nx), complex)
        for weight, skip_t, skip_b in self.layers:
            spectrum = np.fft.rfft2(h)
            kept[:, :p, :q] = spectrum[:, :p, :q] * weight[:, :p, :q]
            skip = skip_t @ h.reshape(width, -1) + skip_b
            v = np.fft.ifft2(kept).real + skip.reshape(width, ny, nx)
            h = (np.tanh(((v * v * v) * 0.044715 + v) * 0.7978845608028654) + 1.0) * (0.5 * v)
        return np.tensordot(self.project_w, h, axes=1) + self.project_b


def profile_rows(n: int) -> np.ndarray:
    return np.random.default_rng(7).normal(size=(n, 10)) * 2.0


def fno_field(size: int) -> np.ndarray:
    y, x = np.meshgrid(np.linspace(0, 1, size), np.linspace(0, 1, size), indexing="ij")
    return np.sin(6.0 * x) * np.cos(4.0 * y) + 0.1 * np.random.default_rng(size).normal(size=(size, size))


# ---- parts ---------------------------------------------------------------------------------------------------

def agreement(native_result, numpy_result, tolerance: float) -> tuple[bool, str]:
    rel = harness.relative_difference(native_result, numpy_result)
    return rel <= tolerance, f"max |difference| {rel:.1e} of the largest value (tolerance {tolerance:g})"


def part_profile(native, folder: str, n_rows: int, repeats: int, default_threads: dict) -> None:
    heading(f"PyNeuralTransport.predict_profile with archive weights: {n_rows} rows of 10 features")
    archive = os.path.join(folder, "mlp.npz")
    model = native.PyNeuralTransport.from_npz(archive)
    reference = NumpyMlp(archive)
    rows = profile_rows(n_rows)
    ok, text = agreement(model.predict_profile(rows), reference(rows), MLP_TOLERANCE)
    harness.check("MLP profile before timing", ok, text)
    if not ok:
        harness.fail("MLP profile: native and NumPy forward passes differ; not timed")
        return
    pair = harness.time_pair(lambda: model.predict_profile(rows), lambda: reference(rows), repeats)
    ok, text = agreement(pair.native_result, pair.numpy_result, MLP_TOLERANCE)
    print(f"    NumPy with default BLAS threads: min {harness.duration(default_threads['profile']).strip()}")
    harness.report_pair("MLP predict_profile", pair, PROFILE_GOAL, ok, text)


def part_single_row(native, folder: str, repeats: int, default_threads: dict) -> None:
    heading("PyNeuralTransport.predict with archive weights: one row of 10 features per call")
    print("  native: predict(list of 10 floats); NumPy: the same forward pass on a (1, 10) array")
    archive = os.path.join(folder, "mlp.npz")
    model = native.PyNeuralTransport.from_npz(archive)
    reference = NumpyMlp(archive)
    row = profile_rows(1)
    as_list = row[0].tolist()
    pair = harness.time_pair(lambda: model.predict(as_list), lambda: reference(row), repeats)
    ok, text = agreement(pair.native_result, pair.numpy_result[0], MLP_TOLERANCE)
    print(f"    NumPy with default BLAS threads: min {harness.duration(default_threads['single']).strip()}")
    harness.report_pair("MLP single-row predict", pair, SINGLE_GOAL, ok, text)
    goal(f"MLP single-row predict under {SINGLE_ROW_LIMIT_S * 1e6:g} us per call "
         f"(measured {pair.native.min * 1e6:.2f} us)", pair.native.min < SINGLE_ROW_LIMIT_S)


def part_fno(native, folder: str, size: int, repeats: int, default_threads: dict) -> None:
    heading(f"PyFnoController.predict with archive weights (W={FNO_WIDTH}, M={FNO_MODES}, "
            f"{FNO_LAYERS} layers): one {size}x{size} field")
    archive = os.path.join(folder, "fno.npz")
    model = native.PyFnoController.from_npz(archive)
    reference = NumpyFno(archive)
    field = fno_field(size)
    ok, text = agreement(model.predict(field), reference(field), FNO_TOLERANCE)
    harness.check(f"FNO {size}x{size} before timing", ok, text)
    if not ok:
        harness.fail(f"FNO {size}x{size}: native and NumPy forward passes differ; not timed")
        return
    pair = harness.time_pair(lambda: model.predict(field), lambda: reference(field), repeats)
    ok, text = agreement(pair.native_result, pair.numpy_result, FNO_TOLERANCE)
    print(f"    NumPy with default BLAS threads: min {harness.duration(default_threads[f'fno{size}']).strip()}")
    harness.report_pair(f"FNO predict {size}x{size}", pair, FNO_GOAL, ok, text)


# ---- NumPy with its default threads ------------------------------------------------------------------------

def numpy_minimum(fn, repeats: int) -> float:
    timing, _ = harness.time_native(fn, repeats)
    return timing.min


def time_numpy_default_threads(folder: str, n_rows: int, sizes: list[int], repeats: int) -> dict:
    """Runs in the child: the NumPy references alone, with whatever threads the BLAS starts."""
    mlp = NumpyMlp(os.path.join(folder, "mlp.npz"))
    fno = NumpyFno(os.path.join(folder, "fno.npz"))
    rows, row = profile_rows(n_rows), profile_rows(1)
    out = {"profile": numpy_minimum(lambda: mlp(rows), repeats),
           "single": numpy_minimum(lambda: mlp(row), repeats),
           "blas": harness.describe_blas(harness.blas_pools())}
    for size in sizes:
        field = fno_field(size)
        out[f"fno{size}"] = numpy_minimum(lambda: fno(field), repeats)
    return out


def default_thread_figures(folder: str, n_rows: int, sizes: list[int], repeats: int) -> dict:
    env = {k: v for k, v in os.environ.items() if k not in harness.BLAS_THREAD_VARIABLES}
    args = [sys.executable, os.path.abspath(__file__), harness.NUMPY_DEFAULT_THREADS, FIGURES_CHILD, folder,
            str(n_rows), ",".join(map(str, sizes)), str(repeats)]
    completed = subprocess.run(args, env=env, capture_output=True, text=True, check=True)
    figures = json.loads(completed.stdout)
    print(f"  NumPy with default BLAS threads (child process), measured: {figures['blas']}")
    return figures


def run_parts(native, args) -> None:
    n_rows = 10_000 if args.quick else PROFILE_ROWS
    sizes = [64] if args.quick else [64, 128]
    with tempfile.TemporaryDirectory() as folder:
        write_mlp_archive(os.path.join(folder, "mlp.npz"))
        write_fno_archive(os.path.join(folder, "fno.npz"))
        default_threads = default_thread_figures(folder, n_rows, sizes, args.repeats)
        harness.run_part("MLP profile", part_profile, native, folder, n_rows, args.repeats, default_threads)
        harness.run_part("MLP single row", part_single_row, native, folder, args.repeats, default_threads)
        for size in sizes:
            harness.run_part(f"FNO {size}x{size}", part_fno, native, folder, size, args.repeats, default_threads)


if __name__ == "__main__":
    if sys.argv[1:3] == [harness.NUMPY_DEFAULT_THREADS, FIGURES_CHILD]:
        # The child of default_thread_figures: prints its figures as JSON.
        folder, n_rows, sizes, repeats = sys.argv[3:7]
        print(json.dumps(time_numpy_default_threads(folder, int(n_rows), [int(s) for s in sizes.split(",")],
                                                    int(repeats))))
    else:
        harness.main("Surrogates with archive weights", __doc__, run_parts)
