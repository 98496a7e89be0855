"""py_get_heating_profile: nearest-node deposition, the box test, check order and overflow."""
import math

import numpy as np
import pytest

from machine import grid_text, side_of

PHYS = "Physics constraint violated: "
NAN, INF = float("nan"), float("inf")


def density(p, r_axis_step, z_axis_step, tau):
    """Power density of one particle, in the written operation order."""
    power = ((p.mass_kg * 0.5) * ((p.vx_m_s * p.vx_m_s + p.vy_m_s * p.vy_m_s)
                                  + p.vz_m_s * p.vz_m_s)) * p.weight / tau
    area = max((abs(r_axis_step * z_axis_step) * 2) * 3.141592653589793, 1e-12)
    radius = math.sqrt(p.x_m * p.x_m + p.y_m * p.y_m)
    return power / max(max(radius, 1e-9) * area, 1e-12)


def heat(rz, particles, nr=3, nz=3, r=(1.0, 3.0), z=(-1.0, 1.0), tau=0.5):
    return rz.py_get_heating_profile(particles, nr, nz, r[0], r[1], z[0], z[1], tau)


def only(cells, where):
    """The array is zero except at the given (iz, ir) cells."""
    mask = np.zeros(cells.shape, dtype=bool)
    for idx in where:
        mask[idx] = True
    return bool(np.all(cells[~mask] == 0.0))


def test_empty_list_gives_zeros(rz):
    cells = heat(rz, [], nr=4, nz=6)
    assert type(cells) is np.ndarray and cells.dtype == np.float64 and cells.shape == (6, 4)
    assert not cells.any()


def test_single_particle_exact_value(rz, make):
    p = make(x_m=1.2, y_m=1.6, z_m=0.4, weight=3e17)   # R = 2 -> ir 1; z nearest 0.5 -> iz 3
    cells = heat(rz, [p], nr=3, nz=5, tau=0.25)
    assert cells[3, 1] == density(p, 1.0, 0.5, 0.25)
    assert only(cells, [(3, 1)])


def test_ties_go_to_the_smaller_index(rz, make):
    # R = 1.5 lies half-way between nodes 1.0 and 2.0, z = 0.5 between 0.0 and 1.0.
    cells = heat(rz, [make(x_m=1.5, y_m=0.0, z_m=0.5)])
    assert cells[1, 0] > 0.0 and only(cells, [(1, 0)])


def test_reversed_extents(rz, make):
    # Axes run 3, 2, 1 and 1, 0, -1; R = 1.2 is nearest the last R node.
    p = make(x_m=0.0, y_m=1.2, z_m=-0.9)
    cells = heat(rz, [p], r=(3.0, 1.0), z=(1.0, -1.0))
    assert cells[2, 2] == density(p, -1.0, -1.0, 0.5)
    assert only(cells, [(2, 2)])


@pytest.mark.parametrize("position, inside", [
    (dict(x_m=3.0, y_m=0.0, z_m=1.0), (2, 2)),           # on the upper bounds: inside
    (dict(x_m=0.0, y_m=-1.0, z_m=-1.0), (0, 0)),         # on the lower bounds: inside
    (dict(x_m=3.0000000000000004, y_m=0.0, z_m=0.0), None),
    (dict(x_m=0.999, y_m=0.0, z_m=0.0), None),
    (dict(x_m=2.0, y_m=0.0, z_m=1.0000000000000002), None),
    (dict(x_m=2.0, y_m=0.0, z_m=-7.0), None),
])
def test_box_test(rz, make, position, inside):
    cells = heat(rz, [make(**position)])
    if inside is None:
        assert not cells.any()
    else:
        assert cells[inside] > 0.0 and only(cells, [inside])


def test_particle_on_the_axis_uses_tiny_radius(rz, make):
    p = make(x_m=0.0, y_m=0.0, z_m=0.0)
    cells = heat(rz, [p], r=(0.0, 2.0))
    assert cells[1, 0] == density(p, 1.0, 1.0, 0.5)
    assert cells[1, 0] == pytest.approx(p.kinetic_energy_mev() * 1.6021766339999998e-13 / 0.5
                                        / (1e-9 * 2 * math.pi), rel=1e-12)


