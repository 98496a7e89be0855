"""Sizes refused inside a control group with a memory limit below physical memory, as in a container
or a batch job: the kernel would kill a process that fills more than the limit, so the module must refuse
such a size with MemoryError before allocating, and the process must live on.

The test makes a group of its own with a 2 GiB limit beside this process's and runs a child in it. It
needs root and a writable memory controller (cgroup v1, or v2 with the memory controller enabled for
children of the root group); elsewhere it is skipped with the reason."""
import contextlib
import os
import time

import pytest

from child_process import run_child
from machine import PHYSICAL_MEMORY, grid_text, memory_groups

LIMIT = 2 * 2**30


def make_limited_group():
    """A new group with a memory limit of LIMIT; returns (its folder, its cgroup.procs), or a reason why
    none can be made here."""
    if os.geteuid() != 0:
        return "needs root to make a control group"
    if PHYSICAL_MEMORY <= 2 * LIMIT:
        return f"physical memory ({PHYSICAL_MEMORY} bytes) is not well above the group's limit"
    reasons = []
    for group, top, name in memory_groups():
        # v2 keeps processes out of inner groups that control their children, so a v2 group is made
        # under the root group, whose children have the memory controller on most hosts.
        parent = top if name == "memory.max" else group
        if name == "memory.max":
            try:
                with open(os.path.join(top, "cgroup.subtree_control")) as handle:
                    if "memory" not in handle.read().split():
                        reasons.append(f"{top}: memory controller not enabled for child groups")
                        continue
            except OSError as error:
                reasons.append(f"{top}: {error.strerror}")
                continue
        folder = os.path.join(parent, f"rozude-test-{os.getpid()}")
        try:
            os.mkdir(folder)
            with open(os.path.join(folder, name), "w") as handle:
                handle.write(str(LIMIT))
            with open(os.path.join(folder, name)) as handle:
                if int(handle.read().split()[0]) != LIMIT:
                    raise OSError(0, "the limit did not hold")
        except OSError as error:
            reasons.append(f"{folder}: {error.strerror}")
            with contextlib.suppress(OSError):
                os.rmdir(folder)
            continue
        return folder, os.path.join(folder, "cgroup.procs")
    return "no writable memory controller (" + "; ".join(reasons or ["no memory hierarchy mounted"]) + ")"


@pytest.fixture
def limited_group():
    made = make_limited_group()
    if isinstance(made, str):
        pytest.skip(made)
    folder, procs = made
    yield procs
    for _ in range(50):  # the group empties a moment after its last process has gone
        try:
            os.rmdir(folder)
            break
        except OSError:
            time.sleep(0.1)


# The child joins the group before importing the module, so the module meets the limit as a process
# started in a container does. Three R-Z meshes of 12000 x 12000 (3.5 GB) are beyond the limit and far
# below physical memory; 4000 x 4000 (0.4 GB) fits.
CHILD = """
    import os, sys
    try:
        with open(sys.argv[1], "w") as procs:
            procs.write(str(os.getpid()))
    except OSError as error:
        print("cannot-join", error.strerror)
        sys.exit(0)
    import vorn_rozude_native as rz
    try:
        rz.py_get_heating_profile([], 12000, 12000, 1.0, 10.0, -5.0, 5.0, 1.0)
        print("allocated")
    except MemoryError as error:
        print("MemoryError:", error)
    profile = rz.py_get_heating_profile([], 4000, 4000, 1.0, 10.0, -5.0, 5.0, 1.0)
    print("fits", profile.shape, float(profile.sum()))
"""


@pytest.mark.skipif(os.environ.get("ROZUDE_SANITIZE") == "1",
                    reason="a sanitizer's shadow memory counts against the group's limit")
def test_size_beyond_group_limit_is_refused_and_process_lives(limited_group):
    words = run_child(CHILD, limited_group, timeout=120)
    text = " ".join(words)
    if words[0] == "cannot-join":
        pytest.skip(f"a process cannot join the group made here ({text})")
    assert text.startswith("MemoryError: " + grid_text(12000, 12000, 3))
    assert text.endswith("fits (4000, 4000) 0.0")
