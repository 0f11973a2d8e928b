#ifndef ZELVO_MAGNETS_THIN_KICK_HPP
#define ZELVO_MAGNETS_THIN_KICK_HPP

// The momentum recomposition of a thin magnetic kick, shared by the magnets.
// A magnetic kick does no work: the transverse momenta (Px, Py) =
// Pc (x', y') / d, d = |(x', y', 1000)|, receive (dPx, dPy) (MeV/c) and the
// longitudinal momentum follows from the unchanged |P|,
//   Pz' = sqrt(Pc^2 - Px'^2 - Py'^2),   x' <- 1000 Px'/Pz',  y' <- 1000 Py'/Pz',
// a canonical kick of the Hamiltonian in (x, Px, y, Py): symplectic, and the
// fractions of a kick given over stretches of the steps add up exactly.
// Pc, x, y, t, lifetime and spin do not change.  The kick is handed over as
// (n dPx, n dPy) and n, so that the fraction of a kick given over a stretch
// of the steps needs no division of its own; with a = n Pc / d (MeV/c per
// mrad) the longitudinal momentum times n is
//   n Pz' = sqrt(10^6 a^2 - 2 a (x' n dPx + y' n dPy) - (n dPx)^2 - (n dPy)^2),
// written without the cancellation of Pc^2 - Px^2.  A kick that leaves no
// longitudinal momentum (the particle would turn back) loses the particle
// at S = 0, its coordinates as they were.

#include <cmath>

#include "beam/particle.hpp"
#include "runtime/constants.hpp"

namespace ZLV {

inline void apply_thin_kick(Particle& p, double n_dPx_MeV, double n_dPy_MeV, double n = 1) {
  const double d = std::sqrt(p.xp * p.xp + p.yp * p.yp + mrad_per_rad * mrad_per_rad);
  const double a = n * std::fabs(p.Pc) / d;  // MeV/c per mrad
  const double nPx = a * p.xp + n_dPx_MeV, nPy = a * p.yp + n_dPy_MeV;
  const double az = mrad_per_rad * a;  // n Pz before the kick
  const double nPz2 = az * az - 2 * a * (p.xp * n_dPx_MeV + p.yp * n_dPy_MeV) - n_dPx_MeV * n_dPx_MeV -
                      n_dPy_MeV * n_dPy_MeV;
  if (nPz2 <= 0) {  // a NaN goes on to NaN slopes
    p.lost_at(0);
    return;
  }
  const double g = mrad_per_rad / std::sqrt(nPz2);
  p.xp = nPx * g;
  p.yp = nPy * g;
}

}  // namespace ZLV

#endif
