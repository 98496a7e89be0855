"""Side by side: the module under test against the module built from an older commit, call by call.

The older commit (default 5b1f74f, the last build before every allocation was counted in the memory
account) is built once into build/side-by-side/<commit>/, configured exactly as the build under test
was: the same CMake, generator, compiler, build type, flags, linker flags, ROZUDE_* options and Python,
copied from that build's CMakeCache.txt; only the module target is built, then installed (stripped) the
way the set-up installs the module into the venv.

Every sample is a fresh Python process that imports one module or the other (by PYTHONPATH), sets up
the row's arguments, runs the call once untimed and then times a loop of calls lasting at least 20 ms
(the same number of calls on both sides), on the wall clock and on the process's processor time. The
two modules alternate, row by row, and the side that goes first swaps every round.

What is judged: the median over the rounds of each round's ratio new / old, on processor time
(--clock wall for the wall clock). A round's two samples run back to back, so the load that other work
puts on the machine at that moment cancels in their ratio; processor time leaves out the time the
process waits for a processor. A row is within its goal when that ratio is at most 1.05. Printed
beside it: both sides' medians and their ratio, the rounds' spread (interquartile range over median)
of each side and of the ratios, the judged ratio on the other clock, and its uncertainty: half the
central 68 % interval of the median ratio over 2000 resamplings of the rounds. A verdict within twice
that of 1.05 is marked "?": more rounds (--rounds) settle it.

With --group BYTES every sample process joins a memory control group of that limit before it imports
anything (made as tests/memory_group.py makes the tests' groups; skipped with the reason where none can
be made); --both runs outside a group and then inside one (4 GiB unless --group says otherwise) and
ends with both columns side by side.

A first pass (untimed) runs every row once on each side: it fixes the row's calls per sample and
compares the two results, which must be equal to the bit (rows whose result is random by design are
not compared). A row that fails on either side is dropped with the reason.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import time
from dataclasses import dataclass

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
EXAMPLES = os.path.join(REPO, "examples")
DEFAULT_REFERENCE = "5b1f74f"
DEFAULT_GROUP_BYTES = 4 * 2**30
MIN_SAMPLE_S = 0.02
GOAL_RATIO = 1.05
DEFAULT_ROUNDS = 15
QUICK_ROUNDS = 5
BOOTSTRAP_RESAMPLES = 2000
MODULE = "vorn_rozude_native"
# Each sample is timed on both: the wall clock, and the processor time of the sample's process (user and
# system: reading /proc counts), which a machine shared with other work disturbs far less.
CLOCKS = ("cpu", "wall")
# Every BLAS that NumPy loads in a sample process stays on one thread: the calls timed here use none,
# and idle BLAS threads would only add noise.
ONE_THREAD = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
# Record fields that are measured times, not results: left out of the agreement check.
MEASURED_FIELDS = {"wall_time_ms", "max_step_time_us", "step_time_us", "solve_time_ms"}


# ---- the table of calls ---------------------------------------------------------------------------
#
# A row is set-up statements, a call expression and, where the result alone does not show the work
# done (an object), an expression of `r` (the result) that does. The set-up runs with `np`, `rz` (the
# module), `rng` (a NumPy generator seeded alike on both sides), `data` (the weight archives written
# for this run) and `examples` (the folder of the bundled configurations).


@dataclass(frozen=True)
class Row:
    name: str
    family: str
    call: str
    setup: str = ""
    digest: str = "r"
    random: bool = False  # the result is random by design: not compared


def kib(nbytes: int) -> str:
    return f"{nbytes / 2**20:.1f} MiB" if nbytes >= 2**20 else f"{nbytes / 2**10:.0f} KiB"


def kuramoto(n: int, issue: bool = False) -> Row:
    # Two arrays in and two out, 8 bytes each.
    return Row(f"py_kuramoto_step N={n:,} ({kib(32 * n)})", "issue" if issue else "sizes",
               "rz.py_kuramoto_step(theta, omega, 0.01, 1.5)",
               f"theta = rng.uniform(-np.pi, np.pi, {n}); omega = rng.normal(1.0, 0.1, {n})")


def dense(rows: int, issue: bool = False) -> Row:
    return Row(f"vorn_dense_activations {rows:,} x 8 ({kib(64 * rows)})", "issue" if issue else "sizes",
               "rz.vorn_dense_activations(w, v)", f"w = rng.normal(size=({rows}, 8)); v = rng.normal(size=8)")


def marking(p: int, issue: bool = False) -> Row:
    # Vector mode: marking, pre, post and firing in, the new marking out.
    return Row(f"vorn_marking_update vector P={p:,} ({kib(40 * p)})", "issue" if issue else "sizes",
               "rz.vorn_marking_update(m, pre, post, f)",
               f"m, pre, post, f = (rng.uniform(0.0, 1.0, {p}) for _ in range(4))")


def solve(n: int) -> Row:
    # The compact configuration on an n x n grid: the solve's work grows with the grid, its set-up
    # (the flux and density it keeps aside, the vacuum flux) with it.
    setup = ("import json, os, tempfile\n"
             "with open(examples + '/compact_high_field.json') as handle:\n"
             "    config = json.load(handle)\n"
             f"config['grid_resolution'] = [{n}, {n}]\n"
             "handle, path = tempfile.mkstemp(suffix='.json')\n"
             "os.write(handle, json.dumps(config).encode()); os.close(handle)\n"
             "kernel = rz.PyRozudeKernel(path); os.remove(path)")
    return Row(f"PyRozudeKernel.solve_equilibrium {n} x {n}", "solves", "kernel.solve_equilibrium()", setup,
               "(r.iterations, r.residual, r.psi_axis, kernel.get_psi())")


FLIGHT = "sim = rz.PyNativeFlightSim()"
MPC = "b = rng.normal(size=(4, 2)) * 0.4; target = rng.normal(size=4); state = rng.normal(size=4)\n" \
      "mpc = rz.PyMpcController(b, target)"
RMF = "ctl = rz.PyRmfController(rz.PyRmfConfig())"
KERNEL = "kernel = rz.PyRozudeKernel(examples + '/compact_high_field.json')"
MLP = "nt = rz.PyNeuralTransport.from_npz(data['mlp_savez'])"
PROBE = "[0.5, 1.0, 3.0, 0.2, 0.5, 1.0, 2.0, 0.1, 0.5, 1.5]"
PARTICLES = "[(p.x_m, p.y_m, p.z_m, p.vx_m_s, p.vy_m_s, p.vz_m_s) for p in r]"
KERNEL_DIGEST = "(r.grid_shape(), r.get_r(), r.get_z())"

ROWS = [
    # The rows of the issue, at its sizes.
    kuramoto(2900, issue=True),
    dense(17_000, issue=True),
    dense(40_000, issue=True),
    marking(17_000, issue=True),
    Row("py_advance_boris 4,000 particles x 5 steps", "issue",
        "rz.py_advance_boris(particles, (0.0, 0.0, 1.0e3), (0.0, 0.0, 5.3), 1e-9, 5)",
        "particles = rz.py_seed_alpha_particles(4000, 6.2, 0.0, 3.5, 0.3, 1.0)", PARTICLES),
    Row("PyRozudeKernel(compact_high_field.json)", "issue",
        "rz.PyRozudeKernel(examples + '/compact_high_field.json')", digest=KERNEL_DIGEST),
    Row("PyNeuralTransport.from_npz, 25 KB (savez)", "issue",
        "rz.PyNeuralTransport.from_npz(data['mlp_savez'])", digest=f"r.predict({PROBE})"),
    Row("py_solve_frc_equilibrium N=1,000", "issue",
        "rz.py_solve_frc_equilibrium(rho, 1e19, 100.0, 100.0, 0.0, 0.5, 0.1)", "rho = np.linspace(0.0, 1.0, 1000)"),
    Row("PyNativeFlightSim.run_shot(0.001)", "issue", "sim.run_shot(0.001)", FLIGHT),
    Row("PyNativeFlightSim.step_once", "issue", "sim.step_once(100, 1.0)", FLIGHT + "; sim.prepare_shot(1.0)"),
    Row("PyMpcController.plan (4 x 2)", "issue", "mpc.plan(state)", MPC),
    Row("PyRmfController.step", "issue", "ctl.step(0.1)", RMF),
    # Sizes from about 100 KiB to 10 MiB of arrays, across the 256 KiB above which a call reads what
    # the process holds.
    kuramoto(64),
    kuramoto(4000),
    kuramoto(9000),
    kuramoto(32_768),
    kuramoto(327_680),
    dense(1600),
    dense(4800),
    dense(163_840),
    marking(3200),
    marking(163_840),
    Row("vorn_marking_update matrix 16 x 4,096 (1.0 MiB)", "sizes",
        "rz.vorn_marking_update(m, w_in, w_out, f)",
        "m = rng.uniform(0.0, 1.0, 4096); w_in = rng.uniform(0.0, 0.01, (16, 4096))\n"
        "w_out = rng.uniform(0.0, 0.01, (4096, 16)); f = rng.uniform(0.0, 1.0, 16)"),
    Row("vorn_sample_firing 1,000 x 100 passes", "sizes", "rz.vorn_sample_firing(p, 100, 17, False)",
        "p = rng.uniform(0.0, 1.0, 1000)"),
    Row("PyHallMHD(64).step", "sizes", "h.step()", "h = rz.PyHallMHD(64, seed=5)"),
    # Parsers and archive loads.
    Row("PyRozudeKernel(iter_like.json)", "parsers", "rz.PyRozudeKernel(examples + '/iter_like.json')",
        digest=KERNEL_DIGEST),
    Row("PyNeuralTransport.from_npz (savez_compressed)", "parsers",
        "rz.PyNeuralTransport.from_npz(data['mlp_compressed'])", digest=f"r.predict({PROBE})"),
    Row("PyFnoController.from_npz, small (savez)", "parsers", "rz.PyFnoController.from_npz(data['fno_small_savez'])",
        "field = rng.normal(size=(16, 16))", "r.predict(field)"),
    Row("PyFnoController.from_npz, small (savez_compressed)", "parsers",
        "rz.PyFnoController.from_npz(data['fno_small_compressed'])", "field = rng.normal(size=(16, 16))",
        "r.predict(field)"),
    Row("PyFnoController.from_npz, 32 ch 12 modes 4 layers (savez)", "parsers",
        "rz.PyFnoController.from_npz(data['fno_full_savez'])", "field = rng.normal(size=(32, 32))", "r.predict(field)"),
    # Equilibrium solves, small to large.
    solve(17),
    solve(65),
    solve(257),
    # Fast entries: a representative call of every family.
    Row("shafranov_bv", "fast", "rz.shafranov_bv(6.2, 2.0, 15.0)"),
    Row("solve_coil_currents (2 coils)", "fast", "rz.solve_coil_currents([3.0, 4.0], 5.0)"),
    Row("PyRozudeKernel.grid_shape", "fast", "kernel.grid_shape()", KERNEL),
    Row("PyRozudeKernel.get_r", "fast", "kernel.get_r()", KERNEL),
    Row("measure_magnetics 33 x 33", "fast", "rz.measure_magnetics(psi, 33, 33, 2.0, 10.0, -7.0, 7.0)",
        "psi = rng.normal(size=(33, 33))"),
    Row("PyInverseSolver()", "fast", "rz.PyInverseSolver()", digest="type(r).__name__"),
    Row("py_seed_alpha_particles(10)", "fast", "rz.py_seed_alpha_particles(10, 6.2, 0.0, 3.5, 0.3, 1.0)",
        digest=PARTICLES),
    Row("PyParticle.kinetic_energy_mev", "fast", "p.kinetic_energy_mev()",
        "p = rz.py_seed_alpha_particles(1, 6.2, 0.0, 3.5, 0.3, 1.0)[0]"),
    Row("py_particle_population_summary (10)", "fast", "rz.py_particle_population_summary(particles, 1.0)",
        "particles = rz.py_seed_alpha_particles(10, 6.2, 0.0, 3.5, 0.3, 1.0)"),
    Row("PyTransportSolver()", "fast", "rz.PyTransportSolver()", digest="type(r).__name__"),
    Row("PyTransportSolver.transport_step", "fast", "s.transport_step(35.0, 2e-7)", "s = rz.PyTransportSolver()"),
    Row("PyNeuralTransport()", "fast", "rz.PyNeuralTransport()", digest=f"r.predict({PROBE})"),
    Row("PyNeuralTransport.predict (weights)", "fast", f"nt.predict({PROBE})", MLP),
    Row("rutherford_island_growth", "fast", "rz.rutherford_island_growth(0.1, 1.0, 0.8, 0.05, 0.01)"),
    Row("PyReducedMHD.step", "fast", "m.step(0.01)", "m = rz.PyReducedMHD()"),
    Row("PyFokkerPlanckSolver.step (200 points)", "fast", "s.step(1e-3, 1.0, 1e19, 1000.0, 1.0)",
        "s = rz.PyFokkerPlanckSolver()"),
    Row("PyNonlinearGKSolver()", "fast", "rz.PyNonlinearGKSolver()", digest="type(r).__name__"),
    Row("PyNativeFlightSim.plasma_state", "fast", "sim.plasma_state()", FLIGHT),
    Row("PyPlasma2D.step", "fast", "twin.step(0.5)", "twin = rz.PyPlasma2D()"),
    Row("PySnnPool.step", "fast", "pool.step(5.0)", "pool = rz.PySnnPool()"),
    Row("PySnnController.step", "fast", "ctl.step(7.2, 1.0)", "ctl = rz.PySnnController(6.2, 0.0)"),
    Row("PySpiAblationSolver.step (100 fragments)", "fast", "spi.step(1e-5, ne, te, grid)",
        "spi = rz.PySpiAblationSolver(); ne = [1e19] * 50; te = [1000.0] * 50; grid = list(np.linspace(0, 1, 50))"),
    Row("PyRmfConfig()", "fast", "rz.PyRmfConfig()"),
    Row("py_pilt_tick (2 layers, 64)", "fast",
        "rz.py_pilt_tick(theta, omega, [0, 32, 64], k, alpha, zeta, 0.01, 0.0)",
        "theta = rng.uniform(-np.pi, np.pi, 64); omega = rng.normal(1.0, 0.1, 64)\n"
        "k = np.ones((2, 2)); alpha = np.zeros((2, 2)); zeta = np.full(2, 0.1)"),
    Row("py_rotating_frc_bvp_acceptance_status", "fast", "rz.py_rotating_frc_bvp_acceptance_status()"),
    Row("py_evaluate_design", "fast", "rz.py_evaluate_design(6.2, 5.3, 15.0)"),
    Row("PyPlantModel.wall_loading", "fast", "plant.wall_loading(1000.0, 6.2, 2.0, 1.7)",
        "plant = rz.PyPlantModel()"),
    Row("PyBreedingBlanket.solve_transport", "fast", "blanket.solve_transport(1e14)",
        "blanket = rz.PyBreedingBlanket()"),
    Row("PyFnoController() (random weights)", "fast", "rz.PyFnoController()", random=True),
]
ROWS_BY_NAME = {row.name: row for row in ROWS}
FAMILIES = {"issue": "the issue's rows", "sizes": "sizes across the reading threshold",
            "parsers": "parsers and archive loads", "solves": "equilibrium solves", "fast": "fast entries"}


# ---- weight archives ------------------------------------------------------------------------------

def write_archives(folder: str) -> dict[str, str]:
    """The archives the rows load, written by numpy.savez and savez_compressed: the transport network's
    weights (about 25 KB) and two neural operators, a small one and one of the default size."""
    import numpy as np

    rng = np.random.default_rng(2024)
    mlp = {"w1": 0.4 * rng.normal(size=(10, 64)), "b1": rng.normal(size=64), "w2": 0.2 * rng.normal(size=(64, 32)),
           "b2": rng.normal(size=32), "w3": 0.3 * rng.normal(size=(32, 3)), "b3": rng.normal(size=3),
           "input_mean": rng.normal(size=10), "input_std": rng.uniform(0.5, 2.0, 10),
           "output_scale": rng.uniform(0.5, 3.0, 3)}

    def fno(width, modes, layers):
        arrays = {"modes": np.array([modes]), "width": np.array([width]), "n_layers": np.array([layers]),
                  "lift_w": rng.normal(size=width), "lift_b": 0.1 * rng.normal(size=width),
                  "project_w": 0.5 * rng.normal(size=width) / width, "project_b": np.array([0.25])}
        for i in range(layers):
            arrays[f"layer{i}_wr"] = 0.3 * rng.normal(size=(width, modes, modes)) / width
            arrays[f"layer{i}_wi"] = 0.3 * rng.normal(size=(width, modes, modes)) / width
            arrays[f"layer{i}_skip_w"] = 0.4 * rng.normal(size=(width, width)) / width + np.eye(width)
            arrays[f"layer{i}_skip_b"] = 0.1 * rng.normal(size=width)
        return arrays

    sets = {"mlp": mlp, "fno_small": fno(4, 3, 2), "fno_full": fno(32, 12, 4)}
    paths = {}
    for name, arrays in sets.items():
        for kind, save in (("savez", np.savez), ("compressed", np.savez_compressed)):
            path = os.path.join(folder, f"{name}_{kind}.npz")
            save(path, **arrays)
            paths[f"{name}_{kind}"] = path
    return paths


# ---- one sample, in its own process ---------------------------------------------------------------

def normal_form(value, np):
    """A comparable form of a result: arrays by their bytes, floats by their bits, records and models
    by their data attributes (measured times left out)."""
    if isinstance(value, np.ndarray):
        return ["array", value.dtype.str, list(value.shape), np.ascontiguousarray(value).tobytes().hex()]
    if isinstance(value, float):
        return value.hex()
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, (list, tuple)):
        return [normal_form(item, np) for item in value]
    if isinstance(value, dict):
        return [[key, normal_form(item, np)] for key, item in value.items()]
    fields = {}
    for name in dir(value):
        if name.startswith("_") or name in MEASURED_FIELDS:
            continue
        item = getattr(value, name)
        if not callable(item):
            fields[name] = normal_form(item, np)
    return [type(value).__name__, fields]


def row_space(row: Row, rz, np, data) -> dict:
    """The names a row's set-up and call see, after its set-up has run."""
    space = {"np": np, "rz": rz, "rng": np.random.default_rng(7), "data": data, "examples": EXAMPLES}
    exec(row.setup, space)
    return space


