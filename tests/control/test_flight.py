"""PyNativeFlightSim: construction, shots replayed bit for bit against the plain-Python step,
reports, refusals with their exact texts, resets, real-time pacing and the telemetry rings."""
import os
import textwrap
import time

import pytest

from child_process import INTERRUPTED_AND_USABLE, interrupt_child, run_child

from .test_flight_reference import ReferenceSim

CONFIG = "Configuration error: "
REPORT_FIELDS = (
    "steps", "duration_s", "mean_abs_r_error", "mean_abs_z_error", "final_beta",
    "final_heating_mw", "max_beta", "max_heating_mw", "vessel_contact_events",
    "pf_constraint_events", "heating_constraint_events", "retained_steps", "history_truncated",
    "disrupted", "r_history", "z_history", "ip_history")
METRIC_FIELDS = ("r_error", "z_error", "disrupted", "beta", "heating_mw", "vessel_contact",
                 "pf_constraint_active", "heating_constraint_active")
NAN, INF = float("nan"), float("inf")


def exact(value):
    """Floats as hexadecimal text (so -0.0 differs from 0.0), lists and dicts item by item."""
    if isinstance(value, dict):
        return {name: exact(v) for name, v in value.items()}
    if isinstance(value, list):
        return [exact(v) for v in value]
    if isinstance(value, float):
        return value.hex()
    return value


def report_of(report):
    return {name: exact(getattr(report, name)) for name in REPORT_FIELDS}


def metrics_of(metrics):
    return {name: exact(getattr(metrics, name)) for name in METRIC_FIELDS}


def state_of(sim):
    s = sim.plasma_state()
    return exact([s.r, s.z, s.ip_ma, s.beta, s.heating_mw])


def test_constructed_state(rz):
    assert state_of(rz.PyNativeFlightSim()) == exact([6.2, 0.0, 5.0, 1.0, 20.0])
    sim = rz.PyNativeFlightSim(target_z=-0.0, target_r=3, control_hz=50)
    assert state_of(sim) == exact([3.0, -0.0, 5.0, 1.0, 20.0])


@pytest.mark.parametrize("kwargs, message", [
    (dict(target_r=NAN), "target_r/target_z must be finite"),
    (dict(target_z=-INF), "target_r/target_z must be finite"),
    (dict(target_z=NAN, control_hz=NAN), "target_r/target_z must be finite"),
    (dict(control_hz=0.0), "control_hz must be finite and > 0"),
    (dict(control_hz=-0.0), "control_hz must be finite and > 0"),
    (dict(control_hz=-1.0), "control_hz must be finite and > 0"),
    (dict(control_hz=NAN), "control_hz must be finite and > 0"),
    (dict(control_hz=INF), "control_hz must be finite and > 0"),
])
def test_constructor_refusals(rz, kwargs, message):
    with pytest.raises(RuntimeError) as info:
        rz.PyNativeFlightSim(**kwargs)
    assert str(info.value) == CONFIG + message


def test_subnormal_control_rate_constructs_but_has_no_step(rz):
    # 1 / 5e-324 is infinite: every shot is shorter than one control step.
    sim = rz.PyNativeFlightSim(control_hz=5e-324)
    with pytest.raises(RuntimeError, match="shot_duration_s too short for selected control_dt"):
        sim.run_shot(1e308)


# Control rates with delay lines of 0, 1, 50 and 500 steps; the slow ones drive the column into
# the wall and the PF command into its limits, the fast ones hold it near the set point.
SCENARIOS = [
    (10.0, 6.2, 0.0, 3.0),
    (2.0, 6.2, 0.0, 30.0),
    (1e-3, 6.2, 0.5, 3e4),
    (0.02, 6.2, 0.0, 2000.0),
    (20.0, 9.9, 5.9, 2.0),
    (30.0, 2.05, -5.95, 2.0),
    (1000.0, 6.2, 0.0, 0.5),
    (10000.0, 6.2, 0.0, 1.0),
]


@pytest.mark.parametrize("control_hz, target_r, target_z, duration", SCENARIOS)
def test_shots_replay_bit_for_bit(rz, control_hz, target_r, target_z, duration):
    sim = rz.PyNativeFlightSim(target_r, target_z, control_hz)
    ref = ReferenceSim(target_r, target_z, control_hz)
    # Two shots: the second starts from the first's plasma and PID integrals, with empty telemetry
    # and an empty delay line.
    for d in (duration, duration * 0.7):
        assert report_of(sim.run_shot(d)) == exact(ref.run_shot(d))
        assert state_of(sim) == exact(list(ref.state()))
    # step_once continues the delay line of the shot, on the ramp of another duration.
    for k in range(5):
        assert metrics_of(sim.step_once(k, duration)) == exact(ref.step(k, duration))
    assert state_of(sim) == exact(list(ref.state()))
    # A shot prepared by hand and stepped from Python is the shot run_shot runs.
    n = sim.prepare_shot(duration)
    ref.reset_for_shot()
    assert n == ref.n_steps(duration)
    for k in range(min(n, 700)):
        assert metrics_of(sim.step_once(k, duration)) == exact(ref.step(k, duration))


