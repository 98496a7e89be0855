"""Sizes of the learned surrogates that a 2 GiB memory group cannot hold, refused with MemoryError
before anything is allocated; the child goes on and the model still answers (tests/memory_group.py).
A forward pass of the neural operator is charged whole before its first array; an archive's member
as it grows and the row-major copy of a Fortran-ordered member beside it. In a 1 GiB group, the FFT
plans of many field shapes in a row: the plans kept are bounded, so they no longer fill the memory
that later passes need."""
import re
import struct
import zipfile

import pytest

from memory_group import (  # noqa: F401 (fixtures)
    SizedCase,
    case_id,
    group_fixture,
    limited_group,
    run_in_group,
)

# A 1 x n field read in place through a broadcast view: the caller holds a single value.
FIELD = "np.broadcast_to(np.ones(1), {shape})"

# Writes an operator archive of one channel and 17 modes (more than the pruned sums take, so its
# layer runs full transforms) to a folder removed when the child ends.
FULL_TRANSFORMS = """
import os, tempfile
folder = tempfile.TemporaryDirectory()
fno = os.path.join(folder.name, "fno.npz")
modes = 17
np.savez(fno, modes=np.array([modes]), width=np.array([1]), n_layers=np.array([1]),
         lift_w=np.ones(1), lift_b=np.zeros(1), project_w=np.ones(1), project_b=np.zeros(1),
         layer0_wr=np.ones((1, modes, modes)), layer0_wi=np.zeros((1, modes, modes)),
         layer0_skip_w=np.eye(1), layer0_skip_b=np.zeros(1))
model = rz.PyFnoController.from_npz(fno)
"""

# archive(rows) writes a neural-transport archive whose w1 is a Fortran-ordered (rows, 64) member,
# the other weights as the network has them, in a folder removed when the child ends; its zeros are
# deflated as they are written, so that a member of a gigabyte takes a megabyte and no memory here.
FORTRAN_ARCHIVE = """
import os, tempfile, zipfile
folder = tempfile.TemporaryDirectory()

def npy(shape, fortran=False):
    text = "{'descr': '<f8', 'fortran_order': %s, 'shape': %r, }" % (fortran, tuple(shape))
    text += " " * (-(len(text) + 11) % 64) + "\\n"
    return b"\\x93NUMPY\\x01\\x00" + len(text).to_bytes(2, "little") + text.encode()

def archive(rows):
    path = os.path.join(folder.name, f"{rows}.npz")
    shapes = {"b1": (64,), "w2": (64, 32), "b2": (32,), "w3": (32, 3), "b3": (3,),
              "input_mean": (10,), "input_std": (10,), "output_scale": (3,)}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("w1.npy", "w", force_zip64=True) as member:
            member.write(npy((rows, 64), fortran=True))
            zeros = bytes(2**20)
            for left in range(rows * 64 * 8, 0, -len(zeros)):
                member.write(zeros[:left])
        for key, shape in shapes.items():
            z.writestr(key + ".npy", npy(shape) + np.ones(shape).tobytes())
    return path
"""

SMALL_GROUP = 2**30
small_group = group_fixture(SMALL_GROUP)

# An operator of one channel and no mode, whose layer takes one inverse transform of the field's
# shape; `primes(n)` eight primes from n on, awkward lengths whose plans (Rader's algorithm) take
# about 68 bytes per point; 70 % of the group held.
AWKWARD_LENGTHS = FULL_TRANSFORMS.replace("modes = 17", "modes = 0") + """
def primes(n):
    found = []
    while len(found) < 8:
        if all(n % d for d in range(2, int(n**0.5) + 1)):
            found.append(n)
        n += 1
    return found
ballast = hold(0.7)
"""

