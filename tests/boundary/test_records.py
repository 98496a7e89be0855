"""Result records and writable records: defaults, the accessor protocol (copies on read and on
write, setters that convert before they borrow, no deleter, read-only fields) and the lifetime
of instances (memory and the heap type's reference released when Python drops them)."""
import ctypes
import gc
import math
import os
import re
import sys
import time
import tracemalloc
import weakref

import numpy as np
import pytest

from .support import FACTORIES, FloatLike, IndexOnly

CERT_DEFAULTS = {"max_freq_hz": 5.0e6, "min_freq_hz": 1.0e5,
                 "max_phase_error": 1.5707963267948966}
CONFIG_DEFAULTS = {"f_rmf_nom_hz": 1.0e6, "f_sampling_hz": 10.0e6, "k_p": 0.5, "k_d": 0.01,
                   "n_neurons": 128}
PARTICLE_FIELDS = ("x_m", "y_m", "z_m", "vx_m_s", "vy_m_s", "vz_m_s", "charge_c", "mass_kg",
                   "weight")
SANITIZED = os.environ.get("ROZUDE_SANITIZE") == "1"


def values(obj, names):
    return {name: getattr(obj, name) for name in names}


def particle(rz):
    return rz.py_seed_alpha_particles(1, 6.2, 0.0, 3.5, 0.1, 1.0)[0]


def inverse_result(rz):
    probes = [i / 19 for i in range(20)]
    return rz.PyInverseSolver().reconstruct(probes, [1.0 - 0.5 * x for x in probes])


WRITABLE = {
    "PyRmfAotCertificate": lambda rz: rz.PyRmfAotCertificate(),
    "PyRmfConfig": lambda rz: rz.PyRmfConfig(),
    "PyParticle": particle,
}
FLOAT_FIELDS = [("PyRmfAotCertificate", f) for f in CERT_DEFAULTS] + \
    [("PyRmfConfig", f) for f in CONFIG_DEFAULTS if f != "n_neurons"] + \
    [("PyParticle", f) for f in PARTICLE_FIELDS]


# ---- defaults ------------------------------------------------------------------------------

def test_certificate_defaults(rz):
    cert = rz.PyRmfAotCertificate()
    assert values(cert, CERT_DEFAULTS) == CERT_DEFAULTS
    assert cert.max_phase_error == math.pi / 2
    assert all(type(v) is float for v in values(cert, CERT_DEFAULTS).values())


def test_config_defaults(rz):
    config = rz.PyRmfConfig()
    assert values(config, CONFIG_DEFAULTS) == CONFIG_DEFAULTS
    assert type(config.n_neurons) is int
    assert type(config.aot_safety) is rz.PyRmfAotCertificate
    assert values(config.aot_safety, CERT_DEFAULTS) == CERT_DEFAULTS


def test_constructors_store_without_validation(rz):
    cert = rz.PyRmfAotCertificate(-1.0, math.inf, math.nan)
    assert cert.max_freq_hz == -1.0 and cert.min_freq_hz == math.inf
    assert math.isnan(cert.max_phase_error)
    config = rz.PyRmfConfig(-0.0, 0, -5, math.nan, 0, cert)
    assert math.copysign(1.0, config.f_rmf_nom_hz) == -1.0
    assert (config.f_sampling_hz, config.k_p, config.n_neurons) == (0.0, -5.0, 0)
    assert math.isnan(config.k_d)
    assert config.aot_safety.max_freq_hz == -1.0


@pytest.mark.parametrize("name", ["PyRmfAotCertificate", "PyRmfConfig"])
def test_default_representation(rz, name):
    obj = getattr(rz, name)()
    assert re.fullmatch(rf"<builtins\.{name} object at 0x[0-9a-f]+>", repr(obj))


# ---- the certificate inside a configuration is copied both ways ---------------------------

def test_aot_safety_is_copied_on_read(rz):
    config = rz.PyRmfConfig()
    first, second = config.aot_safety, config.aot_safety
    assert first is not second
    assert values(first, CERT_DEFAULTS) == values(second, CERT_DEFAULTS)
    first.max_freq_hz = 1.0
    assert config.aot_safety.max_freq_hz == CERT_DEFAULTS["max_freq_hz"]