def digest_form(row: Row, space: dict, r, np) -> str:
    """The comparable form of a row's result `r`: its digest expression, in a normal form."""
    return json.dumps(normal_form(eval(row.digest, dict(space, r=r)), np))


def sample_main(args: argparse.Namespace) -> None:
    """One sample (run as a child): join the group, import the module, set up, call once untimed, then
    time `--loops` calls (or, with 0, double the count until a loop lasts MIN_SAMPLE_S). Prints one JSON
    line."""
    if args.join:
        try:
            with open(args.join, "w") as procs:
                procs.write(str(os.getpid()))
        except OSError as error:
            print(json.dumps({"error": f"cannot join the memory group: {error.strerror}"}))
            return
    import gc
    import hashlib

    import numpy as np

    import vorn_rozude_native as rz

    row = ROWS_BY_NAME[args.sample]
    with open(args.data) as handle:
        data = json.load(handle)
    space = row_space(row, rz, np, data)
    call = eval("lambda: " + row.call, space)
    start = time.perf_counter()
    r = call()
    first = time.perf_counter() - start
    out = {"module": os.path.abspath(rz.__file__), "first_s": first}
    if args.check and not row.random:
        out["digest"] = hashlib.sha256(digest_form(row, space, r, np).encode()).hexdigest()
    del r
    gc.collect()
    gc.disable()
    loops = args.loops or 1
    while True:
        cpu, start = time.process_time(), time.perf_counter()
        for _ in range(loops):
            call()
        elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
        if args.loops or elapsed >= MIN_SAMPLE_S:
            break
        loops *= 2
    gc.enable()
    out.update(loops=loops, wall=elapsed / loops, cpu=cpu / loops)
    print(json.dumps(out))


