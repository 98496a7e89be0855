"""Benchmark of reactor design and nuclear: the design scan of 10^5 points (the whole list of dicts)
and 10^4 blanket transport solves, against NumPy references of the same mathematics.
Run: python bench/bench_design.py [--quick] [--repeats N]"""

from __future__ import annotations

import itertools

import numpy as np
from scipy.linalg import solve_banded

import harness
from harness import heading

SCAN_GOAL = 1.5
BLANKET_GOAL = 5.0
# Figures agree to this relative difference (column maximum for the scan): the references fold the
# regression's constants, take NumPy's power and tanh and sum in NumPy's order.
SCAN_TOLERANCE = 1e-12
BLANKET_TOLERANCE = 1e-12

KEYS = ["R", "B", "Ip", "Model_Regime", "P_fus", "Q", "Wall_Load", "Div_Load_Baseline",
        "Shadow_Fraction", "Div_Load_Optimized", "Div_Load", "B_peak_HTS_T", "Zeff_Est",
        "Constraint_OK", "beta_N_eff", "Cost"]
BETA_N = 2.97472
REGIME = "physics_scaling_surrogate"


# ---- design scan --------------------------------------------------------------------------------

def surrogate(r, b, ip, caps=(45.0, 0.4, 21.0)):
    """The design surrogate on arrays; returns the 16 columns in key order (constants as scalars)."""
    a = r / 3
    p = b * b * (ip / (a * b) * (BETA_N / 100)) / 2.5132741228718346e-6
    p_fus = 19.739208802178716 * 2.5e-11 * r * a * a * p * p
    lam = 0.63 * np.power(b, -1.19)
    p_heat = 0.2 * p_fus + 50
    base = p_heat / (6.283185307179586e-3 * r * lam) / (0.6 * b + 12) * 1e-4
    o = np.maximum(0.22 * b, 0.4)
    s = (0.05697139161198549 - 0.004912129963549095 + 0.16155273731656014 + 0.020567627621944414
         - 0.00022673685861264743 - 0.0003130454297512388 + 0.07682260696697751
         - 0.00024135033178771873 * r + (10 * 0.00036217007855476576 - 0.0023352533875437044) * o
         + (0.0011767645885520982 / 10 - 6.16945482916233e-5) * p_heat
         - 0.18099692837559578 * np.tanh(0.02 * (p_heat - 70))
         + 0.2296279168453285 * np.tanh(0.65 * (o - 1.3)))
    shadow = np.clip(s, 0.0, 0.85)
    opt = np.maximum((1 - 0.58 * shadow) * base, 1e-6)
    b_peak = 1.72 * b + 0.6
    zeff = np.clip(0.0035 * opt + 0.18 + 0.015 * np.maximum(1.6 - r, 0), 0.15, 0.8)
    ok = (opt <= caps[0]) & (zeff <= caps[1]) & (b_peak <= caps[2])
    return [r, b, ip, REGIME, p_fus, p_fus / 50, 0.8 * p_fus / (39.47841760435743 * r * a), base,
            shadow, opt, opt, b_peak, zeff, ok, BETA_N, r * r * r * b]


def numpy_draw(n, rng):
    """R, B, Ip uniform in their boxes, kept where q = 10 a^2 B / (R Ip) >= 3: drawn in batches
    sized for the acceptance rate, at most 10 n attempts."""
    kept, got, attempts = [], 0, 0
    while got < n and attempts < 10 * n:
        m = min(int(2.2 * (n - got)) + 64, 10 * n - attempts)
        r, b, ip = rng.uniform(2, 9, m), rng.uniform(4, 12, m), rng.uniform(5, 25, m)
        a = r / 3
        index = np.flatnonzero(10 * a * a * b / (r * ip) >= 3)[: n - got]
        kept.append((r[index], b[index], ip[index]))
        got += index.size
        attempts += m
    return [np.concatenate(column) for column in zip(*kept)]


