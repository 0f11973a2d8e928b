// Tabulated wakes: reading the tables, the forces of a table sampled from the
// analytic short-range wake against that wake, small bunches and trains.

#include <gtest/gtest.h>

#include <cmath>
#include <valarray>

#include "effects/short_range_wakefield.hpp"
#include "effects/wakefield_1d.hpp"
#include "runtime/constants.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"

namespace {

template <class Mesh>
class Wakefield1dTest : public zlv_test::SeededTest<3> {};
using Instances = ::testing::Types<Mesh1d_LINT, Mesh1d_CINT>;
TYPED_TEST_SUITE(Wakefield1dTest, Instances);

Mesh1d table(std::vector<double> const& v) {
  Mesh1d m(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) m(i) = v[i];
  return m;
}

// A bunch of n particles spread smoothly over about 5 mm/c, offset 0.8 mm in
// x and -0.3 mm in y.
Bunch6d smooth_bunch(std::size_t n) {
  return zlv_test::bunch_of(n, [n](std::size_t i, Particle& p) {
    const double u = (i + 0.5) / n;
    const double t = std::sqrt(2.0) * std::erf(2 * u - 1) * 1.7;
    p = zlv_test::electron(0.8, 0, -0.3, 0, t, 1000);
    p.N = 1e7;
  });
}

TEST(Wakefield1dTables, LinearTableReading) {
  const Wakefield_1d<Mesh1d_LINT> w(table({1, 3, 5}), 0.5);
  const struct {
    double s, value;
  } cases[] = {{-0.25, 2.0}, {0.0, 1.0}, {-1.0, 5.0}, {-1.25, 0.0}, {0.1, 0.0}, {-0.75, 4.0}};
  for (auto const& k : cases) EXPECT_EQ(w.w_transv(k.s), k.value) << k.s;
  for (double s : {-1.0, 0.0, 0.3}) EXPECT_EQ(w.w_long(s), 0.0);  // no longitudinal table given
  // A negative step puts every s < 0 outside the table; an empty table is no wake.
  const Wakefield_1d<Mesh1d_LINT> backwards(table({1, 3, 5}), -0.5);
  EXPECT_EQ(backwards.w_transv(-0.25), 0.0);
  EXPECT_EQ(backwards.w_transv(0.0), 1.0);
  const Wakefield_1d<Mesh1d_LINT> empty(table({}), 0.5);
  EXPECT_EQ(empty.w_transv(0.0), 0.0);
  EXPECT_EQ(empty.w_transv(-0.1), 0.0);
  // hz = 0: point 0 at s = 0 and nothing behind.
  const Wakefield_1d<Mesh1d_LINT> flat(table({1, 3, 5}), 0.0);
  EXPECT_EQ(flat.w_transv(0.0), 1.0);
  EXPECT_EQ(flat.w_transv(-0.1), 0.0);
}

TEST(Wakefield1dTables, CubicTableReading) {
  // The cubic B-spline keeps the end points and linear data.
  const Wakefield_1d<Mesh1d_CINT> w(table({2, 3, 4, 5, 6, 7}), table({1, 4, 9, 16, 25, 36}), 0.1);
  EXPECT_EQ(w.w_transv(0.0), 2.0);
  EXPECT_EQ(w.w_long(0.0), 1.0);
  EXPECT_NEAR(w.w_transv(-0.5), 7.0, 1e-12);
  EXPECT_NEAR(w.w_transv(-0.23), 4.3, 1e-12);
  EXPECT_EQ(w.w_transv(-0.51), 0.0);
  EXPECT_EQ(w.w_long(1e-9), 0.0);
}

TYPED_TEST(Wakefield1dTest, SampledShortRangeWakeGivesItsForces) {
  // The table of the analytic wake (point 0 its half self-wake) converges on
  // the analytic forces as the table step falls.
  ShortRangeWakefield sr(4.2e-3, 8.75e-3, 10.5e-3);
  const Bunch6d b = smooth_bunch(2000);
  MatrixNd Fref;
  sr.compute_force(Fref, b, 0, 1, ParticleSelector());
  double scale[3] = {0, 0, 0};
  for (std::size_t i = 0; i < b.size(); ++i)
    for (int j = 0; j < 3; ++j) scale[j] = std::max(scale[j], std::fabs(Fref(i, j)));
  ASSERT_GT(scale[0], 0.0);
  double previous[3] = {INFINITY, INFINITY, INFINITY};
  for (double hz : {4e-4, 1e-4, 2.5e-5}) {
    const std::size_t n = static_cast<std::size_t>(0.02 / hz) + 1;
    Mesh1d Wt(n), Wl(n);
    for (std::size_t k = 0; k < n; ++k) Wt(k) = sr.w_transv(-(k * hz)), Wl(k) = sr.w_long(-(k * hz));
    Wakefield_1d<TypeParam> w(Wt, Wl, hz);
    MatrixNd F;
    w.compute_force(F, b, 0, 1, ParticleSelector());
    for (int j : {0, 1, 2}) {
      double error = 0;
      for (std::size_t i = 0; i < b.size(); ++i) error = std::max(error, std::fabs(F(i, j) - Fref(i, j)));
      EXPECT_LT(error, previous[j]) << hz << " " << j;
      previous[j] = error;
    }
  }
  for (int j : {0, 1, 2}) EXPECT_LT(previous[j], 1e-3 * scale[j]) << j;
}

TYPED_TEST(Wakefield1dTest, SmallBunchesAndNoWake) {
  Wakefield_1d<TypeParam> w(table({2, 1, 0.5, 0}), table({3, 2, 1, 0}), 1e-3);
  MatrixNd F(2, 3, 1.0);
  w.compute_force(F, Bunch6d(0), 0, 1, ParticleSelector());
  EXPECT_TRUE(F.empty());
  Bunch6d one = zlv_test::bunch_of({zlv_test::electron(1, 0, 1, 0, 0, 100)});
  one.get_particle(0).N = 1e9;
  w.compute_force(F, one, 0, 1, ParticleSelector());
  const double q = -1e9 / ZLV::pC;
  EXPECT_EQ(F(0, 0), 0.0);
  EXPECT_EQ(F(0, 1), 0.0);
  EXPECT_NEAR(F(0, 2), q * 3 / 1e6, 1e-14 * std::fabs(q) * 3 / 1e6);
  // The one-table form has no longitudinal wake.
  Wakefield_1d<TypeParam> transverse(table({2, 1, 0.5, 0}), 1e-3);
  transverse.compute_force(F, one, 0, 1, ParticleSelector());
  EXPECT_EQ(F(0, 2), 0.0);
  // One node (set_nbins(0)): every particle feels the whole charge at distance 0.
  Wakefield_1d<TypeParam> coarse(table({2, 1, 0.5, 0}), table({3, 2, 1, 0}), 1e-3, 0);
  ASSERT_EQ(coarse.get_nbins(), 0u);
  const Bunch6d spread = smooth_bunch(20);
  coarse.compute_force(F, spread, 0, 1, ParticleSelector());
  const double total = -20 * 1e7 / ZLV::pC;
  for (std::size_t i = 0; i < spread.size(); ++i) {
    EXPECT_NEAR(F(i, 2), total * 3 / 1e6, 1e-12 * std::fabs(total) * 3 / 1e6) << i;
    EXPECT_NEAR(F(i, 0), total * 0.8 * 2 / 1e6, 1e-12 * std::fabs(total) * 2 / 1e6) << i;
  }
  // No tables: no force anywhere, whatever the step and position.
  Wakefield_1d<TypeParam> none;
  const Bunch6d b = smooth_bunch(50);
  none.compute_force(F, b, 3.0, 7.0, ParticleSelector());
  for (std::size_t i = 0; i < b.size(); ++i)
    for (int j = 0; j < 3; ++j) ASSERT_EQ(F(i, j), 0.0);
  // The step and the position enter no formula.
  MatrixNd F1, F2;
  w.compute_force(F1, b, 0.0, 1.0, ParticleSelector());
  w.compute_force(F2, b, 500.0, 20.0, ParticleSelector());
  for (std::size_t i = 0; i < b.size(); ++i)
    for (int j = 0; j < 3; ++j) ASSERT_EQ(F1(i, j), F2(i, j));
}

TYPED_TEST(Wakefield1dTest, TrainBunchesActAsPointChargesOnTheBunchesBehind) {
  Wakefield_1d<TypeParam> w(table({2, 1.5, 1, 0.5, 0}), table({3, 2, 1, 0.5, 0}), 0.1);
  const Bunch6d lead = zlv_test::bunch_of(2, [](std::size_t i, Particle& p) {
    p = zlv_test::electron(1.0 + i, 0, 0.5, 0, 10.0 * i, 100);
    p.N = 2e9;
  });
  // Trailing particles 205 and 260 mm behind the lead centroid (t = 5).
  const Bunch6d trail = zlv_test::bunch_of({zlv_test::electron(0, 0, 0, 0, 210.0, 100),
                                            zlv_test::electron(0, 0, 0, 0, 265.0, 100)});
  Beam beam;
  beam.push_back(lead);
  beam.push_back(trail);
  std::valarray<MatrixNd> F;
  EXPECT_EQ(w.compute_force(F, beam, 0, 1, ParticleSelector()).size(), 0u);
  ASSERT_EQ(F.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(F[0](i, j), 0.0) << "the leading bunch feels nothing";
  const double q = -4e9 / ZLV::pC;
  for (std::size_t i = 0; i < 2; ++i) {
    const double s = -(trail.get_particle(i).t - 5.0) / 1000;
    EXPECT_NEAR(F[1](i, 0), q * 1.5 * w.w_transv(s) / 1e6, 1e-12 * std::fabs(q) / 1e6) << i;
    EXPECT_NEAR(F[1](i, 1), q * 0.5 * w.w_transv(s) / 1e6, 1e-12 * std::fabs(q) / 1e6) << i;
    EXPECT_NEAR(F[1](i, 2), q * w.w_long(s) / 1e6, 1e-12 * std::fabs(q) / 1e6) << i;
    EXPECT_NE(F[1](i, 2), 0.0);
  }
  // A train of one bunch: that bunch's own wake, and the (empty) bunch it returns.
  std::valarray<MatrixNd> F1;
  EXPECT_EQ(w.compute_force(F1, Beam(lead), 0, 1, ParticleSelector()).size(), 1u);
  MatrixNd Fb;
  w.compute_force(Fb, lead, 0, 1, ParticleSelector());
  for (std::size_t i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(F1[0](i, j), Fb(i, j));
}

}  // namespace
