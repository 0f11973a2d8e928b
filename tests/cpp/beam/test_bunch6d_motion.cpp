#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "beam/bunch6d.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double m_e = 0.511;

// Electrons of 100 MeV/c with slopes (xp, yp) from the table, lifetime 1e9.
struct Slopes {
  double xp, yp;
};
const Slopes slopes[] = {{1, 0}, {0, 0}, {-3, 2}, {150, -80}, {0.5, 1e-3}, {-20, -20}, {1e3, 0}};
constexpr std::size_t n_slopes = sizeof slopes / sizeof slopes[0];

Bunch6d electrons() {
  return zlv_test::bunch_of(n_slopes, [&](std::size_t i, Particle& p) {
    p.mass = m_e;
    p.Q = -1;
    p.N = 1;
    p.x = 0.1 * static_cast<double>(i);
    p.y = -0.2;
    p.t = 5;
    p.xp = slopes[i].xp;
    p.yp = slopes[i].yp;
    p.Pc = 100;
    p.lifetime = 1e9;
  });
}

class Bunch6dMotion : public zlv_test::SeededTest<3> {};

// x = x0 + L x', t grows by the path L sqrt(1 + x'^2 + y'^2) over the speed
// beta, the lifetime by the proper time dt/gamma, S by L.
TEST_F(Bunch6dMotion, DriftAgainstClosedForm) {
  for (double L : {1.0, 0.25, -2.0}) {
    Bunch6d b = electrons();
    b.get_particle(1).lost_at(0.0);
    const Bunch6d before = b;
    b.set_S(3);
    b.drift(L);
    EXPECT_EQ(b.S, 3 + L);
    const double E = std::sqrt(m_e * m_e + 1e4), beta = 100 / E;
    for (std::size_t i = 0; i < n_slopes; ++i) {
      Particle const& p = b.get_particle(i);
      Particle const& p0 = before.get_particle(i);
      if (i == 1) {
        EXPECT_EQ(p.x, p0.x);
        EXPECT_EQ(p.t, p0.t);
        continue;
      }
      const double xp = slopes[i].xp / 1000, yp = slopes[i].yp / 1000;
      const double dt = 1000 * L * std::sqrt(1 + xp * xp + yp * yp) / beta;
      EXPECT_NEAR(p.x, p0.x + L * slopes[i].xp, 1e-12 * (1 + std::fabs(p.x)));
      EXPECT_NEAR(p.y, p0.y + L * slopes[i].yp, 1e-12 * (1 + std::fabs(p.y)));
      EXPECT_NEAR(p.t, 5 + dt, 1e-12 * std::fabs(dt));
      EXPECT_NEAR(p.lifetime, 1e9 - dt * m_e / E, 1e-6);
      EXPECT_EQ(p.xp, p0.xp);
      EXPECT_EQ(p.Pc, p0.Pc);
    }
  }
  // The first record of the table: 1 mm and 1000 sqrt(1 + 1e-6)/beta.
  Bunch6d b = electrons();
  b.drift(1.0);
  const double beta = 100 / std::sqrt(m_e * m_e + 1e4);
  EXPECT_NEAR(b.get_particle(0).x, 1.0, 1e-15);
  EXPECT_NEAR(b.get_particle(0).t - 5, 1000 * std::sqrt(1 + 1e-6) / beta, 1e-10);
}

