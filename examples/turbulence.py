"""Two-dimensional turbulence: a drift wave growing from noise, and Hall MHD beside a current sheet.

Runs the Hasegawa-Wakatani drift-wave model at n = 32 for 15,000 steps (t = 150) from a seeded
random start and records its sixteen potential probes. The unstable drift modes grow exponentially
out of the noise until, near t = 100, the model's amplitude limiter holds them: the limiter scales
the whole state down whenever a Fourier coefficient of the potential exceeds 100, so the plateau is
the limiter, not a physical saturation. It does so at every grid size.

Beside it, four seeded Hall-MHD runs at n = 32 that differ only in the fixed background flux
psi_0 = A cos x, a pair of current sheets that the model never changes. Without it (A = 0) nothing
drives the turbulence and its energy decays; with it the fluctuations draw on the sheets and, after
the initial decay, grow exponentially, the faster the stronger the field.

Both models step explicitly with a fixed time step, so the grid size is bounded by stability: the
Hall-MHD run turns NaN at step 7 at n = 256 with the default viscosity (n = 128 holds), and at
smaller n with a background field, whose Hall-term (whistler) waves are the faster the shorter
they are (within t = 30, A = 1 fails at n = 64 and A = 0.5 at n = 96). At n = 32 all four runs stay
well inside, and their growth rates agree with those at n = 24 and n = 48 to about 5 %.

    .venv/bin/python examples/turbulence.py [--steps 15000] [--hall-steps 6000] [--out turbulence.png]
"""

import argparse
import pathlib

import numpy as np

import vorn_rozude_native as native

# Fixed by the models, which keep no clock of their own: the time step of one call of step(), the
# side of the drift-wave model's periodic square, and the drift-wave amplitude limit.
DRIFT_DT = 0.01
HALL_DT = 0.005
DRIFT_BOX = 10.0
LIMIT = 100.0

DRIFT_N, DRIFT_SEED = 32, 7
HALL_N, HALL_SEED = 32, 3
BACKGROUNDS = (0.0, 0.25, 0.5, 1.0)
# Probes shown one by one; the model samples column 0 of the potential at sixteen heights.
SHOWN_PROBES = (0, 3, 6)


def drift_wave_probes(steps: int) -> np.ndarray:
    model = native.PyDriftWave(n=DRIFT_N, seed=DRIFT_SEED)
    return np.array([model.step() for _ in range(steps)])


