// Pedestal profile shape over the normalised flux and the validity test of its parameters.
// Shared by the profile-mode source update and the inverse reconstruction's forward model.
#pragma once

#include <string_view>

#include "rozude/base/error.hpp"
#include "rozude/core/config/reactor_config.hpp"

namespace rozude::core {

// A tanh step of height ped_height centred on ped_top plus a parabolic core term that vanishes
// at ped_top and beyond. x is the normalised flux.
double pedestal_profile(double x, const PedestalParams& params);

// ConfigError unless ped_top and ped_width are finite and positive and ped_height and
// core_alpha finite; `name` (the caller's name of the record) starts every message.
Result<void> check_pedestal_params(const PedestalParams& params, std::string_view name);

}  // namespace rozude::core
