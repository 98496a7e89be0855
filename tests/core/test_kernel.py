"""The PyRozudeKernel object before any solve: grid and array accessors, shapes, copies and the
choice of the inner solver."""
import numpy as np
import pytest

from machine import grid_text, side_of

from .conftest import MINIMAL


def config_with(write_config, nr, nz, r=(1.0, 3.0), z=(-1.0, 1.0)):
    text = MINIMAL.replace("[5,7]", f"[{nr},{nz}]").replace(
        '"R_min":1,"R_max":2,"Z_min":-1,"Z_max":1',
        f'"R_min":{r[0]!r},"R_max":{r[1]!r},"Z_min":{z[0]!r},"Z_max":{z[1]!r}')
    return write_config(text)


def expected_axis(n, lo, hi):
    # j * step + lo per index, the same two roundings as the kernel.
    step = (hi - lo) / (n - 1) if n >= 2 else 0.0
    return np.arange(n, dtype=np.float64) * step + lo


def test_shapes_and_axes(rz, write_config):
    kernel = rz.PyRozudeKernel(config_with(write_config, 65, 129, r=(0.1, 0.7), z=(-2.0, 2.3)))
    assert kernel.grid_shape() == (65, 129)
    r, z = kernel.get_r(), kernel.get_z()
    assert r.shape == (65,) and z.shape == (129,)
    np.testing.assert_array_equal(r, expected_axis(65, 0.1, 0.7))
    np.testing.assert_array_equal(z, expected_axis(129, -2.0, 2.3))
    for array in (kernel.get_psi(), kernel.get_j_phi()):
        assert array.shape == (129, 65) and array.dtype == np.float64
        assert array.flags.c_contiguous and array.flags.writeable
        assert not array.any()


@pytest.mark.parametrize(("nr", "nz", "psi_shape", "r_values"), [
    (1, 1, (1, 1), [1.0]),
    (0, 5, (5, 0), []),
    (5, 0, (0, 5), [1.0, 1.5, 2.0, 2.5, 3.0]),
])
def test_degenerate_grids_construct(rz, write_config, nr, nz, psi_shape, r_values):
    kernel = rz.PyRozudeKernel(config_with(write_config, nr, nz))
    assert kernel.grid_shape() == (nr, nz)
    assert kernel.get_psi().shape == psi_shape
    assert kernel.get_j_phi().shape == psi_shape
    assert kernel.get_r().tolist() == r_values


@pytest.mark.parametrize(("nr", "nz"), [(2**32, 2**32), (2**62, 1), (1, 2**63)])
def test_unallocatable_grid_is_an_orderly_error(rz, write_config, nr, nz):
    with pytest.raises(MemoryError) as info:
        rz.PyRozudeKernel(config_with(write_config, nr, nz))
    assert str(info.value).startswith(f"an R-Z grid of {nr} x {nz} points (")


def test_grid_refused_when_its_meshes_together_exceed_memory(rz, write_config):
    # Each of the kernel's four meshes (the grid's R and Z meshes, psi, j_phi) takes 30 % of the
    # memory: any one fits, all four do not. Filling them would end the process.
    n = side_of(0.3)
    with pytest.raises(MemoryError) as info:
        rz.PyRozudeKernel(config_with(write_config, n, n + 1))
    assert str(info.value) == grid_text(n, n + 1, 4)


def test_arrays_are_copies(rz, minimal_config):
    kernel = rz.PyRozudeKernel(minimal_config)
    psi = kernel.get_psi()
    psi[:] = 7.0
    kernel.get_r()[0] = -1.0
    assert not kernel.get_psi().any()
    assert kernel.get_r()[0] == 1.0
    assert kernel.get_psi() is not kernel.get_psi()


@pytest.mark.parametrize(("name", "method"), [
    ("sor", "sor"),
    ("SOR", "sor"),
    ("PICARD_SOR", "sor"),
    ("MultiGrid", "multigrid"),
    ("mg", "multigrid"),
    ("Picard_Multigrid", "multigrid"),
])
def test_set_solver_method(rz, minimal_config, name, method):
    kernel = rz.PyRozudeKernel(minimal_config)
    assert kernel.solver_method() == "sor"
    if method == "sor":
        kernel.set_solver_method("multigrid")
    assert kernel.set_solver_method(name) is None
    assert kernel.solver_method() == method


@pytest.mark.parametrize("name", [" sor", "", "sor ", "multi-grid", "s\u00f6r", "\u0455or", "sor\0"])
def test_unknown_solver_method(rz, minimal_config, name):
    kernel = rz.PyRozudeKernel(minimal_config)
    kernel.set_solver_method("mg")
    with pytest.raises(ValueError) as info:
        kernel.set_solver_method(name)
    assert info.value.args == (f"Unknown solver method '{name}'. Use 'sor' or 'multigrid'.",)
    assert kernel.solver_method() == "multigrid"


def test_set_solver_method_argument(rz, minimal_config):
    kernel = rz.PyRozudeKernel(minimal_config)
    assert kernel.set_solver_method(method="mg") is None
    with pytest.raises(TypeError):
        kernel.set_solver_method(b"sor")
    with pytest.raises(TypeError):
        kernel.set_solver_method()
