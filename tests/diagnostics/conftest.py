"""Fixtures of the diagnostics tests: the flux-loop positions of the sensor suite."""
import math


def loop_positions():
    """(R, Z) of the 20 flux loops: angle step 2π/19, so loop 19 sits on loop 0."""
    out = []
    for i in range(20):
        a = (i * 6.283185307179586) / 19
        out.append((math.cos(a) * 3.5 + 6.0, math.sin(a) * 6.3))
    return out
