"""A pure-Python replay of the phase kernels, written from their formulas, as a bit-exact oracle.

Python floats are IEEE doubles and `math` calls the same C library as the module, so every step
rounds as the native code does. CPython 3.12 has no fused multiply-add: `fma` forms a*b + c
exactly with fractions and rounds once.
"""
import math
from fractions import Fraction

PI = 3.141592653589793
TWO_PI = 6.283185307179586
TWO_OVER_PI = 0.6366197723675814
HALF_PI_HI = 1.5707963267948966
HALF_PI_LO = 6.123233995736766e-17
S = [-0.1666666666666663, 0.008333333333322118, -0.0001984126982958954, 2.7557313621385722e-06,
     -2.5050747762857807e-08, 1.5896230157654656e-10]
C = [0.041666666666666595, -0.0013888888888873056, 2.4801587288851704e-05, -2.755731417929674e-07,
     2.087570084197473e-09, -1.1358536521387682e-11]
LIBRARY_BOUND = 2.0**40  # finite phases beyond it take the C library's sine and cosine
INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)


def fma(a, b, c):
    """a*b + c with one rounding."""
    if not (math.isfinite(a) and math.isfinite(b) and math.isfinite(c)):
        return a * b + c  # infinities and NaN: the special-value rules agree with one rounding
    exact = Fraction(a) * Fraction(b) + Fraction(c)
    if exact == 0:
        # An exact zero is -0 only when both addends are zeros of negative sign.
        product_negative = math.copysign(1.0, a) * math.copysign(1.0, b) < 0
        return -0.0 if (a * b == 0 and product_negative and math.copysign(1.0, c) < 0) else 0.0
    try:
        return float(exact)
    except OverflowError:
        return math.inf if exact > 0 else -math.inf


def round_half_away(y):
    if not math.isfinite(y):
        return y
    m = abs(y)
    whole = math.floor(m)
    rounded = float(whole + (1 if m - whole >= 0.5 else 0))
    return math.copysign(rounded, y)


def quadrant(a):
    if math.isnan(a):
        return 0
    if a >= 2.0**63:
        return INT64_MAX
    if a < -(2.0**63):
        return INT64_MIN
    return int(a)


def sincos(x):
    """(cos x, sin x) by the kernel's formula; the C library's beyond the bound."""
    if LIBRARY_BOUND < abs(x) < math.inf:
        return math.cos(x), math.sin(x)
    a = round_half_away(x * TWO_OVER_PI)
    r = fma(a, -HALF_PI_LO, fma(a, -HALF_PI_HI, x))
    z = r * r
    p = fma(z, S[5], S[4])
    for coefficient in (S[3], S[2], S[1], S[0]):
        p = fma(p, z, coefficient)
    s = fma(r * z, p, r)
    q = fma(z, C[5], C[4])
    for coefficient in (C[3], C[2], C[1], C[0]):
        q = fma(q, z, coefficient)
    h = fma(z, -0.5, 1.0)
    co = fma(z * z, q, h)
    n = quadrant(a)
    cos_out, sin_out = (s, co) if n & 1 else (co, s)
    if (n + 1) & 2:  # Python ints are two's complement of unbounded width: n + 1 never wraps,
        cos_out = -cos_out  # but bit 1 of 2**63 is 0, as of the wrapped INT64_MIN
    if n & 2:
        sin_out = -sin_out
    return cos_out, sin_out


def lib_sin(x):
    """The C library's sine, which gives NaN where Python's math.sin refuses an infinity."""
    return math.sin(x) if math.isfinite(x) or math.isnan(x) else math.nan


def lib_cos(x):
    return math.cos(x) if math.isfinite(x) or math.isnan(x) else math.nan


def wrap_phase(t):
    r = math.fmod(t + PI, TWO_PI)
    if r < 0:
        r = r + TWO_PI
    return r + (-PI)


def order_parameter(cos_sum, sin_sum, count):
    if count == 0:
        return 0.0, 0.0
    c = cos_sum / float(count)
    s = sin_sum / float(count)
    return math.sqrt(c * c + s * s), math.atan2(s, c)


