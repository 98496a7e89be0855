"""NumPy reference of the free-boundary equilibrium solve with the SOR inner solver, written the way a NumPy
user would write it: whole-array expressions, buffers reused in place, np.sum and np.gradient, and the x-point
gradient taken only over the rows that the search reads. It reaches the native flux to rounding."""

from __future__ import annotations

import json
from dataclasses import dataclass

import numpy as np

TWO_PI = 6.283185307179586
LARGEST_FLOAT = 1.7976931348623157e308

# Hastings' polynomial approximations of the complete elliptic integrals (A&S 17.3.34 and 17.3.36), highest
# order first. The solve uses them rather than scipy.special.ellipk/ellipe (exact to rounding), which would
# move the flux by about 1e-8 relative.
K_P = (0.01451196212, 0.03742563713, 0.03590092383, 0.09666344259, 1.38629436112)
K_Q = (0.00441787012, 0.03328355346, 0.06880248576, 0.12498593597, 0.5)
E_P = (0.01736506451, 0.04757383546, 0.06260601220, 0.44325141463)
E_Q = (0.00526449639, 0.04069697526, 0.09200180037, 0.24998368310)


def load_config(path: str) -> dict:
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)


@dataclass(frozen=True)
class Grid:
    r: np.ndarray
    z: np.ndarray
    rr: np.ndarray
    zz: np.ndarray
    dr: float
    dz: float


def build_grid(config: dict) -> Grid:
    nr, nz = (int(n) for n in config["grid_resolution"])
    d = config["dimensions"]
    r = np.arange(nr, dtype=np.float64) * ((d["R_max"] - d["R_min"]) / (nr - 1)) + d["R_min"]
    z = np.arange(nz, dtype=np.float64) * ((d["Z_max"] - d["Z_min"]) / (nz - 1)) + d["Z_min"]
    rr, zz = np.meshgrid(r, z)
    return Grid(r, z, rr, zz, float(r[1] - r[0]), float(z[1] - z[0]))


def _poly(coefficients: tuple[float, ...], x: np.ndarray) -> np.ndarray:
    acc = coefficients[0] * x + coefficients[1]
    for c in coefficients[2:]:
        acc = acc * x + c
    return acc


def vacuum_flux(grid: Grid, coils: list[dict], mu0: float) -> np.ndarray:
    """Flux of circular filament coils: (mu0 / 2 pi) sqrt(R Rc) ((2 - k^2) K - 2 E) / k, zero on a filament."""
    rr, zz = grid.rr, grid.zz
    psi = np.zeros_like(rr)
    for coil in coils:
        rc, zc, current = float(coil["r"]), float(coil["z"]), float(coil["current"])
        dz = zz - zc
        k2 = np.clip((rr * 4.0 * rc) / ((rc + rr) ** 2 + dz**2), 1e-12, 0.999999999999)
        m1 = 1.0 - k2
        log_m1 = np.log(m1)
        big_k = _poly(K_P, m1) - log_m1 * _poly(K_Q, m1)
        big_e = (_poly(E_P, m1) * m1 + 1.0) - (_poly(E_Q, m1) * m1) * log_m1
        green = ((2.0 - k2) * big_k - 2.0 * big_e) / np.sqrt(k2) * (np.sqrt(rr * rc) * (mu0 / TWO_PI))
        off_filament = (rr - rc) ** 2 + dz**2 >= 1e-24
        psi[off_filament] += (green * current)[off_filament]
    return psi


class RedBlackSor:
    """One red-black SOR sweep of d2/dR2 - (1/R) d/dR + d2/dZ2 with R floored at 1e-10, in place.

    A node of one colour reads only nodes of the other colour, so each colour is two strided sub-lattices
    updated as whole arrays; the R-dependent coefficients of each sub-lattice are formed once.
    """

    def __init__(self, grid: Grid):
        nz, nr = grid.rr.shape
        self.e = 1.0 / (grid.dz * grid.dz)
        f = 1.0 / (grid.dr * grid.dr)
        self.g = 2.0 / (grid.dr * grid.dr) + 2.0 / (grid.dz * grid.dz)
        m = 1.0 / ((np.maximum(grid.rr, 1e-10) * 2.0) * grid.dr)
        f_plus, f_minus = f + m, f - m
        # red: i + j even; black: i + j odd; each colour as two interior sub-lattices (first row, first column)
        self.colours = []
        for colour in (((1, 1), (2, 2)), ((1, 2), (2, 1))):
            lattices = []
            for i0, j0 in colour:
                rows, cols = slice(i0, nz - 1, 2), slice(j0, nr - 1, 2)
                if f_plus[rows, cols].size:
                    lattices.append((i0, j0, rows, cols, f_plus[rows, cols], f_minus[rows, cols]))
            self.colours.append(lattices)
        self.nz, self.nr = nz, nr

    def sweep(self, psi: np.ndarray, rhs: np.ndarray, omega: float) -> None:
        nz, nr = self.nz, self.nr
        for lattices in self.colours:
            for i0, j0, rows, cols, f_plus, f_minus in lattices:
                t = f_plus * psi[rows, j0 - 1 : nr - 2 : 2]
                t += f_minus * psi[rows, j0 + 1 : nr : 2]
                t += self.e * psi[i0 - 1 : nz - 2 : 2, cols]
                t += self.e * psi[i0 + 1 : nz : 2, cols]
                t -= rhs[rows, cols]
                t /= self.g
                t *= omega
                centre = psi[rows, cols]
                centre *= 1.0 - omega
                centre += t


