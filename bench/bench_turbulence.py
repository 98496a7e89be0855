"""Benchmark of the two turbulence models, a step of PyHallMHD and of PyDriftWave at n = 64, 128, 256,
against NumPy implementations of the same steps (numpy.fft).
Run: python bench/bench_turbulence.py [--quick] [--repeats N]"""

from __future__ import annotations

import math

import numpy as np

import harness
from harness import heading

SIZES = (64, 128, 256)
QUICK_SIZES = (64,)
GOAL = 3.0
SEED = 2024
# Hall MHD: at n = 256 the default nu = 1e-4 puts nu k^4 dt near 26 at the edge of the mask (the midpoint
# scheme needs it below 2) and the run turns to NaN within about ten steps; 5e-6 keeps it stable.
HALL_NU = {64: 1e-4, 128: 1e-4, 256: 5e-6}
HALL_ETA = 1e-4
HALL_BACKGROUND = 0.0
WARM_STEPS = 3  # steps of both sides before the agreement check
TOLERANCE = 1e-9  # relative, the two sides' transforms round differently


# ---- the seeded noise of the native models: ChaCha12 keyed through PCG32, ziggurat normals ----------------


def pcg32_key(seed: int) -> list[int]:
    state, words = seed, []
    for _ in range(8):
        old = state
        state = (old * 6364136223846793005 + 11634580027462260723) % 2**64
        xorshifted = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
        rot = old >> 59
        words.append(((xorshifted >> rot) | (xorshifted << ((-rot) & 31))) & 0xFFFFFFFF)
    return words


def chacha12_u64(key: list[int], first_block: int, blocks: int) -> np.ndarray:
    counter = np.arange(first_block, first_block + blocks, dtype=np.uint64)
    state = np.zeros((16, blocks), dtype=np.uint32)
    state[0:4] = np.array([0x61707865, 0x3320646E, 0x79622D32, 0x6B206574], dtype=np.uint32)[:, None]
    state[4:12] = np.array(key, dtype=np.uint32)[:, None]
    state[12] = (counter & 0xFFFFFFFF).astype(np.uint32)
    state[13] = (counter >> np.uint64(32)).astype(np.uint32)
    x = state.copy()

    def rotl(v, b):
        return (v << np.uint32(b)) | (v >> np.uint32(32 - b))

    def quarter(a, b, c, d):
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7)

    for _ in range(6):
        quarter(0, 4, 8, 12); quarter(1, 5, 9, 13); quarter(2, 6, 10, 14); quarter(3, 7, 11, 15)
        quarter(0, 5, 10, 15); quarter(1, 6, 11, 12); quarter(2, 7, 8, 13); quarter(3, 4, 9, 14)
    words = (x + state).T.reshape(-1).astype(np.uint64)
    return words[0::2] | (words[1::2] << np.uint64(32))


class SeededNormals:
    """The native standard_normal on the native seeded stream, in Python (outside the timing)."""

    R, AREA = 3.6541528853610088, 0.00492867323399

    def __init__(self, seed: int):
        self.key, self.block, self.buffer, self.at = pcg32_key(seed), 0, [], 0
        density = lambda v: math.exp(-0.5 * v * v)  # noqa: E731
        x = [0.0] * 257
        x[0], x[1] = self.AREA / density(self.R), self.R
        for i in range(1, 255):
            x[i + 1] = math.sqrt(-2.0 * math.log(self.AREA / x[i] + density(x[i])))
        self.x, self.f = x, [density(v) for v in x]

    def u64(self) -> int:
        if self.at == len(self.buffer):
            self.buffer = chacha12_u64(self.key, self.block, 4096).tolist()
            self.block, self.at = self.block + 4096, 0
        self.at += 1
        return self.buffer[self.at - 1]

    def uniform01(self) -> float:
        return float(self.u64() >> 11) * 2.0**-53

    def normal(self) -> float:
        x, f = self.x, self.f
        while True:
            bits = self.u64()
            layer = bits & 0xFF
            v = (float(bits >> 11) * 2.0**-52 - 1.0) * x[layer]
            if abs(v) < x[layer + 1]:
                return v
            if layer == 0:
                while True:
                    tail = -math.log(1.0 - self.uniform01()) / self.R
                    height = -math.log(1.0 - self.uniform01())
                    if not height + height < tail * tail:
                        break
                return -(self.R + tail) if v < 0.0 else self.R + tail
            y = f[layer + 1] + (f[layer] - f[layer + 1]) * self.uniform01()
            if y < math.exp(-0.5 * v * v):
                return v


