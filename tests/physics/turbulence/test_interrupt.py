"""Ctrl-C in the turbulence models: a construction or a step on a large grid hears SIGINT within a
transform, raises KeyboardInterrupt, and leaves no model (a construction) or the model as it was
(a step); a run keeps the steps it finished. Each case runs in a child process; the grids stay
below 3 GB."""
import textwrap

import pytest

from child_process import INTERRUPTED_AND_USABLE, interrupt_child
from machine import MEMORY_BOUND
from timing import SANITIZED, allowed

# The signal comes this long after "ready"; a call that would run on for seconds must end within
# HEARD of it (generous: the machine may be loaded). Under ThreadSanitizer a call hears it one to two
# and a half seconds after it on a quiet machine, several times that beside CI's other jobs and a
# full load: under a sanitizer the bound grows as every limit on work does, and what is checked is
# that the call was stopped (KeyboardInterrupt, no model, or the model as it was).
SENT = 0.3
HEARD = allowed(2.0)

HALL_STEPS = MEMORY_BOUND // 400

# (set-up, the call that SIGINT interrupts, what must hold afterwards).
CASES = {
    # Constructions of a second or more (2.6 and 2.8 GB when complete).
    "PyHallMHD(2896)": ("hall = None", "hall = rz.PyHallMHD(2896, seed=1)", "assert hall is None"),
    "PyDriftWave(2896)": ("wave = None", "wave = rz.PyDriftWave(2896, seed=1)",
                          "assert wave is None"),
    # Steps of a quarter of a second and more, for ever; the one stopped leaves the state as it
    # was, so that the next step is the one a twin takes after as many steps.
    "PyHallMHD.step": (
        "hall, twin = rz.PyHallMHD(1024, seed=1), rz.PyHallMHD(1024, seed=1)",
        """
        while True:
            hall.step()
        """,
        """
        for _ in hall.energy_history:
            twin.step()
        assert hall.step() == twin.step()
        """,
    ),
    # Steps without a transform (n = 0): the run still polls once a step, and keeps those done. A
    # run's whole memory is checked before its first step, so the count is one whose results (about
    # 200 bytes a step with their list) fit the memory bound, seconds of steps even in 4 GiB.
    "PyHallMHD(0).run": (
        "hall = rz.PyHallMHD(0, seed=1)",
        f"hall.run({HALL_STEPS})",
        f"""
        done = len(hall.energy_history)
        assert 0 < done < {HALL_STEPS} and hall.run(2) == [(0.0, 0.0)] * 2
        """,
    ),
}


# Under ThreadSanitizer a signal reaches Python's handler only when the thread next enters a function
# the sanitizer intercepts, and the steps of an empty model enter none: that case is for the plain
# builds.
EMPTY_STEPS = "PyHallMHD(0).run"


@pytest.mark.parametrize("case", [
    pytest.param(case, marks=pytest.mark.skipif(SANITIZED and case == EMPTY_STEPS,
                                                reason="no intercepted call to hear the signal in"))
    for case in CASES
])
def test_sigint_is_heard_within_a_transform(case):
    setup, call, after = CASES[case]
    words = interrupt_child(
        f"import time\n{setup}\nstart = time.monotonic()",
        call,
        f"assert time.monotonic() - start < {SENT + HEARD}\n{textwrap.dedent(after)}",
        interrupt_after=SENT)
    assert words == INTERRUPTED_AND_USABLE
