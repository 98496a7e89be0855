"""PyMpcController: plans against a NumPy transcription of the projected-gradient passes, the
scalar fixed point and the action bound, refusals in their order, strided arguments, and Ctrl-C
during a long plan."""
import numpy as np
import pytest

from child_process import INTERRUPTED_AND_USABLE, interrupt_child

CONFIG = "Configuration error: "
NAN, INF = float("nan"), float("inf")


def reference_plan(b, target, state, passes=20, horizon=10):
    """The passes as a NumPy user writes them: the states a plan leads to are the state plus the
    running sum of B u(k); each gradient sees only the error of the state its action leads to."""
    u = np.zeros((horizon, b.shape[1]))
    for _ in range(passes):
        x = state + np.cumsum(u @ b.T, axis=0)
        g = (x - target) @ b + 0.1 * u
        u = np.minimum(2.0, np.maximum(-2.0, u - 0.5 * g))
    return u[0]


def test_scalar_plant(rz):
    one = np.array([[1.0]])
    plan = rz.PyMpcController(one, np.array([1.0])).plan(np.array([0.0]))
    assert plan.dtype == np.float64 and plan.shape == (1,)
    assert plan[0] == 0.9090908036867882
    # Each pass contracts the distance to the fixed point b x* / (b^2 + 0.1) = 1/1.1 by 0.45.
    assert abs(plan[0] - 1 / 1.1) < 0.45**20
    assert rz.PyMpcController(one, np.array([10.0])).plan(np.array([0.0])).tolist() == [2.0]
    assert rz.PyMpcController(one, np.array([-10.0])).plan(np.array([0.0])).tolist() == [-2.0]


@pytest.mark.parametrize("n_state, n_action, scale", [(3, 2, 0.3), (4, 2, 1.0), (1, 5, 0.2),
                                                      (6, 6, 0.1), (2, 3, 5.0)])
def test_plans_match_numpy(rz, n_state, n_action, scale):
    rng = np.random.default_rng(n_state * 10 + n_action)
    b = rng.normal(size=(n_state, n_action)) * scale
    target = rng.normal(size=n_state)
    mpc = rz.PyMpcController(b, target)
    for state in rng.normal(size=(5, n_state)) * 3.0:
        np.testing.assert_allclose(mpc.plan(state), reference_plan(b, target, state), rtol=0,
                                   atol=1e-12)
        assert np.all(np.abs(mpc.plan(state)) <= 2.0)
    np.testing.assert_array_equal(mpc.plan(target.copy()), np.zeros(n_action))


def test_arguments_are_copied_and_read_through_strides(rz):
    rng = np.random.default_rng(3)
    big = rng.normal(size=(8, 6))
    b = big[::-2, 1::2]  # shape (4, 3), negative and non-unit strides
    target = rng.normal(size=12)[::-3]
    state = np.asfortranarray(rng.normal(size=(4, 2)))[:, 1]
    saved = [a.copy() for a in (b, target, state)]
    mpc = rz.PyMpcController(b, target)
    plan = mpc.plan(state)
    np.testing.assert_array_equal(plan, rz.PyMpcController(b.copy(), target.copy()).plan(state.copy()))
    np.testing.assert_allclose(plan, reference_plan(b, target, state), rtol=0, atol=1e-12)
    for a, copy in zip((b, target, state), saved):
        np.testing.assert_array_equal(a, copy)
    # The controller keeps its own copies; a plan leaves it unchanged.
    b[...] = 0.0
    target[...] = 0.0
    np.testing.assert_array_equal(mpc.plan(state), plan)
    plan[0] = 99.0
    np.testing.assert_array_equal(mpc.plan(state), mpc.plan(state.copy()))


