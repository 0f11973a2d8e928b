#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "beam/uniform_field.hpp"
#include "numerics/rotation.hpp"
#include "runtime/constants.hpp"

namespace {

using V3 = StaticVector<3>;

const double m_p = ZLV::protonmass;
const double a_p = ZLV::proton_anomalous_magnetic_moment;
const double pi = 3.141592653589793;
const double B_scale = 0.299792458;  // MeV/(c mm) per T and unit charge

ParticleT state(double Q, V3 const& P) {
  ParticleT s;
  s.mass = m_p;
  s.Q = Q;
  s.N = 1;
  s.Px = P[0];
  s.Py = P[1];
  s.Pz = P[2];
  return s;
}
V3 position(ParticleT const& s) { return {s.X, s.Y, s.Z}; }
V3 momentum(ParticleT const& s) { return {s.Px, s.Py, s.Pz}; }

void expect_near(V3 const& a, V3 const& b, double tol, char const* what) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << what << " component " << k;
}

Particle proton_along_z(double Pc, double xp = 0, double yp = 0) {
  Particle p(0.0, xp, 0.0, yp, 0.0, Pc);
  p.mass = m_p;
  p.Q = 1;
  p.N = 1;
  p.lifetime = 1e12;
  return p;
}

// The helix in B along z, rotated into several orientations:
//   Px = P_perp cos wt, Py = -P_perp sin wt, x = R sin wt, y = R (cos wt - 1),
//   z = beta_z t,  w = Q B'/E,  R = P_perp/(Q B') = P/(0.299792458 Q B).
TEST(UniformField, HelixInUniformB) {
  const double B = 1.5, Pperp = 300, Ppar = 120;
  const Rotation orientations[] = {Rotation(), Rotation::about_x(pi / 2), Rotation::angle_axis(0.7, V3(1.0, -2.0, 0.5))};
  for (double Q : {1.0, -2.0}) {
    for (Rotation const& R : orientations) {
      for (double phase : {0.3, 2.0, 17.0}) {  // rad, up to several turns
        const double E = std::sqrt(m_p * m_p + Pperp * Pperp + Ppar * Ppar);
        const double w = Q * B * B_scale / E, dt = phase / std::fabs(w);
        const double radius = Pperp / (Q * B * B_scale);
        ParticleT s = state(Q, R.rotate(V3(Pperp, 0.0, Ppar)));
        s.lifetime = 1e6;
        step_in_uniform_B(s, R.rotate(V3(0.0, 0.0, B)), dt);
        const V3 r(radius * std::sin(w * dt), radius * (std::cos(w * dt) - 1), Ppar / E * dt);
        const V3 P(Pperp * std::cos(w * dt), -Pperp * std::sin(w * dt), Ppar);
        expect_near(position(s), R.rotate(r), 1e-12 * std::fabs(radius) * (1 + phase), "position");
        expect_near(momentum(s), R.rotate(P), 1e-12 * Pperp * (1 + phase), "momentum");
        EXPECT_NEAR(norm(momentum(s)), std::hypot(Pperp, Ppar), 1e-12 * Pperp);
        EXPECT_NEAR(s.lifetime, 1e6 - m_p * dt / E, 1e-9 * dt);  // proper time of the step
      }
    }
  }
  // The radius quoted for scripts: 1 GeV/c in 1 T is 3.3356 m.
  ParticleT s = state(1, V3(1000.0, 0.0, 0.0));
  const double w = B_scale / s.get_total_energy();
  step_in_uniform_B(s, V3(0.0, 0.0, 1.0), pi / w);  // half a turn: 2R away
  EXPECT_NEAR(s.Y, -2 * 3335.640952, 1e-5);
  EXPECT_NEAR(s.X, 0, 1e-9);
}

// A positive charge along +z in B = (0, 1, 0) T turns towards -x
// (dP/dt = Q beta x B'); a negative one towards +x.
TEST(UniformField, TurningDirection) {
  for (double Q : {1.0, -1.0}) {
    ParticleT s = state(Q, V3(0.0, 0.0, 100.0));
    step_in_uniform_B(s, V3(0.0, 1.0, 0.0), 10);
    EXPECT_LT(Q * s.Px, 0);
    EXPECT_LT(Q * s.X, 0);
    EXPECT_EQ(s.Py, 0);
    EXPECT_NEAR(norm(momentum(s)), 100, 1e-12);
  }
}

