"""Borrow flags seen from Python: re-entry into the same object from an argument's conversion.

A method borrows its object before it converts its arguments, so Python code run by a
conversion (here `__float__`) finds the object borrowed. An exclusive borrow refuses every
re-entry, a shared one refuses only exclusive re-entry; the flag is free again afterwards.
"""
import pytest


class Reenter:
    """A float whose conversion first calls back into the module."""

    def __init__(self, callback, value=1.0, swallow=False):
        self.callback = callback
        self.value = value
        self.swallow = swallow
        self.seen = []

    def __float__(self):
        try:
            self.seen.append(("ok", self.callback()))
        except Exception as exc:  # the re-entrant outcome is what we inspect
            self.seen.append(("raised", exc))
            if not self.swallow:
                raise
        return self.value


@pytest.fixture
def solver(rz):
    return rz.PyTransportSolver()


@pytest.mark.parametrize("reenter, message", [
    (lambda s: s.evolve_profiles(None), "Already borrowed"),
    (lambda s: s.transport_step(None, None), "Already borrowed"),
    (lambda s: s.chang_hinton_chi_profile(None, None, None, None), "Already mutably borrowed"),
    (lambda s: s.sauter_bootstrap_profile(*[None] * 7), "Already mutably borrowed"),
], ids=["exclusive-in-exclusive", "same-method", "shared-in-exclusive", "shared-in-exclusive-2"])
@pytest.mark.parametrize("position", ["p_aux_mw", "dt"])
def test_reentry_into_exclusive_borrow(solver, reenter, message, position):
    # The re-entrant arguments are all None: the conflict is found before any conversion.
    arg = Reenter(lambda: reenter(solver))
    args = {"p_aux_mw": 10.0, "dt": 0.01}
    args[position] = arg
    with pytest.raises(RuntimeError) as info:
        solver.transport_step(**args)
    assert type(info.value) is RuntimeError
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{position}'"]
    assert arg.seen == [("raised", info.value)]
    after_conflict_flag_is_free(solver)


def after_conflict_flag_is_free(solver):
    # A wrong argument now meets the converter, not a borrow error.
    with pytest.raises(TypeError) as info:
        solver.evolve_profiles("hot")
    assert info.value.__notes__ == ["while processing 'p_aux_mw'"]
    assert solver.evolve_profiles(10.0) is None


def test_reentry_refused_but_outer_call_proceeds(solver):
    arg = Reenter(lambda: solver.evolve_profiles(10.0), swallow=True)
    assert solver.transport_step(arg, 0.01) is None
    [(kind, exc)] = arg.seen
    assert kind == "raised" and type(exc) is RuntimeError and str(exc) == "Already borrowed"
    assert not hasattr(exc, "__notes__")
    after_conflict_flag_is_free(solver)


def test_borrow_conflict_beats_conversion_error(solver):
    arg = Reenter(lambda: solver.chang_hinton_chi_profile("a", "b", "c", "d"), swallow=True)
    assert solver.transport_step(arg, 0.01) is None
    [(_, exc)] = arg.seen
    assert type(exc) is RuntimeError and str(exc) == "Already mutably borrowed"


@pytest.mark.parametrize("reenter, answer", [
    (lambda p: p.scan_radius(5.0, 7.0, 3), lambda r: len(r) == 3),
    (lambda p: p.wall_loading(1.0e3, 6.2, 2.0, 1.7), lambda r: r > 0.0),
    (lambda p: p.cost_of_electricity(1.0, 2.0, 3.0, 0.8), lambda r: r > 0.0),
], ids=["scan_radius", "wall_loading", "cost_of_electricity"])
def test_reentry_into_shared_borrow_is_allowed(rz, reenter, answer):
    plant = rz.PyPlantModel()
    arg = Reenter(lambda: reenter(plant), value=1.0e3, swallow=True)
    outer = plant.wall_loading(arg, 6.2, 2.0, 1.7)
    [(kind, inner)] = arg.seen
    assert kind == "ok" and answer(inner)
    assert outer == plant.wall_loading(1.0e3, 6.2, 2.0, 1.7)
    # The nested shared borrows are all released: the object answers as before.
    assert len(plant.scan_radius(5.0, 7.0, 3)) == 3


def test_shared_reentry_error_surfaces_with_the_outer_note(rz):
    plant = rz.PyPlantModel()
    arg = Reenter(lambda: plant.scan_radius(5.0, 7.0, -3))
    with pytest.raises(OverflowError) as info:
        plant.wall_loading(1.0e3, arg, 2.0, 1.7)
    # The inner refusal carries its own note, the outer conversion adds the second.
    assert info.value.__notes__ == ["while processing 'steps'", "while processing 'r'"]


def test_setter_converts_before_it_borrows(rz):
    cert = rz.PyRmfAotCertificate()
    inner = Reenter(lambda: setattr(cert, "max_freq_hz", 7.0), value=3.0, swallow=True)
    cert.max_freq_hz = inner
    assert inner.seen == [("ok", None)]
    assert cert.max_freq_hz == 3.0

    reader = Reenter(lambda: cert.min_freq_hz, value=4.0, swallow=True)
    cert.min_freq_hz = reader
    assert reader.seen == [("ok", 1.0e5)]
    assert cert.min_freq_hz == 4.0


def test_config_certificate_setter_converts_before_it_borrows(rz):
    config = rz.PyRmfConfig()
    inner = Reenter(lambda: setattr(config, "k_p", 0.25), value=0.75, swallow=True)
    config.k_d = inner
    assert inner.seen == [("ok", None)]
    assert (config.k_p, config.k_d) == (0.25, 0.75)
