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
meshes over its extent (s-based: the transverse positions where the
particles cross S, the longitudinal one from their arrival times; a
coasting beam periodic along z over its coasting length).  In the frame
moving with the mean velocity of the other particles around it, each
particle collides with partners drawn from its mesh cell: the pair's
relative momentum turns in its centre-of-momentum frame by the Rutherford
deflections of their relative motion (up to pi), at the rate their local
density [m^-3] and relative speed give, out to the impact parameter of
the Debye length of the cell's temperature (at most the smallest rms size
of the bunch); a step of many collision times is cut into sub-steps of
fresh partners.  The new momenta of each mesh cell are then shifted and
their thermal parts scaled so that the cell keeps its momentum and energy
(a bunch in equilibrium keeps its temperature), and the change of each
momentum over the step becomes its force [MeV/m].  ncoll chooses which
collisions are drawn one by one, not the physics: when ncoll > 0 those
within the radius where ncoll are expected per step (at most 1000), when
ncoll < 0 the 2 strongest expected; the weaker ones out to the Debye
length are taken in aggregate, as one deflection of their summed
variance.  ncoll = 0 switches the effect off.  The draws of a particle
depend on the seed and its index alone: the forces are the same for any
thread count.  The growth rates of a ring vary strongly along its cells:
kick several times per cell (a lattice kicks only where an entry ends).
Ctrl-C stops a long call.  Use it through add_collective_effect, or ask
CollectiveEffect.compute_force for its forces.";

class IntraBeamScattering : public CollectiveEffect {
 public:
  %feature("docstring") IntraBeamScattering
"IntraBeamScattering(nx=16, ny=16, nz=16, ncoll=-1): nx, ny, nz mesh nodes
along x, y, z (at least 2 each for any collision); ncoll the collisions
drawn one by one per particle and step, the others out to the Debye length
in aggregate (-1 or any negative count: the 2 strongest expected, all
impact parameters out to the Debye length taken; 0: no collisions).";
  IntraBeamScattering(size_t nx = 16, size_t ny = 16, size_t nz = 16, int ncoll = -1);
  virtual ~IntraBeamScattering();
};
