// Intra-beam scattering: Coulomb collisions of the particles of a bunch with
// each other, drawn as Rutherford deflections in the frame of the local mean
// velocity on meshes of the bunch's density.  Served by
// CollectiveEffect.compute_force.

%{
#include "effects/intra_beam_scattering.hpp"
%}

ZELVO_SHARED_CLASS(IntraBeamScattering)

%feature("docstring") IntraBeamScattering
"IntraBeamScattering(nx=16, ny=16, nz=16, ncoll=-1)

Coulomb collisions of every particle with the others of its bunch.  The
bunch's real particles and mean velocity are deposited on nx x ny x nz
meshes over its extent; in the frame moving with the mean velocity of the
other particles around it each particle is deflected by Rutherford
collisions with their density [m^-3] over the step, out to impact
parameters of the mesh cell (deflections up to pi/8, its energy in that
frame kept); the new momenta of each mesh cell are then shifted and their
thermal parts scaled so that the cell keeps its momentum and energy (a
bunch in equilibrium keeps its temperature), and the change of each
momentum over the step becomes its force [MeV/m].  The strongest
collisions are drawn one by one: when ncoll > 0 those within the radius
where ncoll are expected per step (at most 1000), when ncoll < 0 the 2
strongest expected; the weaker ones are taken in aggregate, as one
deflection of their summed variance, which also slows the particle's
momentum relative to the local mean (their friction) without reversing it.
The temperatures relax at the same rate for any ncoll; ncoll = 0 switches
the effect off.  Ctrl-C stops a long call.  Use it through
add_collective_effect, or ask CollectiveEffect.compute_force for its
forces.";

class IntraBeamScattering : public CollectiveEffect {
 public:
  %feature("docstring") IntraBeamScattering
"IntraBeamScattering(nx=16, ny=16, nz=16, ncoll=-1): nx, ny, nz mesh nodes
along x, y, z (at least 2 each for any collision); ncoll the collisions
drawn one by one per particle and step, the others in aggregate (-1 or any
negative count: the 2 strongest expected; 0: no collisions).";
  IntraBeamScattering(size_t nx = 16, size_t ny = 16, size_t nz = 16, int ncoll = -1);
  virtual ~IntraBeamScattering();
};
