"""Ctrl-C stops long native work: each case runs in a child process that receives SIGINT about half a
second into the call, must raise KeyboardInterrupt, and must leave its object usable. The children hear
SIGINT however the suite was started (in the background it inherits SIGINT ignored), while a process
that ignores SIGINT itself is not interrupted, as any Python."""
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from child_process import INTERRUPTED_AND_USABLE, interrupt_child
from endless_calls import CALLS, EXAMPLE, inputs
from timing import allowed

# What each call that would not end by itself (the interruption benchmark's calls) must leave
# behind once Ctrl-C has stopped it.
AFTER_SOLVE = """
    # The kernel is as after a failed solve: its arrays readable, its thermodynamics refused.
    assert k.get_psi().shape == (257, 257)
    try:
        k.calculate_thermodynamics(10.0)
    except ValueError as exc:
        assert "requires a successful solve_equilibrium" in str(exc)
    else:
        raise AssertionError("thermodynamics after an interrupted solve")
"""

AFTER = {
    "solve_equilibrium, SOR, 257x257": AFTER_SOLVE,
    "solve_equilibrium, multigrid, 257x257": AFTER_SOLVE,
    "multigrid_vcycle, 257x257, 2**64-1 cycles": """
        psi, residual, cycles, converged = rz.multigrid_vcycle(source, bc, 1.0, 2.0, -1.0, 1.0, n, n,
                                                               0.0, 2)
        assert cycles == 2 and not converged
    """,
    "py_advance_boris, 1000 particles, 2**64-1 steps": """
        assert [(p.x_m, p.vx_m_s) for p in particles] == before
        assert len(rz.py_advance_boris(particles, [0.0, 0.0, 0.0], [0.0, 0.0, 5.0], 1e-9, 3)) == 1000
    """,
    "PyTomography.reconstruct, 50000 chords, res 1024": """
        try:
            tomo.reconstruct([1.0])
        except ValueError as exc:
            assert str(exc) == "Signal length 1 != chord count 50000"
        else:
            raise AssertionError("a signal of the wrong length")
    """,
    "PyRozudeKernel from a FIFO whose writer is idle": """
        assert rz.PyRozudeKernel(EXAMPLE).grid_shape() == (65, 65)
    """,
}

# Each case: set-up, the call that SIGINT interrupts, and what must hold afterwards.
CASES = {name: (setup, call, AFTER[name]) for name, (setup, call) in CALLS.items()}
CASES["PyHallMHD.run"] = (
    "hall = rz.PyHallMHD(n=128, seed=3)",
    "hall.run(10**6)",
    """
    # The steps done before the stop are kept, one history entry each.
    done = len(hall.energy_history)
    assert 0 < done < 10**6 and len(hall.zonal_history) == done
    hall.step()
    assert len(hall.energy_history) == done + 1
    """,
)

ARGUMENTS = "import sys\nCONFIG, FIFO, EXAMPLE = sys.argv[1], sys.argv[2], sys.argv[3]\n"


@pytest.mark.parametrize("case", CASES)
def test_sigint_interrupts_and_leaves_the_object_usable(case):
    setup, call, after = CASES[case]
    with inputs() as (config, fifo):
        words = interrupt_child(ARGUMENTS + textwrap.dedent(setup), call, after, config, fifo,
                                os.path.abspath(EXAMPLE))
    assert words == INTERRUPTED_AND_USABLE


# How a parent may have inherited SIGINT, and the check that it did: ignored, as a background job of a
# non-interactive shell starts (`nohup cmd &` in a script too), or blocked, as a process started by a runner's
# thread that blocks signals (leaving them to another thread) starts: the mask is the forking thread's.
INHERITED = {
    "ignored": ("signal.signal(signal.SIGINT, signal.SIG_IGN)",
                "signal.getsignal(signal.SIGINT) == signal.SIG_IGN"),
    "blocked": ("signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT])",
                "signal.SIGINT in signal.pthread_sigmask(signal.SIG_BLOCK, [])"),
}


def started_with_sigint(inherited, *argv):
    """The command that starts a Python with `argv` as its arguments and SIGINT `inherited` from its start, as
    the shell or runner would start it: a Python that sets SIGINT so and replaces itself by the new one."""
    trampoline = (f"import os, signal, sys\n{INHERITED[inherited][0]}\n"
                  "os.execv(sys.executable, [sys.executable, *sys.argv[1:]])")
    return [sys.executable, "-c", trampoline, *argv]


# A suite started so: it checks that it inherited SIGINT as set, then runs one Ctrl-C case through the helper,
# whose child must hear the signal all the same.
SUITE = """
import signal, sys
sys.path.insert(0, sys.argv[1])
from child_process import interrupt_child
assert {check}, "SIGINT not inherited as set"
print(*interrupt_child(*sys.argv[2:5]))
"""


@pytest.mark.parametrize("inherited", INHERITED)
def test_a_suite_that_inherited_sigint_ignored_or_blocked_still_interrupts(inherited):
    tests = pathlib.Path(__file__).resolve().parents[1]
    script = SUITE.format(check=INHERITED[inherited][1])
    done = subprocess.run(
        started_with_sigint(inherited, "-c", script, tests, *CASES["PyHallMHD.run"]),
        capture_output=True, text=True, timeout=allowed(60))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == INTERRUPTED_AND_USABLE


# A process started with SIGINT ignored that leaves it so is not interrupted, as any Python: a call that waits
# for its configuration from a pipe hears no signal and ends normally once the configuration comes.
IGNORING = """
import signal, sys
import vorn_rozude_native as rz
print(signal.getsignal(signal.SIGINT) == signal.SIG_IGN, flush=True)
print(*rz.PyRozudeKernel(sys.argv[1]).grid_shape())
"""


def holds_open(pid, path):
    """Whether process `pid` has `path` open."""
    want = os.stat(path)
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            held = os.stat(f"/proc/{pid}/fd/{fd}")
        except OSError:  # closed meanwhile
            continue
        if (held.st_dev, held.st_ino) == (want.st_dev, want.st_ino):
            return True
    return False


def test_a_process_that_ignores_sigint_is_not_interrupted(tmp_path):
    fifo = tmp_path / "config.fifo"
    os.mkfifo(fifo)
    # Open to write (and read, so that the open does not wait) before the child reads: its read then waits for
    # the configuration instead of finding the end of the file at once.
    with (open(fifo, "r+b", buffering=0) as pipe,
          subprocess.Popen(started_with_sigint("ignored", "-c", IGNORING, fifo),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as child):
        try:
            assert child.stdout.readline().strip() == "True"
            # The call opens the pipe: once the child holds it, the call is waiting for the configuration.
            deadline = time.monotonic() + allowed(30)
            while not holds_open(child.pid, fifo):
                assert child.poll() is None and time.monotonic() < deadline, "the call did not open the pipe"
                time.sleep(0.01)
            child.send_signal(signal.SIGINT)
            pipe.write(pathlib.Path(EXAMPLE).read_bytes())
            pipe.close()
            out, err = child.communicate(timeout=allowed(30))
        finally:
            child.kill()
    assert child.returncode == 0, err
    assert out.split() == ["65", "65"]


def test_configuration_from_a_pipe_loads(rz):
    """As a shell's process substitution gives it: /dev/fd/N of a pipe."""
    with open(EXAMPLE, "rb") as handle:
        text = handle.read()
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, text)
        os.close(write_end)
        kernel = rz.PyRozudeKernel(f"/dev/fd/{read_end}")
    finally:
        os.close(read_end)
    assert kernel.grid_shape() == (65, 65)
