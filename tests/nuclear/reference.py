"""A plain-Python model of the breeding blanket written from its formulas: the slab system solved by
the Thomas recurrence without pivoting, the breeding integral as one running sum in i, j, k order,
the closed-form ratio and the attenuation. Python floats are doubles and `math` calls the same C
library, so every figure is bit for bit the native one."""
import math

# The max and min of the formulas and C's division and exp, shared with the design models (the
# tests folder is on the path, so its subsystem packages import by name).
from design.reference import c_exp, div, fmax, fmin

# The Thomas recurrence of the native solver, shared with the benchmarks' oracles.
from tridiagonal import thomas


def spec(thickness_cm, enrichment):
    return thickness_cm, fmin(1.0, fmax(0.0, enrichment))


def slab_system(thickness_cm, enrichment, incident):
    """Sub-diagonal, diagonal, super-diagonal and right-hand side of the 98 interior points."""
    dx = thickness_cm / 99
    sigma_a = 0.02 + 0.15 * enrichment
    d = div(1.0, ((sigma_a + 0.2) + 0.08) * 3)
    g = div(d, dx * dx)
    m = 98
    sub = [0.0] + [-g] * (m - 1)
    sup = [-g] * (m - 1) + [0.0]
    diag = [(g + g) + (sigma_a - 0.064)] * m
    rhs = [g * incident] + [0.0] * (m - 1)
    return sub, diag, sup, rhs


def flux_profile(thickness_cm, enrichment, incident):
    # With C's division, as the native solve: a zero pivot gives inf or NaN where Python's would raise.
    return [incident] + thomas(*slab_system(thickness_cm, enrichment, incident), divide=div) + [0.0]


def breeding_integral(thickness_cm, enrichment, ref_flux):
    t_m = fmax(thickness_cm * 0.01, 1e-9)
    dr = t_m / 24
    dtheta, dphi = 0.08726646259971647, 0.1308996938995747
    g = 0.15 * enrichment
    total = 0.0
    for i in range(24):
        depth = (i + 0.5) * dr
        s = fmin(1.0, div(depth, t_m)) * 99
        idx = 0 if math.isnan(s) else math.floor(s)
        idx2 = min(idx + 1, 99)
        f = s - idx
        local = f * ref_flux[idx2] + (1 - f) * ref_flux[idx]
        r = depth + 2.0
        volume = r * 1.7 * dr * dtheta * dphi
        for j in range(72):
            ct = math.cos((j + 0.5) * dtheta)
            shaping = fmax((ct * ct) * 0.4 + 0.6, 0.2) * local
            weight = fmax(r * ct + 6.2, 0.1) * volume
            for k in range(48):
                total += (((((math.cos((k + 0.5) * dphi) * 0.05) + 1.0) * shaping) * g) * weight) * 1e6
    return total


def ratio(thickness_cm, enrichment):
    return fmin(2.0, fmax(0.5, ((1 - c_exp((enrichment * thickness_cm) / -80)) * 1.5) + 0.5))


def attenuation(flux):
    total = -0.0
    for phi in flux:
        total += abs(phi)
    return fmin(1.0, fmax(1e-12, div(total / 100, fmax(abs(flux[0]), 1e-12))))


def solve_transport(thickness_cm, enrichment, incident):
    thickness_cm, enrichment = spec(thickness_cm, enrichment)
    own = flux_profile(thickness_cm, enrichment, incident)
    ref = flux_profile(80.0, 0.9, fmax(incident, 1.0))
    s = fmax(breeding_integral(thickness_cm, enrichment, ref), 0.0)
    return ratio(thickness_cm, enrichment), 2.82e-12 * s, attenuation(own), s
