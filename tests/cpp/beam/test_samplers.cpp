#include <gtest/gtest.h>

#include "beam_test_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <valarray>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_rng.h>
#include <gsl/gsl_sf_erf.h>
#include <gsl/gsl_sf_gamma.h>

#include "beam/samplers.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"

namespace {

const bool gsl_handler_off = (gsl_set_error_handler_off(), true);

constexpr double pi = 3.14159265358979323846;

using Sampling = beam_test::SeededTest<20240611>;

// One column of n midpoints (k + 1/2)/n: randPDF over it is the midpoint rule
// for the integrals of the inverse cumulative distribution, so sample moments
// are the density's moments up to the quadrature error.
MatrixNd midpoints(std::size_t n) {
  MatrixNd u(n, 1);
  for (std::size_t k = 0; k < n; ++k) u[k][0] = (static_cast<double>(k) + 0.5) / static_cast<double>(n);
  return u;
}

MatrixNd column(std::initializer_list<double> values) {
  MatrixNd u(values.size(), 1);
  std::size_t i = 0;
  for (double v : values) u[i++][0] = v;
  return u;
}

struct Moments {
  double mean, variance, min, max;
};

Moments moments(std::valarray<double> const& v) {
  double s = 0, s2 = 0;
  for (double x : v) s += x;
  const double mean = s / static_cast<double>(v.size());
  for (double x : v) s2 += (x - mean) * (x - mean);
  return {mean, s2 / static_cast<double>(v.size()), v.min(), v.max()};
}

// Composite Simpson sum with unit step of an odd number of weights.
double simpson(MatrixNd const& t) {
  const std::size_t n = t.rows();
  double s = t[0][1] + t[n - 1][1];
  for (std::size_t i = 1; i + 1 < n; ++i) s += (i % 2 == 1 ? 4 : 2) * t[i][1];
  return s / 3;
}

// Lower incomplete gamma function gamma(a, x).
double lower_gamma(double a, double x) { return gsl_sf_gamma(a) * gsl_sf_gamma_inc_P(a, x); }

// ---------------------------------------------------------------- density tables

TEST(DensityTables, NodesWeightsAndNormalisation) {
  const MatrixNd u3 = uniform(1, 3);
  ASSERT_EQ(u3.rows(), 3u);
  ASSERT_EQ(u3.columns(), 2u);
  EXPECT_EQ(u3[0][0], -1.0);
  EXPECT_EQ(u3[1][0], 0.0);
  EXPECT_EQ(u3[2][0], 1.0);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(u3[i][1], 0.5);
  const MatrixNd u2 = uniform(1, 2);
  EXPECT_EQ(u2[0][0], -1.0);
  EXPECT_EQ(u2[1][0], 1.0);
  EXPECT_DOUBLE_EQ(u2[0][1], 1.0);
  EXPECT_DOUBLE_EQ(u2[1][1], 1.0);

  // End nodes exact, middle node exactly 0, normalised to a Simpson sum of 1.
  // Before normalisation the sum is the integral over +-5 sigma divided by the
  // spacing 0.01: erf(5/sqrt(2))/0.01; the middle weight is 1/sqrt(2 pi)
  // divided by that sum.
  const MatrixNd g = gauss(1, 5, 1001);
  EXPECT_EQ(g[0][0], -5.0);
  EXPECT_EQ(g[500][0], 0.0);
  EXPECT_EQ(g[1000][0], 5.0);
  EXPECT_NEAR(simpson(g), 1.0, 1e-14);
  const double unnormalised_sum = 1 / std::sqrt(2 * pi) / g[500][1];
  EXPECT_NEAR(unnormalised_sum, gsl_sf_erf(5 / std::sqrt(2.0)) / 0.01, 1e-9);
  EXPECT_NEAR(unnormalised_sum, 99.99994, 1e-5);
  EXPECT_EQ(hgauss(1, 5, 1001)[0][0], 0.0);

  const MatrixNd p = parabola(1, 1001);
  EXPECT_EQ(p[0][1], 0.0);
  EXPECT_EQ(p[1000][1], 0.0);
  // Half height at |x| = length/2 = 1 (nodes 375 and 625).
  const MatrixNd pl = plateau(2, 0.1, 1001);
  EXPECT_EQ(pl[375][0], -1.0);
  EXPECT_EQ(pl[625][0], 1.0);
  EXPECT_NEAR(pl[375][1] / pl[500][1], 0.5, 1e-15);
  EXPECT_NEAR(pl[625][1] / pl[500][1], 0.5, 1e-15);
  // A hard edge keeps the half-height node finite.
  const MatrixNd hard = plateau(2, 0, 1001);
  EXPECT_DOUBLE_EQ(hard[625][1] / hard[500][1], 0.5);
  EXPECT_EQ(hard[626][1], 0.0);
}

TEST(DensityTables, EmptyAndOneNodeTables) {
  const std::function<MatrixNd(std::size_t)> tables[] = {
      [](std::size_t n) { return gauss(1, 4, n); },
      [](std::size_t n) { return hgauss(1, 4, n); },
      [](std::size_t n) { return generalized_gauss(1, 4, 3, n); },
      [](std::size_t n) { return generalized_hgauss(1, 4, 3, n); },
      [](std::size_t n) { return uniform(1, n); },
      [](std::size_t n) { return huniform(1, n); },
      [](std::size_t n) { return plateau(1, 0.1, n); },
      [](std::size_t n) { return hplateau(1, 0.1, n); },
      [](std::size_t n) { return parabola(1, n); },
      [](std::size_t n) { return hparabola(1, n); },
  };
  for (auto const& table : tables) {
    EXPECT_TRUE(table(0).empty());
    const MatrixNd one = table(1);
    ASSERT_EQ(one.rows(), 1u);
    EXPECT_TRUE(std::isfinite(one[0][0]));
    EXPECT_EQ(one[0][1], 1.0);
  }
}

TEST(DensityTables, ShapeExponentWithoutFiniteGammaIsAnInputError) {
  for (double power : {0.0, -2.0, 1.0 / 200, std::nan("")}) {
    EXPECT_THROW(generalized_gauss(1, 4, power, 11), ZLV::EXCEPTION) << power;
    EXPECT_NE(ZLV::last_error_line().find("shape exponent"), std::string::npos);
  }
  EXPECT_NO_THROW(generalized_hgauss(1, 4, 0.5, 11));
}

// Mean, variance and support of every table against closed forms, through
// randPDF on a midpoint grid of 200000 points.
struct MomentCase {
  char const* name;
  std::function<MatrixNd()> table;
  double mean, variance, lo, hi;
};

void PrintTo(MomentCase const& c, std::ostream* os) { *os << c.name; }

class TableMoments : public Sampling, public ::testing::WithParamInterface<MomentCase> {};

MomentCase truncated_gauss(bool half, double sigma, double c) {
  // Normal density cut at c sigma: E[x^2] = sigma^2 (1 - 2 c phi(c)/erf(c/sqrt 2));
  // the half table has mean 2 sigma (1 - exp(-c^2/2)) / (sqrt(2 pi) erf(c/sqrt 2)).
  const double phi = std::exp(-c * c / 2) / std::sqrt(2 * pi), erf = gsl_sf_erf(c / std::sqrt(2.0));
  const double second = sigma * sigma * (1 - 2 * c * phi / erf);
  if (!half) return {"gauss", [=] { return gauss(sigma, c, 1001); }, 0, second, -c * sigma, c * sigma};
  const double mean = 2 * sigma * (1 - std::exp(-c * c / 2)) / (std::sqrt(2 * pi) * erf);
  return {"hgauss", [=] { return hgauss(sigma, c, 1001); }, mean, second - mean * mean, 0, c * sigma};
}

MomentCase generalized(bool half, double sigma, double c, double p) {
  // With s = sqrt(2) sigma and T = (c sigma / s)^p:
  // int_0^X x^k exp(-(x/s)^p) dx = s^(k+1)/p gamma((k+1)/p, T).
  const double s = std::sqrt(2.0) * sigma, T = std::pow(c / std::sqrt(2.0), p);
  const double g1 = lower_gamma(1 / p, T), g2 = lower_gamma(2 / p, T), g3 = lower_gamma(3 / p, T);
  const double second = s * s * g3 / g1;
  if (!half)
    return {"generalized_gauss", [=] { return generalized_gauss(sigma, c, p, 1001); }, 0, second, -c * sigma,
            c * sigma};
  const double mean = s * g2 / g1;
  return {"generalized_hgauss", [=] { return generalized_hgauss(sigma, c, p, 1001); }, mean,
          second - mean * mean, 0, c * sigma};
}

MomentCase fermi_plateau(bool half, double length, double rise) {
  // The density is a Fermi function of chemical potential mu = length/2 and
  // temperature kT = rise/4; the Sommerfeld expansion is exact for
  // polynomial moments up to terms exp(-mu/kT):
  // int_0 f = mu, int_0 x f = mu^2/2 + pi^2 kT^2/6, int_0 x^2 f = mu^3/3 + pi^2 kT^2 mu/3.
  const double mu = length / 2, kT = rise / 4;
  const double second = mu * mu / 3 + pi * pi * kT * kT / 3;
  if (!half) return {"plateau", [=] { return plateau(length, rise, 1001); }, 0, second, -2 * length, 2 * length};
  const double mean = mu / 2 + pi * pi * kT * kT / (6 * mu);
  return {"hplateau", [=] { return hplateau(length, rise, 1001); }, mean, second - mean * mean, 0, 2 * length};
}

TEST_P(TableMoments, MatchClosedForms) {
  const MomentCase& c = GetParam();
  const MatrixNd t = c.table();
  EXPECT_EQ(t[0][0], c.lo);
  EXPECT_EQ(t[t.rows() - 1][0], c.hi);
  const Moments m = moments(randPDF(t, midpoints(200000), 0, false));
  const double scale = std::sqrt(c.variance);
  // The allowance covers Simpson's rule and the spline on 1001 nodes.
  EXPECT_NEAR(m.mean, c.mean, 1e-4 * scale);
  EXPECT_NEAR(m.variance, c.variance, 5e-4 * c.variance);
  EXPECT_GE(m.min, c.lo);
  EXPECT_LE(m.max, c.hi);
}

INSTANTIATE_TEST_SUITE_P(
    AllTen, TableMoments,
    ::testing::Values(
        MomentCase{"uniform", [] { return uniform(2, 1001); }, 0, 4.0 / 3, -2, 2},
        MomentCase{"huniform", [] { return huniform(2, 1001); }, 1, 1.0 / 3, 0, 2},
        truncated_gauss(false, 1.5, 3), truncated_gauss(true, 1.5, 3), generalized(false, 1.0, 4, 2),
        generalized(false, 1.0, 4, 1), generalized(false, 0.5, 3, 4), generalized(true, 1.0, 4, 4),
        generalized(true, 2.0, 4, 1.5), fermi_plateau(false, 2, 0.2), fermi_plateau(true, 2, 0.2),
        // parabola: a = sqrt(5) sigma, variance a^2/5; the half has mean 3a/8.
        MomentCase{"parabola", [] { return parabola(1.2, 1001); }, 0, 1.44, -std::sqrt(5.0) * 1.2,
                   std::sqrt(5.0) * 1.2},
        MomentCase{"hparabola", [] { return hparabola(1.2, 1001); }, 3 * std::sqrt(5.0) * 1.2 / 8,
                   1.44 - std::pow(3 * std::sqrt(5.0) * 1.2 / 8, 2), 0, std::sqrt(5.0) * 1.2}),
    [](const ::testing::TestParamInfo<MomentCase>& info) {
      return std::string(info.param.name) + "_" + std::to_string(info.index);
    });

TEST_F(Sampling, PseudoRandomGaussianSampleHasUnitMomentsWithinStatisticalBounds) {
  const std::size_t n = 100000;
  const Moments m = moments(randPDF(gauss(1, 5, 1001), randu(n, 1), 0, false));
  // Five standard errors: sigma/sqrt(n) for the mean, sqrt(2/n) sigma^2 for
  // the variance (the cut at 5 sigma changes it by 1.5e-5).
  EXPECT_NEAR(m.mean, 0.0, 5 / std::sqrt(double(n)));
  EXPECT_NEAR(m.variance, 1.0, 5 * std::sqrt(2.0 / double(n)));
  EXPECT_GE(m.min, -5.0);
  EXPECT_LE(m.max, 5.0);
}

// ---------------------------------------------------------------- randPDF

TEST_F(Sampling, RandPdfInvertsTheCumulativeDistribution) {
  // uniform(1, 3): cumulative 0, 0.5, 1 through abscissae -1, 0, 1: u -> 2u - 1.
  const std::valarray<double> v = randPDF(uniform(1, 3), column({0.0, 0.25, 0.5, 0.9, 1.0}), 0, false);
  const double expected[] = {-1, -0.5, 0, 0.8, 1};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(v[i], expected[i], 1e-15);
  // Two nodes: the line through them.
  EXPECT_NEAR(randPDF(uniform(1, 2), column({0.25}), 0, false)[0], -0.5, 1e-15);

  // centre: shifted cyclically so that the first value sits at 0.5; here the
  // inverse is evaluated at 0.5, 0.0 and 0.375.
  const std::valarray<double> c = randPDF(uniform(1, 3), column({0.25, 0.75, 0.125}), 0, true);
  EXPECT_NEAR(c[0], 0.0, 1e-15);
  EXPECT_NEAR(c[1], -1.0, 1e-15);
  EXPECT_NEAR(c[2], -0.25, 1e-15);

  // The column is chosen, the others are not read.
  const MatrixNd two{{0.9, 0.25}, {0.1, 0.75}};
  const std::valarray<double> second = randPDF(uniform(1, 3), two, 1, false);
  EXPECT_NEAR(second[0], -0.5, 1e-15);
  EXPECT_NEAR(second[1], 0.5, 1e-15);
  EXPECT_EQ(randPDF(uniform(1, 3), MatrixNd(), 3, false).size(), 0u);
}

TEST_F(Sampling, RandPdfCollapsesZeroDensityAndClampsOutOfRangeNumbers) {
  // Weights 0, 0, 0, 1, 1, 1, 1 on 0 ... 6: cumulative 0, 0, 0, 7/12, 5/3, 8/3,
  // 11/3; the nodes of zero density collapse onto x = 0.
  MatrixNd t(7, 2);
  for (std::size_t i = 0; i < 7; ++i) {
    t[i][0] = double(i);
    t[i][1] = i < 3 ? 0 : 1;
  }
  const std::valarray<double> knots = randPDF(t, column({0.0, 7.0 / 12, 5.0 / 3, 8.0 / 3, 11.0 / 3}), 0, false);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(knots[i], i == 0 ? 0.0 : double(i + 2), 1e-12);
  for (double u : {0.1, 0.3, 0.5}) {
    const double x = randPDF(t, column({u}), 0, false)[0];
    EXPECT_GT(x, 0.0);
    EXPECT_LT(x, 3.0);
  }
  // Beyond the cumulative range the sample is the end abscissa, never NaN.
  const std::valarray<double> out = randPDF(t, column({4.0, -0.5, 1e300}), 0, false);
  EXPECT_NEAR(out[0], 6.0, 1e-12);
  EXPECT_NEAR(out[1], 0.0, 1e-12);
  EXPECT_NEAR(out[2], 6.0, 1e-12);
  // u = 1 on a table whose cumulative ends a rounding error below 1.
  const double edge = randPDF(gauss(1, 5, 1001), column({1.0, 0.0}), 0, false)[0];
  EXPECT_NEAR(edge, 5.0, 1e-9);
  EXPECT_TRUE(std::isnan(randPDF(t, column({std::nan("")}), 0, false)[0]));
}

TEST_F(Sampling, RandPdfResultDoesNotDependOnTheThreadCount) {
  const MatrixNd u = randu(5001, 1);
  const MatrixNd t = generalized_gauss(1, 4, 3, 1001);
  ZLV::number_of_threads = 1;
  const std::valarray<double> one = randPDF(t, u, 0, true);
  ZLV::number_of_threads = 3;
  const std::valarray<double> three = randPDF(t, u, 0, true);
  for (std::size_t i = 0; i < one.size(); ++i) ASSERT_EQ(one[i], three[i]);
}

TEST_F(Sampling, RandPdfRefusesTablesItCannotInvert) {
  auto two_column = [](std::initializer_list<std::initializer_list<double>> rows) { return MatrixNd(rows); };
  struct Case {
    char const* name;
    MatrixNd table;
    std::size_t column;
    char const* reason;
  };
  const Case cases[] = {
      {"empty", MatrixNd(), 0, "2 columns"},
      {"one_row", two_column({{0, 1}}), 0, "2 columns"},
      {"three_columns", MatrixNd(5, 3, 1.0), 0, "2 columns"},
      {"no_probability", two_column({{0, 0}, {1, 0}, {2, 0}}), 0, "no probability"},
      {"falling", two_column({{0, 1}, {1, -3}, {2, -3}, {3, 1}}), 0, "falls"},
      {"not_finite", two_column({{0, 1}, {1, std::nan("")}, {2, 1}}), 0, "not finite"},
      {"bad_column", uniform(1, 3), 1, "column 1"},
  };
  const MatrixNd u = column({0.5, 0.25});
  for (Case const& c : cases) {
    EXPECT_THROW(randPDF(c.table, u, c.column, false), ZLV::EXCEPTION) << c.name;
    EXPECT_NE(ZLV::last_error_line().find(c.reason), std::string::npos) << c.name << ": "
                                                                         << ZLV::last_error_line();
  }
}

// ---------------------------------------------------------------- randu

TEST_F(Sampling, RanduIsSeededByOneDrawAndFillsColumnByColumn) {
  gsl_rng* before = gsl_rng_clone(ZLV::rng);
  const MatrixNd m = randu(3, 2);
  // Independent reproduction of the documented construction.
  std::mt19937 engine(static_cast<std::uint32_t>(gsl_rng_get(before) & 0xffffffffUL));
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t i = 0; i < 3; ++i) {
      const double a = double(engine()), b = double(engine());
      EXPECT_EQ(m[i][j], (a + b * 4294967296.0) / 18446744073709551616.0);
    }
  // Exactly one draw taken from the global generator, also for an empty result.
  EXPECT_EQ(gsl_rng_get(ZLV::rng), gsl_rng_get(before));
  EXPECT_TRUE(randu(0, 5).empty());
  EXPECT_TRUE(randu(5, 0).empty());
  gsl_rng_get(before);
  gsl_rng_get(before);
  EXPECT_EQ(gsl_rng_get(ZLV::rng), gsl_rng_get(before));
  gsl_rng_free(before);