def test_aot_safety_is_copied_on_write(rz):
    config = rz.PyRmfConfig()
    cert = rz.PyRmfAotCertificate(1.0, 2.0, 3.0)
    config.aot_safety = cert
    assert values(config.aot_safety, CERT_DEFAULTS) == \
        {"max_freq_hz": 1.0, "min_freq_hz": 2.0, "max_phase_error": 3.0}
    cert.max_freq_hz = 9.0
    assert config.aot_safety.max_freq_hz == 1.0
    config.aot_safety = config.aot_safety  # a read copy written back
    assert config.aot_safety.max_freq_hz == 1.0


def test_aot_safety_is_copied_by_the_constructor(rz):
    cert = rz.PyRmfAotCertificate(max_freq_hz=1.0)
    config = rz.PyRmfConfig(aot_safety=cert)
    cert.max_freq_hz = 2.0
    assert config.aot_safety.max_freq_hz == 1.0


def test_vector_fields_are_new_lists(rz):
    result = inverse_result(rz)
    for name in ("params_p", "params_ff"):
        first, second = getattr(result, name), getattr(result, name)
        assert type(first) is list and len(first) == 4 and first == second
        assert first is not second
        first.append(0.0)
        first[0] = -1.0
        assert getattr(result, name) == second


# ---- setters: convert (note on failure), then borrow, then store unvalidated ---------------

@pytest.mark.parametrize("cls, field", FLOAT_FIELDS)
@pytest.mark.parametrize("value, stored", [
    (2, 2.0), (True, 1.0), (-1.5, -1.5), (math.inf, math.inf), (-0.0, -0.0),
    (np.float32(0.5), 0.5), (FloatLike(0.25), 0.25), (IndexOnly(3), 3.0),
], ids=repr)
def test_float_setters_store_the_converted_value(rz, cls, field, value, stored):
    obj = WRITABLE[cls](rz)
    setattr(obj, field, value)
    got = getattr(obj, field)
    assert type(got) is float and got.hex() == stored.hex()


@pytest.mark.parametrize("cls, field", FLOAT_FIELDS)
def test_float_setters_store_nan(rz, cls, field):
    obj = WRITABLE[cls](rz)
    setattr(obj, field, math.nan)
    assert math.isnan(getattr(obj, field))


@pytest.mark.parametrize("cls, field, value, exc_type, message", [
    ("PyRmfConfig", "k_p", "x", TypeError, "must be real number, not str"),
    ("PyRmfConfig", "k_d", None, TypeError, "must be real number, not NoneType"),
    ("PyRmfConfig", "f_rmf_nom_hz", 10**400, OverflowError, "int too large to convert to float"),
    ("PyRmfConfig", "n_neurons", -1, OverflowError, "can't convert negative int to unsigned"),
    ("PyRmfConfig", "n_neurons", 2**64, OverflowError, "int too big to convert"),
    ("PyRmfConfig", "n_neurons", 1.0, TypeError,
     "'float' object cannot be interpreted as an integer"),
    ("PyRmfConfig", "aot_safety", 1, TypeError,
     "'int' object is not an instance of 'PyRmfAotCertificate'"),
    ("PyRmfConfig", "aot_safety", None, TypeError,
     "'None' is not an instance of 'PyRmfAotCertificate'"),
    ("PyRmfAotCertificate", "max_phase_error", "wide", TypeError, "must be real number, not str"),
    ("PyParticle", "x_m", "1", TypeError, "must be real number, not str"),
    ("PyParticle", "weight", [1.0], TypeError, "must be real number, not list"),
])
def test_setter_refusals_carry_the_field_note(rz, cls, field, value, exc_type, message):
    obj = WRITABLE[cls](rz)
    before = repr_value(getattr(obj, field))
    with pytest.raises(exc_type) as info:
        setattr(obj, field, value)
    assert type(info.value) is exc_type and str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{field}'"]
    assert repr_value(getattr(obj, field)) == before


def repr_value(value):
    if hasattr(value, "max_freq_hz"):
        return tuple(getattr(value, f) for f in CERT_DEFAULTS)
    return value


def test_unsigned_setter_takes_the_full_range(rz):
    config = rz.PyRmfConfig()
    for value in (0, True, 2**64 - 1, np.uint64(7), IndexOnly(9)):
        config.n_neurons = value
        assert config.n_neurons == int(value) and type(config.n_neurons) is int


@pytest.mark.parametrize("cls, field", [(c, f) for c, f in FLOAT_FIELDS] +
                         [("PyRmfConfig", "n_neurons"), ("PyRmfConfig", "aot_safety")])
