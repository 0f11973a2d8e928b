#ifndef ZELVO_VOLUME_VOLUME_REFERENCE_HPP
#define ZELVO_VOLUME_VOLUME_REFERENCE_HPP

// The reference particle of a bunch, as the volume's autophase and path
// tools track it, and the frame of a particle.

#include <cmath>

#include "beam/bunch6dt.hpp"
#include "numerics/frame.hpp"

namespace ZLV {
namespace volume {

// A one-particle bunch at the bunch's time: the average of its alive
// particles, weighted to carry the bunch's total charge (N = 0 for Q = 0).
inline Bunch6dT reference_bunch(Bunch6dT const& bunch) {
  Bunch6dT ref(1);
  ParticleT& p = ref.get_particle(0);
  p = bunch.get_average_particle();
  p.N = p.Q != 0 ? bunch.get_total_charge() / p.Q : 0.0;
  ref.t = bunch.t;
  return ref;
}

// A reference particle at rest in a volume that holds no placement, no static
// electric field and gives no kicks (space charge, collective effects) never
// moves: a run without an end time would never end, so the searches answer
// at once.
inline bool stays_at_rest(ParticleT const& p, bool no_placements, StaticVector<3> const& static_E_V_m,
                          bool no_kicks) {
  return p.Px == 0 && p.Py == 0 && p.Pz == 0 && no_placements && static_E_V_m[0] == 0 && static_E_V_m[1] == 0 &&
         static_E_V_m[2] == 0 && no_kicks;
}

// Origin at the particle (mm), z axis along its momentum: the identity
// rotation for a particle moving along +z.
inline Frame frame_of(ParticleT const& p) {
  const double P = p.get_Pc();
  const double theta = P > 0 ? std::acos(p.Pz / P) : 0.0, phi = std::atan2(p.Py, p.Px);
  return Frame(StaticVector<3>(p.X, p.Y, p.Z),
               rotation_between_directions(StaticVector<2>(0.0, 0.0), StaticVector<2>(theta, phi)));
}

}  // namespace volume
}  // namespace ZLV

#endif
