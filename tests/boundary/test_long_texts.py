"""Texts of any length given to every entry that takes a str: each is read where it lies, answered with
the entry's documented exception, and quoted in a message only up to a bound (256 bytes, then "...";
a path up to PATH_MAX, the longest that can be opened). Inside a memory group a str of 300 MB is
answered the same way and the process goes on: nothing copies it."""
import pytest

from memory_group import group_fixture, run_in_group

from .support import SMALL_REACTOR

QUOTED = 256
TOO_LONG = "IO error: File name too long (os error 36)"
NUL = "IO error: file name contained an unexpected NUL byte"


def mode_text(quoted):
    return f"Unknown jacobian_mode '{quoted}'. Use 'analytical' or 'finite_difference'."


def method_text(quoted):
    return f"Unknown solver method '{quoted}'. Use 'sor' or 'multigrid'."


@pytest.fixture(scope="module")
def kernel(rz, tmp_path_factory):
    path = tmp_path_factory.mktemp("texts") / "reactor.json"
    path.write_text(SMALL_REACTOR)
    return rz.PyRozudeKernel(str(path))


# entry, parameter, exception class, and the message for a given text (None: it quotes nothing).
ENTRIES = [
    ("PyRozudeKernel", "config_path", OSError, None),
    ("PyNeuralTransport.from_npz", "path", OSError, None),
    ("PyFnoController.from_npz", "path", OSError, None),
    ("PyInverseSolver.reconstruct", "jacobian_mode", ValueError, mode_text),
    ("PyRozudeKernel.set_solver_method", "method", ValueError, method_text),
]


def call_entry(rz, kernel, name, text):
    return {
        "PyRozudeKernel": lambda: rz.PyRozudeKernel(text),
        "PyNeuralTransport.from_npz": lambda: rz.PyNeuralTransport.from_npz(text),
        "PyFnoController.from_npz": lambda: rz.PyFnoController.from_npz(path=text),
        "PyInverseSolver.reconstruct": lambda: rz.PyInverseSolver().reconstruct(
            [0.1, 0.5, 0.9], [1.0, 1.0, 1.0], jacobian_mode=text),
        "PyRozudeKernel.set_solver_method": lambda: kernel.set_solver_method(text),
    }[name]()


# 32 MiB of ASCII; 8 Mi characters "é" (two bytes each in UTF-8), whose quote ends at a whole one.
LONG_ASCII = "Sor" + "x" * (32 * 2**20)
LONG_LATIN = "\u00e9" * (8 * 2**20)


