#ifndef ZELVO_SPACE_CHARGE_SPACE_CHARGE_CONSTANTS_HPP
#define ZELVO_SPACE_CHARGE_SPACE_CHARGE_CONSTANTS_HPP

// Unit factors of the space-charge engines.  Charges are counted in e and
// lengths in mm, so a field sums q/r^2 in e/mm^2; dividing by eps0/e (in
// e/(V m)) gives V/m, and times a charge in e that is MeV/m.  Here
// eps0 = 1/(mu0 c^2) with mu0 = 4 pi 1e-7 H/m and e = 1.602176565e-19 C, the
// values the engines have always used.

#include "runtime/constants.hpp"

namespace ZLV {
constexpr double classic_mu0 = 4e-7 * pi;                                                  // H/m
constexpr double classic_elementary_charge = 1.602176565e-19;                              // C
constexpr double eps0_over_e = 1 / (classic_mu0 * clight * clight) / classic_elementary_charge;  // 55263495.99065812
constexpr double four_pi_eps0_over_e = 4 * pi * eps0_over_e;                               // 694461572.063762
}  // namespace ZLV

#endif
