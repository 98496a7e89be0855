"""NumPy/SciPy references of the pedestal-profile fit (damped Gauss-Newton, the damped least-squares step
by np.linalg.lstsq) and of the chord tomography (accelerated projected gradient with a scipy.sparse
geometry matrix), written the way a NumPy user would write them."""

from __future__ import annotations

import math

import numpy as np
import scipy.sparse

# One profile's parameters in vector order: [ped_height, ped_top, ped_width, core_alpha].
DEFAULT_VECTOR = (1.0, 0.9, 0.08, 0.2)
MAX_ITERATIONS = 40
THRESHOLD = 1e-6
DAMPING = 1e-4
FD_STEP = 1e-6
TRIALS = 8


def profile(x: np.ndarray, height, top, width, alpha) -> np.ndarray:
    """tanh pedestal of `height` centred on `top` plus a parabolic core that vanishes at `top`. The
    parameters may be arrays of shape (k, 1), giving k profiles at once."""
    edge = (np.tanh((top - x) / np.maximum(np.abs(width), 1e-8)) + 1.0) * (height * 0.5)
    s = x / np.maximum(np.abs(top), 1e-8)
    return edge + np.maximum(1.0 - s * s, 0.0) * alpha


def forward(x: np.ndarray, theta: np.ndarray) -> np.ndarray:
    """Model response: the FF' profile plus the pressure profile. theta has 8 entries, or shape (8, k, 1)."""
    return profile(x, *theta[4:8]) + profile(x, *theta[0:4])


def valid(theta: np.ndarray) -> bool:
    """Both records need a finite ped_top > 0 and ped_width > 0 and finite ped_height and core_alpha."""
    return bool(np.isfinite(theta).all() and theta[1] > 0.0 and theta[2] > 0.0 and theta[5] > 0.0 and theta[6] > 0.0)


def rmse(prediction: np.ndarray, measurements: np.ndarray) -> float:
    d = prediction - measurements
    return math.sqrt(float(d @ d) / d.size)


def analytical_jacobian(x: np.ndarray, theta: np.ndarray, out: np.ndarray) -> None:
    """Derivatives of the response by the eight parameters, written into the (m, 8) array `out`."""
    for base in (0, 4):
        height, top, width, alpha = theta[base : base + 4]
        e = max(abs(width), 1e-8)
        t_scale = max(abs(top), 1e-8)
        o = (top - x) / e
        t = np.tanh(o)
        sech2 = 1.0 - t * t
        s = x / t_scale
        out[:, base] = (t + 1.0) * 0.5
        out[:, base + 1] = np.where(t_scale > np.abs(x), 2.0 * x * x / t_scale**3, 0.0) * alpha
        out[:, base + 1] += sech2 * (height * 0.5) / e
        out[:, base + 2] = o * sech2 * (height * -0.5) / e
        out[:, base + 3] = np.maximum(1.0 - s * s, 0.0)


def finite_difference_jacobian(x: np.ndarray, theta: np.ndarray, out: np.ndarray) -> None:
    """One-sided differences with an absolute step, the eight shifted parameter sets evaluated at once."""
    shifted = theta[:, None] + FD_STEP * np.eye(8)  # column j: theta with parameter j moved by the step
    out[:] = ((forward(x, shifted[:, :, None]) - forward(x, theta)) / FD_STEP).T