def test_deleting_a_field_is_refused(rz, cls, field):
    obj = WRITABLE[cls](rz)
    before = repr_value(getattr(obj, field))
    with pytest.raises(AttributeError) as info:
        delattr(obj, field)
    assert type(info.value) is AttributeError and str(info.value) == "property has no deleter"
    assert repr_value(getattr(obj, field)) == before


class ReadsBack:
    """A float whose conversion reads a field of the object being written."""

    def __init__(self, target, field, value):
        self.target, self.field, self.value = target, field, value
        self.seen = None

    def __float__(self):
        self.seen = getattr(self.target, self.field)
        return self.value


@pytest.mark.parametrize("cls, field", [("PyRmfAotCertificate", "max_freq_hz"),
                                        ("PyRmfConfig", "k_p"), ("PyParticle", "mass_kg")])
def test_setter_conversion_runs_before_the_borrow(rz, cls, field):
    obj = WRITABLE[cls](rz)
    old = getattr(obj, field)
    value = ReadsBack(obj, field, 42.0)
    setattr(obj, field, value)  # the read inside __float__ finds the object free
    assert value.seen == old
    assert getattr(obj, field) == 42.0

    class WritesBack:
        def __float__(self):
            setattr(obj, field, 7.0)  # the object is still free: this store succeeds ...
            return 8.0

    setattr(obj, field, WritesBack())
    assert getattr(obj, field) == 8.0  # ... and the outer store comes after it


# ---- read-only result records: fields in declaration order, their types, no writing ---------

F, I, B, L = float, int, bool, list
RECORDS = {
    "PyEquilibriumResult": [("converged", B), ("iterations", I), ("residual", F),
                            ("axis_r", F), ("axis_z", F), ("x_point_r", F), ("x_point_z", F),
                            ("psi_axis", F), ("psi_boundary", F), ("solve_time_ms", F)],
    "PyThermodynamicsResult": [(name, F) for name in (
        "p_rozude_mw", "p_alpha_mw", "p_loss_mw", "p_aux_mw", "net_mw", "q_factor",
        "t_peak_kev", "w_thermal_mj")],
    "PyInverseResult": [("params_p", L), ("params_ff", L), ("converged", B),
                        ("iterations", I), ("residual", F)],
    "PyPopulationSummary": [("count", I), ("mean_energy_mev", F), ("p95_energy_mev", F),
                            ("max_energy_mev", F), ("runaway_fraction", F)],
    "PyFlightState": [(name, F) for name in ("r", "z", "ip_ma", "beta", "heating_mw")],
    "PyStepMetrics": [("r_error", F), ("z_error", F), ("disrupted", B), ("step_time_us", F),
                      ("beta", F), ("heating_mw", F), ("vessel_contact", B),
                      ("pf_constraint_active", B), ("heating_constraint_active", B)],
    "PySimulationReport": [("steps", I)] + [(name, F) for name in (
        "duration_s", "wall_time_ms", "max_step_time_us", "mean_abs_r_error",
        "mean_abs_z_error", "final_beta", "final_heating_mw", "max_beta", "max_heating_mw")] + [
        (name, I) for name in ("vessel_contact_events", "pf_constraint_events",
                               "heating_constraint_events", "retained_steps")] + [
        ("history_truncated", B), ("disrupted", B), ("r_history", L), ("z_history", L),
        ("ip_history", L)],
}


@pytest.mark.parametrize("name", sorted(RECORDS))
def test_result_record_fields(rz, reactor_env, name):
    fields = RECORDS[name]
    cls = getattr(rz, name)
    assert [n for n in vars(cls) if not n.startswith("__")] == [n for n, _ in fields]
    record = FACTORIES[name](reactor_env)
    assert type(record) is cls
    for field, kind in fields:
        before = getattr(record, field)
        assert type(before) is kind, field
        if kind is L:
            assert all(type(v) is float for v in before)
            assert getattr(record, field) is not before  # a new list on every read
        with pytest.raises(AttributeError):
            setattr(record, field, before)
        with pytest.raises(AttributeError):
            delattr(record, field)
        assert getattr(record, field) == before or before != before  # NaN stays NaN


