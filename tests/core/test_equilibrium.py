"""The equilibrium solve: validation order, the state left by each kind of exit, repeatability,
the two inner solvers, and the thermodynamics on the solved flux."""
import copy
import math

import numpy as np
import pytest

MU0 = 1.2566370614359173e-06

BASE = {
    "reactor_name": "test tokamak",
    "grid_resolution": [33, 33],
    "dimensions": {"R_min": 1.0, "R_max": 2.7, "Z_min": -1.3, "Z_max": 1.3},
    "physics": {"plasma_current_target": 8.7e6, "vacuum_permeability": MU0},
    "coils": [
        {"name": "CS_upper", "r": 0.6, "z": 0.9, "current": 3.0e6},
        {"name": "CS_lower", "r": 0.6, "z": -0.9, "current": 3.0e6},
        {"name": "PF_upper", "r": 2.9, "z": 1.6, "current": -1.5e6},
        {"name": "PF_lower", "r": 2.9, "z": -1.6, "current": -1.5e6},
    ],
    "solver": {"max_iterations": 40, "convergence_threshold": 1e-4, "relaxation_factor": 0.15},
}


@pytest.fixture
def kernel_from(rz, write_config):
    """A kernel built from BASE with nested overrides, e.g. {"solver": {"sor_omega": 2.0}}."""

    def build(overrides=None, method="sor"):
        config = copy.deepcopy(BASE)
        for key, value in (overrides or {}).items():
            if isinstance(value, dict):
                config[key].update(value)
            else:
                config[key] = value
        kernel = rz.PyRozudeKernel(write_config(config))
        kernel.set_solver_method(method)
        return kernel

    return build


def state(kernel):
    return kernel.get_psi(), kernel.get_j_phi()


VALIDATION = [
    ({"physics": {"vacuum_permeability": 0.0}},
     "Configuration error: physics.vacuum_permeability must be finite and > 0"),
    ({"physics": {"vacuum_permeability": -1.0}, "solver": {"max_iterations": 0}},
     "Configuration error: physics.vacuum_permeability must be finite and > 0"),
    ({"solver": {"max_iterations": 0, "convergence_threshold": 0.0}},
     "Configuration error: solver.max_iterations must be >= 1"),
    ({"solver": {"convergence_threshold": -1.0, "relaxation_factor": 2.0}},
     "Configuration error: solver.convergence_threshold must be finite and > 0"),
    ({"solver": {"relaxation_factor": 1.0000001, "sor_omega": 2.0}},
     "Configuration error: solver.relaxation_factor must be finite and in (0,1], got 1.0000001"),
    ({"solver": {"relaxation_factor": 0.0}},
     "Configuration error: solver.relaxation_factor must be finite and in (0,1], got 0"),
    ({"solver": {"sor_omega": 2.0}, "grid_resolution": [33, 1]},
     "Configuration error: solver.sor_omega must be finite and in [1,2), got 2"),
    ({"solver": {"sor_omega": 0.5}},
     "Configuration error: solver.sor_omega must be finite and in [1,2), got 0.5"),
    ({"grid_resolution": [5, 1]},
     "Configuration error: grid dimensions must be >= 2 in both axes, got nz=1, nr=5"),
    ({"grid_resolution": [0, 0]},
     "Configuration error: grid dimensions must be >= 2 in both axes, got nz=0, nr=0"),
    ({"dimensions": {"R_min": -1e308, "R_max": 1e308}},
     "Configuration error: grid axes must contain only finite coordinates"),
    ({"dimensions": {"R_min": 3.0, "R_max": 1.0, "Z_min": -2.0, "Z_max": 2.0},
      "coils": [{"r": 0.0, "z": 0.0, "current": 1.0}]},
     "Configuration error: grid spacing must be finite and > 0, got dr=-0.0625, dz=0.125"),
    ({"dimensions": {"R_min": 1.0, "R_max": 3.0, "Z_min": 1.0, "Z_max": 1.0}},
     "Configuration error: grid spacing must be finite and > 0, got dr=0.0625, dz=0"),
    # Vacuum-flux errors come after every test above and also leave the state untouched.
    ({"coils": [{"r": 0.0, "z": 0.0, "current": 1.0}]},
     "Configuration error: coil radius must be finite and > 0, got 0"),
    ({"physics": {"vacuum_permeability": 1e10}, "coils": [{"r": 1.0, "z": 0.0, "current": 1e300}]},
     "Configuration error: coil prefactor became non-finite"),
]


