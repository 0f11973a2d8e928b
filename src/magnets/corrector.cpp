/*
 * Translates steering strengths and kicks into the single order-0 coefficient that Multipole
 * stores and tracks, and back. Both setters replace the whole list, so either getter reads what
 * the other setter wrote, scaled by P/q.
 */
#include "magnets/corrector.hpp"

#include <complex>

#include "elements/visitor.hpp"
#include "runtime/constants.hpp"

namespace {

// MeV/c per T mm and unit charge: a strength of 1 T mm kicks by 0.299792458 MeV/c.
constexpr double MeV_per_T_mm = ZLV::MeV_per_T_m / ZLV::mm_per_m;

std::complex<double> strength_of(double hx_T_mm, double hy_T_mm) {
  return {-MeV_per_T_mm * hx_T_mm, MeV_per_T_mm * hy_T_mm};
}

}  // namespace

Corrector::Corrector(double length_m, double hx_T_mm, double hy_T_mm) : Multipole(length_m) {
  set_strength(hx_T_mm, hy_T_mm);
}

Corrector::Corrector(double length_m, double P_over_q, double hkick_mrad, double vkick_mrad) : Multipole(length_m) {
  // A NaN P/q makes the coefficient NaN while Multipole keeps the kicks, until autophase scales
  // them to the reference particle.
  set_kick(P_over_q, hkick_mrad, vkick_mrad);
}

void Corrector::accept_(Visitor& v) { v.visit(static_cast<Multipole*>(this)); }
void Corrector::accept_(ConstVisitor& v) const { v.visit(static_cast<Multipole const*>(this)); }

void Corrector::set_kick(double P_over_q, double hkick_mrad, double vkick_mrad) {
  // At P/q = 299.792458, hkick = 2 gives KnL_0 = -0.002, which get_strength reads as hx = 2 T mm.
  set_KnL(P_over_q, {{-hkick_mrad / ZLV::mrad_per_rad, vkick_mrad / ZLV::mrad_per_rad}});
}

StaticVector<2> Corrector::get_kick(double P_over_q) const {
  const Coefficients K = get_KnL(P_over_q);
  // Guards K[0], since the inherited setters accept an empty list.
  if (K.empty()) return {0.0, 0.0};
  return {-ZLV::mrad_per_rad * K[0].real(), ZLV::mrad_per_rad * K[0].imag()};
}

void Corrector::set_strength(double hx_T_mm, double hy_T_mm) { set_strengths({strength_of(hx_T_mm, hy_T_mm)}); }

StaticVector<2> Corrector::get_strength() const {
  const Coefficients S = get_strengths();
  if (S.empty()) return {0.0, 0.0};
  return {S[0].real() / -MeV_per_T_mm, S[0].imag() / MeV_per_T_mm};
}

void Corrector::vary_strength(double dhx_T_mm, double dhy_T_mm) {
  const Coefficients S = get_strengths();
  const std::complex<double> S0 = S.empty() ? std::complex<double>() : S[0];
  // The one-element list drops higher orders; strength_of is linear, so increments simply add.
  set_strengths({S0 + strength_of(dhx_T_mm, dhy_T_mm)});
}
