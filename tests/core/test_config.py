"""Reading of the reactor configuration file through the PyRozudeKernel constructor: file
layer, record forms and defaults, and the exact messages with their positions."""
import json
import os
import pathlib

import pytest

from .conftest import MINIMAL, TABLE

LIMIT = 10_485_760


def replaced(text, old, new):
    assert old in text
    return text.replace(old, new, 1)


def broken_files():
    """The table of broken configurations and their exact messages, shared with the native test
    of the reader (its `about` entry describes a case)."""
    cases = []
    for case in json.loads(TABLE.read_text("utf-8"))["cases"]:
        text = case.get("text", MINIMAL)
        if "replace" in case:
            text = replaced(text, *case["replace"])
        if "repeat" in case:
            piece, times = case["repeat"]
            text += piece * times
        cases.append(pytest.param(text, case["error"], id=case["case"]))
    return cases


@pytest.mark.parametrize(("text", "expected"), broken_files())
def test_broken_file_message(rz, write_config, text, expected):
    path = write_config(text)
    with pytest.raises(OSError) as info:
        rz.PyRozudeKernel(path)
    assert info.type is OSError
    assert info.value.args == (expected,)
    assert info.value.errno is None and info.value.strerror is None


def test_file_layer_errors(rz, tmp_path, write_config):
    with pytest.raises(OSError) as info:
        rz.PyRozudeKernel(str(tmp_path / "missing.json"))
    assert info.value.args == ("IO error: No such file or directory (os error 2)",)
    assert info.value.errno is None

    with pytest.raises(OSError, match=r"^IO error: Is a directory \(os error 21\)$"):
        rz.PyRozudeKernel(str(tmp_path))

    with pytest.raises(OSError) as info:
        rz.PyRozudeKernel(write_config(MINIMAL.encode().replace(b'"t"', b'"\xe9"')))
    assert info.value.args == ("IO error: stream did not contain valid UTF-8",)

    # A NUL byte would otherwise silently shorten the path to an existing file.
    with pytest.raises(OSError) as info:
        rz.PyRozudeKernel(write_config(MINIMAL) + "\0.ignored")
    assert info.value.args == ("IO error: file name contained an unexpected NUL byte",)


def test_size_limit(rz, write_config):
    at_limit = write_config(MINIMAL + " " * (LIMIT - len(MINIMAL)))
    assert os.path.getsize(at_limit) == LIMIT
    assert rz.PyRozudeKernel(at_limit).grid_shape() == (5, 7)

    over = write_config(MINIMAL + " " * (LIMIT + 1 - len(MINIMAL)))
    with pytest.raises(OSError) as info:
        rz.PyRozudeKernel(over)
    assert info.value.args == (
        f"Configuration error: configuration file exceeds 10485760 byte limit: {over}",)

    # The path appears exactly as passed, relative or not.
    relative = os.path.relpath(over)
    with pytest.raises(OSError, match=f"byte limit: {relative}$"):
        rz.PyRozudeKernel(relative)


@pytest.mark.skipif(not os.path.exists("/dev/zero"), reason="no /dev/zero")
def test_endless_device_is_cut_at_the_limit(rz):
    with pytest.raises(OSError) as info:
        rz.PyRozudeKernel("/dev/zero")
    assert info.value.args == (
        "Configuration error: configuration file exceeds 10485760 byte limit: /dev/zero",)


def test_fifo_without_writer_does_not_block(rz, tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    with pytest.raises(OSError) as info:
        rz.PyRozudeKernel(str(fifo))
    assert info.value.args == ("JSON error: EOF while parsing a value at line 1 column 0",)


# A string in a message is quoted by at most 256 bytes of its form, cut between whole characters
# (the message stays valid UTF-8) and followed by "..."; a form of 256 bytes is shown whole.
@pytest.mark.parametrize(("value", "shown"), [
    ("x" * 254, '"' + "x" * 254 + '"'),
    ("x" * 10**6, '"' + "x" * 255 + "..."),
    ("\u00e9" * 200, '"' + "\u00e9" * 127 + "..."),
], ids=["whole", "a megabyte", "two-byte characters"])
def test_long_string_quoted_by_its_start(rz, write_config, value, shown):
    written = json.dumps(value, ensure_ascii=False)
    text = replaced(MINIMAL, '"R_max":2', '"R_max":' + written)
    column = len(text[:text.index('"R_max":') + 8].encode()) + len(written.encode())
    with pytest.raises(OSError) as info:
        rz.PyRozudeKernel(write_config(text))
    assert info.value.args == (
        f"JSON error: invalid type: string {shown}, expected f64 at line 1 column {column}",)


def test_unknown_keys_are_skipped_at_any_level(rz, write_config):
    text = replaced(MINIMAL, '"reactor_name":"t"',
                    '"comment":{"nested":[1,2.5e300,null,true,{"x":"\\u00e9"}]},"reactor_name":"t"')
    text = replaced(text, '"R_min":1', '"R_min":1,"units":"m"')
    text = replaced(text, '"relaxation_factor":0.5', '"relaxation_factor":0.5,"extra":[[[]]]')
    kernel = rz.PyRozudeKernel(write_config(text))
    assert kernel.grid_shape() == (5, 7)


def test_whole_configuration_in_array_form(rz, write_config):
    # physics without profiles and solver without sor_omega take their defaults.
    text = '["arr", [4, 3], [4, 1.0, -1, 1.0], [2e6, 1e-6], [["PF1", 3, 0, 1e5], ["", 9, 1, 2]], [10, 0.001, 0.5]]'
    kernel = rz.PyRozudeKernel(write_config(text))
    assert kernel.grid_shape() == (4, 3)
    assert kernel.get_r().tolist() == [4.0, 3.0, 2.0, 1.0]
    assert kernel.get_z().tolist() == [-1.0, 0.0, 1.0]


@pytest.mark.parametrize("extra", [
    '"profiles":null',
    '"profiles":{"mode":"anything"}',
    '"profiles":{"mode":"h","p_prime":[],"ff_prime":[0.9,0.1]}',
])
def test_profiles_forms_load(rz, write_config, extra):
    text = replaced(MINIMAL, '"vacuum_permeability":0.000001}',
                    '"vacuum_permeability":0.000001,' + extra + "}")
    assert rz.PyRozudeKernel(write_config(text)).grid_shape() == (5, 7)


def test_values_load_unchecked(rz, write_config):
    text = replaced(MINIMAL, '"R_min":1,"R_max":2', '"R_min":4,"R_max":-2')
    text = replaced(text, '"relaxation_factor":0.5', '"relaxation_factor":-3,"sor_omega":9')
    kernel = rz.PyRozudeKernel(write_config(text))
    assert kernel.get_r().tolist() == [4.0, 2.5, 1.0, -0.5, -2.0]


def test_path_argument_types(rz, minimal_config):
    with pytest.raises(TypeError):
        rz.PyRozudeKernel(pathlib.Path(minimal_config))
    with pytest.raises(TypeError):
        rz.PyRozudeKernel(minimal_config.encode())

    class Text(str):
        pass

    assert rz.PyRozudeKernel(Text(minimal_config)).grid_shape() == (5, 7)
    assert rz.PyRozudeKernel(config_path=minimal_config).grid_shape() == (5, 7)


@pytest.mark.parametrize("path", ["examples/iter_like.json", "examples/compact_high_field.json"])
def test_bundled_examples_load(rz, path):
    root = pathlib.Path(__file__).resolve().parents[2]
    kernel = rz.PyRozudeKernel(str(root / path))
    nr, nz = kernel.grid_shape()
    assert kernel.get_psi().shape == (nz, nr)
