"""A plain-Python flight simulator, step for step as the control step is defined (Python floats are
IEEE doubles and have no fused multiply-add, so it is a bit-exact oracle), and checks of it against
closed forms of the plant."""
import math
from collections import deque

import pytest

CAPACITY = 1_000_000


def smax(u, v):
    return u if u > v else v


def smin(u, v):
    return u if u < v else v


def clamp(lo, hi, x):
    return smin(hi, smax(lo, x))


def count(x):
    """Truncation toward zero into an unsigned 64-bit count, saturating; NaN and negatives give 0."""
    if not x > 0.0:
        return 0
    return min(int(x), 2**64 - 1)


class Pid:
    def __init__(self, kp, ki, kd):
        self.kp, self.ki, self.kd = kp, ki, kd
        self.integral = 0.0
        self.prev_error = 0.0

    def output(self, e):
        assert math.isfinite(e)
        self.integral += e
        d = e - self.prev_error
        self.prev_error = e
        return (self.kp * e + self.ki * self.integral) + self.kd * d


class ReferenceSim:
    def __init__(self, target_r=6.2, target_z=0.0, control_hz=10000.0):
        dt = 1.0 / control_hz
        self.dt = dt
        self.target_r, self.target_z = target_r, target_z
        self.radial = Pid(2.0, 0.1 * (dt / 0.01), 0.5 * (0.01 / dt))
        self.vertical = Pid(5.0, 0.2 * (dt / 0.01), 2.0 * (0.01 / dt))
        self.delay_steps = count(control_hz * 0.05)
        self.queue = deque()
        self.lag = [0.0, 0.0]
        self.command = [0.0, 0.0]
        self.history = []  # (r, z, ip_ma) after every step since the telemetry was emptied
        self.r, self.z, self.ip_ma, self.beta, self.heating_mw = target_r, target_z, 5.0, 1.0, 20.0

    def state(self):
        return (self.r, self.z, self.ip_ma, self.beta, self.heating_mw)

    def reset_for_shot(self):
        self.history = []
        self.queue.clear()
        self.lag = [0.0, 0.0]
        self.command = [0.0, 0.0]

    def reset_plasma_state(self):
        self.reset_for_shot()
        self.r, self.z, self.ip_ma, self.beta, self.heating_mw = (
            self.target_r, self.target_z, 5.0, 1.0, 20.0)

    def n_steps(self, duration):
        return count(duration / self.dt)

    def step(self, k, duration):
        """One control step; the metrics other than the measured step time, in record order."""
        dt = self.dt
        p = clamp(0.0, 1.0, (k * dt) / duration)  # k * dt: k is exact as a float below 2^53
        self.ip_ma = 10 * p + 5
        request = p * 60 + 20
        limit = 10.0 * dt
        self.heating_mw = clamp(0.0, 100.0, self.heating_mw + clamp(-limit, limit,
                                                                    request - self.heating_mw))
        self.beta = clamp(0.2, 10.0, ((0.03 * self.heating_mw + 0.6 - self.beta) * 0.5) * dt
                          + self.beta)
        self.r = clamp(2.0, 10.0, self.r + (self.beta * 0.01) * dt)
        self.z = clamp(-6.0, 6.0, self.z + 0.02 * dt)
        u = (self.radial.output(self.target_r - self.r),
             self.vertical.output(self.target_z - self.z))
        pf_limit = dt * 10000.0
        c = [clamp(-50000.0, 50000.0, self.command[i] + clamp(-pf_limit, pf_limit,
                                                                u[i] - self.command[i]))
             for i in range(2)]
        pf_active = abs(c[0] - u[0]) > 1e-12 or abs(c[1] - u[1]) > 1e-12
        self.command = c
        self.queue.append(c)
        delayed = self.queue.popleft() if len(self.queue) > self.delay_steps else [0.0, 0.0]
        self.lag = [self.lag[i] * (1 - 0.5) + delayed[i] * 0.5 for i in range(2)]
        r_u = dt * self.lag[0] + self.r
        z_u = dt * self.lag[1] + self.z
        self.r = clamp(2.0, 10.0, r_u)
        self.z = clamp(-6.0, 6.0, z_u)
        contact = abs(r_u - self.r) > 2.0**-52 or abs(z_u - self.z) > 2.0**-52
        self.history.append((self.r, self.z, self.ip_ma))
        r_error, z_error = abs(self.r - self.target_r), abs(self.z - self.target_z)
        return dict(r_error=r_error, z_error=z_error,
                    disrupted=contact or r_error > 0.5 or z_error > 0.5,
                    beta=self.beta, heating_mw=self.heating_mw, vessel_contact=contact,
                    pf_constraint_active=pf_active,
                    heating_constraint_active=abs(self.heating_mw - request) > 1e-12)

    def run_shot(self, duration):
        """A shot's report, without its measured times."""
        n = self.n_steps(duration)
        self.reset_for_shot()
        sum_r = sum_z = 0.0
        max_beta, max_heating = self.beta, self.heating_mw
        counts = [0, 0, 0]
        disrupted = False
        for k in range(n):
            m = self.step(k, duration)
            sum_r += m["r_error"]
            sum_z += m["z_error"]
            max_beta = smax(max_beta, m["beta"])
            max_heating = smax(max_heating, m["heating_mw"])
            for i, name in enumerate(("vessel_contact", "pf_constraint_active",
                                      "heating_constraint_active")):
                counts[i] += m[name]
            disrupted = disrupted or m["disrupted"]
        kept = self.history[-CAPACITY:]
        return dict(
            steps=n, duration_s=duration, mean_abs_r_error=sum_r / float(n),
            mean_abs_z_error=sum_z / float(n), final_beta=self.beta,
            final_heating_mw=self.heating_mw, max_beta=max_beta, max_heating_mw=max_heating,
            vessel_contact_events=counts[0], pf_constraint_events=counts[1],
            heating_constraint_events=counts[2], retained_steps=len(kept),
            history_truncated=len(kept) < n, disrupted=disrupted,
            r_history=[h[0] for h in kept], z_history=[h[1] for h in kept],
            ip_history=[h[2] for h in kept])


