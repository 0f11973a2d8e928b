#ifndef ZELVO_NUMERICS_SMALL_ANGLE_HPP
#define ZELVO_NUMERICS_SMALL_ANGLE_HPP

// sin(x)/x and atan(x)/x (x dimensionless, an angle in rad for sinc), by
// their Taylor series where the quotient would lose digits: below each
// threshold the series is exact to double precision.  sinc: 1 below 2^-26,
// the second term below 2^-13, the third below 0.011048543456039806 (the
// first term left out, x^6/5040, stays below 4e-16).  atanc, whose terms
// fall off only as x^2n/(2n + 1): 1 below 2^-26, the second term below
// 2^-13, to x^6/7 below 2^-7 (x^8/9 below 2e-18).

#include <cmath>

namespace ZLV {

inline double sinc(double x) {
  const double a = std::fabs(x);
  if (a < 1.4901161193847656e-8) return 1;
  const double x2 = x * x;
  if (a < 0.0001220703125) return 1 - x2 / 6;
  if (a < 0.011048543456039806) return 1 - x2 / 6 + x2 * x2 / 120;
  return std::sin(x) / x;
}

// (The quotients of atanc's series by 3, 5 and 7 are taken as products,
// which a vector form repeats lane by lane: the terms differ by an ulp at
// most.)
inline double atanc(double x) {
  const double a = std::fabs(x);
  if (a < 1.4901161193847656e-8) return 1;
  const double x2 = x * x;
  if (a < 0.0001220703125) return 1 - x2 * (1.0 / 3);
  if (a < 0.0078125) return 1 - x2 * (1.0 / 3 - x2 * (0.2 - x2 * (1.0 / 7)));
  return std::atan(x) / x;
}

}  // namespace ZLV

#endif