def test_records_outlive_their_producers(rz):
    solver = rz.PyInverseSolver()
    probes = [i / 19 for i in range(20)]
    result = solver.reconstruct(probes, [1.0 - 0.5 * x for x in probes])
    params = result.params_p
    del solver
    gc.collect()
    assert result.params_p == params
    particles = rz.py_seed_alpha_particles(3, 6.2, 0.0, 3.5, 0.1, 1.0)
    moved = rz.py_advance_boris(particles, (0.0, 0.0, 0.0), (0.0, 0.0, 1.0), 1e-9, 1)
    del particles
    gc.collect()
    assert len(moved) == 3 and all(math.isfinite(p.x_m) for p in moved)


def test_equilibrium_result_outlives_its_kernel(rz, reactor_env):
    result = FACTORIES["PyEquilibriumResult"](reactor_env)  # its kernel is already gone
    gc.collect()
    values_read = [getattr(result, name) for name, _ in RECORDS["PyEquilibriumResult"]]
    assert type(values_read[0]) is bool and type(values_read[1]) is int
    assert all(type(v) is float for v in values_read[2:])


# ---- object lifetime -----------------------------------------------------------------------

def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def _mallinfo2():
    try:
        function = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    function.restype = MallInfo2
    return function


MALLINFO2 = None if SANITIZED else _mallinfo2()


def heap_in_use():
    """Bytes handed out by the C heap (native state and large Python objects), or None."""
    if MALLINFO2 is None:
        return None
    info = MALLINFO2()
    return info.uordblks + info.hblkhd


def cycles_for(make):
    """10**5 objects where that takes under a second; fewer for slow makers."""
    start = time.perf_counter()
    for _ in range(20):
        make()
    per_object = (time.perf_counter() - start) / 20
    cycles = 100_000 if per_object * 100_000 < 0.8 else max(200, int(0.6 / per_object))
    return cycles // 10 if SANITIZED else cycles


# Every class, plus the certificate made by the aot_safety getter. PyPacingMode is left out:
# its only instances are the two members, which live as long as the class.
LIFETIME = sorted(set(FACTORIES) - {"PyPacingMode"}) + ["aot_safety read"]


def maker(rz, label, env):
    if label == "aot_safety read":
        config = rz.PyRmfConfig()
        return lambda: config.aot_safety
    return lambda: FACTORIES[label](env)


@pytest.mark.parametrize("label", LIFETIME)
def test_create_and_drop_is_stable(rz, reactor_env, label):
    make = maker(rz, label, reactor_env)
    first = make()
    cls = type(first)
    del first
    cycles = cycles_for(make)

    def churn(n):
        for _ in range(n):
            make()

    churn(cycles // 10)  # warm up allocator pools and caches
    gc.collect()
    refs = sys.getrefcount(cls)
    rss, heap = rss_bytes(), heap_in_use()
    churn(cycles)
    gc.collect()
    after = sys.getrefcount(cls)
    assert after == refs
    if heap is not None:  # native state is released: the C heap is back where it was
        kept = heap_in_use() - heap
        assert kept < 512 * 1024, f"{kept} bytes of C heap kept after {cycles} objects"
    if not SANITIZED:
        grown = rss_bytes() - rss
        assert grown < 32 * 1024 * 1024, f"process grew by {grown} bytes over {cycles} objects"
    tracemalloc.start()  # and so is Python's own memory
    try:
        churn(min(cycles // 4, 5_000))
        gc.collect()
        traced, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert traced < 256 * 1024, f"{traced} bytes of Python memory kept"


def test_many_live_particles_return_their_memory(rz):
    # A burst of live objects, then all of them dropped at once.
    n = 20_000 if SANITIZED else 200_000
    before = rss_bytes()
    burst = rz.py_seed_alpha_particles(n, 6.2, 0.0, 3.5, 0.1, 1.0)
    assert len(burst) == n
    cls = rz.PyParticle
    refs = sys.getrefcount(cls)
    del burst
    gc.collect()
    assert sys.getrefcount(cls) == refs - n
    for _ in range(3):  # the process memory does not ratchet up across repeated bursts
        burst = rz.py_seed_alpha_particles(n, 6.2, 0.0, 3.5, 0.1, 1.0)
        del burst
    gc.collect()
    if not SANITIZED:
        assert rss_bytes() - before < 64 * 1024 * 1024


@pytest.mark.parametrize("label", sorted(FACTORIES))
def test_instances_have_no_dict_and_no_weakrefs(rz, reactor_env, label):
    obj = FACTORIES[label](reactor_env)
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.color = "red"
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert not gc.is_tracked(obj)
