#ifndef ZELVO_BEAM_SAFE_NORMS_HPP
#define ZELVO_BEAM_SAFE_NORMS_HPP

// Norms of three and four components that neither overflow nor underflow in
// their intermediate squares (momenta near the double range, slopes of a
// particle that is almost transverse).

#include <cmath>

#include "numerics/static_vector.hpp"

namespace ZLV {

// sqrt(a^2 + b^2 + c^2).  The components are scaled by an exact power of two
// when the largest magnitude M is beyond 2^512 or below 2^-512, so that the
// result is rounded as the plain formula would be in range.
inline double hypot3(double a, double b, double c) {
  const double M = std::fmax(std::fabs(a), std::fmax(std::fabs(b), std::fabs(c)));
  double s = 1;
  if (M > 0x1p512)
    s = 0x1p-532;
  else if (M < 0x1p-512)
    s = 0x1p532;
  a *= s;
  b *= s;
  c *= s;
  return std::sqrt(a * a + b * b + c * c) / s;
}

// sqrt(a^2 + b^2 + c^2 + d^2), scaled by the largest magnitude (0 when all
// four are 0).
inline double norm4(double a, double b, double c, double d) { return norm(StaticVector<4>(a, b, c, d)); }

}  // namespace ZLV

#endif
