"""A fresh interpreter for tests that cannot run in the test process: Ctrl-C delivered to a
call that would not end by itself, or memory limits that would bind the whole suite.

Every Ctrl-C test is `interrupt_child(set-up, call, follow-up)`: the child prints "ready" right
before the call, the signal arrives a moment later, the handler prints "KeyboardInterrupt", and
the follow-up uses the object again before the child prints "after ok".

A child's `timeout` is written for the plain build and stretched under a sanitizer
(`timing.allowed`); the signal's delay is not: it is part of what a test checks.

Every child starts with SIGINT as a shell's foreground gives it (`HEAR_SIGINT`), whatever the
suite itself inherited.
"""
import os
import signal
import subprocess
import sys
import textwrap
import time

from timing import allowed

# The first statements of every child: SIGINT handled by Python's default_int_handler and not
# blocked, as in a Python started with SIGINT at SIG_DFL. A background job of a non-interactive
# shell (`cmd &` in a script, `nohup cmd &` too) and the job runners of some schedulers and CI
# systems start the suite with SIGINT ignored, and a thread that blocks signals starts its children
# with SIGINT blocked; both pass through fork and exec to every child, and CPython installs its
# handler at start-up only where it finds SIGINT at SIG_DFL, so such a child would never hear the
# signal a test sends it. The child resets it itself, in its own script: no hook runs between fork
# and exec (`preexec_fn` is unsafe in a parent with threads), the parent's own handling is left
# alone, and the reset is done before the child prints "ready", the parent's cue to signal.
HEAR_SIGINT = """\
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGINT])
"""


def run_child(script, *args, interrupt_after=None, env=None, timeout=30):
    """Runs `script` (dedented, after HEAR_SIGINT) with `args` as sys.argv[1:]; with
    `interrupt_after`, sends SIGINT that many seconds after the child prints "ready". The child
    must then exit with status 0 within `timeout` seconds (`allowed(timeout)` under a sanitizer);
    returns the words it printed after "ready" (all of them without `interrupt_after`)."""
    child = subprocess.Popen(
        [sys.executable, "-c", HEAR_SIGINT + textwrap.dedent(script), *map(str, args)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=None if env is None else dict(os.environ, **env))
    try:
        if interrupt_after is not None:
            assert child.stdout.readline().strip() == "ready"
            time.sleep(interrupt_after)
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=allowed(timeout))
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    return out.split()


# The words of a script that was interrupted and then used its object again.
INTERRUPTED_AND_USABLE = ["KeyboardInterrupt", "after", "ok"]


def interrupt_child(setup, call, after, *args, interrupt_after=0.5, env=None, timeout=30):
    """Runs `setup` in a child (NumPy as `np` and the module as `rz` imported, `args` as
    sys.argv[1:]), then `call`, which SIGINT interrupts `interrupt_after` seconds in, then `after`:
    statements that use what the call left behind and fail the child if it is wrong. Returns the
    words printed after "ready", INTERRUPTED_AND_USABLE when the call stopped and `after` held."""
    script = "\n".join([
        "import numpy as np",
        "import vorn_rozude_native as rz",
        textwrap.dedent(setup),
        'print("ready", flush=True)',
        "try:",
        textwrap.indent(textwrap.dedent(call).strip(), "    "),
        "except KeyboardInterrupt:",
        '    print("KeyboardInterrupt", flush=True)',
        textwrap.dedent(after),
        'print("after ok", flush=True)',
    ])
    return run_child(script, *args, interrupt_after=interrupt_after, env=env, timeout=timeout)
