"""Reading of the reactor configuration file through the PyRozudeKernel constructor: file
layer, record forms and defaults, and the exact messages with their positions."""
import os
import pathlib

import pytest

from .conftest import MINIMAL

LIMIT = 10_485_760


def replaced(text, old, new):
    assert old in text
    return text.replace(old, new, 1)


def column(text, marker, offset):
    """1-based column of the byte `offset` bytes into `marker` (single-line text)."""
    return text.index(marker) + offset + 1


def json_error(message, col, line=1):
    return f"JSON error: {message} at line {line} column {col}"


def _cases():
    cases = []

    def add(case_id, text, expected):
        cases.append(pytest.param(text, expected, id=case_id))

    add("empty file", "", json_error("EOF while parsing a value", 0))
    add("byte-order mark", "\ufeff" + MINIMAL, json_error("expected value", 1))
    add("trailing characters", MINIMAL + "\n}", json_error("trailing characters", 1, line=2))

    text = replaced(MINIMAL, ',"solver":{"max_iterations":100,"convergence_threshold":0.000001,'
                    '"relaxation_factor":0.5}', "")
    add("missing solver", text, json_error("missing field `solver`", len(text)))

    pretty = (
        "{\n"
        '  "reactor_name": "t",\n'
        '  "grid_resolution": [5, 7],\n'
        '  "dimensions": {"R_min": 1, "R_max": 2, "Z_min": -1, "Z_max": 1},\n'
        '  "physics": {"plasma_current_target": 1, "vacuum_permeability": 1},\n'
        '  "coils": []\n'
        "}\n"
    )
    add("missing solver, pretty-printed", pretty, json_error("missing field `solver`", 1, line=7))

    text = replaced(MINIMAL, '"R_min"', '"r_min"')
    add("r_min for R_min", text, json_error("missing field `R_min`", column(text, '"Z_max":1}', 9)))

    text = replaced(MINIMAL, '"reactor_name":"t"', '"reactor_name":"t","reactor_name":"u"')
    add("duplicate key", text,
        json_error("duplicate field `reactor_name`", column(text, '"reactor_name":"u"', 13)))

    text = replaced(MINIMAL, "[5,7]", "[65]")
    add("grid_resolution of one value", text,
        json_error("invalid length 1, expected an array of length 2", column(text, "[65]", 3)))
    text = replaced(MINIMAL, "[5,7]", "[65,65,1]")
    add("grid_resolution of three values", text,
        json_error("trailing characters", column(text, "[65,65,1]", 7)))
    text = replaced(MINIMAL, "[5,7]", '{"nr":5,"nz":7}')
    add("grid_resolution as object", text,
        json_error("invalid type: map, expected an array of length 2",
                   column(text, '"grid_resolution":{', 17)))

    text = replaced(MINIMAL, '"max_iterations":100', '"max_iterations":100.0')
    add("max_iterations 100.0", text,
        json_error("invalid type: floating point `100.0`, expected u64", column(text, "100.0", 4)))
    text = replaced(MINIMAL, '"max_iterations":100', '"max_iterations":-1')
    add("max_iterations -1", text,
        json_error("invalid value: integer `-1`, expected u64",
                   column(text, '"max_iterations":-1', 18)))

    text = replaced(MINIMAL, '"R_max":2', '"R_max":1e999')
    add("number out of range", text, json_error("number out of range", column(text, "1e999", 4)))
    text = replaced(MINIMAL, '"R_max":2', '"R_max":"2"')
    add("float as string", text,
        json_error('invalid type: string "2", expected f64', column(text, '"2"', 2)))
    text = replaced(MINIMAL, '"reactor_name":"t"', '"reactor_name":null')
    add("name as null", text,
        json_error("invalid type: null, expected a string", column(text, "null", 3)))
    text = replaced(MINIMAL, '"coils":[]', '"coils":[[]]')
    add("coil as empty array", text,
        json_error("invalid length 1, expected struct CoilConfig with 4 elements",
                   column(text, "[[]]", 2)))
    text = replaced(MINIMAL, '"coils":[]', '"coils":{}')
    add("coils as object", text,
        json_error("invalid type: map, expected a sequence", column(text, '"coils":{', 7)))
    text = replaced(MINIMAL, '"vacuum_permeability":0.000001}',
                    '"vacuum_permeability":0.000001,"profiles":{"p_prime":{}}}')
    add("profiles without mode", text,
        json_error("missing field `mode`", column(text, '"p_prime":{}}', 12)))
    text = replaced(MINIMAL, '"dimensions":{"R_min":1,"R_max":2,"Z_min":-1,"Z_max":1}',
                    '"dimensions":true')
    add("dimensions as boolean", text,
        json_error("invalid type: boolean `true`, expected struct GridDimensions",
                   column(text, "true", 3)))

    text = '["t",[1,1],[0,1,0,1],[1,1],[],[1,1,1],0]'
    add("array form with seven values", text,
        json_error("trailing characters", column(text, ",0]", 1)))
    text = '["t",[1,1],[0,1,0,1],[1],[],[1,1,1]]'
    add("array form physics of one value", text,
        json_error("invalid length 1, expected struct PhysicsParams with 3 elements",
                   column(text, "[1],", 2)))
    add("unclosed object", '{"reactor_name":"t"', json_error("EOF while parsing an object", 19))
    add("trailing comma", '{"reactor_name":"t",}', json_error("trailing comma", 21))
    return cases


@pytest.mark.parametrize(("text", "expected"), _cases())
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
