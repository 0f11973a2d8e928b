#ifndef ZELVO_VOLUME_VOLUME_REACH_HPP
#define ZELVO_VOLUME_VOLUME_REACH_HPP

// Whether a particle of a volume run without end time (t_max_mm = +inf
// forward, t_min_mm = -inf backward) can still reach a plane that ends its
// part in the run: s0, s1 or a screen.  Such a run goes on while a particle
// is active inside the volume; one that can reach none of them would keep it
// going for ever.  A particle is stranded when nothing can change that:
//  - it lives for ever in the run (infinite lifetime, no absorption time
//    ahead in the direction of the run), and
//  - either it is at rest and stayed at rest over the whole chunk just
//    integrated (no force acts on it: a field that moved it would have given
//    it momentum),
//  - or it moves in a straight line through space without field (no static
//    field of the volume, no boundless element, outside the slab
//    0 <= z' < L of every placement) that meets no slab and, in the
//    direction of its velocity, no plane, and the volume has no aperture
//    that its transverse motion would reach.
// Everything else counts as able to reach a plane: the test errs towards
// going on.  (A particle circling in a magnetic field inside the volume is
// not recognised.)

#include <vector>

#include "beam/particle_t.hpp"
#include "numerics/frame.hpp"
#include "numerics/static_vector.hpp"

class Volume;

class VolumeReach {
 public:
  // The placements and aperture of v as they are now, and the planes of the
  // run (s0, s1 and the screens).
  VolumeReach(Volume const& v, std::vector<Frame> const& planes);

  // Whether p, active inside the volume after a chunk that began at
  // chunk_start (mm/c), can never reach a plane of the run; backward: the
  // run goes back in time.
  bool stranded(ParticleT const& p, double chunk_start, bool backward) const;

 private:
  struct Slab {
    StaticVector<3> origin;  // mm, volume frame
    StaticVector<3> axis;    // unit normal of the entrance plane, volume axes
    double length;           // mm (0 for a plane)
  };
  std::vector<Slab> slabs;   // every placement of non-zero length
  std::vector<Slab> planes;  // s0, s1, screens
  bool field_everywhere = false;  // a static field or a boundless element
  bool aperture = false;          // the volume's own aperture is active
};

#endif
