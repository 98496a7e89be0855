"""Argument matching, the None rule and scalar conversions of every entry kind.

Matching and conversion happen before any body runs, so these texts hold whether or not an
entry's subsystem is built; a call with valid arguments either answers or, while its body is
still missing, raises NotImplementedError naming the entry.
"""
import pathlib

import numpy as np
import pytest

from .test_surface import CLASSES, FUNCTIONS

UNBUILT = object()


def reach(call, entry, also=()):
    """Run a call whose arguments are valid; return its result or UNBUILT."""
    try:
        return call()
    except NotImplementedError as exc:
        assert entry in str(exc)
        return UNBUILT
    except also:
        return UNBUILT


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
    result = reach(func, "py_rotating_frc_bvp_acceptance_status")
    assert result is UNBUILT or isinstance(result, dict)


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


def _same_outcome(first, second, entry):
    a = reach(first, entry)
    b = reach(second, entry)
    assert (a is UNBUILT) == (b is UNBUILT)
    return a, b


def test_hall_mhd_none_means_omitted(rz):
    for explicit in (lambda: rz.PyHallMHD(eta=None),
                     lambda: rz.PyHallMHD(64, None, None, None),
                     lambda: rz.PyHallMHD(eta=None, nu=None, seed=None)):
        a, b = _same_outcome(explicit, lambda: rz.PyHallMHD(), "PyHallMHD")
        if a is not UNBUILT:
            assert (a.eta, a.nu, a.grid_size) == (b.eta, b.nu, b.grid_size)


@pytest.mark.parametrize("explicit, omitted, entry", [
    (lambda rz: rz.PyDriftWave(seed=None), lambda rz: rz.PyDriftWave(), "PyDriftWave"),
    (lambda rz: rz.simulate_tearing_mode(5, None), lambda rz: rz.simulate_tearing_mode(5),
     "simulate_tearing_mode"),
])
def test_seed_none_means_omitted(rz, explicit, omitted, entry):
    _same_outcome(lambda: explicit(rz), lambda: omitted(rz), entry)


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
    result = reach(lambda: rutherford(rz, dt=value), "rutherford_island_growth")
    assert result is UNBUILT or type(result) is float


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
    result = reach(lambda: rz.py_run_design_scan(value), "py_run_design_scan")
    assert result is UNBUILT or (type(result) is list and len(result) <= int(value))


@pytest.mark.parametrize("value, exc_type", [
    (-1, OverflowError), (2**64, OverflowError), (np.int64(-1), OverflowError),
    (IndexOnly(-5), OverflowError), (2.0, TypeError), (np.float64(1.0), TypeError),
    ("3", TypeError), (None, TypeError),
], ids=vid)
def test_unsigned_refuses(rz, value, exc_type):
    refused(lambda: rz.py_run_design_scan(value), exc_type, "n_samples")


def test_unsigned_full_range(rz):
    reach(lambda: rz.PyDriftWave(8, seed=2**64 - 1), "PyDriftWave")
    refused(lambda: rz.PyDriftWave(8, seed=2**64), OverflowError, "seed")


def firing(rz, antithetic):
    return rz.vorn_sample_firing(np.array([0.5, 0.25]), 4, 7, antithetic)


@pytest.mark.parametrize("value", [True, False, np.True_, np.bool_(False)], ids=vid)
def test_bool_accepts(rz, value):
    result = reach(lambda: firing(rz, value), "vorn_sample_firing")
    assert result is UNBUILT or (isinstance(result, np.ndarray) and result.shape == (2,))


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
    # A missing file is the body's own OSError once the kernel is built.
    reach(lambda: rz.PyRozudeKernel(value), "PyRozudeKernel", also=OSError)
    reach(lambda: rz.PyNeuralTransport.from_npz(value), "from_npz", also=OSError)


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


def test_text_with_nul_does_not_crash(rz):
    with pytest.raises(Exception):
        rz.PyRozudeKernel("reactor\0.json")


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


@pytest.mark.parametrize("call, entry", [
    (lambda rz: rz.PyPlantModel().wall_loading(1.0e3, 6.2, 2.0, 1.7), "wall_loading"),
    (lambda rz: rz.PyPlantModel().scan_radius(r_min=5.0, r_max=7.0, steps=3), "scan_radius"),
    (lambda rz: rz.PyBreedingBlanket(80.0, 0.6), "PyBreedingBlanket"),
    (lambda rz: rz.shafranov_bv(6.2, 2.0, 15.0), "shafranov_bv"),
], ids=["wall_loading", "scan_radius", "blanket", "shafranov"])
def test_valid_calls_get_past_the_frame(rz, call, entry):
    reach(lambda: call(rz), entry)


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
            except Exception:  # any ordinary error is an acceptable refusal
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
        except (NotImplementedError, TypeError):
            pass  # needs arguments, or its body is not built yet: constructor sweep only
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
