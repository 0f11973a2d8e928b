#ifndef ZELVO_EFFECTS_ENERGY_STRAGGLING_HPP
#define ZELVO_EFFECTS_ENERGY_STRAGGLING_HPP

// Energy straggling in matter: the fluctuation of the ionisation loss around
// its mean (the mean is StoppingPower's).  At each step every selected
// particle of positive id and non-zero mass gets a Gaussian energy change of
// mean zero and, over the path l (m) of the step, Bohr's relativistic
// variance
//   sigma^2 = Q^2 4 pi r_e^2 N_A (m_e c^2)^2 (Z/A) density gamma^2 (1 - beta^2/2) l
//           = Q^2 15.69149656441298 (Z/A) density gamma^2 (1 - beta^2/2) l[m]   (MeV^2),
// returned as the force dE / l (MeV/m) along the momentum.  A change that
// would leave no kinetic energy gives a NaN row, which loses the particle.
// A material without radiation length (X0 = 0) does nothing.  Random
// numbers: one MT19937 per part, seeded from ZLV::rng.

#include "effects/matter_effect.hpp"

class EnergyStraggling : public MatterEffectOf<EnergyStraggling> {
 public:
  // The material from numbers (X0 cm, Z, A g/mol, density g/cm^3, I eV), a
  // name or a Material (effects/matter_effect.hpp).
  using MatterEffectOf::MatterEffectOf;
  ~EnergyStraggling() override;

 private:
  friend class MatterEffectOf<EnergyStraggling>;
  // step: dS (mm) or dt (mm/c).
  template <class Bunch>
  Bunch compute_force_(MatrixNd& F, Bunch const& bunch, double step, ParticleSelector const& selector) const;
};

#endif
