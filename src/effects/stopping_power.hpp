#ifndef ZELVO_EFFECTS_STOPPING_POWER_HPP
#define ZELVO_EFFECTS_STOPPING_POWER_HPP

// The mean energy loss of charged particles in matter.  At each step every
// selected particle of non-zero mass (of any id) gets a force along its
// momentum that takes the energy the stopping-power equation dK/dx = S(K)
// gives over the step's path (time-based dK/d(c t) = beta S over c dt):
// integrated over the step by the fourth-order Runge-Kutta method, in
// sub-steps of at most a tenth of K, and delivered as the momentum change
// of that energy over the container's kick (a step of length 0 gives the
// rate S(K) itself).  S (MeV/m, negative for a loss):
//   - electrons and positrons of 10 keV to 1 GeV kinetic energy in "air" and
//     "water": S = -100 density s(K), s the tabulated total (collision plus
//     radiative) stopping power in MeV cm^2/g, interpolated by a monotone
//     cubic (Steffen) spline over 81 energies;
//   - other electrons and positrons: the collision loss of ICRU report 37
//     (Moller for electrons, Bhabha for positrons, tau = K/m_e),
//       S = -(K/2) Q^2 (Z/A) 100 density/beta^2 [ln(tau^2 (tau + 2)/(2 (I/m_e)^2)) + F(tau) - delta],
//     with the density effect in its high-energy form, delta/2 = max(0,
//     ln(hbar omega_p/I) + ln(beta gamma) - 1/2), hbar omega_p = 28.816
//     sqrt(density Z/A) eV, plus their radiative loss -100 Q^2 E/X0 (E the
//     total energy, X0 in cm);
//   - every other particle, the Bethe formula without shell corrections,
//       S = -K Q^2 (Z/A) 100 density / beta^2 (1/2 ln(2 m_e (beta gamma)^2 Tmax / I^2) - beta^2),
//       Tmax = 2 m_e (beta gamma)^2 / (1 + 2 gamma m_e/m + (m_e/m)^2),
// with K = 4 pi N_A r_e^2 m_e c^2 = 0.3070749277362812 MeV cm^2/mol (no
// collision loss when Z/A is not positive).  At energies where the
// logarithm falls below beta^2 the formula has left its range and S turns
// positive.
// A particle the step brings to rest gets a NaN row and is lost: its
// kinetic energy reaches 0 within the step, or its loss gives way to a gain
// there (the end of the formula's range).  A material without radiation
// length (X0 = 0) takes no energy.
//
// The spline tables are built once for the process and only read, so any
// number of threads (and of copies of the effect) evaluate them at once.

#include "effects/matter_effect.hpp"

namespace ZLV {
namespace matter {

// The largest energy transfer (MeV) of a particle of mass m (MeV), charge Q
// (e) and kinetic energy K (MeV) to an atomic electron: half of K for an
// electron (Moller: the faster of the two outgoing electrons is called the
// primary), all of it for a positron (Bhabha), and
// 2 m_e (beta gamma)^2 / (1 + 2 gamma m_e/m + (m_e/m)^2) for a heavier
// particle (the Particle Data Group's review of the passage of particles
// through matter).
double largest_transfer(double m, double Q, double K);
// The ionisation (collision) part of StoppingPower's S (MeV/m, negative for
// a loss) of a particle of mass m (MeV), charge Q (e) and kinetic energy K
// (MeV) in the material, the loss whose fluctuations EnergyStraggling draws:
// without the radiative loss of electrons and positrons, and in the electron
// tables of air and water never more than their total loss.
double ionisation_rate(Material const& material, double m, double Q, double K);
// The change of kinetic energy (MeV, negative for a loss) of the ionisation
// loss over a path of x_m metres, integrated as StoppingPower integrates its
// step; NaN when it brings the particle to rest.
double ionisation_change(Material const& material, double m, double Q, double K, double x_m);

}  // namespace matter
}  // namespace ZLV

class StoppingPower : public MatterEffectOf<StoppingPower> {
 public:
  // The material from numbers (X0 cm, Z, A g/mol, density g/cm^3, I eV), a
  // name or a Material (effects/matter_effect.hpp).
  using MatterEffectOf::MatterEffectOf;
  ~StoppingPower() override;
  // Copy and assignment take the material and the owner link; the copies
  // share nothing that either changes.
  StoppingPower(StoppingPower const&) = default;
  StoppingPower& operator=(StoppingPower const&) = default;

 private:
  friend class MatterEffectOf<StoppingPower>;
  // step: dS (mm) or dt (mm/c).
  template <class Bunch>
  Bunch compute_force_(MatrixNd& F, Bunch const& bunch, double step, ParticleSelector const& selector) const;
};

#endif
