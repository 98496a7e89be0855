"""Benchmark of the runaway-electron Fokker-Planck run and the reduced-MHD sawtooth run against NumPy
implementations of the same steps.
Run: python bench/bench_mhd.py [--quick] [--repeats N]"""

from __future__ import annotations

import math

import numpy as np
from scipy.linalg import lapack

import harness
from harness import heading

GOAL = 5.0

# The explicit Fokker-Planck step is not checked for stability: the drag next to p = 0.01 at n_e = 1e20 and
# T_e = 1 keV is about 4e4 per second, so the advection number |A| dt / dp stays below 1 for dt up to about
# 1e-8 s on 200 points and 2e-9 s on 1000 (narrower cells). The field is 1 V/m, 13 E_c: seed, avalanche and,
# once the density passes 1e6, the knock-on source all act.
FP_STEPS = 10_000
FP_CASES = [(200, 1e-8), (1000, 2e-9)]
FP_ARGS = dict(e_field=1.0, n_e=1e20, t_e_ev=1000.0, z_eff=1.0)
FP_TOLERANCE = 1e-10  # max |df| over max f: the reference sums the knock-on density in another order

MHD_STEPS = 10_000
MHD_TOLERANCE = 1e-8  # amplitudes: complex division and the LAPACK solve round differently


# ---- NumPy references --------------------------------------------------------------------------------------

class FokkerPlanckNumpy:
    """The Fokker-Planck run as array expressions. With the step's arguments fixed for the run, everything that
    does not depend on f (drift, source switches, knock-on shape, speeds) is formed once."""

    def __init__(self, p, dp):
        self.p, self.dp = np.asarray(p), np.asarray(dp)
        self.f = np.zeros_like(self.p)
        self.time = 0.0

    def run(self, n_steps, dt, e_field, n_e, t_e_ev, z_eff):
        p, dp, n = self.p, self.dp, self.p.size
        nu_c = 4.111379208e-57 * n_e * 15.0 / 8.065343311446752e-35 * 1.602e-19 / 2.7308781999999996e-22
        a_e = e_field * 1.602e-19 / 2.7308781999999996e-22
        theta = max(t_e_ev / 511000.0, 1e-6)
        z1 = z_eff + 1.0
        gamma = np.sqrt(p * p + 1.0)
        drift = (a_e - (z1 / (theta + p * p) + 1.0) * nu_c) + (p * -5.443198267620254 * gamma) * math.sqrt(z1)
        e_c = nu_c * 2.7308781999999996e-22 / 1.602e-19
        avalanche = math.sqrt(z1 * math.pi * 0.5) * (e_field / e_c - 1.0) * 100.0 if e_field > e_c else 0.0
        seed = np.zeros(n)
        if e_field > 0.05 * e_c:
            seed[:5] = 1e15
        knock_shape = n_e * 1e-25 / (p * p + 1e-4)
        charge_speed_dp = 1.602e-19 * (p * 2.998e8) / gamma * dp
        upwind = drift[:-1] >= 0
        advect = dt / dp[1:-1]
        diffuse = 1e-5 * dt / (dp[1:-1] * dp[1:-1])
        sigma = np.zeros(n)
        g = np.empty(n)
        results = []
        for _ in range(n_steps):
            f = self.f
            n_re = f @ dp
            back, fwd = f[1:-1] - f[:-2], f[2:] - f[1:-1]
            sigma[1:-1] = np.where(back * fwd > 0, np.where(np.abs(back) <= np.abs(fwd), back, fwd), 0.0)
            flux = np.where(upwind, f[:-1] + 0.5 * sigma[:-1], f[1:] - 0.5 * sigma[1:]) * drift[:-1]
            g[:] = f
            g[1:-1] -= np.diff(flux) * advect
            g[1:-1] += (fwd - back) * diffuse
            source = avalanche * f[1:-1] + seed[1:-1]
            if n_re > 1e6:
                source += knock_shape[1:-1] * n_re
            g[1:-1] += source * dt
            np.maximum(g, 0.0, out=g)
            self.f, g = g, f
            self.time += dt
            results.append((self.f @ dp, self.f @ charge_speed_dp))
        return results