@dataclass
class Equilibrium:
    converged: bool
    iterations: int
    residual: float
    axis: tuple[float, float]
    x_point: tuple[float, float]
    psi_axis: float
    psi_boundary: float
    psi: np.ndarray
    j_phi: np.ndarray
    b_r: np.ndarray
    b_z: np.ndarray


class EquilibriumSolver:
    """The grid of one configuration, built once like the native kernel's; `solve` runs a whole solve."""

    def __init__(self, config: dict):
        self.config = config
        self.grid = build_grid(config)

    def solve(self) -> Equilibrium:
        """Picard iteration: axis, x-point, source update, one SOR sweep on a copy, boundary, relaxation."""
        physics, solver, dims = self.config["physics"], self.config["solver"], self.config["dimensions"]
        mu0 = float(physics["vacuum_permeability"])
        i_target = float(physics["plasma_current_target"])
        threshold = float(solver["convergence_threshold"])
        w = float(solver["relaxation_factor"])
        omega = float(solver.get("sor_omega", 1.6))
        grid = self.grid
        r, z, rr, dr, dz = grid.r, grid.z, grid.rr, grid.dr, grid.dz
        _nz, nr = rr.shape
        cell = dr * dz

        vacuum = vacuum_flux(grid, self.config["coils"], mu0)
        j_phi = np.exp(-0.5 * (grid.zz**2 + (rr - (dims["R_min"] + dims["R_max"]) * 0.5) ** 2))
        total = np.sum(j_phi) * cell
        if total > 0.0:
            j_phi *= i_target / total
        r_mu0 = rr * -mu0
        rhs = r_mu0 * j_phi

        psi = vacuum.copy()
        jacobi = psi.copy()
        h2 = dr * dr
        for _ in range(50):
            inner = jacobi[1:-1, 1:-1]
            np.add(psi[2:, 1:-1], psi[:-2, 1:-1], out=inner)
            inner += psi[1:-1, :-2]
            inner += psi[1:-1, 2:]
            inner -= rhs[1:-1, 1:-1] * h2
            inner *= 0.25
            psi, jacobi = jacobi, psi

        sor = RedBlackSor(grid)
        # Current density of the linear profile 1 - psi_norm: R p' + FF' / (mu0 R) with equal weights.
        profile_weight = rr * 0.5 + (1.0 / (rr * mu0)) * 0.5
        search_rows = int(np.count_nonzero(z < 0.5 * float(dims["Z_min"])))  # z ascends: rows 0..search_rows-1
        if search_rows == 0:
            raise ValueError("x-point search region is empty for provided z_min threshold")
        candidate = np.empty_like(psi)
        change = np.empty_like(psi)
        v = np.empty_like(psi)
        best_psi = psi.copy()
        best_residual = LARGEST_FLOAT
        converged = False
        k = 0
        while k < int(solver["max_iterations"]):
            ia, ja = divmod(int(np.argmax(psi)), nr)
            raw_axis = float(psi[ia, ja])
            g_z, g_r = np.gradient(psi[: search_rows + 1], dz, dr)
            ix, jx = divmod(int(np.argmin(g_r[:search_rows] ** 2 + g_z[:search_rows] ** 2)), nr)
            psi_x = float(psi[ix, jx])
            psi_axis = 1e-6 if abs(raw_axis) < 1e-6 else raw_axis
            psi_boundary = 0.1 * psi_axis if abs(psi_axis - psi_x) < 0.1 else psi_x

            np.subtract(psi, psi_axis, out=v)
            v /= psi_boundary - psi_axis
            plasma = (v >= 0.0) & (v < 1.0)
            np.subtract(1.0, v, out=j_phi)
            j_phi *= profile_weight
            j_phi[~plasma] = 0.0
            total = np.sum(j_phi) * cell
            if abs(total) > 1e-9:
                j_phi *= i_target / total
            else:
                j_phi[:] = 0.0
            np.multiply(r_mu0, j_phi, out=rhs)

            np.copyto(candidate, psi)
            sor.sweep(candidate, rhs, omega)
            candidate[0, :] = vacuum[0, :]
            candidate[-1, :] = vacuum[-1, :]
            candidate[:, 0] = vacuum[:, 0]
            candidate[:, -1] = vacuum[:, -1]
            if not np.isfinite(candidate).all():
                np.copyto(psi, best_psi)
                raise RuntimeError(f"Solver diverged at iteration {k}: NaN or Inf detected in solution")
            np.subtract(candidate, psi, out=change)
            residual = float(np.sum(np.abs(change, out=change))) / psi.size
            psi *= 1.0 - w
            candidate *= w
            psi += candidate
            if best_residual > residual:
                np.copyto(best_psi, psi)
                best_residual = residual
            if threshold > residual:
                converged = True
                break
            k += 1

        g_z, g_r = np.gradient(psi, dz, dr)
        q = 1.0 / np.maximum(rr, 1e-6)
        return Equilibrium(
            converged=converged,
            iterations=k + 1 if converged else int(solver["max_iterations"]),
            residual=residual,
            axis=(float(r[ja]), float(z[ia])),
            x_point=(float(r[jx]), float(z[ix])),
            psi_axis=psi_axis,
            psi_boundary=psi_boundary,
            psi=psi,
            j_phi=j_phi,
            b_r=-q * g_z,
            b_z=q * g_r,
        )
