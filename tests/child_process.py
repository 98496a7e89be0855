"""A fresh interpreter for tests that cannot run in the test process: Ctrl-C delivered to a
call that would not end by itself, or memory limits that would bind the whole suite.

A Ctrl-C script prints "ready" right before the call to interrupt; the signal arrives a moment
later, and the script goes on to show what the call left behind (usually by printing
"KeyboardInterrupt" from its handler and "after ok" once the object has worked again).
"""
import os
import signal
import subprocess
import sys
import textwrap
import time


def run_child(script, *args, interrupt_after=None, env=None, timeout=30):
    """Runs `script` (dedented) with `args` as sys.argv[1:]; with `interrupt_after`, sends SIGINT
    that many seconds after the child prints "ready". The child must exit with status 0; returns
    the words it printed after "ready" (all of them without `interrupt_after`)."""
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=None if env is None else dict(os.environ, **env))
    try:
        if interrupt_after is not None:
            assert child.stdout.readline().strip() == "ready"
            time.sleep(interrupt_after)
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    return out.split()


# The words of a script that was interrupted and then used its object again.
INTERRUPTED_AND_USABLE = ["KeyboardInterrupt", "after", "ok"]
