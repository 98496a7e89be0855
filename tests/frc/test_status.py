"""py_rotating_frc_bvp_acceptance_status: the fixed acceptance dictionary."""

REFERENCE = ("Rostoker & Qerushi 2002; US 6,664,740 B2 rigid-rotor density closure n_j = n_j(0) "
             "exp[(m_j omega_j^2 r^2/2 - e_j phi + e_j omega_j psi)/T_j]")
CLAIM = (
    "The rotating rigid-rotor equilibrium solves the source-verified Rostoker & Qerushi (2002) "
    "one-dimensional one-ion centrifugal force balance d/dr[p + B_z^2/(2 mu_0)] = rho omega^2 r "
    "with the rigid-rotor density closure, reducing bit-exactly to the accepted Steinhauer "
    "no-rotation contract at theta_dot == 0. Verbatim Steinhauer 2011 Figure 3 digitised parity is "
    "NOT claimed and remains a separate external-parity gate; C-2U performance/topology references "
    "are context only, not a figure-parity certification.")
REQUIRED = ("Rostoker & Qerushi 2002 Phys. Plasmas 9 3057 (one space dimension, one ion); "
            "US 6,664,740 B2 rigid-rotor density closure")


def test_status_dictionary(rz):
    status = rz.py_rotating_frc_bvp_acceptance_status()
    labels = status.pop("non_closing_references")
    assert status == {
        "status": "implemented_rostoker_qerushi_1d_rotating_closure",
        "accepted_contract": "steinhauer_2011_no_rotation_analytical",
        "rotating_bvp_implemented": True,
        "rotating_closure_reference": REFERENCE,
        "solver_action": "solve_outer_anchored_centrifugal_force_balance_for_nonzero_theta_dot",
        "required_reference": REQUIRED,
        "reduces_to_no_rotation_contract": True,
        "steinhauer_figure3_parity_claimed": False,
        "claim_boundary": CLAIM,
    }
    assert (len(CLAIM), len(REFERENCE), len(REQUIRED)) == (507, 140, 120)
    assert status["rotating_bvp_implemented"] is True
    assert status["steinhauer_figure3_parity_claimed"] is False
    assert type(labels) is list and [type(s) for s in labels] == [str] * 3
    assert "2018" in labels[0]
    assert "2017" in labels[1] and "C-2U" in labels[1] and "table" in labels[1]
    assert "2011" in labels[2] and "Fig. 5" in labels[2]


def test_status_key_order_and_fresh_objects(rz):
    first = rz.py_rotating_frc_bvp_acceptance_status()
    assert list(first) == [
        "status", "accepted_contract", "rotating_bvp_implemented", "rotating_closure_reference",
        "solver_action", "required_reference", "reduces_to_no_rotation_contract",
        "steinhauer_figure3_parity_claimed", "non_closing_references", "claim_boundary"]
    first["non_closing_references"].append("changed")
    first["status"] = "changed"
    second = rz.py_rotating_frc_bvp_acceptance_status()
    assert second is not first and len(second["non_closing_references"]) == 3
    assert second["status"] == "implemented_rostoker_qerushi_1d_rotating_closure"
    # The no-rotation model label of a solve is the accepted contract.
    assert second["accepted_contract"] == "steinhauer_2011_no_rotation_analytical"