// An s-based move over L in B across the beam: a circle of radius R in the
// xz-plane (centre at x = -R), while the momentum along B moves straight.
TEST(UniformField, TrackAcrossTransverseB) {
  const double B = 0.8, Pc = 900, yp = 50, L = 1500;  // T, MeV/c, mrad, mm
  Particle p = proton_along_z(Pc, 0, yp);
  p.y = 2;
  p.t = 10;
  p.N = 3;
  p.set_id(5);
  const double E = std::hypot(m_p, Pc), d = std::hypot(yp, 1000.0);
  const double Pz = 1000 * Pc / d, Py = yp * Pz / 1000;
  const double R = Pz / (B_scale * B), theta = std::asin(L / R);
  const double t = R * theta / (Pz / E);
  ASSERT_TRUE(track_in_uniform_B(p, V3(0.0, B, 0.0), L));
  // The loop stops within L 2^-20 of the end; the fields there vary on the
  // scale R, so the coordinates are good to that times a few.
  const double tol = 4 * L * std::ldexp(1.0, -20);
  EXPECT_NEAR(p.x, -R * (1 - std::cos(theta)), tol);
  EXPECT_NEAR(p.xp, -1000 * std::tan(theta), 1000 * tol / R);
  EXPECT_NEAR(p.y, 2 + Py / E * t, tol);
  EXPECT_NEAR(p.yp, 1000 * Py / (Pz * std::cos(theta)), 1000 * tol / R);
  EXPECT_NEAR(p.t, 10 + t, tol);
  EXPECT_NEAR(p.lifetime, 1e12 - m_p * t / E, 1e-3);
  EXPECT_EQ(p.Pc, Pc);
  EXPECT_EQ(p.N, 3);
  EXPECT_EQ(p.get_id(), 5);
  EXPECT_TRUE(p.is_valid());
}

// Straight motion: a neutral particle, a zero field, or B along the motion.
TEST(UniformField, StraightCases) {
  const double Pc = 200, xp = 3, yp = -4, L = 1000;
  const double E = std::hypot(m_p, Pc), beta = Pc / E;
  const V3 B(0.1, -0.3, 2.0), E_field(1e6, 0.0, -2e6), zero(0.0, 0.0, 0.0);
  for (int which = 0; which < 4; ++which) {
    Particle p = proton_along_z(Pc, xp, yp);
    bool ok = false;
    if (which == 0) {
      p.Q = 0;
      ok = track_in_uniform_B(p, B, L);
    } else if (which == 1) {
      p.Q = 0;
      ok = track_in_uniform_EB(p, E_field, B, L);
    } else if (which == 2) {
      ok = track_in_uniform_B(p, zero, L);
    } else {
      ok = track_in_uniform_E(p, zero, L);
    }
    ASSERT_TRUE(ok) << which;
    EXPECT_DOUBLE_EQ(p.x, xp);
    EXPECT_DOUBLE_EQ(p.y, yp);
    EXPECT_DOUBLE_EQ(p.t, std::sqrt(xp * xp + yp * yp + 1e6) / beta);
    EXPECT_EQ(p.xp, xp);
    EXPECT_EQ(p.Pc, Pc);
  }
  // Along B the helix has zero radius: only the time changes.
  Particle p = proton_along_z(Pc);
  ASSERT_TRUE(track_in_uniform_B(p, V3(0.0, 0.0, 3.0), L));
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 0);
  EXPECT_EQ(p.xp, 0);
  EXPECT_EQ(p.yp, 0);
  EXPECT_NEAR(p.t, L / beta, 1e-12 * L);

  ParticleT s = state(0, V3(10.0, 20.0, 30.0));
  step_in_uniform_EB(s, E_field, B, 5);
  const double Es = s.get_total_energy();
  expect_near(position(s), V3(10.0, 20.0, 30.0) * (5 / Es), 1e-15, "neutral");

  // Nothing moves over L = 0.
  Particle q = proton_along_z(Pc, xp, yp);
  const Particle q0 = q;
  ASSERT_TRUE(track_in_uniform_B(q, B, 0));
  EXPECT_EQ(q.x, q0.x);
  EXPECT_EQ(q.xp, q0.xp);
  EXPECT_EQ(q.t, q0.t);
}