# ---- the two builds -------------------------------------------------------------------------------

# The entries of the build's CMakeCache.txt that decide how the module is compiled and linked, copied to
# the reference's configuration: tools, build type, flags, the project's options and the Python found.
COPIED_ENTRY = re.compile(
    r"CMAKE_BUILD_TYPE|CMAKE_CXX_COMPILER(_AR|_RANLIB)?|CMAKE_(AR|RANLIB|LINKER|NM|OBJCOPY|OBJDUMP|STRIP)"
    r"|CMAKE_MAKE_PROGRAM|CMAKE_CXX_FLAGS\w*|CMAKE_(EXE|SHARED|MODULE|STATIC)_LINKER_FLAGS\w*|CMAKE_PREFIX_PATH"
    r"|ROZUDE_\w+|Python3?_(EXECUTABLE|ROOT_DIR|INCLUDE_DIR|NumPy_INCLUDE_DIR|FIND_REGISTRY)"
    r"|PYTHON_(EXECUTABLE|INCLUDE_DIR|LIBRARY)")


def read_cache(build: str) -> dict[str, tuple[str, str]]:
    """name -> (type, value) of a build's CMakeCache.txt."""
    entries = {}
    with open(os.path.join(build, "CMakeCache.txt")) as handle:
        for line in handle:
            match = re.match(r"([A-Za-z_][\w.+-]*):(\w+)=(.*)$", line.rstrip("\n"))
            if match:
                entries[match[1]] = (match[2], match[3])
    return entries


