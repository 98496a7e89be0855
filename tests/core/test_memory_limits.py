"""Sizes of the core's entries inside a control group with a memory limit, as in a container or a batch
job (tests/memory_group.py). Each row is a call that the former checks let through and that the group
then killed while its pages filled: the arrays of one call were checked one at a time, against the
whole limit, without what the process held already, and lists of objects, work arrays and copies not
at all. Now the whole is refused with MemoryError before the work, the process goes on and an object
whose call was refused still answers; a small size runs. In a 1 GiB group, the vacuum flux of coil
radii listed twice: the rows it keeps for later coils are bounded and charged."""
import re

import pytest

from machine import grid_text
from memory_group import SizedCase, case_id, group_fixture, limited_group  # noqa: F401 (a fixture)

from .conftest import MINIMAL

PARTICLE = "p = rz.py_seed_alpha_particles(1, 6.2, 0.0, 3.5, 0.3, 1.0)[0]"

SMALL_GROUP = 2**30
small_group = group_fixture(SMALL_GROUP)

# Set-up of a child: `repeated(n)` an n x n kernel of one solver iteration whose coils are 160 radii
# far outside the grid, each listed twice, beside 70 % of the group that the process holds.
REPEATED_RADII = """
import atexit, json, os, shutil, tempfile
folder = tempfile.mkdtemp()
atexit.register(shutil.rmtree, folder)
coils = [dict(name="", r=5 + 0.01 * k, z=50.0, current=1.0) for k in range(160)]
def repeated(n):
    path = os.path.join(folder, f"{n}.json")
    with open(path, "w") as handle:
        json.dump(dict(reactor_name="t", grid_resolution=[n, n],
                       dimensions=dict(R_min=1.0, R_max=3.0, Z_min=-1.0, Z_max=1.0),
                       physics=dict(plasma_current_target=1e6, vacuum_permeability=1.2566e-6, profiles=None),
                       coils=coils + coils,
                       solver=dict(max_iterations=1, convergence_threshold=1e-4, relaxation_factor=1.0,
                                   sor_omega=1.5)), handle)
    return rz.PyRozudeKernel(path)
ballast = hold(0.7)
"""


def kernels(*sizes, ballast_mib=0):
    """Set-up of a child: `kernels[n]` an n x n kernel of the minimal configuration for each size, and a
    NumPy array of `ballast_mib` MiB that the process holds besides them."""
    return f"""
import atexit, os, shutil, tempfile
folder = tempfile.mkdtemp()
atexit.register(shutil.rmtree, folder)
def config(n):
    path = os.path.join(folder, f"{{n}}.json")
    with open(path, "w") as handle:
        handle.write({MINIMAL!r}.replace("[5,7]", f"[{{n}},{{n}}]"))
    return path
kernels = {{n: rz.PyRozudeKernel(config(n)) for n in {sizes!r}}}
ballast = np.ones({ballast_mib} * 2**17)
"""


# Set-up of a child: `configs[n]` the minimal configuration with n coils in their shortest form (11
# bytes each: 950,000 of them nearly fill the 10 MiB cap), then 90 % of the group held.
COILS = f"""
import atexit, os, shutil, tempfile
folder = tempfile.mkdtemp()
atexit.register(shutil.rmtree, folder)
def config(n):
    path = os.path.join(folder, f"{{n}}.json")
    with open(path, "w") as handle:
        handle.write({MINIMAL!r}.replace('"coils":[]', '"coils":[' + ",".join(['["",0,0,0]'] * n) + "]"))
    return path
configs = {{n: config(n) for n in (950_000, 3)}}
ballast = hold(0.915)
"""


