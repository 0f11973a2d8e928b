// The cooling-force tables: their axes, their independence of the thread
// count, the readers at and beyond the table edges, and the unmagnetized
// table against Chandrasekhar's closed form for an isotropic Maxwellian.
// Tables are built with small electron samples to keep the tests quick; the
// default of 1e5 samples is what the cooler uses.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "plasma/cooling_force.hpp"
#include "runtime/exception.hpp"
#include "support/seeded_threads.hpp"

namespace {

class CoolingForceTables : public zlv_test::SeededTest<3> {};

// < D/|D|^3 > over electrons v_e ~ N(0, sigma^2 I), D = v - v_e: the field
// of a Gaussian charge, v/|v|^3 [erf(x) - 2x exp(-x^2)/sqrt(pi)],
// x = |v|/(sqrt(2) sigma).
StaticVector<2> chandrasekhar(double vt, double vl, double sigma) {
  const double v = std::hypot(vt, vl), x = v / (std::sqrt(2.0) * sigma);
  const double G = std::erf(x) - 2 * x * std::exp(-x * x) / std::sqrt(3.141592653589793);
  return {vt / (v * v * v) * G, vl / (v * v * v) * G};
}

bool same_bits(CoolingForce::Table const& a, CoolingForce::Table const& b) {
  return a.size1() == b.size1() && a.size2() == b.size2() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(StaticVector<2>)) == 0;
}

}  // namespace

TEST_F(CoolingForceTables, AxesSpanTenSigma) {
  const CoolingForce f(2.8e-4, 1.8e-5, 200);
  struct Case {
    CoolingForce::Axis axis;
    double min, max, n;
  };
  for (Case c : {Case{f.transverse_axis(), 0, 2.8e-3, 79}, Case{f.longitudinal_axis(), -2.8e-3, 2.8e-3, 159},
                 Case{f.transverse_axis_magnetized(), 0, 1.8e-4, 79},
                 Case{f.longitudinal_axis_magnetized(), -1.8e-4, 1.8e-4, 159}}) {
    EXPECT_DOUBLE_EQ(c.axis.min, c.min);
    EXPECT_DOUBLE_EQ(c.axis.max, c.max);
    EXPECT_NEAR(c.axis.step, (c.max - c.min) / c.n, 1e-15 * c.max);
  }
  EXPECT_EQ(f.get_unmagnetized().size1(), 80u);
  EXPECT_EQ(f.get_magnetized_large().size2(), 160u);
  EXPECT_EQ(f.get_sigma_t(), 2.8e-4);
}

TEST_F(CoolingForceTables, BitIdenticalForEveryThreadCount) {
  std::vector<CoolingForce> builds;
  for (std::size_t threads : {1, 3, 7}) {
    zlv_test::ThreadCount count(threads);
    builds.emplace_back(2.8e-4, 1.8e-5, 300);
  }
  for (std::size_t b = 1; b < builds.size(); ++b) {
    EXPECT_TRUE(same_bits(builds[0].get_unmagnetized(), builds[b].get_unmagnetized()));
    EXPECT_TRUE(same_bits(builds[0].get_magnetized_intermediate(), builds[b].get_magnetized_intermediate()));
    EXPECT_TRUE(same_bits(builds[0].get_magnetized_large(), builds[b].get_magnetized_large()));
  }
  // And from one build to the next: the electron sample is fixed.
  const CoolingForce again(2.8e-4, 1.8e-5, 300);
  EXPECT_TRUE(same_bits(builds[0].get_unmagnetized(), again.get_unmagnetized()));
}

TEST_F(CoolingForceTables, ReadersInterpolateInsideAndGiveTheAsymptoteOutside) {
  const CoolingForce f(2e-4, 1e-4, 500);
  const auto t = f.transverse_axis(), l = f.longitudinal_axis();
  // The last transverse node is read from the table (no upper neighbour).
  const StaticVector<2> edge = f.cooling_force_unmagnetized(t.max, l.min + 7 * l.step);
  EXPECT_NEAR(edge[1], f.get_unmagnetized()(79, 7)[1], 1e-12 * std::fabs(edge[1]));
  const StaticVector<2> top = f.cooling_force_unmagnetized(t.min + 24 * t.step, l.max);  // bound included
  EXPECT_NEAR(top[0], f.get_unmagnetized()(24, 159)[0], 1e-12 * std::fabs(top[0]));
  // Just beyond the edges: the closed-form asymptote.
  struct Point {
    double vt, vl;
  };
  for (Point p : {Point{t.max * (1 + 1e-12), 0.0}, Point{1e-4, l.max * 1.001}, Point{1e-4, l.min * 1.001},
                  Point{5e-3, -3e-3}}) {
    const StaticVector<2> F = f.cooling_force_unmagnetized(p.vt, p.vl);
    const StaticVector<2> A = CoolingForce::coulomb_asymptote(p.vt, p.vl);
    EXPECT_EQ(F[0], A[0]);
    EXPECT_EQ(F[1], A[1]);
    const double v = std::hypot(p.vt, p.vl);
    EXPECT_NEAR(A[1], p.vl / (v * v * v), 1e-14 * std::fabs(A[1]) + 1e-300);
  }
  const double vt = 3 * f.transverse_axis_magnetized().max, vl = 0.5e-4, v = std::hypot(vt, vl);
  const StaticVector<2> L = f.cooling_force_magnetized_large(vt, vl);
  EXPECT_NEAR(L[0], vt * (vt * vt - vl * vl) / (2 * std::pow(v, 5)), 1e-12 * std::fabs(L[0]));
  EXPECT_NEAR(L[1], vl * vt * vt / std::pow(v, 5), 1e-12 * std::fabs(L[1]));
  // The origin lies in the tables (first transverse node, between two
  // longitudinal ones); the asymptote there would be (0, 0).
  EXPECT_NE(f.cooling_force_magnetized_intermediate(0, 0)[1], 0);
  EXPECT_EQ(CoolingForce::coulomb_asymptote(0, 0)[0], 0);
  EXPECT_EQ(CoolingForce::magnetized_large_asymptote(0, 0)[1], 0);
  // The large table vanishes on its first row (t = 0).
  EXPECT_EQ(f.get_magnetized_large()(0, 40)[0], 0);
  EXPECT_EQ(f.get_magnetized_large()(0, 40)[1], 0);
  EXPECT_TRUE(std::isnan(f.cooling_force_unmagnetized(std::nan(""), 0)[0]));
}

