// Inverse reconstruction of two pedestal profiles from probe measurements by a damped
// Levenberg-Marquardt iteration with an adaptive step scale and a clamped update.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/core/config/reactor_config.hpp"
#include "rozude/core/inverse/jacobian.hpp"
#include "rozude/math/pinv.hpp"

namespace rozude::core {

enum class JacobianMode { Analytical, FiniteDifference };

// "analytical" or "fd" / "finite_difference" / "finite-difference" after ASCII lower-casing.
std::optional<JacobianMode> parse_jacobian_mode(std::string_view text);

// The starting record of both profiles when the caller gives no vector.
inline constexpr PedestalParams DEFAULT_INITIAL_PARAMS{
    .ped_top = 0.9, .ped_width = 0.08, .ped_height = 1.0, .core_alpha = 0.2};

// A record as a parameter vector [ped_height, ped_top, ped_width, core_alpha].
std::array<double, 4> params_to_vector(const PedestalParams& params);

// No vector gives `fallback`; exactly four values map by name; any other length is refused
// (ArgumentRefused).
Result<PedestalParams> pedestal_vector_to_params(const std::optional<std::vector<double>>& vector,
                                                 const PedestalParams& fallback);

// Outcome of one fit.
struct InverseResult {
    PedestalParams params_p{};
    PedestalParams params_ff{};
    bool converged = false;
    std::uint64_t iterations = 0;
    double residual = 0.0;  // RMSE of the returned parameters
};

// Each element limited to [-0.5, 0.5].
std::vector<double> clamp_step(std::span<const double> step);

// LinAlg error unless `delta` holds exactly 8 finite values.
Result<void> check_delta_finite(std::span<const double> delta, std::string_view label);

// m x 8 matrix from m rows of 8 values; ConfigError messages start with `label`.
Result<math::RowMatrix> jacobian_rows_to_matrix(const JacobianRows& rows, std::string_view label);

// The clamped damped least-squares update -(JᵀJ + λI)⁻¹Jᵀr, through the pseudo-inverse of
// J augmented with √λ·I; LinAlg messages start with `label`.
Result<std::vector<double>> levenberg_marquardt_step(const math::RowMatrix& jacobian,
                                                     std::span<const double> residual,
                                                     double lambda, std::string_view label);

// The fit proper: validation, up to 40 iterations, final evaluation; `stop` is polled before each
// iteration (Interrupted).
Result<InverseResult> fit_pedestal_profiles(std::span<const double> probes,
                                            std::span<const double> measurements,
                                            const PedestalParams& initial_p,
                                            const PedestalParams& initial_ff, JacobianMode mode,
                                            Interrupt& stop = Interrupt::never());

// The whole call in its fixed order: mode, initial_p, initial_ff, then the fit. An unknown mode
// and a vector of the wrong length are refused (ArgumentRefused) before the fit; the fit's own
// failures are its errors.
Result<InverseResult> reconstruct(std::span<const double> probes,
                                  std::span<const double> measurements,
                                  std::string_view jacobian_mode,
                                  const std::optional<std::vector<double>>& initial_p,
                                  const std::optional<std::vector<double>>& initial_ff,
                                  Interrupt& stop = Interrupt::never());

// "InverseResult(converged=true, iters=3, residual=1.500e-7)".
std::string inverse_result_repr(const InverseResult& result);

}  // namespace rozude::core