def test_scenarios_reach_every_event(rz):
    totals = dict.fromkeys(["vessel_contact_events", "pf_constraint_events",
                            "heating_constraint_events"], 0)
    disrupted = set()
    for control_hz, target_r, target_z, duration in SCENARIOS:
        report = rz.PyNativeFlightSim(target_r, target_z, control_hz).run_shot(duration)
        for name in totals:
            totals[name] += getattr(report, name)
        disrupted.add(report.disrupted)
    assert all(totals.values()) and disrupted == {True, False}


def test_report_of_a_plain_shot(rz):
    sim = rz.PyNativeFlightSim()
    report = sim.run_shot(1.0)
    assert (report.steps, report.retained_steps, report.history_truncated) == (10000, 10000, False)
    assert len(report.r_history) == len(report.z_history) == len(report.ip_history) == 10000
    assert report.r_history is not report.r_history  # a new list per read
    assert report.duration_s == 1.0
    assert report.max_beta >= 1.0 and report.max_heating_mw >= 20.0
    assert 0.0 < report.max_step_time_us < report.wall_time_ms * 1000.0
    assert report.r_history[-1] == sim.plasma_state().r
    # 0.3 / 0.0001 is 2999.9999999999995.
    assert sim.run_shot(0.3).steps == 2999


@pytest.mark.parametrize("call, message", [
    (lambda sim: sim.prepare_shot(-1.0), "shot_duration_s must be finite and > 0"),
    (lambda sim: sim.prepare_shot(0.0), "shot_duration_s must be finite and > 0"),
    (lambda sim: sim.run_shot(NAN), "shot_duration_s must be finite and > 0"),
    (lambda sim: sim.run_shot(INF, True), "shot_duration_s must be finite and > 0"),
    (lambda sim: sim.step_once(0, -INF), "shot_duration_s must be finite and > 0"),
    (lambda sim: sim.step_once(2**64 - 1, NAN), "shot_duration_s must be finite and > 0"),
    (lambda sim: sim.step_once(2**64 - 1, 5e-5), "shot_duration_s too short for selected control_dt"),
    (lambda sim: sim.run_shot(0.00005), "shot_duration_s too short for selected control_dt"),
    (lambda sim: sim.step_once(0, 0.00005), "shot_duration_s too short for selected control_dt"),
    (lambda sim: sim.step_once(10, 0.001), "step_index 10 out of bounds for shot with 10 steps"),
    (lambda sim: sim.step_once(2**64 - 1, 1.0),
     "step_index 18446744073709551615 out of bounds for shot with 10000 steps"),
])
def test_refused_shots_and_steps_leave_the_state(rz, call, message):
    sim = rz.PyNativeFlightSim()
    sim.run_shot(0.01)
    ref = ReferenceSim()
    ref.run_shot(0.01)
    with pytest.raises(RuntimeError) as info:
        call(sim)
    assert str(info.value) == CONFIG + message
    # Nothing changed: the next step continues the shot as if the call had not happened.
    assert metrics_of(sim.step_once(3, 0.02)) == exact(ref.step(3, 0.02))


def test_resets(rz):
    sim, ref = rz.PyNativeFlightSim(6.0, 0.1, 20.0), ReferenceSim(6.0, 0.1, 20.0)
    for other in (sim, ref):
        other.run_shot(2.0)
    # reset_for_shot empties the delay line but keeps the plasma and the PID integrals.
    sim.reset_for_shot()
    ref.reset_for_shot()
    assert state_of(sim) == exact(list(ref.state()))
    for k in range(3):
        assert metrics_of(sim.step_once(k, 1.0)) == exact(ref.step(k, 1.0))
    # reset_plasma_state puts the column back at the set points; the next PID output still holds
    # the integral of everything before.
    sim.reset_plasma_state()
    ref.reset_plasma_state()
    assert state_of(sim) == exact([6.0, 0.1, 5.0, 1.0, 20.0])
    assert ref.radial.integral != 0.0
    assert report_of(sim.run_shot(1.5)) == exact(ref.run_shot(1.5))


def test_long_shot_keeps_its_last_million_steps(rz):
    sim = rz.PyNativeFlightSim()
    report = sim.run_shot(150.0)
    assert (report.steps, report.retained_steps, report.history_truncated) == (
        1_500_000, 1_000_000, True)
    r, z, ip = report.r_history, report.z_history, report.ip_history
    assert len(r) == len(z) == len(ip) == 1_000_000
    # The same shot stepped from Python: the history starts with step 500000.
    twin = rz.PyNativeFlightSim()
    twin.prepare_shot(150.0)
    seen = {}
    for k in range(1_500_000):
        twin.step_once(k, 150.0)
        if k in (500_000, 500_001, 999_999, 1_499_999):
            s = twin.plasma_state()
            seen[k] = (s.r, s.z, s.ip_ma)
    for k, i in ((500_000, 0), (500_001, 1), (999_999, 499_999), (1_499_999, -1)):
        assert exact(list(seen[k])) == exact([r[i], z[i], ip[i]])
    assert state_of(twin) == state_of(sim)