@pytest.mark.parametrize("name, param, exc_type, message", ENTRIES, ids=[e[0] for e in ENTRIES])
@pytest.mark.parametrize("text, quoted", [
    (LONG_ASCII, LONG_ASCII[:QUOTED] + "..."),
    (LONG_LATIN, "\u00e9" * (QUOTED // 2) + "..."),
], ids=["ascii", "non-ascii"])
def test_long_text_gets_the_entrys_error_with_a_bounded_quote(rz, kernel, name, param, exc_type,
                                                               message, text, quoted):
    with pytest.raises(exc_type) as info:
        call_entry(rz, kernel, name, text)
    assert type(info.value) is exc_type and not hasattr(info.value, "__notes__")
    assert str(info.value) == (message(quoted) if message else TOO_LONG)
    assert kernel.solver_method() == "sor"


@pytest.mark.parametrize("name, param, exc_type, message", ENTRIES, ids=[e[0] for e in ENTRIES])
def test_long_text_keeps_nul_and_surrogate_answers(rz, kernel, name, param, exc_type, message):
    # A NUL at the end of a long path is still found; the quote of a mode shows the NUL-free prefix.
    with pytest.raises(exc_type) as info:
        call_entry(rz, kernel, name, LONG_ASCII + "\0")
    assert str(info.value) == (message(LONG_ASCII[:QUOTED] + "...") if message else NUL)
    # A lone surrogate anywhere is the conversion's encoding error, noted with the parameter.
    with pytest.raises(UnicodeEncodeError) as info:
        call_entry(rz, kernel, name, LONG_ASCII + "\ud800")
    assert info.value.start == len(LONG_ASCII) and info.value.reason == "surrogates not allowed"
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("text", ["x" * QUOTED, "\u00e9" * (QUOTED // 2), "\u20ac" * 85 + "x"],
                         ids=["ascii", "two-byte", "three-byte"])
def test_text_up_to_the_bound_is_quoted_whole(rz, kernel, text):
    # Up to 256 bytes of UTF-8 the quote is the text itself; one more character (here three bytes)
    # cuts it at the last whole character within the bound.
    assert len(text.encode()) == QUOTED
    with pytest.raises(ValueError) as info:
        kernel.set_solver_method(text)
    assert str(info.value) == method_text(text)
    with pytest.raises(ValueError) as info:
        kernel.set_solver_method("\u20ac" + text)
    cut = ("\u20ac" + text).encode()[:QUOTED].decode(errors="ignore")
    assert str(info.value) == method_text(cut + "...")


def test_case_insensitive_names_are_matched_in_place(rz, kernel):
    kernel.set_solver_method("PICARD_Multigrid")
    assert kernel.solver_method() == "multigrid"
    kernel.set_solver_method("SoR")
    result = rz.PyInverseSolver().reconstruct([0.1, 0.5, 0.9], [1.0, 1.0, 1.0],
                                              jacobian_mode="Finite-Difference")
    assert result.iterations >= 1
    for near in ["sor\0", "sor ", "s\u00d6r", "multigrid" + "x" * 100]:
        with pytest.raises(ValueError, match="Unknown solver method"):
            kernel.set_solver_method(near)
    assert kernel.solver_method() == "sor"


# ---- inside a memory group --------------------------------------------------------------------

GROUP_LIMIT = 2**30

# 300 MB of ASCII to every entry, each answered with its error, then 300 M characters "é", whose
# UTF-8 form (made by the interpreter on first use: a 600 MB copy beside a 600 MB buffer) cannot be
# held and is refused before it is made.
GROUP_SCRIPT = """
import vorn_rozude_native as rz
kernel = rz.PyRozudeKernel(config_path)
text = "x" * 300_000_000
calls = [
    lambda: rz.PyRozudeKernel(text),
    lambda: rz.PyNeuralTransport.from_npz(text),
    lambda: rz.PyFnoController.from_npz(text),
    lambda: rz.PyInverseSolver().reconstruct([0.1, 0.5, 0.9], [1.0, 1.0, 1.0], jacobian_mode=text),
    lambda: kernel.set_solver_method(text),
    lambda: kernel.set_solver_method(text + "\\0"),
]
for call in calls:
    try:
        call()
    except Exception as error:
        print(type(error).__name__, len(str(error)), str(error)[:30], flush=True)
del text, calls
text = "\\u00e9" * 300_000_000
try:
    kernel.set_solver_method(text)
except MemoryError as error:
    print("MemoryError", error, flush=True)
del text
kernel.set_solver_method("mg")
print(kernel.solver_method(), flush=True)
"""


# The cgroup.procs file of a group limited to 1 GiB.
gib_group = group_fixture(GROUP_LIMIT)


def test_300_mb_text_in_a_1_gib_group(gib_group, tmp_path):
    config = tmp_path / "reactor.json"
    config.write_text(SMALL_REACTOR)
    script = f"config_path = {str(config)!r}\n" + GROUP_SCRIPT
    status, out, err = run_in_group(gib_group, script, timeout=60)
    assert status == 0, f"the child ended with status {status} (137: killed)\n{err}"
    mode = mode_text("x" * QUOTED + "...")
    method = method_text("x" * QUOTED + "...")
    assert out.splitlines() == [
        *[f"OSError {len(TOO_LONG)} {TOO_LONG[:30]}"] * 3,
        f"ValueError {len(mode)} {mode[:30]}",
        *[f"ValueError {len(method)} {method[:30]}"] * 2,
        "MemoryError a text of 300000000 characters cannot be held in memory",
        "multigrid",
    ], err
