"""The Thomas recurrence on Python floats, in the native solver's order of operations: the loop-order oracle
of every tridiagonal solve (the transport step here, the reduced-MHD and blanket replays in the tests).
Python floats are IEEE doubles, so the result is the native one bit for bit."""

from __future__ import annotations

import operator
from collections.abc import Callable, Sequence


def thomas(
    sub: Sequence[float],
    diag: Sequence[float],
    sup: Sequence[float],
    rhs: Sequence[float],
    divide: Callable[[float, float], float] = operator.truediv,
) -> list[float]:
    """Solves the system with sub-diagonal `sub` (sub[0] unused), diagonal `diag` and super-diagonal `sup`
    (sup[-1] unused) without pivoting. `divide` is Python's division, which raises on a zero pivot; a replay
    that must follow the native solver through zero pivots passes an IEEE division (inf and NaN)."""
    n = len(rhs)
    sup_mod = [0.0] * n
    rhs_mod = [0.0] * n
    sup_mod[0] = divide(sup[0], diag[0])
    rhs_mod[0] = divide(rhs[0], diag[0])
    for j in range(1, n):
        m = diag[j] - sup_mod[j - 1] * sub[j]
        if j < n - 1:
            sup_mod[j] = divide(sup[j], m)
        rhs_mod[j] = divide(rhs[j] - sub[j] * rhs_mod[j - 1], m)
    x = [0.0] * n
    x[n - 1] = rhs_mod[n - 1]
    for i in range(n - 2, -1, -1):
        x[i] = rhs_mod[i] - sup_mod[i] * x[i + 1]
    return x