def build_settings(cache: dict[str, tuple[str, str]]) -> dict[str, str]:
    """-D settings of the entries that decide the module's build (the options, not what was found)."""
    return {name: value for name, (kind, value) in sorted(cache.items())
            if COPIED_ENTRY.fullmatch(name) and kind in ("BOOL", "STRING", "FILEPATH", "PATH", "UNINITIALIZED")
            and not (name.startswith("ROZUDE_") and kind not in ("BOOL", "STRING"))}


def module_file(folder: str) -> str | None:
    names = sorted(n for n in os.listdir(folder) if n.startswith(MODULE + ".") and n.endswith(".so")) \
        if os.path.isdir(folder) else []
    return os.path.join(folder, names[0]) if names else None


def run_logged(command: list[str], log: str, env: dict[str, str] | None = None) -> None:
    with open(log, "a") as handle:
        handle.write("$ " + " ".join(command) + "\n")
        handle.flush()
        status = subprocess.run(command, stdout=handle, stderr=subprocess.STDOUT, env=env, check=False).returncode
    if status != 0:
        with open(log) as handle:
            tail = handle.readlines()[-30:]
        sys.exit("".join(tail) + f"side_by_side: '{command[0]} {command[1]}' failed (the whole output: {log})")


def build_reference(commit: str, current_build: str, jobs: str) -> tuple[str, str]:
    """Builds `commit` once into build/side-by-side/<commit>/ as `current_build` was configured and
    installs its module stripped, as the set-up installs. Returns (installed module's folder, build tree)."""
    cache = read_cache(current_build)
    settings = build_settings(cache)
    cmake = cache.get("CMAKE_COMMAND", ("", "cmake"))[1]
    generator = cache.get("CMAKE_GENERATOR", ("", "Ninja"))[1]
    home = os.path.join(REPO, "build", "side-by-side", commit[:12])
    source, tree, installed = (os.path.join(home, name) for name in ("source", "build", "module"))
    stamp = os.path.join(home, "settings.json")
    wanted = {"commit": commit, "cmake": cmake, "generator": generator, "settings": settings}
    try:
        with open(stamp) as handle:
            if json.load(handle) == wanted and module_file(installed):
                return installed, tree
    except (OSError, ValueError):
        pass
    print(f"building {commit[:12]} into {os.path.relpath(home, REPO)} (log: build.log there)", flush=True)
    started = time.perf_counter()
    subprocess.run(["rm", "-rf", home], check=True)
    os.makedirs(source)
    log = os.path.join(home, "build.log")
    archive = subprocess.run(["git", "-C", REPO, "archive", "--format=tar", commit], capture_output=True, check=True)
    subprocess.run(["tar", "-x", "-C", source], input=archive.stdout, check=True)
    # Flags come from the copied cache alone, not from variables that this shell happens to have.
    env = {k: v for k, v in os.environ.items() if k not in ("CFLAGS", "CXXFLAGS", "LDFLAGS", "CPPFLAGS")}
    defines = [f"-D{name}={value}" for name, value in settings.items()]
    run_logged([cmake, "-S", source, "-B", tree, "-G", generator, *defines], log, env)
    run_logged([cmake, "--build", tree, "--target", MODULE, "--parallel", jobs], log, env)
    run_logged([cmake, "--install", tree, "--prefix", installed, "--strip"], log, env)
    if not module_file(installed):
        sys.exit(f"side_by_side: the build of {commit[:12]} left no module in {installed}")
    with open(stamp, "w") as handle:
        json.dump(wanted, handle, indent=1)
    print(f"  built in {time.perf_counter() - started:.0f} s", flush=True)
    return installed, tree


