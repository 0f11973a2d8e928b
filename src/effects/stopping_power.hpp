#ifndef ZELVO_EFFECTS_STOPPING_POWER_HPP
#define ZELVO_EFFECTS_STOPPING_POWER_HPP

// The mean energy loss of charged particles in matter.  At each step every
// selected particle of non-zero mass (of any id) gets the signed rate of
// energy change S (MeV/m, negative for a loss) as a force along its
// momentum:
//   - electrons and positrons of 10 keV to 1 GeV kinetic energy in "air" and
//     "water": S = -100 density s(K), s the tabulated total (collision plus
//     radiative) stopping power in MeV cm^2/g, interpolated by a monotone
//     cubic (Steffen) spline over 81 energies;
//   - every other case, the Bethe formula without shell corrections,
//       S = -K Q^2 (Z/A) 100 density / beta^2 (1/2 ln(2 m_e (beta gamma)^2 Tmax / I^2) - beta^2 - delta/2),
//       Tmax = 2 m_e (beta gamma)^2 / (1 + 2 gamma m_e/m + (m_e/m)^2),
//     with K = 4 pi N_A r_e^2 m_e c^2 = 0.3070749277362812 MeV cm^2/mol (no
//     collision loss when Z/A is not positive).  delta = 0 for heavy
//     particles; for electrons and positrons the density effect in its
//     high-energy form, delta/2 = max(0, ln(hbar omega_p/I) + ln(beta gamma)
//     - 1/2), hbar omega_p = 28.816 sqrt(density Z/A) eV, and their radiative
//     loss -100 Q^2 E/X0 (E the total energy, X0 in cm) is added.  At
//     energies where the logarithm falls below beta^2 the formula has left
//     its range and S turns positive.
// A particle whose kinetic energy the loss of the step would exhaust
// (K + l S <= 0 over the path l) gets a NaN row and is lost.  A material
// without radiation length (X0 = 0) takes no energy.
//
// The spline tables are built once for the process and only read, so any
// number of threads (and of copies of the effect) evaluate them at once.

#include "effects/matter_effect.hpp"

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
