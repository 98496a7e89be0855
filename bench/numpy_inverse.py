"""Vectorised NumPy references of the pedestal-profile reconstruction (damped Gauss-Newton with the
Jacobi-SVD pseudo-inverse) and of the chord tomography (accelerated projected gradient)."""

from __future__ import annotations

import math

import numpy as np

# Parameter vector order of one profile: [ped_height, ped_top, ped_width, core_alpha].
DEFAULT_VECTOR = (1.0, 0.9, 0.08, 0.2)
MAX_ITERATIONS = 40
THRESHOLD = 1e-6
LAMBDA = 1e-4
FD_STEP = 1e-6
TRIALS = 8


class FitError(RuntimeError):
    pass


def running_sum(values: np.ndarray, axis: int = 0) -> np.ndarray:
    """Left-to-right sum along an axis (np.sum would sum pairwise)."""
    return np.cumsum(values, axis=axis).take(-1, axis=axis)


def params_valid(theta: np.ndarray) -> bool:
    for base in (0, 4):
        height, top, width, alpha = theta[base : base + 4]
        if not (math.isfinite(top) and top > 0.0):
            return False
        if not (math.isfinite(width) and width > 0.0):
            return False
        if not (math.isfinite(height) and math.isfinite(alpha)):
            return False
    return True


def profile(x: np.ndarray, height: float, top: float, width: float, alpha: float) -> np.ndarray:
    e = max(abs(width), 1e-8)
    t = np.tanh((top - x) / e)
    edge = (t + 1.0) * (height * 0.5)
    s = x / max(abs(top), 1e-8)
    return edge + np.maximum(1.0 - s * s, 0.0) * alpha


def forward(x: np.ndarray, theta: np.ndarray) -> np.ndarray:
    if not params_valid(theta):
        raise FitError("invalid profile parameters")
    response = profile(x, *theta[4:8]) + profile(x, *theta[0:4])
    if not np.isfinite(response).all():
        raise FitError("forward model response contains non-finite values")
    return response


def rmse(prediction: np.ndarray, measurements: np.ndarray) -> float:
    d = prediction - measurements
    value = math.sqrt(float(running_sum(d * d)) / len(d))
    if not math.isfinite(value):
        raise FitError("rmse became non-finite")
    return value


def analytical_jacobian(x: np.ndarray, theta: np.ndarray) -> np.ndarray:
    columns = []
    w2 = x * x + x * x
    for base in (0, 4):
        height, top, width, alpha = theta[base : base + 4]
        e = max(abs(width), 1e-8)
        t_scale = max(abs(top), 1e-8)
        o = (top - x) / e
        t = np.tanh(o)
        sech = 1.0 - t * t
        g = np.where(t_scale > np.abs(x), w2 / ((t_scale * t_scale) * t_scale), 0.0)
        s = x / t_scale
        columns += [
            (t + 1.0) * 0.5,
            g * alpha + (sech * (height * 0.5)) / e,
            (o * (sech * (height * (-0.5)))) / e,
            np.maximum(1.0 - s * s, 0.0),
        ]
    jac = np.stack(columns, axis=1)
    if not np.isfinite(jac).all():
        raise FitError("analytical jacobian derivative evaluation became non-finite")
    return jac


def finite_difference_jacobian(x: np.ndarray, theta: np.ndarray, step: float = FD_STEP) -> np.ndarray:
    f0 = forward(x, theta)
    jac = np.empty((len(x), 8))
    for j in range(8):
        shifted = theta.copy()
        shifted[j] = shifted[j] + step
        jac[:, j] = (forward(x, shifted) - f0) / step
    if not np.isfinite(jac).all():
        raise FitError("finite-difference jacobian contains non-finite values")
    return jac


def svd_pseudo_inverse(a: np.ndarray) -> np.ndarray:
    """Pseudo-inverse through the cyclic Jacobi eigen-decomposition of the Gram matrix."""
    m, n = a.shape
    k = min(m, n)
    b = running_sum(a[:, :, None] * a[:, None, :]) if m else np.zeros((n, n))
    b = np.array(b, dtype=np.float64)
    v = np.eye(n)
    lower = np.tril_indices(n, -1)
    # one triangle, i ascending and j ascending within it: B[j][i] for i < j
    order = np.lexsort((lower[0], lower[1]))
    tri_j, tri_i = lower[0][order], lower[1][order]
    for _ in range(100):
        off = float(running_sum(np.abs(b[tri_j, tri_i]))) if n > 1 else 0.0
        if off < 1e-14:
            break
        for p in range(n - 1):
            for q in range(p + 1, n):
                bpq = b[q, p]
                if abs(bpq) < 1e-15:
                    continue
                theta = (b[q, q] - b[p, p]) / (2.0 * bpq)
                root = math.sqrt(theta * theta + 1.0)
                t = 1.0 / (theta + root) if theta >= 0.0 else -1.0 / (root - theta)
                cs = 1.0 / math.sqrt(t * t + 1.0)
                sn = t * cs
                bpp, bqq = b[p, p], b[q, q]
                two_sc = (2.0 * sn) * cs
                xr = b[p].copy()
                yr = b[q].copy()
                new_p = cs * xr - sn * yr
                new_q = sn * xr + cs * yr
                b[p, :] = new_p
                b[:, p] = new_p
                b[q, :] = new_q
                b[:, q] = new_q
                b[p, p] = (bpp * (cs * cs) - bpq * two_sc) + bqq * (sn * sn)
                b[q, q] = (bpp * (sn * sn) + bpq * two_sc) + bqq * (cs * cs)
                b[p, q] = b[q, p] = 0.0
                vp = v[:, p].copy()
                vq = v[:, q].copy()
                v[:, p] = cs * vp - sn * vq
                v[:, q] = sn * vp + cs * vq
    eig = np.diagonal(b).copy()
    order = np.argsort(-eig, kind="stable")[:k]
    sigma = np.sqrt(np.where(eig[order] > 0.0, eig[order], 0.0))
    vt = v[:, order].T
    u = np.zeros((m, k))
    for j in range(k):
        if sigma[j] > 1e-14:
            u[:, j] = (1.0 / sigma[j]) * running_sum(a * vt[j][None, :], axis=1)
    p_inv = np.zeros((n, m))
    for j in range(k):
        if sigma[j] > 1e-12:
            p_inv += np.outer(vt[j] * (1.0 / sigma[j]), u[:, j])
    return p_inv


