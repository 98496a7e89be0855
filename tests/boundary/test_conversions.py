"""The argument conversion table, one row per accepted or refused value of each argument kind.

A row names an entry with a parameter of the kind, the value, and the outcome: accepted (the
value reaches the body, and where a check is given the result shows the converted value) or
refused (exception class, message, and exactly one note naming the parameter).
"""
import collections
import math
import pathlib

import numpy as np
import pytest

from .support import (
    FloatLike,
    FloatSub,
    IndexOnly,
    IntSub,
    IterRaises,
    LyingFloat,
    RaisingFloat,
    RaisingIndex,
    Seq,
    StrSub,
    big_endian,
    fake_numpy_bool,
    misaligned,
    truncating_list,
)

HUGE_LEN = 2**62


class OwnMemoryError(MemoryError):
    pass


def module_raises(error):
    """An object whose type's `__module__` cannot be read: reading it raises `error`."""
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__module__":
                raise error
            return super().__getattribute__(name)
    return Meta("Unread", (), {})()


class Accepted:
    """The value converts. `check(result, rz)` tests the result; `body_errors` are exception
    classes the body may raise for the value (without an argument note)."""

    def __init__(self, check=None, body_errors=()):
        self.check = check
        self.body_errors = body_errors


class Refused:
    """The value is refused with `exc_type`, one note naming `param`, and the message given
    exactly (`message`) or as a fragment (`contains`)."""

    def __init__(self, exc_type, param, message=None, contains=None):
        self.exc_type = exc_type
        self.param = param
        self.message = message
        self.contains = contains


class Echoed:
    """The value converts and the built body refuses it with a ValueError quoting it."""

    def __init__(self, text):
        self.text = text


ROWS = []


def row(kind, label, call, outcome):
    ROWS.append(pytest.param(call, outcome, id=f"{kind}: {label}"))


def same_bits(a, b):
    return float(a).hex() == float(b).hex() or (math.isnan(a) and math.isnan(b))


# ---- float: PyRmfAotCertificate stores its floats unvalidated, so the read-back shows the
# converted value; shafranov_bv is a module function with float parameters.

def certificate_reads(expected):
    return Accepted(lambda cert, rz: same_bits(cert.max_freq_hz, expected)
                    and type(cert.max_freq_hz) is float)


for label, value, expected in [
    ("exact float", 2.5, 2.5), ("negative zero", -0.0, -0.0), ("int", 3, 3.0),
    ("int beyond 2**53", 2**53 + 1, float(2**53 + 1)), ("True", True, 1.0),
    ("float subclass", FloatSub(0.75), 0.75), ("__float__", FloatLike(0.25), 0.25),
    ("__index__", IndexOnly(7), 7.0), ("numpy float32", np.float32(0.5), 0.5),
    ("numpy int64", np.int64(-4), -4.0), ("NaN", math.nan, math.nan),
    ("inf", math.inf, math.inf), ("-inf", -math.inf, -math.inf),
]:
    row("float", label, lambda rz, v=value: rz.PyRmfAotCertificate(max_freq_hz=v),
        certificate_reads(expected))

for label, value, exc_type, message in [
    ("str", "1.0", TypeError, "must be real number, not str"),
    ("None", None, TypeError, "must be real number, not NoneType"),
    ("list", [1.0], TypeError, "must be real number, not list"),
    ("complex", 1j, TypeError, "must be real number, not complex"),
    ("int too large", 10**400, OverflowError, "int too large to convert to float"),
    ("__float__ raises", RaisingFloat(), ZeroDivisionError, "float refused"),
    ("__float__ returns str", LyingFloat(), TypeError,
     "LyingFloat.__float__ returned non-float (type str)"),
]:
    row("float", label, lambda rz, v=value: rz.shafranov_bv(6.2, 2.0, ip_ma=v),
        Refused(exc_type, "ip_ma", message))
    row("float", f"{label} (constructor)",
        lambda rz, v=value: rz.PyRmfAotCertificate(1.0, 2.0, v),
        Refused(exc_type, "max_phase_error", message))

# ---- unsigned integer: PyRmfConfig stores n_neurons unvalidated; py_seed_alpha_particles
# makes n particles.

