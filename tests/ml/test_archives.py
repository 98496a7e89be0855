"""The two weight archives: PyNeuralTransport.from_npz and PyFnoController.from_npz load what
numpy.savez and savez_compressed write, in any layout and byte order and with or without the
".npy" suffix, into models that match NumPy forward passes; keys, read order and shape checks
give their exact texts."""
import itertools
import math
import os
import resource

import numpy as np
import pytest

from .npz_cases import fno_arrays, fno_forward, gelu_scalar, mlp_arrays, mlp_forward, npy_bytes, save, write_members

CFG = "Configuration error: "

MATRIX = list(itertools.product([False, True], [False, True], [False, True], [True, False]))
MATRIX_IDS = ["-".join(n for n, on in zip(("compressed", "fortran", "big", "suffix"), case) if on)
              or "plain" for case in MATRIX]


def load_error(loader, path):
    with pytest.raises(OSError) as info:
        loader(path)
    assert len(info.value.args) == 1 and info.value.errno is None
    return str(info.value)


def close(got, want, rtol):
    """Relative agreement, measured against the largest value where single entries cancel."""
    got, want = np.asarray(got), np.asarray(want)
    scale = np.max(np.abs(want)) if want.size else 0.0
    np.testing.assert_allclose(got, want, rtol=rtol, atol=rtol * scale)


# ---- neural transport ----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def mlp_inputs():
    rng = np.random.default_rng(5)
    return rng.normal(size=(40, 10)) * 2.0


@pytest.mark.parametrize("compressed, fortran, big, suffix", MATRIX, ids=MATRIX_IDS)
def test_mlp_round_trip_matches_numpy(rz, tmp_path, mlp_inputs, compressed, fortran, big,
                                      suffix):
    d = mlp_arrays()
    plain = rz.PyNeuralTransport.from_npz(save(tmp_path / "plain.npz", d))
    model = rz.PyNeuralTransport.from_npz(save(tmp_path / "w.npz", d, compressed=compressed,
                                               fortran=fortran, big=big, suffix=suffix))
    assert model.is_neural()
    rows = model.predict_profile(mlp_inputs)
    # Identical weights make identical models, whatever the archive's form.
    assert np.array_equal(rows, plain.predict_profile(mlp_inputs))
    close(rows, mlp_forward(d, mlp_inputs), 1e-12)
    for x, row in zip(mlp_inputs[:5], rows):
        assert np.array_equal(model.predict(list(x)), row)


def test_softplus_branches_are_exact(rz, tmp_path):
    # With w3 = 0 the output layer is b3 itself: 25 passes through, -25 takes exp, 20 the log.
    d = mlp_arrays()
    d["w3"] = np.zeros((32, 3))
    d["b3"] = np.array([25.0, -25.0, 20.0])
    d["output_scale"] = np.ones(3)
    model = rz.PyNeuralTransport.from_npz(save(tmp_path / "w.npz", d))
    assert model.predict([0.3] * 10).tolist() == [25.0, math.exp(-25.0),
                                                   math.log(math.exp(20.0) + 1.0)]


def test_mlp_edge_inputs(rz, tmp_path):
    d = mlp_arrays()
    d["input_std"][:4] = [0.0, np.nan, 1e-9, -2.0]
    model = rz.PyNeuralTransport.from_npz(save(tmp_path / "w.npz", d))
    x = np.linspace(-1.0, 1.0, 10)
    # Zero, NaN and tiny deviations divide by 1e-8, a negative one by its magnitude.
    close(model.predict(x), mlp_forward(d, x), 1e-12)
    # Any length other than ten takes the fallback, as without weights.
    bare = rz.PyNeuralTransport()
    for n in (0, 9, 11):
        assert np.array_equal(model.predict(x.tolist()[:n] + [0.5] * max(0, n - 10)),
                              bare.predict(x.tolist()[:n] + [0.5] * max(0, n - 10)))
    # A strided view (every second column of a wider array) takes the learned path row by row.
    wide = np.random.default_rng(4).normal(size=(6, 20))
    rows = model.predict_profile(wide[:, ::2])
    assert all(np.array_equal(model.predict(list(r)), got) for r, got in zip(wide[:, ::2], rows))
    close(rows, mlp_forward(d, wide[:, ::2]), 1e-12)
    # A NaN input: every first-layer unit is NaN, relu makes them 0.
    x[3] = np.nan
    expected = mlp_forward({**d, "w1": np.zeros((10, 64)), "b1": np.zeros(64)}, np.zeros(10))
    close(model.predict(x), expected, 1e-12)
    assert np.all(np.isfinite(model.predict(x)))


