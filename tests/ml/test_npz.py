"""NPZ archive reading through the two from_npz entries: every archive numpy.savez and
savez_compressed write loads, and every malformed or hostile one is refused with its exact text
(or the fixed part of it where the detail is ours), as a one-argument OSError."""
import ast
import os
import pathlib
import re
import resource
import tempfile
import zipfile
import zlib

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from .npz_cases import (
    build_zip,
    deflate_bomb,
    fno_arrays,
    mlp_arrays,
    npy_bytes,
    npy_raw,
    save,
    set_flag_bits,
    write_members,
)

CFG = "Configuration error: "
CAP = 10485760


def npz_text(key, detail):
    return f"{CFG}Failed to read {key} from npz: {detail}"


def npy_text(key, detail):
    return npz_text(key, "error reading npy file in npz archive: " + detail)


NOT_FOUND = "zip file error: specified file not found in archive"


def mlp_members(**changes):
    """The nine members as NPY bytes under "<key>.npy", with some replaced (bytes) or removed
    (None)."""
    members = {k + ".npy": npy_bytes(v) for k, v in mlp_arrays().items()}
    for name, data in changes.items():
        if data is None:
            del members[name]
        else:
            members[name] = data
    return members


def with_w1(tmp_path, data):
    return write_members(tmp_path / "w.npz", mlp_members(**{"w1.npy": data}))


def load_error(loader, path):
    with pytest.raises(OSError) as info:
        loader(path)
    error = info.value
    assert type(error) is OSError
    assert len(error.args) == 1 and error.errno is None and error.strerror is None
    assert error.filename is None
    return str(error)


# ---- the file ------------------------------------------------------------------------------------

def padded_archive(tmp_path, size):
    """A valid neural-transport archive of exactly `size` bytes: a stored filler member takes up
    the rest (its headers have a fixed width, so the file grows byte for byte with it)."""
    path = tmp_path / f"padded{size}.npz"
    members = mlp_members()
    write_members(path, {**members, "pad": b""})
    filler = size - os.path.getsize(path)
    write_members(path, {**members, "pad": bytes(filler)})
    assert os.path.getsize(path) == size
    return str(path)


def test_cap_is_inclusive_and_comes_before_the_open(rz, tmp_path):
    assert rz.PyNeuralTransport.from_npz(padded_archive(tmp_path, CAP)).is_neural()
    over = padded_archive(tmp_path, CAP + 1)
    text = f"{CFG}NPZ archive exceeds 10485760 byte limit: {over}"
    assert load_error(rz.PyNeuralTransport.from_npz, over) == text
    # Judged on the size alone: an unreadable file over the cap is never opened.
    os.chmod(over, 0)
    assert load_error(rz.PyFnoController.from_npz, over) == text


@pytest.mark.parametrize("make, text", [
    (lambda d: os.path.join(d, "missing.npz"), "IO error: No such file or directory (os error 2)"),
    (lambda d: os.path.join(d, "missing", "w.npz"),
     "IO error: No such file or directory (os error 2)"),
    (lambda d: os.path.join(d, "w\0.npz"), "IO error: file name contained an unexpected NUL byte"),
], ids=["missing", "missing-folder", "nul"])
def test_metadata_failures_are_io_errors(rz, tmp_path, make, text):
    for loader in (rz.PyNeuralTransport.from_npz, rz.PyFnoController.from_npz):
        assert load_error(loader, make(str(tmp_path))) == text


@pytest.mark.skipif(os.geteuid() == 0, reason="needs a user without root: root reads a file whatever its mode")
def test_unreadable_file_fails_at_the_open(rz, tmp_path):
    path = save(tmp_path / "w.npz", mlp_arrays())
    os.chmod(path, 0)
    assert (load_error(rz.PyNeuralTransport.from_npz, path)
            == "IO error: Permission denied (os error 13)")


OPEN_NT = "Failed to open npz '{}': zip file error: "
OPEN_FNO = "Failed to open FNO weight archive '{}': zip file error: "


@pytest.mark.parametrize("content", [b"", b"not a zip archive\n", b"PK\x05\x06" + bytes(10)],
                         ids=["empty", "text", "short-end-record"])
def test_not_an_archive(rz, tmp_path, content):
    path = tmp_path / "w.npz"
    path.write_bytes(content)
    for loader, form in ((rz.PyNeuralTransport.from_npz, OPEN_NT),
                         (rz.PyFnoController.from_npz, OPEN_FNO)):
        text = load_error(loader, str(path))
        assert text.startswith(CFG + form.format(path) + "invalid Zip archive: ")


