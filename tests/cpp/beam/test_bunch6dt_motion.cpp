#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "numerics/frame.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"
#include "support/seeded_threads.hpp"

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();

class Bunch6dTMotion : public zlv_test::SeededTest<3> {};

// s-based particles of several species, slopes (mrad) and momenta (MeV/c).
struct Case {
  double mass, xp, yp, Pc;
};
const Case cases[] = {{ZLV::electronmass, 0, 0, 100},     {ZLV::electronmass, 1, 0, 100},
                      {ZLV::electronmass, -3, 2, 0.05},   {ZLV::protonmass, 150, -80, 1e4},
                      {ZLV::protonmass, 0.5, 1e-3, 0.3},  {ZLV::muonmass, -20, -20, 5e4},
                      {ZLV::muonmass, 1e3, 0, 200},       {ZLV::electronmass, 0, -700, 2},
                      {ZLV::protonmass, 2e3, 1.5e3, 50}};
constexpr std::size_t n_cases = sizeof cases / sizeof cases[0];

Bunch6d s_bunch() {
  Bunch6d b(n_cases + 2);
  for (std::size_t i = 0; i < b.size(); ++i) {
    Case const& c = cases[i % n_cases];
    Particle& p = b.get_particle(i);
    p.mass = c.mass;
    p.Q = 1;
    p.N = 1;
    p.x = 0.3 * static_cast<double>(i) - 1;
    p.y = 2 - 0.1 * static_cast<double>(i);
    p.xp = c.xp;
    p.yp = c.yp;
    p.Pc = c.Pc;
    p.t = 10 + static_cast<double>(i);
    p.lifetime = 1e5;
  }
  b.get_particle(n_cases).lost_at(0.5);         // lost
  b.get_particle(n_cases + 1).lifetime = 0;     // decayed
  b.set_S(1.5);
  return b;
}

// A time-based particle converted at the plane z = 1000 S and drifted for the
// time dt = 1000 L E/Pz it needs to reach the plane z = 1000 (S + L) is where
// the s-based drift over L puts it: x + xp L, y + yp L, arriving at the time
// t + L sqrt(xp^2 + yp^2 + 10^6)/beta with the proper time dt/gamma spent.
TEST_F(Bunch6dTMotion, DriftInTimeReproducesTheSDriftToAPlane) {
  for (double L : {0.75, -0.5}) {
    const bool backward = L < 0;
    const Bunch6d s = s_bunch();
    Bunch6d s_drifted = s;
    s_drifted.drift(L);
    const Bunch6dT T(s, nan_value, backward);
    for (std::size_t i = 0; i < n_cases; ++i) {
      Particle const& p = s.get_particle(i);
      const double E = std::hypot(p.mass, p.Pc);
      const double d = std::sqrt(p.xp * p.xp + p.yp * p.yp + 1e6);
      const double dt = 1000 * L * E * d / (1000 * p.Pc);  // 1000 L E / Pz
      Bunch6dT b = T;
      b.drift(dt);
      EXPECT_EQ(b.t, T.t + dt);
      ParticleT const& q = b.get_particle(i);
      const double own_time = (backward ? q.t1 : q.t0) + dt;
      EXPECT_NEAR(q.Z, 1000 * (1.5 + L), 1e-12 * 2250) << i;
      EXPECT_NEAR(q.X, p.x + p.xp * L, 1e-12 * (1 + std::fabs(p.xp * L))) << i;
      EXPECT_NEAR(q.Y, p.y + p.yp * L, 1e-12 * (1 + std::fabs(p.yp * L))) << i;
      EXPECT_NEAR(own_time, p.t + L * d / (p.Pc / E), 1e-12 * std::fabs(own_time)) << i;
      EXPECT_NEAR(q.lifetime, p.lifetime - p.mass * dt / E, 1e-9) << i;
      EXPECT_NEAR(1000 * q.Px / q.Pz, p.xp, 1e-12 * (1 + std::fabs(p.xp))) << i;
      EXPECT_NEAR(1000 * q.Py / q.Pz, p.yp, 1e-12 * (1 + std::fabs(p.yp))) << i;
      // The s-based drift, a second method.
      Particle const& r = s_drifted.get_particle(i);
      EXPECT_NEAR(q.X, r.x, 1e-12 * (1 + std::fabs(r.x))) << i;
      EXPECT_NEAR(q.Y, r.y, 1e-12 * (1 + std::fabs(r.y))) << i;
      EXPECT_NEAR(own_time, r.t, 1e-12 * std::fabs(r.t)) << i;
      EXPECT_NEAR(q.lifetime, r.lifetime, 1e-9) << i;
      // Records that are not alive do not move and keep their lifetime.
      for (std::size_t k : {n_cases, n_cases + 1}) {
        EXPECT_EQ(b.get_particle(k).Z, 1500);
        EXPECT_EQ(b.get_particle(k).lifetime, T.get_particle(k).lifetime);
      }
    }
  }
}

