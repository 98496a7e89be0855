"""One memory account for the process, seen from Python: inside a memory group no call is ended by the
kernel, whatever else holds memory when it allocates. Each case runs in a child inside a group of its
own (`tests/memory_group.py`; skipped without root, a writable memory controller, or under the
sanitizers): many small calls whose objects pile up, a call made by the caller's code while another
call reads its arguments, calls made by a signal handler during a long run, several Python threads,
histories that double, clean file pages beside a large product, and memory that another process of the
group and a file in a memory-backed file system hold. Every answer is a run or a MemoryError with a
text, and the child goes on. Workers of one job share a ledger in /dev/shm: they see each other's grants,
a full /dev/shm leaves them unshared, and no segment stays once they have ended."""
import contextlib
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

import machine
from memory_group import JOIN, limited_group_at, run_in_group
from timing import allowed

GiB = 2**30
PRODUCT = "a product of {} elements cannot be held in memory"
IMPORTS = "import numpy as np\nimport vorn_rozude_native as rz\n"


def child(procs, script, command=(), imports=IMPORTS):
    """Starts `script` in a child that joins the group first, after `imports`; returns the Popen.
    `command` goes before the interpreter (nsenter into a mount namespace)."""
    source = JOIN + imports + textwrap.dedent(script)
    return subprocess.Popen([*command, sys.executable, "-c", source, procs], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def skip_unless_joined(out):
    """Skips the test when a child's first output says that it could not join the group."""
    if out.startswith("cannot-join"):
        pytest.skip(f"a process cannot join the group made here ({out.strip()})")


def run(procs, script, timeout=120, **how):
    """Runs `script` in the group; returns the lines it printed, after checking that it lived."""
    process = child(procs, script, **how)
    out, err = process.communicate(timeout=allowed(timeout))
    skip_unless_joined(out)
    assert process.returncode == 0, f"the child ended with status {process.returncode} (137: killed)\n{err}"
    lines = out.splitlines()
    assert lines and lines[-1] == "alive", out + err
    return lines[:-1]


def next_line(process, timeout=120):
    """The next line a child started by `child` prints, waited for at most `timeout` seconds (more
    under a sanitizer); "" if it ends first or is ended then. The children here print a line and
    then wait for this process, so that nothing stands in the pipe's buffer beyond that line."""
    if not select.select([process.stdout], [], [], allowed(timeout))[0]:
        process.kill()
    return process.stdout.readline().strip()


# Objects that each hold less than a megabyte pile up: the account sees every one of them, so the
# model's own check refuses the next one before the group fills, and one fits again when they are gone.
def test_many_small_calls_meet_the_account():
    with limited_group_at(GiB) as procs:
        lines = run(procs, """
            models = []
            try:
                for _ in range(3000):
                    models.append(rz.PyHallMHD(57, seed=1))
                print("ran")
            except MemoryError as error:
                print("MemoryError:", error)
            print(len(models))
            del models
            rz.PyHallMHD(57, seed=1)
            print("alive")
        """)
    assert lines[0] == "MemoryError: a spectral grid of 57 x 57 points (1014600 bytes) cannot be held in memory"
    assert 200 < int(lines[1]) < 3000


# Objects whose state is held inline (settings of a few dozen bytes) allocate nothing of the
# module's own: each instance is counted as the interpreter's memory as it is made, so a million of
# them beside ballast are refused one at a time, never left to fill the group.
def test_objects_with_inline_state_meet_the_account():
    with limited_group_at(768 * 2**20) as procs:
        lines = run(procs, """
            import mmap
            limit = 768 * 2**20
            ballast = mmap.mmap(-1, limit - limit // 16 - 64 * 2**20,
                                flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | mmap.MAP_POPULATE)
            for make in (rz.PyRmfConfig, rz.PyBreedingBlanket):
                kept = []
                try:
                    while len(kept) < 5_000_000:
                        kept.append(make())
                    print("ran")
                except MemoryError as error:
                    print("MemoryError:", error)
                del kept
            print("alive")
        """)
    assert [re.sub(r"\d+ bytes", "N bytes", line) for line in lines] == [
        "MemoryError: PyRmfConfig: an allocation of N bytes cannot be held in memory",
        "MemoryError: PyBreedingBlanket: an allocation of N bytes cannot be held in memory",
    ]


# The caller's __float__ makes calls of its own while the outer call reads its argument, each holding
# 320 MB afterwards; the outer call's later allocations and the inner calls all see them.
def test_a_call_made_while_arguments_are_read():
    with limited_group_at(2 * GiB) as procs:
        lines = run(procs, """
            keep = []
            class Element:
                def __float__(self):
                    if len(keep) < 12:
                        keep.append(rz.vorn_dense_activations(np.broadcast_to(0.5, (40_000_000, 1)), np.ones(1)))
                    return 1.0
            try:
                rz.solve_coil_currents([Element()] * 200_000, 1.0)
                print("ran")
            except MemoryError as error:
                print("MemoryError:", error)
            print(len(keep))
            print("alive")
        """)
    assert lines[0] == "MemoryError: " + PRODUCT.format(40_000_000)
    assert 2 <= int(lines[1]) <= 6


# A timer's handler makes a call of 160 MB, kept, whenever the run polls for signals. The one that does
# not fit is refused, its MemoryError ends the run as whatever a handler raises does, and the model
# still answers.
def test_calls_made_by_a_signal_handler():
    with limited_group_at(GiB) as procs:
        lines = run(procs, """
            import signal
            keep = []
            def handler(signum, frame):
                signal.setitimer(signal.ITIMER_REAL, 0)  # one handler at a time
                keep.append(rz.vorn_dense_activations(np.broadcast_to(0.5, (20_000_000, 1)), np.ones(1)))
                signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
            model = rz.PyHallMHD(64, seed=1)
            signal.signal(signal.SIGALRM, handler)
            signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
            try:
                model.run(200_000)
                print("ran")
            except MemoryError as error:
                print("MemoryError:", error)
            signal.setitimer(signal.ITIMER_REAL, 0)
            print(len(keep), len(model.run(2)))
            print("alive")
        """)
    assert lines[0] == "MemoryError: " + PRODUCT.format(20_000_000)
    held, steps = map(int, lines[1].split())
    assert 3 <= held <= 6 and steps == 2


# Four Python threads keep what their calls return; between two calls of one thread the others run.
def test_calls_of_several_threads():
    with limited_group_at(GiB) as procs:
        lines = run(procs, """
            import threading
            keep, refused = [], []
            def work():
                try:
                    for _ in range(60):
                        keep.append(rz.vorn_dense_activations(np.broadcast_to(0.5, (5_000_000, 1)), np.ones(1)))
                except MemoryError as error:
                    refused.append(str(error))
            threads = [threading.Thread(target=work) for _ in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            print(len(refused), refused[0] if refused else "")
            print("alive")
        """)
    assert lines[0] == "4 " + PRODUCT.format(5_000_000)


# A run's histories double as they grow: the room they reserve and have not touched yet is counted
# from the moment it is allocated, so the run that would fill it is refused before the group fills.
# (The model of no points steps at once, so its histories grow fast.)
def test_room_reserved_by_a_growing_history():
    with limited_group_at(GiB) as procs:
        lines = run(procs, """
            model = rz.PyHallMHD(0, seed=1)
            runs = 0
            try:
                while True:
                    model.run(2_000_000)
                    runs += 1
            except MemoryError as error:
                print("MemoryError:", error)
            print(runs, model.run(0))
            print("alive")
        """)
    assert lines[0] == "MemoryError: the results of 2000000 steps cannot be held in memory"
    runs, empty = lines[1].split(" ", 1)
    assert int(runs) >= 4 and empty == "[]"


# Clean pages of a mapped file that has been read through are resident, but the kernel drops them
# before it kills: a product of 1 GiB beside 1.4 GiB of them fits in a 2 GiB group, and runs.
def test_clean_file_pages_leave_room():
    with limited_group_at(2 * GiB) as procs:
        lines = run(procs, """
            import os, tempfile
            path = tempfile.mktemp(dir=os.environ.get("TMPDIR", "/var/tmp"))
            open(path, "wb").truncate(int(1.4 * 2**30))
            pages = np.memmap(path, dtype=np.uint8, mode="r")
            total = int(pages[::4096].sum())
            os.remove(path)
            product = rz.vorn_dense_activations(np.broadcast_to(0.5, (2**27, 1)), np.ones(1))
            print(product.shape[0] == 2**27, total)
            print("alive")
        """)
    assert lines[0] == "True 0"


# Another process of the group and a file in a memory-backed file system hold memory of the group: a
# product that fits alone is refused while either holds it, and runs once it is gone.
def test_what_the_group_holds_outside_the_process():
    shm = "/dev/shm"
    if not os.path.isdir(shm):
        pytest.skip("no memory-backed file system at /dev/shm")
    attempt = textwrap.dedent("""
        def attempt():
            try:
                rz.vorn_dense_activations(np.broadcast_to(0.5, (50_000_000, 1)), np.ones(1))
                return "ran"
            except MemoryError as error:
                return "MemoryError: " + str(error)
    """)
    refused = "MemoryError: " + PRODUCT.format(50_000_000)
    with limited_group_at(GiB) as procs:
        holder = child(procs, """
            import mmap, sys
            held = mmap.mmap(-1, 600 * 2**20, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | mmap.MAP_POPULATE)
            print("holding", flush=True)
            sys.stdin.readline()
            print("alive")
        """)
        try:
            assert next_line(holder) == "holding"
            assert run(procs, attempt + "print(attempt())\nprint('alive')\n") == [refused]
            out, _ = holder.communicate("\n", timeout=allowed(30))
            assert holder.returncode == 0 and out.strip() == "alive"
        finally:
            if holder.poll() is None:
                holder.kill()
                holder.communicate()
        lines = run(procs, attempt + textwrap.dedent(f"""
            import os
            path = os.path.join({shm!r}, "rozude-account-" + str(os.getpid()))
            chunk = b"x" * (50 * 2**20)
            with open(path, "wb") as handle:
                for _ in range(12):
                    handle.write(chunk)
            del chunk
            print(attempt())
            os.remove(path)
            print(attempt())
            print("alive")
        """))
        assert lines == [refused, "ran"]


# A MemoryError that the caller's own code raises keeps its own text, even an empty one: only the
# module's own refusals carry the module's texts.
@pytest.mark.parametrize("raised", [MemoryError, MemoryError("mine")], ids=["bare", "with text"])
def test_the_callers_memory_error_keeps_its_text(rz, raised):
    class Element:
        def __float__(self):
            raise raised

    with pytest.raises(MemoryError) as info:
        rz.solve_coil_currents([1.0, Element()], 1.0)
    assert str(info.value) == ("" if raised is MemoryError else "mine")


# With the group all but full, the first block a call allocates is refused, named by its entry and
# its bytes (the gyrokinetic solver's fixed-size state has no check of its own); once the memory is
# free again, the same call runs.
def test_a_refused_allocation_names_the_entry_and_the_bytes():
    with limited_group_at(GiB) as procs:
        lines = run(procs, """
            import mmap
            ballast = mmap.mmap(-1, int(0.93 * 2**30),
                                flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | mmap.MAP_POPULATE)
            try:
                rz.PyNonlinearGKSolver()
                print("ran")
            except MemoryError as error:
                print(error)
            del ballast
            rz.PyNonlinearGKSolver()
            print("alive")
        """)
    assert re.fullmatch(r"PyNonlinearGKSolver: an allocation of \d+ bytes cannot be held in memory", lines[0])


# The process's own growth between two calls (arrays the caller fills) shows in no growth of the
# account: every call's first request meets a reading no older than the account trusts, however
# little it asks, so the small products after the fill are refused instead of filling the group.
@pytest.mark.parametrize("gap_mib", [4, 16])
@pytest.mark.parametrize("limit", [512 * 2**20, GiB], ids=["512 MiB", "1 GiB"])
def test_the_process_grows_between_calls(limit, gap_mib):
    with limited_group_at(limit) as procs:
        lines = run(procs, f"""
            def anonymous():
                with open("/proc/self/status") as status:
                    return next(int(line.split()[1]) << 10 for line in status if line.startswith("RssAnon:"))
            rz.vorn_dense_activations(np.broadcast_to(0.5, (1_000_000, 1)), np.ones(1))
            ballast = []
            while anonymous() < {limit} - ({gap_mib} << 20):
                ballast.append(np.ones(1 << 17))
            keep = []
            try:
                while len(keep) < 1000:
                    keep.append(rz.vorn_dense_activations(np.broadcast_to(0.5, (25_000, 1)), np.ones(1)))
                print("ran")
            except MemoryError as error:
                print(len(keep), error)
            print("alive")
        """)
    assert lines == ["0 " + PRODUCT.format(25_000)]


# The module's set-up is never refused: a process whose group has no room left imports it, and its
# calls are refused instead.
def test_the_import_in_a_full_group():
    limit = 768 * 2**20
    with limited_group_at(limit) as procs:
        status, out, err = run_in_group(procs, f"""
            import mmap
            ballast = mmap.mmap(-1, {limit - limit // 24},
                                flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | mmap.MAP_POPULATE)
            import vorn_rozude_native as rz
            try:
                rz.PyRmfConfig()
                print("ran")
            except MemoryError as error:
                print("MemoryError:", error)
            del ballast
            rz.PyRmfConfig()
            print("alive")
        """)
    assert status == 0, err
    assert [re.sub(r"\d+ bytes", "N bytes", line) for line in out.splitlines()] == [
        "MemoryError: PyRmfConfig: an allocation of N bytes cannot be held in memory", "alive"]


# Each thread keeps a little of its figures back from the process-wide ones, but only while it holds
# one of a few tokens: 800 threads that each make small objects beside ballast meet the account
# together, and none is left to the kernel.
def test_many_threads_keep_back_a_bounded_part():
    with limited_group_at(768 * 2**20) as procs:
        lines = run(procs, """
            import re, threading
            ballast = np.ones(560 << 17)
            rz.vorn_dense_activations(np.broadcast_to(0.5, (10**6, 1)), np.ones(1))
            keep, refused, go = [], [], threading.Event()
            def work():
                try:
                    keep.extend(rz.PyPlasma2D() for _ in range(9))
                except MemoryError as error:
                    refused.append(str(error))
                go.wait()
            threads = [threading.Thread(target=work) for _ in range(800)]
            for thread in threads:
                thread.start()
            go.set()
            for thread in threads:
                thread.join()
            for text in sorted({re.sub(r"\\d+", "N", text) for text in refused}):
                print(text)
            print("alive")
        """, timeout=300)
    assert all(line.endswith("cannot be held in memory") for line in lines), lines


# A child forked while another thread is inside a call (its argument's elements still being read)
# drops what that call reserved and promised: the call never ends in the child, and the child's own
# calls have the group's room.
def test_a_child_forked_while_another_thread_is_in_a_call():
    with limited_group_at(GiB) as procs:
        lines = run(procs, """
            import os, threading
            inside, leave = threading.Event(), threading.Event()
            class Lazy:  # 40 million elements by its length, reserved before the first is read
                def __len__(self):
                    return 40_000_000
                def __getitem__(self, i):
                    if i == 0:
                        inside.set()
                        leave.wait()
                    if i >= 3:
                        raise IndexError
                    return 1.0
            def call():
                try:
                    rz.solve_coil_currents(Lazy(), 1.0)
                except (ValueError, MemoryError):
                    pass
            worker = threading.Thread(target=call)
            worker.start()
            inside.wait()
            pid = os.fork()
            if pid == 0:
                try:
                    rz.vorn_dense_activations(np.broadcast_to(0.5, (75_000_000, 1)), np.ones(1))
                    os.write(1, b"ran\\n")
                except MemoryError as error:
                    os.write(1, f"MemoryError: {error}\\n".encode())
                os._exit(0)
            os.waitpid(pid, 0)
            leave.set()
            worker.join()
            print("alive")
        """)
    assert lines == ["ran"]


# The account's thread key is made when the module is imported; where none can be made, the import
# fails with a text, and the module never borrows a key it did not make (the interpreter's own).
def test_the_import_fails_without_a_thread_key():
    script = textwrap.dedent("""
        import ctypes
        libc = ctypes.CDLL(None)
        key = ctypes.c_uint()
        while libc.pthread_key_create(ctypes.byref(key), None) == 0:
            pass
        try:
            import vorn_rozude_native
            print("imported")
        except ImportError as error:
            print("ImportError:", error)
        compare = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int))
        values = (ctypes.c_int * 3)(3, 1, 2)
        libc.qsort(values, 3, 4, compare(lambda x, y: x[0] - y[0]))
        print(list(values))
        print("alive")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=allowed(60))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "ImportError: the memory account cannot make its thread key: Resource temporarily unavailable",
        "[1, 2, 3]",
        "alive",
    ]


# Workers of one job in one group, started together, each ask 26 % of it: each sees what those
# admitted before it were granted (a ledger the module's processes of a group share), so three run,
# the fourth is refused, and none is left to the kernel. Forked workers and workers started afresh.
# Each worker keeps what it was granted until every worker has answered (`tell`, then `hold`), and
# workers started afresh are let go once all have imported the module, so that all four ask while
# the others live, however the machine schedules them.
WORKER = """
def work(tell, hold):
    try:
        product = rz.vorn_dense_activations(np.broadcast_to(0.5, (int(0.26 * 2**31) // 8, 1)), np.ones(1))
        answer = "ran"
    except MemoryError as error:
        answer = "MemoryError: " + str(error)
    tell(answer)
    hold()
"""
ANSWERS = ["MemoryError: " + PRODUCT.format(int(0.26 * 2**31) // 8), "ran", "ran", "ran"]


def test_forked_workers_of_one_job():
    with limited_group_at(2 * GiB) as procs:
        lines = run(procs, "import os\n" + WORKER + """
start_read, start_write = os.pipe()
hold_read, hold_write = os.pipe()
pipes, workers = [], []
for _ in range(4):
    out_read, out_write = os.pipe()
    if (pid := os.fork()) == 0:
        os.read(start_read, 1)
        work(lambda answer: os.write(out_write, answer.encode()), lambda: os.read(hold_read, 1))
        os._exit(0)
    workers.append(pid)
    pipes.append(out_read)
    os.close(out_write)
os.write(start_write, b"xxxx")
answers = sorted(os.read(pipe, 200).decode() for pipe in pipes)
os.write(hold_write, b"xxxx")
statuses = [os.waitpid(pid, 0)[1] for pid in workers]
print(statuses, answers)
print("alive")
""")
    assert lines == [f"[0, 0, 0, 0] {ANSWERS}"]


def test_workers_of_one_job_started_afresh():
    with limited_group_at(2 * GiB) as procs:
        script = ("import sys\n" + WORKER + 'print("ready", flush=True)\nsys.stdin.readline()\n'
                  "work(lambda answer: print(answer, flush=True), sys.stdin.readline)\n")
        workers = [child(procs, script) for _ in range(4)]
        try:
            # All four have imported the module before any is let go.
            assert [next_line(worker) for worker in workers] == ["ready"] * 4
            for worker in workers:
                worker.stdin.write("go\n")
                worker.stdin.flush()
            answers = [next_line(worker) for worker in workers]
            ends = [worker.communicate("\n", timeout=allowed(120)) for worker in workers]
        finally:
            for worker in workers:
                if worker.poll() is None:
                    worker.kill()
                    worker.communicate()
    assert [worker.returncode for worker in workers] == [0, 0, 0, 0], [err for _, err in ends]
    assert sorted(answers) == ANSWERS


# A worker that keeps a large result after its call counts it once for the other workers of its group:
# the group's usage shows it, and what the worker publishes no longer does. A second worker then has
# room for as much again (2 x 40 % of the group); counted twice, it would be refused.
def test_a_kept_result_counts_once_for_the_other_workers():
    ask = f"rz.vorn_dense_activations(np.broadcast_to(0.5, ({int(0.4 * 2**31) // 8}, 1)), np.ones(1))"
    with limited_group_at(2 * GiB) as procs:
        keeper = child(procs, f"kept = {ask}\nprint('kept', flush=True)\nsys.stdin.readline()\n")
        try:
            kept = next_line(keeper)
            skip_unless_joined(kept)
            assert kept == "kept", keeper.communicate(timeout=allowed(60))[1]
            lines = run(procs, f"""
                try:
                    {ask}
                    print("ran")
                except MemoryError as error:
                    print("MemoryError:", error)
                print("alive")
            """)
        finally:
            keeper.communicate("\n", timeout=allowed(60))
    assert lines == ["ran"]
    assert keeper.returncode == 0


# The ledger's segments live in /dev/shm. Each case below gives its children a fresh tmpfs there, in a
# mount namespace of their own kept by a holder process: what is left in it is theirs alone, whatever
# else runs on the machine, and this process reads it through the holder's root.
class PrivateShm:
    def __init__(self, holder):
        self.folder = f"/proc/{holder}/root/dev/shm"
        self.command = ("nsenter", "-t", str(holder), "-m", "--")

    def segments(self):
        return sorted(name for name in os.listdir(self.folder) if name.startswith("vorn_rozude_native-"))

    def fill(self, nbytes):
        with open(os.path.join(self.folder, "fill"), "wb") as handle:
            handle.write(b"x" * nbytes)


@contextlib.contextmanager
def private_shm(size):
    if not (shutil.which("unshare") and shutil.which("nsenter")):
        pytest.skip("needs unshare and nsenter (util-linux)")
    holder = subprocess.Popen(
        ["unshare", "-m", "--propagation", "private", "sh", "-c",
         f"mount -t tmpfs -o size={size},mode=1777 tmpfs /dev/shm && echo ready && read line"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if holder.stdout.readline().strip() != "ready":
        holder.kill()
        _, err = holder.communicate()
        pytest.skip(f"needs root's right to mount (CAP_SYS_ADMIN) a tmpfs of its own on /dev/shm ({err.strip()})")
    try:
        yield PrivateShm(holder.pid)
    finally:
        holder.communicate(timeout=30)  # its end of stdin closed, it ends


LISTING = """
import os
def segments():
    return sorted(n for n in os.listdir("/dev/shm") if n.startswith("vorn_rozude_native-"))
"""


# The segment takes two pages. With none or one free in /dev/shm (a full one, as containers' small ones
# often are), the import and a call work and the process is left unshared, the segment it could not
# reserve removed; with two free, it is shared. A normal exit removes it.
@pytest.mark.parametrize("free_pages, shared", [(0, False), (1, False), (2, True)],
                         ids=["full", "one page short", "room for it"])
def test_a_full_dev_shm_leaves_the_process_unshared(free_pages, shared):
    with limited_group_at(GiB) as procs, private_shm(f"{4 * (free_pages + 1)}k") as shm:
        shm.fill(4096)
        lines = run(procs, LISTING + textwrap.dedent("""
            product = rz.vorn_dense_activations(np.broadcast_to(0.5, (1_000_000, 1)), np.ones(1))
            print(product.shape, len(segments()), os.statvfs("/dev/shm").f_bfree)
            print("alive")
        """), command=shm.command)
        left = shm.segments()
    assert lines == [f"(1000000,) {int(shared)} {free_pages - 2 * shared}"]
    assert left == []


# Workers that alone import the module (a fork Pool, a ProcessPoolExecutor) end by _exit without the
# exit handlers, yet leave nothing in /dev/shm once they have ended; nor does a process that ends
# normally. Every worker saw the one segment while it ran.
POOL_WORK = """
import multiprocessing, os, time
from concurrent.futures import ProcessPoolExecutor
def work(_):
    import numpy as np, vorn_rozude_native as rz
    rz.vorn_dense_activations(np.broadcast_to(0.5, (1_000_000, 1)), np.ones(1))
    time.sleep(0.2)
    return os.getpid(), tuple(segments())
"""
POOLS = {
    "fork Pool": """
        pool = multiprocessing.get_context("fork").Pool(4)
        answers = pool.map(work, range(8), chunksize=1)
        pool.close()
        pool.join()
    """,
    "ProcessPoolExecutor": """
        with ProcessPoolExecutor(4, mp_context=multiprocessing.get_context("fork")) as pool:
            answers = list(pool.map(work, range(8)))
    """,
    "normal exit": "answers = [work(0)]",
}


# Inside a limited group of its own, a child joins one ledger for each limited level above it, and
# the counts below are of one: these cases run where the suite itself is not limited.
ONE_LIMITED_LEVEL = pytest.mark.skipif(machine.cgroup_limit() is not None,
                                       reason="the suite runs inside a limited memory group")


@ONE_LIMITED_LEVEL
@pytest.mark.parametrize("pool", POOLS)
def test_workers_leave_nothing_in_dev_shm(pool):
    with limited_group_at(GiB) as procs, private_shm("1m") as shm:
        lines = run(procs, LISTING + POOL_WORK + textwrap.dedent(POOLS[pool]) + """
print(len({pid for pid, _ in answers}), len({seen for _, seen in answers}), len(answers[0][1]))
print("alive")
""", command=shm.command, imports="")
        left = shm.segments()
    workers = 1 if pool == "normal exit" else 4
    assert lines == [f"{workers} 1 1"]
    assert left == []


# A process killed in its group leaves its segment; the next process of this user to join a ledger
# (here of another group) removes it, and leaves nothing itself when it ends.
@ONE_LIMITED_LEVEL
def test_a_killed_process_segment_is_swept_by_the_next_to_join():
    with limited_group_at(GiB) as first, limited_group_at(GiB) as second, private_shm("1m") as shm:
        script = LISTING + textwrap.dedent("""
            import signal
            rz.vorn_dense_activations(np.broadcast_to(0.5, (1_000_000, 1)), np.ones(1))
            print(" ".join(segments()), flush=True)
        """)
        killed = child(first, script + "os.kill(os.getpid(), signal.SIGKILL)\n", command=shm.command)
        out, err = killed.communicate(timeout=allowed(120))
        skip_unless_joined(out)
        assert killed.returncode == -signal.SIGKILL, err
        left_by_killed = shm.segments()
        lines = run(second, script + "print('alive')\n", command=shm.command)
        left = shm.segments()
    assert len(left_by_killed) == 1 and out.split() == left_by_killed
    seen_by_next = lines[0].split()
    assert len(seen_by_next) == 1 and seen_by_next != left_by_killed
    assert left == []
