"""Vectorised NumPy reference of the free-boundary equilibrium solve with the SOR inner solver.
It repeats the native solve's arithmetic in the same order, so both reach the same flux to rounding."""

from __future__ import annotations

import json
import math
from dataclasses import dataclass

import numpy as np

TWO_PI = 6.283185307179586
LARGEST_FLOAT = 1.7976931348623157e308

# Hastings' polynomial coefficients of the complete elliptic integrals (A&S 17.3.34 and 17.3.36),
# highest order first for Horner's rule.
K_P = (0.01451196212, 0.03742563713, 0.03590092383, 0.09666344259, 1.38629436112)
K_Q = (0.00441787012, 0.03328355346, 0.06880248576, 0.12498593597, 0.5)
E_P = (0.01736506451, 0.04757383546, 0.06260601220, 0.44325141463)
E_Q = (0.00526449639, 0.04069697526, 0.09200180037, 0.24998368310)


@dataclass(frozen=True)
class Grid:
    r: np.ndarray
    z: np.ndarray
    rr: np.ndarray
    zz: np.ndarray
    nr: int
    nz: int
    dr: float
    dz: float


def load_config(path: str) -> dict:
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)


def build_grid(nr: int, nz: int, r_min: float, r_max: float, z_min: float, z_max: float) -> Grid:
    step_r = (r_max - r_min) / (nr - 1) if nr >= 2 else 0.0
    step_z = (z_max - z_min) / (nz - 1) if nz >= 2 else 0.0
    r = np.arange(nr, dtype=np.float64) * step_r + r_min
    z = np.arange(nz, dtype=np.float64) * step_z + z_min
    dr = float(r[1] - r[0]) if nr >= 2 else r_max - r_min
    dz = float(z[1] - z[0]) if nz >= 2 else z_max - z_min
    rr = np.ascontiguousarray(np.broadcast_to(r, (nz, nr)))
    zz = np.ascontiguousarray(np.broadcast_to(z[:, None], (nz, nr)))
    return Grid(r, z, rr, zz, nr, nz, dr, dz)


def grid_from_config(config: dict) -> Grid:
    nr, nz = config["grid_resolution"]
    d = config["dimensions"]
    return build_grid(int(nr), int(nz), d["R_min"], d["R_max"], d["Z_min"], d["Z_max"])


def running_sum(values: np.ndarray) -> float:
    """Plain left-to-right sum in row-major order (np.sum would sum pairwise)."""
    flat = values.ravel()
    return float(np.cumsum(flat)[-1]) if flat.size else 0.0


def _horner(coefficients: tuple[float, ...], x: np.ndarray) -> np.ndarray:
    acc = coefficients[0] * x + coefficients[1]
    for c in coefficients[2:]:
        acc = acc * x + c
    return acc


def compute_vacuum_flux(grid: Grid, coils: list[dict], mu0: float) -> np.ndarray:
    if not (math.isfinite(mu0) and mu0 > 0.0):
        raise ValueError("vacuum permeability mu0 must be finite and > 0")
    result = np.zeros((grid.nz, grid.nr))
    c0 = mu0 / TWO_PI
    rr, zz = grid.rr, grid.zz
    with np.errstate(all="ignore"):
        for coil in coils:
            rc, zc, ic = float(coil["r"]), float(coil["z"]), float(coil["current"])
            if not (math.isfinite(rc) and rc > 0.0) or not (math.isfinite(zc) and math.isfinite(ic)):
                raise ValueError("coil parameters must be finite with r > 0")
            dzc = zz - zc
            on_filament = ((rr - rc) ** 2 + dzc**2) < 1e-24
            den = (rc + rr) ** 2 + dzc**2
            k2 = ((rr * 4.0) * rc) / den
            k2 = np.minimum(np.maximum(k2, 1e-12), 0.999999999999)
            m1 = 1.0 - k2
            log_m1 = np.log(m1)
            big_k = _horner(K_P, m1) - log_m1 * _horner(K_Q, m1)
            big_e = (_horner(E_P, m1) * m1 + 1.0) - (_horner(E_Q, m1) * m1) * log_m1
            green = (((2.0 - k2) * big_k - 2.0 * big_e) / np.sqrt(k2)) * (np.sqrt(rr * rc) * c0)
            result = np.where(on_filament, result, green * ic + result)
    if not np.isfinite(result).all():
        raise ValueError("vacuum field result contains non-finite values")
    return result


