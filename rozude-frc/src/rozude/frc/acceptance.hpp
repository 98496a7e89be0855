// What the FRC equilibrium claims about its rotating solve: the closure it implements, the
// contract it reduces to without rotation, its literature, and the parity it does not claim.
#pragma once

#include <array>
#include <string_view>

#include "rozude/frc/records.hpp"

namespace rozude::frc {

struct RotatingClosureAcceptance {
    std::string_view status = "implemented_rostoker_qerushi_1d_rotating_closure";
    std::string_view accepted_contract = kNoRotationModel;
    bool rotating_bvp_implemented = true;
    std::string_view rotating_closure_reference = kRotatingClosureReference;
    std::string_view solver_action =
        "solve_outer_anchored_centrifugal_force_balance_for_nonzero_theta_dot";
    std::string_view required_reference =
        "Rostoker & Qerushi 2002 Phys. Plasmas 9 3057 (one space dimension, one ion); "
        "US 6,664,740 B2 rigid-rotor density closure";
    bool reduces_to_no_rotation_contract = true;
    bool steinhauer_figure3_parity_claimed = false;
    // The literature that does not settle the figure-parity question.
    std::array<std::string_view, 3> non_closing_references = {
        "FRC equilibrium literature, 2018 (context only)",
        "C-2U experiment, 2017: the positive-net-heating table (performance context only)",
        "Steinhauer 2011, Fig. 5 (profile context only)",
    };
    std::string_view claim_boundary =
        "The rotating rigid-rotor equilibrium solves the source-verified Rostoker & Qerushi (2002) "
        "one-dimensional one-ion centrifugal force balance d/dr[p + B_z^2/(2 mu_0)] = rho omega^2 "
        "r with the rigid-rotor density closure, reducing bit-exactly to the accepted Steinhauer "
        "no-rotation contract at theta_dot == 0. Verbatim Steinhauer 2011 Figure 3 digitised "
        "parity is NOT claimed and remains a separate external-parity gate; C-2U "
        "performance/topology references are context only, not a figure-parity certification.";
};

// The fixed status, the same on every call.
inline RotatingClosureAcceptance rotating_closure_acceptance() { return {}; }

}  // namespace rozude::frc