def test_from_npz_on_an_instance_returns_a_new_object(rz, tmp_path):
    path = save(tmp_path / "w.npz", mlp_arrays())
    bare = rz.PyNeuralTransport()
    loaded = bare.from_npz(path)
    assert type(loaded) is rz.PyNeuralTransport and loaded is not bare
    assert loaded.is_neural() and not bare.is_neural()
    fno = rz.PyFnoController.from_npz(save(tmp_path / "f.npz", fno_arrays()))
    again = fno.from_npz(path=save(tmp_path / "g.npz", fno_arrays(seed=9)))
    assert type(again) is rz.PyFnoController and again is not fno


def changed(arrays, changes):
    """The arrays with some replaced, and those given as None removed."""
    out = {**arrays, **changes}
    return {k: v for k, v in out.items() if v is not None}


def nt_archive(tmp_path, **changes):
    return save(tmp_path / "w.npz", changed(mlp_arrays(), changes))


@pytest.mark.parametrize("changes, text", [
    ({"w1": np.ones((64, 10))}, "Invalid w1 shape (64, 10), expected (10, 64)"),
    ({"b1": np.ones(63)}, "Invalid b1 length 63, expected 64"),
    ({"w2": np.ones((32, 64))}, "Invalid w2 shape (32, 64), expected (64, 32)"),
    ({"b2": np.ones(0)}, "Invalid b2 length 0, expected 32"),
    ({"w3": np.ones((32, 4))}, "Invalid w3 shape (32, 4), expected (32, 3)"),
    ({"b3": np.ones(4)}, "Invalid b3 length 4, expected 3"),
    ({"input_std": np.ones(9)}, "Invalid input normalization lengths mean=10, std=9, expected 10"),
    ({"input_mean": np.ones(11), "input_std": np.ones(9)},
     "Invalid input normalization lengths mean=11, std=9, expected 10"),
    ({"output_scale": np.ones(4)}, "Invalid output_scale length 4, expected 3"),
    # The first failing check wins.
    ({"b1": np.ones(63), "output_scale": np.ones(4)}, "Invalid b1 length 63, expected 64"),
    # Every read comes before the shape checks.
    ({"w1": np.ones((64, 10)), "output_scale": None},
     "Failed to read output_scale from npz: zip file error: specified file not found in archive"),
    ({"b3": None},
     "Failed to read b3 from npz: zip file error: specified file not found in archive"),
    ({"w2": np.ones(2048), "input_mean": None},
     "Failed to read w2 from npz: error reading npy file in npz archive: "),
], ids=["w1", "b1", "w2", "b2", "w3", "b3", "std", "mean-and-std", "output_scale", "first-wins",
        "reads-first", "missing-b3", "w2-1d"])
def test_neural_transport_archive_texts(rz, tmp_path, changes, text):
    got = load_error(rz.PyNeuralTransport.from_npz, nt_archive(tmp_path, **changes))
    assert got == CFG + text if not text.endswith(": ") else got.startswith(CFG + text)


def test_weights_with_nan_load(rz, tmp_path):
    d = mlp_arrays()
    d["w2"][3, 4] = np.nan
    d["b3"][0] = np.inf
    assert rz.PyNeuralTransport.from_npz(save(tmp_path / "w.npz", d)).is_neural()


# ---- neural operator ----------------------------------------------------------------------------

@pytest.mark.parametrize("compressed, fortran, big, suffix", MATRIX, ids=MATRIX_IDS)
def test_fno_round_trip_matches_numpy(rz, tmp_path, compressed, fortran, big, suffix):
    d = fno_arrays(width=4, modes=3, n_layers=2)
    path = save(tmp_path / "f.npz", d, compressed=compressed, fortran=fortran, big=big,
                suffix=suffix)
    model = rz.PyFnoController.from_npz(path)
    plain = rz.PyFnoController.from_npz(save(tmp_path / "plain.npz", d))
    rng = np.random.default_rng(2)
    for shape in ((7, 5), (16, 16), (2, 9)):
        field = rng.normal(size=shape)
        out = model.predict(field)
        assert np.array_equal(out, plain.predict(field))
        close(out, fno_forward(d, field), 1e-10)