// The same in a frame turned about y and x and moved: in the frame's
// coordinates the drifted particle sits at (x + xp L, y + yp L, 1000 L).
TEST_F(Bunch6dTMotion, DriftInTimeReachesTheParallelPlaneOfAFrame) {
  const Frame frame(-40, 25, 600, 0.1, 0.3, -0.2);
  const Bunch6d s = s_bunch();
  const Bunch6dT T(s, frame);
  const double L = 0.4;
  for (std::size_t i = 0; i < n_cases; ++i) {
    Particle const& p = s.get_particle(i);
    const double E = std::hypot(p.mass, p.Pc);
    const double dt = L * E * std::sqrt(p.xp * p.xp + p.yp * p.yp + 1e6) / p.Pc;
    Bunch6dT b = T;
    b.drift(dt);
    ParticleT const& q = b.get_particle(i);
    const StaticVector<3> local = frame.to_local(StaticVector<3>(q.X, q.Y, q.Z));
    EXPECT_NEAR(local[0], p.x + p.xp * L, 1e-11 * (1 + std::fabs(p.xp * L))) << i;
    EXPECT_NEAR(local[1], p.y + p.yp * L, 1e-11 * (1 + std::fabs(p.yp * L))) << i;
    EXPECT_NEAR(local[2], 1000 * L, 1e-11 * 1000) << i;
  }
}

TEST_F(Bunch6dTMotion, DriftOfAnEmptyBunchAdvancesTheTime) {
  Bunch6dT b;
  b.t = 2;
  b.drift(3.5);
  EXPECT_EQ(b.t, 5.5);
}

class KeepPositiveX : public ParticleSelector {
 public:
  using ParticleSelector::operator();
  bool operator()(ParticleT const& p) const override { return p.X > 0; }
};

// P += F dt/1000 on the selected records; a NaN in any component marks the
// record lost at the bunch time and keeps its momentum; positions and t stay.
TEST_F(Bunch6dTMotion, Kick) {
  Bunch6dT b(s_bunch(), 2.0);  // records 0 to 8 alive, 9 lost, 10 decayed
  b.t = 40;
  const Bunch6dT before = b;
  MatrixNd F(b.size(), 3);
  for (std::size_t i = 0; i < b.size(); ++i) {
    F[i][0] = 100 * static_cast<double>(i) - 300;
    F[i][1] = -50;
    F[i][2] = 1e3 * static_cast<double>(i % 3);
  }
  F[2][0] = nan_value;
  F[3][1] = nan_value;
  const double dt = 25;
  b.kick(F, dt);
  EXPECT_EQ(b.t, 40);
  for (std::size_t i = 0; i < b.size(); ++i) {
    ParticleT const& p = b.get_particle(i);
    ParticleT const& o = before.get_particle(i);
    EXPECT_EQ(p.X, o.X);
    EXPECT_EQ(p.Z, o.Z);
    EXPECT_EQ(p.lifetime, o.lifetime);
    if (i == 2 || i == 3) {
      EXPECT_EQ(p.t_lost, 40) << i;
      EXPECT_EQ(p.Px, o.Px) << i;
      EXPECT_EQ(p.Py, o.Py) << i;
      continue;
    }
    if (!o.is_valid()) {
      EXPECT_EQ(p.Px, o.Px);
      EXPECT_TRUE(std::memcmp(&p.t_lost, &o.t_lost, sizeof(double)) == 0) << i;
      continue;
    }
    EXPECT_NEAR(p.Px, o.Px + F[i][0] * dt / 1000, 1e-12 * (1 + std::fabs(o.Px)));
    EXPECT_NEAR(p.Py, o.Py + F[i][1] * dt / 1000, 1e-12 * (1 + std::fabs(o.Py)));
    EXPECT_NEAR(p.Pz, o.Pz + F[i][2] * dt / 1000, 1e-12 * (1 + std::fabs(o.Pz)));
  }

  // A selector restricts the kick, and may reach records that are not alive.
  Bunch6dT c = before;
  c.kick(MatrixNd(c.size(), 3, 1000.0), 1, KeepPositiveX());
  for (std::size_t i = 0; i < c.size(); ++i) {
    ParticleT const& o = before.get_particle(i);
    EXPECT_EQ(c.get_particle(i).Py, o.X > 0 ? o.Py + 1 : o.Py) << i;
  }
}