def compare_builds(current_build: str, reference_build: str) -> list[str]:
    """The copied entries whose values differ between the two configured builds (none expected)."""
    current, reference = build_settings(read_cache(current_build)), build_settings(read_cache(reference_build))
    return [f"{name}: {current.get(name)!r} here, {reference.get(name)!r} in the reference"
            for name in sorted(set(current) | set(reference))
            if current.get(name) != reference.get(name) and name != "ROZUDE_REFUSAL_INJECTION"]


def build_id(path: str) -> str | None:
    """The GNU build ID of a shared object: the same for a build tree's module and its stripped install."""
    try:
        notes = subprocess.run(["readelf", "-n", path], capture_output=True, text=True, check=False).stdout
    except OSError:
        return None
    match = re.search(r"Build ID: ([0-9a-f]+)", notes)
    return match[1] if match else None


# ---- memory group ---------------------------------------------------------------------------------

def make_group(limit: int):
    """(folder, cgroup.procs) of a new group limited to `limit` bytes, or the reason why none can be made,
    and the function that removes it: the tests' own (tests/memory_group.py)."""
    sys.path.insert(0, os.path.join(REPO, "tests"))
    try:
        from memory_group import make_limited_group, remove_limited_group
    except ImportError as error:
        return f"cannot load tests/memory_group.py ({error})", None
    finally:
        sys.path.pop(0)
    return make_limited_group(limit), remove_limited_group


# ---- running and reporting ------------------------------------------------------------------------

@dataclass
class Side:
    label: str  # "new" or "old"
    path: str  # the folder the module is imported from
    env: dict[str, str]


def sample_command(row: Row, loops: int, data: str, procs: str | None) -> list[str]:
    """The command line of a sample process of `loops` calls of `row`."""
    command = [sys.executable, os.path.abspath(__file__), "--sample", row.name, "--loops", str(loops), "--data", data]
    return command + ["--join", procs] if procs else command


def failure(side: Side, child: subprocess.CompletedProcess) -> str:
    """A failed sample process's error: the last line it wrote to stderr."""
    last = (child.stderr.strip().splitlines() or [f"exit status {child.returncode}"])[-1]
    return f"{side.label}: {last}"


def run_sample(side: Side, row: Row, loops: int, data: str, procs: str | None, check: bool = False) -> dict:
    command = sample_command(row, loops, data, procs) + (["--check"] if check else [])
    child = subprocess.run(command, env=side.env, capture_output=True, text=True, check=False,
                           cwd=os.path.dirname(data))
    lines = child.stdout.strip().splitlines()
    if child.returncode != 0 or not lines:
        return {"error": failure(side, child)}
    out = json.loads(lines[-1])
    if "error" in out:
        out["error"] = f"{side.label}: {out['error']}"
    elif os.path.dirname(out["module"]) != side.path:
        out["error"] = f"{side.label}: imported {out['module']}, not the module in {side.path}"
    return out


