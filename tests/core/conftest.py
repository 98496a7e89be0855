"""Fixtures of the core tests: a minimal reactor configuration written to a temporary file."""
import json
import pathlib

import pytest

# One line, so that error columns are byte offsets into it: the configuration that the table of
# broken files (config_errors.json, shared with the native tests) starts from.
TABLE = pathlib.Path(__file__).with_name("config_errors.json")
MINIMAL = json.loads(TABLE.read_text("utf-8"))["minimal"]


@pytest.fixture
def minimal_text():
    return MINIMAL


@pytest.fixture
def write_config(tmp_path):
    """Writes text (str, bytes or a JSON-serialisable dict) to a new file and returns its path."""
    counter = iter(range(1_000_000))

    def write(content, name=None):
        path = tmp_path / (name or f"config_{next(counter)}.json")
        if isinstance(content, dict):
            content = json.dumps(content)
        if isinstance(content, str):
            content = content.encode()
        path.write_bytes(content)
        return str(path)

    return write


@pytest.fixture
def minimal_config(write_config):
    return write_config(MINIMAL)
