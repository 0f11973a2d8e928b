#ifndef ZELVO_BEAM_DRIFT_MAP_HPP
#define ZELVO_BEAM_DRIFT_MAP_HPP

// The exact field-free map of one s-based particle over a path of L metres
// along the reference axis (negative L: backward):
//   x += L x',  y += L y'                        (mm, x' in mrad)
//   t += 1000 L / beta_z = L d E / P             (mm/c)
//   lifetime -= 1000 L / (gamma beta_z) = L d m / P
// with d = |(x', y', 1000)| (mrad), E the total energy, m the mass and P the
// momentum (MeV).  Momentum and spin are unchanged.  Bunch6d::drift and the
// field-free elements share it, so a drift element and a bunch drift give the
// same bits.

#include <cmath>

#include "beam/particle.hpp"
#include "beam/plain_norms.hpp"
#include "runtime/constants.hpp"

namespace ZLV {

// d = plain_hypot3(x', y', 1000), when the caller has it.
inline void drift_particle(Particle& p, double L_m, double d) {
  const double E = plain_hypot(p.mass, p.Pc);
  const double L_over_P = L_m / std::fabs(p.Pc);
  p.x += p.xp * L_m;
  p.y += p.yp * L_m;
  p.t += d * E * L_over_P;
  p.lifetime -= d * p.mass * L_over_P;
}

inline void drift_particle(Particle& p, double L_m) { drift_particle(p, L_m, plain_hypot3(p.xp, p.yp, mrad_per_rad)); }

}  // namespace ZLV

#endif
