"""NumPy reference of the gyrokinetic step: the built-in configuration's tables from their formulas,
the right-hand side as whole-array expressions with np.fft over the (kx, ky) axes, and the classic RK4
step. It is what a NumPy user would write for the same mathematics (no loop-order replay), so it agrees
with the native step to rounding, not bit for bit."""

from __future__ import annotations

import math

import numpy as np

SHAPE = (2, 16, 16, 64, 16, 8)
PI15 = 5.568327996831708


class Config:
    """Every table of the built-in solver, formed in NumPy."""

    def __init__(self, **changes):
        self.n_species, self.n_kx, self.n_ky, self.n_theta, self.n_vpar, self.n_mu = SHAPE
        self.lx, self.ly, self.v_max, self.mu_max = 80.0, 62.83, 3.0, 9.0
        self.hyper_coeff, self.nu, self.mass_ratio = 0.1, 0.01, 0.0025
        self.r0, self.a_minor, self.b0, self.q, self.s_hat = 2.78, 1.0, 2.0, 1.4, 0.78
        self.rlt_i, self.rln = 6.9, 2.2
        self.nonlinear = True
        self.__dict__.update(changes)

        def wavenumbers(n, length):
            m = np.arange(n)
            return np.where(m <= n // 2, m, m - n) * (2 * math.pi) / length

        self.kx = wavenumbers(self.n_kx, self.lx)
        self.ky = wavenumbers(self.n_ky, self.ly)
        self.kperp2 = self.kx[:, None] ** 2 + self.ky[None, :] ** 2
        n = self.n_theta
        self.theta = np.arange(n) * (((1 - 1 / n) * math.pi + math.pi) / (n - 1)) - math.pi
        self.dtheta = self.theta[1] - self.theta[0]
        self.v_par = np.linspace(-self.v_max, self.v_max, self.n_vpar)
        self.mu = np.linspace(0.0, self.mu_max, self.n_mu)
        self.dv = self.v_par[1] - self.v_par[0]
        self.dmu = self.mu[1] - self.mu[0]
        cut_x = 2 * np.abs(self.kx).max() / 3
        cut_y = 2 * np.abs(self.ky).max() / 3
        self.mask = (np.abs(self.kx)[:, None] <= cut_x) & (np.abs(self.ky)[None, :] <= cut_y)
        x = np.arange(self.n_kx) * self.lx / self.n_kx
        self.plus = np.exp(1j * self.s_hat * x[:, None] * self.ky[None, :])
        self.minus = np.conj(self.plus)

        # Circular flux-tube geometry at r = a/2.
        r, th = self.a_minor * 0.5, self.theta
        big_r = self.r0 + r * np.cos(th)
        bmag = np.hypot(1 / self.q, self.r0 * self.b0 / big_r)
        self.gradpar = 1 / (big_r * self.q)
        self.curvature = -(np.cos(th) + self.s_hat * th * np.sin(th)) / big_r
        self.grad_b = -(np.sin(th) - self.s_hat * th * np.cos(th)) / big_r
        self.bmag_norm = bmag / bmag.mean()

        self.rho_i2 = 2.0
        self.vte_ratio = math.sqrt(1 / self.mass_ratio)
        sqrt_eps = math.sqrt(self.a_minor * 0.5 / self.r0)
        rh = 1 / (1 + 1.6 * self.q**2 / sqrt_eps)
        self.zonal_damping = (1 - rh) * sqrt_eps / self.q

        # Velocity-space and (theta, v, mu) factors, broadcast to (kx, ky, theta, v, mu).
        v = self.v_par[:, None]
        energy = self.mu[None, :] + v**2 / 2
        self.maxwellian = np.exp(-energy) / math.pi**1.5
        eta = self.rlt_i / self.rln
        self.drive_weight = self.rln * (1 + eta * (energy - 1.5)) * self.maxwellian
        b = self.bmag_norm[:, None, None]
        vp2 = v[None] ** 2
        total = vp2 + 2 * self.mu[None, None, :] * b
        xi2 = np.divide(vp2, total, out=np.zeros_like(total), where=total > 1e-30)
        self.omega_d = ((self.grad_b[:, None, None] * np.sqrt(xi2) +
                         self.curvature[:, None, None] * xi2) * total)
        self.stream_w = (self.v_par[None, :] * self.gradpar[:, None]) / (12 * self.dtheta)
        self.damping = (-self.nu * self.kperp2 - self.hyper_coeff * self.kperp2**2)
        gyro = 1 / (1 + self.kperp2 * self.rho_i2 / 2)
        adiabatic = (np.abs(self.ky) > 1e-10)[None, :].astype(float)
        self.phi_factor = gyro / np.maximum(1 - gyro + adiabatic, 1e-10)


def connect(plane, table):
    """Flux-tube connection of one theta plane (kx, ky, v, mu): phase in radial real space."""
    a = np.fft.ifft(plane, axis=0)
    a *= table[:, :, None, None]
    return np.fft.fft(a, axis=0)


def field_solve(c, f):
    density = f[0].sum(axis=(3, 4)) * (c.dv * c.dmu)
    phi = c.phi_factor[:, :, None] * density
    phi[0, 0, :] = 0
    return phi


def exb(c, fs, phi):
    """Masked pseudo-spectral bracket, transforms over the (kx, ky) axes."""
    ikx = 1j * c.kx[:, None, None]
    iky = 1j * c.ky[None, :, None]
    px = np.fft.ifft2(ikx * phi, axes=(0, 1))[..., None, None]
    py = np.fft.ifft2(iky * phi, axes=(0, 1))[..., None, None]
    gx = np.fft.ifft2(fs * ikx[..., None, None], axes=(0, 1))
    gy = np.fft.ifft2(fs * iky[..., None, None], axes=(0, 1))
    gy *= px
    gx *= py
    gy -= gx
    q = np.fft.fft2(gy, axes=(0, 1))
    q *= c.mask[:, :, None, None, None]
    return q


def streaming(c, fs):
    """Fourth-order theta derivative times v_par gradpar, with the connection across the ends."""
    n = c.n_theta
    s = 8 * np.roll(fs, -1, axis=2)
    s[:, :, n - 1] = 8 * connect(fs[:, :, 0], c.plus)
    y2 = np.roll(fs, -2, axis=2)
    y2[:, :, n - 2] = connect(fs[:, :, 0], c.plus)
    y2[:, :, n - 1] = connect(fs[:, :, 1], c.plus)
    s -= y2
    z1 = np.roll(fs, 1, axis=2)
    z1[:, :, 0] = connect(fs[:, :, n - 1], c.minus)
    s -= 8 * z1
    z2 = np.roll(fs, 2, axis=2)
    z2[:, :, 0] = connect(fs[:, :, n - 2], c.minus)
    z2[:, :, 1] = connect(fs[:, :, n - 1], c.minus)
    s += z2
    s *= c.stream_w[None, None, :, :, None]
    return s


def rhs(c, f, phi):
    """df/dt with adiabatic electrons: only the ions are evolved; zonal damping on both species."""
    out = np.zeros_like(f)
    fs = f[0]
    r = out[0]
    if c.nonlinear:
        r -= exb(c, fs, phi)
    r -= streaming(c, fs)
    r -= 1j * c.ky[None, :, None, None, None] * c.omega_d[None, None] * fs
    r += c.damping[:, :, None, None, None] * fs
    r += -1j * c.ky[None, :, None, None, None] * c.drive_weight[None, None, None] * phi[..., None, None]
    out[:, :, 0] -= c.zonal_damping * f[:, :, 0]
    return out


def rk4_step(c, f, phi, dt):
    """One classic RK4 step; the first stage uses the given potential, the others their own."""
    k1 = rhs(c, f, phi)
    f2 = f + 0.5 * dt * k1
    k2 = rhs(c, f2, field_solve(c, f2))
    f3 = f + 0.5 * dt * k2
    k3 = rhs(c, f3, field_solve(c, f3))
    f4 = f + dt * k3
    k4 = rhs(c, f4, field_solve(c, f4))
    f_new = f + (dt / 6) * (k1 + 2 * k2 + 2 * k3 + k4)
    return f_new, field_solve(c, f_new)


def seeded_state(native, seed: int = 7, amplitude: float = 1e-2):
    """A seeded random distribution and its own potential, from a dt = 0 step of the native solver."""
    rng = np.random.default_rng(seed)
    f = (rng.standard_normal(SHAPE) + 1j * rng.standard_normal(SHAPE)) * amplitude
    _, phi = native.PyNonlinearGKSolver().step(f, np.zeros(SHAPE[1:4], complex), 0.0, 0.0)
    return f, phi