@pytest.mark.parametrize("method", ["sor", "multigrid"])
@pytest.mark.parametrize("overrides, message", VALIDATION)
def test_validation_in_order_leaves_state_untouched(kernel_from, overrides, message, method):
    kernel = kernel_from(overrides, method)
    with pytest.raises(RuntimeError) as info:
        kernel.solve_equilibrium()
    assert str(info.value) == message
    psi, j_phi = state(kernel)
    assert not psi.any() and not j_phi.any()


def test_z_min_not_below_zero_fails_at_the_x_point_after_the_start(kernel_from, rz):
    kernel = kernel_from({"dimensions": {"R_min": 1.0, "R_max": 3.0, "Z_min": 0.0, "Z_max": 2.0},
                          "grid_resolution": [9, 9], "coils": [],
                          "physics": {"plasma_current_target": 2.0e6}})
    with pytest.raises(RuntimeError) as info:
        kernel.solve_equilibrium()
    assert str(info.value) == (
        "Configuration error: x-point search region is empty for provided z_min threshold")

    # Oracle: the scaled Gaussian and 50 Jacobi sweeps (h = dr) from the zero vacuum flux,
    # written out node by node in the same operation order.
    r, z = kernel.get_r(), kernel.get_z()
    nz, nr = len(z), len(r)
    dr, dz = r[1] - r[0], z[1] - z[0]
    r_c = (1.0 + 3.0) * 0.5
    j = [[math.exp(-0.5 * (z[i] * z[i] + (r[jj] - r_c) * (r[jj] - r_c))) for jj in range(nr)]
         for i in range(nz)]
    total = 0.0
    for row in j:
        for value in row:
            total = total + value
    scale = 2.0e6 / ((total * dr) * dz)
    j = [[value * scale for value in row] for row in j]
    rhs = [[(r[jj] * (-MU0)) * j[i][jj] for jj in range(nr)] for i in range(nz)]
    psi = [[0.0] * nr for _ in range(nz)]
    for _ in range(50):
        new = [row[:] for row in psi]
        for i in range(1, nz - 1):
            for jj in range(1, nr - 1):
                new[i][jj] = ((((psi[i + 1][jj] + psi[i - 1][jj]) + psi[i][jj - 1])
                               + psi[i][jj + 1]) - rhs[i][jj] * (dr * dr)) * 0.25
        psi = new
    got_psi, got_j = state(kernel)
    assert np.array_equal(got_j, np.array(j))
    assert np.array_equal(got_psi, np.array(psi))
    assert got_psi.any()


def test_empty_coils_zero_current_converge_at_once(kernel_from):
    for method in ("sor", "multigrid"):
        kernel = kernel_from({"coils": [], "physics": {"plasma_current_target": 0.0}}, method)
        result = kernel.solve_equilibrium()
        r, z = kernel.get_r(), kernel.get_z()
        assert (result.converged, result.iterations, result.residual) == (True, 1, 0.0)
        assert (result.axis_r, result.axis_z) == (r[0], z[0])
        assert (result.x_point_r, result.x_point_z) == (r[0], z[0])
        assert result.psi_axis == 1e-6
        assert result.psi_boundary == 0.1 * 1e-6
        psi, j_phi = state(kernel)
        assert not psi.any() and not j_phi.any()


@pytest.mark.parametrize("method", ["sor", "multigrid"])
def test_two_solves_give_identical_results(kernel_from, method):
    kernel = kernel_from(method=method)
    first = kernel.solve_equilibrium()
    psi1, j1 = state(kernel)
    second = kernel.solve_equilibrium()
    psi2, j2 = state(kernel)
    fields = ("converged", "iterations", "residual", "axis_r", "axis_z", "x_point_r",
              "x_point_z", "psi_axis", "psi_boundary")
    assert [getattr(first, f) for f in fields] == [getattr(second, f) for f in fields]
    assert np.array_equal(psi1, psi2) and np.array_equal(j1, j2)
    assert first.solve_time_ms >= 0.0


