"""Plain-Python models of the plant scalings and the design surrogate, written from the formulas with
IEEE-754 semantics where Python's float operations would raise: division by zero, `pow` and `exp`
that return inf or NaN as C's do. Python floats are doubles and `math` calls the same C library, so
each value is bit for bit the native one."""
import math

INF = math.inf
NAN = math.nan


def fmax(u, v):
    """max as the formulas read it: u when u > v, else v (so max(NaN, floor) is the floor)."""
    return float(u if u > v else v)


def fmin(u, v):
    return float(u if u < v else v)


def div(x, y):
    if y != 0.0 or math.isnan(y):
        return x / y
    if x == 0.0 or math.isnan(x):
        return NAN
    return math.copysign(INF, x) * math.copysign(1.0, y)


def c_pow(x, y):
    """C's pow for the exponents used here (none an integer): inf where Python overflows, inf for
    a zero base under a negative exponent, NaN for a negative base."""
    try:
        return math.pow(x, y)
    except OverflowError:
        return INF
    except ValueError:
        return INF if x == 0.0 else NAN


def c_exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return INF


KEYS = ["R", "B", "Ip", "Model_Regime", "P_fus", "Q", "Wall_Load", "Div_Load_Baseline",
        "Shadow_Fraction", "Div_Load_Optimized", "Div_Load", "B_peak_HTS_T", "Zeff_Est",
        "Constraint_OK", "beta_N_eff", "Cost"]


def evaluate_design(R, B, Ip, div_cap=45.0, zeff_cap=0.4, hts_cap=21.0):
    a = R / 3
    beta = (div(Ip, a * B) * 2.97472) / 100
    p = ((B * B) * beta) / 2.5132741228718346e-6
    p_fus = 19.739208802178716 * R * a * a * 2.5e-11 * p * p
    lam = c_pow(B, -1.19) * 0.63
    p_heat = p_fus * 0.2 + 50
    x = B * 0.6 + 12
    q = p_fus / 50
    wall = div(0.8 * p_fus, 39.47841760435743 * R * a)
    base = div(div(p_heat, 6.283185307179586 * R * lam * 0.001), x) * 0.0001
    o = fmax(0.22 * B, 0.4)
    t1 = math.tanh((-70.0 + p_heat) * 0.02)
    t2 = math.tanh((-1.3 + o) * 0.65)
    c1 = (-0.00024135033178771873 * R) + 0.05697139161198549
    c2 = (o * -0.0023352533875437044) + c1
    c3 = (o * 10.0) * 0.00036217007855476576
    s = (p_heat * -6.16945482916233e-5) + c2
    s = s + (-0.004912129963549095) + 0.16155273731656014 + 0.020567627621944414 + (
        -0.00022673685861264743) + c3
    s = ((p_heat / 10.0) * 0.0011767645885520982) + s
    s = s + (-0.0003130454297512388) + 0.07682260696697751
    s = (t1 * -0.18099692837559578) + s
    s = (t2 * 0.2296279168453285) + s
    shadow = fmin(0.85, fmax(0, s))
    opt = fmax(((-0.58 * shadow) + 1.0) * base, 1e-6)
    b_peak = 1.72 * B + 0.6
    zeff = fmin(0.8, fmax(0.15, ((0.0035 * opt) + 0.18) + (0.015 * fmax(1.6 - R, 0))))
    ok = (opt <= div_cap) and (zeff <= zeff_cap) and (b_peak <= hts_cap)
    values = [R, B, Ip, "physics_scaling_surrogate", p_fus, q, wall, base, shadow, opt, opt, b_peak,
              zeff, ok, 2.97472, R * R * R * B]
    return dict(zip(KEYS, values))


def wall_loading(p_neutron, r, a, kappa):
    return div(fmax(p_neutron, 0), fmax(math.sqrt((kappa * kappa + 1) * 0.5), 1e-9) * (
        fmax(a, 1e-9) * (fmax(r, 1e-9) * 39.47841760435743)))


def aries_cost_scaling(c0, r, b):
    return c_pow(fmax(b, 0), 0.8) * (c_pow(fmax(r, 0), 2.5) * fmax(c0, 0))


def cost_of_electricity(capital_annuity, o_and_m, p_net, cf):
    if p_net <= 0 or cf <= 0:
        return INF
    return div(fmax(capital_annuity + o_and_m, 0), (p_net * cf) * 8760)


def tritium_breeding_ratio(n_li6, sigma_li6, neutron_flux, blanket_vol):
    n = fmax(n_li6, 0)
    if n == 0:
        return 1.0
    s = fmax(sigma_li6, 0)
    if s == 0:
        return 1.0
    v = fmax(blanket_vol, 0)
    if v == 0:
        return 1.0
    phi = fmax(neutron_flux, 0)
    length = fmax(math.cbrt(v), 1e-9)
    capture = 1 - c_exp(-length * (n * s))
    flux_factor = 0.8 + 0.2 * (1 - c_exp(phi / -1e14))
    return (0.15 * capture) * flux_factor + 1.0


def scan_radius(r_min, r_max, steps):
    h = 0.0 if steps == 1 else (r_max - r_min) / float(steps - 1)
    rows = []
    for j in range(steps):
        r = float(j) * h + r_min
        b_t = fmin(12, fmax(4, 12 - 0.55 * (r - 2)))
        p_net = fmin(2000, fmax(200, ((r / 2.5) * (r / 2.5)) * 250))
        capital = (c_pow(fmax(b_t, 0), 0.8) * (c_pow(fmax(r, 0), 2.5) * 0.02)) * 1e9
        coe = div(fmax(capital * 0.1 + capital * 0.04, 0), (p_net * 0.85) * 8760)
        rows.append((r, b_t, p_net, 0.85, capital, coe))
    return rows


def same(a, b):
    """Equal as values of the result: both NaN, or equal with the same sign (so -0.0 != 0.0)."""
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    return type(a) is type(b) and a == b
