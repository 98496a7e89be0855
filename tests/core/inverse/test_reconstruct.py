"""PyInverseSolver.reconstruct: argument errors in their fixed order, convergence and the
iteration-count semantics of the Levenberg-Marquardt fit, recovery of known profiles."""
import math
import re

import pytest

from .conftest import DEFAULT_VECTOR, response, rmse

NAN = float("nan")
INF = float("inf")
MODE_TEXT = "Unknown jacobian_mode '{}'. Use 'analytical' or 'finite_difference'."
LENGTH_TEXT = ("Profile parameter vector must have 4 values [ped_height, ped_top, ped_width, "
               "core_alpha], got {}")
PROBE_TEXT = "Configuration error: probe_psi_norm values must be finite and within [0, 1]"

TRUE_P = [1.2, 0.88, 0.07, 0.25]
TRUE_FF = [0.5, 0.95, 0.04, 0.1]


def perturbed(eps):
    """A start a fraction eps away from the true records."""
    start_p = [1.2 * (1 + eps), 0.88 * (1 - eps), 0.07 * (1 + eps), 0.25 * (1 - eps)]
    start_ff = [0.5 * (1 - eps), 0.95 * (1 + eps / 2), 0.04 * (1 - eps), 0.1 * (1 + eps)]
    return start_p, start_ff


