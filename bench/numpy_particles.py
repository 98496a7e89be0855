"""NumPy references of the Boris push and of the radial transport step, written the way a NumPy user would
write them: the push in place on preallocated arrays, the transport step as whole-array expressions with
LAPACK's tridiagonal solver. A loop-order transport step, bit-exact against the native step, serves as the
correctness oracle of the transport benchmark and is not timed."""

from __future__ import annotations

import math

import numpy as np
from scipy.linalg import lapack

from tridiagonal import thomas

FIELDS = ("x_m", "y_m", "z_m", "vx_m_s", "vy_m_s", "vz_m_s", "charge_c", "mass_kg", "weight")


def particles_to_array(particles) -> np.ndarray:
    """(9, n) array of the particle records, one row per field in record order."""
    return np.array([[getattr(p, name) for p in particles] for name in FIELDS], dtype=np.float64)


def advance_boris(state: np.ndarray, e_field, b_field, dt: float, steps: int) -> np.ndarray:
    """Boris push of every particle through uniform fields; returns the advanced (9, n) array.

    q dt / 2m and the rotation vectors t and s do not change between steps, so they are formed once; each
    step then runs in place on preallocated arrays. The arithmetic is the native push's, term by term, so
    the result is bit-identical; a non-finite result is reported once, after the last step.
    """
    ex, ey, ez = (float(c) for c in e_field)
    bx, by, bz = (float(c) for c in b_field)
    out = state.copy()
    x, y, z, vx, vy, vz = out[:6]
    qmdt2 = (out[6] * dt) / (out[7] * 2.0)
    qex, qey, qez = qmdt2 * ex, qmdt2 * ey, qmdt2 * ez
    tx, ty, tz = qmdt2 * bx, qmdt2 * by, qmdt2 * bz
    d = ((tx * tx + ty * ty) + tz * tz) + 1.0
    sx, sy, sz = (tx + tx) / d, (ty + ty) / d, (tz + tz) / d
    mx, my, mz, px, py, pz, tmp = np.empty((7, out.shape[1]))
    for _ in range(steps):
        # half electric kick: v- = v + qmdt2 E
        np.add(vx, qex, out=mx)
        np.add(vy, qey, out=my)
        np.add(vz, qez, out=mz)
        # v' = v- + v- x t
        np.multiply(my, tz, out=px)
        px -= np.multiply(mz, ty, out=tmp)
        px += mx
        np.multiply(mz, tx, out=py)
        py -= np.multiply(mx, tz, out=tmp)
        py += my
        np.multiply(mx, ty, out=pz)
        pz -= np.multiply(my, tx, out=tmp)
        pz += mz
        # v+ = v- + v' x s, then the second half kick, written straight into the velocity
        np.multiply(py, sz, out=vx)
        vx -= np.multiply(pz, sy, out=tmp)
        vx += mx
        vx += qex
        np.multiply(pz, sx, out=vy)
        vy -= np.multiply(px, sz, out=tmp)
        vy += my
        vy += qey
        np.multiply(px, sy, out=vz)
        vz -= np.multiply(py, sx, out=tmp)
        vz += mz
        vz += qez
        x += np.multiply(vx, dt, out=tmp)
        y += np.multiply(vy, dt, out=tmp)
        z += np.multiply(vz, dt, out=tmp)
    if not np.isfinite(out[:6]).all():
        raise RuntimeError("boris push produced non-finite positions or velocities")
    return out


class TransportState:
    """The 50-point radial profiles of a fresh transport solver and its fixed model settings."""

    n = 50

    def __init__(self) -> None:
        n = self.n
        self.rho = np.arange(n, dtype=np.float64) * (1.0 / (n - 1))
        shape = np.maximum(1.0 - self.rho**2, 0.0)
        self.t_e = 10.0 * shape + 0.1
        self.n_e = 10.0 * shape + 0.5
        self.radiation_weight = np.zeros(n)
        self.chi = np.full(n, 0.5)
        # pedestal width from its scaling law, held within [0.03, 0.12], and the pedestal top
        self.ped_width = min(0.12, max(0.03, 0.002 / 6.2 * math.sqrt(0.35)))
        self.ped_top = min(0.995, max(0.75, 1.0 - self.ped_width))