CASES = [
    # The kernel's four meshes of 8180 x 8180 take the whole limit.
    SizedCase("kernel grid", "rz.PyRozudeKernel(config({n}))", refused=8180, fits=64,
              text=grid_text(8180, 8180, 4), setup=kernels()),
    # Eleven meshes of 4000 x 4000 beside the kernel's four and 512 MiB the process holds.
    SizedCase("solve beside what the process holds", "kernels[{n}].solve_equilibrium()", refused=4000,
              fits=64, text=re.compile(r"an R-Z grid of 4000 x 4000 points \(\d+ bytes\) cannot be held in memory"),
              setup=kernels(4000, 64, ballast_mib=512),
              then="assert kernels[4000].grid_shape() == (4000, 4000) and not kernels[4000].get_psi().any()"),
    SizedCase("copies of the flux and current density", "(kernels[{n}].get_psi(), kernels[{n}].get_j_phi())",
              refused=7200, fits=64, text="a copy of psi (51840000 values) cannot be held in memory",
              setup=kernels(7200, 64), then="assert kernels[7200].get_r().shape == (7200,)"),
    # Beside 60 % of the group held, the sequence fits (160 MB); the currents and their list of floats
    # (960 MB) do not.
    SizedCase("coil currents of a range", "rz.solve_coil_currents(range(1, {n} + 1), 1.0)",
              refused=20_000_000, fits=3, text="a list of 20000000 floats cannot be held in memory",
              setup="ballast = hold(0.6)", then="del ballast"),
    SizedCase("multigrid on broadcast views",
              "rz.multigrid_vcycle(*[np.broadcast_to(0.0, ({n}, {n}))] * 2, 1.0, 2.0, -1.0, 1.0, {n}, {n},"
              " max_cycles=1)", refused=10000, fits=65,
              text=re.compile(r"a multigrid solve on 10000 x 10000 points \(\d+ bytes\) cannot be held in memory")),
    # The file's text (10 MB) fits beside 91.5 % of the group held; its coil records (53 MB) do not.
    SizedCase("coils of a configuration beside what the process holds", "rz.PyRozudeKernel(configs[{n}])",
              refused=950_000, fits=3, text="a configuration of 950000 coils cannot be held in memory",
              setup=COILS, then="del ballast"),
    SizedCase("seeded ring", "rz.py_seed_alpha_particles({n}, 6.2, 0.0, 3.5, 0.3, 1.0)", refused=29_800_000,
              fits=10, text="a ring of 29800000 particles cannot be held in memory"),
    SizedCase("Boris push", "rz.py_advance_boris([p] * {n}, (0.0, 0.0, 0.0), (0.0, 0.0, 1.0), 1e-9, 1)",
              refused=12_000_000, fits=10, text="a list of 12000000 PyParticle objects cannot be held in memory",
              setup=PARTICLE),
    # The records of 12 million particles (860 MB) and a grid of three meshes (1.2 GB).
    SizedCase("heating grid beside the particles",
              "rz.py_get_heating_profile(many, {n}, {n}, 1.0, 10.0, -5.0, 5.0, 1.0)", refused=7000, fits=64,
              text=grid_text(7000, 7000, 3), setup=PARTICLE + "\nmany = [p] * 12_000_000"),
    SizedCase("population summary", "rz.py_particle_population_summary([p] * {n}, 1.0)", refused=26_214_400,
              fits=10, text="a sequence of 26214400 elements cannot be held in memory", setup=PARTICLE),
    SizedCase("Chang-Hinton profile of broadcast views",
              "rz.PyTransportSolver().chang_hinton_chi_profile(*[np.broadcast_to(1.0, {n})] * 4)",
              refused=300_000_000, fits=10, text="a profile of 300000000 points cannot be held in memory"),
    SizedCase("bootstrap profile of broadcast views",
              "rz.PyTransportSolver().sauter_bootstrap_profile(*[np.broadcast_to(0.3, {n})] * 6, 5.0)",
              refused=300_000_000, fits=10, text="a profile of 300000000 points cannot be held in memory"),
    SizedCase("inverse fit", "rz.PyInverseSolver().reconstruct(*[np.broadcast_to(0.5, {n})] * 2)",
              refused=7_000_000, fits=20, text="an inverse fit over 7000000 probes cannot be held in memory"),
]


# In a 1 GiB group.
SMALL_GROUP_CASES = [
    # The vacuum flux kept every row of a coil whose radius comes again later in the list: 160 meshes
    # of 500 x 500 (320 MB) beside what the process holds, none of them charged. It keeps two coils'
    # rows now, charged; the solve of 2000 x 2000 points is still refused whole.
    SizedCase("vacuum flux of repeated coil radii", "repeated({n}).solve_equilibrium()", refused=2000,
              fits=500, text=re.compile(r"an R-Z grid of 2000 x 2000 points \(\d+ bytes\) cannot be held in memory"),
              setup=REPEATED_RADII, limit=SMALL_GROUP),
]


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_size_beyond_group_limit_is_refused_and_process_lives(case, limited_group):  # noqa: F811
    case.check(limited_group)


@pytest.mark.parametrize("case", SMALL_GROUP_CASES, ids=case_id)
def test_size_beyond_small_group_limit_is_refused_and_process_lives(case, small_group):
    case.check(small_group)