def fit(probes, measurements, initial_p=None, initial_ff=None, mode: str = "analytical") -> dict:
    """Levenberg-Marquardt with fixed damping: each step solves [J; sqrt(lambda) I] delta = -[r; 0] in the
    least-squares sense, clamps each element to [-0.5, 0.5], and tries it at an adaptive scale."""
    x = np.asarray(probes, dtype=np.float64)
    meas = np.asarray(measurements, dtype=np.float64)
    theta = np.array([*(initial_p or DEFAULT_VECTOR), *(initial_ff or DEFAULT_VECTOR)], dtype=np.float64)
    jacobian = analytical_jacobian if mode == "analytical" else finite_difference_jacobian
    m = x.size
    augmented = np.zeros((m + 8, 8))
    augmented[m:] = math.sqrt(DAMPING) * np.eye(8)
    rhs = np.zeros(m + 8)
    scale = 0.6
    iterations = 0
    converged = False
    while iterations < MAX_ITERATIONS:
        r = forward(x, theta) - meas
        current = math.sqrt(float(r @ r) / m)
        iterations += 1
        if current < THRESHOLD:
            converged = True
            break
        jacobian(x, theta, augmented[:m])
        rhs[:m] = r
        delta = np.clip(-np.linalg.lstsq(augmented, rhs)[0], -0.5, 0.5)
        for _ in range(TRIALS):
            trial = theta + scale * delta
            if valid(trial) and rmse(forward(x, trial), meas) <= current:
                theta = trial
                scale = min(1.2 * scale, 1.0)
                break
            scale = 0.5 * scale
        else:
            break
    return {
        "params_p": theta[:4].tolist(),
        "params_ff": theta[4:].tolist(),
        "converged": converged,
        "iterations": iterations,
        "residual": rmse(forward(x, theta), meas),
    }


class Tomography:
    """Chord geometry on a res x res pixel grid as a sparse matrix (each chord crosses at most 100 pixels),
    and the non-negative Tikhonov reconstruction."""

    def __init__(self, chords, r_range, z_range, res: int, lambda_reg: float = 0.1):
        self.res = res
        self.lambda_reg = lambda_reg
        (r_min, r_max), (z_min, z_max) = r_range, z_range
        dr = ((r_max - r_min) / (res - 1) + r_min) - r_min  # spacing of the first two pixel edges
        dz = ((z_max - z_min) / (res - 1) + z_min) - z_min
        ends = np.array(chords, dtype=np.float64).reshape(-1, 4)  # r0, z0, r1, z1 per chord
        r0, z0, r1, z1 = (ends[:, k : k + 1] for k in range(4))
        t = np.arange(100) / 99.0  # 100 samples per chord, both end points included
        ir = np.floor((((r1 - r0) * t + r0) - r_min) / dr)
        iz = np.floor((((z1 - z0) * t + z0) - z_min) / dz)
        inside = (ir >= 0) & (ir < res) & (iz >= 0) & (iz < res)
        weight = np.broadcast_to(np.hypot(z1 - z0, r1 - r0) / 100.0, ir.shape)
        chord = np.broadcast_to(np.arange(len(ends))[:, None], ir.shape)
        pixel = (ir + res * iz)[inside].astype(np.int64)
        # duplicate (chord, pixel) entries are summed: a pixel holds the samples that fall into it
        self.a = scipy.sparse.csr_array((weight[inside], (chord[inside], pixel)), shape=(len(ends), res * res))
        self.a_t = self.a.T.tocsr()

    def reconstruct(self, signals) -> np.ndarray:
        """1000 accelerated projected-gradient iterations on |A x - b|^2 + lambda |x|^2 over x >= 0, with
        G y formed as A^T (A y)."""
        a, a_t, lam = self.a, self.a_t, self.lambda_reg
        b = np.asarray(signals, dtype=np.float64)
        if b.size != a.shape[0]:
            raise ValueError(f"Signal length {b.size} != chord count {a.shape[0]}")
        h = a_t @ b
        step = 1.0 / ((np.sum(a.data**2) + lam) + 1e-10)
        n = self.res * self.res
        x, x_prev, y = np.zeros(n), np.zeros(n), np.empty(n)
        for k in range(1000):
            np.subtract(x, x_prev, out=y)
            y *= k / (k + 3.0)
            y += x
            grad = a_t @ (a @ y)
            grad += lam * y
            grad -= h
            grad *= step
            x_prev, x = x, x_prev
            np.subtract(y, grad, out=x)
            np.maximum(x, 0.0, out=x)
        return x.reshape(self.res, self.res)
