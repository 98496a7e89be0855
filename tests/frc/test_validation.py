"""What the FRC entries refuse, in which order and with which text; argument conversion."""
import math

import numpy as np
import pytest

from .conftest import BASE, bits

NAN, INF = math.nan, math.inf
GRID = np.linspace(0.0, 1.0, 11)

# (overrides, grid, message) in the order the rules are checked: each row breaks its own rule
# and every later one, so it shows that its rule comes first.
PRECEDENCE = [
    (dict(tolerance=0.0, n0=-1.0), [0.0], "tolerance must be positive"),
    (dict(tolerance=NAN), GRID, "tolerance must be positive"),
    (dict(tolerance=INF), GRID, "tolerance must be positive"),
    (dict(n0=INF, t_i_ev=0.0), GRID, "n0 must be positive"),
    (dict(t_e_ev=-1.0, r_s=0.0), GRID, "ion and electron temperatures must be positive"),
    (dict(t_i_ev=NAN), GRID, "ion and electron temperatures must be positive"),
    (dict(r_s=-0.5, b_ext=0.0), GRID, "R_s must be positive"),
    (dict(b_ext=-0.0, delta=0.0), GRID, "B_ext must be non-zero"),
    (dict(b_ext=INF), GRID, "B_ext must be non-zero"),
    (dict(b_ext=NAN), GRID, "B_ext must be non-zero"),
    (dict(delta=-1.0, theta_dot=INF), GRID, "delta must be positive when provided"),
    (dict(delta=0.0), GRID, "delta must be positive when provided"),
    (dict(theta_dot=NAN), [0.0, NAN, 1.0], "theta_dot must be finite"),
    ({}, [0.0, NAN, 1.0], "rho_grid must contain at least four points"),
    ({}, [], "rho_grid must contain at least four points"),
    ({}, [1.0, NAN, 0.5, INF], "rho_grid must contain finite values"),
    ({}, [1e-12, 0.5, 0.4, 1.0], "rho_grid must start at the magnetic axis radius 0"),
    ({}, [0.0, 0.5, 0.5, 0.4], "rho_grid must be strictly increasing"),
    (dict(r_s=1.0), [0.0, 0.2, 0.6, 1.0], "rho_grid must include radii outside the separatrix radius R_s"),
    (dict(r_s=2.0), [0.0, 0.2, 0.6, 1.0], "rho_grid must include radii outside the separatrix radius R_s"),
    # A weak field leaves no flux span across the separatrix.
    (dict(b_ext=1e-12, delta=0.05), GRID, "psi separatrix span must be non-zero"),
]


@pytest.mark.parametrize("overrides, rho, message", PRECEDENCE)
def test_validation_precedence(rz, overrides, rho, message):
    args = {**BASE, **overrides}
    grid = np.array(rho, dtype=np.float64)
    with pytest.raises(ValueError) as info:
        rz.py_solve_frc_equilibrium(grid, **args)
    assert str(info.value) == message
    assert type(info.value) is ValueError
    if abs(args["theta_dot"]) > args.get("tolerance", 1e-10) or math.isnan(args["theta_dot"]):
        with pytest.raises(ValueError, match=f"^{message}$"):
            rz.solve_rotating_frc_equilibrium_native(rho_grid=grid, **args)


def test_grid_starting_at_negative_zero_is_accepted(solve):
    assert solve(np.array([-0.0, 0.3, 0.6, 1.0]))["rho"][0] == 0.0


def test_validity_cap_accepts_exactly_300(solve):
    # theta_dot with m_i theta_dot^2 r^2 / (2 (T_i + T_e) e) == 300 exactly at r = 1.
    half_mass, charge = 1.6721628400661996e-27, 1.602176634e-19
    k = (BASE["t_i_ev"] + BASE["t_e_ev"]) * charge

    def ratio(w):
        return ((((half_mass * w) * w) * 1.0) * 1.0) / k

    w = math.sqrt(300.0 * k / half_mass)
    while ratio(w) > 300.0:
        w = math.nextafter(w, 0.0)
    while ratio(w) < 300.0:
        w = math.nextafter(w, INF)
    assert ratio(w) == 300.0
    rho = np.linspace(0.0, 1.0, 11)
    assert solve(rho, theta_dot=w)["theta_dot"] == w
    above = math.nextafter(w, INF)
    while ratio(above) == 300.0:
        above = math.nextafter(above, INF)
    for value in (above, -above):
        with pytest.raises(ValueError,
                           match=r"^rotation drive exceeds the rotating-closure validity cap$"):
            solve(rho, theta_dot=value)


