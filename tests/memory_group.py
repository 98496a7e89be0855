"""Calls run in a child inside a control group with a memory limit, as in a container or a batch job:
the kernel kills a process that fills more than its group's limit, so a size that the limit cannot hold
must be refused with MemoryError before it is allocated, and the process must go on.

`limited_group` makes a group of its own beside this process's (cgroup v1, or v2 under the root group
when its children have the memory controller) and removes it afterwards. It needs root and a writable
memory controller; elsewhere, and under the sanitizers (their shadow memory counts against the limit),
the tests that use it are skipped with the reason.

`SizedCase` is one row of the tables of sized entries: set-up statements, a call with `{n}` in it, a
size that the limit cannot hold (refused with the text given) and one that fits (it runs). Both run in
one child, the refused size first, so that the child also shows that it goes on after the refusal and,
for a method, that its object still answers. State that grows call by call meets the limit only after
millions of calls: there the set-up first holds most of the group itself (`ballast = hold(0.75)`), as a
process that already holds memory does, and the `then` expression lets it go (`del ballast`).

`GrowthCase` is one row of state grown call by call until its room is full, with the room that the
module's account has left brought just below what doubling that state would take (`room_below`): the
next step, which needs far less, must run."""
import contextlib
import os
import re
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass

import pytest

from machine import PHYSICAL_MEMORY, memory_groups
from timing import SANITIZED, allowed

GROUP_LIMIT = 2 * 2**30


def make_limited_group(limit=GROUP_LIMIT):
    """A new group with a memory limit of `limit` bytes; returns (its folder, its cgroup.procs), or
    the reason why none can be made here."""
    if SANITIZED:
        return "a sanitizer's shadow memory counts against the group's limit"
    if os.geteuid() != 0:
        return "needs root to make a control group"
    if 2 * limit >= PHYSICAL_MEMORY:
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
        folder = os.path.join(parent, f"rozude-test-{os.getpid()}-{time.monotonic_ns()}")
        try:
            os.mkdir(folder)
            with open(os.path.join(folder, name), "w") as handle:
                handle.write(str(limit))
            with open(os.path.join(folder, name)) as handle:
                if int(handle.read().split()[0]) != limit:
                    raise OSError(0, "the limit did not hold")
        except OSError as error:
            reasons.append(f"{folder}: {error.strerror}")
            with contextlib.suppress(OSError):
                os.rmdir(folder)
            continue
        return folder, os.path.join(folder, "cgroup.procs")
    return "no writable memory controller (" + "; ".join(reasons or ["no memory hierarchy mounted"]) + ")"


def remove_limited_group(folder):
    """Removes a group made by `make_limited_group` once its processes have gone."""
    for _ in range(50):  # the group empties a moment after its last process has gone
        try:
            os.rmdir(folder)
            break
        except OSError:
            time.sleep(0.1)


@contextlib.contextmanager
def limited_group_at(limit):
    """The cgroup.procs file of a group limited to `limit` bytes while the block runs (the test is
    skipped, with the reason, where no group can be made); the group is removed after."""
    made = make_limited_group(limit)
    if isinstance(made, str):
        pytest.skip(made)
    folder, procs = made
    try:
        yield procs
    finally:
        remove_limited_group(folder)


def group_fixture(limit):
    """A module-scoped fixture: the cgroup.procs file of a group limited to `limit` bytes, for the
    module's children."""
    @pytest.fixture(scope="module")
    def group():
        with limited_group_at(limit) as procs:
            yield procs
    return group


limited_group = group_fixture(GROUP_LIMIT)


# The child joins the group before importing the module, so that the module meets the limit as a
# process started in a container does.
JOIN = """
import os, sys
try:
    with open(sys.argv[1], "w") as procs:
        procs.write(str(os.getpid()))
except OSError as error:
    print("cannot-join", error.strerror)
    sys.exit(0)
"""


def run_in_group(procs, script, timeout=120):
    """Runs `script` (dedented) in a child that joins the group of `procs` first, given `timeout`
    seconds (`allowed(timeout)` under a sanitizer). Returns its exit status and what it printed; the
    test is skipped when a process cannot join the group."""
    source = JOIN + textwrap.dedent(script)
    child = subprocess.run([sys.executable, "-c", source, procs], capture_output=True, text=True,
                           timeout=allowed(timeout))
    if child.stdout.startswith("cannot-join"):
        pytest.skip(f"a process cannot join the group made here ({child.stdout.strip()})")
    return child.returncode, child.stdout, child.stderr


