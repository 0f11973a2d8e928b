#ifndef ZELVO_BEAM_PLAIN_NORMS_HPP
#define ZELVO_BEAM_PLAIN_NORMS_HPP

// Euclidean norms for per-particle kernels: the plain square root of the sum
// of squares where that sum is safely inside the double range (every
// physical particle), the overflow-safe norms of beam/safe_norms.hpp outside
// it.
//
// The sum of squares is its own range check.  A square that overflowed makes
// it infinite and a NaN fails the comparison, so both take the safe branch;
// a sum of at least 2^-1000 keeps the largest square a normal number, and
// squares that underflow below it are smaller than its last bit.  Inside the
// range the result is the rounded root of the rounded sum (about one ulp from
// the exact norm), outside it the safe norm's; either way the value depends on
// the particle alone, never on the thread that computes it.

#include <cmath>

#include "beam/safe_norms.hpp"

namespace ZLV {

inline bool plain_sum_in_range(double sum_of_squares) {
  return sum_of_squares >= 0x1p-1000 && sum_of_squares <= 0x1p1000;
}

// sqrt(a^2 + b^2), else std::hypot.
inline double plain_hypot(double a, double b) {
  const double s = a * a + b * b;
  return plain_sum_in_range(s) ? std::sqrt(s) : std::hypot(a, b);
}

// sqrt(a^2 + b^2 + c^2), else ZLV::hypot3.
inline double plain_hypot3(double a, double b, double c) {
  const double s = a * a + b * b + c * c;
  return plain_sum_in_range(s) ? std::sqrt(s) : ZLV::hypot3(a, b, c);
}

// sqrt(a^2 + b^2 + c^2 + d^2), else ZLV::norm4 (0 when all four are 0).
inline double plain_norm4(double a, double b, double c, double d) {
  const double s = a * a + b * b + c * c + d * d;
  return plain_sum_in_range(s) ? std::sqrt(s) : ZLV::norm4(a, b, c, d);
}

}  // namespace ZLV

#endif
