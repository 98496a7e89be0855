"""Fuzzing of the weight-archive readers over mutated valid archives: byte changes, cuts and
splices anywhere in stored and deflated archives of both kinds. Whatever the bytes, a load ends in
a model or an OSError: never another exception, a crash or a hang (run also under the sanitizers).

Budget: ROZUDE_FUZZ_EXAMPLES examples (default 200, 40 under ROZUDE_SANITIZE=1; 0 skips the
file). Examples are derandomised, so a run repeats (ROZUDE_FUZZ_RANDOM=1 explores fresh ones).
"""
import os
import tempfile

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from .npz_cases import fno_arrays, mlp_arrays, save

SANITIZED = os.environ.get("ROZUDE_SANITIZE") == "1"
BUDGET = int(os.environ.get("ROZUDE_FUZZ_EXAMPLES", "40" if SANITIZED else "200"))

pytestmark = pytest.mark.skipif(BUDGET <= 0, reason="ROZUDE_FUZZ_EXAMPLES is 0")


def seeds():
    """Small valid archives: the transport weights stored and deflated, an operator of one layer
    stored, deflated, in Fortran order and big-endian."""
    out = []
    with tempfile.TemporaryDirectory() as folder:
        small_fno = fno_arrays(width=2, modes=2, n_layers=1)
        for i, (arrays, options) in enumerate([
            (mlp_arrays(), {}), (mlp_arrays(), {"compressed": True}),
            (small_fno, {}), (small_fno, {"compressed": True}),
            (small_fno, {"fortran": True, "big": True, "suffix": False}),
        ]):
            path = save(os.path.join(folder, f"{i}.npz"), arrays, **options)
            with open(path, "rb") as f:
                out.append(f.read())
    return out


SEEDS = seeds()

edit = st.one_of(
    st.tuples(st.just("set"), st.floats(0, 1, exclude_max=True), st.integers(0, 255)),
    st.tuples(st.just("flip"), st.floats(0, 1, exclude_max=True), st.integers(0, 7)),
    st.tuples(st.just("cut"), st.floats(0, 1, exclude_max=True), st.just(0)),
    st.tuples(st.just("ones"), st.floats(0, 1, exclude_max=True), st.integers(1, 8)),
)


def mutate(data, edits):
    data = bytearray(data)
    for kind, where, value in edits:
        if not data:
            break
        at = int(where * len(data))
        if kind == "set":
            data[at] = value
        elif kind == "flip":
            data[at] ^= 1 << value
        elif kind == "cut":
            del data[at:]
        else:
            data[at:at + value] = b"\xff" * len(data[at:at + value])
    return bytes(data)


@pytest.fixture(scope="module")
def folder():
    with tempfile.TemporaryDirectory() as name:
        yield name


@settings(max_examples=max(BUDGET, 1), deadline=None,
          derandomize=os.environ.get("ROZUDE_FUZZ_RANDOM") != "1", database=None,
          suppress_health_check=list(HealthCheck))
@given(seed=st.sampled_from(range(len(SEEDS))), edits=st.lists(edit, min_size=1, max_size=4))
def test_mutated_archives_load_or_raise_oserror(rz, folder, seed, edits):
    path = os.path.join(folder, "fuzz.npz")
    with open(path, "wb") as f:
        f.write(mutate(SEEDS[seed], edits))
    for loader in (rz.PyNeuralTransport.from_npz, rz.PyFnoController.from_npz):
        try:
            model = loader(path)
        except OSError as error:
            assert len(error.args) == 1 and str(error)
            continue
        # A model that loads evaluates.
        if isinstance(model, rz.PyFnoController):
            model.predict(np.ones((3, 3)))
        else:
            model.predict([0.5] * 10)
