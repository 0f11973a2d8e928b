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

// 1/sqrt(1 + a/10^6) and 1/sqrt(1 - a/10^6) for a = x'^2 + y'^2 or
// u^2 + v^2 (mrad^2, a < 10^6): by their binomial series where a <= 100
// (angles up to 10 mrad), to the square of a/10^6 up to 1 mrad, to its
// fourth power beyond (the first term left out, 5/16 (a/10^6)^3 or 63/256
// (a/10^6)^5, is below 4e-19: the sum is the root's to rounding), else by
// the root.  Summed by Estrin's scheme: in a magnet's per-particle step the
// conversions lie on the chain of dependent operations from one element to
// the next, where a root and a quotient would cost their latency.  A NaN
// gives NaN.
inline double inverse_sqrt_one_plus_mrad2(double a) {
  if (a <= 1) return (1 - 0.5e-6 * a) + 0.375e-12 * (a * a);
  if (a <= 100) {
    const double a2 = a * a;
    return (1 - 0.5e-6 * a) + a2 * (0.375e-12 - 0.3125e-18 * a) + a2 * a2 * 0.2734375e-24;
  }
  return 1 / std::sqrt(1 + a * 1e-6);
}
inline double inverse_sqrt_one_minus_mrad2(double a) {
  if (a <= 1) return (1 + 0.5e-6 * a) + 0.375e-12 * (a * a);
  if (a <= 100) {
    const double a2 = a * a;
    return (1 + 0.5e-6 * a) + a2 * (0.375e-12 + 0.3125e-18 * a) + a2 * a2 * 0.2734375e-24;
  }
  return 1 / std::sqrt(1 - a * 1e-6);
}

// p.xp, p.yp (mrad) become u, v (mrad).
inline void slopes_to_momenta(Particle& p) {
  const double g = inverse_sqrt_one_plus_mrad2(p.xp * p.xp + p.yp * p.yp);
  p.xp *= g;
  p.yp *= g;
}

// p.xp, p.yp holding u, v (mrad) become the slopes again; false (u and v
// left in place of the slopes, for the caller to mark the particle lost)
// when u^2 + v^2 reaches 10^6: no longitudinal momentum is left.
inline bool momenta_to_slopes(Particle& p) {
  const double q = p.xp * p.xp + p.yp * p.yp;  // mrad^2
  if (q >= mrad_per_rad * mrad_per_rad) return false;  // a NaN goes on to NaN slopes
  const double g = inverse_sqrt_one_minus_mrad2(q);
  p.xp *= g;
  p.yp *= g;
  return true;
}

}  // namespace ZLV

#endif
