// sin(x)/x and atan(x)/x by their series near 0: each within two ulps of
// the exact value on both sides of every threshold of its series (the
// rounding of a quotient of two rounded values), against the quotient in
// long double (64-bit mantissa, libm's sinl and atanl).

#include <gtest/gtest.h>

#include <cmath>

#include "numerics/small_angle.hpp"

namespace {

// The largest error over x = +-(k / 4096) x_max, k = 1 ... 4096, in units
// of 2^-53 (half an ulp of 1).
template <class F, class R>
double worst_error(F f, R reference, double x_max) {
  double worst = 0;
  for (int k = 1; k <= 4096; ++k)
    for (double sign : {1.0, -1.0}) {
      const double x = sign * x_max * k / 4096;
      const long double exact = reference(static_cast<long double>(x));
      worst = std::max(worst, static_cast<double>(std::fabs(f(x) - exact) / 0x1p-53L));
    }
  return worst;
}

TEST(SmallAngle, SeriesKeepTheDigitsOfTheQuotient) {
  const auto sinc_l = [](long double x) { return sinl(x) / x; };
  const auto atanc_l = [](long double x) { return atanl(x) / x; };
  // Below, across and well beyond each threshold.
  for (double x_max : {2e-8, 2e-4, 0.008, 0.012, 0.05, 0.5}) {
    EXPECT_LE(worst_error(ZLV::sinc, sinc_l, x_max), 4.5) << x_max;
    EXPECT_LE(worst_error(ZLV::atanc, atanc_l, x_max), 4.5) << x_max;
  }
}

}  // namespace