def test_paced_shot_takes_real_time_and_computes_the_same(rz):
    paced, unpaced = rz.PyNativeFlightSim(), rz.PyNativeFlightSim()
    start = time.perf_counter()
    report = paced.run_shot(1.0, deterministic=True)
    took = time.perf_counter() - start
    assert report.wall_time_ms >= 999.9 and took >= 0.9999
    assert report_of(report) == report_of(unpaced.run_shot(1.0, False))


@pytest.mark.parametrize("control_hz, duration, refused", [
    (2.0**-63, 2.0**63, False),     # a control step of 2^63 s: one step, no wait
    (1 / (2.0**64 - 4096), 2.0**64, False),
    (2.0**-64, 2.0**64, True),      # 2^64 s: the shot clock cannot hold the period
    (1e-20, 1e21, True),
])
def test_control_step_beyond_the_shot_clock(rz, control_hz, duration, refused):
    for deterministic in (False, True):
        sim = rz.PyNativeFlightSim(control_hz=control_hz)
        if refused:
            with pytest.raises(RuntimeError) as info:
                sim.run_shot(duration, deterministic)
            assert str(info.value) == (
                CONFIG + "control_dt of 2^64 s or more does not fit the shot clock")
            assert state_of(sim) == exact([6.2, 0.0, 5.0, 1.0, 20.0])  # no step ran
            assert sim.prepare_shot(duration) >= 1
        else:
            assert sim.run_shot(duration, deterministic).steps == 1


class CallsBack:
    """A float argument whose conversion reads the simulator it is passed to."""

    def __init__(self, sim):
        self.sim = sim

    def __float__(self):
        self.sim.plasma_state()
        return 0.001


@pytest.mark.parametrize("call", [
    lambda sim, arg: sim.run_shot(arg),
    lambda sim, arg: sim.prepare_shot(arg),
    lambda sim, arg: sim.step_once(0, arg),
])
def test_exclusive_methods_hold_the_object_while_converting(rz, call):
    sim = rz.PyNativeFlightSim()
    with pytest.raises(RuntimeError) as info:
        call(sim, CallsBack(sim))
    assert str(info.value) == "Already mutably borrowed"
    assert info.value.__notes__ == ["while processing 'shot_duration_s'"]
    assert sim.run_shot(0.001).steps == 10



# ---- in a child process: Ctrl-C and memory ------------------------------------------------------

def run_with_module(script):
    """Runs `script` in a fresh interpreter after `import vorn_rozude_native as rz`."""
    return run_child("import vorn_rozude_native as rz\n" + textwrap.dedent(script))


# Calls that would not end by themselves: an unpaced shot of 10^16 steps, a paced shot at 10 kHz,
# and a paced shot whose second step is due in 1000 s.
@pytest.mark.parametrize("control_hz, call", [
    (10000.0, "run_shot(1e12)"),
    (10000.0, "run_shot(1e6, True)"),
    (0.001, "run_shot(1e9, True)"),
])
def test_ctrl_c_stops_a_shot_and_leaves_the_simulator_usable(control_hz, call):
    words = interrupt_child(f"sim = rz.PyNativeFlightSim(control_hz={control_hz})", f"sim.{call}",
                            f"assert sim.run_shot(2.0 / {control_hz}).steps == 2")
    assert words == INTERRUPTED_AND_USABLE


def test_a_saturated_delay_keeps_no_commands():
    """At 1e21 Hz the actuator delay of 50 ms is more steps than a 64-bit count holds, so no command
    ever comes out of it; a shot of 10^7 steps keeps none of them (16 bytes a step, 160 MB) and
    only grows by the report's three histories of 10^6 samples."""
    script = """
        import resource
        sim = rz.PyNativeFlightSim(control_hz=1e21)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        report = sim.run_shot(1e-14)
        grown_mb = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
        print(report.steps, report.retained_steps, grown_mb < 64)
    """
    assert run_with_module(script) == ["10000000", "1000000", "True"]


@pytest.mark.skipif(os.environ.get("ROZUDE_SANITIZE") == "1",
                    reason="the sanitizer reserves its shadow memory in the address space")
def test_rings_that_cannot_be_allocated_raise_memory_error():
    # Room for two of the four 8 MB rings in the address space, not for all four.
    script = """
        import resource
        with open("/proc/self/status") as status:
            size_kb = next(int(line.split()[1]) for line in status if line.startswith("VmSize"))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size_kb * 1024 + 20 * 2**20, hard))
        try:
            rz.PyNativeFlightSim()
        except MemoryError:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(rz.PyNativeFlightSim().run_shot(0.001).steps)
    """
    assert run_with_module(script) == ["MemoryError", "10"]
