// Mathematical and physical constants shared by the libraries, each named with its unit.
// CODATA 2018 values; the digits are those the formulas have always used, so results keep their
// bits.
#pragma once

namespace rozude::constants {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kFourPi = 12.566370614359172;

// Vacuum permeability mu0 [H/m] (4 pi 1e-7).
inline constexpr double kVacuumPermeabilityHPerM = 1.2566370614359173e-6;

// Elementary charge [C], numerically also joules per electronvolt.
inline constexpr double kElementaryChargeC = 1.602176634e-19;
inline constexpr double kJoulePerEv = kElementaryChargeC;
inline constexpr double kJoulePerKev = 1.602176634e-16;
// Joules per MeV as the double product 1.602176634e-19 * 1e6 (one ulp below 1.602176634e-13).
inline constexpr double kJoulePerMev = 1.6021766339999998e-13;

inline constexpr double kProtonMassKg = 1.67262192369e-27;
inline constexpr double kElectronMassKg = 9.1093837e-31;
// Helium-4 nucleus (alpha particle): mass and charge 2e.
inline constexpr double kAlphaMassKg = 6.6446573357e-27;
inline constexpr double kAlphaChargeC = 3.204353268e-19;

}  // namespace rozude::constants
