#ifndef ZELVO_EFFECTS_ENERGY_STRAGGLING_HPP
#define ZELVO_EFFECTS_ENERGY_STRAGGLING_HPP

// Energy straggling in matter: the fluctuation of the ionisation loss around
// its mean (the mean is StoppingPower's).  At each step every selected
// charged particle of positive id and non-zero mass gets the energy change
// mu - D over the path l (m) of the step, returned as the force (mu - D)/l
// (MeV/m) along the momentum: D a loss drawn from collisions with the
// electrons of the material, of mean mu, the mean ionisation loss of the
// step (StoppingPower's collision loss, ZLV::matter::ionisation_change).
// The change has mean zero and is never more than mu, so that with the
// mean loss taken the particle never gains energy.  The collisions follow
// the free-electron spectrum up to the largest transfer T_max of the
// particle (half its kinetic energy for an electron, all of it for a
// positron, 2 m_e (beta gamma)^2/(1 + 2 gamma m_e/m + (m_e/m)^2) for a
// heavier one): D has Bohr's variance
//   sigma^2 = xi T_max (1 - beta^2/2),  xi = K/2 Q^2 (Z/A) density l/beta^2,
// with K = 0.3070749277362812 MeV cm^2/mol, and the Landau-Vavilov shape
// of a thin layer (xi << T_max), Gaussian for a thick one.  Where the mean
// loss has left its range (the Bethe formula of a very slow particle, or
// a step that would stop the particle on average) the change is a
// Gaussian of mean zero and Bohr's variance.  A change that would leave no
// kinetic energy gives a NaN row, which loses the particle.  A material
// without radiation length (X0 = 0) does nothing.  Random numbers: the
// record streams of effects/part_engines.hpp, the same for any thread
// count.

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
