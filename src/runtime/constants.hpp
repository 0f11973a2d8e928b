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

}  // namespace ZLV

#endif