def numpy_dicts(columns):
    """One dict per point in key order; the constant columns repeat their value."""
    lists = [c.tolist() if isinstance(c, np.ndarray) else itertools.repeat(c) for c in columns]
    return [dict(zip(KEYS, row)) for row in zip(*lists)]


def numpy_scan(n, rng):
    return numpy_dicts(surrogate(*numpy_draw(n, rng)))


def scan_agreement(native_points, numpy_points, n):
    """Both lists hold n dicts of the 16 keys, in the box with q >= 3; the NumPy surrogate applied
    to the native scan's (R, B, Ip) gives its figures."""
    shapes_ok = all(len(points) == n and all(list(d) == KEYS for d in points)
                    for points in (native_points, numpy_points))
    columns = {k: np.array([d[k] for d in native_points]) for k in KEYS if k != "Model_Regime"}
    r, b, ip = columns["R"], columns["B"], columns["Ip"]
    in_box = bool(np.all((r >= 2) & (r < 9) & (b >= 4) & (b < 12) & (ip >= 5) & (ip < 25)))
    safe = bool(np.all(10 * (r / 3) ** 2 * b / (r * ip) >= 3 - 1e-12))
    want = dict(zip(KEYS, surrogate(r, b, ip)))
    worst, worst_key = 0.0, "-"
    for key, got in columns.items():
        if key in ("R", "B", "Ip", "Constraint_OK"):
            continue
        diff = harness.relative_difference(got, np.broadcast_to(want[key], got.shape))
        if diff > worst:
            worst, worst_key = diff, key
    flags = bool(np.array_equal(columns["Constraint_OK"], want["Constraint_OK"]))
    regime = all(d["Model_Regime"] == REGIME for d in native_points)
    ok = shapes_ok and in_box and safe and flags and regime and worst <= SCAN_TOLERANCE
    return ok, (f"{n} dicts each side, 16 keys in order; native points in the box with q >= 3: "
                f"{in_box and safe}; NumPy surrogate on the native (R, B, Ip) within {worst:.1e} "
                f"({worst_key}, tolerance {SCAN_TOLERANCE:g}), Constraint_OK equal: {flags}")


def part_scan(native, n, repeats):
    heading(f"py_run_design_scan({n}): the whole list of {n} dicts")
    print("  NumPy: batched uniform draws with the q >= 3 cut, the surrogate on arrays, then one dict per point")
    rng = np.random.default_rng(2024)
    pair = harness.time_pair(lambda: native.py_run_design_scan(n), lambda: numpy_scan(n, rng), repeats)
    ok, text = scan_agreement(pair.native_result, pair.numpy_result, n)
    harness.report_pair("design scan", pair, SCAN_GOAL, ok, text)

    draws = numpy_draw(n, rng)
    columns = surrogate(*draws)
    compute, _ = harness.time_native(lambda: surrogate(*numpy_draw(n, rng)), repeats)
    dicts, _ = harness.time_native(lambda: numpy_dicts(columns), repeats)
    print(f"    NumPy side apart: draws and surrogate min {harness.duration(compute.min).strip()}, "
          f"building the {n} dicts min {harness.duration(dicts.min).strip()}")
    dict_share = dicts.min / pair.native.min
    print(f"    (building the dicts alone in Python takes {dict_share:.1f}x the whole native scan)")


# ---- breeding blanket ------------------------------------------------------------------------

DTHETA, DPHI = 0.08726646259971647, 0.1308996938995747
COS_THETA = np.cos((np.arange(72) + 0.5) * DTHETA)
RIPPLE = np.cos((np.arange(48) + 0.5) * DPHI) * 0.05 + 1.0


def numpy_profile(thickness, enrichment, incident):
    """The slab's flux: the 98 interior points by LAPACK's banded solver."""
    dx = thickness / 99
    sigma_a = 0.02 + 0.15 * enrichment
    d = 1 / ((sigma_a + 0.28) * 3)
    g = d / (dx * dx)
    bands = np.empty((3, 98))
    bands[0], bands[1], bands[2] = -g, 2 * g + sigma_a - 0.064, -g
    rhs = np.zeros(98)
    rhs[0] = g * incident
    return np.concatenate(([incident], solve_banded((1, 1), bands, rhs), [0.0]))


