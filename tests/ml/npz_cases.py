"""Weight archives for the archive tests, and NumPy forward passes of the two surrogates.

Archives come from numpy.savez / savez_compressed where NumPy can write them, from zipfile
(members named without ".npy", other compression methods) and from `build_zip`, which writes
a ZIP byte by byte for what neither will write: patched flags, lying sizes, pre-deflated bombs.
"""
import io
import math
import struct
import zipfile
import zlib

import numpy as np

MLP_SHAPES = {
    "w1": (10, 64), "b1": (64,), "w2": (64, 32), "b2": (32,), "w3": (32, 3), "b3": (3,),
    "input_mean": (10,), "input_std": (10,), "output_scale": (3,),
}

GELU_C = 0.7978845608028654


def mlp_arrays(seed=0):
    """Random weights of the network's shapes, scaled so that every layer stays in range."""
    rng = np.random.default_rng(seed)
    d = {k: rng.normal(size=s) for k, s in MLP_SHAPES.items()}
    d["w1"] *= 0.4
    d["w2"] *= 0.2
    d["w3"] *= 0.3
    d["input_std"] = rng.uniform(0.5, 2.0, 10)
    d["output_scale"] = rng.uniform(0.5, 3.0, 3)
    return d


def fno_arrays(width=4, modes=3, n_layers=2, seed=1):
    rng = np.random.default_rng(seed)
    d = {"modes": np.array([modes]), "width": np.array([width]),
         "n_layers": np.array([n_layers]),
         "lift_w": rng.normal(size=width), "lift_b": 0.1 * rng.normal(size=width),
         "project_w": 0.5 * rng.normal(size=width), "project_b": np.array([0.25])}
    for i in range(n_layers):
        d[f"layer{i}_wr"] = 0.3 * rng.normal(size=(width, modes, modes))
        d[f"layer{i}_wi"] = 0.3 * rng.normal(size=(width, modes, modes))
        d[f"layer{i}_skip_w"] = 0.4 * rng.normal(size=(width, width)) + np.eye(width)
        d[f"layer{i}_skip_b"] = 0.1 * rng.normal(size=width)
    return d


# ---- writing archives ----------------------------------------------------------------------------

def npy_bytes(array, version=None):
    """One NPY member as numpy.save writes it; a Fortran-contiguous array gets fortran_order."""
    buf = io.BytesIO()
    np.lib.format.write_array(buf, np.asanyarray(array), version=version, allow_pickle=False)
    return buf.getvalue()


def write_members(path, members, compression=zipfile.ZIP_STORED):
    """A ZIP of `members` (name -> bytes) under exactly those names, ZIP64 local headers forced
    as NumPy forces them."""
    with zipfile.ZipFile(path, "w", compression) as z:
        for name, data in members.items():
            with z.open(name, "w", force_zip64=True) as f:
                f.write(data)
    return str(path)


def layout(arrays, fortran=False, big=False):
    """The same values in another memory order or byte order."""
    out = {}
    for k, a in arrays.items():
        a = np.asarray(a)
        if big:
            a = a.astype(a.dtype.newbyteorder(">"))
        out[k] = np.asfortranarray(a) if fortran else a
    return out


def save(path, arrays, *, compressed=False, fortran=False, big=False, suffix=True):
    """An archive of `arrays`: numpy.savez(_compressed) names members "<key>.npy"; without the
    suffix the members are written by hand under the bare keys."""
    arrays = layout(arrays, fortran, big)
    if suffix:
        (np.savez_compressed if compressed else np.savez)(path, **arrays)
        return str(path)
    mode = zipfile.ZIP_DEFLATED if compressed else zipfile.ZIP_STORED
    return write_members(path, {k: npy_bytes(a) for k, a in arrays.items()}, mode)


def build_zip(members):
    """A ZIP from (name, stored body, options) triples, byte by byte. Options: method, flags,
    crc, size (declared uncompressed size), data (the uncompressed bytes behind the CRC)."""
    out, central = bytearray(), bytearray()
    for name, body, opt in members:
        raw = name.encode()
        data = opt.get("data", body)
        crc = opt.get("crc", zlib.crc32(data))
        size = opt.get("size", len(data))
        method, flags = opt.get("method", 0), opt.get("flags", 0)
        offset = len(out)
        out += struct.pack("<IHHHIIIIHH", 0x04034B50, 45, flags, method, 0, crc,
                           0xFFFFFFFF, 0xFFFFFFFF, len(raw), 20)
        out += raw + struct.pack("<HHQQ", 1, 16, size, len(body)) + body
        central += struct.pack("<IHHHHIIIIHHHHHII", 0x02014B50, 45, 45, flags, method, 0, crc,
                               0xFFFFFFFF, 0xFFFFFFFF, len(raw), 28, 0, 0, 0, 0, 0xFFFFFFFF)
        central += raw + struct.pack("<HHQQQ", 1, 24, size, len(body), offset)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(central),
                       len(out) - len(central), 0)
    return bytes(out)


