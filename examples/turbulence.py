"""Two-dimensional turbulence: a drift wave growing from noise, and decaying Hall MHD.

Runs the Hasegawa-Wakatani drift-wave model at n = 32 for 15,000 steps from a seeded random start
and records its sixteen potential probes: the unstable drift modes grow exponentially out of the
noise until, near step 11,000, the model's amplitude limiter holds them (the plateau is the
limiter, not a physical saturation). Beside it, the kinetic-plus-magnetic energy and the zonal
energy of a seeded Hall-MHD run, once without and once with a weak background field: nothing
drives this turbulence, so both runs decay, and the weak field changes the decay only slightly.

    .venv/bin/python examples/turbulence.py [--steps 15000] [--out turbulence.png]
"""

import argparse
import pathlib

import numpy as np

import vorn_rozude_native as native


def drift_wave_probes(steps: int, n: int = 32, seed: int = 7) -> np.ndarray:
    model = native.PyDriftWave(n=n, seed=seed)
    return np.array([model.step() for _ in range(steps)])


def hall_histories(steps: int, background: float, n: int = 32, seed: int = 3):
    model = native.PyHallMHD(n=n, seed=seed, background_amplitude=background)
    model.run(steps)
    return np.array(model.energy_history), np.array(model.zonal_history)


def plot(probes: np.ndarray, hall: dict, out: pathlib.Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.5), constrained_layout=True)
    steps = np.arange(1, len(probes) + 1)
    for k in range(probes.shape[1]):
        left.semilogy(steps, np.abs(probes[:, k]), lw=0.6)
    left.semilogy(steps, np.abs(probes).max(axis=1), color="k", lw=1.2, label="largest probe")
    left.set(xlabel="step", ylabel="|potential| at the 16 probes",
             title="Drift wave, n = 32: linear growth, then the amplitude limiter")
    left.legend(loc="lower right")

    for (label, (energy, zonal)), colour in zip(hall.items(), ("tab:blue", "tab:red")):
        t = np.arange(1, len(energy) + 1)
        right.semilogy(t, energy, color=colour, label=f"energy, {label}")
        right.semilogy(t, zonal, color=colour, ls="--", label=f"zonal energy, {label}")
    right.set(xlabel="step", ylabel="energy (model units)", title="Hall MHD, n = 32, seed 3")
    right.legend()
    fig.savefig(out, dpi=120)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=15000, help="drift-wave steps")
    parser.add_argument("--hall-steps", type=int, default=3000, help="Hall-MHD steps")
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("turbulence.png"))
    args = parser.parse_args()

    probes = drift_wave_probes(args.steps)
    largest = np.abs(probes).max(axis=1)
    print(f"drift wave: largest probe {largest[0]:.3g} at step 1, {largest[-1]:.3g} at step {args.steps}")
    hall = {
        "no background": hall_histories(args.hall_steps, 0.0),
        "background 0.1": hall_histories(args.hall_steps, 0.1),
    }
    for label, (energy, zonal) in hall.items():
        print(f"Hall MHD ({label}): energy {energy[0]:.3g} -> {energy[-1]:.3g}, "
              f"zonal {zonal[0]:.3g} -> {zonal[-1]:.3g}")
    plot(probes, hall, args.out)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