def test_pipes_directories_and_devices_are_refused_at_once(rz, tmp_path):
    # A pipe without writer would block an ordinary open for ever.
    fifo = tmp_path / "idle.fifo"
    os.mkfifo(fifo)
    for path in (str(fifo), str(tmp_path), "/dev/zero"):
        assert (load_error(rz.PyNeuralTransport.from_npz, path)
                == CFG + OPEN_NT.format(path) + "invalid Zip archive: not a regular file")


def test_truncated_archives(rz, tmp_path):
    data = pathlib.Path(save(tmp_path / "w.npz", mlp_arrays())).read_bytes()
    for keep in (len(data) - 1, len(data) // 2, 21):
        path = tmp_path / f"cut{keep}.npz"
        path.write_bytes(data[:keep])
        assert load_error(rz.PyNeuralTransport.from_npz, str(path)).startswith(
            CFG + OPEN_NT.format(path) + "invalid Zip archive: ")


# ---- members ----------------------------------------------------------------------------------

HEADER = "{{'descr': '<f8', 'fortran_order': False, 'shape': {}, }}"
F4 = npy_bytes(np.ones((10, 64), np.float32))


@pytest.mark.parametrize("members, text", [
    (mlp_members(**{"b3.npy": None}), npz_text("b3", NOT_FOUND)),
    (mlp_members(**{"w1.npy": None, "W1.npy": npy_bytes(np.ones((10, 64)))}),
     npz_text("w1", NOT_FOUND)),
    (mlp_members(**{"w1.npy": F4}), npy_text("w1", "incorrect descriptor ('<f4') for this type")),
    (mlp_members(**{"w1.npy": npy_bytes(np.ones((10, 64), np.int64))}),
     npy_text("w1", "incorrect descriptor ('<i8') for this type")),
    (mlp_members(**{"w1.npy": npy_bytes(np.ones((10, 64), complex))}),
     npy_text("w1", "incorrect descriptor ('<c16') for this type")),
    (mlp_members(**{"w1.npy": npy_bytes(np.ones((10, 64), bool))}),
     npy_text("w1", "incorrect descriptor ('|b1') for this type")),
    (mlp_members(**{"w1.npy": npy_bytes(np.zeros(2, [("a", "<f8")]))}),
     npy_text("w1", "incorrect descriptor ([('a', '<f8')]) for this type")),
    (mlp_members(**{"b1.npy": npy_bytes(np.arange(8.0)) + b"\0" * 8}),
     npy_text("b1", "file had 8 extra bytes before EOF")),
    (mlp_members(**{"b1.npy": npy_bytes(np.arange(64.0))[:-1]}),
     npy_text("b1", "reached EOF before reading all data")),
    # A header that declares far more than the member holds: no storage for the declared count.
    (mlp_members(**{"b1.npy": npy_raw(HEADER.format("(9999999999999,)"), bytes(64))}),
     npy_text("b1", "reached EOF before reading all data")),
    (mlp_members(**{"w1.npy": npy_raw(HEADER.format("(4294967296, 4294967296)"))}),
     npy_text("w1", "overflow computing length from shape")),
    (mlp_members(**{"b1.npy": npy_raw(HEADER.format("(64,)") + "}", bytes(512))}),
     npy_text("b1", "error parsing header: ")),
    (mlp_members(**{"b1.npy": npy_raw(HEADER.replace("descr", "descx").format("(64,)"),
                                      bytes(512))}),
     npy_text("b1", "error parsing header: ")),
    (mlp_members(**{"b1.npy": b"\x93NUMPY\x04\x00" + npy_bytes(np.zeros(64))[8:]}),
     npy_text("b1", "error parsing header: ")),
    # Header bytes beyond ASCII cannot break the message: it is a str.
    (mlp_members(**{"b1.npy": npy_bytes(np.zeros(64)).replace(b"'<f8'", b"'<\x83\xff'")}),
     npy_text("b1", r"incorrect descriptor ('<\x83\xff') for this type")),
], ids=["missing", "case-sensitive", "float32", "int64", "complex", "bool", "structured",
        "trailing", "short", "huge-declared", "overflow", "bad-header", "unknown-key",
        "version-4", "non-ascii"])
def test_member_failures(rz, tmp_path, members, text):
    path = write_members(tmp_path / "w.npz", members)
    got = load_error(rz.PyNeuralTransport.from_npz, path)
    assert got == text if not text.endswith(": ") else got.startswith(text)


@pytest.mark.parametrize("key, array, wanted", [
    ("w2", np.ones(2048), 2), ("b1", np.ones((64, 1)), 1), ("b1", np.float64(1.0), 1),
    ("w1", np.ones((10, 64, 1)), 2),
], ids=["1-as-2", "2-as-1", "0-d", "3-as-2"])
def test_wrong_dimensionality_states_both_counts(rz, tmp_path, key, array, wanted):
    path = write_members(tmp_path / "w.npz", mlp_members(**{key + ".npy": npy_bytes(array)}))
    got = load_error(rz.PyNeuralTransport.from_npz, path)
    prefix = npy_text(key, "")
    assert got.startswith(prefix)
    counts = [int(n) for n in re.findall(r"\d+", got[len(prefix):])]
    assert sorted(counts) == sorted([np.ndim(array), wanted])


def test_unsupported_members(rz, tmp_path):
    members = mlp_members()
    path = str(tmp_path / "w.npz")
    with zipfile.ZipFile(path, "w") as z:
        for name, data in members.items():
            z.writestr(name, data, zipfile.ZIP_BZIP2 if name == "w2.npy" else zipfile.ZIP_STORED)
    assert load_error(rz.PyNeuralTransport.from_npz, path).startswith(
        npz_text("w2", "zip file error: unsupported Zip archive: "))
    encrypted = tmp_path / "e.npz"
    plain = pathlib.Path(save(tmp_path / "p.npz", mlp_arrays())).read_bytes()
    encrypted.write_bytes(set_flag_bits(plain, "b1.npy", 0x1))
    assert load_error(rz.PyNeuralTransport.from_npz, str(encrypted)).startswith(
        npz_text("b1", "zip file error: unsupported Zip archive: "))


def test_damaged_member_data(rz, tmp_path):
    good = npy_bytes(np.arange(64.0))
    members = [(k + ".npy", npy_bytes(v), {}) for k, v in mlp_arrays().items() if k != "b1"]
    cases = [
        ({"crc": zlib.crc32(good) ^ 1}, good, npy_text("b1", "I/O error: ")),
        ({"method": 8, "data": good}, raw_deflate(good)[:-3], npy_text("b1", "I/O error: ")),
        ({"method": 8, "data": good, "size": len(good) - 8}, raw_deflate(good),
         npz_text("b1", "zip file error: invalid Zip archive: ")),
    ]
    for opt, body, text in cases:
        path = tmp_path / "d.npz"
        path.write_bytes(build_zip(members + [("b1.npy", body, opt)]))
        assert load_error(rz.PyNeuralTransport.from_npz, str(path)).startswith(text)


def raw_deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def test_deflate_bomb_is_refused_without_inflating(rz, tmp_path):
    # About 2 MiB of deflate that honestly holds an array of 2 GiB of zeros.
    body, size, crc = deflate_bomb(2 << 30)
    members = [(k + ".npy", npy_bytes(v), {}) for k, v in mlp_arrays().items() if k != "w1"]
    path = tmp_path / "bomb.npz"
    path.write_bytes(build_zip([("w1.npy", body, {"method": 8, "size": size, "crc": crc})]
                               + members))
    assert os.path.getsize(path) < CAP
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert load_error(rz.PyNeuralTransport.from_npz, str(path)).startswith(
        npz_text("w1", "zip file error: invalid Zip archive: "))
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 64 * 1024


def test_a_member_read_twice_counts_once_against_the_decoded_cap(rz, tmp_path):
    """The lookup reads a failing member layer0_wr.npy a second time (as the bare key's ".npy"
    fallback). That reading must meet the member's own failure, not a cap of 1 GiB on the bytes
    that members decode to, spent by the first reading: a truncated (1, 9000, 9000) member whose
    data ends after 616 MiB used to report the cap instead of "reached EOF before reading all data".
    The same ordering shows with far less memory in a member of one element followed by 600 MiB of
    deflated zeros, which are counted as they arrive rather than kept."""
    one = npy_raw(HEADER.format("(1, 1, 1)"), bytes(8))
    body, size, crc = deflate_bomb(600 << 20, head=one)
    members = [(k + ".npy", npy_bytes(v), {}) for k, v in fno_arrays().items()
               if k != "layer0_wr"]
    path = tmp_path / "trailing.npz"
    path.write_bytes(build_zip(members + [("layer0_wr.npy", body,
                                            {"method": 8, "size": size, "crc": crc})]))
    assert load_error(rz.PyFnoController.from_npz, str(path)) == (
        CFG + "Failed to read key 'layer0_wr' from NPZ: error reading npy file in npz archive: "
        f"file had {600 << 20} extra bytes before EOF")


# ---- header literals ------------------------------------------------------------------------------
#
# A refused descriptor and an unexpected key are shown as Python writes them (their repr, the
# oracle here), by at most 256 bytes: a longer form is cut after its last whole character or escape
# that fits and followed by "...".

SHOWN = 256


def shown(form):
    """`form` (a repr) as a message shows it."""
    if len(form) <= SHOWN:
        return form
    end = at = 0
    quote = None
    while at < len(form):
        c, width = form[at], 1
        if quote and c == "\\":
            width = 4 if form[at + 1] == "x" else 2
        elif not quote and c in "'\"":
            quote = c
        elif c == quote:
            quote = None
        if at + width > SHOWN:
            break
        at += width
        end = at
    return form[:end] + "..."


def quoted(text, quote):
    """A Python string literal of `text` in the given quotes, with the escapes a header may use."""
    for raw, written in (("\\", "\\\\"), (quote, "\\" + quote), ("\n", "\\n"), ("\r", "\\r"),
                         ("\t", "\\t")):
        text = text.replace(raw, written)
    return quote + text + quote


# (value, source) pairs: the source written as a header may hold it (either quotes, signs, spaces,
# trailing commas, a value in parentheses), the value as Python reads it.
strings = st.builds(lambda t, q: (t, quoted(t, q)),
                    st.text(st.characters(min_codepoint=1, max_codepoint=127, exclude_characters="\0"),
                            max_size=300), st.sampled_from("'\""))
integers = st.builds(lambda n, sign, space: (n, ("-" + space + str(-n)) if n < 0 else sign + str(n)),
                     st.integers(-10**30, 10**30), st.sampled_from(["", "+"]), st.sampled_from(["", " "]))
atoms = strings | integers | st.sampled_from([(True, "True"), (False, "False"), (None, "None")])


def joined(sources, comma):
    return (", " if comma else ",").join(sources)


def containers(children):
    pairs = st.lists(children, max_size=6)
    return (
        st.builds(lambda items, c, t: ([v for v, _ in items],
                                       "[" + joined([s for _, s in items], c) + ("," if t and items else "") + "]"),
                  pairs, st.booleans(), st.booleans())
        | st.builds(lambda items, c: (tuple(v for v, _ in items),
                                      "(" + joined([s for _, s in items], c) + ("," if len(items) == 1 else "") + ")"),
                    pairs, st.booleans())
        | st.builds(lambda item: (item[0], "( " + item[1] + " )"), children)
        | st.builds(lambda items: ({k: v for (k, _), (v, _) in items},
                                   "{" + ", ".join(f"{ks}: {vs}" for (_, ks), (_, vs) in items) + "}"),
                    st.lists(st.tuples(strings, children), max_size=4, unique_by=lambda kv: kv[0][0]))
    )


literals = st.recursive(atoms, containers, max_leaves=24)


@pytest.fixture(scope="module")
def header_archive():
    """Writes an archive whose b1 member has the given header (w1, read first, is sound) and
    returns its path; the load fails at b1."""
    w1 = npy_bytes(np.ones((10, 64)))
    with tempfile.TemporaryDirectory() as name:
        path = pathlib.Path(name) / "w.npz"
        yield lambda header: write_members(path, {"w1.npy": w1, "b1.npy": npy_raw(header, bytes(512))})


@settings(max_examples=100, deadline=None, derandomize=True, database=None,
          suppress_health_check=list(HealthCheck))
@given(literal=literals)
def test_literals_shown_as_python_writes_them(rz, header_archive, literal):
    value, source = literal
    assume(source.count("(") + source.count("[") + source.count("{") < 28)
    assert ast.literal_eval(source) == value
    form = shown(repr(value))
    if value not in ("<f8", ">f8"):
        path = header_archive("{'descr': " + source + ", 'fortran_order': False, 'shape': (64,)}")
        assert load_error(rz.PyNeuralTransport.from_npz, path) == npy_text(
            "b1", f"incorrect descriptor ({form}) for this type")
    if isinstance(value, str | int) and value not in ("descr", "fortran_order", "shape"):
        path = header_archive("{'descr': '<f8', 'fortran_order': False, 'shape': (64,), " + source + ": 1}")
        assert load_error(rz.PyNeuralTransport.from_npz, path) == npy_text(
            "b1", f"error parsing header: unexpected key {form}")


# ---- lookup and scalars ----------------------------------------------------------------------

def test_lookup_prefers_key_npy_and_falls_back_to_the_bare_key(rz, tmp_path):
    d = mlp_arrays()
    x = np.linspace(-1.0, 2.0, 10)
    reference = rz.PyNeuralTransport.from_npz(save(tmp_path / "ref.npz", d)).predict(x)
    # w1.npy refused (float32), w1 read; the failure of w1.npy is never shown.
    members = mlp_members(**{"w1.npy": F4, "w1": npy_bytes(d["w1"])})
    got = rz.PyNeuralTransport.from_npz(write_members(tmp_path / "a.npz", members)).predict(x)
    assert np.array_equal(got, reference)
    # key.npy.npy stands in for a missing key.npy, ahead of a bare key.
    members = mlp_members(**{"w1.npy": None, "w1.npy.npy": npy_bytes(d["w1"]),
                             "w1": npy_bytes(-d["w1"])})
    got = rz.PyNeuralTransport.from_npz(write_members(tmp_path / "b.npz", members)).predict(x)
    assert np.array_equal(got, reference)


def fno_with_width(tmp_path, member):
    """An operator archive whose width member is `member` and whose lift and projection arrays
    are empty: a width of 0 loads, any other is named by the lift check."""
    d = {k + ".npy": npy_bytes(v) for k, v in fno_arrays(n_layers=0).items()}
    for key in ("lift_w", "lift_b", "project_w"):
        d[key + ".npy"] = npy_bytes(np.zeros(0))
    d["width.npy"] = member
    return write_members(tmp_path / "fno.npz", d)


@pytest.mark.parametrize("array, value", [
    (np.array([5, 7]), 5), (np.array([-3]), 0), (np.array([0]), 0),
    (np.array([12], np.int32), 12), (np.array([12], ">i4"), 12), (np.array([12], ">i8"), 12),
    (np.array([12.9]), 12), (np.array([-0.5]), 0), (np.array([np.nan]), 0),
    (np.array([1e30]), 2**64 - 1), (np.array([np.inf]), 2**64 - 1), (np.array([12.0], ">f8"), 12),
    (np.array([18446744073709549568.0]), 18446744073709549568),
    (np.array([12], np.uint64), None), (np.array([], np.int64), None), (np.array(12), None),
    (np.array([12], np.int16), None), (np.array([12.0], np.float32), None),
    (np.array([[12]]), None),
], ids=lambda v: repr(v) if not isinstance(v, np.ndarray) else f"{v.dtype.str}{list(v.shape)}")
def test_scalar_rule(rz, tmp_path, array, value):
    path = fno_with_width(tmp_path, npy_bytes(array))
    if value == 0:
        rz.PyFnoController.from_npz(path)
    elif value is None:
        assert (load_error(rz.PyFnoController.from_npz, path)
                == CFG + "Failed to read scalar key 'width' from NPZ")
    else:
        assert (load_error(rz.PyFnoController.from_npz, path)
                == f"{CFG}Invalid lift shapes lift_w=0, lift_b=0, width={value}")


def test_zero_dimensional_modes(rz, tmp_path):
    d = fno_arrays()
    d["modes"] = np.int64(12)
    path = save(tmp_path / "f.npz", d)
    assert (load_error(rz.PyFnoController.from_npz, path)
            == CFG + "Failed to read scalar key 'modes' from NPZ")


def test_any_member_order_and_other_members(rz, tmp_path):
    members = mlp_members()
    shuffled = dict(reversed(list(members.items())))
    shuffled["notes.txt"] = b"not an array"
    x = np.linspace(0.0, 1.0, 10)
    a = rz.PyNeuralTransport.from_npz(write_members(tmp_path / "a.npz", members)).predict(x)
    b = rz.PyNeuralTransport.from_npz(write_members(tmp_path / "b.npz", shuffled)).predict(x)
    assert np.array_equal(a, b)


def test_files_stay_closed(rz, tmp_path):
    good = save(tmp_path / "good.npz", mlp_arrays())
    bad = write_members(tmp_path / "bad.npz", mlp_members(**{"b3.npy": None}))
    fds = len(os.listdir("/proc/self/fd"))
    for _ in range(50):
        rz.PyNeuralTransport.from_npz(good)
        with pytest.raises(OSError):
            rz.PyNeuralTransport.from_npz(bad)
    assert len(os.listdir("/proc/self/fd")) == fds
