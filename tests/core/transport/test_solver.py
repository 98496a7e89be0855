"""PyTransportSolver's two state-changing methods.

The state is invisible from Python, so these tests read it through the errors: the message
table, and the stored step of evolve_profiles, which must stay 0.01 after every
transport_step. A heating of 1e308 MW overflows the explicit update for any step of 2 or more
(the source at the first interior point is 0.996e308) and passes for the stored 0.01.
"""
import pytest

NAN = float("nan")
INF = float("inf")
PREFIX = "Configuration error: "
OVERFLOW = "transport evolve produced non-finite temperature at index 1"


@pytest.fixture
def solver(rz):
    return rz.PyTransportSolver()


def test_constructor_and_accepted_calls(rz, solver):
    assert rz.PyTransportSolver.__text_signature__ == "()"
    assert solver.transport_step(0.0, 0.01) is None
    assert solver.evolve_profiles(0.0) is None
    assert solver.transport_step(-0.0, 1.0) is None
    assert solver.transport_step(30.000001, 0.01) is None
    assert solver.evolve_profiles(p_aux_mw=100.0) is None
    assert solver.transport_step(p_aux_mw=50.0, dt=1e-6) is None


@pytest.mark.parametrize("call, message", [
    (lambda s: s.transport_step(-1.0, 0.01), "transport step requires finite p_aux_mw >= 0, got -1"),
    (lambda s: s.transport_step(NAN, 0.01), "transport step requires finite p_aux_mw >= 0, got NaN"),
    (lambda s: s.transport_step(INF, 0.01), "transport step requires finite p_aux_mw >= 0, got inf"),
    (lambda s: s.transport_step(-1e-9, NAN), "transport step requires finite p_aux_mw >= 0, got -0.000000001"),
    (lambda s: s.transport_step(1.0, 0.0), "transport step requires finite dt > 0, got 0"),
    (lambda s: s.transport_step(1.0, -0.0), "transport step requires finite dt > 0, got -0"),
    (lambda s: s.transport_step(1.0, -0.5), "transport step requires finite dt > 0, got -0.5"),
    (lambda s: s.transport_step(1.0, NAN), "transport step requires finite dt > 0, got NaN"),
    (lambda s: s.transport_step(1.0, -INF), "transport step requires finite dt > 0, got -inf"),
    (lambda s: s.evolve_profiles(-2.5), "transport evolve requires finite p_aux_mw >= 0, got -2.5"),
    (lambda s: s.evolve_profiles(NAN), "transport evolve requires finite p_aux_mw >= 0, got NaN"),
    (lambda s: s.evolve_profiles(1e308 * 10), "transport evolve requires finite p_aux_mw >= 0, got inf"),
    (lambda s: s.transport_step(1e308, 10.0), OVERFLOW),
    (lambda s: s.transport_step(1e308, 2.0), OVERFLOW),
], ids=lambda v: v if isinstance(v, str) else None)
def test_message_table(solver, call, message):
    with pytest.raises(ValueError) as info:
        call(solver)
    assert type(info.value) is ValueError
    assert str(info.value) == PREFIX + message


def test_overflow_depends_on_step(solver):
    assert solver.transport_step(1e308, 1.0) is None
    assert solver.evolve_profiles(1e308) is None


@pytest.mark.parametrize("first", [
    lambda s: s.transport_step(5.0, 0.5),
    lambda s: s.transport_step(5.0, 10.0),
    lambda s: s.transport_step(1e308, 10.0),   # fails inside the explicit update
    lambda s: s.transport_step(-1.0, 10.0),    # argument error: the step is never replaced
], ids=["ok-0.5", "ok-10", "overflow", "bad-arg"])
def test_stored_step_restored(solver, first):
    try:
        first(solver)
    except ValueError:
        pass
    # With the step of the first call (>= 2 in the failing cases) this would overflow.
    assert solver.evolve_profiles(1e308) is None
    assert solver.evolve_profiles(1e308) is None


def test_repeated_failures_leave_solver_usable(solver):
    for _ in range(3):
        with pytest.raises(ValueError, match=r"index 1$"):
            solver.transport_step(1e308, 10.0)
    assert solver.transport_step(5.0, 0.01) is None
    assert solver.evolve_profiles(1e308) is None
    with pytest.raises(ValueError, match="^" + PREFIX + OVERFLOW + "$"):
        solver.transport_step(1e308, 10.0)


def test_long_heated_run_stays_finite(solver):
    for _ in range(200):
        solver.transport_step(80.0, 0.05)
        solver.evolve_profiles(80.0)


@pytest.mark.parametrize("args", [("1.0", 0.01), (1.0, None), (None, 0.01)])
def test_non_numbers_are_type_errors(solver, args):
    with pytest.raises(TypeError):
        solver.transport_step(*args)
