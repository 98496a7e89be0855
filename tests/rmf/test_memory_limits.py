"""Sizes of the RMF controller refused inside a 2 GiB memory group, as in a container or a batch job:
each fits the group alone, which is all that was checked before, but not beside what the process
already holds, so the kernel killed the process while its pages were filled. Now it raises MemoryError
before anything is allocated, the process and the controller go on, and a size that fits still runs
(tests/memory_group.py)."""
import pytest

from memory_group import GROUP_LIMIT, SizedCase, case_id, limited_group  # noqa: F401 (a fixture)

POOLS = int(0.55 * GROUP_LIMIT) // 16  # neurons of two pools of doubles: 55 % of the group
HORIZON = int(0.4 * GROUP_LIMIT) // 8  # samples whose results take 40 % of the group

CASES = [
    # A second controller with pools as large as those of the one already held.
    SizedCase("pools", "rz.PyRmfController(rz.PyRmfConfig(n_neurons={n}))", refused=POOLS, fits=128,
              setup=f"held = rz.PyRmfController(rz.PyRmfConfig(n_neurons={POOLS}))",
              then="assert held.step(0.0) == 0.6283185307179586",
              text=f"two pools of {POOLS} neurons cannot be held in memory"),
    # A broadcast trajectory costs nothing; its results are full size, beside 75 % of the group held.
    SizedCase("horizon", "c.step_horizon(np.broadcast_to(np.zeros(1), ({n},)))", refused=HORIZON, fits=10,
              setup="ballast = hold(0.75)\n"
                    "c = rz.PyRmfController(rz.PyRmfConfig(n_neurons=0))",
              # Ten ticks at a constant phase: every one after the first measures no rotation.
              then="assert c.safety_violations == 9",
              text=f"a horizon of {HORIZON} samples cannot be held in memory"),
]


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_size_beyond_group_limit_is_refused_and_process_lives(case, limited_group):  # noqa: F811
    case.check(limited_group)