// A zero force changes nothing but the rounding of the slopes; applied over
// a path it is a drift.
TEST_F(Bunch6dMotion, ZeroForceIsNoKickAndADrift) {
  const MatrixNd F(n_slopes, 3, 0.0);
  Bunch6d kicked = electrons(), pushed = electrons(), drifted = electrons();
  kicked.kick(F, 0.7);
  pushed.apply_force(F, 700);
  drifted.drift(0.7);
  EXPECT_EQ(kicked.S, 0);
  EXPECT_DOUBLE_EQ(pushed.S, 0.7);
  const Bunch6d original = electrons();
  for (std::size_t i = 0; i < n_slopes; ++i) {
    Particle const& k = kicked.get_particle(i);
    Particle const& o = original.get_particle(i);
    EXPECT_EQ(k.x, o.x);
    EXPECT_EQ(k.t, o.t);
    EXPECT_NEAR(k.xp, o.xp, 1e-15 * std::fabs(o.xp));
    EXPECT_NEAR(k.yp, o.yp, 1e-15 * std::fabs(o.yp));
    EXPECT_NEAR(k.Pc, o.Pc, 1e-13);
    Particle const& p = pushed.get_particle(i);
    Particle const& d = drifted.get_particle(i);
    EXPECT_NEAR(p.x, d.x, 1e-12 * (1 + std::fabs(d.x)));
    EXPECT_NEAR(p.y, d.y, 1e-12);
    EXPECT_NEAR(p.t, d.t, 1e-12 * d.t);
    EXPECT_NEAR(p.lifetime, d.lifetime, 1e-6);
    EXPECT_TRUE(p.is_valid());
  }
  // A zero path changes nothing at all, whatever the force.
  Bunch6d still = electrons();
  still.kick(MatrixNd(n_slopes, 3, 1e6), 0);
  for (std::size_t i = 0; i < n_slopes; ++i) {
    EXPECT_EQ(still.get_particle(i).xp, original.get_particle(i).xp);
    EXPECT_EQ(still.get_particle(i).Pc, original.get_particle(i).Pc);
  }
}

// A purely transverse force on a particle along z: tau = 1000 L/beta_z, the
// momentum gains Fx tau/1000, the position 1/2 Fx/(1000 E) tau^2.
TEST_F(Bunch6dMotion, TransverseForceClosedForm) {
  Bunch6d b(1);
  Particle& p = b.get_particle(0);
  p.mass = 938.272;
  p.Q = 1;
  p.N = 1;
  p.Pc = 500;
  p.lifetime = 1e9;
  const Bunch6d start = b;
  const double Fx = 30, L = 0.4;  // MeV/m, m
  const double E = std::hypot(938.272, 500.0), tau = 1000 * L / (500 / E), dP = Fx * tau / 1000;
  b.kick(MatrixNd{{Fx, 0, 0}}, L);
  EXPECT_NEAR(p.xp, 1000 * dP / 500, 1e-12);
  EXPECT_EQ(p.yp, 0);
  EXPECT_NEAR(p.Pc, std::hypot(500.0, dP), 1e-12);
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.t, 0);

  Bunch6d c = start;
  c.apply_force(MatrixNd{{Fx, 0, 0}}, 1000 * L);
  Particle const& q = c.get_particle(0);
  EXPECT_NEAR(q.x, 0.5 * Fx / (1000 * E) * tau * tau, 1e-12);
  EXPECT_NEAR(q.t, tau, 1e-12 * tau);
  EXPECT_NEAR(q.lifetime, 1e9 - 938.272 * tau / E, 1e-6);
  EXPECT_NEAR(q.xp, p.xp, 1e-15);
}

// A particle at rest under a longitudinal force covers l = a tau^2/2 with
// a = F/(1000 m) (non-relativistic start); without a force it cannot move.
TEST_F(Bunch6dMotion, ParticleAtRest) {
  Bunch6d b(2);
  for (std::size_t i = 0; i < 2; ++i) {
    b.get_particle(i).mass = 938.272;
    b.get_particle(i).Q = 1;
    b.get_particle(i).Pc = 0;
  }
  const double Fz = 2, L = 1e-3;
  b.kick(MatrixNd{{0, 0, Fz}, {0, 0, 0}}, L);
  const double tau = std::sqrt(2 * 1000 * L * 1000 * 938.272 / Fz);
  EXPECT_TRUE(b.get_particle(0).is_valid());
  EXPECT_NEAR(b.get_particle(0).Pc, Fz * tau / 1000, 1e-12);
  // Infinite time of flight: lost.  Without the finiteness test the
  // momentum would become NaN and the record would stay alive.
  EXPECT_FALSE(b.get_particle(1).is_valid());
  EXPECT_EQ(b.get_particle(1).Pc, 0);
}

