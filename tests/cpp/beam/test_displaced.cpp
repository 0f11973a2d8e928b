#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "support/bunch_builder.hpp"

namespace {

const double m_mu = 105.658;
const double quarter_turn_mrad = 1000 * M_PI / 2;

struct Row {
  double x, xp, y, yp, t, Pc;
};
const Row rows[] = {{1, 0, 0, 0, 3, 200}, {-0.5, 12, 2, -7, 0, 50}, {3, -40, -1, 25, -8, 1000}, {0, 0, 0, 0, 0, 30}};
constexpr std::size_t n_rows = sizeof rows / sizeof rows[0];

// Muons (finite lifetime, tracked spin) at S = 2.5 m in a coasting beam; the
// last record is lost.
Bunch6d muons() {
  Bunch6d b(n_rows);
  b.S = 2.5;
  b.set_coasting(80);
  for (std::size_t i = 0; i < n_rows; ++i) {
    Particle& p = b.get_particle(i);
    p.mass = m_mu;
    p.Q = -1;
    p.N = 3;
    p.x = rows[i].x;
    p.xp = rows[i].xp;
    p.y = rows[i].y;
    p.yp = rows[i].yp;
    p.t = rows[i].t;
    p.Pc = rows[i].Pc;
    p.lifetime = 6.6e5;
    p.Sx = 1;
    p.anomalous_magnetic_moment = 1.17e-3;
    p.set_id(static_cast<int>(i) + 10);
  }
  b.get_particle(n_rows - 1).lost_at(1.0);
  return b;
}

// Slopes of a particle: Px/Pz = xp/1000, and E/Pz = E d/(1000 Pc) with
// d = |(xp, yp, 1000)|.
double E_over_Pz(Row const& r) {
  return std::hypot(m_mu, r.Pc) * std::sqrt(r.xp * r.xp + r.yp * r.yp + 1e6) / (1000 * r.Pc);
}
double E_of(Row const& r) { return std::hypot(m_mu, r.Pc); }

TEST(Displaced, ZeroDisplacementCopiesTheAliveParticles) {
  const Bunch6d b = muons();
  const Bunch6d c = b.displaced(0, 0, 0);
  ASSERT_EQ(c.size(), n_rows - 1);  // the lost record is dropped
  EXPECT_TRUE(c.get_lost_particles().empty());
  EXPECT_EQ(c.S, 2.5);
  EXPECT_EQ(c.coasting(), 80);
  for (std::size_t i = 0; i + 1 < n_rows; ++i) {
    Particle const& p = c.get_particle(i);
    EXPECT_EQ(p.x, rows[i].x);
    EXPECT_NEAR(p.xp, rows[i].xp, 1e-12);  // through P and back
    EXPECT_NEAR(p.yp, rows[i].yp, 1e-12);
    EXPECT_EQ(p.t, rows[i].t);
    EXPECT_EQ(p.Pc, rows[i].Pc);
    EXPECT_EQ(p.lifetime, 6.6e5);
    EXPECT_EQ(p.get_id(), static_cast<int>(i) + 10);
    EXPECT_EQ(p.N, 3);
    EXPECT_EQ(p.Sx, 1);
  }
  EXPECT_EQ(b.size(), n_rows);  // the source is unchanged
}

// Longitudinal and time offsets: the particle flies straight back to the
// plane and then on for dt, tau = -dz E/Pz + dt.
struct Shift {
  double dz, dt;
};
class DisplacedShift : public ::testing::TestWithParam<Shift> {};

TEST_P(DisplacedShift, ParticlesFlyBackToThePlane) {
  const Shift s = GetParam();
  const Bunch6d c = muons().displaced(0, 0, s.dz, s.dt);
  ASSERT_EQ(c.size(), n_rows - 1);
  for (std::size_t i = 0; i + 1 < n_rows; ++i) {
    Row const& r = rows[i];
    Particle const& p = c.get_particle(i);
    const double tau = -s.dz * E_over_Pz(r) + s.dt;
    const double speed = r.Pc / E_of(r), d = std::sqrt(r.xp * r.xp + r.yp * r.yp + 1e6);
    // x moves by -dz xp/1000 on the way back, then by dt beta_x.
    EXPECT_NEAR(p.x, r.x - s.dz * r.xp / 1000 + s.dt * speed * r.xp / d, 1e-12) << i;
    EXPECT_NEAR(p.y, r.y - s.dz * r.yp / 1000 + s.dt * speed * r.yp / d, 1e-12) << i;
    EXPECT_NEAR(p.t, r.t + tau, 1e-12) << i;
    EXPECT_NEAR(p.lifetime, 6.6e5 - tau * m_mu / E_of(r), 1e-9) << i;  // proper time
    EXPECT_NEAR(p.xp, r.xp, 1e-12);
    EXPECT_EQ(p.Pc, r.Pc);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DisplacedShift,
                         ::testing::Values(Shift{10, 0}, Shift{10, 5}, Shift{0, 5}, Shift{-3, -2}));

TEST(Displaced, QuarterRollTurnsPositionSlopesAndSpin) {
  Bunch6d b(1);
  Particle& p = b.get_particle(0);
  p.mass = m_mu;
  p.N = 1;
  p.x = 1;
  p.xp = 4;
  p.Pc = 100;
  p.Sx = 1;
  const Bunch6d c = b.displaced(0, 0, 0, 0, quarter_turn_mrad, 0, 0);
  Particle const& q = c.get_particle(0);
  EXPECT_NEAR(q.x, 0, 1e-15);
  EXPECT_NEAR(q.y, 1, 1e-15);
  EXPECT_NEAR(q.xp, 0, 1e-14);
  EXPECT_NEAR(q.yp, 4, 1e-14);
  EXPECT_NEAR(q.t, 0, 1e-15);  // the roll keeps the particle in the plane
  EXPECT_NEAR(q.Sx, 0, 1e-15);
  EXPECT_NEAR(q.Sy, 1, 1e-15);
  EXPECT_NEAR(q.Sz, 0, 1e-15);
}

TEST(Displaced, PitchMovesTheParticleOutOfThePlaneAndBack) {
  // A pitch a turns (0, y, 0) into (0, y cos a, y sin a) and the direction
  // (0, 0, 1) into (0, -sin a, cos a); the particle then flies back by z'.
  const double a = 0.05;  // rad
  Bunch6d b(1);
  Particle& p = b.get_particle(0);
  p.mass = m_mu;
  p.N = 1;
  p.y = 2;
  p.Pc = 300;
  p.Sz = 1;
  const Particle q = b.displaced(0, 0, 0, 0, 0, 1000 * a, 0).get_particle(0);
  const double E = std::hypot(m_mu, 300.0), beta = 300 / E;
  const double z1 = 2 * std::sin(a), tau = -z1 / (beta * std::cos(a));
  EXPECT_NEAR(q.yp, -1000 * std::tan(a), 1e-10);
  EXPECT_NEAR(q.y, 2 * std::cos(a) + tau * beta * -std::sin(a), 1e-13);
  EXPECT_NEAR(q.t, tau, 1e-13);
  EXPECT_NEAR(q.Sy, -std::sin(a), 1e-15);
  EXPECT_NEAR(q.Sz, std::cos(a), 1e-15);
}

// Time-based records with momentum along +z and spin along +x.
Bunch6dT time_based() {
  Bunch6dT b = zlv_test::bunchT_of(3, [&](std::size_t i, ParticleT& p) {
    p.mass = m_mu;
    p.N = 1;
    p.X = 1;
    p.Y = 0;
    p.Z = 5 * static_cast<double>(i);
    p.Pz = 100;
    p.Sx = 1;
    p.t0 = -2;
    p.lifetime = 1e4;
    p.set_id(static_cast<int>(i));
  });
  b.get_particle(1).lost_at(0.0);
  b.t = 7;
  b.set_coasting(40);
  return b;
}

TEST(DisplacedT, TimeOffsetChangesOnlyTheBunchTime) {
  const Bunch6dT b = time_based();
  const Bunch6dT c = b.displaced(0, 0, 0, 3.5);
  EXPECT_EQ(c.t, 10.5);
  EXPECT_EQ(c.coasting(), 40);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_TRUE(c.get_lost_particles().empty());
  const std::size_t source[] = {0, 2};
  for (std::size_t i = 0; i < 2; ++i) {
    ParticleT const& p = c.get_particle(i);
    ParticleT const& q = b.get_particle(source[i]);
    EXPECT_EQ(p.X, q.X);
    EXPECT_EQ(p.Z, q.Z);
    EXPECT_EQ(p.Pz, q.Pz);
    EXPECT_EQ(p.t0, q.t0);
    EXPECT_EQ(p.lifetime, q.lifetime);
    EXPECT_EQ(p.get_id(), q.get_id());
  }
  EXPECT_EQ(Bunch6dT().displaced(0, 0, 0, 2).t, 2);  // also without particles
}

TEST(DisplacedT, RotationActsInPitchYawRollOrderThenOffsets) {
  // Pitch and yaw of a quarter turn each: the pitch first turns +z into -y,
  // which the yaw about y leaves alone (the other order would give +x); a
  // roll by a quarter turn then takes -y to +x.
  const Bunch6dT c = time_based().displaced(0.5, -1, 2, 0, 0, quarter_turn_mrad, quarter_turn_mrad);
  ParticleT const& p = c.get_particle(1);  // source record 2 at (1, 0, 10)
  // (1, 0, 10): pitch -> (1, -10, 0); yaw -> (0, -10, -1); + offset.
  EXPECT_NEAR(p.X, 0.5, 1e-13);
  EXPECT_NEAR(p.Y, -11, 1e-13);
  EXPECT_NEAR(p.Z, 1, 1e-13);
  EXPECT_NEAR(p.Px, 0, 1e-13);
  EXPECT_NEAR(p.Py, -100, 1e-13);
  EXPECT_NEAR(p.Pz, 0, 1e-13);
  EXPECT_NEAR(p.Sx, 0, 1e-15);  // spin +x: pitch keeps it, yaw turns it to -z
  EXPECT_NEAR(p.Sz, -1, 1e-15);
  EXPECT_EQ(c.t, 7);

  const ParticleT r = time_based().displaced(0, 0, 0, 0, quarter_turn_mrad, quarter_turn_mrad, quarter_turn_mrad)
                          .get_particle(1);
  EXPECT_NEAR(r.Px, 100, 1e-13);
  EXPECT_NEAR(r.Py, 0, 1e-13);
}

}  // namespace
