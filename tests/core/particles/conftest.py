"""Fixtures of the particle tests: particles with chosen fields and a plain-Python Boris step."""

import pytest

ALPHA_MASS = 6.6446573357e-27
ALPHA_CHARGE = 3.204353268e-19
MEV = 1.6021766339999998e-13
FIELDS = ("x_m", "y_m", "z_m", "vx_m_s", "vy_m_s", "vz_m_s", "charge_c", "mass_kg", "weight")


@pytest.fixture
def make(rz):
    """A particle with the given fields, starting from a seeded 3.5 MeV alpha at (6.2, 0, 0)."""

    def build(**fields):
        particle = rz.py_seed_alpha_particles(1, 6.2, 0.0, 3.5, 0.0, 1.0)[0]
        for name, value in fields.items():
            setattr(particle, name, value)
        return particle

    return build


def record(particle):
    return tuple(getattr(particle, name) for name in FIELDS)


def exact(values):
    """Values as hexadecimal text, so that comparisons are bit for bit (-0.0 differs from 0.0)."""
    return [float(v).hex() for v in values]


def boris_reference(rec, e, b, dt, steps):
    """The Boris push written out in plain Python floats (no fused multiply-add)."""
    x, y, z, vx, vy, vz, q, m, w = rec
    for _ in range(steps):
        qmdt2 = (q * dt) / (m * 2)
        vmx, vmy, vmz = vx + qmdt2 * e[0], vy + qmdt2 * e[1], vz + qmdt2 * e[2]
        tx, ty, tz = qmdt2 * b[0], qmdt2 * b[1], qmdt2 * b[2]
        d = ((tx * tx + ty * ty) + tz * tz) + 1
        sx, sy, sz = (tx + tx) / d, (ty + ty) / d, (tz + tz) / d
        px = vmx + (vmy * tz - vmz * ty)
        py = vmy + (vmz * tx - vmx * tz)
        pz = vmz + (vmx * ty - vmy * tx)
        ux = (py * sz - pz * sy) + vmx
        uy = (pz * sx - px * sz) + vmy
        uz = (px * sy - py * sx) + vmz
        vx, vy, vz = ux + qmdt2 * e[0], uy + qmdt2 * e[1], uz + qmdt2 * e[2]
        x, y, z = vx * dt + x, vy * dt + y, vz * dt + z
    return (x, y, z, vx, vy, vz, q, m, w)