def probe_position(k: int, n: int) -> tuple[float, float]:
    """(x, y) of probe k: the model samples the flat index k * floor(n^2 / 16) of the n x n field."""
    row, column = divmod(k * (n * n // 16), n)
    return column * DRIFT_BOX / n, row * DRIFT_BOX / n


def hall_histories(steps: int, background: float):
    model = native.PyHallMHD(n=HALL_N, seed=HALL_SEED, background_amplitude=background)
    model.run(steps)
    return np.array(model.energy_history), np.array(model.zonal_history)


def drift_wave_growth(probes: np.ndarray) -> dict:
    """The probes' RMS and, once the run has reached the limiter, the limiter's onset (the RMS within
    30 % of its final value) and an exponential fit over the linear phase before it (from three times
    the least RMS to half the final one)."""
    t = DRIFT_DT * np.arange(1, len(probes) + 1)
    rms = np.sqrt(np.mean(probes**2, axis=1))
    summary = {"t": t, "rms": rms, "onset": None, "gamma": np.nan}
    final = float(np.mean(rms[-max(len(rms) // 10, 1):]))
    # A single mode at the limit has an RMS of 2 * LIMIT / n^2 / sqrt(2) along the probes.
    if final < 0.5 * np.sqrt(2.0) * LIMIT / DRIFT_N**2:
        return summary
    least = int(np.argmin(rms[: len(rms) // 2]))
    start = least + int(np.argmax(rms[least:] > 3.0 * rms[least]))
    stop = start + int(np.argmax(rms[start:] > 0.5 * final))
    summary["onset"] = stop + int(np.argmax(rms[stop:] > 0.7 * final))
    if stop - start >= 2:
        fit = slice(start, stop)
        summary["gamma"], summary["intercept"] = np.polyfit(t[fit], np.log(rms[fit]), 1)
        summary["fit"] = fit
    return summary


def plot(probes: np.ndarray, drift: dict, hall: dict, out: pathlib.Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ((growth, traces), (energy, zonal)) = plt.subplots(2, 2, figsize=(13, 9), layout="constrained")
    fig.suptitle("Two-dimensional turbulence models (time in the models' own units)", fontsize=13)
    drift_time = f"time t (model units, {DRIFT_DT:g} per step)"
    hall_time = f"time t (model units, {HALL_DT:g} per step)"

    # Drift wave: amplitude over the probes on a log scale, where exponential growth is a line.
    t, rms, onset = drift["t"], drift["rms"], drift["onset"]
    single_mode = 2.0 * LIMIT / DRIFT_N**2  # a cosine whose two Fourier coefficients sit at the limit
    growth.semilogy(t, np.abs(probes).max(axis=1), color="0.55", lw=1.0,
                    label=r"largest $|\phi|$ of the 16 probes")
    growth.semilogy(t, rms, color="k", lw=1.6, label=r"RMS of $\phi$ over the 16 probes")
    if np.isfinite(drift["gamma"]):
        fit_t = t[drift["fit"]]
        label = rf"exponential fit, growth rate $\gamma$ = {drift['gamma']:.3f}"
        growth.semilogy(fit_t, np.exp(drift["intercept"] + drift["gamma"] * fit_t), color="tab:orange",
                        lw=2.4, ls="--", label=label)
    growth.axhline(single_mode, color="crimson", lw=1.0, ls=":",
                   label=rf"limit: one mode at $|\phi_k|$ = {LIMIT:g}, amplitude {single_mode:.3f}")
    if onset is not None:
        growth.axvspan(t[onset], t[-1], color="crimson", alpha=0.07)
        growth.text(0.5 * (t[onset] + t[-1]), 0.035,
                    "held by the\namplitude\nlimiter, not a\nphysical\nsaturation",
                    ha="center", va="center", fontsize=9, color="crimson")
    growth.set(xlabel=drift_time, ylabel=r"potential $\phi$ at the probes", xlim=(0, t[-1]),
               title=f"Drift wave (Hasegawa-Wakatani), n = {DRIFT_N}, seed {DRIFT_SEED}")
    growth.legend(loc="lower right", fontsize=9)
    growth.grid(alpha=0.3, which="both")

    # A few probes one by one, from the end of the growth into the limited state: the wave itself.
    late = t > t[-1] - 60.0
    for k, colour in zip(SHOWN_PROBES, ("tab:blue", "tab:green", "tab:purple")):
        y = probe_position(k, DRIFT_N)[1]
        traces.plot(t[late], probes[late, k], color=colour, lw=1.4, label=f"probe {k + 1}: y = {y:g}")
    if onset is not None:
        traces.axvspan(t[onset], t[-1], color="crimson", alpha=0.07, label="amplitude limiter acting")
    traces.axhline(0.0, color="0.6", lw=0.6)
    x0 = probe_position(0, DRIFT_N)[0]
    traces.set(xlabel=drift_time, ylabel=r"potential $\phi$", xlim=(t[late][0], t[-1]),
               title=f"Drift wave: three probes at x = {x0:g} (box side {DRIFT_BOX:g}), last 60 time units")
    traces.legend(loc="lower left", fontsize=9)
    traces.grid(alpha=0.3)

    # Hall MHD: one colour per background amplitude; zonal share on its own axes.
    colours = plt.get_cmap("viridis")(np.linspace(0.0, 0.85, len(hall)))
    for (amplitude, (e, z)), colour in zip(hall.items(), colours):
        th = HALL_DT * np.arange(1, len(e) + 1)
        label = "no background field (A = 0)" if amplitude == 0.0 else f"background A = {amplitude:g}"
        energy.semilogy(th, e, color=colour, lw=1.8, label=label)
        zonal.semilogy(th, z / e, color=colour, lw=1.8, label=label)
    energy.set(xlabel=hall_time, ylabel=r"energy $\sum_k |\phi_k|^2$ (model units)",
               title=rf"Hall MHD, n = {HALL_N}, seed {HALL_SEED}, background flux $\psi_0 = A \cos x$")
    energy.legend(loc="upper left", fontsize=9)
    energy.grid(alpha=0.3, which="both")
    zonal.set(xlabel=hall_time, ylabel="zonal energy / energy",
              title=r"Hall MHD: share of the zonal modes ($k_y$ = 0) in the energy")
    zonal.legend(loc="lower left", fontsize=9)
    zonal.grid(alpha=0.3, which="both")

    fig.savefig(out, dpi=110)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=15000, help="drift-wave steps (dt = 0.01)")
    parser.add_argument("--hall-steps", type=int, default=6000, help="Hall-MHD steps (dt = 0.005)")
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("turbulence.png"))
    args = parser.parse_args()

    probes = drift_wave_probes(args.steps)
    drift = drift_wave_growth(probes)
    print(f"drift wave: probe RMS {drift['rms'][0]:.3g} at t = {DRIFT_DT:g}, "
          f"{drift['rms'][-1]:.3g} at t = {DRIFT_DT * args.steps:g}")
    if drift["onset"] is not None:
        print(f"  growth rate {drift['gamma']:.3g} in the linear phase; "
              f"the amplitude limiter holds from t = {drift['t'][drift['onset']]:.0f}")
    hall = {amplitude: hall_histories(args.hall_steps, amplitude) for amplitude in BACKGROUNDS}
    for amplitude, (e, z) in hall.items():
        print(f"Hall MHD (background A = {amplitude:g}): energy {e[0]:.3g} -> {e[-1]:.3g}, "
              f"zonal {z[0]:.3g} -> {z[-1]:.3g} by t = {HALL_DT * args.hall_steps:g}")
    plot(probes, drift, hall, args.out)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
