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
// Mean mode: every particle loses J.  Sampled mode (`quantum`): over a
// step of flight time dt the particle emits a Poisson number of photons of
// mean nbar = 5 alpha gamma Q^2/(2 sqrt 3) dtheta, dtheta = |G| c dt/P the
// turn of its velocity (G the radiating part of the Lorentz force, as in J),
// each of energy x eps drawn from the synchrotron spectrum (number density
// F(x) below, mean <x> = 8/(15 sqrt 3), <x^2> = 11/27) with the photon scale
// eps = |J| c dt/(nbar <x>), the critical energy (3/2) hbar c gamma^3
// beta^3/rho of the classical loss; the step loses their sum, so the mean
// loss is J and the energy spread is that of the photons,
// sigma^2 = nbar <x^2> eps^2, for any number of steps.  Beyond 1000 photons
// in one step (without photons handed back) their sum is drawn from its
// normal law.  A particle of id <= 0 (the reference particle) keeps the mean
// loss.  With `produce_photons` every emitted photon becomes a particle
// carrying its energy (mass 0, Q 0, pdg_id 0, the emitter's id and position,
// along the emitter's velocity), in the mean mode (and for id <= 0) one per
// radiating particle and step carrying the energy radiated over the step;
// the photons come in particle order whatever the thread count.
//
// The field is that of the owner element, at the particle: s-based at
// (x, y) across the reference path S_mm along it and the particle's time,
// in the frame of the path (Element::get_field_along_path: a bend's
// curvilinear frame, both ends of its body included); there the kick
// delivers over the flight time along S, while a particle at x across a path
// of curvature h flies (1 + h x) times longer (Element::get_path_curvature),
// so its loss and photon count per unit of S are (1 + h x) times those per
// unit of flight: with the field's own rise with x this is what makes the
// damping partition of a ring (Sands' I4 = integral of D h (h^2 + 2 K1), the
// path term and the gradient term; SLAC-121).  Time-based at
// (X, Y, Z) and the bunch's time; it is evaluated from all parts of the loop
// at once.  A lattice's kick stands for a stretch of its elements (half a
// section on either side of an entry boundary, CollectiveEffect::
// get_kick_stretch): the loss is then the integral over the stretch, three
// Gauss-Legendre nodes in each element it crosses (the particle keeping its
// x, y, its time running with its flight), delivered over the kick's
// length; sampled, each element gives its own photons.  A lattice kicks
// only between its entries, so the radiation of a bend that is one entry
// is all given (and its photons emitted) at the bend's exit: a ring of
// unsplit bends held this way misplaces its damping and excitation
// (equilibrium emittance, partition numbers), which the Python docstring
// says where the effect is offered.  The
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