for label, value, expected in [
    ("zero", 0, 0), ("True", True, 1), ("int subclass", IntSub(3), 3),
    ("__index__", IndexOnly(5), 5), ("numpy int64", np.int64(6), 6),
    ("numpy uint64 maximum", np.uint64(2**64 - 1), 2**64 - 1), ("maximum", 2**64 - 1, 2**64 - 1),
]:
    row("unsigned", label, lambda rz, v=value: rz.PyRmfConfig(n_neurons=v),
        Accepted(lambda config, rz, e=expected: config.n_neurons == e
                 and type(config.n_neurons) is int))

for label, value, count in [("True", True, 1), ("numpy int64", np.int64(2), 2)]:
    row("unsigned", f"{label} as a count",
        lambda rz, v=value: rz.py_seed_alpha_particles(v, 6.2, 0.0, 3.5, 0.1, 1.0),
        Accepted(lambda particles, rz, c=count: len(particles) == c))

for label, value, exc_type, message in [
    ("-1", -1, OverflowError, "can't convert negative int to unsigned"),
    ("2**64", 2**64, OverflowError, "int too big to convert"),
    ("negative __index__", IndexOnly(-5), OverflowError, "can't convert negative int to unsigned"),
    ("numpy int64 -1", np.int64(-1), OverflowError, "can't convert negative int to unsigned"),
    ("float 2.0", 2.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ("numpy float64", np.float64(1.0), TypeError,
     "'numpy.float64' object cannot be interpreted as an integer"),
    ("str", "3", TypeError, "'str' object cannot be interpreted as an integer"),
    ("None", None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    ("__index__ raises", RaisingIndex(), ZeroDivisionError, "index refused"),
]:
    row("unsigned", label, lambda rz, v=value: rz.PyRmfConfig(n_neurons=v),
        Refused(exc_type, "n_neurons", message))
row("unsigned", "-1 (PyHallMHD)", lambda rz: rz.PyHallMHD(n=-1),
    Refused(OverflowError, "n", "can't convert negative int to unsigned"))
row("unsigned", "-1 (function)", lambda rz: rz.py_seed_alpha_particles(-1, 6.2, 0.0, 3.5, 0.1, 1.0),
    Refused(OverflowError, "n", "can't convert negative int to unsigned"))

# ---- bool: the Boolean singletons and NumPy booleans only.

def firing(rz, antithetic):
    return rz.vorn_sample_firing(np.array([0.5, 0.25]), 4, 7, antithetic)


for label, value in [("True", True), ("False", False), ("numpy True_", np.True_),
                     ("numpy bool_ false", np.bool_(False)),
                     ("look-alike numpy bool with __bool__", fake_numpy_bool(lambda s: True))]:
    row("bool", label, lambda rz, v=value: firing(rz, v), Accepted())
row("bool", "numpy True_ (keyword, optional)",
    lambda rz: rz.py_kuramoto_step(np.zeros(2), np.zeros(2), 0.1, 1.0, wrap=np.True_), Accepted())

for label, value, message in [
    ("int 1", 1, "'int' object is not an instance of 'bool'"),
    ("int 0", 0, "'int' object is not an instance of 'bool'"),
    ("float", 1.0, "'float' object is not an instance of 'bool'"),
    ("str", "True", "'str' object is not an instance of 'bool'"),
    ("numpy int64", np.int64(1), "'int64' object is not an instance of 'bool'"),
    ("None", None, "'None' is not an instance of 'bool'"),
    ("look-alike numpy bool without __bool__", fake_numpy_bool(),
     "object of type '<class 'numpy.bool_'>' does not define a '__bool__' conversion"),
    ("type whose __module__ raises", module_raises(ValueError("mine")),
     "'Unread' object is not an instance of 'bool'"),
]:
    row("bool", label, lambda rz, v=value: firing(rz, v), Refused(TypeError, "antithetic", message))
# Reading the type's module is the caller's code: an interruption there ends the conversion.
for error in [KeyboardInterrupt("mine"), MemoryError("mine")]:
    row("bool", f"type whose __module__ raises {type(error).__name__}",
        lambda rz, e=error: firing(rz, module_raises(e)),
        Refused(type(error), "antithetic", "mine"))


def _raising_truth(self):
    raise ZeroDivisionError("truth refused")


row("bool", "numpy bool whose truth raises", lambda rz: firing(rz, fake_numpy_bool(_raising_truth)),
    Refused(ZeroDivisionError, "antithetic", "truth refused"))
row("bool", "int for deterministic",
    lambda rz: rz.PyNativeFlightSim().run_shot(1.0, deterministic=1),
    Refused(TypeError, "deterministic", "'int' object is not an instance of 'bool'"))

# ---- text: str and subclasses as UTF-8. An unknown jacobian_mode comes back in the body's
# message, which shows the text that arrived.

def reconstruct(rz, mode):
    return rz.PyInverseSolver().reconstruct([0.1, 0.5, 0.9], [1.0, 1.0, 1.0], jacobian_mode=mode)


for label, value in [("str", "bogus"), ("str subclass", StrSub("bogus")),
                     ("non-ASCII", "b\u00f6gus \u2126"), ("embedded NUL", "bo\0gus")]:
    row("text", label, lambda rz, v=value: reconstruct(rz, v), Echoed(str(value)))

for label, value, message in [
    ("bytes", b"analytical", "'bytes' object is not an instance of 'str'"),
    ("path", pathlib.PurePosixPath("analytical"),
     "'PurePosixPath' object is not an instance of 'str'"),
    ("int", 1, "'int' object is not an instance of 'str'"),
    ("None", None, "'None' is not an instance of 'str'"),
]:
    row("text", label, lambda rz, v=value: reconstruct(rz, v),
        Refused(TypeError, "jacobian_mode", message))
row("text", "bytes (constructor)", lambda rz: rz.PyRozudeKernel(b"reactor.json"),
    Refused(TypeError, "config_path", "'bytes' object is not an instance of 'str'"))
row("text", "lone surrogate", lambda rz: reconstruct(rz, "analytical\ud800"),
    Refused(UnicodeEncodeError, "jacobian_mode",
            "'utf-8' codec can't encode character '\\ud800' in position 10: "
            "surrogates not allowed"))
row("text", "lone surrogate (static method)", lambda rz: rz.PyFnoController.from_npz("\udfff"),
    Refused(UnicodeEncodeError, "path"))

# ---- float sequence: anything passing the sequence check except str, elements in iteration
# order. solve_coil_currents answers one current per element; the reference is the same call
# with a plain list.

def coils(rz, green):
    return rz.solve_coil_currents(green, 25.0)


def coils_like(values):
    return Accepted(lambda result, rz: result == coils(rz, [float(v) for v in values]))


for label, value, reference in [
    ("list", [3.0, 4.0], [3, 4]), ("tuple of ints", (3, 4), [3, 4]),
    ("numpy float64", np.array([3.0, 4.0]), [3, 4]),
    ("numpy int64", np.array([3, 4]), [3, 4]),
    ("numpy reversed view", np.array([4.0, 3.0])[::-1], [3, 4]),
    ("range", range(3, 5), [3, 4]), ("bytes yield ints", b"\x03\x04", [3, 4]),
    ("mixed numbers", [np.float32(3.0), FloatLike(4.0)], [3, 4]),
    ("__len__ too small", Seq([3.0, 4.0, 5.0], length=1), [3, 4, 5]),
    ("__len__ raises", Seq([3.0, 4.0], len_error=ZeroDivisionError("no length")), [3, 4]),
    ("__len__ raises ValueError", Seq([3.0, 4.0], len_error=ValueError("no length")), [3, 4]),
    ("iteration order, not index order", Seq([9.0, 9.0], iter_items=[3.0, 4.0]), [3, 4]),
    ("list cut while converted", truncating_list([3.0], 4.0, [5.0, 6.0]), [3, 4]),
]:
    row("float sequence", label, lambda rz, v=value: coils(rz, v), coils_like(reference))
row("float sequence", "empty", lambda rz: coils(rz, []),
    Accepted(body_errors=(ValueError,)))

for label, value, exc_type, message in [
    ("set", {3.0}, TypeError, "'set' object is not an instance of 'Sequence'"),
    ("dict", {3.0: 1}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    ("generator", (x for x in [3.0]), TypeError,
     "'generator' object is not an instance of 'Sequence'"),
    ("int", 3, TypeError, "'int' object is not an instance of 'Sequence'"),
    ("None", None, TypeError, "'None' is not an instance of 'Sequence'"),
    ("bad element", [3.0, "x"], TypeError, "must be real number, not str"),
    ("huge element", [3.0, 10**400], OverflowError, "int too large to convert to float"),
    ("element __float__ raises", [RaisingFloat()], ZeroDivisionError, "float refused"),
    ("iteration raises", IterRaises([3.0]), ZeroDivisionError, "iteration refused"),
    # The length sizes the copy and is charged before the first element is read.
    ("__len__ claims 2**62", Seq([3.0, 4.0], length=HUGE_LEN), MemoryError,
     f"a sequence of {HUGE_LEN} elements cannot be held in memory"),
    # A length query that is interrupted, exits or runs out of memory ends the conversion with
    # its own exception; only an ordinary failure is passed over for iteration.
    *[(f"__len__ raises {type(error).__name__}", Seq([3.0, 4.0], len_error=error), type(error),
       "mine")
      for error in [KeyboardInterrupt("mine"), SystemExit("mine"), MemoryError("mine"),
                    OwnMemoryError("mine"), GeneratorExit("mine")]],
]:
    row("float sequence", label, lambda rz, v=value: coils(rz, v),
        Refused(exc_type, "green_func", message))
for label, value in [("str", "34"), ("str subclass", StrSub("34")), ("empty str", "")]:
    row("float sequence", label, lambda rz, v=value: coils(rz, v),
        Refused(TypeError, "green_func", contains="str"))
row("float sequence", "bad element (method)",
    lambda rz: rz.PyInverseSolver().reconstruct([0.1, "x"], [1.0, 1.0]),
    Refused(TypeError, "probes", "must be real number, not str"))

# ---- unsigned-integer sequence: py_pilt_tick's offsets.

def pilt(rz, offsets):
    theta = np.zeros(2)
    return rz.py_pilt_tick(theta, theta, offsets, np.zeros((2, 2)), np.zeros((2, 2)), theta,
                           0.01, 0.0)


for label, value in [("list", [0, 2]), ("tuple", (0, 2)),
                     ("numpy uint64", np.array([0, 2], dtype=np.uint64)),
                     ("__index__ elements", [IndexOnly(0), IndexOnly(2)])]:
    row("unsigned sequence", label, lambda rz, v=value: pilt(rz, v),
        Accepted(body_errors=(ValueError,)))
for label, value, exc_type, message in [
    ("negative element", [0, -1], OverflowError, "can't convert negative int to unsigned"),
    ("float element", [0, 1.5], TypeError, "'float' object cannot be interpreted as an integer"),
    ("set", {0, 2}, TypeError, "'set' object is not an instance of 'Sequence'"),
    ("__len__ claims 2**62", Seq([0, 2], length=HUGE_LEN), MemoryError,
     f"a sequence of {HUGE_LEN} elements cannot be held in memory"),
]:
    row("unsigned sequence", label, lambda rz, v=value: pilt(rz, v),
        Refused(exc_type, "offsets", message))
row("unsigned sequence", "str", lambda rz: pilt(rz, "02"),
    Refused(TypeError, "offsets", contains="str"))

# ---- float triple: any sequence of exactly three, read by index. py_advance_boris pushes one
# particle one step through the given fields; the reference is the same call with a list.

def boris(rz, e_field, b_field=(0.0, 0.0, 1.0)):
    particle = rz.py_seed_alpha_particles(1, 6.2, 0.0, 3.5, 0.1, 1.0)
    return rz.py_advance_boris(particle, e_field, b_field, 1e-9, 1)


def boris_like(e_field):
    def check(result, rz):
        want = boris(rz, list(e_field))
        return [(p.x_m, p.vx_m_s) for p in result] == [(p.x_m, p.vx_m_s) for p in want]
    return Accepted(check)


for label, value, reference in [
    ("list", [1.0e5, 2.0e5, 3.0e5], [1.0e5, 2.0e5, 3.0e5]),
    ("tuple of ints", (100000, 0, 0), [1.0e5, 0.0, 0.0]),
    ("numpy array of three", np.array([1.0e5, 2.0e5, 3.0e5]), [1.0e5, 2.0e5, 3.0e5]),
    ("numpy reversed view", np.array([3.0e5, 2.0e5, 1.0e5])[::-1], [1.0e5, 2.0e5, 3.0e5]),
    ("range", range(3), [0.0, 1.0, 2.0]),
    ("index order, not iteration order", Seq([1.0e5, 2.0e5, 3.0e5], iter_items=[9.0] * 3),
     [1.0e5, 2.0e5, 3.0e5]),
]:
    row("float triple", label, lambda rz, v=value: boris(rz, v), boris_like(reference))

for label, value, exc_type, message in [
    ("(1, 2)", (1, 2), ValueError, "expected a sequence of length 3 (got 2)"),
    ("four", [1.0, 2.0, 3.0, 4.0], ValueError, "expected a sequence of length 3 (got 4)"),
    ("empty", (), ValueError, "expected a sequence of length 3 (got 0)"),
    ("__len__ claims 2**62", Seq([1.0, 2.0, 3.0], length=HUGE_LEN), ValueError,
     f"expected a sequence of length 3 (got {HUGE_LEN})"),
    ("__len__ raises", Seq([1.0, 2.0, 3.0], len_error=ZeroDivisionError("no length")),
     ZeroDivisionError, "no length"),
    ("str of three", "abc", TypeError, "must be real number, not str"),
    ("set", {1.0, 2.0, 3.0}, TypeError, "'set' object is not an instance of 'Sequence'"),
    ("generator", (x for x in [1.0, 2.0, 3.0]), TypeError,
     "'generator' object is not an instance of 'Sequence'"),
    ("None", None, TypeError, "'None' is not an instance of 'Sequence'"),
    ("bad element", [1.0, None, 3.0], TypeError, "must be real number, not NoneType"),
]:
    row("float triple", label, lambda rz, v=value: boris(rz, v),
        Refused(exc_type, "e_field", message))
row("float triple", "second triple", lambda rz: boris(rz, [0.0] * 3, b_field=(1, 2)),
    Refused(ValueError, "b_field", "expected a sequence of length 3 (got 2)"))

# ---- float pair: tuples only; a chord of PyTomography is a tuple of two pairs.

CHORDS = [((5.0, -2.0), (7.0, 2.0)), ((5.0, 2.0), (7.0, -2.0))]


def tomography(rz, chords=CHORDS, r_range=(4.0, 8.0), z_range=(-3.0, 3.0)):
    return rz.PyTomography(chords, r_range, z_range, 4)


Point = collections.namedtuple("Point", "r z")

for label, call in [
    ("tuple", lambda rz: tomography(rz, r_range=(4.0, 8.0))),
    ("tuple of ints", lambda rz: tomography(rz, r_range=(4, 8))),
    ("namedtuple", lambda rz: tomography(rz, r_range=Point(4.0, 8.0))),
    ("chords as a tuple of nested tuples", lambda rz: tomography(rz, chords=tuple(CHORDS))),
]:
    row("float pair", label, call, Accepted(lambda t, rz: t.res == 4))

for label, kwargs, exc_type, param, message in [
    ("list", dict(r_range=[4.0, 8.0]), TypeError, "r_range",
     "'list' object is not an instance of 'tuple'"),
    ("numpy array", dict(z_range=np.array([4.0, 8.0])), TypeError, "z_range",
     "'ndarray' object is not an instance of 'tuple'"),
    ("length 3", dict(r_range=(4.0, 8.0, 9.0)), ValueError, "r_range",
     "expected tuple of length 2, but got tuple of length 3"),
    ("length 1", dict(r_range=(4.0,)), ValueError, "r_range",
     "expected tuple of length 2, but got tuple of length 1"),
    ("None", dict(r_range=None), TypeError, "r_range", "'None' is not an instance of 'tuple'"),
    ("bad element", dict(z_range=(4.0, "8")), TypeError, "z_range",
     "must be real number, not str"),
    ("chord as a list", dict(chords=[[(5.0, -2.0), (7.0, 2.0)]]), TypeError, "chords",
     "'list' object is not an instance of 'tuple'"),
    ("chord end as a list", dict(chords=[((5.0, -2.0), [7.0, 2.0])]), TypeError, "chords",
     "'list' object is not an instance of 'tuple'"),
    ("chord end of three", dict(chords=[((5.0, -2.0), (7.0, 2.0, 0.0))]), ValueError, "chords",
     "expected tuple of length 2, but got tuple of length 3"),
    ("chords as a set", dict(chords={((5.0, -2.0), (7.0, 2.0))}), TypeError, "chords",
     "'set' object is not an instance of 'Sequence'"),
]:
    row("float pair", label, lambda rz, k=kwargs: tomography(rz, **k),
        Refused(exc_type, param, message))

# ---- float64 arrays: exact element type (native byte order) and dimensionality, any strides,
# no casting. A view must give the same result as its contiguous copy.

def chi(rz, rho):
    fixed = np.linspace(1.0, 2.0, 5)
    return rz.PyTransportSolver().chang_hinton_chi_profile(rho, fixed, fixed + 3.0, fixed + 1.0)


RHO = np.linspace(0.1, 0.9, 5)


def reads_like_copy(call, view):
    return Accepted(lambda result, rz: np.array_equal(
        result, call(rz, np.ascontiguousarray(view, dtype=np.float64))))


def read_only(a):
    a = np.array(a)
    a.setflags(write=False)
    return a


class ArraySub(np.ndarray):
    pass


wide = np.linspace(0.1, 0.9, 10)
for label, value in [
    ("contiguous", RHO.copy()), ("reversed view", RHO.copy()[::-1]),
    ("strided view", wide[::2]), ("reversed strided view", wide[::-2]),
    ("column of a 2-D array", np.column_stack([RHO, RHO * 2])[:, 1]),
    ("read-only", read_only(RHO)), ("misaligned", misaligned(RHO)),
    ("subclass", RHO.copy().view(ArraySub)),
    ("zero stride (broadcast)", np.broadcast_to(np.float64(0.5), (5,))),
    ("explicit native byte order", RHO.astype("=f8")),
]:
    row("float64 1-D", label, lambda rz, v=value: chi(rz, v), reads_like_copy(chi, value))

for label, value, message in [
    ("list", list(RHO), "'list' object is not an instance of 'ndarray'"),
    ("tuple", tuple(RHO), "'tuple' object is not an instance of 'ndarray'"),
    ("None", None, "'None' is not an instance of 'ndarray'"),
    ("numpy scalar", np.float64(0.5), "'float64' object is not an instance of 'ndarray'"),
    ("int64 array", np.arange(5), "'ndarray' object is not an instance of 'ndarray'"),
    ("float32 array", RHO.astype(np.float32), "'ndarray' object is not an instance of 'ndarray'"),
    ("complex128 array", RHO.astype(complex), "'ndarray' object is not an instance of 'ndarray'"),
    ("object array", RHO.astype(object), "'ndarray' object is not an instance of 'ndarray'"),
    ("2-D array", RHO.reshape(1, 5), "'ndarray' object is not an instance of 'ndarray'"),
    ("0-D array", np.array(0.5), "'ndarray' object is not an instance of 'ndarray'"),
    ("big-endian float64", big_endian(RHO), "'ndarray' object is not an instance of 'ndarray'"),
    ("subclass of another dtype", np.arange(5).view(ArraySub),
     "'ArraySub' object is not an instance of 'ndarray'"),
]:
    row("float64 1-D", label, lambda rz, v=value: chi(rz, v), Refused(TypeError, "rho", message))


def magnetics(rz, psi):
    return rz.measure_magnetics(psi, 9, 15, 2.0, 10.0, -7.0, 7.0)


PSI = np.sin(np.arange(135.0)).reshape(15, 9)
PSI_BIG = np.cos(np.arange(30.0 * 18.0)).reshape(30, 18)
for label, value in [
    ("contiguous", PSI.copy()), ("Fortran order", np.asfortranarray(PSI)),
    ("transposed view", PSI.T.copy().T), ("reversed view", PSI[::-1, ::-1].copy()[::-1, ::-1]),
    ("reversed rows", PSI_BIG[::-2, :9]), ("strided view", PSI_BIG[::2, ::2]),
    ("read-only", read_only(PSI)), ("misaligned", misaligned(PSI)),
]:
    row("float64 2-D", label, lambda rz, v=value: magnetics(rz, v),
        reads_like_copy(magnetics, value))

for label, value, message in [
    ("list of lists", PSI.tolist(), "'list' object is not an instance of 'ndarray'"),
    ("1-D array", PSI.ravel(), "'ndarray' object is not an instance of 'ndarray'"),
    ("3-D array", PSI.reshape(1, 15, 9), "'ndarray' object is not an instance of 'ndarray'"),
    ("int64 array", np.zeros((15, 9), dtype=np.int64),
     "'ndarray' object is not an instance of 'ndarray'"),
    ("big-endian float64", big_endian(PSI), "'ndarray' object is not an instance of 'ndarray'"),
    ("subclass of another dtype", np.zeros((15, 9), dtype=np.int64).view(ArraySub),
     "'ArraySub' object is not an instance of 'ndarray'"),
]:
    row("float64 2-D", label, lambda rz, v=value: magnetics(rz, v),
        Refused(TypeError, "psi", message))

# ---- any object: the Petri-net operands are classified by the entry itself, so no value fails
# their conversion; a combination other than one matrix and one float64 vector is the entry's
# own TypeError, without an argument note.
for label, value in [("0-D", np.array(1.0)), ("3-D", np.zeros((2, 3, 4))),
                     ("empty", np.zeros((0, 3))), ("complex", np.zeros(3, dtype=complex)),
                     ("list", [1.0, 2.0]), ("None", None)]:
    row("any object", label, lambda rz, v=value: rz.vorn_dense_activations(v, v), Accepted(
        body_errors=(TypeError,)))
    row("any object", f"{label} (marking update)",
        lambda rz, v=value: rz.vorn_marking_update(np.zeros(3), v, v, np.zeros(2)),
        Accepted(body_errors=(TypeError, ValueError)))
row("any object", "matrix and vector",
    lambda rz: rz.vorn_dense_activations(np.zeros(3), np.ones((2, 3))),
    Accepted(lambda result, rz: result.tolist() == [0.0, 0.0]))

# ---- complex128 arrays, any dimensionality: the gyrokinetic step.

def gk_step(rz, f, phi=None):
    phi = np.zeros((2, 2), complex) if phi is None else phi
    return rz.PyNonlinearGKSolver().step(f, phi, 0.0, 0.01)


for label, value in [("1-D", np.zeros(4, complex)), ("3-D", np.zeros((2, 2, 2), complex)),
                     ("reversed view", np.arange(4, dtype=complex)[::-1])]:
    row("complex128", label, lambda rz, v=value: gk_step(rz, v),
        Accepted(body_errors=(ValueError,)))
for label, value, message in [
    ("float64 array", np.zeros(4), "'ndarray' object is not an instance of 'ndarray'"),
    ("complex64 array", np.zeros(4, np.complex64),
     "'ndarray' object is not an instance of 'ndarray'"),
    ("big-endian complex128", np.zeros(4, ">c16"),
     "'ndarray' object is not an instance of 'ndarray'"),
    ("list", [0j] * 4, "'list' object is not an instance of 'ndarray'"),
]:
    row("complex128", label, lambda rz, v=value: gk_step(rz, v),
        Refused(TypeError, "f_py", message))

# ---- instances of the module's classes, copied under a shared borrow.

def certificate_copied(values):
    return Accepted(lambda config, rz: (config.aot_safety.max_freq_hz,
                                        config.aot_safety.min_freq_hz) == values)


row("instance", "certificate", lambda rz: rz.PyRmfConfig(
    aot_safety=rz.PyRmfAotCertificate(1.0, 2.0, 3.0)), certificate_copied((1.0, 2.0)))
for label, make, message in [
    ("int", lambda rz: 1, "'int' object is not an instance of 'PyRmfAotCertificate'"),
    ("None", lambda rz: None, "'None' is not an instance of 'PyRmfAotCertificate'"),
    ("other class", lambda rz: rz.PyRmfConfig(),
     "'PyRmfConfig' object is not an instance of 'PyRmfAotCertificate'"),
]:
    row("instance", f"aot_safety {label}", lambda rz, m=make: rz.PyRmfConfig(aot_safety=m(rz)),
        Refused(TypeError, "aot_safety", message))
    row("instance", f"aot_safety {label} (positional)",
        lambda rz, m=make: rz.PyRmfConfig(1.0, 2.0, 3.0, 4.0, 5, m(rz)),
        Refused(TypeError, "aot_safety", message))
for label, make, message in [
    ("int", lambda rz: 1, "'int' object is not an instance of 'PyRmfConfig'"),
    ("certificate", lambda rz: rz.PyRmfAotCertificate(),
     "'PyRmfAotCertificate' object is not an instance of 'PyRmfConfig'"),
]:
    row("instance", f"config {label}", lambda rz, m=make: rz.PyRmfController(config=m(rz)),
        Refused(TypeError, "config", message))
row("instance", "config", lambda rz: rz.PyRmfController(rz.PyRmfConfig()), Accepted())
row("instance", "pacing mode int",
    lambda rz: rz.PyRmfController(rz.PyRmfConfig()).enable_pacing(1),
    Refused(TypeError, "mode", "'int' object is not an instance of 'PyPacingMode'"))

# ---- particle lists: a sequence of PyParticle, each copied.

def summary(rz, particles):
    return rz.py_particle_population_summary(particles, 1.0)


def seeded(rz, n=1):
    return rz.py_seed_alpha_particles(n, 6.2, 0.0, 3.5, 0.1, 1.0)


for label, make, count in [
    ("list", lambda rz: seeded(rz, 2), 2), ("tuple", lambda rz: tuple(seeded(rz, 3)), 3),
    ("one object twice", lambda rz: seeded(rz) * 2, 2),
]:
    row("particles", label, lambda rz, m=make: summary(rz, m(rz)),
        Accepted(lambda s, rz, c=count: s.count == c))
for label, make, message in [
    ("float element", lambda rz: seeded(rz) + [1.0],
     "'float' object is not an instance of 'PyParticle'"),
    ("None element", lambda rz: [None], "'None' is not an instance of 'PyParticle'"),
    ("int", lambda rz: 3, "'int' object is not an instance of 'Sequence'"),
    ("generator", lambda rz: (p for p in seeded(rz)),
     "'generator' object is not an instance of 'Sequence'"),
]:
    row("particles", label, lambda rz, m=make: summary(rz, m(rz)),
        Refused(TypeError, "particles", message))
row("particles", "__len__ claims 2**62",
    lambda rz: summary(rz, Seq(seeded(rz, 2), length=HUGE_LEN)),
    Refused(MemoryError, "particles", f"a sequence of {HUGE_LEN} elements cannot be held in memory"))
row("particles", "str", lambda rz: summary(rz, "abc"),
    Refused(TypeError, "particles", contains="str"))


# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("call, outcome", ROWS)
def test_conversion_table(rz, call, outcome):
    if isinstance(outcome, Echoed):
        with pytest.raises(ValueError) as info:
            call(rz)
        assert not getattr(info.value, "__notes__", None)
        assert f"'{outcome.text}'" in str(info.value)
        return
    if isinstance(outcome, Refused):
        with pytest.raises(outcome.exc_type) as info:
            call(rz)
        exc = info.value
        assert type(exc) is outcome.exc_type
        assert exc.__notes__ == [f"while processing '{outcome.param}'"]
        if outcome.message is not None:
            assert str(exc) == outcome.message
        if outcome.contains is not None:
            assert outcome.contains in str(exc)
        return
    try:
        result = call(rz)
    except outcome.body_errors as exc:
        assert not getattr(exc, "__notes__", None), "a conversion error reached a body row"
        return
    if outcome.check is not None:
        assert outcome.check(result, rz)


@pytest.mark.parametrize("numpy_value, plain", [(np.True_, True), (np.False_, False)])
def test_numpy_bool_is_taken_at_its_truth_value(rz, numpy_value, plain):
    # A seeded estimator answers the same for the NumPy boolean as for the Python one.
    assert firing_outcome(rz, numpy_value) == firing_outcome(rz, plain)


def firing_outcome(rz, antithetic):
    return firing(rz, antithetic).tolist()


def test_results_are_new_objects(rz):
    first = chi(rz, RHO)
    second = chi(rz, RHO)
    assert first is not second
    for array in (first, second):
        assert type(array) is np.ndarray and array.dtype == np.float64
        assert array.flags.writeable and array.flags.c_contiguous and array.shape == (5,)
        # The array took over the native buffer: a holder object owns it, not the array.
        assert not array.flags.owndata and array.base is not None
    first[0] = -1.0
    assert second[0] != -1.0
    lists = [coils(rz, [3.0, 4.0]) for _ in range(2)]
    assert type(lists[0]) is list and lists[0] == lists[1] and lists[0] is not lists[1]
    bv = rz.shafranov_bv(6.2, 2.0, 15.0)
    assert type(bv) is tuple and len(bv) == 3 and all(type(v) is float for v in bv)


def test_arguments_are_copied_in(rz):
    cert = rz.PyRmfAotCertificate(max_freq_hz=1.0)
    config = rz.PyRmfConfig(aot_safety=cert)
    cert.max_freq_hz = 2.0
    assert config.aot_safety.max_freq_hz == 1.0
    rho = RHO.copy()
    before = rho.copy()
    chi(rz, rho)
    assert np.array_equal(rho, before)
