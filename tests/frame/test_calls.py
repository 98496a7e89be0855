"""Argument matching, the None rule and scalar conversions of every entry kind.

Matching and conversion happen before any body runs: a refusal names its argument, and a call
whose arguments convert reaches its body and answers.
"""
import math
import pathlib

import numpy as np
import pytest

from .test_surface import CLASSES, FUNCTIONS


def refused(call, exc_type, param, message=None):
    with pytest.raises(exc_type) as info:
        call()
    assert type(info.value) is exc_type
    assert info.value.__notes__ == [f"while processing '{param}'"]
    if message is not None:
        assert str(info.value) == message
    return info.value


def vid(value):
    """Stable test id for an argument value."""
    if type(value).__repr__ is object.__repr__:
        return type(value).__name__
    return f"{type(value).__name__}({value!r})"[:48]


def plant(rz):
    return rz.PyPlantModel()


def inverse(rz):
    return rz.PyInverseSolver()


# (target, args, kwargs, message); the target resolves the callable from the module.
# Argument values are deliberately unconvertible: matching must fail before any conversion.
JUNK = object()
MATCHING = [
    # too many positional arguments, both forms; "arguments" stays plural, "was" only for one
    (lambda rz: rz.rutherford_island_growth, (JUNK,) * 6, {},
     "rutherford_island_growth() takes 5 positional arguments but 6 were given"),
    (lambda rz: rz.py_run_design_scan, (JUNK, JUNK), {},
     "py_run_design_scan() takes 1 positional arguments but 2 were given"),
    (lambda rz: rz.shafranov_bv, (JUNK,) * 6, {},
     "shafranov_bv() takes from 3 to 5 positional arguments but 6 were given"),
    (lambda rz: rz.simulate_tearing_mode, (JUNK,) * 5, {},
     "simulate_tearing_mode() takes from 1 to 4 positional arguments but 5 were given"),
    (lambda rz: rz.PyInverseSolver, (1,), {},
     "PyInverseSolver.__new__() takes 0 positional arguments but 1 was given"),
    (lambda rz: rz.PyPlantModel, (1, 2), {},
     "PyPlantModel.__new__() takes 0 positional arguments but 2 were given"),
    (lambda rz: rz.PyRozudeKernel, (JUNK, JUNK), {},
     "PyRozudeKernel.__new__() takes 1 positional arguments but 2 were given"),
    (lambda rz: rz.PyTomography, (JUNK,) * 6, {},
     "PyTomography.__new__() takes from 4 to 5 positional arguments but 6 were given"),
    (lambda rz: rz.PyNativeFlightSim, (JUNK,) * 4, {},
     "PyNativeFlightSim.__new__() takes from 0 to 3 positional arguments but 4 were given"),
    (lambda rz: plant(rz).wall_loading, (JUNK,) * 5, {},
     "PyPlantModel.wall_loading() takes 4 positional arguments but 5 were given"),
    (lambda rz: inverse(rz).reconstruct, (JUNK,) * 6, {},
     "PyInverseSolver.reconstruct() takes from 2 to 5 positional arguments but 6 were given"),
    (lambda rz: rz.PyNeuralTransport.from_npz, (JUNK, JUNK), {},
     "PyNeuralTransport.from_npz() takes 1 positional arguments but 2 were given"),
    # unexpected keyword
    (lambda rz: rz.shafranov_bv, (1.0, 2.0, 3.0), {"beta": 0.5},
     "shafranov_bv() got an unexpected keyword argument 'beta'"),
    (lambda rz: rz.PyHallMHD, (), {"m": 3},
     "PyHallMHD.__new__() got an unexpected keyword argument 'm'"),
    (lambda rz: rz.PyPlantModel, (), {"x": 1},
     "PyPlantModel.__new__() got an unexpected keyword argument 'x'"),
    (lambda rz: plant(rz).scan_radius, (JUNK, JUNK, JUNK), {"step": 1},
     "PyPlantModel.scan_radius() got an unexpected keyword argument 'step'"),
    (lambda rz: rz.PyFnoController.from_npz, (), {"file": "x.npz"},
     "PyFnoController.from_npz() got an unexpected keyword argument 'file'"),
    # a keyword's name is quoted up to 256 characters; lone surrogates are shown as they are
    (lambda rz: rz.shafranov_bv, (1.0, 2.0, 3.0), {"k" * 256: 1},
     f"shafranov_bv() got an unexpected keyword argument '{'k' * 256}'"),
    (lambda rz: rz.PyHallMHD, (), {"\u00e9" * 10**5: 1},
     f"PyHallMHD.__new__() got an unexpected keyword argument '{'\u00e9' * 256}...'"),
    (lambda rz: rz.shafranov_bv, (), {"\ud800" * 300: 1},
     f"shafranov_bv() got an unexpected keyword argument '{'\ud800' * 256}...'"),
    # multiple values
    (lambda rz: rz.py_kuramoto_step, (JUNK, JUNK, 0.1, 1.0), {"theta": JUNK},
     "py_kuramoto_step() got multiple values for argument 'theta'"),
    (lambda rz: rz.PyHallMHD, (64,), {"n": 32},
     "PyHallMHD.__new__() got multiple values for argument 'n'"),
    (lambda rz: rz.PyRozudeKernel, (JUNK,), {"config_path": JUNK},
     "PyRozudeKernel.__new__() got multiple values for argument 'config_path'"),
    (lambda rz: plant(rz).wall_loading, (JUNK, JUNK), {"p_neutron": JUNK, "kappa": JUNK},
     "PyPlantModel.wall_loading() got multiple values for argument 'p_neutron'"),
    # keywords are checked in the order given; each step precedes the next
    (lambda rz: rz.shafranov_bv, (1.0, 2.0, 3.0), {"beta": 1.0, "r_geo": 1.0},
     "shafranov_bv() got an unexpected keyword argument 'beta'"),
    (lambda rz: rz.shafranov_bv, (1.0, 2.0, 3.0), {"r_geo": 1.0, "beta": 1.0},
     "shafranov_bv() got multiple values for argument 'r_geo'"),
    (lambda rz: rz.shafranov_bv, (JUNK,) * 6, {"beta": 1.0},
     "shafranov_bv() takes from 3 to 5 positional arguments but 6 were given"),
    (lambda rz: rz.shafranov_bv, (), {"beta": 1.0},
     "shafranov_bv() got an unexpected keyword argument 'beta'"),
    # missing required arguments: one, two and three or more names, in parameter order
    (lambda rz: rz.shafranov_bv, (1.0, 2.0), {},
     "shafranov_bv() missing 1 required positional argument: 'ip_ma'"),
    (lambda rz: rz.shafranov_bv, (JUNK,), {},
     "shafranov_bv() missing 2 required positional arguments: 'a_min' and 'ip_ma'"),
    (lambda rz: rz.shafranov_bv, (), {},
     "shafranov_bv() missing 3 required positional arguments: 'r_geo', 'a_min', and 'ip_ma'"),
    (lambda rz: rz.shafranov_bv, (), {"a_min": JUNK, "beta_p": JUNK},
     "shafranov_bv() missing 2 required positional arguments: 'r_geo' and 'ip_ma'"),
    (lambda rz: rz.rutherford_island_growth, (JUNK,), {},
     "rutherford_island_growth() missing 4 required positional arguments: "
     "'delta_prime', 'beta_p', 'w_crit', and 'dt'"),
    (lambda rz: rz.PyRozudeKernel, (), {},
     "PyRozudeKernel.__new__() missing 1 required positional argument: 'config_path'"),
    (lambda rz: rz.PySnnController, (), {},
     "PySnnController.__new__() missing 2 required positional arguments: "
     "'target_r' and 'target_z'"),
    (lambda rz: rz.PyMpcController, (), {"target": JUNK},
     "PyMpcController.__new__() missing 1 required positional argument: 'b_matrix'"),
    (lambda rz: rz.PyTomography, (), {"lambda_reg": JUNK},
     "PyTomography.__new__() missing 4 required positional arguments: "
     "'chords', 'r_range', 'z_range', and 'res'"),
    (lambda rz: plant(rz).tritium_breeding_ratio, (), {},
     "PyPlantModel.tritium_breeding_ratio() missing 4 required positional arguments: "
     "'n_li6', 'sigma_li6', 'neutron_flux', and 'blanket_vol'"),
    (lambda rz: plant(rz).scan_radius, (JUNK,), {},
     "PyPlantModel.scan_radius() missing 2 required positional arguments: 'r_max' and 'steps'"),
    (lambda rz: (lambda *a, **k: rz.PyPlantModel.wall_loading(rz.PyPlantModel(), *a, **k)),
     (JUNK,), {},
     "PyPlantModel.wall_loading() missing 3 required positional arguments: "
     "'r', 'a', and 'kappa'"),
    (lambda rz: inverse(rz).reconstruct, (), {"initial_p": JUNK},
     "PyInverseSolver.reconstruct() missing 2 required positional arguments: "
     "'probes' and 'measurements'"),
    (lambda rz: rz.PyNeuralTransport.from_npz, (), {},
     "PyNeuralTransport.from_npz() missing 1 required positional argument: 'path'"),
]