def test_switching_inner_solvers(kernel_from):
    kernel = kernel_from()
    sor = kernel.solve_equilibrium()
    psi_sor = kernel.get_psi()
    kernel.set_solver_method("multigrid")
    mg = kernel.solve_equilibrium()
    psi_mg = kernel.get_psi()
    assert not np.array_equal(psi_sor, psi_mg)
    assert (sor.iterations, sor.residual) != (mg.iterations, mg.residual)
    kernel.set_solver_method("picard_sor")
    again = kernel.solve_equilibrium()
    assert (again.iterations, again.residual) == (sor.iterations, sor.residual)
    assert np.array_equal(kernel.get_psi(), psi_sor)


@pytest.mark.parametrize("method", ["sor", "multigrid"])
def test_result_record_is_consistent_with_the_state(kernel_from, method):
    settings = {"max_iterations": 5000, "relaxation_factor": 1.0, "sor_omega": 1.9}
    kernel = kernel_from({"solver": settings}, method)
    result = kernel.solve_equilibrium()
    assert result.converged is True and result.residual < 1e-4
    assert 1 <= result.iterations < 5000
    psi = kernel.get_psi()
    # The axis holds the largest flux of the flux map it was taken from, and lies inside it.
    r, z = kernel.get_r(), kernel.get_z()
    assert r[0] <= result.axis_r <= r[-1] and z[0] <= result.axis_z <= z[-1]
    assert result.x_point_z < 0.5 * -1.3
    assert np.isfinite(psi).all()
    # With relaxation 1 the flux keeps the coils' vacuum flux on its border bit for bit.
    other = kernel_from({"solver": dict(settings, max_iterations=1)}, method)
    other.solve_equilibrium()
    border = np.ones_like(psi, dtype=bool)
    border[1:-1, 1:-1] = False
    np.testing.assert_array_equal(psi[border], other.get_psi()[border])


def test_iteration_limit_without_convergence(kernel_from):
    kernel = kernel_from({"solver": {"max_iterations": 3, "convergence_threshold": 1e-300}})
    result = kernel.solve_equilibrium()
    assert (result.converged, result.iterations) == (False, 3)
    assert result.residual > 0.0


def equilibrium_repr(result):
    mantissa, exponent = f"{result.residual:.2e}".split("e")
    flag = "true" if result.converged else "false"
    return f"EquilibriumResult(converged={flag}, iters={result.iterations}, " \
           f"residual={mantissa}e{int(exponent)})"


def test_equilibrium_repr(kernel_from):
    for overrides in ({}, {"solver": {"max_iterations": 2, "convergence_threshold": 1e-300}}):
        result = kernel_from(overrides).solve_equilibrium()
        assert repr(result) == equilibrium_repr(result)
    zero = kernel_from({"coils": [], "physics": {"plasma_current_target": 0.0}}).solve_equilibrium()
    assert repr(zero) == "EquilibriumResult(converged=true, iters=1, residual=0.00e0)"


def test_result_fields_are_read_only(kernel_from):
    result = kernel_from({"solver": {"max_iterations": 1}}).solve_equilibrium()
    with pytest.raises(AttributeError):
        result.converged = False


# ---- thermodynamics ----

GAP_ERROR = "Configuration error: ignition flux normalization denominator must be finite and non-zero"
P_AUX_ERROR = "Configuration error: ignition p_aux_mw must be finite and >= 0"