TEST_F(Bunch6dMotion, InvalidForcesAndStoppingParticlesAreLostAtS) {
  Bunch6d b = electrons();
  b.set_S(12);
  b.get_particle(6).lost_at(3.0);
  MatrixNd F(n_slopes, 3, 0.0);
  F[0][0] = nan_value;
  F[2][1] = nan_value;  // a NaN in any component
  F[6][0] = nan_value;  // already lost: left alone
  // Record 3: a decelerating force whose quadratic has no real root.
  F[3][2] = -1e5;
  const Bunch6d before = b;
  b.apply_force(F, 1000);
  EXPECT_EQ(b.S, 13);
  for (std::size_t i : {0, 2, 3}) {
    Particle const& p = b.get_particle(i);
    EXPECT_EQ(p.S_lost, 12) << i;
    EXPECT_EQ(p.xp, before.get_particle(i).xp);
    EXPECT_EQ(p.Pc, before.get_particle(i).Pc);
    EXPECT_EQ(p.x, before.get_particle(i).x);
  }
  EXPECT_EQ(b.get_particle(6).S_lost, 3.0);
  EXPECT_EQ(b.get_particle(6).x, before.get_particle(6).x);
  for (std::size_t i : {1, 4, 5}) EXPECT_TRUE(b.get_particle(i).is_valid());

  // A force that lets the quadratic have a root but reverses Pz before the
  // end of the path.
  Bunch6d c(1);
  Particle& p = c.get_particle(0);
  p.mass = m_e;
  p.Pc = 1;
  const double E = std::hypot(m_e, 1.0), bz = 1 / E, Fz = -1e3;
  const double w = (Fz - bz * bz * Fz) / (1000 * E) * 0.5;
  const double tau0 = 1000 * 1 / -Fz;  // Pz reaches 0
  const double l0 = bz * tau0 + w * tau0 * tau0, lmax = bz * bz / (-4 * w);
  ASSERT_LT(l0, lmax);
  c.set_S(1);
  c.kick(MatrixNd{{0, 0, Fz}}, 0.5 * (l0 + lmax) / 1000);
  EXPECT_EQ(p.S_lost, 1);
  EXPECT_EQ(p.Pc, 1);
}

// A force matrix that is too small is refused before any record changes.
TEST_F(Bunch6dMotion, ForceMatrixShape) {
  Bunch6d b = electrons();
  const Bunch6d before = b;
  const auto errors = ZLV::error_line_count();
  EXPECT_THROW(b.kick(MatrixNd(n_slopes - 1, 3, 1.0), 1), ZLV::EXCEPTION);
  EXPECT_THROW(b.apply_force(MatrixNd(n_slopes, 2, 1.0), 1), ZLV::EXCEPTION);
  EXPECT_THROW(b.kick(MatrixNd(), 1), ZLV::EXCEPTION);
  EXPECT_EQ(ZLV::error_line_count(), errors + 3);
  EXPECT_EQ(ZLV::last_error_line(), "Bunch6d::kick() requires a 3-column force matrix with one row per particle");
  EXPECT_EQ(b.S, 0);
  for (std::size_t i = 0; i < n_slopes; ++i) EXPECT_EQ(b.get_particle(i).Pc, before.get_particle(i).Pc);
  // More rows than records are fine.
  b.kick(MatrixNd(n_slopes + 4, 3, 0.0), 1);

  Bunch6d empty;
  empty.apply_force(MatrixNd(), 500);
  empty.kick(MatrixNd(), 1);
  empty.drift(2);
  EXPECT_EQ(empty.S, 2.5);
}

}  // namespace