def lm_step(jac: np.ndarray, residual: np.ndarray) -> np.ndarray:
    m = jac.shape[0]
    augmented = np.vstack([jac, math.sqrt(LAMBDA) * np.eye(8)])
    rhs = np.concatenate([residual, np.zeros(8)])
    pinv = svd_pseudo_inverse(augmented)
    if not np.isfinite(pinv).all():
        raise FitError("pseudo-inverse contains non-finite values")
    delta = np.clip(-(pinv @ rhs), -0.5, 0.5)
    if delta.shape != (8,) or not np.isfinite(delta).all() or m == 0:
        raise FitError("update vector is invalid")
    return delta


def fit(probes, measurements, initial_p=None, initial_ff=None, mode: str = "analytical") -> dict:
    x = np.asarray(probes, dtype=np.float64)
    meas = np.asarray(measurements, dtype=np.float64)
    if len(x) == 0 or len(meas) == 0 or len(x) != len(meas):
        raise FitError("probe and measurement vectors must be non-empty and of equal length")
    if not (np.isfinite(x).all() and (x >= 0.0).all() and (x <= 1.0).all()):
        raise FitError("probe_psi_norm values must be finite and within [0, 1]")
    theta = np.array(list(initial_p or DEFAULT_VECTOR) + list(initial_ff or DEFAULT_VECTOR), dtype=np.float64)
    jacobian = analytical_jacobian if mode == "analytical" else finite_difference_jacobian
    scale = 0.6
    iterations = 0
    converged = False
    while iterations < MAX_ITERATIONS:
        prediction = forward(x, theta)
        r = prediction - meas
        current = rmse(prediction, meas)
        iterations += 1
        if current < THRESHOLD:
            converged = True
            break
        delta = lm_step(jacobian(x, theta), r)
        accepted = False
        for _ in range(TRIALS):
            trial = theta + scale * delta
            if params_valid(trial) and rmse(forward(x, trial), meas) <= current:
                theta = trial
                scale = min(1.2 * scale, 1.0)
                accepted = True
                break
            scale = 0.5 * scale
        if not accepted:
            break
    residual = rmse(forward(x, theta), meas)
    return {
        "params_p": theta[:4].tolist(),
        "params_ff": theta[4:].tolist(),
        "converged": converged,
        "iterations": iterations,
        "residual": residual,
    }


class Tomography:
    """Chord geometry on a res x res pixel grid and the non-negative Tikhonov reconstruction."""

    def __init__(self, chords, r_range, z_range, res: int, lambda_reg: float = 0.1):
        self.res = res
        self.lambda_reg = lambda_reg
        r_min, r_max = r_range
        z_min, z_max = z_range
        step_r = (r_max - r_min) / (res - 1)
        step_z = (z_max - z_min) / (res - 1)
        dr = (1.0 * step_r + r_min) - (0.0 * step_r + r_min)
        dz = (1.0 * step_z + z_min) - (0.0 * step_z + z_min)
        self.a = np.zeros((len(chords), res * res))
        t = np.arange(100, dtype=np.float64) / 99.0
        for j, ((r0, z0), (r1, z1)) in enumerate(chords):
            length = math.sqrt((z1 - z0) ** 2 + (r1 - r0) ** 2)
            w = length / 100.0
            ir = self._index(np.floor((((r1 - r0) * t + r0) - r_min) / dr))
            iz = self._index(np.floor((((z1 - z0) * t + z0) - z_min) / dz))
            inside = (ir >= 0) & (ir < res) & (iz >= 0) & (iz < res)
            np.add.at(self.a[j], (ir + res * iz)[inside], w)

    @staticmethod
    def _index(values: np.ndarray) -> np.ndarray:
        limit = 9.2e18
        return np.clip(np.nan_to_num(values, nan=0.0), -limit, limit).astype(np.int64)

    def reconstruct(self, signals, factored: bool = True) -> np.ndarray:
        """1000 accelerated projected-gradient iterations. With `factored` the normal-matrix product G y
        is formed as A^T (A y), which needs no N x N matrix; otherwise G = A^T A is built as written."""
        a = self.a
        b = np.asarray(signals, dtype=np.float64)
        if len(b) != a.shape[0]:
            raise ValueError(f"Signal length {len(b)} != chord count {a.shape[0]}")
        lam = self.lambda_reg
        h = a.T @ b
        g_matrix = None if factored else a.T @ a
        flat = a.ravel()
        s = float(running_sum(flat * flat)) if flat.size else 0.0
        step = 1.0 / ((s + lam) + 1e-10)
        n = self.res * self.res
        x = np.zeros(n)
        x_prev = np.zeros(n)
        for k in range(1000):
            beta = k / (k + 3.0)
            y = x + beta * (x - x_prev)
            gy = a.T @ (a @ y) if factored else g_matrix @ y
            grad = (gy + lam * y) - h
            x_prev = x
            v = y - step * grad
            x = np.where(v > 0.0, v, 0.0)
        return x.reshape(self.res, self.res)