  ZLV::rng_set_seed(7);
  const MatrixNd a = randu(4, 3);
  ZLV::rng_set_seed(7);
  const MatrixNd b = randu(4, 3);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(a[i][j], b[i][j]);
}

TEST_F(Sampling, RanduIsUniformOnTheHalfOpenUnitInterval) {
  const std::size_t n = 50000;
  const MatrixNd m = randu(n, 2);
  for (std::size_t j = 0; j < 2; ++j) {
    std::valarray<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = m[i][j];
    const Moments s = moments(v);
    EXPECT_GE(s.min, 0.0);
    EXPECT_LT(s.max, 1.0);
    // Five standard errors: 1/sqrt(12 n) for the mean; for the variance of a
    // uniform deviate the variance of the estimate is 1/(180 n).
    EXPECT_NEAR(s.mean, 0.5, 5 / std::sqrt(12.0 * n));
    EXPECT_NEAR(s.variance, 1.0 / 12, 5 / std::sqrt(180.0 * n));
  }
  // The largest pair of words rounds to 1 in double: it is kept below 1.
  EXPECT_LT(randu_value(0xffffffffu, 0xffffffffu), 1.0);
  EXPECT_EQ(randu_value(0xffffffffu, 0xffffffffu), std::nextafter(1.0, 0.0));
  EXPECT_EQ(randu_value(0, 0), 0.0);
  EXPECT_EQ(randu_value(1, 0), std::ldexp(1.0, -64));
  EXPECT_EQ(randu_value(0, 1), std::ldexp(1.0, -32));
}