namespace {

// 29 protons (three runs of the kick's stages and a part of one) with a
// spread of slopes and momenta; some already lost, and forces that keep,
// stop (a NaN row, a pull that turns Pz back) or do not push them.
constexpr std::size_t n_mixed = 29;

Bunch6d mixed_bunch() {
  Bunch6d b = zlv_test::bunch_of(n_mixed, [](std::size_t i, Particle& p) {
    const double s = static_cast<double>(i);
    p.mass = 938.272;
    p.Q = 1;
    p.N = 1;
    p.x = 0.3 * s - 2;
    p.y = 1 - 0.1 * s;
    p.xp = 7 * std::sin(s);
    p.yp = -4 * std::cos(1.3 * s);
    p.t = 0.01 * s;
    p.Pc = 300 + 25 * s;
    p.lifetime = 1e9;
  });
  for (std::size_t i : {3u, 8u, 9u, 20u}) b.get_particle(i).lost_at(-1.0);
  return b;
}

MatrixNd mixed_forces() {
  MatrixNd F(n_mixed, 3, 0.0);
  for (std::size_t i = 0; i < n_mixed; ++i) {
    const double s = static_cast<double>(i);
    F[i][0] = 40 * std::cos(s);
    F[i][1] = -15 + s;
    F[i][2] = i % 5 == 0 ? 0.0 : 60 * std::sin(0.7 * s);
  }
  F[4][1] = nan_value;
  F[11][0] = nan_value;
  F[17][2] = -1e7;  // stops the particle within the path
  F[23][0] = F[23][1] = F[23][2] = 0;
  return F;
}

void expect_same_particle(Particle const& a, Particle const& b, std::size_t i) {
  SCOPED_TRACE("particle " + std::to_string(i));
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.xp, b.xp);
  EXPECT_EQ(a.yp, b.yp);
  EXPECT_EQ(a.t, b.t);
  EXPECT_EQ(a.Pc, b.Pc);
  EXPECT_EQ(a.lifetime, b.lifetime);
  EXPECT_EQ(std::isnan(a.S_lost), std::isnan(b.S_lost));
  if (!std::isnan(a.S_lost)) {
    EXPECT_EQ(a.S_lost, b.S_lost);
  }
}

}  // namespace

// A bunch is kicked (and pushed) particle by particle: each record ends as it
// would alone in a bunch of one, whatever its neighbours in the bunch and the
// thread count, the lost ones marked at the bunch's S, and the step that
// follows a kick sees exactly the particles it kept, once each.
TEST_F(Bunch6dMotion, KickOfABunchIsTheKickOfEachParticleAlone) {
  const Bunch6d start = mixed_bunch();
  const MatrixNd F = mixed_forces();
  const double S = 2.5, L = 0.3;  // m
  Bunch6d alone_kicked = start, alone_pushed = start;
  for (std::size_t i = 0; i < n_mixed; ++i) {
    for (Bunch6d* b : {&alone_kicked, &alone_pushed}) {
      Bunch6d one(1);
      one.get_particle(0) = b->get_particle(i);
      one.set_S(S);
      if (b == &alone_kicked)
        one.kick(MatrixNd{{F[i][0], F[i][1], F[i][2]}}, L);
      else
        one.apply_force(MatrixNd{{F[i][0], F[i][1], F[i][2]}}, 1000 * L);
      b->get_particle(i) = one.get_particle(0);
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n_mixed; ++i) kept += alone_kicked.get_particle(i).is_valid();
  ASSERT_EQ(kept, n_mixed - 7);  // four lost before, two NaN rows, one stopped

  for (std::size_t threads : {1u, 3u, 8u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    zlv_test::ThreadCount count(threads);
    for (bool any_partition : {false, true}) {
      Bunch6d kicked = start, pushed = start, plain = start;
      kicked.set_S(S);
      pushed.set_S(S);
      plain.set_S(S);
      std::vector<int> seen(n_mixed, 0);
      Particle const* first = &kicked.get_particle(0);
      kicked.kick(
          F, L, [&](Particle& p, std::size_t) { ++seen[static_cast<std::size_t>(&p - first)]; }, any_partition);
      plain.kick(F, L);
      pushed.apply_force(F, 1000 * L);
      for (std::size_t i = 0; i < n_mixed; ++i) {
        expect_same_particle(kicked.get_particle(i), alone_kicked.get_particle(i), i);
        expect_same_particle(plain.get_particle(i), alone_kicked.get_particle(i), i);
        expect_same_particle(pushed.get_particle(i), alone_pushed.get_particle(i), i);
        EXPECT_EQ(seen[i], alone_kicked.get_particle(i).is_valid() ? 1 : 0) << "particle " << i;
        if (start.get_particle(i).is_valid() && !alone_kicked.get_particle(i).is_valid()) {
          EXPECT_EQ(kicked.get_particle(i).S_lost, S) << "particle " << i;
        }
      }
    }
  }
}