def set_flag_bits(data, name, bits):
    """The archive with `bits` set in the general-purpose flags of member `name`, in its local
    and its central header."""
    data = bytearray(data)
    raw = name.encode()
    for sig, flag_at, length_at, name_at in ((b"PK\x03\x04", 6, 26, 30),
                                             (b"PK\x01\x02", 8, 28, 46)):
        at = data.find(sig)
        while at >= 0:
            n = struct.unpack_from("<H", data, at + length_at)[0]
            if data[at + name_at:at + name_at + n] == raw:
                flags = struct.unpack_from("<H", data, at + flag_at)[0]
                struct.pack_into("<H", data, at + flag_at, flags | bits)
            at = data.find(sig, at + 4)
    return bytes(data)


def deflate_bomb(decoded_bytes, head=None):
    """`head` (by default an NPY header for float64 zeros) followed by `decoded_bytes` of zeros,
    raw-deflated into about a thousandth of that: (body, uncompressed size, crc). Pieces that end
    in a full flush start afresh, so one compressed megabyte of zeros is repeated rather than
    compressed again."""
    mib = 1 << 20
    head = zeros_header(decoded_bytes // 8) if head is None else head
    first = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = first.compress(head) + first.flush(zlib.Z_FULL_FLUSH)
    piece_c = zlib.compressobj(9, zlib.DEFLATED, -15)
    zeros = bytes(mib)
    piece = piece_c.compress(zeros) + piece_c.flush(zlib.Z_FULL_FLUSH)
    count = decoded_bytes // mib
    body += piece * count + zlib.compressobj(9, zlib.DEFLATED, -15).flush()
    crc = zlib.crc32(head)
    for _ in range(count):
        crc = zlib.crc32(zeros, crc)
    return body, len(head) + count * mib, crc


def zeros_header(n):
    """The NPY header of a float64 array of n elements, without its data."""
    return npy_raw(f"{{'descr': '<f8', 'fortran_order': False, 'shape': ({n},), }}")


def npy_raw(header, data=b""):
    """An NPY v1.0 member with this header text (padded and ended as NumPy does) and data."""
    header += " " * ((64 - (10 + len(header) + 1) % 64) % 64) + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode() + data


# ---- NumPy forward passes ------------------------------------------------------------------------

def relu(v):
    return np.where(v > 0, v, 0.0)


def softplus(z):
    with np.errstate(over="ignore"):
        e = np.exp(z)
        return np.where(z > 20, z, np.where(z < -20, e, np.log(e + 1.0)))


def mlp_forward(d, x):
    """The perceptron on one input row (or rows), NumPy's products."""
    s = np.fmax(np.abs(d["input_std"]), 1e-8)
    u = (np.asarray(x, float) - d["input_mean"]) / s
    h1 = relu(u @ d["w1"] + d["b1"])
    h2 = relu(h1 @ d["w2"] + d["b2"])
    return softplus(h2 @ d["w3"] + d["b3"]) * d["output_scale"]


def gelu(v):
    return (np.tanh(((v * v * v) * 0.044715 + v) * GELU_C) + 1.0) * (0.5 * v)


def fno_forward(d, field):
    """The operator with np.fft: lift, per layer the low-mode corner of each channel's spectrum
    times its complex weight plus the skip, GELU; projection."""
    field = np.asarray(field, float)
    ny, nx = field.shape
    m = int(np.asarray(d["modes"]).ravel()[0])
    h = field[:, :, None] * d["lift_w"] + d["lift_b"]
    for i in range(int(np.asarray(d["n_layers"]).ravel()[0])):
        spectrum = np.fft.fft2(h, axes=(0, 1))
        kept = np.zeros_like(spectrum)
        p, q = min(ny, m), min(nx, m)
        weight = (d[f"layer{i}_wr"] + 1j * d[f"layer{i}_wi"]).transpose(1, 2, 0)
        kept[:p, :q, :] = spectrum[:p, :q, :] * weight[:p, :q, :]
        spectral = np.fft.ifft2(kept, axes=(0, 1)).real
        h = gelu(spectral + (h @ d[f"layer{i}_skip_w"] + d[f"layer{i}_skip_b"]))
    return h @ d["project_w"] + float(np.asarray(d["project_b"]).ravel()[0])


def gelu_scalar(v):
    """gelu on a Python float, in the written order (libm tanh)."""
    return (math.tanh(((v * v * v) * 0.044715 + v) * GELU_C) + 1.0) * (0.5 * v)
