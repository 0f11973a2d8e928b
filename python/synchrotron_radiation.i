// Incoherent synchrotron radiation: the energy that particles radiate in the
// field of the element, lattice or volume that holds the effect, as a mean
// loss or as one sampled photon per particle and step, the photons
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
With quantum the loss of each step is that of one photon drawn from the
synchrotron spectrum (the mean loss kept; particles of id <= 0 keep the mean
loss); with produce_photons every radiating particle hands back one photon
(mass 0, charge 0, pdg_id 0, its own id) carrying the energy radiated over
the step, appended to the bunch after the step.  Add it to an element with
add_collective_effect: used without one it raises an exception.";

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
(True or False) samples one photon per particle and step instead of the mean
loss; produce_photons (True or False) hands the photons back as particles.";
  IncoherentSynchrotronRadiation(bool quantum = false, bool produce_photons = false);
  virtual ~IncoherentSynchrotronRadiation();
  static double synchrotron_spectrum(double x);
  ZELVO_EFFECT_BUNCH_FORMS
};
