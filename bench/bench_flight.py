"""Benchmark of the flight simulator's control step: unpaced shots against a plain-Python replay of the same
step, the cost of a 10^6-step shot per control step and as a share of a 10 kHz real-time budget, and the
timing of a paced shot.
Run: python bench/bench_flight.py [--quick] [--repeats N]"""

from __future__ import annotations

import time
from collections import deque

import harness
from harness import check, goal, heading

CONTROL_HZ = 10_000.0
BUDGET_NS = 1e9 / CONTROL_HZ
STEP_GOAL_NS = 1000.0
LONG_SHOT_STEPS = 1_000_000
HISTORY = 1_000_000
REPORT_FIELDS = (
    "steps", "duration_s", "mean_abs_r_error", "mean_abs_z_error", "final_beta", "final_heating_mw", "max_beta",
    "max_heating_mw", "vessel_contact_events", "pf_constraint_events", "heating_constraint_events",
    "retained_steps", "history_truncated", "disrupted", "r_history", "z_history", "ip_history",
)


def python_shot(duration: float, target_r: float = 6.2, target_z: float = 0.0, control_hz: float = CONTROL_HZ) -> dict:
    """A fresh simulator's first shot in plain Python floats: the step as a user would transcribe it, with locals
    for the state, a deque for the actuator delay and bounded deques for the telemetry. NumPy has nothing to offer
    a feedback loop whose every step depends on the one before."""
    dt = 1.0 / control_hz
    kp_r, ki_r, kd_r = 2.0, 0.1 * (dt / 0.01), 0.5 * (0.01 / dt)
    kp_z, ki_z, kd_z = 5.0, 0.2 * (dt / 0.01), 2.0 * (0.01 / dt)
    delay = int(control_hz * 0.05)
    r, z, ip, beta, heating = target_r, target_z, 5.0, 1.0, 20.0
    int_r = prev_r = int_z = prev_z = 0.0
    c_r = c_z = lag_r = lag_z = 0.0
    queue: deque = deque()
    hist_r: deque = deque(maxlen=HISTORY)
    hist_z: deque = deque(maxlen=HISTORY)
    hist_ip: deque = deque(maxlen=HISTORY)
    heat_limit, pf_limit, eps = 10.0 * dt, dt * 10000.0, 2.0**-52
    n = int(duration / dt)
    sum_r = sum_z = 0.0
    max_beta, max_heating = beta, heating
    contacts = pf_events = heat_events = 0
    disrupted = False

    def clamp(lo, hi, x):  # the bounds first, so that a NaN would pass through
        x = x if lo < x or x != x else lo
        return x if x < hi or x != x else hi

    for k in range(n):
        p = clamp(0.0, 1.0, (k * dt) / duration)
        ip = 10 * p + 5
        request = p * 60 + 20
        heating = clamp(0.0, 100.0, heating + clamp(-heat_limit, heat_limit, request - heating))
        beta = clamp(0.2, 10.0, ((0.03 * heating + 0.6 - beta) * 0.5) * dt + beta)
        r = clamp(2.0, 10.0, r + (beta * 0.01) * dt)
        z = clamp(-6.0, 6.0, z + 0.02 * dt)
        e = target_r - r
        int_r += e
        u_r = (kp_r * e + ki_r * int_r) + kd_r * (e - prev_r)
        prev_r = e
        e = target_z - z
        int_z += e
        u_z = (kp_z * e + ki_z * int_z) + kd_z * (e - prev_z)
        prev_z = e
        c_r = clamp(-50000.0, 50000.0, c_r + clamp(-pf_limit, pf_limit, u_r - c_r))
        c_z = clamp(-50000.0, 50000.0, c_z + clamp(-pf_limit, pf_limit, u_z - c_z))
        pf_active = abs(c_r - u_r) > 1e-12 or abs(c_z - u_z) > 1e-12
        queue.append((c_r, c_z))
        d_r, d_z = queue.popleft() if len(queue) > delay else (0.0, 0.0)
        lag_r = lag_r * 0.5 + d_r * 0.5
        lag_z = lag_z * 0.5 + d_z * 0.5
        r_u, z_u = dt * lag_r + r, dt * lag_z + z
        r, z = clamp(2.0, 10.0, r_u), clamp(-6.0, 6.0, z_u)
        contact = abs(r_u - r) > eps or abs(z_u - z) > eps
        hist_r.append(r)
        hist_z.append(z)
        hist_ip.append(ip)
        r_err, z_err = abs(r - target_r), abs(z - target_z)
        sum_r += r_err
        sum_z += z_err
        max_beta = beta if beta > max_beta else max_beta
        max_heating = heating if heating > max_heating else max_heating
        contacts += contact
        pf_events += pf_active
        heat_events += abs(heating - request) > 1e-12
        disrupted = disrupted or contact or r_err > 0.5 or z_err > 0.5
    return dict(
        steps=n, duration_s=duration, mean_abs_r_error=sum_r / n, mean_abs_z_error=sum_z / n, final_beta=beta,
        final_heating_mw=heating, max_beta=max_beta, max_heating_mw=max_heating, vessel_contact_events=contacts,
        pf_constraint_events=pf_events, heating_constraint_events=heat_events, retained_steps=len(hist_r),
        history_truncated=len(hist_r) < n, disrupted=disrupted, r_history=list(hist_r), z_history=list(hist_z),
        ip_history=list(hist_ip),
    )