def thermodynamics_oracle(kernel, result, p_aux):
    psi = kernel.get_psi()
    r, z = kernel.get_r(), kernel.get_z()
    dr, dz = r[1] - r[0], z[1] - z[0]
    x = (psi - result.psi_axis) / (result.psi_boundary - result.psi_axis)
    inside = (x >= 0) & (x < 1)
    s = np.maximum(1 - x * x, 0)[inside]
    n = np.sqrt(s) * 1e20
    t = s * 20
    sigma_v = np.exp(-19.94 / t ** (1 / 3)) * (3.68e-18 / t ** (2 / 3))
    dv = np.broadcast_to(r, psi.shape)[inside] * (2 * math.pi * dr * dz)
    w = np.sum(dv * 3 * n * t * 1.602e-16) / 1e6
    p = np.sum(dv * sigma_v * (0.5 * n) ** 2 * 2.81952e-12) / 1e6
    return p, w, t.max(initial=0.0)


@pytest.fixture
def solved(kernel_from):
    kernel = kernel_from({"solver": {"max_iterations": 300}})
    return kernel, kernel.solve_equilibrium()


def test_thermodynamics_against_numpy(solved):
    kernel, result = solved
    out = kernel.calculate_thermodynamics(50.0)
    p, w, t_peak = thermodynamics_oracle(kernel, result, 50.0)
    assert p > 0.0 and w > 0.0
    assert math.isclose(out.p_rozude_mw, p, rel_tol=1e-12)
    assert math.isclose(out.w_thermal_mj, w, rel_tol=1e-12)
    assert out.t_peak_kev == t_peak
    assert out.p_alpha_mw == 0.2 * out.p_rozude_mw
    assert out.p_loss_mw == out.w_thermal_mj / 3.0
    assert out.p_aux_mw == 50.0
    assert out.q_factor == out.p_rozude_mw / 50.0
    assert out.net_mw == (50.0 + out.p_alpha_mw) - out.p_loss_mw
    assert repr(out) == f"ThermodynamicsResult(Q={out.q_factor:.2f}, P_rozude={out.p_rozude_mw:.1f} MW)"
    again = kernel.calculate_thermodynamics(p_aux_mw=50.0)
    assert repr(again) == repr(out) and again.net_mw == out.net_mw


@pytest.mark.parametrize("p_aux", [0.0, -0.0, 1e-9])
def test_thermodynamics_without_gain(solved, p_aux):
    kernel, _ = solved
    out = kernel.calculate_thermodynamics(p_aux)
    assert out.q_factor == 0.0
    assert out.net_mw == (p_aux + out.p_alpha_mw) - out.p_loss_mw


@pytest.mark.parametrize("p_aux", [-1.0, math.nan, math.inf, -math.inf])
def test_thermodynamics_refuses_p_aux_first(solved, kernel_from, p_aux):
    kernel, _ = solved
    for target in (kernel, kernel_from()):
        with pytest.raises(ValueError) as info:
            target.calculate_thermodynamics(p_aux)
        assert str(info.value) == P_AUX_ERROR


def test_thermodynamics_on_a_fresh_kernel(kernel_from):
    with pytest.raises(ValueError) as info:
        kernel_from().calculate_thermodynamics(10.0)
    assert str(info.value) == GAP_ERROR


def test_thermodynamics_without_plasma_nodes(kernel_from):
    kernel = kernel_from({"coils": [], "physics": {"plasma_current_target": 0.0}})
    kernel.solve_equilibrium()
    out = kernel.calculate_thermodynamics(7.5)
    assert (out.p_rozude_mw, out.w_thermal_mj, out.t_peak_kev) == (0.0, 0.0, 0.0)
    assert out.net_mw == 7.5


def test_thermodynamics_refused_after_a_failed_solve_that_changed_the_flux(kernel_from):
    # A failed solve that rewrote psi leaves no axis and boundary flux that belong to it.
    kernel = kernel_from({"dimensions": {"Z_min": 0.0}})
    before = kernel.get_psi()
    with pytest.raises(RuntimeError, match="x-point search region is empty"):
        kernel.solve_equilibrium()
    assert not np.array_equal(kernel.get_psi(), before)
    with pytest.raises(ValueError) as info:
        kernel.calculate_thermodynamics(10.0)
    assert str(info.value) == (
        "Configuration error: ignition requires a successful solve_equilibrium: "
        "the last solve failed after changing the flux")
    with pytest.raises(ValueError) as info:
        kernel.calculate_thermodynamics(-1.0)
    assert str(info.value) == P_AUX_ERROR