def test_same_cell_adds_and_resting_particle_adds_nothing(rz, make):
    a = make(x_m=2.1, y_m=0.0, z_m=0.1)
    b = make(x_m=0.0, y_m=1.9, z_m=-0.2, weight=2.0)
    still = make(x_m=2.0, y_m=0.0, z_m=0.0, vx_m_s=0.0, vy_m_s=0.0, vz_m_s=0.0)
    cells = heat(rz, [a, still, b])
    assert cells[1, 1] == density(a, 1.0, 1.0, 0.5) + density(b, 1.0, 1.0, 0.5)
    assert heat(rz, [still])[1, 1] == 0.0


@pytest.mark.parametrize("args, message", [
    (dict(tau=0.0), "confinement_tau_s must be finite and > 0"),
    (dict(tau=NAN, nr=0), "confinement_tau_s must be finite and > 0"),
    (dict(nr=0), "alpha heating profile requires non-empty grid dimensions"),
    (dict(nz=0, r=(NAN, 1.0)), "alpha heating profile requires non-empty grid dimensions"),
    (dict(r=(NAN, 1.0)), "alpha heating profile grid mesh coordinates must be finite"),
    (dict(r=(2.0, 2.0)), "alpha heating profile grid spacing must be finite and non-zero, got dr=0, dz=1"),
    (dict(nz=1, z=(0.5, 0.5)), "alpha heating profile grid spacing must be finite and non-zero, got dr=1, dz=0"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_check_order_with_empty_list(rz, args, message):
    with pytest.raises(RuntimeError) as info:
        heat(rz, [], **args)
    assert type(info.value) is RuntimeError
    assert str(info.value) == PHYS + message


# On the axis (R floored to 1e-9) of a grid of unit cells the volume is 2e-9 pi m^3, and a
# seeded 3.5 MeV alpha of weight w deposits about 89 w W/m^3 with tau = 1e-6 s.
@pytest.mark.parametrize("fields, message", [
    # An invalid particle fails even outside the box (the seeded x is 6.2).
    ([dict(x_m=0.0), dict(mass_kg=0.0)], "particle[1].mass_kg must be finite and > 0"),
    ([dict(vy_m_s=NAN)], "particle[0] velocity components must be finite"),
    ([dict(x_m=0.0)] * 4 + [dict(weight=-1.0)], "particle[4].weight must be finite and > 0"),
    ([dict(x_m=0.0, vx_m_s=1e150, weight=1e100)],
     "particle[0] deposited heating power became non-finite"),
    ([dict(x_m=0.0), dict(x_m=0.0, weight=2e307)],
     "particle[1] heating contribution became non-finite"),
    ([dict(x_m=0.0, weight=1.2e306)] * 2, "alpha heating profile contains non-finite values"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_particle_errors(rz, make, fields, message):
    particles = [make(y_m=0.0, z_m=0.0, **f) for f in fields]
    with pytest.raises(RuntimeError) as info:
        heat(rz, particles, r=(0.0, 2.0), tau=1e-6)
    assert str(info.value) == PHYS + message


def test_largest_finite_deposit_is_kept(rz, make):
    cells = heat(rz, [make(x_m=0.0, y_m=0.0, z_m=0.0, weight=1.2e306)], r=(0.0, 2.0), tau=1e-6)
    assert 1e308 < cells[1, 0] < INF


@pytest.mark.parametrize("nr, nz", [(2 ** 33, 2 ** 33), (2 ** 64 - 1, 1), (1, 2 ** 63), (0, 2 ** 62)])
def test_counts_too_large_are_memory_errors(rz, nr, nz):
    with pytest.raises(MemoryError) as info:
        rz.py_get_heating_profile([], nr, nz, 1.0, 2.0, -1.0, 1.0, 1.0)
    assert str(info.value).startswith(f"an R-Z grid of {nr} x {nz} points (")


def test_grid_refused_when_its_meshes_together_exceed_memory(rz):
    # The R and Z meshes and the map, each 40 % of the memory: one fits, three do not.
    n = side_of(0.4)
    with pytest.raises(MemoryError) as info:
        rz.py_get_heating_profile([], n + 1, n, 1.0, 2.0, -1.0, 1.0, 1.0)
    assert str(info.value) == grid_text(n + 1, n, 3)


def test_inputs_untouched(rz, make):
    p = make(x_m=2.0, y_m=0.0, z_m=0.0)
    before = (p.x_m, p.vx_m_s, p.weight)
    heat(rz, [p, p])
    assert (p.x_m, p.vx_m_s, p.weight) == before