@pytest.mark.parametrize("b, target, message", [
    (np.zeros((3, 0)), np.zeros(3), "mpc b_matrix must have non-zero state and coil dimensions"),
    (np.zeros((0, 2)), np.zeros(0), "mpc b_matrix must have non-zero state and coil dimensions"),
    (np.zeros((0, 2)), np.zeros(5), "mpc b_matrix must have non-zero state and coil dimensions"),
    (np.eye(3), np.zeros(2), "mpc target length mismatch: expected 3, got 2"),
    (np.full((3, 1), NAN), np.zeros(2), "mpc target length mismatch: expected 3, got 2"),
    (np.array([[1.0, INF]]), np.zeros(1), "mpc b_matrix must contain only finite values"),
    (np.array([[NAN]]), np.array([NAN]), "mpc b_matrix must contain only finite values"),
    (np.eye(2), np.array([0.0, -INF]), "mpc target must contain only finite values"),
    # A broadcast b_matrix of 8 TB as a copy: its shape is refused before anything is copied.
    (np.broadcast_to(1.0, (2**20, 2**20)), np.zeros(3), "mpc target length mismatch: expected 1048576, got 3"),
])
def test_constructor_refusals(rz, b, target, message):
    with pytest.raises(ValueError) as info:
        rz.PyMpcController(b, target)
    assert str(info.value) == CONFIG + message


def test_copies_beyond_memory_are_a_memory_error(rz):
    with pytest.raises(MemoryError) as info:
        rz.PyMpcController(np.broadcast_to(1.0, (2**20, 2**20)), np.zeros(2**20))
    assert str(info.value) == "a b_matrix of 1048576 x 1048576 values cannot be held in memory"


@pytest.mark.parametrize("b, target", [
    (np.ones(3), np.zeros(3)),           # b_matrix with one dimension
    ([[1.0]], np.zeros(1)),              # a list
    (np.eye(2, dtype=np.float32), np.zeros(2)),
    (np.eye(2), np.zeros((2, 1))),       # target with two dimensions
    (np.eye(2), None),
])
def test_constructor_argument_types(rz, b, target):
    with pytest.raises(TypeError):
        rz.PyMpcController(b, target)


@pytest.mark.parametrize("state, message", [
    (np.zeros(2), "mpc state length mismatch: expected 3, got 2"),
    (np.zeros(0), "mpc state length mismatch: expected 3, got 0"),
    (np.array([0.0, NAN, 0.0]), "mpc current_state must contain only finite values"),
    (np.array([INF]), "mpc current_state must contain only finite values"),  # before the length
])
def test_plan_refusals(rz, state, message):
    mpc = rz.PyMpcController(np.eye(3), np.zeros(3))
    with pytest.raises(ValueError) as info:
        mpc.plan(state)
    assert str(info.value) == CONFIG + message


@pytest.mark.parametrize("b, state, message", [
    # The state overshoots to -inf within the second pass and is refused at the next step.
    ([[1e308]], [1e308], "mpc state must contain only finite values"),
    # B^T e = inf - inf makes the first action NaN, refused at the next pass.
    ([[1e308], [1e308]], [1e308, -1e308], "mpc action must contain only finite values"),
])
def test_values_that_become_non_finite_while_planning(rz, b, state, message):
    b = np.array(b)
    mpc = rz.PyMpcController(b, np.zeros(b.shape[0]))
    with pytest.raises(ValueError) as info:
        mpc.plan(np.array(state))
    assert str(info.value) == CONFIG + message
    np.testing.assert_array_equal(mpc.plan(np.zeros(b.shape[0])), np.zeros(b.shape[1]))


def test_sigint_stops_a_long_plan_and_leaves_the_controller_usable():
    # A 3000 x 3000 plant: 3.6e9 multiply-adds, seconds of work.
    setup = """
        n = 3000
        mpc = rz.PyMpcController(np.eye(n) * 0.5, np.ones(n))
    """
    after = """
        try:
            mpc.plan(np.zeros(2))
        except ValueError as exc:
            assert str(exc).endswith("expected 3000, got 2")
        else:
            raise AssertionError("a plan from a state of the wrong size")
    """
    words = interrupt_child(setup, "mpc.plan(np.zeros(n))", after, interrupt_after=0.3)
    assert words == INTERRUPTED_AND_USABLE