TEST_F(Bunch6dTMotion, ZeroForceIsADrift) {
  Bunch6dT a(s_bunch(), 0.0);
  a.t = 1;
  Bunch6dT b = a;
  a.apply_force(MatrixNd(a.size(), 3, 0.0), 70);
  b.drift(70);
  EXPECT_EQ(a.t, 71);
  for (std::size_t i = 0; i < a.size(); ++i) {
    ParticleT const& p = a.get_particle(i);
    ParticleT const& q = b.get_particle(i);
    EXPECT_EQ(p.X, q.X);
    EXPECT_EQ(p.Y, q.Y);
    EXPECT_EQ(p.Z, q.Z);
    EXPECT_EQ(p.Px, q.Px);
    EXPECT_EQ(p.Pz, q.Pz);
    EXPECT_EQ(p.lifetime, q.lifetime);
  }
}

// One step from the state (X, P): the second-order expansion of the exact
// motion, X + v dt + a dt^2/2, with a = F'/(gamma E) across v and
// F'/(gamma^2 E) along it (F' = F/1000 in MeV/mm).
TEST_F(Bunch6dTMotion, OneStepIsTheSecondOrderExpansion) {
  const double m = ZLV::protonmass, P = 500, E = std::hypot(m, P), v = P / E, gamma = E / m;
  Bunch6dT b(2);
  for (std::size_t i = 0; i < 2; ++i) {
    b.get_particle(i).mass = m;
    b.get_particle(i).Px = P;
    b.get_particle(i).lifetime = 1e3;
  }
  const double F = 2e3, dt = 0.8;
  b.t = -1;
  b.apply_force(MatrixNd{{0, F, 0}, {F, 0, 0}}, dt);
  EXPECT_EQ(b.t, -1 + dt);
  ParticleT const& across = b.get_particle(0);
  ParticleT const& along = b.get_particle(1);
  EXPECT_NEAR(across.X, v * dt, 1e-14);
  EXPECT_NEAR(across.Y, 0.5 * (F / 1000) / E * dt * dt, 1e-14);
  EXPECT_NEAR(along.X, v * dt + 0.5 * (F / 1000) / (gamma * gamma * E) * dt * dt, 1e-14);
  EXPECT_NEAR(along.Px, P + F * dt / 1000, 1e-12);
  EXPECT_NEAR(across.Py, F * dt / 1000, 1e-15);
  EXPECT_NEAR(along.lifetime, 1e3 - dt / gamma, 1e-12);
}