@pytest.mark.parametrize("target, args, kwargs, message", MATCHING,
                         ids=[row[3].split(" ", 1)[0] + f"-{i}" for i, row in enumerate(MATCHING)])
def test_argument_matching_texts(rz, target, args, kwargs, message):
    func = target(rz)
    with pytest.raises(TypeError) as info:
        func(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert not hasattr(info.value, "__notes__")


def test_noargs_function_refuses_arguments(rz):
    func = rz.py_rotating_frc_bvp_acceptance_status
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        func(1)
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        func(x=1)
    result = func()
    assert type(result) is dict and type(result["status"]) is str


# ---------------------------------------------------------------------------------------------
# The None rule: only a None-default parameter takes None as omission.

@pytest.mark.parametrize("call, param", [
    (lambda rz: rz.shafranov_bv(1.0, 2.0, 3.0, beta_p=None), "beta_p"),
    (lambda rz: rz.shafranov_bv(1.0, 2.0, 3.0, li=None), "li"),
    (lambda rz: rz.simulate_tearing_mode(10, beta_p=None), "beta_p"),
    (lambda rz: rz.PyHallMHD(n=None), "n"),
    (lambda rz: rz.PyHallMHD(background_amplitude=None), "background_amplitude"),
    (lambda rz: rz.PyDriftWave(None), "n"),
    (lambda rz: rz.PyBreedingBlanket(thickness_cm=None), "thickness_cm"),
    (lambda rz: rz.rutherford_island_growth(None, 1.0, 0.8, 0.05, 0.01), "w"),
], ids=["shafranov-beta_p", "shafranov-li", "tearing-beta_p", "hall-n", "hall-bg", "drift-n",
        "blanket", "required"])
def test_none_refused_where_default_is_not_none(rz, call, param):
    refused(lambda: call(rz), TypeError, param)


def test_hall_mhd_none_means_omitted(rz):
    first_step = rz.PyHallMHD(seed=7).step()
    for explicit in (rz.PyHallMHD(eta=None, seed=7), rz.PyHallMHD(64, None, None, 7),
                     rz.PyHallMHD(eta=None, nu=None, seed=7)):
        assert (explicit.eta, explicit.nu, explicit.grid_size) == (1e-4, 1e-4, 64)
        assert explicit.step() == first_step


@pytest.mark.parametrize("explicit, omitted", [
    (lambda rz: rz.PyDriftWave(8, seed=None).step(), lambda rz: rz.PyDriftWave(8).step()),
    (lambda rz: rz.simulate_tearing_mode(5, None), lambda rz: rz.simulate_tearing_mode(5)),
], ids=["drift-wave", "tearing"])
def test_seed_none_means_omitted(rz, explicit, omitted):
    # Both draw their seed from the system: the same kind of answer, not the same values.
    a, b = explicit(rz), omitted(rz)
    assert type(a) is type(b) and len(a) == len(b)


# ---------------------------------------------------------------------------------------------
# Scalar conversions. Each refusal keeps the converter's class and message and carries exactly
# one note naming the argument.

class FloatLike:
    def __float__(self):
        return 0.25


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"IndexOnly({self.value})"


class FloatSub(float):
    pass


class IntSub(int):
    pass


class StrSub(str):
    pass


def rutherford(rz, **override):
    kwargs = dict(w=0.1, delta_prime=1.0, beta_p=0.8, w_crit=0.05, dt=0.01)
    kwargs.update(override)
    return rz.rutherford_island_growth(**kwargs)


@pytest.mark.parametrize("value", [
    1, True, np.float32(0.5), np.float64(0.5), np.int64(2), FloatSub(0.5), FloatLike(),
    IndexOnly(3), float("nan"), float("inf"),
], ids=vid)
def test_float_accepts(rz, value):
    # The increment is proportional to dt: the converted value is the one the body used.
    result = rutherford(rz, dt=value)
    per_step = rutherford(rz, dt=1.0)
    assert type(result) is float
    assert result == per_step * float(value) or (math.isnan(result) and math.isnan(float(value)))


@pytest.mark.parametrize("value, exc_type", [
    ("1.0", TypeError), (None, TypeError), (object(), TypeError), ([1.0], TypeError),
    (10**400, OverflowError), (1j, TypeError),
], ids=vid)
def test_float_refuses(rz, value, exc_type):
    refused(lambda: rutherford(rz, w_crit=value), exc_type, "w_crit")


def test_conversion_runs_in_parameter_order_not_keyword_order(rz):
    refused(lambda: rz.rutherford_island_growth(dt="x", w="y", delta_prime=1.0, beta_p=1.0,
                                                w_crit=1.0), TypeError, "w")


@pytest.mark.parametrize("value", [0, 1, True, np.int64(1), np.uint64(1), IndexOnly(1),
                                   IntSub(1)], ids=vid)
def test_unsigned_accepts(rz, value):
    result = rz.py_run_design_scan(value)
    assert type(result) is list and len(result) <= int(value)
    assert all(type(point) is dict for point in result)


@pytest.mark.parametrize("value, exc_type", [
    (-1, OverflowError), (2**64, OverflowError), (np.int64(-1), OverflowError),
    (IndexOnly(-5), OverflowError), (2.0, TypeError), (np.float64(1.0), TypeError),
    ("3", TypeError), (None, TypeError),
], ids=vid)
def test_unsigned_refuses(rz, value, exc_type):
    refused(lambda: rz.py_run_design_scan(value), exc_type, "n_samples")


def test_unsigned_full_range(rz):
    top = rz.PyDriftWave(8, seed=2**64 - 1).step()
    assert np.array_equal(top, rz.PyDriftWave(8, seed=2**64 - 1).step())
    assert not np.array_equal(top, rz.PyDriftWave(8, seed=2**64 - 2).step())
    refused(lambda: rz.PyDriftWave(8, seed=2**64), OverflowError, "seed")


def firing(rz, antithetic):
    return rz.vorn_sample_firing(np.array([0.5, 0.25]), 4, 7, antithetic)


@pytest.mark.parametrize("value", [True, False, np.True_, np.bool_(False)], ids=vid)
def test_bool_accepts(rz, value):
    result = firing(rz, value)
    assert isinstance(result, np.ndarray) and result.shape == (2,)
    assert np.array_equal(result, firing(rz, bool(value)))


@pytest.mark.parametrize("value, message", [
    (1, "'int' object is not an instance of 'bool'"),
    (0, "'int' object is not an instance of 'bool'"),
    (1.0, "'float' object is not an instance of 'bool'"),
    ("True", "'str' object is not an instance of 'bool'"),
    (np.int64(1), "'int64' object is not an instance of 'bool'"),
    (None, "'None' is not an instance of 'bool'"),
], ids=vid)
def test_bool_refuses(rz, value, message):
    refused(lambda: firing(rz, value), TypeError, "antithetic", message)


@pytest.mark.parametrize("value", ["/nonexistent/dir/reactor.json",
                                   StrSub("/nonexistent/dir/reactor.json")], ids=vid)
def test_text_accepts(rz, value):
    # The path reaches the body, which finds no such file: its own OSError, without a note.
    for call in (rz.PyRozudeKernel, rz.PyNeuralTransport.from_npz):
        with pytest.raises(OSError) as info:
            call(value)
        assert str(info.value) == "IO error: No such file or directory (os error 2)"
        assert not hasattr(info.value, "__notes__")


@pytest.mark.parametrize("value, message", [
    (1, "'int' object is not an instance of 'str'"),
    (b"reactor.json", "'bytes' object is not an instance of 'str'"),
    (pathlib.PurePosixPath("reactor.json"), "'PurePosixPath' object is not an instance of 'str'"),
    (None, "'None' is not an instance of 'str'"),
], ids=vid)
def test_text_refuses(rz, value, message):
    refused(lambda: rz.PyRozudeKernel(value), TypeError, "config_path", message)
    refused(lambda: rz.PyFnoController.from_npz(path=value), TypeError, "path", message)


def test_text_refuses_lone_surrogate(rz):
    refused(lambda: rz.PyRozudeKernel("reactor\ud800.json"), UnicodeEncodeError, "config_path")


def test_text_with_nul_is_refused_by_the_reader(rz):
    # The text reaches the body whole: the NUL is found there, not cut off as the system would.
    with pytest.raises(OSError) as info:
        rz.PyRozudeKernel("reactor\0.json")
    assert str(info.value) == "IO error: file name contained an unexpected NUL byte"


@pytest.mark.parametrize("call, exc_type, param", [
    (lambda rz: rz.PyPlantModel().wall_loading("x", 1.0, 1.0, 1.0), TypeError, "p_neutron"),
    (lambda rz: rz.PyPlantModel().wall_loading(1.0, 1.0, 1.0, kappa=None), TypeError, "kappa"),
    (lambda rz: rz.PyPlantModel().scan_radius(1.0, 2.0, -1), OverflowError, "steps"),
    (lambda rz: rz.PyPlantModel().scan_radius(1.0, 2.0, 3.0), TypeError, "steps"),
    (lambda rz: rz.PyBreedingBlanket(thickness_cm="x"), TypeError, "thickness_cm"),
    (lambda rz: rz.PySnnPool(n_neurons=-1), OverflowError, "n_neurons"),
    (lambda rz: rz.PySpiAblationSolver(2.0), TypeError, "n_fragments"),
    (lambda rz: rz.PyNativeFlightSim(control_hz="fast"), TypeError, "control_hz"),
], ids=["method-float", "method-none", "method-uint-neg", "method-uint-float", "ctor-float",
        "ctor-uint", "ctor-uint-float", "ctor-last"])
def test_methods_and_constructors_convert_with_notes(rz, call, exc_type, param):
    refused(lambda: call(rz), exc_type, param)


def shafranov_bv_oracle(r_geo, a_min, ip_ma, beta_p=0.5, li=0.8):
    """Shafranov's vertical field, -mu0 Ip / (4 pi R) (ln(8 R / a) + beta_p + li / 2 - 3 / 2)."""
    return -1e-7 * ip_ma * 1e6 / r_geo * (math.log(8 * r_geo / a_min) + beta_p + li / 2 - 1.5)


def wall_loading_oracle(p_neutron, r, a, kappa):
    """Neutron power over the plasma surface 4 pi^2 R a sqrt((1 + kappa^2) / 2)."""
    return p_neutron / (4 * math.pi**2 * r * a * math.sqrt((1 + kappa**2) / 2))


@pytest.mark.parametrize("call, check", [
    (lambda rz: rz.PyPlantModel().wall_loading(1.0e3, 6.2, 2.0, 1.7),
     lambda r, rz: math.isclose(r, wall_loading_oracle(1.0e3, 6.2, 2.0, 1.7), rel_tol=1e-12)),
    (lambda rz: rz.PyPlantModel().scan_radius(r_min=5.0, r_max=7.0, steps=3),
     lambda r, rz: [row[0] for row in r] == [5.0, 6.0, 7.0] and all(len(row) == 6 for row in r)),
    (lambda rz: rz.PyBreedingBlanket(80.0, 0.6).solve_transport(1e14),
     lambda r, rz: r == rz.PyBreedingBlanket().solve_transport(1e14) and r[0] > 0.0),
    (lambda rz: rz.shafranov_bv(6.2, 2.0, 15.0),
     lambda r, rz: len(r) == 3 and math.isclose(r[0], shafranov_bv_oracle(6.2, 2.0, 15.0),
                                                rel_tol=1e-9)),
], ids=["wall_loading", "scan_radius", "blanket", "shafranov"])
def test_valid_calls_get_past_the_frame(rz, call, check):
    assert check(call(rz), rz)


# ---------------------------------------------------------------------------------------------
# No argument may bring the interpreter down: every entry, fed uniform junk, either answers or
# raises an ordinary exception (a native fault would surface as the non-Exception panic).

SWEEP_VALUES = [None, "x", JUNK, -1, float("nan"), 0, [], ()]


def _arity(signature):
    params = [p for p in signature.strip("()").split(", ") if p]
    return {len(params), len([p for p in params if "=" not in p])}


def _sweep(func, signature):
    for value in SWEEP_VALUES:
        for count in _arity(signature):
            try:
                func(*[value] * count)
            except Exception:  # noqa: BLE001 - any ordinary error is an acceptable refusal
                pass


@pytest.mark.parametrize("name", [n for n, (sig, _) in FUNCTIONS.items() if sig != "()"])
def test_junk_arguments_never_fault_functions(rz, name):
    _sweep(getattr(rz, name), FUNCTIONS[name][0])


@pytest.mark.parametrize("cls_name", CLASSES)
def test_junk_arguments_never_fault_classes(rz, cls_name):
    stored, methods, _ = CLASSES[cls_name]
    cls = getattr(rz, cls_name)
    instance = None
    if stored is not None and stored.startswith(cls_name + "("):
        _sweep(cls, stored[len(cls_name):].split("\n--\n\n", 1)[0])
        try:
            instance = cls()
        except TypeError:
            pass  # needs arguments: constructor sweep only
    for meth, params, kind, _ in methods:
        if kind == "static":
            _sweep(getattr(cls, meth), f"({params})")
        elif instance is not None and kind != "no arguments":
            _sweep(getattr(instance, meth), f"({params})")


@pytest.mark.parametrize("value, message", [
    (1, "'int' object is not an instance of 'PyRmfConfig'"),
    (None, "'None' is not an instance of 'PyRmfConfig'"),
], ids=["int", "None"])
def test_class_typed_argument_refusals(rz, value, message):
    refused(lambda: rz.PyRmfController(value), TypeError, "config", message)
    refused(lambda: rz.PyRmfController(rz.PyRmfAotCertificate()), TypeError, "config",
            "'PyRmfAotCertificate' object is not an instance of 'PyRmfConfig'")
