"""Behaviour shared by every class: construction rules, closed layout, the pacing enumeration
and the plain safety-certificate and configuration records.
"""
import math
import weakref

import pytest

from .test_surface import CLASSES, NO_CONSTRUCTOR

# Classes made without arguments, a sample; tests/boundary checks an object of every class.
WITHOUT_ARGUMENTS = ["PyPlantModel", "PyInverseSolver", "PyRmfAotCertificate", "PyRmfConfig"]


@pytest.mark.parametrize("name", sorted(NO_CONSTRUCTOR))
def test_class_without_constructor_cannot_be_called(rz, name):
    cls = getattr(rz, name)
    with pytest.raises(TypeError, match=f"cannot create '.*{name}' instances"):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)


@pytest.mark.parametrize("name", list(CLASSES))
def test_no_class_can_be_subclassed(rz, name):
    base = getattr(rz, name)
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Derived", (base,), {})


@pytest.mark.parametrize("name", WITHOUT_ARGUMENTS)
def test_instances_have_a_closed_layout(rz, name):
    obj = getattr(rz, name)()
    assert type(obj) is getattr(rz, name)
    with pytest.raises(AttributeError):
        obj.not_a_field = 1
    with pytest.raises(AttributeError):
        obj.__dict__  # noqa: B018 - reading it is the test
    with pytest.raises(TypeError, match="cannot create weak reference"):
        weakref.ref(obj)


def test_constructor_refuses_a_foreign_class(rz):
    with pytest.raises(TypeError, match="is not a subtype of"):
        rz.PyPlantModel.__new__(rz.PyInverseSolver)
    with pytest.raises(TypeError):
        object.__new__(rz.PyPlantModel)


def test_method_descriptor_checks_its_object(rz):
    with pytest.raises(TypeError, match="doesn't apply to a 'int' object"):
        rz.PyPlantModel.wall_loading(1, 1.0, 1.0, 1.0, 1.0)
    with pytest.raises(TypeError):
        rz.PyPlantModel.wall_loading(rz.PyInverseSolver(), 1.0, 1.0, 1.0, 1.0)


@pytest.fixture
def particles(rz):
    return rz.py_seed_alpha_particles(2, 6.2, 0.0, 3.5, 0.5, 1.0)


def test_result_objects_are_closed_and_read_only(rz, particles):
    summary = rz.py_particle_population_summary(particles, 1.0)
    assert type(summary) is rz.PyPopulationSummary
    for action in (lambda: setattr(summary, "count", 3), lambda: delattr(summary, "count"),
                   lambda: setattr(summary, "extra", 1)):
        with pytest.raises(AttributeError):
            action()
    assert summary.count == 2
    with pytest.raises(TypeError):
        weakref.ref(summary)


def test_particle_fields_are_read_write(rz, particles):
    particle = particles[0]
    particle.x_m = 1
    assert particle.x_m == 1.0 and type(particle.x_m) is float
    with pytest.raises(AttributeError, match=r"^property has no deleter$"):
        del particle.x_m
    assert particle.x_m == 1.0
    with pytest.raises(TypeError) as info:
        particle.weight = "heavy"
    assert info.value.__notes__ == ["while processing 'weight'"]


# ---------------------------------------------------------------------------------------------
# PyPacingMode: two singleton members with identity semantics.

def test_pacing_mode_members(rz):
    mode = rz.PyPacingMode
    sleep, spin = mode.Sleep, mode.Spin
    assert type(sleep) is mode and type(spin) is mode
    assert mode.Sleep is sleep and mode.Spin is spin
    assert repr(sleep) == str(sleep) == "PyPacingMode.Sleep"
    assert repr(spin) == str(spin) == "PyPacingMode.Spin"
    assert int(sleep) == 0 and int(spin) == 1
    assert type(int(spin)) is int


def test_pacing_mode_compares_by_identity(rz):
    sleep, spin = rz.PyPacingMode.Sleep, rz.PyPacingMode.Spin
    assert sleep == sleep and spin == spin
    assert sleep != spin
    assert not (spin == 1) and spin != 1  # noqa: SIM201 - == and != are both tested
    assert not (sleep == 0)  # noqa: SIM201 - == and != are both tested
    assert int(spin) == 1
    assert hash(spin) == object.__hash__(spin)
    assert len({sleep, spin, rz.PyPacingMode.Sleep}) == 2
    with pytest.raises(TypeError):
        spin < sleep  # noqa: B015 - the comparison is the test


