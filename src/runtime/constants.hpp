#ifndef ZELVO_RUNTIME_CONSTANTS_HPP
#define ZELVO_RUNTIME_CONSTANTS_HPP

// Physical constants and units of the core.
//
// Inside the core every quantity is in mm, mrad, MeV/c, MeV, mm/c and
// elementary charges.  A value given in another unit is converted by
// multiplying with that unit's constant (2 ns is 2*ZLV::ns mm/c) or dividing by
// it (a charge in elementary charges divided by ZLV::nC is in nC).

namespace ZLV {

constexpr double clight = 299792458;  // speed of light, m/s

// Masses in MeV/c^2.
constexpr double electronmass = 0.51099895;
constexpr double protonmass = 938.2720813;
constexpr double muonmass = 105.6583745;

constexpr double muonlifetime = 658638.3641485437;  // proper lifetime c*tau, mm/c

// Anomalous magnetic moments a = (g - 2)/2.
constexpr double electron_anomalous_magnetic_moment = 0.00115965218062;
constexpr double proton_anomalous_magnetic_moment = 1.792854734463;
constexpr double muon_anomalous_magnetic_moment = 0.00116592059;

// Time units in mm/c.
constexpr double s = 2.99792458e11;
constexpr double ms = 299792458;
constexpr double us = 299792.458;
constexpr double ns = 299.792458;
constexpr double ps = 0.299792458;
constexpr double fs = 0.000299792458;

// Charge units in elementary charges.
constexpr double C = 6.241509074460763e18;
constexpr double mC = 6241509074460763;
constexpr double uC = 6241509074460.763;
constexpr double nC = 6241509074.460763;
constexpr double pC = 6241509.0744607635;

// Unit conversions of the core's length, angle and energy units, used by name
// wherever a value crosses from an SI setter to the core's units.
constexpr double mm_per_m = 1000;      // metres to millimetres
constexpr double mrad_per_rad = 1000;  // radians (or slopes) to milliradians
constexpr double MeV_per_eV = 1e-6;    // electronvolts to MeV
constexpr double pi = 3.141592653589793238462643383279502884;
constexpr double two_pi = 2 * pi;

// Magnetic rigidity: a particle of momentum P (MeV/c) and charge Q (e) has
// B rho = P / (MeV_per_T_m * Q) in T m; MeV_per_T_m = c/10^6 is 299.792458
// MeV/c per T m and per elementary charge.
constexpr double MeV_per_T_m = clight * 1e-6;  // 299.792458

// Vacuum permeability and permittivity (SI, CODATA 2018).
constexpr double mu0 = 1.25663706212e-6;       // N/A^2
constexpr double eps0 = 8.8541878128e-12;      // F/m

// The fine-structure constant alpha = e^2/(4 pi eps0 hbar c) (CODATA 2018).
constexpr double fine_structure_constant = 7.2973525693e-3;

}  // namespace ZLV

#endif