def test_fno_with_int32_and_float_scalars_and_wider_layers(rz, tmp_path):
    d = fno_arrays(width=6, modes=5, n_layers=3, seed=4)
    d["modes"] = np.array([5], np.int32)
    d["width"] = np.array([6.0])
    d["n_layers"] = np.array([3.7])
    d["project_b"] = np.array([0.5, 9.0])
    model = rz.PyFnoController.from_npz(save(tmp_path / "f.npz", d, compressed=True))
    field = np.random.default_rng(8).normal(size=(12, 10))
    close(model.predict(field), fno_forward({**d, "project_b": np.array([0.5])}, field), 1e-10)
    _s, y = model.predict_and_suppress(field)
    assert np.array_equal(y, model.predict(field))


def project(d, value):
    """project_b + sum over channels of value * project_w[ch], in channel order."""
    out = float(d["project_b"][0])
    for ch, w in enumerate(d["project_w"]):
        out += value[ch] * w
    return out


def skip(d, i, h):
    w = d[f"layer{i}_skip_w"]
    out = []
    for o in range(len(h)):
        acc = d[f"layer{i}_skip_b"][o]
        for c in range(len(h)):
            acc += h[c] * w[c][o]
        out.append(acc)
    return out


@pytest.mark.parametrize("case", ["one-by-one", "zero-modes", "no-layers"])
def test_fno_exact_special_cases(rz, tmp_path, case):
    d = {k: (v.tolist() if k.startswith(("layer", "lift", "project")) else v)
         for k, v in fno_arrays(width=3, modes=2, n_layers=2, seed=6).items()}
    if case == "zero-modes":
        d["modes"] = np.array([0])
        for i in range(2):
            d[f"layer{i}_wr"] = d[f"layer{i}_wi"] = np.zeros((3, 0, 0))
    if case == "no-layers":
        d["n_layers"] = np.array([0])
    model = rz.PyFnoController.from_npz(save(tmp_path / "f.npz", {k: np.asarray(v)
                                                                   for k, v in d.items()}))
    field = np.array([[0.7, -1.3], [2.1, 0.4]]) if case != "one-by-one" else np.array([[0.9]])
    out = model.predict(field)
    for (y, x), f in np.ndenumerate(field):
        h = [f * d["lift_w"][ch] + d["lift_b"][ch] for ch in range(3)]
        for i in range(int(d["n_layers"][0])):
            k = skip(d, i, h)
            # One point: both transforms are the identity, so the spectral part is wr[ch][0][0]
            # times the channel's value; with no modes it is zero.
            s = [d[f"layer{i}_wr"][ch][0][0] * h[ch] if case == "one-by-one" else 0.0
                 for ch in range(3)]
            h = [gelu_scalar(s[ch] + k[ch]) for ch in range(3)]
        assert out[y, x] == project(d, h)


@pytest.mark.parametrize("shape", [(0, 4), (3, 0)])
def test_fno_empty_field(rz, tmp_path, shape):
    model = rz.PyFnoController.from_npz(save(tmp_path / "f.npz", fno_arrays()))
    assert model.predict(np.zeros(shape)).shape == shape
    s, y = model.predict_and_suppress(np.zeros(shape))
    assert math.isnan(s) and y.shape == shape


def fno_archive(tmp_path, n_layers=2, present=None, **changes):
    d = fno_arrays(width=4, modes=3, n_layers=2 if present is None else present)
    d["n_layers"] = n_layers if isinstance(n_layers, np.ndarray) else np.array([n_layers])
    return save(tmp_path / "f.npz", changed(d, changes))


