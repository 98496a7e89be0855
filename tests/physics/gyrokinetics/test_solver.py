"""PyNonlinearGKSolver: construction from the built-in configuration and the Python surface."""
import pytest


@pytest.mark.parametrize("args, kwargs, message", [
    ((1,), {}, "PyNonlinearGKSolver.__new__() takes 0 positional arguments but 1 was given"),
    ((), {"x": 1}, "PyNonlinearGKSolver.__new__() got an unexpected keyword argument 'x'"),
])
def test_constructor_takes_no_arguments(rz, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        rz.PyNonlinearGKSolver(*args, **kwargs)
    assert str(caught.value) == message


def test_surface_is_step_alone(rz):
    solver = rz.PyNonlinearGKSolver()
    assert [name for name in dir(solver) if not name.startswith("__")] == ["step"]
    assert rz.PyNonlinearGKSolver.__text_signature__ == "()"
    assert rz.PyNonlinearGKSolver.step.__text_signature__ == "($self, f_py, phi_py, time, dt)"
    with pytest.raises(AttributeError):
        solver.config  # noqa: B018 - the record is not readable from Python
    with pytest.raises(AttributeError):
        solver.anything = 1
