"""How long the tests give work to finish: a child process, a worker, a wait for a condition.

Every such limit in the tests is written for the plain builds. A sanitized build does the same work
many times slower (ThreadSanitizer's -O1 build the slowest: a gyrokinetic step there takes some
fifteen seconds on a loaded machine, against well under one in the plain build), and CI runs its
builds side by side on one machine. Under ROZUDE_SANITIZE=1, which the sanitizer jobs set, every
limit is therefore multiplied by SANITIZED_SLOWDOWN; the native tests get the same figure from
tests/native/CMakeLists.txt, which reads it here.

What a test measures is no limit of this kind: how soon a call hears Ctrl-C is checked against its
own bound, or the check is skipped under the sanitizers."""
import os

SANITIZED = os.environ.get("ROZUDE_SANITIZE") == "1"
SANITIZED_SLOWDOWN = 20
SLOWDOWN = SANITIZED_SLOWDOWN if SANITIZED else 1


def allowed(seconds):
    """The time to give work that takes well under `seconds` in the plain build."""
    return seconds * SLOWDOWN
