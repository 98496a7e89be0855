"""A plain-Python FRC equilibrium, formula by formula, in the grouping and order of the model's
definition: Python floats are IEEE doubles and `math` calls the same libm, so every figure and
profile of a solve is expected bit for bit. Written for the tests; slow on purpose (no NumPy)."""

import math

MU0 = 1.2566370614359173e-6
TWO_MU0 = 2.5132741228718346e-6
M_I = 3.344325680132399e-27
TWO_M_I = 6.688651360264799e-27
HALF_M_I = 1.6721628400661996e-27
E = 1.602176634e-19
PI = 3.141592653589793
LN2 = 0.6931471805599453

NO_ROTATION = "steinhauer_2011_no_rotation_analytical"
ROTATING = "rostoker_qerushi_2002_rotating_rigid_rotor"
REFERENCE = ("Rostoker & Qerushi 2002; US 6,664,740 B2 rigid-rotor density closure n_j = n_j(0) "
             "exp[(m_j omega_j^2 r^2/2 - e_j phi + e_j omega_j psi)/T_j]")


class FrcError(Exception):
    pass


def fmax(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return a if a > b else b


def gradient(x, y):
    n = len(x)
    d = [0.0] * n
    h1, h2 = x[1] - x[0], x[2] - x[1]
    s = h1 + h2
    d[0] = (y[1] * (s / (h2 * h1)) + y[0] * (-(h1 + h1 + h2) / (s * h1))) - y[2] * (h1 / (s * h2))
    for i in range(1, n - 1):
        h1, h2 = x[i] - x[i - 1], x[i + 1] - x[i]
        d[i] = y[i + 1] * (h1 / (h2 * (h1 + h2))) + (
            y[i] * ((h2 - h1) / (h1 * h2)) - y[i - 1] * (h2 / (h1 * (h1 + h2))))
    h1, h2 = x[n - 2] - x[n - 3], x[n - 1] - x[n - 2]
    d[n - 1] = (y[n - 3] * (h2 / ((h2 + h1) * h1)) - y[n - 2] * ((h2 + h1) / (h2 * h1))) + y[
        n - 1] * ((h2 + h2 + h1) / (h2 * (h2 + h1)))
    return d


def interp(rho, values, r):
    if r <= rho[0]:
        return values[0]
    for k in range(1, len(rho)):
        if r <= rho[k]:
            h = rho[k] - rho[k - 1]
            t = 0.0 if h == 0.0 else (r - rho[k - 1]) / h
            return t * (values[k] - values[k - 1]) + values[k - 1]
    return values[-1]


def resample(rho, values, x):
    if not rho or len(rho) != len(values):
        raise FrcError("rho and value profiles must have matching non-empty lengths")
    rc, vc = [], []
    for r, v in zip(rho, values):
        if not x >= r:
            break
        rc.append(r)
        vc.append(v)
    if not rc:
        raise FrcError("rho_grid must contain points below R_s")
    if x > rc[-1]:
        rc.append(x)
        vc.append(interp(rho, values, x))
    return rc, vc


def cyl(a, b):
    return [((u * 2) * PI) * v for u, v in zip(a, b)]


def trapz(x, y):
    s = 0.0
    for i in range(1, len(x)):
        s += (x[i] - x[i - 1]) * ((y[i] + y[i - 1]) * 0.5)
    return s if len(x) >= 2 else 0.0


def max_abs(x):
    m = 0.0
    for v in x:
        a = abs(v)
        if a > m:
            m = a
    return m


def sss(x, s):
    acc = -0.0
    for v in x:
        acc += (v / s) * (v / s)
    return acc


def argmax(x):
    best, j = -math.inf, 0
    for i, v in enumerate(x):
        if v > best:
            best, j = v, i
    return j


def s_parameter(rho, bz, r_s, t_i):
    rc, bc = resample(rho, bz, r_s)
    momentum = math.sqrt((t_i * TWO_M_I) * E)
    u = [((r * E) * abs(b)) / momentum for r, b in zip(rc, bc)]
    return trapz(rc, u) / r_s


def finite_pos(v):
    return math.isfinite(v) and v > 0


def solve(rho, n0, t_i_ev, t_e_ev, theta_dot, r_s, b_ext, delta=None, tolerance=1e-10):
    """The 77-entry result as a dict of lists and scalars, or FrcError with the text."""
    rho = [float(v) for v in rho]
    if not finite_pos(tolerance):
        raise FrcError("tolerance must be positive")
    if not finite_pos(n0):
        raise FrcError("n0 must be positive")
    if not (finite_pos(t_i_ev) and finite_pos(t_e_ev)):
        raise FrcError("ion and electron temperatures must be positive")
    if not finite_pos(r_s):
        raise FrcError("R_s must be positive")
    if not math.isfinite(b_ext) or b_ext == 0:
        raise FrcError("B_ext must be non-zero")
    if delta is not None and not finite_pos(delta):
        raise FrcError("delta must be positive when provided")
    if not math.isfinite(theta_dot):
        raise FrcError("theta_dot must be finite")
    if len(rho) < 4:
        raise FrcError("rho_grid must contain at least four points")
    if not all(math.isfinite(r) for r in rho):
        raise FrcError("rho_grid must contain finite values")
    if rho[0] != 0.0:
        raise FrcError("rho_grid must start at the magnetic axis radius 0")
    if not all(rho[i] < rho[i + 1] for i in range(len(rho) - 1)):
        raise FrcError("rho_grid must be strictly increasing")
    if not r_s < rho[-1]:
        raise FrcError("rho_grid must include radii outside the separatrix radius R_s")

    if delta is None:
        delta = math.sqrt((TWO_M_I * t_i_ev) * E) / (abs(b_ext) * E)
    ys = [(r * r - r_s * r_s) / ((r_s + r_s) * delta) for r in rho]
    ts = [math.tanh(y) for y in ys]
    bz = [t * (-b_ext) for t in ts]
    jt = [(r * ((1 - t * t) * b_ext)) / ((MU0 * r_s) * delta) for r, t in zip(rho, ts)]

    def ell(y):
        return (abs(y) + math.log1p(math.exp(-2 * abs(y)))) - LN2

    psi = [((-b_ext * r_s) * delta) * (ell(y) - ell(ys[0])) for y in ys]
    p_ext = (b_ext * b_ext) / TWO_MU0
    p = []
    for b in bz:
        v = p_ext - (b * b) / TWO_MU0
        p.append(0.0 if (v < 0 or math.isnan(v)) else v)
    if tolerance < abs(theta_dot):
        a = (HALF_M_I * theta_dot) * theta_dot
        k = (t_i_ev + t_e_ev) * E
        if ((a * rho[-1]) * rho[-1]) / k > 300:
            raise FrcError("rotation drive exceeds the rotating-closure validity cap")
        p = [math.exp(((a * r) * r) / k) * v for r, v in zip(rho, p)]
    residual = max_abs([t * b_ext + b for t, b in zip(ts, bz)])
    dbz_an = [(r * ((1 - t * t) * (-b_ext))) / (r_s * delta) for r, t in zip(rho, ts)]
    return _diagnostics(rho, psi, bz, jt, p, dbz_an, n0, t_i_ev, t_e_ev, theta_dot, r_s, b_ext,
                        tolerance, residual, delta)


def _norms(res, scale):
    return max_abs(res) / scale, math.sqrt(sss(res, scale) / float(len(res)))


def _rel(a, x, tol):
    return abs(a - x) / fmax(abs(x), tol)


def _diagnostics(rho, psi, bz, jt, p, dbz_an, n0, t_i, t_e, theta_dot, r_s, b_ext, tol, residual,
                 delta):
    n = len(rho)
    T = t_i + t_e
    p_ext = (b_ext * b_ext) / 2.5132741228718346e-06
    out = {}
    g = gradient(rho, bz)
    sep_grad = interp(rho, g, r_s)
    sep_j = interp(rho, jt, r_s)
    sheet = trapz(rho, jt)
    ampere = [j * MU0 + gi for j, gi in zip(jt, g)]
    s_amp = fmax(fmax(tol, max_abs(g)), max_abs(jt) * MU0)
    psi_axis = psi[0]
    psi_sep = interp(rho, psi, r_s)
    span = psi_sep - psi_axis
    if tol >= abs(span):
        raise FrcError("psi separatrix span must be non-zero")
    psin = [(v - psi[0]) / span for v in psi]
    psin_sep = interp(rho, psin, r_s)
    psin_res = max_abs([a - (v - psi[0]) / span for a, v in zip(psin, psi)])
    exp_grad = (-b_ext) / delta
    exp_j = b_ext / (MU0 * delta)
    exp_sheet = (bz[0] - bz[-1]) / MU0
    _, v = resample(rho, psin, r_s)
    monotonic = all(v[k + 1] >= v[k] - tol for k in range(len(v) - 1))
    _, v = resample(rho, psin, r_s)
    bounded = all(-tol <= x <= 1 + tol for x in v)
    dpsi = gradient(rho, psi)
    flux_res = [d - r * b for d, r, b in zip(dpsi, rho, bz)]
    s_flux = fmax(fmax(tol, max_abs([r * b for r, b in zip(rho, bz)])), max_abs(dpsi))
    # Field null.
    r_null = None
    for k in range(n - 1):
        if math.copysign(1, bz[k]) != math.copysign(1, bz[k + 1]):
            if bz[k + 1] == bz[k]:
                r_null = rho[k]
            else:
                t = (-bz[k]) / (bz[k + 1] - bz[k])
                r_null = (rho[k + 1] - rho[k]) * t + rho[k]
            break
    if r_null is None:
        best, j = math.inf, 0
        for i, b in enumerate(bz):
            if abs(b) < best:
                best, j = abs(b), i
        r_null = rho[j]
    best, sep_index = math.inf, 0
    for i, r in enumerate(rho):
        if abs(r - r_null) < best:
            best, sep_index = abs(r - r_null), i
    inside = [i for i in range(n) if all(rho[j] < r_s for j in range(i + 1))]
    b_in = bz[inside[-1]] if inside else None
    outside = [i for i in range(n) if rho[i] > r_s]
    b_out = bz[outside[0]] if outside else None
    reversal = (b_in is not None and b_out is not None and math.isfinite(b_in)
                and math.isfinite(b_out) and b_in * b_out < 0)
    peak_p = max_abs(p)
    dens = [v / (T * E) for v in p]
    beta = [v / fmax(p_ext, tol) for v in p]
    rc, bc = resample(rho, beta, r_s)
    beta_avg = trapz(rc, cyl(rc, bc)) / ((PI * r_s) * r_s)
    pb = [(b * b) / TWO_MU0 + v - p_ext for b, v in zip(bz, p)]
    s_pb = fmax(fmax(tol, peak_p), p_ext)
    pga = [(b * d) / (-1.2566370614359173e-06) for b, d in zip(bz, dbz_an)]
    dp = gradient(rho, p)
    pg_res = [a - b for a, b in zip(dp, pga)]
    s_pg = fmax(fmax(tol, max_abs(dp)), max_abs(pga))
    jb = [j * b for j, b in zip(jt, bz)]
    fb = [a - b for a, b in zip(dp, jb)]
    s_fb = fmax(fmax(tol, max_abs(dp)), max_abs(jb))
    rc, nc = resample(rho, dens, r_s)
    line_density = trapz(rc, cyl(rc, nc))
    rc, pc = resample(rho, p, r_s)
    e_p = trapz(rc, cyl(pc, rc))
    d = [p_ext - (b * b) / TWO_MU0 for b in bz]
    rc, dc = resample(rho, d, r_s)
    e_d = trapz(rc, cyl(dc, rc))
    closure = abs(e_p - e_d) / fmax(fmax(abs(e_p), abs(e_d)), tol)
    rho_m = [v * M_I for v in dens]
    w = theta_dot
    integrand = [r * ((((w * r) * (w * r)) * (m * 0.5) + ((b * b) / TWO_MU0 + v * 1.5)) * 2 * PI)
                 for v, b, r, m in zip(p, bz, rho, rho_m)]
    energy = trapz(rho, integrand)
    ratio = trapz(rho, cyl(p, rho)) / fmax(((p_ext * PI) * r_s) * r_s, tol)
    s_par = s_parameter(rho, bz, r_s, t_i)
    cf = [((m * w) * w) * r for m, r in zip(rho_m, rho)]
    rot = [a - b for a, b in zip(fb, cf)]
    s_rot = fmax(fmax(fmax(tol, max_abs(dp)), max_abs(jb)), max_abs(cf))
    mach = (abs(w) * r_s) / fmax(math.sqrt((T * E) / M_I), tol)
    itp = (T * n0) * E
    dpk = max_abs(dens)
    rotating = w != 0

    out["rho"] = rho
    out["psi"] = psi
    out["psi_normalized"] = psin
    out["B_z"] = bz
    out["B_theta"] = [0.0] * n
    out["J_theta"] = jt
    out["p"] = p
    out["density_m3"] = dens
    out["beta"] = beta
    out["R_null"] = r_null
    out["target_separatrix_radius_m"] = r_s
    out["separatrix_radius_error_m"] = abs(r_null - r_s)
    out["separatrix_index"] = sep_index
    out["field_reversal_passed"] = reversal
    out["s_parameter"] = s_par
    out["energy_J"] = energy
    out["converged"] = True
    out["residual"] = residual
    out["delta"] = delta
    out["psi_axis_Wb"] = psi_axis
    out["psi_separatrix_Wb"] = psi_sep
    out["psi_normalized_axis_error"] = abs(psin[0])
    out["psi_normalized_separatrix"] = psin_sep
    out["psi_normalized_separatrix_error"] = abs(psin_sep - 1.0)
    out["psi_normalized_residual_linf"] = psin_res
    out["psi_normalized_monotonic_passed"] = monotonic
    out["psi_normalized_bounds_passed"] = bounded
    out["pressure_balance_ratio"] = ratio
    out["pressure_balance_residual"] = pb
    out["pressure_balance_residual_linf"], out["pressure_balance_residual_l2"] = _norms(pb, s_pb)
    out["pressure_gradient_analytic_Pa_m"] = pga
    out["pressure_gradient_residual"] = pg_res
    out["pressure_gradient_residual_linf"], out["pressure_gradient_residual_l2"] = _norms(
        pg_res, s_pg)
    out["peak_pressure_pa"] = peak_p
    out["density_peak_m3"] = dpk
    out["input_density_m3"] = n0
    out["central_density_residual_m3"] = dpk - n0
    out["central_density_relative_error"] = abs(dpk - n0) / fmax(fmax(dpk, n0), tol)
    out["beta_peak"] = max_abs(beta)
    out["beta_separatrix_average"] = beta_avg
    out["particle_line_density_m1"] = line_density
    out["separatrix_pressure_energy_J_m"] = e_p
    out["separatrix_magnetic_deficit_energy_J_m"] = e_d
    out["separatrix_energy_closure_relative_error"] = closure
    out["input_thermal_pressure_pa"] = itp
    out["thermal_pressure_ratio"] = itp / s_pb
    out["flux_derivative_residual"] = flux_res
    out["flux_derivative_residual_linf"], out["flux_derivative_residual_l2"] = _norms(
        flux_res, s_flux)
    out["ampere_residual"] = ampere
    out["ampere_residual_linf"], out["ampere_residual_l2"] = _norms(ampere, s_amp)
    out["peak_j_theta_A_m2"] = max_abs(jt)
    out["separatrix_bz_gradient_T_m"] = sep_grad
    out["separatrix_expected_bz_gradient_T_m"] = exp_grad
    out["separatrix_gradient_relative_error"] = _rel(sep_grad, exp_grad, tol)
    out["separatrix_current_density_A_m2"] = sep_j
    out["separatrix_expected_current_density_A_m2"] = exp_j
    out["separatrix_current_density_relative_error"] = _rel(sep_j, exp_j, tol)
    out["sheet_current_integral_A_m"] = sheet
    out["expected_sheet_current_integral_A_m"] = exp_sheet
    out["sheet_current_integral_relative_error"] = _rel(sheet, exp_sheet, tol)
    out["force_balance_residual"] = fb
    out["force_balance_residual_linf"], out["force_balance_residual_l2"] = _norms(fb, s_fb)
    out["model"] = ROTATING if rotating else NO_ROTATION
    out["theta_dot"] = w
    out["rotation_reference"] = REFERENCE if rotating else ""
    out["centrifugal_source_Pa_m"] = cf
    out["rotation_force_balance_residual"] = rot
    out["rotation_force_balance_residual_linf"], out["rotation_force_balance_residual_l2"] = (
        _norms(rot, s_rot))
    out["rotation_mach_number"] = mach
    out["rotation_pressure_peak_radius_m"] = rho[argmax(p)]
    out["pressure_clipped_fraction"] = 0.0
    return out