@pytest.mark.parametrize("args, kwargs, exc, message", [
    # The mode is decided first, before the vectors and the probes are looked at.
    (([], []), {"jacobian_mode": "analytic", "initial_p": [1.0]}, ValueError, MODE_TEXT.format("analytic")),
    (([0.5], [1.0]), {"jacobian_mode": "Analytic"}, ValueError, MODE_TEXT.format("Analytic")),
    (([0.5], [1.0]), {"jacobian_mode": ""}, ValueError, MODE_TEXT.format("")),
    (([0.5], [1.0]), {"jacobian_mode": "finite difference"}, ValueError,
     MODE_TEXT.format("finite difference")),
    # Then the vector lengths, still before the probes.
    (([], []), {"initial_p": [1.0, 0.9, 0.08]}, ValueError, LENGTH_TEXT.format(3)),
    (([], []), {"initial_ff": [1.0, 0.9, 0.08, 0.2, 0.0]}, ValueError, LENGTH_TEXT.format(5)),
    (([], []), {"initial_p": [], "jacobian_mode": "fd"}, ValueError, LENGTH_TEXT.format(0)),
    # Then the fit's own validation, in order.
    (([], []), {"initial_p": [1.0, 0.0, 0.05, 0.3]}, RuntimeError,
     "Configuration error: Probe and measurement vectors must be non-empty"),
    (([0.5], []), {}, RuntimeError, "Configuration error: Probe and measurement vectors must be non-empty"),
    (([0.1, 0.2], [1.0, 1.0, 1.0]), {}, RuntimeError,
     "Configuration error: Length mismatch: probes=2, measurements=3"),
    (([0.5, 1.0000001], [NAN, 1.0]), {}, RuntimeError, PROBE_TEXT),
    (([-1e-300], [1.0]), {}, RuntimeError, PROBE_TEXT),
    (([NAN], [1.0]), {}, RuntimeError, PROBE_TEXT),
    (([0.5, 0.6], [1.0, INF]), {"initial_p": [1.0, 0.0, 0.05, 0.3]}, RuntimeError,
     "Configuration error: measurements must be finite"),
    (([0.5], [1.0]), {"initial_p": [1.0, 0.0, 0.05, 0.3]}, RuntimeError,
     "Configuration error: initial_params_p.ped_top must be finite and > 0, got 0"),
    (([0.5], [1.0]), {"initial_p": [NAN, 0.9, 0.05, 0.3], "initial_ff": [1.0, 0.9, -0.1, 0.3]},
     RuntimeError, "Configuration error: initial_params_p.ped_height/core_alpha must be finite"),
    (([0.5], [1.0]), {"initial_ff": [1.0, 0.9, -0.1, 0.3]}, RuntimeError,
     "Configuration error: initial_params_ff.ped_width must be finite and > 0, got -0.1"),
    # Failures inside the iteration.
    (([0.5, 0.5], [1e200, -1e200]), {}, RuntimeError,
     "Linear algebra error: inverse residual rmse became non-finite"),
    (([0.0], [1.0]), {"initial_p": [1e308, 0.9, 0.08, 0.2], "initial_ff": [1e308, 0.9, 0.08, 0.2]},
     RuntimeError, "Configuration error: forward model response contains non-finite values"),
])
def test_argument_errors_in_order(solver, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        solver.reconstruct(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


@pytest.mark.parametrize("mode", ["analytical", "ANALYTICAL", "fd", "FD", "finite_difference",
                                  "Finite-Difference", "finite-difference"])
@pytest.mark.parametrize("start", [None, [1.3, 0.8, 0.05, -0.4]])
def test_model_measurements_converge_at_once(solver, probes, mode, start):
    """Measurements of the starting records themselves: one iteration, parameters unchanged."""
    vector = DEFAULT_VECTOR if start is None else start
    measured = response(probes + [0.0, 1.0, 0.9], vector, vector)
    result = solver.reconstruct(probes + [0.0, 1.0, 0.9], measured, mode, start, start)
    assert result.converged is True
    assert result.iterations == 1
    assert result.params_p == vector and result.params_ff == vector
    assert result.residual < 1e-6


@pytest.mark.parametrize("mode", ["analytical", "finite_difference"])
@pytest.mark.parametrize("eps", [0.01, 0.03, 0.05])
def test_recovers_known_profiles_from_perturbed_start(solver, probes, mode, eps):
    measured = response(probes, TRUE_P, TRUE_FF)
    start_p, start_ff = perturbed(eps)
    result = solver.reconstruct(probes, measured, mode, start_p, start_ff)
    assert result.converged is True
    assert 1 < result.iterations < 40
    assert result.residual < 1e-6
    # The returned residual is the RMSE of the returned records.
    assert result.residual == pytest.approx(
        rmse(response(probes, result.params_p, result.params_ff), measured), rel=1e-9, abs=1e-15)
    # The two core weights act almost alike (parabolas differing only in ped_top), so a residual
    # of 1e-6 pins them to a few parts in a thousand only.
    assert result.params_p == pytest.approx(TRUE_P, rel=1e-2)
    assert result.params_ff == pytest.approx(TRUE_FF, rel=1e-2)


@pytest.mark.parametrize("mode", ["analytical", "fd"])
def test_repeated_calls_are_bit_identical(rz, probes, mode):
    measured = response(probes, TRUE_P, TRUE_FF)
    start_p, start_ff = perturbed(0.03)
    runs = [rz.PyInverseSolver().reconstruct(probes, measured, mode, start_p, start_ff)
            for _ in range(3)]
    first = runs[0]
    for other in runs[1:]:
        assert other.params_p == first.params_p and other.params_ff == first.params_ff
        assert math.copysign(1.0, other.residual) == math.copysign(1.0, first.residual)
        assert (other.residual, other.iterations, other.converged) == (
            first.residual, first.iterations, first.converged)


def test_modes_differ_only_slightly(solver, probes):
    measured = response(probes, TRUE_P, TRUE_FF)
    start_p, start_ff = perturbed(0.03)
    analytical = solver.reconstruct(probes, measured, "analytical", start_p, start_ff)
    fd = solver.reconstruct(probes, measured, "fd", start_p, start_ff)
    assert analytical.params_p == pytest.approx(fd.params_p, rel=1e-4)
    assert analytical.params_ff == pytest.approx(fd.params_ff, rel=1e-4)


def test_all_trials_rejected_keeps_the_starting_parameters(solver, probes):
    """Far from the truth the clamped step points uphill: all 8 trials of iteration 1 fail."""
    measured = response(probes, TRUE_P, TRUE_FF)
    start_p, start_ff = perturbed(0.1)
    result = solver.reconstruct(probes, measured, "analytical", start_p, start_ff)
    assert (result.converged, result.iterations) == (False, 1)
    assert result.params_p == start_p and result.params_ff == start_ff
    assert result.residual == pytest.approx(rmse(response(probes, start_p, start_ff), measured),
                                            rel=1e-12)


def test_forty_accepted_iterations_are_not_converged(solver, probes):
    """The default start never reaches 1e-6 on these data; 40 accepted steps end the loop."""
    measured = response(probes, [1.2, 0.88, 0.07, 0.25], [0.8, 0.92, 0.09, 0.15])
    result = solver.reconstruct(probes, measured)
    assert result.iterations == 40
    assert result.converged is False
    assert result.residual < rmse(response(probes, DEFAULT_VECTOR, DEFAULT_VECTOR), measured)


def exp_text(value, digits):
    mantissa, exponent = (f"{value:.{digits}e}").split("e")
    return f"{mantissa}e{int(exponent)}"


def test_result_fields_and_repr(solver, probes):
    measured = response(probes, TRUE_P, TRUE_FF)
    start_p, start_ff = perturbed(0.03)
    result = solver.reconstruct(probes=probes, measurements=measured, initial_p=start_p,
                                initial_ff=start_ff, jacobian_mode="fd")
    assert isinstance(result.params_p, list) and len(result.params_p) == 4
    assert repr(result) == (f"InverseResult(converged=true, iters={result.iterations}, "
                            f"residual={exp_text(result.residual, 3)})")
    assert re.fullmatch(r"InverseResult\(converged=true, iters=\d+, residual=\d\.\d{3}e-\d\)",
                        repr(result))
    exact = solver.reconstruct([0.9], [1.0], "analytical", None, None)
    assert repr(exact) == "InverseResult(converged=true, iters=1, residual=0.000e0)"
    with pytest.raises(AttributeError):
        result.iterations = 3
