#ifndef ZELVO_EFFECTS_SYNCHROTRON_RADIATION_HPP
#define ZELVO_EFFECTS_SYNCHROTRON_RADIATION_HPP

// Incoherent synchrotron radiation: every charged particle loses the energy
// it radiates while the field of the element that holds the effect bends or
// accelerates it.
//
// Radiated power per unit c t (MeV/m, negative: a loss), from the Lorentz
// force F = Q (E + c beta x B)/10^6 (MeV/m; E in V/m, B in T, c in m/s):
//   J = -(2/3) (e^2/4 pi eps0) (Q/m)^2 gamma^2 |F - (beta.F) beta|^2,
// e^2/4 pi eps0 = 1.4399645478469019 MeV fm.  For a force across the
// velocity this is the Lienard power (2/3) r gamma^2 F^2/m^2; for a force
// along the velocity it is 1/gamma^2 of Lienard's F^2/m^2, which is
// negligible next to any bending field of an ultra-relativistic particle.
// The particle gets the force J beta/|beta|^2, along its velocity, whose
// power F.beta is J.
//
// Mean mode: every particle loses J.  Sampled mode (`quantum`): over one
// step the loss is scaled by x/<x>, x the energy of one photon in units of
// the critical energy drawn from the synchrotron spectrum (number density
// F(x) below, mean <x> = 8/(15 sqrt 3)), so that the mean loss is kept and
// the step carries the fluctuation of one photon; a particle of id <= 0
// (the reference particle) keeps the mean loss.  With `produce_photons`
// each radiating particle hands back one photon per step carrying the
// energy radiated over the step (mass 0, Q 0, pdg_id 0, the emitter's id and
// position, along the emitter's velocity); the photons come in particle
// order whatever the thread count.
//
// The field is that of the owner element, at the particle: s-based at
// (x, y, S_mm) and the particle's time, time-based at (X, Y, Z) and the
// bunch's time; it is evaluated from all parts of the loop at once.  The
// effect must be held by an element, a lattice or a volume (called without
// one it prints the reason and throws ZLV::INPUT_ERROR).  A neutral or
// massless particle, one at rest, or one where the field is not finite gets
// a zero row and no photon.

#include "effects/effect_frame.hpp"
#include "effects/part_engines.hpp"

class IncoherentSynchrotronRadiation : public CollectiveEffectOf<IncoherentSynchrotronRadiation> {
 public:
  explicit IncoherentSynchrotronRadiation(bool quantum = false, bool produce_photons = false)
      : quantum(quantum), produce_photons(produce_photons) {}
  ~IncoherentSynchrotronRadiation() override;

  using CollectiveEffect::compute_force;
  Bunch6d compute_force(MatrixNd& F, Bunch6d const& bunch, double S_mm, double dS_mm,
                        ParticleSelector const& selector) override;
  Bunch6dT compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm, ParticleSelector const& selector) override;

  bool is_quantum() const { return quantum; }
  bool produces_photons() const { return produce_photons; }

  // The synchrotron spectrum F(x) = integral from x to infinity of K_5/3(t) dt
  // (x the photon energy over the critical energy), the photon number density
  // of the emission up to a constant; to about 1e-14 relative.  0 for
  // x <= 0, x >= 800 and NaN.
  static double synchrotron_spectrum(double x);

  // One photon energy x (units of the critical energy) with density F(x):
  // rejection against the envelope 2^(2/3) Gamma(2/3) x^(-2/3) on (0, 1)
  // and e F(1) e^(-x) on [1, infinity), three uniform deviates per try
  // (acceptance about 74 %).
  static double sample_photon_energy(ZLV::PartEngine& engine);

 private:
  template <class Bunch>
  Bunch compute_force_(MatrixNd& F, Bunch const& bunch, double S_mm, double step, ParticleSelector const& selector);

  bool quantum;
  bool produce_photons;
};

#endif
