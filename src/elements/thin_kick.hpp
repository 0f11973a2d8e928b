#ifndef ZELVO_ELEMENTS_THIN_KICK_HPP
#define ZELVO_ELEMENTS_THIN_KICK_HPP

// The momentum recomposition of a thin transverse kick, shared by the thin
// magnets.  The particle's momentum (Px, Py, Pz) = Pc (x', y', 1000) / d,
// d = |(x', y', 1000)|, receives (dPx, dPy) (MeV/c) and the longitudinal change
// dPz = -(dPx x' + dPy y') / 1000, which keeps the kick perpendicular to the
// velocity to first order; the new slopes are 1000 Px'/Pz'.  Pc, x, y, t,
// lifetime and spin do not change.  Written over the common denominator,
//   x' <- 1000 (x' Pc + dPx d) / (1000 Pc + dPz d),
// it costs one square root and one division.

#include <cmath>

#include "beam/particle.hpp"
#include "runtime/constants.hpp"

namespace ZLV {

inline void apply_thin_kick(Particle& p, double dPx_MeV, double dPy_MeV) {
  const double d = std::sqrt(p.xp * p.xp + p.yp * p.yp + mrad_per_rad * mrad_per_rad);
  const double dPz = -(dPx_MeV * p.xp + dPy_MeV * p.yp) / mrad_per_rad;
  const double g = mrad_per_rad / (mrad_per_rad * p.Pc + dPz * d);
  p.xp = (p.xp * p.Pc + dPx_MeV * d) * g;
  p.yp = (p.yp * p.Pc + dPy_MeV * d) * g;
}

}  // namespace ZLV

#endif