# ---- the NumPy references: what a NumPy user writes for these equations -------------------------------------


def wavenumbers(n: int, nyquist_positive: bool, k0: float) -> np.ndarray:
    m = np.arange(n)
    w = np.where(m <= n // 2 if nyquist_positive else m < n // 2, m, m - n).astype(float)
    return w * k0


class Spectral:
    def __init__(self, n: int, nyquist_positive: bool, k0: float):
        k = wavenumbers(n, nyquist_positive, k0)
        self.ikx, self.iky = 1j * k[None, :], 1j * k[:, None]
        self.k2 = k[None, :] ** 2 + k[:, None] ** 2
        kmax = (n // 2) * k0 * 0.6666666666666666
        self.mask = (self.k2 < kmax * kmax).astype(float)
        self.inv_k2 = np.divide(1.0, self.k2, out=np.zeros_like(self.k2), where=self.k2 > 1e-10)

    def gradient(self, f):
        return np.fft.ifft2(self.ikx * f).real, np.fft.ifft2(self.iky * f).real

    def bracket(self, a, b):
        (ax, ay), (bx, by) = a, b
        return self.mask * np.fft.fft2(by * ax - ay * bx)


class HallMHD(Spectral):
    def __init__(self, n, eta, nu, phi, psi, amplitude):
        super().__init__(n, True, 1.0)
        self.eta, self.nu, self.phi, self.psi = eta, nu, phi, psi
        x = 2 * np.pi * np.arange(n) / n
        self.psi0 = self.mask * np.fft.fft2(np.broadcast_to(amplitude * np.cos(x), (n, n)))
        self.damp = nu * self.k2 * self.k2

    def rhs(self, phi, psi):
        psit = psi + self.psi0
        omega = -self.k2 * phi
        g_phi, g_psit = self.gradient(phi), self.gradient(psit)
        b1 = self.bracket(g_phi, self.gradient(omega))
        b2 = self.bracket(self.gradient(-self.k2 * psit), g_psit)
        b3 = self.bracket(g_phi, g_psit)
        dphi = -(0.01 * b2 - b1 - self.damp * omega) * self.inv_k2
        dpsi = 0.010000000000000002 * b2 - b3 - self.eta * self.k2 * psi
        return dphi, dpsi

    def step(self):
        d1phi, d1psi = self.rhs(self.phi, self.psi)
        d2phi, d2psi = self.rhs(self.phi + 0.0025 * d1phi, self.psi + 0.0025 * d1psi)
        self.phi += 0.005 * d2phi
        self.psi += 0.005 * d2psi
        power = self.phi.real**2 + self.phi.imag**2
        return float(power.sum()), float(power[0, 1:].sum())


class DriftWave(Spectral):
    def __init__(self, n, phi, density):
        super().__init__(n, False, 0.6283185307179586)
        self.phi, self.density, self.n = phi, density, n
        self.hyper = 0.01 * self.k2 * self.k2
        self.drive = 0.5 * self.iky
        self.flat = np.arange(16) * (n * n // 16)

    def rhs(self, phi, density):
        zeta = -self.k2 * phi
        g_phi = self.gradient(phi)
        coupling = 0.1 * (phi - density)
        x = coupling - self.bracket(g_phi, self.gradient(zeta)) - self.hyper * zeta
        ddensity = coupling - self.bracket(g_phi, self.gradient(density)) - self.drive * phi - self.hyper * density
        return -x * self.inv_k2, ddensity

    def step(self):
        phi, den = self.phi, self.density
        a1, b1 = self.rhs(phi, den)
        a2, b2 = self.rhs(phi + 0.005 * a1, den + 0.005 * b1)
        a3, b3 = self.rhs(phi + 0.005 * a2, den + 0.005 * b2)
        a4, b4 = self.rhs(phi + 0.01 * a3, den + 0.01 * b3)
        phi += (0.01 / 6) * (a1 + 2 * a2 + 2 * a3 + a4)
        den += (0.01 / 6) * (b1 + 2 * b2 + 2 * b3 + b4)
        largest = np.nanmax(np.abs(phi), initial=0.0)
        if largest > 100.0:
            phi *= 100.0 / largest
            den *= 100.0 / largest
        return np.fft.ifft2(phi).real.reshape(-1)[self.flat]


def hall_reference(n: int) -> HallMHD:
    normals = SeededNormals(SEED)
    draws = np.array([normals.normal() for _ in range(4 * n * n)])
    k = wavenumbers(n, True, 1.0)
    mask = ((k[None, :] ** 2 + k[:, None] ** 2) < ((n // 2) * 0.6666666666666666) ** 2).astype(float)
    phi = mask * (0.001 * draws[0 : 2 * n * n : 2] + 0.001j * draws[1 : 2 * n * n : 2]).reshape(n, n)
    psi = mask * (0.001 * draws[2 * n * n :: 2] + 0.001j * draws[2 * n * n + 1 :: 2]).reshape(n, n)
    return HallMHD(n, HALL_ETA, HALL_NU[n], phi, psi, HALL_BACKGROUND)


def drift_reference(n: int) -> DriftWave:
    normals = SeededNormals(SEED)
    draws = 0.01 * np.array([normals.normal() for _ in range(2 * n * n)])
    wave = DriftWave(n, None, None)
    wave.phi = wave.mask * np.fft.fft2(draws[: n * n].reshape(n, n))
    wave.density = wave.mask * np.fft.fft2(draws[n * n :].reshape(n, n))
    return wave


def per_point(seconds: float, n: int) -> str:
    return f"{seconds / (n * n) * 1e9:.1f} ns"


def part_hall(native, n: int, repeats: int) -> None:
    heading(f"PyHallMHD.step, n = {n} (nu = {HALL_NU[n]:g}, eta = {HALL_ETA:g}, background {HALL_BACKGROUND})")
    model = native.PyHallMHD(n, HALL_ETA, HALL_NU[n], SEED, HALL_BACKGROUND)
    reference = hall_reference(n)
    first = [(model.step(), reference.step()) for _ in range(WARM_STEPS)]
    worst = max(abs(a - b) / abs(b) for pair in first for a, b in zip(*pair))
    pair = harness.time_pair(model.step, reference.step, repeats)
    history = model.energy_history
    finite = bool(np.all(np.isfinite(history)) and np.all(np.isfinite(model.zonal_history)))
    harness.report_pair(
        f"Hall MHD step n={n}",
        pair,
        GOAL,
        worst <= TOLERANCE and finite,
        f"same seeded start; energy and zonal energy of the first {WARM_STEPS} steps within {worst:.1e} "
        f"(tolerance {TOLERANCE:g}); histories finite over {len(history)} steps: {finite}",
    )
    print(f"    native {per_point(pair.native.min, n)} per grid point per step, NumPy {per_point(pair.numpy.min, n)}")


def part_drift(native, n: int, repeats: int) -> None:
    heading(f"PyDriftWave.step, n = {n}")
    if n >= 62:
        print("  at n >= 62 the hyperdiffusion at the mask edge lies outside RK4's stability region: the run is")
        print("  held by the amplitude limiter (the cost of a step does not depend on it)")
    model = native.PyDriftWave(n, SEED)
    reference = drift_reference(n)
    worst = 0.0
    for _ in range(WARM_STEPS):
        got, want = model.step(), reference.step()
        worst = max(worst, float(np.max(np.abs(got - want)) / np.max(np.abs(want))))
    pair = harness.time_pair(model.step, reference.step, repeats)
    harness.report_pair(
        f"drift-wave step n={n}",
        pair,
        GOAL,
        worst <= TOLERANCE,
        f"same seeded start; the 16 samples of the first {WARM_STEPS} steps within {worst:.1e} of their "
        f"largest (tolerance {TOLERANCE:g})",
    )
    print(f"    native {per_point(pair.native.min, n)} per grid point per step, NumPy {per_point(pair.numpy.min, n)}")


def run_parts(native, args) -> None:
    print("NumPy reference: full complex spectra with numpy.fft.fft2/ifft2 as the models define them (the Hall")
    print("MHD spectra are not Hermitian), each field's gradient transformed once per right-hand side.")
    for n in QUICK_SIZES if args.quick else SIZES:
        harness.run_part(f"Hall MHD n={n}", part_hall, native, n, args.repeats)
        harness.run_part(f"drift wave n={n}", part_drift, native, n, args.repeats)


if __name__ == "__main__":
    harness.main("Turbulence benchmark", __doc__, run_parts)
