"""Plain-Python replays of the radial MHD and kinetic models, written as the equations read, in
the models' order of operations. Python floats are IEEE doubles and math/numpy call the same libm,
so the replays agree with the native models bit for bit."""
import math

import numpy as np

from tridiagonal import thomas


def div(a, b):
    """a / b with IEEE results (inf, NaN) where Python would raise ZeroDivisionError."""
    with np.errstate(all="ignore"):
        return float(np.float64(a) / np.float64(b))


def fmax(a, b):
    """max that returns the non-NaN operand, like C's fmax."""
    return float(np.fmax(a, b))


def exact(values):
    """Values as hexadecimal text, so that comparisons are bit for bit (-0.0 differs from 0.0)."""
    return [float(v).hex() for v in values]


# ---- reduced MHD --------------------------------------------------------------------------------

N = 100
DR = 0.010101010101010102
ETA = 1e-4


class ReducedMhd:
    """Complex profiles as lists of (re, im) pairs: the model scales both parts by a real, which
    Python's complex type would do as a full complex product."""

    def __init__(self):
        self.r = [float(i) * DR for i in range(N)]
        self.q = [(r * 2.0) * r + 0.8 for r in self.r]
        self.psi = [((r * 1e-4) * (1.0 - r), 0.0) for r in self.r]
        self.phi = [(0.0, 0.0)] * N
        self.history = []
        self.crash_count = 0

    def laplacian(self, u):
        out = [(0.0, 0.0)] * N
        two_delta, delta_sq = DR * 2.0, DR * DR
        for i in range(1, N - 1):
            rho = max(self.r[i], 1e-10)
            out[i] = tuple(
                ((u[i + 1][c] - u[i - 1][c]) / two_delta) / rho
                + ((u[i + 1][c] - (u[i][c] + u[i][c])) + u[i - 1][c]) / delta_sq
                - u[i][c] / (rho * rho)
                for c in (0, 1))
        return out

    def step(self, dt):
        lap_psi = self.laplacian(self.psi)
        vort = self.laplacian(self.phi)
        lap_vort = self.laplacian(vort)
        psi, vort = list(self.psi), list(vort)
        for i in range(1, N - 1):
            k = (1.0 / self.q[i]) + (-1.0)
            e = [lap_psi[i][c] * ETA + self.phi[i][c] * k for c in (0, 1)]
            d = [lap_vort[i][c] * -ETA + (self.psi[i][c] * k + lap_psi[i][c] * k) for c in (0, 1)]
            psi[i] = tuple(self.psi[i][c] + e[c] * dt for c in (0, 1))
            vort[i] = tuple(vort[i][c] + d[c] * dt for c in (0, 1))
        self.psi = psi
        sub, diag, sup = [], [], []
        for k in range(N - 2):
            rho = max(self.r[k + 1], 1e-10)
            sub.append(1.0 / (DR * DR) - 1.0 / ((rho * 2.0) * DR) if k >= 1 else 0.0)
            diag.append(-2.0 / (DR * DR) - 1.0 / (rho * rho))
            sup.append(1.0 / (DR * DR) + 1.0 / ((rho * 2.0) * DR) if k <= N - 4 else 0.0)
        re = thomas(sub, diag, sup, [v[0] for v in vort[1:N - 1]])
        im = thomas(sub, diag, sup, [v[1] for v in vort[1:N - 1]])
        self.phi = [(0.0, 0.0)] + list(zip(re, im)) + [(0.0, 0.0)]
        amplitude = 0.0
        for re_i, im_i in self.psi:
            modulus = float(np.hypot(re_i, im_i))
            if modulus > amplitude:
                amplitude = modulus
        self.history.append(amplitude)
        crashed = amplitude > 0.1
        if crashed:
            for i in range(N):
                if self.q[i] < 1.0:
                    self.psi[i] = (self.psi[i][0] * 0.01, self.psi[i][1] * 0.01)
                    self.phi[i] = (self.phi[i][0] * 0.01, self.phi[i][1] * 0.01)
            self.crash_count += 1
        return amplitude, crashed


