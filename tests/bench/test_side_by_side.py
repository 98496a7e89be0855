"""The side-by-side benchmark's own logic: which build settings the reference copies, the figure it
judges, and its table of calls, each of which must run on the module and give a result that repeats
(the agreement check compares the two modules' results to the bit, so a row whose digest held a
measured time would report a difference that is not there)."""

import numpy as np
import pytest

import side_by_side as sbs

CACHE = """\
# This is the CMakeCache file.
//Build type
CMAKE_BUILD_TYPE:STRING=Release
CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/g++
CMAKE_CXX_FLAGS:STRING=-march=x86-64-v2
CMAKE_CXX_FLAGS_RELEASE:STRING=-O2 -DNDEBUG
CMAKE_MODULE_LINKER_FLAGS:STRING=-Wl,-O1
CMAKE_INSTALL_PREFIX:PATH=/tmp/tmpabc/wheel/platlib
CMAKE_COMMAND:INTERNAL=/usr/bin/cmake
CMAKE_GENERATOR:INTERNAL=Ninja
ROZUDE_X86_PATHS:BOOL=ON
ROZUDE_WERROR:BOOL=OFF
ROZUDE_FFTW3_STATIC:FILEPATH=/usr/lib/x86_64-linux-gnu/libfftw3.a
Python_EXECUTABLE:PATH=/repo/.venv/bin/python
SKBUILD_PLATLIB_DIR:PATH=/tmp/tmpabc/wheel/platlib
ZLIB_LIBRARY_RELEASE:FILEPATH=/usr/lib/x86_64-linux-gnu/libz.so
"""


def test_reference_copies_the_settings_that_decide_the_build_and_nothing_found(tmp_path):
    (tmp_path / "CMakeCache.txt").write_text(CACHE)
    settings = sbs.build_settings(sbs.read_cache(str(tmp_path)))
    assert settings == {
        "CMAKE_BUILD_TYPE": "Release", "CMAKE_CXX_COMPILER": "/usr/bin/g++",
        "CMAKE_CXX_FLAGS": "-march=x86-64-v2", "CMAKE_CXX_FLAGS_RELEASE": "-O2 -DNDEBUG",
        "CMAKE_MODULE_LINKER_FLAGS": "-Wl,-O1", "Python_EXECUTABLE": "/repo/.venv/bin/python",
        "ROZUDE_WERROR": "OFF", "ROZUDE_X86_PATHS": "ON",
    }


def test_judged_ratio_is_the_median_of_the_rounds_ratios():
    # The machine's load doubles both sides' times in some rounds, and in one round it eased for the
    # new side alone: the rounds' ratios are 1.2 but for that one, which the median passes over.
    load = np.array([1.0, 2.0, 2.0, 1.0, 2.0, 1.0, 1.0])
    old = 10e-6 * load
    new = 12e-6 * load
    new[1] = 12e-6
    f = sbs.figure(list(new), list(old))
    assert f.ratio == pytest.approx(1.2, rel=1e-12)
    assert f.uncertainty == pytest.approx(0.0, abs=1e-12)
    assert f.of_medians == pytest.approx(np.median(new) / np.median(old), rel=1e-12)
    assert f.verdict == "NO"
    assert sbs.figure([0.9] * 5, [1.0] * 5).verdict == "yes"
    # Rounds scattered around the goal leave it open.
    assert sbs.figure([1.0, 1.1, 0.98, 1.12, 1.05], [1.0] * 5).verdict.endswith("?")


def digest_of(rz, row, data):
    space = sbs.row_space(row, rz, np, data)
    return sbs.digest_form(row, space, eval(row.call, space), np)


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    return sbs.write_archives(str(tmp_path_factory.mktemp("archives")))


@pytest.mark.parametrize("row", [row for row in sbs.ROWS if not row.random], ids=lambda row: row.name)
def test_every_row_runs_and_its_result_repeats(rz, row, archives):
    assert digest_of(rz, row, archives) == digest_of(rz, row, archives)