def layer_coupling(layers, k, alpha, zeta, gain, gamma, psi, R, Psi):
    s_psi, c_psi = lib_sin(psi), lib_cos(psi)
    drive_sin, drive_cos = [], []
    for i in range(layers):
        s_acc = c_acc = 0.0
        for j in range(layers):
            e = j * layers + i
            if j == i:
                w = (k[e] * gain) * R[i]
            else:
                w = (((((1.0 - R[j]) * gamma) + 1.0) * gain) * k[e]) * R[j]
            a = Psi[j] - alpha[e]
            s_acc = s_acc + math.sin(a) * w
            c_acc = c_acc + math.cos(a) * w
        if zeta[i] == 0.0:
            drive_sin.append(s_acc)
            drive_cos.append(c_acc)
        else:
            drive_sin.append((zeta[i] * s_psi) + s_acc)
            drive_cos.append((c_psi * zeta[i]) + c_acc)
    return drive_sin, drive_cos


def pilt_tick(theta, omega, offsets, k, alpha, zeta, dt, psi, gain=1.0, gamma=0.0, wrap=True):
    """One PILT step; k and alpha flattened row by row. Returns the result dict's values."""
    theta, omega = [float(v) for v in theta], [float(v) for v in omega]
    k, alpha, zeta = [float(v) for v in k], [float(v) for v in alpha], [float(v) for v in zeta]
    layers, n = len(offsets) - 1, offsets[-1]
    cs = [sincos(t) for t in theta]
    R, Psi = [], []
    for l in range(layers):
        c_sum = s_sum = 0.0
        for i in range(offsets[l], offsets[l + 1]):
            c_sum += cs[i][0]
            s_sum += cs[i][1]
        r, p = order_parameter(c_sum, s_sum, offsets[l + 1] - offsets[l])
        R.append(r)
        Psi.append(p)
    c_all = s_all = 0.0
    for c, s in cs:
        c_all += c
        s_all += s
    R_global, Psi_global = order_parameter(c_all, s_all, n)
    drive_sin, drive_cos = layer_coupling(layers, k, alpha, zeta, gain, gamma, psi, R, Psi)
    theta1, dtheta = [0.0] * n, [0.0] * n
    for l in range(layers):
        for i in range(offsets[l], offsets[l + 1]):
            c, s = cs[i]
            rate = ((c * drive_sin[l]) + omega[i]) - (s * drive_cos[l])
            t = (dt * rate) + theta[i]
            theta1[i] = wrap_phase(t) if wrap else t
            dtheta[i] = rate
    V = []
    for l in range(layers):
        total = 0.0
        for i in range(offsets[l], offsets[l + 1]):
            total += 1.0 - math.cos(theta1[i] - psi)
        count = offsets[l + 1] - offsets[l]
        V.append(total / float(count) if count else 0.0)
    v_all = 0.0
    for t in theta1:
        v_all += 1.0 - math.cos(t - psi)
    return {"theta1": theta1, "dtheta": dtheta, "R_layer": R, "Psi_layer": Psi,
            "R_global": R_global, "Psi_r_global": Psi_global, "V_layer": V,
            "V_global": v_all / float(n) if n else 0.0}


def kuramoto_step(theta, omega, dt, k, alpha=0.0, zeta=0.0, psi=0.0, wrap=True):
    """One Kuramoto step: (theta1, dtheta, R, Psi_r)."""
    theta, omega = [float(v) for v in theta], [float(v) for v in omega]
    n = len(theta)
    cs = [sincos(t) for t in theta]
    if n:
        x_sum = y_sum = -0.0
        for c, s in cs:
            x_sum += c
            y_sum += s
        x, y = x_sum / float(n), y_sum / float(n)
        R, Psi_r = math.sqrt(x * x + y * y), math.atan2(y, x)
    else:
        R = Psi_r = 0.0
    s_a, c_a = lib_sin(Psi_r - alpha), lib_cos(Psi_r - alpha)
    s_p, c_p = lib_sin(psi), lib_cos(psi)
    k_r = k * R
    theta1, dtheta = [], []
    for (c, s), t, w in zip(cs, theta, omega):
        d = (s_a * c - c_a * s) * k_r + w
        if zeta != 0.0:
            d = d + (c * s_p - s * c_p) * zeta
        t1 = t + dt * d
        theta1.append(wrap_phase(t1) if wrap else t1)
        dtheta.append(d)
    return theta1, dtheta, R, Psi_r