def jacobi_sweep(psi: np.ndarray, rhs: np.ndarray, h: float) -> np.ndarray:
    out = psi.copy()
    if psi.shape[0] < 3 or psi.shape[1] < 3:
        return out
    out[1:-1, 1:-1] = (
        (((psi[2:, 1:-1] + psi[:-2, 1:-1]) + psi[1:-1, :-2]) + psi[1:-1, 2:]) - rhs[1:-1, 1:-1] * (h * h)
    ) * 0.25
    return out


class KernelSor:
    """Red-black SOR sweep of the toroidal operator with R floored at 1e-10.

    The nodes of one colour read only nodes of the other colour, so each colour is updated as two
    strided sub-lattices at once; the per-node coefficients are computed once per grid.
    """

    def __init__(self, grid: Grid):
        self.nz, self.nr = grid.nz, grid.nr
        self.e = 1.0 / (grid.dz * grid.dz)
        f = 1.0 / (grid.dr * grid.dr)
        self.g = 2.0 / (grid.dr * grid.dr) + 2.0 / (grid.dz * grid.dz)
        r_floor = np.maximum(grid.rr, 1e-10)
        m = 1.0 / ((r_floor + r_floor) * grid.dr)
        self.f_plus = f + m
        self.f_minus = f - m
        # sub-lattices (first row, first column); red = i + j even, black = i + j odd
        self.red = ((1, 1), (2, 2))
        self.black = ((1, 2), (2, 1))

    def _update(self, psi: np.ndarray, rhs: np.ndarray, omega: float, i0: int, j0: int) -> None:
        nz, nr = self.nz, self.nr
        rows = slice(i0, nz - 1, 2)
        cols = slice(j0, nr - 1, 2)
        centre = psi[rows, cols]
        if centre.size == 0:
            return
        t = self.f_plus[rows, cols] * psi[rows, slice(j0 - 1, nr - 2, 2)] + self.f_minus[rows, cols] * psi[
            rows, slice(j0 + 1, nr, 2)
        ]
        t = self.e * psi[slice(i0 - 1, nz - 2, 2), cols] + t
        t = self.e * psi[slice(i0 + 1, nz, 2), cols] + t
        psi[rows, cols] = centre * (1.0 - omega) + ((t - rhs[rows, cols]) / self.g) * omega

    def sweep(self, psi: np.ndarray, rhs: np.ndarray, omega: float) -> None:
        if self.nz < 3 or self.nr < 3:
            return
        for i0, j0 in self.red:
            self._update(psi, rhs, omega, i0, j0)
        for i0, j0 in self.black:
            self._update(psi, rhs, omega, i0, j0)


def gradient_2d(field: np.ndarray, dr: float, dz: float) -> tuple[np.ndarray, np.ndarray]:
    d_dz = np.empty_like(field)
    d_dr = np.empty_like(field)
    d_dz[0] = (field[1] - field[0]) / dz
    d_dz[-1] = (field[-1] - field[-2]) / dz
    d_dz[1:-1] = (field[2:] - field[:-2]) / (dz + dz)
    d_dr[:, 0] = (field[:, 1] - field[:, 0]) / dr
    d_dr[:, -1] = (field[:, -1] - field[:, -2]) / dr
    d_dr[:, 1:-1] = (field[:, 2:] - field[:, :-2]) / (dr + dr)
    return d_dz, d_dr


