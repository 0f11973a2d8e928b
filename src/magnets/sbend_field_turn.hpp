#ifndef ZELVO_MAGNETS_SBEND_FIELD_TURN_HPP
#define ZELVO_MAGNETS_SBEND_FIELD_TURN_HPP

// The exact motion in the uniform field of curvature k0 across the frame
// turned by theta = h ds about the centre of curvature (E. Forest, Beam
// Dynamics: A New Attitude, ch. 12): the horizontal momentum (u, pz) turns
// at the rate k0 per unit of longitudinal length, dPx = -k0 dZ, dPz = k0 dX,
// and the particle is taken to the turned plane.  With pt^2 = 1 - v^2, the
// momentum in the turned axes (pxr, pzr) and A = (x + 1/h) sin(theta):
//   u' = pxr - k0 A,  pz' = sqrt(pt^2 - u'^2),
//   x' = x cos(theta) - (1 - cos(theta))/h + A (pxr + u')/(pz' + pzr),
// and the path length phi/k0, phi the turn of the horizontal momentum,
// tan(phi) = k0 W/(u' pxr + pz' pzr), W = A (pxr (pxr + u')/(pz' + pzr) + pzr).
// Every quotient by h or k0 is written out, so that h = 0 (a straight frame)
// and k0 = 0 (a frame turning without field) are the same formula.
// From pz = sqrt(1 - u^2 - v^2), which becomes pz' = sqrt(1 - u'^2 - v^2);
// q and W/dot from one division, 1/((pz' + pzr) dot).  atanc_of(z) is
// atan(z)/z: the faces and the body each take their own (the body's
// saves its series' quotients), so that each vector kernel repeats the
// operations of its own particle map.

#include <cmath>

#include "magnets/sbend.hpp"

template <class Atanc>
inline bool SBend::turn_in_field(double& x, double& u, double& y, double v, double k0, Arc const& g, double& pz,
                                 double& path, Atanc atanc_of) {
  const double pxr = u * g.c + pz * g.s, pzr = pz * g.c - u * g.s;
  const double A = x * g.s + g.sinc_ds;
  const double uo = pxr - k0 * A;
  // pt^2 - uo^2 written without its cancellation: a turn without field
  // (k0 A = 0) keeps pzr as it is.
  const double pzo2 = pzr * pzr + k0 * A * (pxr + uo);
  if (!(pzo2 > 0)) return false;
  const double pzo = std::sqrt(pzo2);
  const double num = pxr + uo, den = pzo + pzr, dot = uo * pxr + pzo * pzr;
  double q, l;
  if (dot > 0) {
    const double R = 1 / (den * dot);
    q = num * dot * R;
    const double w = A * (pxr * num + pzr * den) * R;  // W/dot
    l = w * atanc_of(k0 * w);
  } else {  // the momentum turns by more than a right angle in this piece
    q = num / den;
    l = std::atan2(k0 * A * (pxr * q + pzr), dot) / k0;
  }
  x = x * g.c - g.versine_over_h + A * q;
  u = uo;
  y += v * l;
  path += l - g.length;
  pz = pzo;
  return true;
}

#endif