// Particles that cannot advance the length: the move reports it and leaves
// the particle as it was, for the caller to mark lost.
TEST(UniformField, ParticlesThatCannotArriveAreReported) {
  const double B = 1;
  Particle p = proton_along_z(300);
  const double R = 300 / (B_scale * B);
  const Particle p0 = p;
  EXPECT_FALSE(track_in_uniform_B(p, V3(0.0, B, 0.0), 1.5 * R));  // turns back within R
  EXPECT_EQ(p.x, p0.x);
  EXPECT_EQ(p.xp, p0.xp);
  EXPECT_EQ(p.t, p0.t);
  EXPECT_EQ(p.lifetime, p0.lifetime);
  EXPECT_TRUE(track_in_uniform_B(p, V3(0.0, B, 0.0), 0.5 * R));

  const double nan_value = std::numeric_limits<double>::quiet_NaN();
  Particle q = proton_along_z(300);
  EXPECT_FALSE(track_in_uniform_B(q, V3(0.0, B, 0.0), nan_value));
  EXPECT_FALSE(track_in_uniform_E(q, V3(0.0, 0.0, 1e6), std::numeric_limits<double>::infinity()));
  // Stopped by a decelerating field: 100 MeV/c protons (5.3 MeV) against
  // 10 MV/m over 1 m.
  Particle slow = proton_along_z(100);
  EXPECT_FALSE(track_in_uniform_E(slow, V3(0.0, 0.0, -1e7), 1000));
  EXPECT_EQ(slow.Pc, 100);
  EXPECT_FALSE(track_in_uniform_EB(slow, V3(0.0, 0.0, -1e7), V3(0.0, 0.0, 0.1), 1000));
  EXPECT_EQ(slow.Pc, 100);
  EXPECT_EQ(slow.t, 0);
  EXPECT_TRUE(track_in_uniform_E(slow, V3(0.0, 0.0, -1e7), 400));  // 4 MeV: it gets through
  // A record moving backwards cannot be moved along s through a field.
  Particle back = proton_along_z(-300);
  EXPECT_FALSE(track_in_uniform_B(back, V3(0.0, B, 0.0), 10));
  EXPECT_EQ(back.t, 0);
}

// Energy gain in E along the motion: the work Q E L (B along z adds nothing).
TEST(UniformField, TrackThroughLongitudinalE) {
  const double Ez = 2e6, L = 250;  // V/m, mm; both signs: acceleration and deceleration
  for (double sign : {1.0, -1.0}) {
    Particle p = proton_along_z(400), q = proton_along_z(400);
    const double E0 = std::hypot(m_p, 400.0);
    ASSERT_TRUE(track_in_uniform_E(p, V3(0.0, 0.0, sign * Ez), L));
    ASSERT_TRUE(track_in_uniform_EB(q, V3(0.0, 0.0, sign * Ez), V3(0.0, 0.0, 0.5), L));
    const double E1 = E0 + sign * Ez * 1e-9 * L;  // MeV
    // The position is second order in the step: relative error of the work
    // of order (work/E)^2.
    EXPECT_NEAR(std::hypot(m_p, p.Pc), E1, 1e-6 * std::fabs(E1 - E0));
    EXPECT_NEAR(q.Pc, p.Pc, 1e-12 * p.Pc);
    EXPECT_NEAR(q.t, p.t, 1e-12 * p.t);
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.xp, 0);
  }
}

// Crossed fields, magnetic field dominating: a proton starting at rest
// follows the cycloid of the drift v_d = E x B/B^2,
//   x = (V/w)(1 - cos wt),  y = -V t + (V/w) sin wt,  V = E/(cB),  w = QB'/m,
// to relative order V^2 (relativistic corrections).
TEST(UniformField, CycloidAndExBDrift) {
  const double Ex = 1e5, Bz = 1;  // V/m, T
  const double V = Ex * 1e-9 / (Bz * B_scale), w = Bz * B_scale / m_p;
  for (double phase : {0.5, pi, 2 * pi, 7.0}) {
    const double t = phase / w;
    ParticleT s = state(1, V3(0.0, 0.0, 0.0));
    step_in_uniform_EB(s, V3(Ex, 0.0, 0.0), V3(0.0, 0.0, Bz), t);
    const double scale = V / w;
    expect_near(position(s), V3(scale * (1 - std::cos(phase)), -V * t + scale * std::sin(phase), 0.0), 1e-6 * scale,
                "cycloid");
    expect_near(momentum(s), m_p * V3(V * std::sin(phase), V * std::cos(phase) - V, 0.0), 1e-6 * m_p * V,
                "momentum");
  }
  // Over whole turns the particle advances by the drift velocity alone.
  ParticleT s = state(1, V3(0.0, 0.0, 0.0));
  const double T = 2 * pi / w;
  step_in_uniform_EB(s, V3(Ex, 0.0, 0.0), V3(0.0, 0.0, Bz), 3 * T);
  const V3 vd = cross(V3(Ex * 1e-9, 0.0, 0.0), V3(0.0, 0.0, Bz * B_scale)) / std::pow(Bz * B_scale, 2);
  expect_near(position(s) / (3 * T), vd, 1e-9 * V, "drift");
}