class ReducedMhdNumpy:
    """The reduced-MHD run on complex arrays. The tridiagonal matrix never changes: factored once by LAPACK
    dgttrf, solved each step by dgttrs with the real and imaginary parts as two right-hand sides."""

    def __init__(self):
        n = 100
        self.dr = 1.0 / 99.0
        self.r = np.arange(n) * self.dr
        self.q = 0.8 + 2.0 * self.r**2
        self.k = 1.0 / self.q[1:-1] - 1.0
        self.psi = (self.r * 1e-4 * (1.0 - self.r)).astype(complex)
        self.phi = np.zeros(n, dtype=complex)
        self.core = self.q < 1.0
        self.crash_count = 0
        rho = np.maximum(self.r[1:-1], 1e-10)
        self.rho, self.rho2 = rho, rho * rho
        dr2 = self.dr * self.dr
        lower = 1.0 / dr2 - 1.0 / (2.0 * rho[1:] * self.dr)
        upper = 1.0 / dr2 + 1.0 / (2.0 * rho[:-1] * self.dr)
        diag = -2.0 / dr2 - 1.0 / self.rho2
        self.lu = lapack.dgttrf(lower, diag, upper)[:5]

    def laplacian(self, u):
        out = np.zeros_like(u)
        dr = self.dr
        out[1:-1] = ((u[2:] - u[:-2]) / (2.0 * dr)) / self.rho + (u[2:] - 2.0 * u[1:-1] + u[:-2]) / (dr * dr) \
            - u[1:-1] / self.rho2
        return out

    def run(self, n_steps, dt=0.01):
        results = []
        rhs = np.empty((98, 2), order="F")
        for _ in range(n_steps):
            lap_psi = self.laplacian(self.psi)
            vort = self.laplacian(self.phi)
            lap_vort = self.laplacian(vort)
            inner = slice(1, -1)
            e = lap_psi[inner] * 1e-4 + self.phi[inner] * self.k
            d = lap_vort[inner] * -1e-4 + (self.psi[inner] + lap_psi[inner]) * self.k
            self.psi[inner] += e * dt
            vort[inner] += d * dt
            rhs[:, 0], rhs[:, 1] = vort[inner].real, vort[inner].imag
            x = lapack.dgttrs(*self.lu, rhs)[0]
            self.phi[inner] = x[:, 0] + 1j * x[:, 1]
            amplitude = float(np.max(np.abs(self.psi)))
            crashed = amplitude > 0.1
            if crashed:
                self.psi[self.core] *= 0.01
                self.phi[self.core] *= 0.01
                self.crash_count += 1
            results.append((amplitude, crashed))
        return results


# ---- parts ------------------------------------------------------------------------------------------------

def part_fokker_planck(native, np_grid: int, dt: float, steps: int, repeats: int) -> None:
    heading(f"PyFokkerPlanckSolver.run: {steps} steps on {np_grid} points (dt={dt:g} s)")
    print("  native: a fresh solver and one run(); NumPy: FokkerPlanckNumpy.run, the step as array expressions")
    args = (dt, *FP_ARGS.values())
    grid = native.PyFokkerPlanckSolver(np_grid)
    p, dp = grid.get_p(), grid.get_dp()

    def run_native():
        solver = native.PyFokkerPlanckSolver(np_grid)
        return solver.run(steps, *args), solver.get_f()

    def run_numpy():
        solver = FokkerPlanckNumpy(p, dp)
        return solver.run(steps, *args), solver.f

    pair = harness.time_pair(run_native, run_numpy, repeats)
    (native_pairs, native_f), (numpy_pairs, numpy_f) = pair.native_result, pair.numpy_result
    healthy = bool(np.all(np.isfinite(native_f)) and np.any(native_f > 0))
    rel_f = harness.relative_difference(native_f, numpy_f)
    rel_moments = harness.relative_difference(native_pairs[-1], numpy_pairs[-1])
    harness.report_pair(
        f"Fokker-Planck run, {np_grid} points",
        pair,
        GOAL,
        healthy and rel_f <= FP_TOLERANCE and rel_moments <= FP_TOLERANCE,
        f"f finite and non-zero {healthy}; f within {rel_f:.1e} of max f, last (density, current) within "
        f"{rel_moments:.1e} (tolerance {FP_TOLERANCE:g})",
    )
    print(f"    density after the run {native_pairs[-1][0]:.3e} m^-3, current {native_pairs[-1][1]:.3e} A/m^2")


def part_reduced_mhd(native, steps: int, repeats: int) -> None:
    heading(f"PyReducedMHD.run: a fresh model and {steps} steps")
    print("  NumPy: ReducedMhdNumpy.run, complex array expressions and a LAPACK tridiagonal solve factored once")

    def run_native():
        model = native.PyReducedMHD()
        return model.run(steps), model.crash_count

    def run_numpy():
        model = ReducedMhdNumpy()
        return model.run(steps), model.crash_count

    pair = harness.time_pair(run_native, run_numpy, repeats)
    (native_steps, native_crashes), (numpy_steps, _) = pair.native_result, pair.numpy_result
    same_crashes = [c for _, c in native_steps] == [c for _, c in numpy_steps]
    rel = harness.relative_difference([a for a, _ in native_steps], [a for a, _ in numpy_steps])
    harness.report_pair(
        "reduced MHD run",
        pair,
        GOAL,
        same_crashes and rel <= MHD_TOLERANCE,
        f"{native_crashes} crashes at the same steps {same_crashes}; amplitudes within {rel:.1e} of the largest "
        f"(tolerance {MHD_TOLERANCE:g})",
    )


def run_parts(native, args) -> None:
    fp_steps = FP_STEPS // 10 if args.quick else FP_STEPS
    for np_grid, dt in FP_CASES:
        harness.run_part(f"Fokker-Planck {np_grid}", part_fokker_planck, native, np_grid, dt, fp_steps, args.repeats)
    harness.run_part("reduced MHD", part_reduced_mhd, native, MHD_STEPS // 10 if args.quick else MHD_STEPS,
                     args.repeats)


if __name__ == "__main__":
    harness.main("Reduced MHD and Fokker-Planck benchmark", __doc__, run_parts)