def calibrate(sides: list[Side], rows: list[Row], data: str, procs: str | None) -> tuple[dict, dict, dict]:
    """One untimed pass over every row on both sides: calls per sample (the larger count of the two, so
    that both loops last at least MIN_SAMPLE_S), the agreement of the results and the rows that fail."""
    loops, agreement, failed = {}, {}, {}
    for row in rows:
        outs = [run_sample(side, row, 0, data, procs, check=True) for side in sides]
        errors = [out["error"] for out in outs if "error" in out]
        if errors:
            failed[row.name] = "; ".join(errors)
            continue
        loops[row.name] = max(out["loops"] for out in outs)
        if row.random:
            agreement[row.name] = "random by design, not compared"
        elif outs[0]["digest"] != outs[1]["digest"]:
            agreement[row.name] = "DIFFER"
        else:
            agreement[row.name] = "same"
    return loops, agreement, failed


def count_instructions(side: Side, row: Row, loops: int, data: str, procs: str | None) -> int | str:
    """The instructions a sample process of `loops` calls runs in all, counted by callgrind; or the
    error."""
    callgrind = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
    command = callgrind + sample_command(row, loops, data, procs)
    # The interpreter's string hashes fixed, so that its own dictionaries do the same work each time.
    env = dict(side.env, PYTHONHASHSEED="0")
    child = subprocess.run(command, env=env, capture_output=True, text=True, check=False,
                           cwd=os.path.dirname(data))
    match = re.search(r"Collected : (\d+)", child.stderr)
    if child.returncode != 0 or not match:
        return failure(side, child)
    return int(match[1])


