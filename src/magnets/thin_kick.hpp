#ifndef ZELVO_MAGNETS_THIN_KICK_HPP
#define ZELVO_MAGNETS_THIN_KICK_HPP

// The momentum recomposition of a thin transverse kick, shared by the thin
// magnets.  The particle's momentum (Px, Py, Pz) = Pc (x', y', 1000) / d,
// d = |(x', y', 1000)|, receives (dPx, dPy) (MeV/c) and the longitudinal change
// dPz = -(dPx x' + dPy y') / 1000, which keeps the kick perpendicular to the
// velocity to first order; the new slopes are 1000 Px'/Pz'.  Pc, x, y, t,
// lifetime and spin do not change.  The kick is handed over as
// (n dPx, n dPy) and n, so that the fraction of a kick given over a stretch
// of the steps needs no division of its own; written over the common
// denominator,
//   x' <- 1000 (n x' Pc + n dPx d) / (1000 n Pc + n dPz d),
// it costs one square root and one division.

#include <cmath>

#include "beam/particle.hpp"
#include "runtime/constants.hpp"

namespace ZLV {

inline void apply_thin_kick(Particle& p, double n_dPx_MeV, double n_dPy_MeV, double n = 1) {
  const double d = std::sqrt(p.xp * p.xp + p.yp * p.yp + mrad_per_rad * mrad_per_rad);
  const double n_Pc = n * p.Pc;
  constexpr double rad_per_mrad = 1 / mrad_per_rad;
  const double n_dPz_d = -(n_dPx_MeV * p.xp + n_dPy_MeV * p.yp) * (d * rad_per_mrad);
  const double g = mrad_per_rad / (mrad_per_rad * n_Pc + n_dPz_d);
  p.xp = (p.xp * n_Pc + n_dPx_MeV * d) * g;
  p.yp = (p.yp * n_Pc + n_dPy_MeV * d) * g;
}

}  // namespace ZLV

#endif