def numpy_transport(thickness, enrichment, flux):
    enrichment = min(1.0, max(0.0, enrichment))
    own = numpy_profile(thickness, enrichment, flux)
    ref = numpy_profile(80.0, 0.9, max(flux, 1.0))
    t_m = max(thickness * 0.01, 1e-9)
    dr = t_m / 24
    depth = (np.arange(24) + 0.5) * dr
    s = np.minimum(1.0, depth / t_m) * 99
    idx = np.floor(s).astype(np.intp)
    frac = s - idx
    local = frac * ref[np.minimum(idx + 1, 99)] + (1 - frac) * ref[idx]
    r = depth + 2.0
    volume = r * 1.7 * dr * DTHETA * DPHI
    shaping = np.maximum(COS_THETA * COS_THETA * 0.4 + 0.6, 0.2)[None, :] * local[:, None]
    weight = np.maximum(r[:, None] * COS_THETA[None, :] + 6.2, 0.1) * volume[:, None]
    # The source term on the 24 x 72 x 48 cells, broadcast, and summed.
    total = np.sum(RIPPLE[None, None, :] * (shaping * (0.15 * enrichment) * weight * 1e6)[:, :, None])
    s_pos = max(float(total), 0.0)
    ratio = min(2.0, max(0.5, (1 - np.exp(enrichment * thickness / -80)) * 1.5 + 0.5))
    attenuation = min(1.0, max(1e-12, np.sum(np.abs(own)) / 100 / max(abs(own[0]), 1e-12)))
    return ratio, 2.82e-12 * s_pos, attenuation, s_pos


def part_blanket(native, n_solves, repeats):
    heading(f"PyBreedingBlanket.solve_transport: {n_solves} solves (80 cm, 60 % enrichment, fluxes 1e10..1e15)")
    print("  NumPy: both slab profiles by scipy.linalg.solve_banded, the breeding source broadcast over the")
    print("  24 x 72 x 48 shell cells and summed by np.sum")
    fluxes = np.geomspace(1e10, 1e15, n_solves).tolist()
    blanket = native.PyBreedingBlanket(80.0, 0.6)
    pair = harness.time_pair(lambda: [blanket.solve_transport(f) for f in fluxes],
                             lambda: [numpy_transport(80.0, 0.6, f) for f in fluxes], repeats)
    got, want = np.array(pair.native_result), np.array(pair.numpy_result)
    worst = float(np.max(np.abs(got - want) / np.abs(want)))
    harness.report_pair("blanket solves", pair, BLANKET_GOAL, worst <= BLANKET_TOLERANCE,
                        f"all four figures of {n_solves} solves within {worst:.1e} relative "
                        f"(tolerance {BLANKET_TOLERANCE:g})")
    print(f"    native {pair.native.min / n_solves * 1e6:.1f} us per solve "
          f"(82,944 terms summed in order, {pair.native.min / n_solves / 82944 * 1e9:.2f} ns per term)")
    # The breeding integral is one running sum in i, j, k order: 82,944 dependent additions, each
    # waiting for the one before, so a solve cannot take less than that many addition latencies.
    print("    the floor of a solve is the breeding integral's chain of 82,944 dependent additions (one")
    print("    addition latency each); NumPy's np.sum is pairwise and vectorised, the native sum may not be")


def run_parts(native, args) -> None:
    harness.run_part("design scan", part_scan, native, 10_000 if args.quick else 100_000, args.repeats)
    harness.run_part("blanket solves", part_blanket, native, 1_000 if args.quick else 10_000, args.repeats)


if __name__ == "__main__":
    harness.main("Design benchmark", __doc__, run_parts)
