"""Vectorised NumPy references of the Boris push of charged particles and of the radial transport step.
The arithmetic follows the native code's order, so the Boris push agrees bit for bit."""

from __future__ import annotations

import math

import numpy as np

FIELDS = ("x_m", "y_m", "z_m", "vx_m_s", "vy_m_s", "vz_m_s", "charge_c", "mass_kg", "weight")


def particles_to_array(particles) -> np.ndarray:
    """(9, n) array of the particle records, rows in field order."""
    return np.array([[getattr(p, name) for p in particles] for name in FIELDS], dtype=np.float64)


def _validate(state: np.ndarray) -> None:
    if not np.isfinite(state[0:3]).all():
        raise RuntimeError("particle position components must be finite")
    if not np.isfinite(state[3:6]).all():
        raise RuntimeError("particle velocity components must be finite")
    if not np.isfinite(state[6]).all():
        raise RuntimeError("particle.charge_c must be finite")
    mass, weight = state[7], state[8]
    if not (np.isfinite(mass).all() and (mass > 0.0).all()):
        raise RuntimeError("particle.mass_kg must be finite and > 0")
    if not (np.isfinite(weight).all() and (weight > 0.0).all()):
        raise RuntimeError("particle.weight must be finite and > 0")


def advance_boris(state: np.ndarray, e_field, b_field, dt: float, steps: int) -> np.ndarray:
    """Boris push of all particles; returns a new (9, n) array.

    Charge, mass and the fields do not change between steps, so qmdt2 and the rotation vectors t and s
    are formed once: the same values the per-step evaluation gives.
    """
    if state.shape[1] == 0:
        raise RuntimeError("particles must be non-empty")
    if steps < 1:
        raise RuntimeError("steps must be >= 1")
    if not (math.isfinite(dt) and dt > 0.0):
        raise RuntimeError("dt_s must be finite and > 0")
    ex, ey, ez = (float(v) for v in e_field)
    bx, by, bz = (float(v) for v in b_field)
    if not all(math.isfinite(v) for v in (ex, ey, ez, bx, by, bz)):
        raise RuntimeError("electric_v_m and magnetic_t must be finite vectors")
    out = state.copy()
    x, y, z, vx, vy, vz = (out[k] for k in range(6))
    _validate(out)
    qmdt2 = (out[6] * dt) / (out[7] * 2.0)
    if not np.isfinite(qmdt2).all():
        raise RuntimeError("boris qmdt2 became non-finite")
    qex, qey, qez = qmdt2 * ex, qmdt2 * ey, qmdt2 * ez
    tx, ty, tz = qmdt2 * bx, qmdt2 * by, qmdt2 * bz
    d = ((tx * tx + ty * ty) + tz * tz) + 1.0
    sx, sy, sz = (tx + tx) / d, (ty + ty) / d, (tz + tz) / d
    for step in range(steps):
        if step:
            _validate(out)
        mx = vx + qex
        my = vy + qey
        mz = vz + qez
        px = mx + (my * tz - mz * ty)
        py = my + (mz * tx - mx * tz)
        pz = mz + (mx * ty - my * tx)
        nx = ((py * sz - pz * sy) + mx) + qex
        ny = ((pz * sx - px * sz) + my) + qey
        nz = ((px * sy - py * sx) + mz) + qez
        if not (np.isfinite(nx).all() and np.isfinite(ny).all() and np.isfinite(nz).all()):
            raise RuntimeError("boris velocity update became non-finite")
        vx[:], vy[:], vz[:] = nx, ny, nz
        x[:] = nx * dt + x
        y[:] = ny * dt + y
        z[:] = nz * dt + z
        if not np.isfinite(out[0:3]).all():
            raise RuntimeError("boris position update became non-finite")
    return out


def solve_tridiagonal(sub, diag, sup, rhs) -> list[float]:
    """Thomas algorithm; sequential by nature, so a plain loop on Python floats."""
    n = len(rhs)
    sup_p = [0.0] * n
    rhs_p = [0.0] * n
    sup_p[0] = sup[0] / diag[0]
    rhs_p[0] = rhs[0] / diag[0]
    for j in range(1, n):
        m = diag[j] - sup_p[j - 1] * sub[j]
        if j < n - 1:
            sup_p[j] = sup[j] / m
        rhs_p[j] = (rhs[j] - sub[j] * rhs_p[j - 1]) / m
    x = [0.0] * n
    x[n - 1] = rhs_p[n - 1]
    for i in range(n - 2, -1, -1):
        x[i] = rhs_p[i] - sup_p[i] * x[i + 1]
    return x