def report_fields(report) -> dict:
    return {name: getattr(report, name) for name in REPORT_FIELDS}


def same_bits(a: dict, b: dict) -> tuple[bool, list[str]]:
    """Field by field, floats compared by their bits (hex)."""

    def key(v):
        if isinstance(v, float):
            return v.hex()
        if isinstance(v, list):
            return [x.hex() for x in v]
        return v

    differing = [name for name in REPORT_FIELDS if key(a[name]) != key(b[name])]
    return not differing, differing


def part_replay(native, steps: int, repeats: int) -> None:
    duration = steps / CONTROL_HZ
    heading(f"unpaced shot of {steps} steps at {CONTROL_HZ:g} Hz against a plain-Python replay of the step")
    print("  native: run_shot on one simulator, its plasma reset before each shot (the first shot, on a fresh")
    print("  simulator, is the one compared; constructing a simulator clears 32 MB of telemetry and is left out)")
    print("  Python: the step in plain floats, a fresh simulator per shot (bench_flight.python_shot)")
    sim = native.PyNativeFlightSim()
    shots = 0

    def native_shot():
        nonlocal shots
        if shots:
            sim.reset_plasma_state()  # the PID integrals carry on: same work, other numbers
        shots += 1
        return sim.run_shot(duration)

    pair = harness.time_pair(native_shot, lambda: python_shot(duration), repeats)
    agree, differing = same_bits(report_fields(pair.native_result), pair.numpy_result)
    print(f"    native  min {harness.duration(pair.native.min)}   median {harness.duration(pair.native.median)}")
    print(
        f"    Python  min {harness.duration(pair.numpy.min)}   median {harness.duration(pair.numpy.median)}"
        f"   ({len(pair.native.samples)} samples each, interleaved)"
    )
    print(
        f"    per step: native {pair.native.min / steps * 1e9:.0f} ns, Python {pair.numpy.min / steps * 1e9:.0f} ns; "
        f"speed-up {pair.speedup:.0f}x (medians {pair.speedup_median:.0f}x)"
    )
    check(
        "flight shot replay",
        agree,
        "every report field but the measured times bit for bit"
        + (f" (differ: {', '.join(differing)})" if differing else ""),
    )


def part_long_shot(native, repeats: int) -> None:
    duration = LONG_SHOT_STEPS / CONTROL_HZ
    heading(f"unpaced shot of {LONG_SHOT_STEPS} steps at {CONTROL_HZ:g} Hz (run_shot({duration:g}))")
    sim = native.PyNativeFlightSim()
    loop_ms: list[float] = []

    def shot():
        report = sim.run_shot(duration)
        loop_ms.append(report.wall_time_ms)
        return report

    timing, report = harness.time_native(shot, repeats)
    if report.steps != LONG_SHOT_STEPS:
        harness.fail(f"the shot ran {report.steps} steps, not {LONG_SHOT_STEPS}")
    per_call_ns = timing.min / LONG_SHOT_STEPS * 1e9
    per_loop_ns = min(loop_ms) * 1e6 / LONG_SHOT_STEPS
    print(f"    whole call min {harness.duration(timing.min)}   median {harness.duration(timing.median)}")
    print(
        f"    per control step: {per_call_ns:.1f} ns for the call (report and histories included), "
        f"{per_loop_ns:.1f} ns for the step loop alone (wall_time_ms); largest single step "
        f"{report.max_step_time_us:.2f} us"
    )
    print(f"    share of the {BUDGET_NS / 1e3:g} us budget of a {CONTROL_HZ / 1e3:g} kHz loop: "
          f"{per_call_ns / BUDGET_NS * 100:.2f} %")
    goal(f"flight step: under {STEP_GOAL_NS:g} ns per control step (measured {per_call_ns:.1f} ns)",
         per_call_ns < STEP_GOAL_NS)


def part_paced(native) -> None:
    heading(f"paced (deterministic) shot of 1 s at {CONTROL_HZ:g} Hz")
    start = time.perf_counter()
    report = native.PyNativeFlightSim().run_shot(1.0, True)
    took = time.perf_counter() - start
    print(
        f"    wall_time_ms {report.wall_time_ms:.3f} (the last step starts 0.9999 s after the first), "
        f"whole call {took * 1e3:.3f} ms, largest single step {report.max_step_time_us:.2f} us"
    )
    if report.wall_time_ms < 999.9:
        harness.fail(f"a paced 1 s shot took only {report.wall_time_ms:.3f} ms")


def run_parts(native, args) -> None:
    harness.run_part("flight replay", part_replay, native, 10_000 if args.quick else 100_000, args.repeats)
    harness.run_part("flight long shot", part_long_shot, native, args.repeats)
    harness.run_part("flight paced shot", part_paced, native)


if __name__ == "__main__":
    harness.main("Flight simulator benchmark", __doc__, run_parts)