# ---- tearing mode -------------------------------------------------------------------------------

def rutherford(w, delta_prime, beta_p, w_crit, dt):
    """q = w/(w_c² + w·w), a = Δ′ + β_p·q, ((1 − w/12)·a)·dt, in IEEE doubles."""
    with np.errstate(all="ignore"):
        w, delta_prime, beta_p, w_crit, dt = map(np.float64, (w, delta_prime, beta_p, w_crit, dt))
        q = w / (w_crit * w_crit + w * w)
        a = delta_prime + beta_p * q
        return float(((1.0 - w / 12.0) * a) * dt)


# ---- Fokker-Planck ------------------------------------------------------------------------------

E_CHARGE = 1.602e-19
ME_C = 2.7308781999999996e-22


def critical_field(n_e):
    nu_c = 4.111379208e-57 * n_e * 15.0 / 8.065343311446752e-35 * 1.602e-19 / ME_C
    return nu_c * ME_C / E_CHARGE


def fokker_planck_step(f, p, dp, dt, e_field, n_e, t_e_ev, z_eff):
    """One step in the model's separate passes; returns (new f, density, current)."""
    n = len(f)
    nu_c = 4.111379208e-57 * n_e * 15.0 / 8.065343311446752e-35 * 1.602e-19 / ME_C
    a_e = e_field * E_CHARGE / ME_C
    theta = fmax(t_e_ev / 511000.0, 1e-6)
    z1 = z_eff + 1.0
    drift = [(a_e - ((z1 / (theta + pi * pi)) + 1.0) * nu_c)
             + ((pi * (-5.443198267620254)) * math.sqrt(pi * pi + 1)) * math.sqrt(z1) for pi in p]
    e_c = nu_c * ME_C / E_CHARGE
    gamma = ((math.sqrt(z1 * math.pi * 0.5) * (div(e_field, e_c) - 1)) * 100.0
             if e_field > e_c else 0.0)
    s_av = [fi * gamma for fi in f]
    s_seed = [1e15 if i < min(n, 5) and e_field > 0.05 * e_c else 0.0 for i in range(n)]
    n_re = -0.0
    for fi, dpi in zip(f, dp):
        n_re = n_re + fi * dpi
    s_ko = [((1.0 / (pi * pi + 1e-4)) * n_e) * n_re * 1e-25 if n_re > 1e6 else 0.0 for pi in p]
    sigma = [0.0] * n
    for k in range(1, n - 1):
        b, a = f[k] - f[k - 1], f[k + 1] - f[k]
        if a * b > 0:
            sigma[k] = b if abs(b) <= abs(a) else a
    flux = [(f[k] + 0.5 * sigma[k]) * drift[k] if drift[k] >= 0
            else (f[k + 1] - 0.5 * sigma[k + 1]) * drift[k] for k in range(n - 1)]
    g = list(f)
    for k in range(1, n - 1):
        g[k] = g[k] - (flux[k] - flux[k - 1]) * (dt / dp[k])
    for k in range(1, n - 1):
        g[k] = ((f[k + 1] - 2 * f[k]) + f[k - 1]) * (1e-5 * dt) / (dp[k] * dp[k]) + g[k]
    for k in range(1, n - 1):
        g[k] = ((s_av[k] + s_seed[k]) + s_ko[k]) * dt + g[k]
    g = [gi if gi > 0 else 0.0 for gi in g]
    density = current = -0.0
    for gi, pi, dpi in zip(g, p, dp):
        density = density + gi * dpi
        current = current + ((gi * E_CHARGE) * ((pi * 2.998e8) / math.sqrt(pi * pi + 1))) * dpi
    return g, density, current


# Step counts whose results cannot be held in memory (terabytes and more): each is refused before
# anything is allocated, with the text of the refusing guard.
HUGE_COUNTS = [2**40, 2**62, 2**64 - 1]
