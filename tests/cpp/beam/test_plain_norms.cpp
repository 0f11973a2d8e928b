// The norms of the per-particle kernels, and the drifts built on them, over
// the whole double range: plain square roots where the sum of squares is in
// range, the overflow-safe norms beyond it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/plain_norms.hpp"
#include "beam/safe_norms.hpp"
#include "runtime/settings.hpp"

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan_value = std::numeric_limits<double>::quiet_NaN();

// Equal, or both NaN.
void expect_same(double a, double b, char const* what) {
  if (std::isnan(b))
    EXPECT_TRUE(std::isnan(a)) << what;
  else
    EXPECT_EQ(a, b) << what;
}

TEST(PlainNorms, AgreeWithTheSafeNormsEverywhere) {
  struct Case {
    double a, b, c, d;
    bool in_range;  // the sum of squares is inside [2^-1000, 2^1000]
  } const cases[] = {
      {3, 4, 12, 84, true},       {0.511, 100, -3, 1e-3, true}, {1e149, -2e149, 3e149, 0, true},
      {1e-150, 2e-150, 0, 0, true},
      {1e300, 1e300, 0, 0, false},  // squares overflow
      {3e-300, 4e-300, 0, 0, false},  // squares underflow
      {1e200, 1, 1, 1, false},     {0, 0, 0, 0, false},         {nan_value, 1, 2, 3, false},
      {inf, 1, 2, 3, false},       {-inf, nan_value, 0, 0, false},
  };
  for (Case const& k : cases) {
    const double n4 = ZLV::plain_norm4(k.a, k.b, k.c, k.d), s4 = ZLV::norm4(k.a, k.b, k.c, k.d);
    const double n3 = ZLV::plain_hypot3(k.a, k.b, k.c), s3 = ZLV::hypot3(k.a, k.b, k.c);
    const double n2 = ZLV::plain_hypot(k.a, k.b), s2 = std::hypot(k.a, k.b);
    if (k.in_range) {
      // Both are within about an ulp of the exact norm.
      EXPECT_NEAR(n4, s4, 4e-16 * s4) << k.a;
      EXPECT_NEAR(n3, s3, 4e-16 * s3) << k.a;
      EXPECT_NEAR(n2, s2, 4e-16 * s2) << k.a;
      EXPECT_EQ(n4, std::sqrt(k.a * k.a + k.b * k.b + k.c * k.c + k.d * k.d));
    } else if (std::isfinite(s4) || std::isinf(k.a)) {
      // Beyond the range: exactly the safe norm.
      expect_same(n4, s4, "norm4");
      expect_same(n3, s3, "hypot3");
      expect_same(n2, s2, "hypot");
    } else {
      expect_same(n4, s4, "norm4 of a NaN");
    }
  }
  // Values of the scaled cases against closed forms.
  EXPECT_NEAR(ZLV::plain_hypot(1e300, 1e300), std::sqrt(2.0) * 1e300, 4e-16 * 1.5e300);
  EXPECT_NEAR(ZLV::plain_norm4(3e-300, 4e-300, 0, 0), 5e-300, 4e-16 * 5e-300);
  EXPECT_EQ(ZLV::plain_norm4(0, 0, 0, 0), 0);
}

class DriftOverTheRange : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    threads_ = ZLV::number_of_threads;
    ZLV::number_of_threads = GetParam();
  }
  void TearDown() override { ZLV::number_of_threads = threads_; }

 private:
  std::size_t threads_ = 1;
};

// s-based drift over L: x += xp L, t += L d E/|P|, lifetime -= L d m/|P| with
// d = |(xp, yp, 1000)|; the closed forms below are written for each case so
// that nothing overflows in them.
TEST_P(DriftOverTheRange, Bunch6dHugeAndTinyMomentaAndSlopes) {
  struct Case {
    double mass, Pc, xp, yp;
    double d;       // |(xp, yp, 1000)|
    double E_by_P;  // E/|P|
  } const cases[] = {
      {0.511, 100, 2, -1, std::sqrt(4.0 + 1 + 1e6), std::sqrt(0.511 * 0.511 + 1e4) / 100},
      {1e300, 1e300, 0, 0, 1000, std::sqrt(2.0)},       // E^2 overflows
      {3e-300, 4e-300, 0, 0, 1000, 1.25},               // E^2 underflows
      {1, -50, 1e200, 0, 1e200, std::sqrt(1.0 + 2500) / 50},  // slope^2 overflows
      {1e-160, 1e-160, 3e-170, 4e-170, 1000, std::sqrt(2.0)},
  };
  const std::size_t n = sizeof cases / sizeof cases[0];
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) {
    Particle& p = b.get_particle(i);
    p = Particle(1, cases[i].xp, -2, cases[i].yp, 10, cases[i].Pc);
    p.mass = cases[i].mass;
    p.lifetime = 10;
  }
  const double L = 1e-3;
  b.drift(L);
  for (std::size_t i = 0; i < n; ++i) {
    Case const& k = cases[i];
    Particle const& p = b.get_particle(i);
    const double dt = L * k.d * k.E_by_P;
    const double dtau = L * k.d * (k.mass / std::fabs(k.Pc));
    EXPECT_NEAR(p.x, 1 + k.xp * L, 1e-15 * (1 + std::fabs(k.xp * L))) << i;
    EXPECT_NEAR(p.y, -2 + k.yp * L, 1e-15 * (2 + std::fabs(k.yp * L))) << i;
    EXPECT_NEAR(p.t, 10 + dt, 1e-15 * (10 + dt)) << i;
    EXPECT_NEAR(p.lifetime, 10 - dtau, 1e-15 * (10 + dtau)) << i;
    EXPECT_TRUE(std::isfinite(p.t)) << i;
  }
}

// Time-based drift over dt: X += dt P/E, lifetime -= dt m/E.
TEST_P(DriftOverTheRange, Bunch6dTHugeAndTinyMomenta) {
  struct Case {
    double mass, Px, Py, Pz;
    double vz, m_by_E;  // Pz/E and m/E
  } const cases[] = {
      {3, 0, 0, 4, 0.8, 0.6},
      {1e300, 0, 0, 1e300, 1 / std::sqrt(2.0), 1 / std::sqrt(2.0)},
      {4e-300, 0, 0, 3e-300, 0.6, 0.8},
      {0, 0, 0, 1e-200, 1, 0},
  };
  const std::size_t n = sizeof cases / sizeof cases[0];
  Bunch6dT b(n);
  for (std::size_t i = 0; i < n; ++i) {
    ParticleT& p = b.get_particle(i);
    p.mass = cases[i].mass;
    p.Px = cases[i].Px;
    p.Py = cases[i].Py;
    p.Pz = cases[i].Pz;
    p.Z = 5;
    p.lifetime = 100;
  }
  const double dt = 20;
  b.drift(dt);
  for (std::size_t i = 0; i < n; ++i) {
    ParticleT const& p = b.get_particle(i);
    EXPECT_NEAR(p.Z, 5 + dt * cases[i].vz, 1e-15 * 25) << i;
    EXPECT_EQ(p.X, 0) << i;
    EXPECT_NEAR(p.lifetime, 100 - dt * cases[i].m_by_E, 1e-15 * 100) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, DriftOverTheRange, ::testing::Values(std::size_t(1), std::size_t(3)));

}  // namespace
