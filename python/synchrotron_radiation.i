// Incoherent synchrotron radiation: the energy that particles radiate in the
// field of the element, lattice or volume that holds the effect, as a mean
// loss or as the sampled photons of each particle and step, the photons
// optionally handed back as particles.

%{
#include "effects/synchrotron_radiation.hpp"
%}

ZELVO_SHARED_CLASS(IncoherentSynchrotronRadiation)

%feature("docstring") IncoherentSynchrotronRadiation
"IncoherentSynchrotronRadiation(quantum=False, produce_photons=False)

Synchrotron radiation of every charged particle in the field of the element
(lattice, volume) that holds the effect: the radiated power
P/c = (2/3) (e^2/4 pi eps0) (Q/m)^2 gamma^2 |F - (beta.F) beta|^2 [MeV/m],
F the Lorentz force of the field at the particle, is taken from the particle
as a force along its velocity.  For a force across the velocity this is the
Lienard power; a force along the velocity radiates 1/gamma^2 of Lienard's.
With quantum each step emits a Poisson number of photons, of mean
5 alpha gamma Q^2/(2 sqrt 3) per radian the particle's velocity turns over
the step, each of an energy drawn from the synchrotron spectrum, and the
particle loses their sum: the mean loss is the classical one and the energy
spread that of the photons (sigma_E^2 = nbar (11/27) eps_c^2) for any number
of steps; particles of id <= 0 keep the mean loss.  With produce_photons the
photons are handed back as particles (mass 0, charge 0, pdg_id 0, the
emitter's id) appended to the bunch after the step: with quantum every
emitted photon, otherwise one per radiating particle and step carrying the
energy radiated over the step.  In an s-based bend the field is read in the
bend's curvilinear frame.  Add it to an element with add_collective_effect:
used without one it raises an exception.  Held by a bend, it acts at the
bend's own set_cfx_nsteps kicks along it.  Held by a whole Lattice, it
kicks only between the lattice's entries (Lattice.set_cfx_nsteps): the
radiation of a bend that is one entry, integrated over the bend, is taken
at once at its exit, and all its photons are emitted there, although the
particle's x, x' and the dispersion change along the bend; a ring of such
unsplit bends gets its damping and quantum excitation at the wrong places,
and its equilibrium emittance and partition numbers can be off by tens of
per cent.  Split the bends into several entries, or give the effect to
each bend with enough set_cfx_nsteps.";

%feature("docstring") IncoherentSynchrotronRadiation::synchrotron_spectrum
"synchrotron_spectrum(x) -> F(x)

The synchrotron spectrum F(x), the integral of the modified Bessel function
K_5/3 from x to infinity, proportional to the number of photons per unit of
x; x [1] is the photon energy over the critical energy
3 hbar c gamma^3/(2 rho).  Accurate to about 1e-14.
Returns F(x) [1], 0 for x <= 0, x >= 800 and NaN.";
ZELVO_EFFECT_FORMS_DOCSTRING(IncoherentSynchrotronRadiation)

class IncoherentSynchrotronRadiation : public CollectiveEffect {
 public:
  %feature("docstring") IncoherentSynchrotronRadiation
"IncoherentSynchrotronRadiation(quantum=False, produce_photons=False): quantum
(True or False) samples the photons of each particle and step (a Poisson
number, energies from the spectrum) instead of the mean loss;
produce_photons (True or False) hands the photons back as particles.";
  IncoherentSynchrotronRadiation(bool quantum = false, bool produce_photons = false);
  virtual ~IncoherentSynchrotronRadiation();
  static double synchrotron_spectrum(double x);
  ZELVO_EFFECT_BUNCH_FORMS
};