TEST_F(Sampling, RanduWithoutGeneratorIsAnInputError) {
  gsl_rng* saved = ZLV::rng;
  ZLV::rng = nullptr;
  EXPECT_THROW(randu(2, 2), ZLV::EXCEPTION);
  ZLV::rng = saved;
  EXPECT_NE(ZLV::last_error_line().find("randu"), std::string::npos);
}

// ---------------------------------------------------------------- qrand, qrandn

// Radical inverse of i in the given base (van der Corput).
double radical_inverse(unsigned i, unsigned base) {
  double x = 0, f = 1.0 / base;
  for (; i > 0; i /= base, f /= base) x += (i % base) * f;
  return x;
}

TEST(QuasiRandom, HaltonPointsAreRadicalInversesAndRepeatOnEveryCall) {
  const MatrixNd h = qrand(20, 3);
  const unsigned bases[] = {2, 3, 5};
  for (std::size_t i = 0; i < 20; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(h[i][j], radical_inverse(unsigned(i + 1), bases[j]), 1e-15);
  const MatrixNd again = qrand(20, 3, "halton");
  for (std::size_t i = 0; i < 20; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(h[i][j], again[i][j]);

  const MatrixNd s = qrand(20, 3, "sobol");
  bool differs = false;
  for (std::size_t i = 0; i < 20; ++i) differs = differs || s[i][1] != h[i][1];
  EXPECT_TRUE(differs);
  for (char const* name : {"sobol", "niederreiter", "reversehalton"}) {
    const MatrixNd q = qrand(64, 7, name);
    for (std::size_t i = 0; i < 64; ++i)
      for (std::size_t j = 0; j < 7; ++j) {
        EXPECT_GE(q[i][j], 0.0) << name;
        EXPECT_LT(q[i][j], 1.0) << name;
      }
  }
  EXPECT_TRUE(qrand(5, 0).empty());
  EXPECT_TRUE(qrand(0, 5).empty());
}

TEST(QuasiRandom, UnknownNameFallsBackToHaltonWithItsMessage) {
  const std::uint64_t before = ZLV::error_line_count();
  const MatrixNd m = qrand(3, 2, "Sobol");
  EXPECT_EQ(ZLV::error_line_count(), before + 1);
  EXPECT_EQ(ZLV::last_error_line(),
            "'Sobol' distribution is unknown, using 'halton' instead. Alternative options are 'reversehalton', "
            "'niederreiter', and 'sobol'.");
  const MatrixNd h = qrand(3, 2);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 2; ++j) EXPECT_EQ(m[i][j], h[i][j]);
}

TEST(QuasiRandom, DimensionsBeyondTheSequenceAreInputErrors) {
  struct Limit {
    char const* name;
    std::size_t max_dim;
  };
  for (Limit const& l : {Limit{"sobol", 40}, Limit{"niederreiter", 12}, Limit{"halton", 1229},
                         Limit{"reversehalton", 1229}}) {
    EXPECT_EQ(qrand(2, l.max_dim, l.name).columns(), l.max_dim) << l.name;
    EXPECT_THROW(qrand(2, l.max_dim + 1, l.name), ZLV::EXCEPTION) << l.name;
    EXPECT_NE(ZLV::last_error_line().find(std::to_string(l.max_dim)), std::string::npos) << l.name;
    EXPECT_THROW(qrandn(2, l.max_dim + 1, l.name), ZLV::EXCEPTION) << l.name;
  }
}

TEST_F(Sampling, SizesThatCannotBeAllocatedThrowBadAlloc) {
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 4;
  EXPECT_THROW(randu(huge, 7), std::bad_alloc);
  EXPECT_THROW(qrand(huge, 7), std::bad_alloc);
  EXPECT_THROW(qrandn(huge, 7), std::bad_alloc);
  EXPECT_THROW(randu(7, huge), std::bad_alloc);
}

TEST_F(Sampling, QrandnGivesReproducibleStandardNormalDeviatesCutAtFiveSigma) {
  const MatrixNd a = qrandn(4096, 2);
  const MatrixNd b = qrandn(4096, 2);
  // The cut at 5 sigma lowers the variance by 10 phi(5)/erf(5/sqrt 2) = 1.5e-5;
  // 4096 quasi-random points integrate to a few 1e-3.
  for (std::size_t j = 0; j < 2; ++j) {
    std::valarray<double> v(4096);
    for (std::size_t i = 0; i < 4096; ++i) {
      ASSERT_EQ(a[i][j], b[i][j]);
      v[i] = a[i][j];
    }
    const Moments m = moments(v);
    EXPECT_NEAR(m.mean, 0.0, 5e-3);
    EXPECT_NEAR(m.variance, 1.0, 1e-2);
    EXPECT_GE(m.min, -5.0);
    EXPECT_LE(m.max, 5.0);
  }
  EXPECT_TRUE(qrandn(0, 3).empty());
}

}  // namespace
