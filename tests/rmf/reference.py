"""A pure-Python rotating-magnetic-field controller, written from the controller's description:
Python floats are IEEE doubles and `math` calls the same libm, so it reproduces every tick bit for
bit (pacing aside)."""
import math

PI = 3.141592653589793
TWO_PI = 6.283185307179586


def spec_max(u, v):
    return u if u > v else v


def spec_min(u, v):
    return u if u < v else v


class RmfReference:
    def __init__(self, f_rmf_nom_hz=1.0e6, f_sampling_hz=10.0e6, k_p=0.5, n_neurons=128,
                 max_freq_hz=5.0e6, min_freq_hz=1.0e5, max_phase_error=1.5707963267948966):
        self.k_p, self.n = k_p, n_neurons
        self.max_freq_hz, self.min_freq_hz = max_freq_hz, min_freq_hz
        self.max_phase_error = max_phase_error
        self.dt = 1.0 / f_sampling_hz
        self.leak = self.dt / 5e-5
        self.omega_nom = f_rmf_nom_hz * TWO_PI
        self.omega_offset, self.phi_ant, self.omega_rmf = 0.0, 0.0, self.omega_nom
        self.safety_violations = 0
        self.prev = None
        self.pos, self.neg = [0.0] * n_neurons, [0.0] * n_neurons

    def _pool(self, pool, drive):
        spikes = 0
        for i, v in enumerate(pool):
            v = (drive - v) * self.leak + v
            if v >= 0.2:
                v, spikes = 0.0, spikes + 1
            pool[i] = v
        return spikes

    def step(self, phi_plasma):
        s = math.sin(self.phi_ant - phi_plasma)
        if abs(s) > self.max_phase_error:
            self.safety_violations += 1
            return self.phi_ant
        e = s
        if self.n:
            sp = self._pool(self.pos, spec_max(s, 0.0) * 8.0 + 0.05)
            sn = self._pool(self.neg, spec_max(-s, 0.0) * 8.0 + 0.05)
            e = (float(sp) - float(sn)) / float(max(self.n, 1))
        if self.prev is not None:
            d = math.fmod(phi_plasma - self.prev + PI, TWO_PI)
            if d < 0.0:
                d = TWO_PI + d
            d = d + (-PI)
            base = d / self.dt - self.omega_nom
        else:
            base = self.omega_offset
        self.omega_offset = base - (e * self.k_p) * self.dt
        w = self.omega_offset + self.omega_nom
        lo, hi = self.min_freq_hz * TWO_PI, TWO_PI * self.max_freq_hz
        if lo > w or w > hi:
            self.safety_violations += 1
            w = spec_min(hi, spec_max(lo, w))
            self.omega_offset = w - self.omega_nom
        self.omega_rmf = w
        self.phi_ant = math.fmod(self.phi_ant + self.omega_rmf * self.dt, TWO_PI)
        self.prev = phi_plasma
        return self.phi_ant