REFUSED = "solve_rotating_frc_equilibrium requires nonzero theta_dot"


@pytest.mark.parametrize("theta_dot, tolerance, message", [
    (0.0, None, REFUSED),
    (1e-10, None, REFUSED),
    (-1e-10, None, REFUSED),
    (0.5, 0.5, REFUSED),
    (-0.5, 0.5, REFUSED),
    (0.0, 0.0, REFUSED),                        # refused before the solver sees the tolerance
    (1e300, INF, REFUSED),
    (0.0, -1.0, "tolerance must be positive"),  # not refused: 0 <= -1 is false
    (NAN, None, "theta_dot must be finite"),
    (0.0, NAN, "tolerance must be positive"),
])
def test_rotating_entry_refuses_the_case_without_rotation(rz, theta_dot, tolerance, message):
    args = {**BASE, "theta_dot": theta_dot}
    if tolerance is not None:
        args["tolerance"] = tolerance
    with pytest.raises(ValueError) as info:
        rz.solve_rotating_frc_equilibrium_native(rho_grid=GRID, **args)
    assert str(info.value) == message


def test_rotating_entry_keeps_the_sign(rz):
    result = rz.solve_rotating_frc_equilibrium_native(rho_grid=GRID, **{**BASE, "theta_dot": -5.0})
    assert result["theta_dot"] == -5.0
    # Without rotation the general entry answers.
    assert rz.py_solve_frc_equilibrium(GRID, **BASE)["theta_dot"] == 0.0


def test_defaults_and_none(rz, solve):
    args = {k: v for k, v in BASE.items() if k != "delta"}
    omitted = rz.py_solve_frc_equilibrium(GRID, **args)
    given_none = rz.py_solve_frc_equilibrium(GRID, **args, delta=None, tolerance=1e-10)
    assert all(bits(omitted[k]) == bits(given_none[k]) for k in omitted)
    # The default width is the thermal ion gyro-radius: about 2.04 mm at 100 eV and 1 T.
    assert omitted["delta"] == pytest.approx(2.04e-3, rel=1e-2)
    for entry, grid_name in ((rz.py_solve_frc_equilibrium, "rho"),
                             (rz.solve_rotating_frc_equilibrium_native, "rho_grid")):
        with pytest.raises(TypeError) as info:
            entry(**{grid_name: GRID}, **{**BASE, "theta_dot": 1.0}, tolerance=None)
        assert info.value.__notes__ == ["while processing 'tolerance'"]
    # A Python int is converted to the nearest float.
    as_int = rz.py_solve_frc_equilibrium(GRID, **{**BASE, "n0": 10**19})
    assert as_int["input_density_m3"] == 1e19


@pytest.mark.parametrize("bad", [
    list(GRID), GRID.astype(np.float32), GRID.reshape(1, -1), None, 1.0,
])
def test_grid_must_be_a_1d_float64_array(rz, bad):
    for entry, grid_name in ((rz.py_solve_frc_equilibrium, "rho"),
                             (rz.solve_rotating_frc_equilibrium_native, "rho_grid")):
        with pytest.raises(TypeError) as info:
            entry(**{grid_name: bad}, **{**BASE, "theta_dot": 1.0})
        assert info.value.__notes__ == [f"while processing '{grid_name}'"]


def test_conversions_follow_each_signature(rz):
    # Two bad arguments: each entry reports the one its own order reaches first.
    with pytest.raises(TypeError) as first:
        rz.py_solve_frc_equilibrium("x", "y", 1.0, 1.0, 1.0, 0.5, 1.0)
    assert first.value.__notes__ == ["while processing 'rho'"]
    with pytest.raises(TypeError) as second:
        rz.solve_rotating_frc_equilibrium_native("y", 1.0, 1.0, 1.0, 0.5, 1.0, "x")
    assert second.value.__notes__ == ["while processing 'n0'"]
