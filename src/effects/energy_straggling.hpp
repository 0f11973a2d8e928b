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

#include <string>

#include "effects/effect_frame.hpp"
#include "effects/material.hpp"

class EnergyStraggling : public CollectiveEffectOf<EnergyStraggling> {
 public:
  // The material of Material(X0, Z, A, density, I): X0 in cm, A in g/mol,
  // density in g/cm^3, I in eV (-1: 10 Z eV).
  explicit EnergyStraggling(double X0_cm = 0, double Z = 0, double A_g_mol = 0, double density_g_cm3 = 0,
                            double I_eV = -1);
  explicit EnergyStraggling(std::string const& material_name);
  explicit EnergyStraggling(Material const& material);
  ~EnergyStraggling() override;

  using CollectiveEffect::compute_force;
  // dS_mm (mm) or dt_mm (mm/c) is the step; S_mm is not read.
  Bunch6d compute_force(MatrixNd& F, Bunch6d const& bunch, double S_mm, double dS_mm,
                        ParticleSelector const& selector) override;
  Bunch6dT compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm, ParticleSelector const& selector) override;

  Material const& get_material() const { return material; }

 private:
  template <class Bunch>
  Bunch compute_force_(MatrixNd& F, Bunch const& bunch, double step, ParticleSelector const& selector) const;

  Material material;
};

#endif