TEST_F(CoolingForceTables, TheLastNodesOfEveryTableReadTheirValues) {
  // The upper bounds of the axes are nodes of the tables, whatever rounding
  // the spacing carries (for sigma_l = 1.8e-5, the cooler's default, the
  // index of vl_max comes out a hair above 159).
  for (double sigma_l : {1.8e-5, 1.234e-4, 1e-4}) {
    const CoolingForce f(2.8e-4, sigma_l, 200);
    struct Table {
      CoolingForce::Table const& nodes;
      CoolingForce::Axis t, l;
      StaticVector<2> (CoolingForce::*reader)(double, double) const;
    } tables[] = {
        {f.get_unmagnetized(), f.transverse_axis(), f.longitudinal_axis(), &CoolingForce::cooling_force_unmagnetized},
        {f.get_magnetized_intermediate(), f.transverse_axis_magnetized(), f.longitudinal_axis_magnetized(),
         &CoolingForce::cooling_force_magnetized_intermediate},
        {f.get_magnetized_large(), f.transverse_axis_magnetized(), f.longitudinal_axis_magnetized(),
         &CoolingForce::cooling_force_magnetized_large},
    };
    for (Table const& table : tables)
      for (std::size_t i : {std::size_t(30), std::size_t(79)}) {
        const double vt = i == 79 ? table.t.max : table.t.min + double(i) * table.t.step;
        const StaticVector<2> read = (f.*table.reader)(vt, table.l.max);
        for (int c = 0; c < 2; ++c) {
          ASSERT_NE(table.nodes(i, 159)[c], 0) << sigma_l;
          EXPECT_NEAR(read[c], table.nodes(i, 159)[c], 1e-9 * std::fabs(table.nodes(i, 159)[c])) << sigma_l << " " << i;
        }
      }
  }
}

TEST_F(CoolingForceTables, UnmagnetizedTableFollowsChandrasekhar) {
  // An isotropic Maxwellian: the table against the closed form from the
  // linear-friction regime (|v| < sigma, F ~ v) to the Coulomb tail
  // (|v| >> sigma, F ~ 1/v^2), within the sampling error of 2e4 Halton
  // points (a few per cent at |v| ~ sigma/2, less beyond).
  const double sigma = 3e-4;
  const CoolingForce f(sigma, sigma, 20000);
  struct Point {
    double a, angle, tolerance;  // |v| = a sigma at this angle from the longitudinal axis
  };
  for (Point p : {Point{0.5, 0.7, 0.05}, Point{0.5, 1.5707963267948966, 0.05}, Point{1, 0.7, 0.05},
                  Point{2, 0.3, 0.04}, Point{4, 0.7, 0.01}, Point{8, 0.7, 0.003}}) {
    const double vt = p.a * sigma * std::sin(p.angle), vl = p.a * sigma * std::cos(p.angle);
    const StaticVector<2> F = f.cooling_force_unmagnetized(vt, vl), C = chandrasekhar(vt, vl, sigma);
    EXPECT_NEAR(F[0], C[0], p.tolerance * std::fabs(C[0])) << p.a << " " << p.angle;
    if (std::fabs(vl) > 1e-3 * sigma) {
      EXPECT_NEAR(F[1], C[1], p.tolerance * std::fabs(C[1])) << p.a << " " << p.angle;
    }
  }
  // The two regimes of the closed form itself at those points: linear at
  // |v| << sigma (within 8 % at sigma/2), Coulomb at |v| >> sigma.
  const double linear = std::sqrt(2.0) / (3 * std::sqrt(3.141592653589793) * sigma * sigma * sigma);
  EXPECT_NEAR(chandrasekhar(0, 0.5 * sigma, sigma)[1] / (0.5 * sigma), linear, 0.08 * linear);
  EXPECT_NEAR(chandrasekhar(0, 8 * sigma, sigma)[1], 1 / (64 * sigma * sigma), 1e-6 / (64 * sigma * sigma));
}

TEST_F(CoolingForceTables, SpreadsMustBePositiveAndBelowLight) {
  for (double s : {0.0, -1e-4, std::nan(""), 1.0, std::numeric_limits<double>::infinity()})
    EXPECT_THROW(CoolingForce(s, 1e-4, 10), ZLV::EXCEPTION) << s;
  EXPECT_THROW(CoolingForce(1e-4, 1e-4, 0), ZLV::EXCEPTION);
}