def find_x_point(psi: np.ndarray, grid: Grid, z_min: float) -> tuple[float, float, float]:
    if not np.isfinite(psi).all():
        raise ValueError("x-point psi contains non-finite values")
    rows = np.nonzero(grid.z < 0.5 * z_min)[0]
    if rows.size == 0:
        raise ValueError("x-point search region is empty for provided z_min threshold")
    g_z, g_r = gradient_2d(psi, grid.dr, grid.dz)
    # the region is whole rows (Z < z_min / 2); argmin keeps the first of equal minima in row-major order
    magnitude = np.sqrt(g_r[rows] ** 2 + g_z[rows] ** 2)
    flat = int(np.argmin(magnitude))
    i = int(rows[flat // grid.nr])
    j = flat % grid.nr
    return float(grid.r[j]), float(grid.z[i]), float(psi[i, j])


def update_source(psi, grid: Grid, psi_axis: float, psi_boundary: float, mu0: float, i_target: float):
    if not np.isfinite(psi).all():
        raise ValueError("source update inputs must be finite")
    if not abs(psi_boundary - psi_axis) >= 1e-9:
        raise ValueError("source update flux denominator too small")
    v = (psi - psi_axis) / (psi_boundary - psi_axis)
    if not np.isfinite(v).all():
        raise ValueError("source update produced non-finite psi_norm")
    plasma = (v >= 0.0) & (v < 1.0)
    one_minus = 1.0 - v
    r = grid.rr
    a = one_minus * r
    b = (1.0 / (r * mu0)) * one_minus
    j_phi = np.where(plasma, a * 0.5 + b * 0.5, 0.0)
    total = (running_sum(j_phi) * grid.dr) * grid.dz
    if not math.isfinite(total):
        raise ValueError("source update current integral became non-finite")
    if abs(total) > 1e-9:
        j_phi = j_phi * (i_target / total)
    else:
        j_phi = np.zeros_like(j_phi)
    if not np.isfinite(j_phi).all():
        raise ValueError("source update output contains non-finite values")
    return j_phi


def compute_b_field(psi: np.ndarray, grid: Grid) -> tuple[np.ndarray, np.ndarray]:
    g_z, g_r = gradient_2d(psi, grid.dr, grid.dz)
    q = 1.0 / np.maximum(grid.rr, 1e-6)
    return (-q) * g_z, q * g_r


@dataclass
class NumpyEquilibrium:
    converged: bool
    iterations: int
    residual: float
    axis_r: float
    axis_z: float
    x_point_r: float
    x_point_z: float
    psi_axis: float
    psi_boundary: float
    psi: np.ndarray
    j_phi: np.ndarray
    b_r: np.ndarray
    b_z: np.ndarray


def solve_equilibrium(config: dict) -> NumpyEquilibrium:
    """Picard iteration with one kernel SOR sweep per iteration (the default-mode SOR solve)."""
    physics, solver, dims = config["physics"], config["solver"], config["dimensions"]
    mu0 = float(physics["vacuum_permeability"])
    i_target = float(physics["plasma_current_target"])
    max_iterations = int(solver["max_iterations"])
    threshold = float(solver["convergence_threshold"])
    w = float(solver["relaxation_factor"])
    omega = float(solver.get("sor_omega", 1.6))
    grid = grid_from_config(config)
    sor = KernelSor(grid)

    vacuum = compute_vacuum_flux(grid, config["coils"], mu0)
    psi = vacuum.copy()
    r_centre = (dims["R_min"] + dims["R_max"]) * 0.5
    j_phi = np.exp(-0.5 * (grid.zz**2 + (grid.rr - r_centre) ** 2))
    scale_den = (running_sum(j_phi) * grid.dr) * grid.dz
    if scale_den > 0.0:
        j_phi = j_phi * (i_target / scale_den)
    r_mu0 = grid.rr * (-mu0)
    rhs = r_mu0 * j_phi
    for _ in range(50):
        psi = jacobi_sweep(psi, rhs, grid.dr)
    best_psi = psi.copy()
    best_residual = LARGEST_FLOAT
    n_nodes = float(grid.nz * grid.nr)

    converged = False
    residual = 0.0
    k = 0
    while k < max_iterations:
        flat = int(np.argmax(psi))
        ia, ja = divmod(flat, grid.nr)
        raw_axis = float(psi[ia, ja])
        axis_r, axis_z = float(grid.r[ja]), float(grid.z[ia])
        x_r, x_z, psi_x = find_x_point(psi, grid, float(dims["Z_min"]))
        psi_axis = 1e-6 if abs(raw_axis) < 1e-6 else raw_axis
        psi_boundary = 0.1 * psi_axis if abs(psi_axis - psi_x) < 0.1 else psi_x
        j_phi = update_source(psi, grid, psi_axis, psi_boundary, mu0, i_target)
        rhs = r_mu0 * j_phi
        candidate = psi.copy()
        sor.sweep(candidate, rhs, omega)
        candidate[0, :] = vacuum[0, :]
        candidate[-1, :] = vacuum[-1, :]
        candidate[:, 0] = vacuum[:, 0]
        candidate[:, -1] = vacuum[:, -1]
        if not np.isfinite(candidate).all():
            raise RuntimeError(f"Solver diverged at iteration {k}: NaN or Inf detected in solution")
        change = running_sum(np.abs(candidate - psi))
        psi = candidate * w + psi * (1.0 - w)
        residual = change / n_nodes
        if best_residual > residual:
            best_psi = psi.copy()
            best_residual = residual
        if threshold > residual:
            converged = True
            break
        k += 1
    b_r, b_z = compute_b_field(psi, grid)
    return NumpyEquilibrium(
        converged=converged,
        iterations=k + 1 if converged else max_iterations,
        residual=residual,
        axis_r=axis_r,
        axis_z=axis_z,
        x_point_r=x_r,
        x_point_z=x_z,
        psi_axis=psi_axis,
        psi_boundary=psi_boundary,
        psi=psi,
        j_phi=j_phi,
        b_r=b_r,
        b_z=b_z,
    )
