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
meshes over its extent; in the frame moving with the local mean velocity
each particle is deflected by a Monte-Carlo sequence of Rutherford
collisions with the local density over the step (deflections up to pi/8,
its energy in that frame kept), and the change of its momentum becomes its
force.  The largest impact parameter is the mesh cell, or, when ncoll > 0,
the radius within which ncoll collisions are expected per step; the weak
collisions beyond that radius then add a friction along the velocity.
ncoll = 0 switches the effect off.  A particle gets at most 1000 collisions
per step (one that would need more gives a warning and gets 1000).  Use it
through add_collective_effect, or ask CollectiveEffect.compute_force for its
forces.";

class IntraBeamScattering : public CollectiveEffect {
 public:
  %feature("docstring") IntraBeamScattering
"IntraBeamScattering(nx=16, ny=16, nz=16, ncoll=-1): nx, ny, nz mesh nodes
along x, y, z (at least 2 each for any collision); ncoll the collisions
expected per particle and step that bound the impact parameter (-1 or any
negative count: the mesh cell alone; 0: no collisions).";
  IntraBeamScattering(size_t nx = 16, size_t ny = 16, size_t nz = 16, int ncoll = -1);
  virtual ~IntraBeamScattering();
};
