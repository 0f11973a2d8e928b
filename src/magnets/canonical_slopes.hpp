#ifndef ZELVO_MAGNETS_CANONICAL_SLOPES_HPP
#define ZELVO_MAGNETS_CANONICAL_SLOPES_HPP

// The change between a particle's slopes (x', y') = 1000 (Px, Py)/Pz (mrad)
// and its transverse momenta over its total momentum, (u, v) = 1000 (Px, Py)/|P|
// (mrad), the canonical momenta (times 1000/|P|) of a magnet's Hamiltonian
// outside any vector potential.  The thick magnets map (x, u, y, v) — where a
// magnetic field keeps |P| — and give the slopes back at the end:
//   u = 1000 x'/d,  d = |(x', y', 1000)|;   x' = 1000 u/w,  w = sqrt(10^6 - u^2 - v^2).

#include <cmath>

#include "beam/particle.hpp"
#include "runtime/constants.hpp"

namespace ZLV {

// p.xp, p.yp (mrad) become u, v (mrad).
inline void slopes_to_momenta(Particle& p) {
  const double g = mrad_per_rad / std::sqrt(p.xp * p.xp + p.yp * p.yp + mrad_per_rad * mrad_per_rad);
  p.xp *= g;
  p.yp *= g;
}

// p.xp, p.yp holding u, v (mrad) become the slopes again; false (the
// particle lost at S_m, u and v left in place of the slopes) when
// u^2 + v^2 reaches 10^6: no longitudinal momentum is left.
inline bool momenta_to_slopes(Particle& p, double S_m) {
  const double w2 = mrad_per_rad * mrad_per_rad - p.xp * p.xp - p.yp * p.yp;
  if (w2 <= 0) {  // a NaN goes on to NaN slopes
    p.lost_at(S_m);
    return false;
  }
  const double g = mrad_per_rad / std::sqrt(w2);
  p.xp *= g;
  p.yp *= g;
  return true;
}

}  // namespace ZLV

#endif