class TransportSolver:
    """The 50-point radial transport state with the constructor's settings (no neoclassical record,
    no diffusivity boost, zero radiation weight)."""

    n = 50

    def __init__(self) -> None:
        n = self.n
        self.rho = np.arange(n, dtype=np.float64) * ((1.0 - 0.0) / 49) + 0.0
        self.t_e = 10.0 * np.maximum(1.0 - self.rho**2, 0.0) + 0.1
        self.t_i = self.t_e.copy()
        self.n_e = 10.0 * np.maximum(1.0 - self.rho**2, 0.0) + 0.5
        self.radiation_weight = np.zeros(n)
        self.chi = np.full(n, 0.5)
        self.dt = 0.01
        self.delta = 1.0 / float(n - 1)

    def _evolve(self, p_aux_mw: float, dt: float) -> None:
        delta = self.delta
        half = 0.5 * delta
        t = self.t_e.copy()
        chi = self.chi
        r = self.rho[1:-1]
        f_plus = (t[2:] - t[1:-1]) * ((chi[2:] + chi[1:-1]) * 0.5) / delta * (half + r)
        f_minus = (t[1:-1] - t[:-2]) * ((chi[:-2] + chi[1:-1]) * 0.5) / delta * (r - half)
        div = (f_plus - f_minus) / (delta * r)
        heat = np.exp((r * r) / -0.1) * p_aux_mw
        rad = np.sqrt(np.abs(t[1:-1])) * ((self.n_e[1:-1] * 5.0) * self.radiation_weight[1:-1])
        t_new = t[1:-1] + ((div + heat) - rad) * dt
        if not np.isfinite(t_new).all():
            raise ValueError("transport evolve produced non-finite temperature")
        self.t_e[1:-1] = np.minimum(100.0, np.maximum(0.1, t_new))
        self.t_i[1:-1] = self.t_e[1:-1]
        self.t_e[-1] = self.t_i[-1] = 0.1

    def transport_step(self, p_aux_mw: float, dt: float) -> None:
        if not (math.isfinite(p_aux_mw) and p_aux_mw >= 0.0):
            raise ValueError(f"transport step requires finite p_aux_mw >= 0, got {p_aux_mw}")
        if not (math.isfinite(dt) and dt > 0.0):
            raise ValueError(f"transport step requires finite dt > 0, got {dt}")
        width = min(0.12, max(0.03, 0.002 / 6.2 * math.sqrt(0.35)))
        top = min(0.995, max(0.75, 1.0 - width))
        t, rho, delta = self.t_e, self.rho, self.delta
        grad = np.empty(self.n)
        grad[0] = (t[1] - t[0]) / delta
        grad[-1] = (t[-1] - t[-2]) / delta
        grad[1:-1] = (t[2:] - t[:-2]) / (delta + delta)
        chi = 5.0 * np.maximum(-2.0 - grad, 0.0) + 0.5
        if p_aux_mw > 30.0:
            x = np.minimum(1.0, np.maximum(0.0, (rho - top) / max(width, 1e-5)))
            factor = np.minimum(1.0, np.maximum(0.08, 1.0 - 0.92 * x))
            chi = np.where(rho >= top, chi * factor, chi)
        self.chi = chi
        before = t.copy()
        self._evolve(p_aux_mw, dt)

        h = max(abs(rho[1] - rho[0]), 1e-12)
        half = h * 0.5
        kappa = np.maximum(chi, 0.0)
        k_up = (kappa[1:-1] + kappa[2:]) * 0.5
        k_lo = (kappa[1:-1] + kappa[:-2]) * 0.5
        r = np.maximum(np.abs(rho[1:-1]), 1e-6)
        d = (h * r) * h
        a_up = k_up * (half + r) / d
        a_lo = k_lo * np.maximum(r - half, 1e-6) / d
        n = self.n
        lower = np.zeros(n)
        main = np.ones(n)
        upper = np.zeros(n)
        rhs = np.zeros(n)
        main[1:-1] = (a_up + a_lo) * (0.5 * dt) + 1.0
        upper[1:-1] = (-0.5 * dt) * a_up
        lower[1:-1] = a_lo * (-0.5 * dt)
        rhs[0] = rhs[-1] = 0.1
        rhs[1:-1] = self.t_e[1:-1]
        x = np.array(solve_tridiagonal(lower.tolist(), main.tolist(), upper.tolist(), rhs.tolist()))
        inner = x[1:-1]
        clamped = np.minimum(np.maximum(inner, 0.1), 100.0)
        self.t_e[1:-1] = np.where(np.isfinite(inner), clamped, before[1:-1])
        self.t_i[1:-1] = self.t_e[1:-1]
        self.t_e[-1] = self.t_i[-1] = 0.1
        if not (np.isfinite(self.t_e).all() and np.isfinite(self.t_i).all() and np.isfinite(self.n_e).all()):
            raise ValueError("transport step produced non-finite profile outputs")