class TransportSolver(TransportState):
    """transport_step as a user writes it: diffusivity, explicit update and implicit diffusion as array
    expressions over the grid, the tridiagonal system solved by LAPACK (dgtsv; solve_banded adds argument
    handling that costs more than the solve at 50 points). Reaches the native profile to rounding."""

    def __init__(self) -> None:
        super().__init__()
        n, rho = self.n, self.rho
        self.delta = 1.0 / (n - 1)
        delta, half = self.delta, 0.5 * self.delta
        r = rho[1:-1]
        # Fixed factors of the cylindrical flux divergence (1/r) d/dr (r chi dT/dr) and of the sources.
        self.face_r = rho[:-1] + half  # radius of the face between points j and j + 1
        self.div_scale = 1.0 / (delta * r)
        self.heat_shape = np.exp((r * r) / -0.1)
        self.rad_scale = (self.n_e[1:-1] * 5.0) * self.radiation_weight[1:-1]
        ramp = np.clip((rho - self.ped_top) / max(self.ped_width, 1e-5), 0.0, 1.0)
        self.barrier = np.where(rho >= self.ped_top, np.clip(1.0 - 0.92 * ramp, 0.08, 1.0), 1.0)
        # Fixed factors of the implicit half-weighted diffusion matrix.
        h = max(abs(rho[1] - rho[0]), 1e-12)
        r_floor = np.maximum(np.abs(r), 1e-6)
        d = (h * r_floor) * h
        self.up_geometry = (h * 0.5 + r_floor) / d
        self.lo_geometry = np.maximum(r_floor - h * 0.5, 1e-6) / d

    def transport_step(self, p_aux_mw: float, dt: float) -> None:
        t = self.t_e
        chi = 5.0 * np.maximum(-2.0 - np.gradient(t, self.delta), 0.0) + 0.5
        if p_aux_mw > 30.0:
            chi *= self.barrier  # H-mode transport barrier across the pedestal
        self.chi = chi
        before = t[1:-1].copy()

        # explicit update: flux divergence, Gaussian heating, radiation sink
        flux = np.diff(t) * ((chi[1:] + chi[:-1]) * 0.5) / self.delta * self.face_r
        source = np.diff(flux) * self.div_scale
        source += self.heat_shape * p_aux_mw
        source -= np.sqrt(np.abs(t[1:-1])) * self.rad_scale
        source *= dt
        source += t[1:-1]
        np.clip(source, 0.1, 100.0, out=source)

        # implicit diffusion; both end rows pin the temperature to 0.1 keV
        kappa = np.maximum(chi, 0.0)
        a_up = (kappa[1:-1] + kappa[2:]) * 0.5 * self.up_geometry
        a_lo = (kappa[1:-1] + kappa[:-2]) * 0.5 * self.lo_geometry
        n = self.n
        diag = np.ones(n)
        lower = np.zeros(n - 1)
        upper = np.zeros(n - 1)
        rhs = np.full(n, 0.1)
        diag[1:-1] = (a_up + a_lo) * (0.5 * dt) + 1.0
        upper[1:] = (-0.5 * dt) * a_up
        lower[:-1] = (-0.5 * dt) * a_lo
        rhs[1:-1] = source
        solution = lapack.dgtsv(lower, diag, upper, rhs, 1, 1, 1, 1)[3]
        inner = solution[1:-1]
        t[1:-1] = np.where(np.isfinite(inner), np.clip(inner, 0.1, 100.0), before)
        t[-1] = 0.1


class TransportSolverInOrder(TransportState):
    """The native step's arithmetic in its order of operations (Thomas algorithm as a loop on floats): the
    bit-exact oracle of the agreement check, not a timed reference."""

    def transport_step(self, p_aux_mw: float, dt: float) -> None:
        n = self.n
        rho = self.rho
        t = self.t_e.tolist()
        delta = 1.0 / float(n - 1)
        half = 0.5 * delta
        top, ramp_width = self.ped_top, max(self.ped_width, 1e-5)
        chi = []
        for j in range(n):
            if j == 0:
                g = (t[1] - t[0]) / delta
            elif j == n - 1:
                g = (t[n - 1] - t[n - 2]) / delta
            else:
                g = (t[j + 1] - t[j - 1]) / (delta + delta)
            c = 5.0 * max(-2.0 - g, 0.0) + 0.5
            if p_aux_mw > 30.0 and rho[j] >= top:
                x = min(1.0, max(0.0, (rho[j] - top) / ramp_width))
                c *= min(1.0, max(0.08, 1.0 - 0.92 * x))
            chi.append(c)
        self.chi = np.array(chi)

        before = list(t)
        new = list(t)
        for j in range(1, n - 1):
            r = float(rho[j])
            f_plus = (t[j + 1] - t[j]) * ((chi[j + 1] + chi[j]) * 0.5) / delta * (half + r)
            f_minus = (t[j] - t[j - 1]) * ((chi[j - 1] + chi[j]) * 0.5) / delta * (r - half)
            div = (f_plus - f_minus) / (delta * r)
            heat = math.exp((r * r) / -0.1) * p_aux_mw
            rad = math.sqrt(abs(t[j])) * ((float(self.n_e[j]) * 5.0) * float(self.radiation_weight[j]))
            new[j] = min(100.0, max(0.1, t[j] + ((div + heat) - rad) * dt))
        new[n - 1] = 0.1

        h = max(abs(float(rho[1] - rho[0])), 1e-12)
        half_h = h * 0.5
        lower, diag, upper, rhs = [0.0] * n, [1.0] * n, [0.0] * n, [0.0] * n
        for j in range(1, n - 1):
            k_here, k_below, k_above = max(chi[j], 0.0), max(chi[j - 1], 0.0), max(chi[j + 1], 0.0)
            k_plus = (k_here + k_above) * 0.5
            k_minus = (k_here + k_below) * 0.5
            r = max(abs(float(rho[j])), 1e-6)
            d = (h * r) * h
            a_up = k_plus * (half_h + r) / d
            a_lo = k_minus * max(r - half_h, 1e-6) / d
            diag[j] = (a_up + a_lo) * (0.5 * dt) + 1.0
            upper[j] = (-0.5 * dt) * a_up
            lower[j] = a_lo * (-0.5 * dt)
            rhs[j] = new[j]
        rhs[0] = rhs[n - 1] = 0.1
        x = thomas(lower, diag, upper, rhs)
        for j in range(1, n - 1):
            new[j] = min(100.0, max(0.1, x[j])) if math.isfinite(x[j]) else before[j]
        new[n - 1] = 0.1
        self.t_e = np.array(new)