// A particle moving at the drift velocity feels no force (Wien filter),
// whatever its speed: it moves straight, its momentum unchanged.
TEST(UniformField, WienFilterPassesTheDriftVelocity) {
  const double Bz = 0.5, beta = 0.6;
  const double Ex = beta * Bz * B_scale * 1e9;  // V/m: E' = beta B'
  const double gamma = 1 / std::sqrt(1 - beta * beta);
  // v_d = E x B/B^2 points along -y for E along x and B along z.
  ParticleT s = state(1, V3(0.0, -m_p * gamma * beta, 0.0));
  step_in_uniform_EB(s, V3(Ex, 0.0, 0.0), V3(0.0, 0.0, Bz), 1000);
  expect_near(position(s), V3(0.0, -beta * 1000, 0.0), 1e-9, "straight");
  expect_near(momentum(s), V3(0.0, -m_p * gamma * beta, 0.0), 1e-9, "momentum");
}

// The Thomas-BMT equation in a pure magnetic field:
//   beta across B: the spin turns (1 + a gamma) times as fast as the momentum;
//   beta along B: it turns about B at (1 + a) Q B'/E;
//   at rest: at (1 + a) Q B'/m.
TEST(UniformField, SpinPrecessionAgainstThomasBMT) {
  struct Case {
    double a;
    V3 P, S0;
  };
  const double B = 2;
  const Case cases[] = {
      {a_p, {1500.0, 0.0, 0.0}, {1.0, 0.0, 0.0}},  // across B, spin along the momentum
      {a_p, {0.0, 0.0, 1500.0}, {0.0, 1.0, 0.0}},  // along B, spin across
      {a_p, {0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}},     // at rest
      {0.0, {0.0, 800.0, 0.0}, {0.0, 0.6, 0.8}},   // g = 2, across B
  };
  for (Case const& c : cases) {
    const double E = std::sqrt(m_p * m_p + norm2(c.P)), gamma = E / m_p;
    const double wc = B * B_scale / E;  // cyclotron frequency, rad per mm/c
    const bool across = c.P[0] != 0 || c.P[1] != 0;
    const double ws = across ? (1 + c.a * gamma) * wc : (1 + c.a) * wc;
    for (double dt : {0.1 / wc, 2.5 / wc}) {
      ParticleT s = state(1, c.P);
      s.anomalous_magnetic_moment = c.a;
      s.Sx = c.S0[0];
      s.Sy = c.S0[1];
      s.Sz = c.S0[2];
      step_in_uniform_B(s, V3(0.0, 0.0, B), dt);
      // Both turn clockwise seen from +z (about -B) for a positive charge.
      const V3 expected = Rotation::about_z(-ws * dt).rotate(c.S0);
      expect_near(V3(s.Sx, s.Sy, s.Sz), expected, 1e-12 * (1 + ws * dt), "spin");
    }
  }
  // Without a moment the spin is not tracked.
  ParticleT s = state(1, V3(100.0, 0.0, 0.0));
  s.Sx = 1;
  step_in_uniform_EB(s, V3(1e6, 0.0, 0.0), V3(0.0, 0.0, 1.0), 50);
  EXPECT_EQ(V3(s.Sx, s.Sy, s.Sz), V3(1.0, 0.0, 0.0));
}

// The same through an s-based move across B: after the orbit has turned by
// theta the longitudinal spin has turned by (1 + a gamma) theta.
TEST(UniformField, SpinThroughTrackAcrossB) {
  const double B = 1, Pc = 1200, L = 800;
  Particle p = proton_along_z(Pc);
  p.anomalous_magnetic_moment = a_p;
  p.Sz = 1;
  ASSERT_TRUE(track_in_uniform_B(p, V3(0.0, B, 0.0), L));
  const double gamma = std::hypot(m_p, Pc) / m_p, R = Pc / (B_scale * B);
  const double theta = std::asin(L / R), phi = (1 + a_p * gamma) * theta;
  // The orbit turns from +z towards -x: about +y by -theta.
  const double tol = 8 * std::ldexp(1.0, -20) * L / R * (1 + a_p * gamma);
  EXPECT_NEAR(p.Sx, -std::sin(phi), tol);
  EXPECT_NEAR(p.Sz, std::cos(phi), tol);
  EXPECT_NEAR(p.Sy, 0, 1e-15);
  EXPECT_NEAR(std::atan(-p.xp / 1000), theta, tol);
}

}  // namespace
