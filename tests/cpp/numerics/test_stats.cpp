/*
 * Checks stats_wcovariance_m, which takes the two means from the caller, in three ways: by hand
 * arithmetic, against GSL's weighted variance, and on weights that leave its normalisation
 * undefined. Passing one column twice turns the covariance into a variance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <gsl/gsl_statistics_double.h>

#include "numerics/matrix_nd.hpp"
#include "numerics/stats.hpp"

namespace {

TEST(WeightedCovariance, UnitWeightsAndAZeroWeightNaNTerm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double w[] = {1, 1, 1, 0}, a[] = {1, 2, 3, nan};
  // (1 + 0 + 1) * 3 / (9 - 3)
  EXPECT_EQ(stats_wcovariance_m(w, 1, a, 1, a, 1, 3, 2, 2), 1.0);
  // A term of weight 0 has to be skipped, not multiplied, since 0 * NaN is NaN.
  EXPECT_EQ(stats_wcovariance_m(w, 1, a, 1, a, 1, 4, 2, 2), 1.0);
}

// Strided columns of a phase-space-like matrix, checked against GSL's
// weighted variance (the same reliability-weight normalisation) and, for the
// covariance, the identity cov(a, b) = (var(a + b) - var(a - b)) / 4.
TEST(WeightedCovariance, StridedColumnsAgainstGslVariance) {
  const MatrixNd M{{0.5, 1.0, -2.0}, {2.0, 3.5, 0.25}, {1.5, -1.0, 4.0}, {0.0, 100.0, 100.0}, {3.0, 2.0, 1.5}};
  double const* w = &M[0][0];
  double const* a = &M[0][1];
  double const* b = &M[0][2];
  const std::size_t n = M.rows(), s = M.columns();
  // Not the weighted means (a's is 12/7); the identity holds about any centres if the sum uses ma
  // + mb and the difference ma - mb.
  const double ma = 0.7, mb = -0.3;

  const double var_a = gsl_stats_wvariance_m(w, s, a, s, n, ma);
  EXPECT_NEAR(stats_wcovariance_m(w, s, a, s, a, s, n, ma, ma), var_a, 1e-13 * var_a);

  std::vector<double> sum(n), diff(n);
  for (std::size_t i = 0; i < n; ++i) {
    sum[i] = M[i][1] + M[i][2];
    diff[i] = M[i][1] - M[i][2];
  }
  const double expected = (gsl_stats_wvariance_m(w, s, sum.data(), 1, n, ma + mb) -
                           gsl_stats_wvariance_m(w, s, diff.data(), 1, n, ma - mb)) / 4;
  // Scaled by var_a because the covariance terms cancel: they sum to -1.12, against 25.13 for a's
  // weighted squares.
  EXPECT_NEAR(stats_wcovariance_m(w, s, a, s, b, s, n, ma, mb), expected, 1e-13 * std::fabs(var_a));
}

TEST(WeightedCovariance, DegenerateWeightsGiveNonFinite) {
  const double w[] = {0, 2, 0}, a[] = {1, 2, 3};
  EXPECT_FALSE(std::isfinite(stats_wcovariance_m(w, 1, a, 1, a, 1, 0, 0, 0)));  // n = 0
  // W = 2 and Q = 4, so W^2 - Q = 0 divides a nonzero sum, 2 * (2 - 1)^2.
  EXPECT_FALSE(std::isfinite(stats_wcovariance_m(w, 1, a, 1, a, 1, 3, 1, 1)));  // W^2 = Q
}

}  // namespace
