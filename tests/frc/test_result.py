"""The FRC result dict: keys, order and types, every value against the plain-Python model bit for
bit, the two entries against each other, and grids of any strides."""
import math

import numpy as np
import pytest

from . import oracle
from .conftest import BASE, KEYS, bits


def grid(kind):
    if kind == "uniform":
        return np.linspace(0.0, 1.0, 41)
    if kind == "at_r_s":  # a point exactly at R_s = 0.5
        return np.linspace(0.0, 1.0, 21)
    if kind == "uneven":
        rng = np.random.default_rng(7)
        return np.concatenate(([-0.0], np.sort(rng.uniform(0.0, 1.3, 60))))
    if kind == "short":  # four points, the sheet unresolved
        return np.array([0.0, 0.3, 0.7, 1.0])
    raise ValueError(kind)


CASES = [
    ("uniform", {}),
    ("uniform", dict(b_ext=-2.5)),
    ("at_r_s", {}),
    ("at_r_s", dict(b_ext=-1.0, theta_dot=2e5)),
    ("uneven", dict(theta_dot=-3e5, t_e_ev=10.0)),
    ("uneven", dict(delta=None, b_ext=0.02, t_i_ev=5.0)),
    ("short", dict(delta=0.3, theta_dot=1e5)),
    # |theta_dot| at or below the tolerance: no Boltzmann factor, yet the rotating labels.
    ("uniform", dict(theta_dot=1e-3, tolerance=1e-2)),
    ("uniform", dict(theta_dot=-0.0)),
]


@pytest.mark.parametrize("kind, overrides", CASES)
def test_every_entry_matches_the_plain_model_bit_for_bit(solve, kind, overrides):
    rho = grid(kind)
    got = solve(rho, **overrides)
    want = oracle.solve(list(rho), **{**BASE, **overrides})
    assert list(got) == [k for k, _ in KEYS]
    for key, typ in KEYS:
        assert type(got[key]) is typ, key
        if typ is np.ndarray:
            assert got[key].dtype == np.float64 and got[key].shape == rho.shape, key
            assert bits(got[key]) == bits(np.array(want[key], dtype=np.float64)), key
        else:
            assert bits(got[key]) == bits(want[key]), key


def test_labels_and_fixed_figures(solve):
    rho = grid("uniform")
    still = solve(rho)
    assert still["model"] == "steinhauer_2011_no_rotation_analytical"
    assert still["rotation_reference"] == ""
    assert still["converged"] is True and still["pressure_clipped_fraction"] == 0.0
    assert not still["B_theta"].any() and not still["centrifugal_source_Pa_m"].any()
    assert bits(still["rotation_force_balance_residual"]) == bits(still["force_balance_residual"])
    assert still["rotation_mach_number"] == 0.0
    # psi on the axis is a zero with the sign of -B_ext.
    assert math.copysign(1.0, still["psi"][0]) == -1.0
    assert math.copysign(1.0, solve(rho, b_ext=-1.0)["psi"][0]) == 1.0

    turning = solve(rho, theta_dot=-1e5)
    assert turning["model"] == "rostoker_qerushi_2002_rotating_rigid_rotor"
    assert len(turning["rotation_reference"]) == 140
    mirrored = solve(rho, theta_dot=1e5)
    for key in ("centrifugal_source_Pa_m", "energy_J", "rotation_mach_number"):
        assert bits(turning[key]) == bits(mirrored[key])


def test_grid_point_at_r_s_is_the_null_and_the_separatrix_index(solve):
    rho = grid("at_r_s")
    result = solve(rho)
    assert result["R_null"] == 0.5 and result["separatrix_index"] == 10
    assert result["B_z"][10] == 0.0
    assert result["p"][10] == 1.0 / 2.5132741228718346e-6
    assert result["field_reversal_passed"] is True


def test_both_entries_give_equal_results(rz):
    rho = grid("uneven")
    args = dict(n0=2e19, t_i_ev=80.0, t_e_ev=40.0, theta_dot=-4e4, r_s=0.6, b_ext=-0.7)
    first = rz.py_solve_frc_equilibrium(rho, **args, delta=0.04, tolerance=1e-9)
    second = rz.solve_rotating_frc_equilibrium_native(rho_grid=rho, **args, tolerance=1e-9,
                                                       delta=0.04)
    assert list(first) == list(second)
    assert all(bits(first[k]) == bits(second[k]) for k in first)
    positional = rz.solve_rotating_frc_equilibrium_native(2e19, 80.0, 40.0, -4e4, 0.6, -0.7, rho,
                                                          1e-9, 0.04)
    assert all(bits(first[k]) == bits(positional[k]) for k in first)


@pytest.mark.parametrize("make", [
    lambda: np.linspace(0.0, 1.0, 61)[::2],                   # every second element
    lambda: np.linspace(1.0, 0.0, 31)[::-1],                  # negative stride
    lambda: np.repeat(np.linspace(0.0, 1.0, 31), 3)[1::3],    # stride of three elements
    lambda: np.stack([np.linspace(0.0, 1.0, 31), np.ones(31)], axis=1)[:, 0],  # a column
    lambda: np.asfortranarray(np.linspace(0.0, 2.0, 62).reshape(2, 31))[0],  # Fortran rows
])
def test_grid_is_read_through_its_strides(solve, make):
    strided = make()
    assert not strided.flags.c_contiguous or strided.strides[0] < 0
    before = strided.copy()
    got = solve(strided)
    plain = solve(np.ascontiguousarray(strided))
    assert all(bits(got[k]) == bits(plain[k]) for k in plain)
    assert bits(strided) == bits(before)


def test_arrays_own_their_buffers(solve):
    result = solve(grid("uniform"))
    for key, typ in KEYS:
        if typ is np.ndarray:
            assert result[key].flags.c_contiguous and result[key].flags.writeable, key
    result["B_z"][:] = 0.0  # writing one array leaves the others alone
    assert result["p"].any()


@pytest.mark.parametrize("n", [5, 6, 7, 8, 9, 255, 256, 257, 258, 261, 513])
def test_any_grid_length_matches_the_plain_model(solve, n):
    # The diagnostics run in groups of points; no length may change a value's bits.
    rng = np.random.default_rng(n)
    rho = np.concatenate(([0.0], np.sort(rng.uniform(0.0, 1.0, n - 2)), [1.0]))
    got = solve(rho, theta_dot=1.5e5, b_ext=-0.8)
    want = oracle.solve(list(rho), **{**BASE, "theta_dot": 1.5e5, "b_ext": -0.8})
    as_got = {k: np.asarray(v) if isinstance(got[k], np.ndarray) else v for k, v in want.items()}
    assert [k for k, _ in KEYS if bits(got[k]) != bits(as_got[k])] == []