def test_pacing_mode_has_no_constructor_or_extras(rz):
    mode = rz.PyPacingMode
    with pytest.raises(TypeError):
        mode()
    with pytest.raises(TypeError):
        mode(1)
    assert mode.__module__ == "builtins" and mode.__doc__ is None
    with pytest.raises(AttributeError):
        mode.Spin.value = 1
    with pytest.raises(TypeError):
        weakref.ref(mode.Spin)


# ---------------------------------------------------------------------------------------------
# Plain records: stored without validation, read-write fields whose setters convert first
# (note names the field) and only then take the object exclusively.

CERT_DEFAULTS = {"max_freq_hz": 5.0e6, "min_freq_hz": 1.0e5, "max_phase_error": 1.5707963267948966}
CONFIG_DEFAULTS = {"f_rmf_nom_hz": 1.0e6, "f_sampling_hz": 10.0e6, "k_p": 0.5, "k_d": 0.01,
                   "n_neurons": 128}


def fields(obj, names):
    return {name: getattr(obj, name) for name in names}


def test_certificate_defaults_and_storage(rz):
    cert = rz.PyRmfAotCertificate()
    assert fields(cert, CERT_DEFAULTS) == CERT_DEFAULTS
    odd = rz.PyRmfAotCertificate(-1.0, min_freq_hz=float("inf"), max_phase_error=float("nan"))
    assert odd.max_freq_hz == -1.0 and odd.min_freq_hz == math.inf
    assert math.isnan(odd.max_phase_error)
    assert type(rz.PyRmfAotCertificate(max_freq_hz=3).max_freq_hz) is float


def test_certificate_setter_converts_then_stores(rz):
    cert = rz.PyRmfAotCertificate()
    cert.min_freq_hz = 7
    assert cert.min_freq_hz == 7.0 and type(cert.min_freq_hz) is float
    with pytest.raises(TypeError) as info:
        cert.max_phase_error = "wide"
    assert info.value.__notes__ == ["while processing 'max_phase_error'"]
    assert cert.max_phase_error == CERT_DEFAULTS["max_phase_error"]
    with pytest.raises(AttributeError, match=r"^property has no deleter$"):
        del cert.max_freq_hz
    assert cert.max_freq_hz == CERT_DEFAULTS["max_freq_hz"]


def test_config_defaults_and_certificate_copies(rz):
    config = rz.PyRmfConfig()
    assert fields(config, CONFIG_DEFAULTS) == CONFIG_DEFAULTS
    assert type(config.n_neurons) is int
    assert fields(config.aot_safety, CERT_DEFAULTS) == CERT_DEFAULTS

    cert = rz.PyRmfAotCertificate(max_freq_hz=1.0)
    config = rz.PyRmfConfig(aot_safety=cert)
    cert.max_freq_hz = 2.0
    read = config.aot_safety
    assert type(read) is rz.PyRmfAotCertificate and read is not cert
    assert read.max_freq_hz == 1.0
    read.max_freq_hz = 3.0
    assert config.aot_safety.max_freq_hz == 1.0
    config.aot_safety = cert
    assert config.aot_safety.max_freq_hz == 2.0


@pytest.mark.parametrize("field, value, exc_type, message", [
    ("n_neurons", -1, OverflowError, None),
    ("n_neurons", 2.0, TypeError, None),
    ("k_p", None, TypeError, None),
    ("aot_safety", 1, TypeError, "'int' object is not an instance of 'PyRmfAotCertificate'"),
    ("aot_safety", None, TypeError, "'None' is not an instance of 'PyRmfAotCertificate'"),
])
def test_config_setter_refusals(rz, field, value, exc_type, message):
    config = rz.PyRmfConfig()
    before = getattr(config, field)
    with pytest.raises(exc_type) as info:
        setattr(config, field, value)
    assert type(info.value) is exc_type
    assert info.value.__notes__ == [f"while processing '{field}'"]
    if message is not None:
        assert str(info.value) == message
    after = getattr(config, field)
    if field == "aot_safety":
        assert fields(after, CERT_DEFAULTS) == fields(before, CERT_DEFAULTS)
    else:
        assert after == before


def test_config_constructor_refuses_other_certificate_types(rz):
    with pytest.raises(TypeError) as info:
        rz.PyRmfConfig(aot_safety=rz.PyRmfConfig())
    assert str(info.value) == "'PyRmfConfig' object is not an instance of 'PyRmfAotCertificate'"
    assert info.value.__notes__ == ["while processing 'aot_safety'"]
