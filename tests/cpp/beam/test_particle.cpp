/*
 * Checks the two particle records and the norms beneath them against values worked out by hand.
 * Particle holds slopes in mrad and the momentum Pc, ParticleT holds three momentum components;
 * where both are built from the same six numbers, one set of expected values serves both. The
 * alive rule is tested on the records themselves and again through ParticleSelector, which must
 * give the same answer. The tests share two constants and nothing else, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "beam/particle.hpp"
#include "beam/particle_selector.hpp"
#include "beam/particle_t.hpp"
#include "beam/safe_norms.hpp"

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

TEST(Particle, NewRecordDefaults) {
  const Particle p;
  // A new record has to be alive, and NaN is the mark for that. A mark of 0 would count as lost,
  // as the case {0.0, inf} of the next test shows.
  EXPECT_TRUE(std::isnan(p.S_lost));
  EXPECT_EQ(p.lifetime, inf);
  EXPECT_EQ(p.get_id(), 0);
  EXPECT_EQ(p.get_pdg_id(), 0);
  EXPECT_EQ(p.get_Sx_Sy_Sz(), StaticVector<3>(0.0, 0.0, 0.0));
  EXPECT_TRUE(std::isnan(p.anomalous_magnetic_moment));
  EXPECT_TRUE(p.is_valid());

  const Particle q(1, 2, 3, 4, 5, 6);
  EXPECT_EQ(q.x, 1);
  EXPECT_EQ(q.xp, 2);
  EXPECT_EQ(q.y, 3);
  EXPECT_EQ(q.yp, 4);
  EXPECT_EQ(q.t, 5);
  EXPECT_EQ(q.Pc, 6);
  EXPECT_TRUE(std::isnan(q.S_lost));
  EXPECT_EQ(q.lifetime, inf);

  const ParticleT r;
  EXPECT_EQ(r.t0, -inf);
  EXPECT_EQ(r.t1, inf);
  EXPECT_TRUE(std::isnan(r.t_lost));
  EXPECT_EQ(r.lifetime, inf);
  EXPECT_TRUE(std::isnan(r.anomalous_magnetic_moment));
  EXPECT_TRUE(r.is_valid());
}

// The alive rule for both records and the base selector: NaN loss mark and
// lifetime strictly positive.
TEST(Particle, AliveRuleAndBaseSelector) {
  struct Case {
    double mark, lifetime;
    bool alive;
  };
  // The mark is tested for being NaN, not for being nonzero, so 0.0 means lost at position 0. A
  // NaN lifetime is dead because NaN > 0 is false; a test written as "not <= 0" would let it
  // through.
  const Case cases[] = {{nan_value, inf, true},  {nan_value, 1e-300, true}, {nan_value, 0, false},
                        {nan_value, -1, false},  {nan_value, nan_value, false}, {12.5, inf, false},
                        {0.0, inf, false}};
  const ParticleSelector all_alive;
  for (Case const& c : cases) {
    Particle p;
    p.S_lost = c.mark;
    p.lifetime = c.lifetime;
    ParticleT q;
    q.t_lost = c.mark;
    q.lifetime = c.lifetime;
    EXPECT_EQ(p.is_valid(), c.alive) << c.mark << " " << c.lifetime;
    EXPECT_EQ(q.is_valid(), c.alive) << c.mark << " " << c.lifetime;
    EXPECT_EQ(all_alive(p), c.alive);
    EXPECT_EQ(all_alive(q), c.alive);
  }
  Particle p;
  p.lost_at(12.5);
  EXPECT_FALSE(p.is_valid());
  EXPECT_EQ(p.S_lost, 12.5);
  // The mark is the only trace a loss leaves, so writing NaN over it revives the record.
  p.lost_at(nan_value);
  EXPECT_TRUE(p.is_valid());
}

TEST(Particle, DerivedSelectorThroughBaseReference) {
  // Declaring one operator() hides the inherited overloads of that name; the using declaration
  // keeps the ParticleT one callable on the derived type too.
  struct Positive_x : ParticleSelector {
    using ParticleSelector::operator();
    bool operator()(Particle const& p) const override { return p.is_valid() && p.x > 0; }
  };
  const Positive_x positive;
  ParticleSelector const& sel = positive;
  EXPECT_TRUE(sel(Particle(1, 0, 0, 0, 0, 1)));
  EXPECT_FALSE(sel(Particle(-1, 0, 0, 0, 0, 1)));
  EXPECT_TRUE(sel(ParticleT()));  // the time-based test stays the base one
}

TEST(Particle, SixNumberParticleTPointsAlongTheSlopes) {
  const ParticleT a(0, 0, 0, 0, 0, 100);
  EXPECT_EQ(a.Px, 0);
  EXPECT_EQ(a.Py, 0);
  EXPECT_EQ(a.Pz, 100);
  // A slope of 1000 mrad is 45 degrees: the direction (1000, 0, 1000) has length 1000 sqrt 2, so
  // Px and Pz both get 100/sqrt 2 = 70.71. Pc is the length of the momentum, not its z part.
  const ParticleT b(1, 1000, 2, 0, 3, 100);
  EXPECT_NEAR(b.Px, 100 / std::sqrt(2.0), 1e-13);
  EXPECT_NEAR(b.Pz, 100 / std::sqrt(2.0), 1e-13);
  EXPECT_EQ(b.X, 1);
  EXPECT_EQ(b.Y, 2);
  EXPECT_EQ(b.Z, 3);
  const ParticleT c(0, 3, 0, -4, 0, 50);
  // The way back from momenta to slopes, 1000 Px/Pz, in which the length of the direction cancels.
  const StaticVector<3> s = c.get_xp_yp_zp();
  EXPECT_NEAR(s[0], 3, 1e-13);
  EXPECT_NEAR(s[1], -4, 1e-13);
  EXPECT_EQ(s[2], 1000);
  EXPECT_NEAR(c.get_Pc(), 50, 1e-13);
}

// Kinematics of a particle with Pc = mass: gamma = sqrt 2, beta = 1/sqrt 2.
TEST(Particle, KinematicsAgainstTextbookValues) {
  const double m = 0.511, r2 = std::sqrt(2.0);
  Particle p(0, 30, 0, -40, 0, m);
  p.mass = m;
  EXPECT_NEAR(p.get_gamma(), r2, 1e-15);
  EXPECT_NEAR(p.get_gamma_sqr(), 2, 1e-15);
  EXPECT_NEAR(p.get_beta(), 1 / r2, 1e-15);
  EXPECT_NEAR(p.get_beta_sqr(), 0.5, 1e-15);
  EXPECT_NEAR(p.get_total_energy(), m * r2, 1e-15);
  EXPECT_NEAR(p.get_kinetic_energy(), m * (r2 - 1), 1e-15);
  EXPECT_EQ(p.get_xp_yp_zp()[2], 1000);
  // The argument is the reference momentum. It equals the particle's own here, so both deviations
  // must be exactly 0.
  EXPECT_EQ(p.get_pt(m), 0);
  EXPECT_EQ(p.get_delta(m), 0);
  EXPECT_EQ(p.get_delta_plus_1(m), 1);
  // Slopes (30, -40) mrad: direction (30, -40, 1000)/sqrt(1002500).
  const double d = std::sqrt(1002500.0);
  const StaticVector<3> P = p.get_Px_Py_Pz(), V = p.get_Vx_Vy_Vz();
  const StaticVector<4> U = p.get_four_velocity(), Pm = p.get_four_momentum();
  const double dir[3] = {30 / d, -40 / d, 1000 / d};
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(P[k], m * dir[k], 1e-15);
    EXPECT_NEAR(V[k], dir[k] / r2, 1e-15);
    EXPECT_NEAR(U[k + 1], dir[k], 1e-15);  // gamma beta = P/m
    EXPECT_NEAR(Pm[k + 1], P[k], 1e-15);
  }
  EXPECT_NEAR(U[0], r2, 1e-15);
  // The invariant gamma^2 - (gamma beta)^2 = 2 - 1 = 1.
  EXPECT_NEAR(U[0] * U[0] - (U[1] * U[1] + U[2] * U[2] + U[3] * U[3]), 1, 1e-14);
  // A negative Pc reverses the momentum, not the velocity.
  p.Pc = -m;
  EXPECT_NEAR(p.get_Px_Py_Pz()[2], -m * dir[2], 1e-15);
  EXPECT_NEAR(p.get_Vx_Vy_Vz()[2], dir[2] / r2, 1e-15);

  ParticleT q(0, 30, 0, -40, 0, m);
  q.mass = m;
  EXPECT_NEAR(q.get_gamma(), r2, 1e-15);
  EXPECT_NEAR(q.get_beta(), 1 / r2, 1e-15);
  EXPECT_NEAR(q.get_Vx_Vy_Vz()[0], dir[0] / r2, 1e-15);
  EXPECT_NEAR(q.get_pt(m), 0, 1e-12);
  EXPECT_NEAR(q.get_px_py_pz(m)[2], 1000 * dir[2], 1e-12);
}

TEST(Particle, NormsDoNotOverflow) {
  EXPECT_EQ(ZLV::hypot3(3, 4, 12), 13);
  // Squaring 3e300 overflows to infinity and squaring 3e-300 gives 0, so a plain root of the sum
  // of squares fails both lines.
  EXPECT_DOUBLE_EQ(ZLV::hypot3(3e300, 4e300, 12e300), 13e300);
  EXPECT_DOUBLE_EQ(ZLV::hypot3(3e-300, 4e-300, 12e-300), 13e-300);
  EXPECT_DOUBLE_EQ(ZLV::norm4(2e200, 4e200, 5e200, 6e200), 9e200);
  // All zeros is the edge case of a norm that divides by its largest argument: 0/0 would give NaN.
  EXPECT_EQ(ZLV::norm4(0, 0, 0, 0), 0);
  ParticleT q;
  q.Px = 3e300;
  q.Py = 4e300;
  q.Pz = 12e300;
  EXPECT_DOUBLE_EQ(q.get_Pc(), 13e300);
  EXPECT_DOUBLE_EQ(q.get_total_energy(), 13e300);  // mass 0
}

}  // namespace
