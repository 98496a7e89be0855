"""Fixtures of the core tests: a minimal reactor configuration written to a temporary file."""
import json

import pytest

# Compact on purpose: error columns are byte offsets into this one line.
MINIMAL = (
    '{"reactor_name":"t","grid_resolution":[5,7],'
    '"dimensions":{"R_min":1,"R_max":2,"Z_min":-1,"Z_max":1},'
    '"physics":{"plasma_current_target":1000000,"vacuum_permeability":0.000001},'
    '"coils":[],'
    '"solver":{"max_iterations":100,"convergence_threshold":0.000001,"relaxation_factor":0.5}}'
)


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