# ---- the reference against closed forms of the plant ----------------------------------------------


def test_ramps_and_heating_slew_at_10khz():
    ref = ReferenceSim()
    duration = 0.2
    for k in range(2000):
        m = ref.step(k, duration)
        p = (k * 1e-4) / duration
        assert ref.ip_ma == 10 * p + 5
        # The request climbs 0.03 MW per step, the heating only 0.001 MW: it trails the ramp,
        # exactly 20 + k * 0.001 up to the rounding of the repeated sum.
        assert ref.heating_mw == pytest.approx(20 + k * 10.0 * 1e-4, rel=1e-12)
        assert m["heating_constraint_active"] == (k > 0)


def test_column_only_drifts_while_the_delay_line_fills():
    # 500 steps of delay at 10 kHz: the lag output is exactly zero, so r and z follow the drift
    # recurrence alone (constant heating request 20 MW -> beta relaxes toward 1.2).
    ref = ReferenceSim()
    r, z, beta, heating = 6.2, 0.0, 1.0, 20.0
    dt = 1e-4
    for _ in range(500):
        ref.step(0, 1.0)
        beta = clamp(0.2, 10.0, ((0.03 * heating + 0.6 - beta) * 0.5) * dt + beta)
        r = clamp(2.0, 10.0, r + (beta * 0.01) * dt)
        z = clamp(-6.0, 6.0, z + 0.02 * dt)
        assert ref.lag == [0.0, 0.0] and (ref.r, ref.z, ref.beta) == (r, z, beta)
    ref.step(0, 1.0)
    assert ref.lag != [0.0, 0.0]
    # Each step takes (1.2 - beta) down by the factor 1 - dt/2, toward 1.2 - 0.2 exp(-t/2).
    assert beta == pytest.approx(1.2 - 0.2 * (1 - dt / 2) ** 500, rel=1e-13)
    assert beta == pytest.approx(1.2 - 0.2 * math.exp(-0.05 / 2), abs=2e-7)