// Repeated steps under a constant force converge to the exact motion, with
// E(t) = sqrt(E0^2 + F'^2 t^2) for P0 across F: the position along F grows
// by (E - E0)/F', the one across by (P0/F') asinh(F' t/E0), and the proper
// time by (m/F') asinh(F' t/E0).  The momentum is exact at every step; the
// position error falls as dt^2, the proper-time error (left-point rule) as dt.
TEST_F(Bunch6dTMotion, ConstantForceConvergesToTheExactMotion) {
  const double m = ZLV::electronmass, P0 = 1, Fx = 1000, T = 5;
  const double Fp = Fx / 1000, E0 = std::hypot(m, P0), E1 = std::hypot(E0, Fp * T);
  const double X_exact = (E1 - E0) / Fp, Z_exact = P0 / Fp * std::asinh(Fp * T / E0);
  const double tau_exact = m / Fp * std::asinh(Fp * T / E0);
  double position_error[2], tau_error[2];
  for (int k = 0; k < 2; ++k) {
    const int n = 100 << k;
    Bunch6dT b(1);
    ParticleT& p = b.get_particle(0);
    p.mass = m;
    p.Pz = P0;
    p.lifetime = 100;
    const MatrixNd F{{Fx, 0, 0}};
    for (int i = 0; i < n; ++i) b.apply_force(F, T / n);
    EXPECT_NEAR(b.t, T, 1e-13);
    EXPECT_NEAR(p.Px, Fp * T, 1e-13);
    EXPECT_EQ(p.Pz, P0);
    position_error[k] = std::hypot(p.X - X_exact, p.Z - Z_exact);
    tau_error[k] = std::fabs(100 - p.lifetime - tau_exact);
  }
  EXPECT_LT(position_error[0], 1e-3 * X_exact);
  EXPECT_NEAR(position_error[0] / position_error[1], 4, 0.5);
  EXPECT_NEAR(tau_error[0] / tau_error[1], 2, 0.2);
}

TEST_F(Bunch6dTMotion, InvalidForcesAreLostAtTheTimeBeforeTheStep) {
  Bunch6dT b(s_bunch(), 0.0);
  b.t = 12;
  const Bunch6dT before = b;
  MatrixNd F(b.size(), 3, 0.0);
  F[4][0] = nan_value;
  b.apply_force(F, 3, KeepPositiveX());
  EXPECT_EQ(b.t, 15);
  for (std::size_t i = 0; i < n_cases; ++i) {
    ParticleT const& o = before.get_particle(i);
    ParticleT const& p = b.get_particle(i);
    if (i == 4) {
      ASSERT_GT(o.X, 0);
      EXPECT_EQ(p.t_lost, 12);
      EXPECT_EQ(p.Z, o.Z);
    } else {
      EXPECT_TRUE(p.is_valid());
      EXPECT_EQ(p.Z != o.Z, o.X > 0) << i;  // only the selected records move
    }
  }
}

// A force matrix that is too small is refused before any record changes.
TEST_F(Bunch6dTMotion, ForceMatrixShape) {
  Bunch6dT b(s_bunch(), 0.0);
  b.t = 3;
  const Bunch6dT before = b;
  const std::size_t n = b.size();
  const auto errors = ZLV::error_line_count();
  EXPECT_THROW(b.kick(MatrixNd(n - 1, 3, 1.0), 1), ZLV::EXCEPTION);
  EXPECT_THROW(b.apply_force(MatrixNd(n, 2, 1.0), 1), ZLV::EXCEPTION);
  EXPECT_EQ(ZLV::last_error_line(),
            "Bunch6dT::apply_force() requires a 3-column force matrix with one row per particle");
  EXPECT_THROW(b.kick(MatrixNd(), 1), ZLV::EXCEPTION);
  EXPECT_EQ(ZLV::error_line_count(), errors + 3);
  EXPECT_EQ(ZLV::last_error_line(), "Bunch6dT::kick() requires a 3-column force matrix with one row per particle");
  EXPECT_EQ(b.t, 3);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(b.get_particle(i).Px, before.get_particle(i).Px);
    EXPECT_EQ(b.get_particle(i).X, before.get_particle(i).X);
  }
  b.kick(MatrixNd(n + 4, 3, 0.0), 1);  // more rows than records are fine

  Bunch6dT empty;
  empty.apply_force(MatrixNd(), 500);
  empty.kick(MatrixNd(), 1);
  EXPECT_EQ(empty.t, 500);
}

}  // namespace
