"""Sizes of the Petri-net kernels refused inside a 2 GiB memory group before anything is allocated
(tests/memory_group.py): broadcast views that cost their caller nothing stand for results and work
arrays that each fitted the bound alone and together ended the process."""
import pytest

from memory_group import SizedCase, case_id, limited_group  # noqa: F401 (a fixture)

SETUP = """
def net(n):
    return (np.broadcast_to(0.5, n), np.broadcast_to(0.0, (1, n)), np.broadcast_to(0.0, (n, 1)),
            np.ones(1))
"""

CASES = [
    # Thresholds, counters and means: three values per transition.
    SizedCase("firing estimate", "rz.vorn_sample_firing(np.broadcast_to(0.5, {n}), 1, 1, False)",
              refused=89_000_000, fits=1000,
              text="a firing estimate of 89000000 elements cannot be held in memory"),
    # Both products and the new marking, checked before the first product.
    SizedCase("marking update, matrices", "rz.vorn_marking_update(*net({n}))", setup=SETUP,
              refused=100_000_000, fits=1000,
              text="a marking update of 100000000 places and 1 transitions cannot be held in memory"),
    SizedCase("marking update, vectors", "rz.vorn_marking_update(*(np.broadcast_to(0.5, {n}),) * 4)",
              refused=267_000_000, fits=1000,
              text="a marking of 267000000 elements cannot be held in memory"),
    # The product of 1.04 GB beside the copy of the vector it multiplies, of 1.12 GB.
    SizedCase("activations",
              "rz.vorn_dense_activations(np.broadcast_to(1.0, ({n}, {n} + 10**7)), "
              "np.broadcast_to(1.0, {n} + 10**7))",
              refused=130_000_000, fits=1,
              text="a product vector of 140000000 elements cannot be held in memory"),
]


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_size_beyond_group_limit_is_refused_and_process_lives(case, limited_group):  # noqa: F811
    case.check(limited_group)