@pytest.mark.parametrize("kwargs, text", [
    (dict(lift_b=np.ones(3)), "Invalid lift shapes lift_w=4, lift_b=3, width=4"),
    (dict(lift_w=np.ones(5), lift_b=np.ones(5)), "Invalid lift shapes lift_w=5, lift_b=5, width=4"),
    (dict(project_w=np.ones(3)), "Invalid project_w length 3, expected 4"),
    (dict(layer1_wi=np.ones((4, 3, 2))),
     "Layer 1 spectral shape mismatch: wr=(4, 3, 3), wi=(4, 3, 2), expected (4, 3, 3)"),
    (dict(layer0_skip_b=np.ones(3)),
     "Layer 0 skip shape mismatch: skip_w=(4, 4), skip_b=3, expected (4, 4) and 4"),
    (dict(layer0_skip_w=np.ones((4, 5))),
     "Layer 0 skip shape mismatch: skip_w=(4, 5), skip_b=4, expected (4, 4) and 4"),
    # The lowest failing layer, and the spectral test of a layer before its skip test.
    (dict(layer1_wr=np.ones((4, 2, 3)), layer1_skip_b=np.ones(1), layer0_skip_b=np.ones(2)),
     "Layer 0 skip shape mismatch: skip_w=(4, 4), skip_b=2, expected (4, 4) and 4"),
    (dict(layer1_wr=np.ones((4, 2, 3)), layer1_skip_b=np.ones(1)),
     "Layer 1 spectral shape mismatch: wr=(4, 2, 3), wi=(4, 3, 3), expected (4, 3, 3)"),
    # project_b empty wins over a bad lift and over every layer.
    (dict(project_b=np.zeros(0), lift_w=np.ones(7), layer0_wr=None), "project_b array is empty"),
    (dict(n_layers=3), "Failed to read key 'layer2_wr' from NPZ: zip file error: specified file "
                       "not found in archive"),
    (dict(n_layers=1000000000000000000, present=4),
     "Failed to read key 'layer4_wr' from NPZ: zip file error: specified file not found in "
     "archive"),
    (dict(n_layers=np.array([2.0**64]), present=4),
     "Failed to read key 'layer4_wr' from NPZ: zip file error: specified file not found in "
     "archive"),
    (dict(layer0_skip_w=np.ones((4, 4), np.float32)),
     "Failed to read key 'layer0_skip_w' from NPZ: error reading npy file in npz archive: "
     "incorrect descriptor ('<f4') for this type"),
    (dict(lift_w=None), "Failed to read key 'lift_w' from NPZ: zip file error: specified file "
                        "not found in archive"),
    (dict(width=None), "Failed to read scalar key 'width' from NPZ"),
    (dict(n_layers=np.array([], np.int64)), "Failed to read scalar key 'n_layers' from NPZ"),
], ids=["lift_b", "lift_w", "project_w", "layer1-wi", "skip_b", "skip_w", "lowest-layer",
        "spectral-first", "project_b-empty", "layer-missing", "huge-count", "saturated-count",
        "layer-dtype", "lift-missing", "width-missing", "n_layers-empty"])
def test_fno_archive_texts(rz, tmp_path, kwargs, text):
    got = load_error(rz.PyFnoController.from_npz, fno_archive(tmp_path, **kwargs))
    assert got == CFG + text


def test_fno_layer_names_with_and_without_suffix(rz, tmp_path):
    d = fno_arrays(n_layers=2)
    members = {(k if k.startswith("layer1") else k + ".npy"): npy_bytes(v) for k, v in d.items()}
    field = np.random.default_rng(3).normal(size=(6, 6))
    model = rz.PyFnoController.from_npz(write_members(tmp_path / "a.npz", members))
    close(model.predict(field), fno_forward(d, field), 1e-10)
    members["Layer1_wr"] = members.pop("layer1_wr")
    assert (load_error(rz.PyFnoController.from_npz, write_members(tmp_path / "b.npz", members))
            == CFG + "Failed to read key 'layer1_wr' from NPZ: zip file error: specified file "
                     "not found in archive")


def test_fno_zero_width(rz, tmp_path):
    # width -4 counts as 0: the lift and projection arrays must then be empty, and every output
    # entry is project_b.
    d = fno_arrays(n_layers=0)
    d.update(width=np.array([-4]), lift_w=np.zeros(0), lift_b=np.zeros(0),
             project_w=np.zeros(0), project_b=np.array([0.75]))
    model = rz.PyFnoController.from_npz(save(tmp_path / "f.npz", d))
    assert np.array_equal(model.predict(np.ones((3, 2))), np.full((3, 2), 0.75))


def test_files_and_errors_do_not_leak(rz, tmp_path):
    path = fno_archive(tmp_path, n_layers=5)
    fds = len(os.listdir("/proc/self/fd"))
    for _ in range(20):
        with pytest.raises(OSError):
            rz.PyFnoController.from_npz(path)
    assert len(os.listdir("/proc/self/fd")) == fds


def test_huge_layer_count_sets_nothing_aside(rz, tmp_path):
    # 10^18 layers declared, four present: the load ends at layer4_wr, with no storage for the
    # count.
    path = fno_archive(tmp_path, n_layers=10**18, present=4)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(OSError, match="layer4_wr"):
        rz.PyFnoController.from_npz(path)
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 64 * 1024
