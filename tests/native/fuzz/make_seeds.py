"""Writes the hand-made seeds of the fuzz corpora (run from anywhere; NumPy 2 needed).

The seeds are small valid inputs of every form the readers take, and a few just past an edge:
- corpus/config: the configuration in its array form, with defaults, nulls, escapes and unknown keys
  (the bundled examples are copied in beside them);
- corpus/npz: neural-transport and FNO weight archives, stored and deflated, with and without the
  ".npy" suffix, column-major, big-endian, int32/float64 scalars, ZIP64 records;
- corpus/npy: single NPY members of every element type, layout and header version read.

The campaigns' minimised additions sit beside these files (named by their SHA-1) and are not
rewritten here. Archives are written with a fixed date, so the bytes repeat.
"""

import io
import json
import pathlib
import zipfile

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
STAMP = (2020, 1, 1, 0, 0, 0)


def npy_bytes(array, fortran=False, version=None):
    out = io.BytesIO()
    if fortran:
        array = np.asfortranarray(array)
    np.lib.format.write_array(out, array, version=version, allow_pickle=False)
    return out.getvalue()


def archive(members, compress=False, suffix=".npy", force_zip64=False):
    out = io.BytesIO()
    method = zipfile.ZIP_DEFLATED if compress else zipfile.ZIP_STORED
    with zipfile.ZipFile(out, "w", method, allowZip64=True) as zf:
        for name, data in members.items():
            info = zipfile.ZipInfo(name + suffix, STAMP)
            info.compress_type = method
            with zf.open(info, "w", force_zip64=force_zip64) as member:
                member.write(data)
    return out.getvalue()


def values(*shape, scale=8.0):
    n = int(np.prod(shape))
    return (np.arange(n, dtype=np.float64).reshape(shape) % 17 - 8) / scale


def neural_transport(**overrides):
    arrays = {
        "w1": values(10, 64),
        "b1": values(64),
        "w2": values(64, 32),
        "b2": values(32),
        "w3": values(32, 3),
        "b3": values(3),
        "input_mean": values(10),
        "input_std": values(10) + 2.0,
        "output_scale": values(3) + 2.0,
    }
    arrays.update(overrides)
    return {k: npy_bytes(v) if isinstance(v, np.ndarray) else v for k, v in arrays.items()}


def fno(width=3, modes=2, layers=2, scalar=np.int64):
    arrays = {
        "modes": np.array([modes], dtype=scalar),
        "width": np.array([width], dtype=scalar),
        "n_layers": np.array([layers], dtype=scalar),
        "lift_w": values(width),
        "lift_b": values(width),
        "project_w": values(width),
        "project_b": values(1),
    }
    for i in range(layers):
        arrays[f"layer{i}_wr"] = values(width, modes, modes)
        arrays[f"layer{i}_wi"] = values(width, modes, modes, scale=4.0)
        arrays[f"layer{i}_skip_w"] = values(width, width)
        arrays[f"layer{i}_skip_b"] = values(width)
    return {k: npy_bytes(v) for k, v in arrays.items()}


def write(folder, name, data):
    path = HERE / "corpus" / folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())


def npz_seeds():
    nt = neural_transport()
    write("npz", "nt_stored.npz", archive(nt))
    write("npz", "nt_deflated.npz", archive(nt, compress=True))
    write("npz", "nt_bare_names.npz", archive(nt, suffix=""))
    write("npz", "nt_zip64.npz", archive(nt, compress=True, force_zip64=True))
    special = neural_transport(
        w1=npy_bytes(values(10, 64), fortran=True),
        b1=npy_bytes(values(64).astype(">f8")),
        w2=npy_bytes(values(64, 32), version=(2, 0)),
    )
    write("npz", "nt_fortran_bigendian.npz", archive(special, compress=True))
    wrong = neural_transport(w1=values(64, 10), b3=npy_bytes(values(3).astype(np.float32)))
    write("npz", "nt_wrong_shapes.npz", archive(wrong))
    write("npz", "fno_stored.npz", archive(fno()))
    write("npz", "fno_deflated_int32.npz", archive(fno(scalar=np.int32), compress=True))
    write("npz", "fno_float_scalars.npz", archive(fno(width=2, modes=1, layers=1, scalar=np.float64)))
    write("npz", "fno_no_layers.npz", archive(fno(layers=0), compress=True, suffix=""))


def npy_seeds():
    seeds = {
        "f8_1d.npy": npy_bytes(values(5)),
        "f8_2d.npy": npy_bytes(values(2, 3)),
        "f8_2d_fortran.npy": npy_bytes(values(3, 2), fortran=True),
        "f8_3d_big.npy": npy_bytes(values(2, 1, 2).astype(">f8")),
        "f8_3d_fortran.npy": npy_bytes(values(2, 3, 2), fortran=True),
        "f8_empty.npy": npy_bytes(np.zeros((0,))),
        "f8_empty_2d.npy": npy_bytes(np.zeros((3, 0))),
        "f8_scalar.npy": npy_bytes(np.float64(1.5)),
        "f8_v2.npy": npy_bytes(values(4), version=(2, 0)),
        "f8_v3.npy": npy_bytes(values(1, 2), version=(3, 0)),
        "i8_1d.npy": npy_bytes(np.array([12, -3], dtype=np.int64)),
        "i8_big.npy": npy_bytes(np.array([7], dtype=">i8")),
        "i4_1d.npy": npy_bytes(np.array([5, 7], dtype=np.int32)),
        "i4_big.npy": npy_bytes(np.array([9], dtype=">i4")),
        "f4_1d.npy": npy_bytes(np.array([1.0], dtype=np.float32)),
        "u8_1d.npy": npy_bytes(np.array([1], dtype=np.uint64)),
        "bool_1d.npy": npy_bytes(np.array([True])),
    }
    for name, data in seeds.items():
        write("npy", name, data)


def config_seeds():
    physics = [1.5e7, 1.2566370614359173e-06]
    array_form = [
        "array form",
        [33, 65],
        [1.0, 3.0, -1.5, 1.5],
        physics,
        [["CS", 0.5, 0.0, 1.0e6], ["", 3.5, 1.2, -2e5]],
        [100, 1e-4, 1.0],
    ]
    write("config", "array_form.json", json.dumps(array_form))
    mixed = {
        "solver": {"relaxation_factor": 0.5, "max_iterations": 18446744073709551615, "convergence_threshold": 1e-8},
        "extra": [{"nested": [1, -2.5e-3, True, False, None, "x\\u00e9\\ud83d\\ude00\\n"]}],
        "coils": [],
        "physics": {
            "profiles": {"mode": "l-mode", "p_prime": {}, "ff_prime": [0.9, 0.1]},
            "vacuum_permeability": 4,
            "plasma_current_target": -0.0,
        },
        "dimensions": [0, 1, 2, 3],
        "grid_resolution": [0, 0],
        "reactor_name": 't\u00e9st "quoted" \\ \t',
    }
    write("config", "mixed_forms.json", json.dumps(mixed, indent=1, ensure_ascii=False))
    null_profiles = {
        "reactor_name": "",
        "grid_resolution": [1, 2],
        "dimensions": {"R_min": 1, "R_max": 2, "Z_min": 0, "Z_max": 1},
        "physics": {"plasma_current_target": 1, "vacuum_permeability": 1, "profiles": None},
        "coils": [{"r": 1, "z": 0, "current": 1}],
        "solver": [10, 0.1, 0.5, 1.2],
    }
    write("config", "null_profiles.json", json.dumps(null_profiles, separators=(",", ":")))


if __name__ == "__main__":
    npz_seeds()
    npy_seeds()
    config_seeds()