CASES = [
    # Hidden state and spectral part (32 channels) with the pruned sums' twiddle factors: 1.6 GB
    # counted before, 2.3 GB taken.
    SizedCase("operator pruned sums", f"model.predict({FIELD.format(shape='(1, {n})')})",
              refused=3 * 10**6, fits=1000,
              text="the hidden state of a 1 x 3000000 field with 32 channels cannot be held in memory",
              setup="model = rz.PyFnoController()",
              then="assert model.predict(np.ones((4, 4))).shape == (4, 4)"),
    # One channel padded to eight, and a channel's full transforms beside it: 1.6 GB counted before,
    # 2.4 GB taken.
    SizedCase("operator full transforms",
              f"model.predict_and_suppress({FIELD.format(shape='(3000, {n})')})",
              refused=3700, fits=10,
              text="the hidden state of a 3000 x 3700 field with 1 channels cannot be held in memory",
              setup=FULL_TRANSFORMS,
              then="assert model.predict(np.ones((4, 4))).shape == (4, 4)"),
    # A member of a gigabyte, then its row-major copy beside it.
    SizedCase("Fortran-ordered archive member", "rz.PyNeuralTransport.from_npz(archive({n}))",
              refused=2**21 - 2**11, fits=10,
              text="an NPZ member of 134086656 values cannot be held in memory",
              setup=FORTRAN_ARCHIVE,
              then="assert rz.PyNeuralTransport.from_npz(archive(10)).is_neural()"),
]


# In a 1 GiB group.
SMALL_GROUP_CASES = [
    # The FFT plan of every length stayed for the process, eight of 20 MB beside passes of 100 MB,
    # until a pass that fits alone was refused; now the plans kept are bounded in bytes, and a plan
    # that cannot be held beside the pass is refused before FFTW is asked.
    SizedCase("operator FFT plans of awkward lengths",
              "[model.predict(np.zeros((1, m))) for m in primes({n})]", refused=700_000, fits=300_000,
              text=re.compile(r"an FFT plan of length 700001 \(\d+ bytes\) cannot be held in memory"),
              setup=AWKWARD_LENGTHS, limit=SMALL_GROUP,
              then="assert model.predict(np.ones((4, 4))).shape == (4, 4)"),
]


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_size_beyond_group_limit_is_refused_and_process_lives(case, limited_group):  # noqa: F811
    case.check(limited_group)


@pytest.mark.parametrize("case", SMALL_GROUP_CASES, ids=case_id)
def test_size_beyond_small_group_limit_is_refused_and_process_lives(case, small_group):
    case.check(small_group)


def header_archive(path, header):
    """A deflated archive whose w1 member is a version 2.0 NPY header alone."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("w1.npy", b"\x93NUMPY\x02\x00" + struct.pack("<I", len(header)) + header)
    return str(path)


def test_archive_headers_are_answered_within_the_group(limited_group, tmp_path):  # noqa: F811
    """Headers that the reader never holds: a descriptor of 20 million items (39 KB of archive; its
    tree once took more than the group and the child was killed) and 20 MB of bytes beyond ASCII in
    a string (once quoted whole, a message of 80 MB). Both are answered with a short text."""
    tail = b"'fortran_order': False, 'shape': (1,)}\n"
    items = header_archive(tmp_path / "items.npz", b"{'descr': [" + b"0," * 20_000_000 + b"0], " + tail)
    bad = header_archive(tmp_path / "bytes.npz", b"{'descr': '<" + b"\x83" * 20_000_000 + b"', " + tail)
    script = f"""
import vorn_rozude_native as rz
for path in ({items!r}, {bad!r}):
    try:
        rz.PyNeuralTransport.from_npz(path)
    except OSError as error:
        print(error, flush=True)
print("alive", flush=True)
"""
    status, out, err = run_in_group(limited_group, script)
    assert status == 0, f"the child ended with status {status} (137: killed)\n{err}"
    pre = "Configuration error: Failed to read w1 from npz: error reading npy file in npz archive: "
    assert out.splitlines() == [
        pre + "incorrect descriptor (" + ("[0" + ", 0" * 100)[:256] + "...) for this type",
        pre + "incorrect descriptor ('<" + "\\x83" * 63 + "...) for this type",
        "alive",
    ]
