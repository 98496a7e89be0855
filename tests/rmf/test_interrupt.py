"""Ctrl-C stops the paced waits and long loops of the RMF controller and the Petri-net sampler:
each case runs in a child process that receives SIGINT half a second into a call far too long to
finish, must raise KeyboardInterrupt, and must then run a short call on the same object."""
import pytest

from child_process import INTERRUPTED_AND_USABLE, interrupt_child

PRELUDE = """
def paced(mode, f_sampling_hz):
    c = rz.PyRmfController(rz.PyRmfConfig(f_sampling_hz=f_sampling_hz))
    c.enable_pacing(getattr(rz.PyPacingMode, mode))
    return c
"""

# (set-up, the long call, a short call afterwards on the same object)
CASES = {
    # A period of 1000 s: one tick sleeps or spins far longer than the test.
    "rmf sleep": ("c = paced('Sleep', 1e-3)", "c.step(0.0)", "c.phi_ant == 0.0"),
    "rmf spin": ("c = paced('Spin', 1e-3)", "c.step(0.0)", "c.safety_violations == 0"),
    "rmf horizon": ("c = rz.PyRmfController(rz.PyRmfConfig())",
                    "c.step_horizon(np.broadcast_to(np.zeros(1), (2**25,)))",  # some 6 s
                    "len(c.step_horizon(np.zeros(3))) == 3"),
    "firing": ("p = np.full(1000, 0.5)", "rz.vorn_sample_firing(p, 2**62, 1, True)",
               "rz.vorn_sample_firing(p, 2, 1, True).shape == (1000,)"),
}


@pytest.mark.parametrize("case", CASES)
def test_sigint_stops_the_call(case):
    setup, call, after = CASES[case]
    assert interrupt_child(PRELUDE + setup, call, f"assert {after}") == INTERRUPTED_AND_USABLE