@dataclass
class SizedCase:
    """One sized entry: `setup` statements (NumPy as `np` and the module as `rz` imported), a `call`
    expression with `{n}` for the size, a size `refused` inside the group with MemoryError whose text
    is `text` (exactly, or matching it when `text` is a compiled pattern) and a size that `fits`. `then`
    is an expression run after both calls (the object still answers); `timeout` bounds the child.
    `limit` is the limit of the group the case runs in (the fixture's), which `hold` takes fractions of."""
    name: str
    call: str
    refused: object
    fits: object
    text: object
    setup: str = ""
    then: str = "None"
    timeout: float = 120
    limit: int = GROUP_LIMIT

    def script(self):
        return "\n".join([
            "import mmap",
            "import numpy as np",
            "import vorn_rozude_native as rz",
            # Pages filled by the kernel in one pass: several times faster than writing them.
            "def hold(fraction):",
            f"    return mmap.mmap(-1, int(fraction * {self.limit}),",
            "                     flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | mmap.MAP_POPULATE)",
            textwrap.dedent(self.setup),
            "def attempt(size):",
            "    try:",
            f"        result = {self.call.format(n='size')}",
            "    except MemoryError as error:",
            '        return "MemoryError: " + str(error)',
            '    return "ran"',
            f"print(attempt({self.refused!r}), flush=True)",
            f"print(attempt({self.fits!r}), flush=True)",
            f"{self.then}",
            'print("alive", flush=True)',
        ])

    def check(self, procs):
        status, out, err = run_in_group(procs, self.script(), timeout=self.timeout)
        assert status == 0, f"{self.name}: the child ended with status {status} (137: killed)\n{err}"
        lines = out.splitlines()
        assert lines[-1] == "alive" and len(lines) == 3, out + err
        refusal = lines[0]
        if isinstance(self.text, re.Pattern):
            assert refusal.startswith("MemoryError: ") and self.text.fullmatch(refusal[13:]), refusal
        else:
            assert refusal == "MemoryError: " + self.text, refusal
        assert lines[1] == "ran", f"{self.name}: the fitting size was refused: {lines[1]}"


def case_id(case):
    return case.name


# Holds memory of the child's own until the module's account has less than `nbytes` of room left and
# no less than a megabyte under it: products of `nbytes` (admitted or refused by the account) tell
# where the room stands, and populated anonymous maps take it, larger ones first.
ROOM_BELOW = """
def fits(nbytes):
    try:
        rz.vorn_dense_activations(np.broadcast_to(0.5, (nbytes // 8, 1)), np.ones(1))
    except MemoryError:
        return False
    return True
def room_below(nbytes):
    held = []
    def take(size):
        held.append(mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | mmap.MAP_POPULATE))
    for chunk in (256 << 20, 64 << 20, 16 << 20, 4 << 20, 1 << 20):
        while fits(nbytes + chunk):
            take(chunk)
    while fits(nbytes):
        take(1 << 20)
    return held
"""


@dataclass
class GrowthCase:
    """State that grows call by call: `setup` statements fill it to a full room, whose doubling takes
    `doubling` bytes at its peak (the new arrays, each beside its old one while it is filled, and what
    the call holds beside them). The child then leaves the account less room than that, and `step`,
    which needs far less, must run; `then` is run after it (the object goes on)."""
    name: str
    setup: str
    doubling: int
    step: str
    then: str = "None"
    timeout: float = 120

    def script(self):
        return "\n".join([
            "import mmap",
            "import numpy as np",
            "import vorn_rozude_native as rz",
            ROOM_BELOW,
            textwrap.dedent(self.setup),
            f"ballast = room_below({self.doubling})",
            "try:",
            f"    {self.step}",
            '    print("ran", flush=True)',
            "except MemoryError as error:",
            '    print("MemoryError: " + str(error), flush=True)',
            "del ballast",
            f"{self.then}",
            'print("alive", flush=True)',
        ])

    def check(self, procs):
        status, out, err = run_in_group(procs, self.script(), timeout=self.timeout)
        lines = out.splitlines()
        assert lines[:1] == ["ran"], f"{self.name}: the step that fits was refused\n{out}{err}"
        assert status == 0, f"{self.name}: the child ended with status {status} (137: killed)\n{err}"
        assert lines == ["ran", "alive"], out + err