def instructions_per_call(sides: list[Side], rows: list[Row], loops: dict, data: str,
                          procs: str | None) -> tuple[dict, dict]:
    """Instructions per call of every row on each side: the difference of two processes, of n and 2n
    calls (n a quarter of a sample's calls, at least 20), so that the interpreter's start, the import
    and the set-up cancel. Repeatable for the same binaries and inputs whatever else the machine does,
    so all run at once, a process a processor. Returns (row -> side label -> instructions per call,
    row -> error)."""
    from concurrent.futures import ThreadPoolExecutor

    jobs = {}
    calls_of = {row.name: max(loops[row.name] // 4, 20) for row in rows}
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        for row in rows:
            n = calls_of[row.name]
            for side in sides:
                for calls in (n, 2 * n):
                    jobs[row.name, side.label, calls] = pool.submit(count_instructions, side, row, calls, data,
                                                                    procs)
    counts: dict[str, dict[str, float]] = {row.name: {} for row in rows}
    failed: dict[str, str] = {}
    for row in rows:
        n = calls_of[row.name]
        for side in sides:
            one, two = jobs[row.name, side.label, n].result(), jobs[row.name, side.label, 2 * n].result()
            if isinstance(one, str) or isinstance(two, str):
                failed[row.name] = one if isinstance(one, str) else two
                continue
            counts[row.name][side.label] = (two - one) / n
    return counts, failed


def print_instruction_table(title: str, rows: list[Row], counts: dict, failed: dict) -> None:
    width = max(len(row.name) for row in rows)
    print(title)
    print("-" * len(title))
    print(f"  {'call':<{width}}  {'new':>12}  {'old':>12}  {'new/old':>7}  within 5 %")
    family = None
    for row in rows:
        if row.family != family:
            family = row.family
            print(f"  [{FAMILIES[family]}]")
        if row.name in failed or len(counts.get(row.name, {})) < 2:
            print(f"  {row.name:<{width}}  failed: {failed.get(row.name, 'no count')}")
            continue
        new, old = counts[row.name]["new"], counts[row.name]["old"]
        ratio = new / old if old > 0 else float("inf")
        verdict = "yes" if ratio <= GOAL_RATIO else "NO"
        print(f"  {row.name:<{width}}  {new:12,.0f}  {old:12,.0f}  {ratio:7.3f}  {verdict}")
    within = sum(1 for row in rows if row.name in counts and len(counts[row.name]) == 2
                 and counts[row.name]["new"] <= GOAL_RATIO * counts[row.name]["old"])
    print(f"  {within} of {len(rows)} rows within 5 %.")


def run_rounds(sides: list[Side], rows: list[Row], loops: dict, rounds: int, data: str,
               procs: str | None) -> tuple[dict, dict]:
    """`rounds` samples of every row on each side, the sides alternating and the first swapping each round.
    Returns (row -> side label -> samples, each {clock: seconds per call}; row -> error of a failed
    sample)."""
    samples = {row.name: {side.label: [] for side in sides} for row in rows}
    failed: dict[str, str] = {}
    started = time.perf_counter()
    for k in range(rounds):
        order = sides if k % 2 == 0 else sides[::-1]
        for row in rows:
            if row.name in failed:
                continue
            for side in order:
                out = run_sample(side, row, loops[row.name], data, procs)
                if "error" in out:
                    failed[row.name] = out["error"]
                    break
                samples[row.name][side.label].append({clock: out[clock] for clock in CLOCKS})
        elapsed = time.perf_counter() - started
        print(f"  round {k + 1}/{rounds} done ({elapsed:.0f} s, load {os.getloadavg()[0]:.1f})", flush=True)
    return samples, failed


@dataclass
class Figure:
    """One row of one setting on one clock."""

    new: float  # median seconds per call over the rounds
    old: float
    of_medians: float  # new / old
    ratio: float  # the median over the rounds of the round's new / old: the figure judged
    uncertainty: float  # half the central 68 % interval of `ratio` over resampled rounds, relative
    spread_new: float  # interquartile range over median of the rounds' samples
    spread_old: float
    spread_ratio: float  # the same of the rounds' ratios

    @property
    def verdict(self) -> str:
        within = self.ratio <= GOAL_RATIO
        unsure = abs(self.ratio - GOAL_RATIO) < 2 * self.uncertainty * self.ratio
        return ("yes" if within else "NO") + ("?" if unsure else "")


def figure(new: list[float], old: list[float]) -> Figure:
    import numpy as np

    a, b = np.array(new), np.array(old)
    ratios = a / b
    picks = np.random.default_rng(0).integers(0, len(ratios), size=(BOOTSTRAP_RESAMPLES, len(ratios)))
    low, high = np.percentile(np.median(ratios[picks], axis=1), [16, 84])

    def spread(x):
        q1, q2, q3 = np.percentile(x, [25, 50, 75])
        return float((q3 - q1) / q2)

    ratio = float(np.median(ratios))
    return Figure(float(np.median(a)), float(np.median(b)), float(np.median(a) / np.median(b)), ratio,
                  float((high - low) / 2 / ratio), spread(a), spread(b), spread(ratios))


def print_table(title: str, rows: list[Row], samples: dict, agreement: dict, failed: dict,
                clock: str) -> dict[str, Figure]:
    """The table of one setting on `clock`, with the judged ratio on the other clock beside it."""
    import statistics

    from harness import duration

    other = next(c for c in CLOCKS if c != clock)
    figures = {}
    width = max(len(row.name) for row in rows)
    print()
    print(title)
    print("-" * len(title))
    print(f"  {'':<{width}}  {'median per call':^23}  {'new/old':^24}  {'rounds spread':^17}  {'within':6}  {other}")
    print(f"  {'call':<{width}}  {'new':>11} {'old':>11}  {'medians':>7}  {'rounds':>7} {'+-':>6}  {'new':>5} "
          f"{'old':>5} {'ratio':>5}  {'5 %':6}  rounds")
    family = None
    for row in rows:
        if row.family != family:
            family = row.family
            print(f"  [{FAMILIES[family]}]")
        if row.name in failed:
            print(f"  {row.name:<{width}}  FAILED: {failed[row.name]}")
            continue
        s = samples[row.name]
        f = figures[row.name] = figure(*([x[clock] for x in s[side]] for side in ("new", "old")))
        g = figure(*([x[other] for x in s[side]] for side in ("new", "old")))
        note = "" if agreement.get(row.name) == "same" else f"  (results: {agreement.get(row.name)})"
        print(f"  {row.name:<{width}}  {duration(f.new)} {duration(f.old)}  {f.of_medians:7.3f}  {f.ratio:7.3f} "
              f"{100 * f.uncertainty:5.1f}%  {100 * f.spread_new:4.0f}% {100 * f.spread_old:4.0f}% "
              f"{100 * f.spread_ratio:4.0f}%  {f.verdict:<6}  {g.ratio:6.3f}{note}")
    if figures:
        values = list(figures.values())
        within = sum(f.ratio <= GOAL_RATIO for f in values)
        print(f"  {within} of {len(values)} rows within 5 %. The judged ratio's uncertainty: median "
              f"{100 * statistics.median(f.uncertainty for f in values):.1f} %, largest "
              f"{100 * max(f.uncertainty for f in values):.1f} %. Rounds' spread (IQR/median): samples "
              f"{100 * statistics.median([f.spread_new for f in values] + [f.spread_old for f in values]):.0f} %, "
              f"round ratios {100 * statistics.median(f.spread_ratio for f in values):.0f} % (medians over the rows)")
    return figures


def describe_build(settings: dict[str, str]) -> str:
    keys = ["CMAKE_CXX_COMPILER", "CMAKE_BUILD_TYPE", f"CMAKE_CXX_FLAGS_{settings.get('CMAKE_BUILD_TYPE', '').upper()}",
            "CMAKE_CXX_FLAGS"]
    parts = [f"{key}={settings.get(key, '')!r}" for key in keys]
    parts += [f"{name}={value}" for name, value in settings.items() if name.startswith("ROZUDE_")]
    return ", ".join(parts)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reference", default=DEFAULT_REFERENCE,
                        help=f"the older commit (default {DEFAULT_REFERENCE})")
    parser.add_argument("--build", help="a build folder whose module is under test (default: the module installed in "
                                        "the venv, configured as build/native)")
    parser.add_argument("--group", type=int, metavar="BYTES",
                        help="run every sample inside a memory group of this limit")
    parser.add_argument("--both", action="store_true",
                        help=f"run outside a group, then inside one (--group, default {DEFAULT_GROUP_BYTES})")
    parser.add_argument("--rounds", type=int, help=f"samples per side and row (default {DEFAULT_ROUNDS}, "
                                                   f"--quick {QUICK_ROUNDS})")
    parser.add_argument("--quick", action="store_true", help=f"{QUICK_ROUNDS} rounds")
    parser.add_argument("--clock", choices=CLOCKS, default="cpu",
                        help="the clock the verdicts are judged on (default cpu; the other is shown beside)")
    parser.add_argument("--save", metavar="FILE", help="write every sample to FILE (JSON)")
    parser.add_argument("--only", metavar="REGEX", help="only the rows whose name matches")
    parser.add_argument("--list", action="store_true", help="list the rows and stop")
    parser.add_argument("--instructions", action="store_true",
                        help="count the instructions per call under callgrind instead of timing (repeatable "
                             "whatever the machine's load; system calls and memory stalls not counted)")
    parser.add_argument("--sample", help=argparse.SUPPRESS)
    parser.add_argument("--loops", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--data", help=argparse.SUPPRESS)
    parser.add_argument("--join", help=argparse.SUPPRESS)
    parser.add_argument("--check", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.sample:
        sample_main(args)
        return
    rows = [row for row in ROWS if not args.only or re.search(args.only, row.name)]
    if args.list or not rows:
        for row in rows:
            print(f"{FAMILIES[row.family]:<38} {row.name}")
        return
    rounds = args.rounds or (QUICK_ROUNDS if args.quick else DEFAULT_ROUNDS)
    if rounds < 3:
        parser.error("--rounds must be at least 3")

    # The module under test and the build whose configuration the reference copies.
    if args.build:
        current_build = os.path.abspath(args.build)
        current_module = module_file(os.path.join(current_build, "rozude-python"))
    else:
        import importlib.util

        current_build = os.path.join(REPO, os.environ.get("ROZUDE_BUILD_DIR", "build/native"))
        spec = importlib.util.find_spec(MODULE)
        current_module = spec.origin if spec else None
    if not current_module or not os.path.exists(os.path.join(current_build, "CMakeCache.txt")):
        sys.exit(f"side_by_side: no module or no CMakeCache.txt under test (build: {current_build}); "
                 "run scripts/setup.sh first or give --build")
    commit = subprocess.run(["git", "-C", REPO, "rev-parse", "--verify", f"{args.reference}^{{commit}}"],
                            capture_output=True, text=True, check=False).stdout.strip()
    if not commit:
        sys.exit(f"side_by_side: '{args.reference}' is not a commit of this repository")
    jobs = os.environ.get("ROZUDE_JOBS", str(os.cpu_count() or 1))
    reference_installed, reference_build = build_reference(commit, current_build, jobs)
    # The same kind of file on both sides: an installed (stripped) module against the reference's
    # installed one, a build tree's against the reference's build tree.
    reference_path = reference_installed if not args.build else os.path.join(reference_build, "rozude-python")

    base_env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    base_env.update(ONE_THREAD)
    sides = [Side("new", os.path.dirname(current_module), dict(base_env, PYTHONPATH=os.path.dirname(current_module))),
             Side("old", reference_path, dict(base_env, PYTHONPATH=reference_path))]

    def git(*words):
        return subprocess.run(["git", "-C", REPO, *words], capture_output=True, text=True, check=False).stdout.strip()

    import numpy

    print(f"Side by side: {MODULE} under test against {commit[:12]} ({git('log', '-1', '--format=%s', commit)})")
    print(f"  new: {current_module}")
    print(f"       build ID {build_id(current_module)}; configured in {os.path.relpath(current_build, REPO)}"
          f" (build ID there {build_id(module_file(os.path.join(current_build, 'rozude-python')) or '')});"
          f" repository at {git('rev-parse', '--short=12', 'HEAD')}"
          f"{' with uncommitted changes' if git('status', '--porcelain', '--untracked-files=no') else ''}")
    print(f"  old: {module_file(reference_path)}")
    differences = compare_builds(current_build, reference_build)
    print(f"  build of both: {describe_build(build_settings(read_cache(current_build)))}")
    print("  the reference's configuration: " + ("identical in every copied entry" if not differences
                                                 else "DIFFERS: " + "; ".join(differences)))
    print(f"  Python {sys.version.split()[0]}, NumPy {numpy.__version__}, ROZUDE_NUM_THREADS="
          f"{os.environ.get('ROZUDE_NUM_THREADS', '(unset: the processor count)')}, "
          f"{os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}")
    print(f"  {rounds} rounds of {len(rows)} rows, one process per sample, at least {MIN_SAMPLE_S * 1e3:.0f} ms "
          "of calls per sample")

    settings = []
    if args.both or args.group is None:
        settings.append(("outside a memory group", None))
    if args.both or args.group is not None:
        limit = args.group or DEFAULT_GROUP_BYTES
        settings.append((f"inside a memory group of {limit:,} bytes ({limit / 2**30:g} GiB)", limit))

    import tempfile

    status = 0
    tables = []
    saved: dict[str, dict] = {}
    with tempfile.TemporaryDirectory(prefix="side-by-side-") as folder:
        data = os.path.join(folder, "archives.json")
        with open(data, "w") as handle:
            json.dump(write_archives(folder), handle)
        print("\ncalibration: every row once on each side (calls per sample, agreement of the results)", flush=True)
        loops, agreement, failed = calibrate(sides, rows, data, None)
        for name, error in failed.items():
            print(f"  dropped {name}: {error}")
        for name, verdict in agreement.items():
            if verdict == "DIFFER":
                status = 1
                print(f"  RESULTS DIFFER: {name}")
        timed = [row for row in rows if row.name not in failed]
        for label, limit in settings:
            print(f"\n{label}", flush=True)
            group = None
            if limit is not None:
                made, remove = make_group(limit)
                if isinstance(made, str):
                    print(f"  SKIP: no memory group can be made here: {made}")
                    continue
                group = made
            if args.instructions:
                try:
                    counts, errors = instructions_per_call(sides, timed, loops, data, group[1] if group else None)
                finally:
                    if group:
                        remove(group[0])
                status = 1 if errors else status
                print_instruction_table(f"instructions per call new/old, {label} (callgrind)", rows, counts,
                                        dict(failed, **errors))
                continue
            try:
                samples, errors = run_rounds(sides, timed, loops, rounds, data, group[1] if group else None)
            finally:
                if group:
                    remove(group[0])
            status = 1 if errors else status
            all_failed = dict(failed, **errors)
            saved[label] = samples
            tables.append((label, print_table(f"new/old, {label}: median {args.clock} time per call over {rounds} "
                                              "rounds", rows, samples, agreement, all_failed, args.clock)))
    if args.save:
        with open(args.save, "w") as handle:
            json.dump({"reference": commit, "module": current_module, "loops": loops, "agreement": agreement,
                       "samples": saved}, handle, indent=1)
    if len(tables) == 2:
        (_, a), (_, b) = tables
        width = max(len(row.name) for row in rows)
        print("\nnew/old, both settings (within 5 %: ratio <= 1.05; ? = within twice the uncertainty of 1.05)")
        print(f"  {'call':<{width}}  {'outside':>13}  {'inside':>13}")
        for row in rows:
            cells = [f"{t[row.name].ratio:6.3f} {t[row.name].verdict:<4}" if row.name in t else "     -      "
                     for t in (a, b)]
            print(f"  {row.name:<{width}}  {cells[0]:>13}  {cells[1]:>13}")
    sys.exit(status)


if __name__ == "__main__":
    main()
