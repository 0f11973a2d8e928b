// Single-particle motion through a volume against closed forms: the helix
// in a uniform magnetic field, the Thomas-BMT spin precession, proper time,
// straight lines without field, superposition of fields.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "elements/drift.hpp"
#include "runtime/settings.hpp"
#include "volume_test_support.hpp"

using namespace volume_test;

namespace {

class VolumeMotion : public zlv_test::SeededTest<2> {};

// Helix of a proton in B = B0 z: P_perp turns by -omega t with omega =
// 0.299792458 Q B0 / E (rad per mm/c), radius R = P_perp / (0.299792458 B0).
struct Helix {
  double B0, P, Pz, mass, Q;
  double omega() const { return 0.299792458 * Q * B0 / std::hypot(mass, std::hypot(P, Pz)); }
  double R() const { return P / (0.299792458 * Q * B0); }
  StaticVector<3> position(double t) const {
    const double w = omega(), E = std::hypot(mass, std::hypot(P, Pz));
    return {R() * std::sin(w * t), R() * (std::cos(w * t) - 1), Pz / E * t};
  }
  StaticVector<3> momentum(double t) const { return {P * std::cos(omega() * t), -P * std::sin(omega() * t), Pz}; }
};

struct AlgorithmCase {
  char const* name;
  double dt_mm;
  double tolerance_mm;  // on the position after the run
};

struct HelixEnd {
  StaticVector<3> r, P;
};

HelixEnd run_helix(Helix const& h, char const* algorithm, double dt_mm, double T, bool placed) {
  Volume V;
  if (placed)
    V.add(constant_field(4.0, {0, 0, 0}, {0, 0, h.B0}), 0, 0, -2.0);
  else
    V.set_static_Bfield(0, 0, h.B0);
  V.set_s0(-2.0);
  V.set_s1(2.0);
  V.odeint_algorithm = algorithm;
  V.odeint_epsabs = 1e-10;
  V.dt_mm = dt_mm;
  V.t_max_mm = T;
  const Bunch6dT out = V.track(bunchT({particleT(zlv_test::proton, 0, 0, 0, h.P, 0, h.Pz)}));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_DOUBLE_EQ(out.t, T);
  ParticleT const& p = out.get_particle(0);
  return {StaticVector<3>(p.X, p.Y, p.Z), p.get_Px_Py_Pz()};
}

}  // namespace

TEST_F(VolumeMotion, HelixInUniformFieldAgainstClosedForm) {
  const Helix h{1.0, 100.0, 50.0, ZLV::protonmass, 1.0};
  const double T = 2000;  // mm/c, about a third of a turn
  const StaticVector<3> r = h.position(T), P = h.momentum(T);
  // "analytic" is exact (1e-10 relative to the radius); the adaptive GSL
  // drivers meet their tolerance.
  const AlgorithmCase cases[] = {{"analytic", 100, 1e-10 * h.R()}, {"rk4", 5, 1e-5}, {"rkf45", 5, 1e-5},
                                 {"rkck", 5, 1e-5}, {"rk8pd", 10, 1e-5}, {"msadams", 10, 1e-5}};
  for (bool placed : {false, true}) {
    for (AlgorithmCase const& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (placed ? " (ConstantField placed)" : " (static field)"));
      const HelixEnd out = run_helix(h, c.name, c.dt_mm, T, placed);
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(out.r[i], r[i], c.tolerance_mm);
        EXPECT_NEAR(out.P[i], P[i], c.tolerance_mm);
      }
    }
  }
  // rk2 is driven with error control too.
  {
    const HelixEnd out = run_helix(h, "rk2", 5, T, false);
    EXPECT_LT(norm(out.r - r), 1e-4);
  }
  // The leapfrog's kicks turn P about B (Boris's push): |P| is exact and
  // the error falls with the square of the step (an explicit v x B push,
  // with the momentum of the half step before, fell only linearly).
  const HelixEnd a = run_helix(h, "leapfrog", 2, T, false), b = run_helix(h, "leapfrog", 1, T, false);
  const double ea = norm(a.r - r), eb = norm(b.r - r);
  EXPECT_LT(eb, 0.2);
  EXPECT_GT(ea / eb, 3.5);
  EXPECT_NEAR(norm(b.P), std::hypot(h.P, h.Pz), 1e-12 * h.P);
}

// Thomas-BMT in a pure magnetic field perpendicular to the motion: the spin
// turns relative to the momentum at a gamma omega_c; together with the
// cyclotron turn the spin angle is (1 + a gamma) omega t.
TEST_F(VolumeMotion, SpinPrecessionInUniformMagneticField) {
  const double B0 = 2.0, P = 300.0, m = ZLV::protonmass, a = ZLV::proton_anomalous_magnetic_moment;
  const double E = std::hypot(m, P), gamma = E / m, omega = 0.299792458 * B0 / E;
  const double T = 1500;
  for (char const* algorithm : {"analytic", "rk8pd"}) {
    SCOPED_TRACE(algorithm);
    Volume V;
    V.set_static_Bfield(0, 0, B0);
    V.set_s0(-10.0);
    V.set_s1(10.0);
    V.odeint_algorithm = algorithm;
    V.odeint_epsabs = 1e-12;
    V.dt_mm = 50;
    V.t_max_mm = T;
    ParticleT p0 = particleT(zlv_test::proton, 0, 0, 0, P, 0, 0);
    p0.anomalous_magnetic_moment = a;
    p0.Sx = 1;
    const Bunch6dT out = V.track(bunchT({p0}));
    ParticleT const& p = out.get_particle(0);
    const double angle = (1 + a * gamma) * omega * T;  // clockwise about z
    EXPECT_NEAR(p.Sx, std::cos(angle), 1e-7);
    EXPECT_NEAR(p.Sy, -std::sin(angle), 1e-7);
    EXPECT_NEAR(p.Sz, 0, 1e-12);
    EXPECT_NEAR(std::hypot(p.Sx, p.Sy), 1, 1e-7);
  }
}

// The remaining proper lifetime falls by dt/gamma, and a particle whose
// lifetime runs out is lost when it does.
TEST_F(VolumeMotion, LifetimeFallsByProperTime) {
  const double P = 200.0, m = ZLV::muonmass, gamma = std::hypot(m, P) / m;
  for (char const* algorithm : {"analytic", "leapfrog", "rk4"}) {
    SCOPED_TRACE(algorithm);
    Volume V;
    V.set_static_Bfield(0.3, 0, 0.5);
    V.set_s0(-100.0);
    V.set_s1(100.0);
    V.odeint_algorithm = algorithm;
    V.odeint_epsabs = 1e-10;
    V.dt_mm = 10;
    V.t_max_mm = 1000;
    ParticleT p0 = particleT(zlv_test::muon, 0, 0, 0, 0, 0, P);
    p0.lifetime = 1e6;
    ParticleT dying = p0;
    dying.lifetime = 300;  // ends at t = 300 gamma
    const Bunch6dT out = V.track(bunchT({p0, dying}));
    ASSERT_EQ(out.size(), 1u);
    // Exact for the uniform-field map, the Runge-Kutta driver and the
    // leapfrog, whose kicks keep |P| (hence gamma) in a magnetic field.
    EXPECT_NEAR(out.get_particle(0).lifetime, 1e6 - 1000 / gamma, 1e-6);
    const MatrixNd lost = V.get_lost_particles();
    ASSERT_EQ(lost.rows(), 1u);
    if (std::string(algorithm) == "rk4") {
      // A driver call spans the whole chunk: the loss is marked at its end.
      EXPECT_GE(lost[0][6], 300 * gamma);
      EXPECT_LE(lost[0][6], 1000);
    } else {
      EXPECT_NEAR(lost[0][6], 300 * gamma, 10.0);  // within one step
    }
  }
}

// Without fields particles move on straight lines; the s-based form returns
// the bunch on s1 with S = S + length, and btrack undoes track.
TEST_F(VolumeMotion, FieldFreeStraightLinesAndBacktracking) {
  auto V = std::make_shared<Volume>();
  V->add(std::make_shared<Drift>(2.0), 0, 0, 0);
  ASSERT_DOUBLE_EQ(V->get_length(), 2.0);
  V->odeint_algorithm = "rk4";
  V->dt_mm = 37;

  Bunch6d in(3);
  in.set_S(5.0);
  const double slopes[3][3] = {{1.5, -2.0, 0.1}, {-3.0, 0.5, 0.0}, {0.0, 0.0, 0.2}};  // x, xp, y (mm, mrad)
  for (std::size_t i = 0; i < 3; ++i) {
    in.get_particle(i) = zlv_test::particle(zlv_test::proton, slopes[i][0], slopes[i][1], slopes[i][2], 1.0,
                                            0.1 * double(i), 500.0 + 100 * double(i));
  }
  const Bunch6d out = V->track(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_DOUBLE_EQ(out.get_S(), 7.0);
  for (std::size_t i = 0; i < 3; ++i) {
    Particle const& a = in.get_particle(i);
    Particle const& b = out.get_particle(i);
    const double L = 2000;  // mm
    const double beta_z = a.Pc / a.get_total_energy() * ZLV::mrad_per_rad / ZLV::hypot3(a.xp, a.yp, ZLV::mrad_per_rad);
    EXPECT_NEAR(b.x, a.x + a.xp * L / ZLV::mrad_per_rad, 1e-8);
    EXPECT_NEAR(b.y, a.y + a.yp * L / ZLV::mrad_per_rad, 1e-8);
    EXPECT_NEAR(b.xp, a.xp, 1e-10);
    EXPECT_NEAR(b.t, a.t + L / beta_z, 1e-8);
    EXPECT_NEAR(b.Pc, a.Pc, 1e-10 * a.Pc);
  }

  // Time-based: a straight line forward and back again.
  Volume W;
  W.set_s0(-1.0);
  W.set_s1(1.0);
  W.dt_mm = 7;
  W.t_max_mm = 300;
  W.t_min_mm = 0;
  const Bunch6dT start = bunchT({particleT(zlv_test::proton, 1, 2, 3, 100, -50, 400)});
  const Bunch6dT there = W.track(start);
  const double E = std::hypot(ZLV::protonmass, ZLV::hypot3(100, -50, 400));
  EXPECT_NEAR(there.get_particle(0).X, 1 + 100 / E * 300, 1e-9);
  EXPECT_NEAR(there.get_particle(0).Z, 3 + 400 / E * 300, 1e-9);
  const Bunch6dT back = W.btrack(there);
  EXPECT_DOUBLE_EQ(W.dt_mm, 7);
  EXPECT_NEAR(back.t, 0, 1e-12);
  EXPECT_NEAR(back.get_particle(0).X, 1, 1e-9);
  EXPECT_NEAR(back.get_particle(0).Y, 2, 1e-9);
  EXPECT_NEAR(back.get_particle(0).Z, 3, 1e-9);
}

// Two half-strength fields on top of each other track bitwise like one.
TEST_F(VolumeMotion, SuperposedHalfFieldsTrackLikeOne) {
  const StaticVector<3> E(1e5, -2e5, 3e5), B(0.2, -0.1, 0.5);
  Volume one, two;
  one.add(constant_field(1.0, E, B), 0, 0, 0);
  two.add(constant_field(1.0, E * 0.5, B * 0.5), 0, 0, 0);
  two.add(constant_field(1.0, E * 0.5, B * 0.5), 0, 0, 0);
  for (Volume* V : {&one, &two}) {
    V->odeint_algorithm = "rk4";
    V->dt_mm = 20;
  }
  const Bunch6dT in = bunchT({particleT(zlv_test::proton, 1, -2, 0, 10, 5, 300),
                              particleT(zlv_test::electron_species, -3, 1, 0, 0.1, -0.2, 2)});
  const Bunch6dT a = one.track(in), b = two.track(in);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a.get_particle(i).X, b.get_particle(i).X);
    EXPECT_EQ(a.get_particle(i).Py, b.get_particle(i).Py);
    EXPECT_EQ(a.get_particle(i).Z, b.get_particle(i).Z);
  }
  ASSERT_EQ(one.get_bunch_at_s1().size(), two.get_bunch_at_s1().size());
  EXPECT_EQ(one.get_bunch_at_s1().get_particle(0).xp, two.get_bunch_at_s1().get_particle(0).xp);
}

// A field placed shifted and rotated tracks like the unrotated one seen in
// coordinates turned by the explicit rotation matrix.
TEST_F(VolumeMotion, RotatedFieldTracksLikeRotatedCoordinates) {
  const double yaw = 0.3, pitch = -0.2;
  // R = Ry(yaw) Rx(pitch), written out.
  const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
  const double R[3][3] = {{cy, sy * sp, sy * cp}, {0, cp, -sp}, {-sy, cy * sp, cy * cp}};
  auto turn = [&](StaticVector<3> v) {
    return StaticVector<3>(R[0][0] * v[0] + R[0][1] * v[1] + R[0][2] * v[2],
                           R[1][0] * v[0] + R[1][1] * v[1] + R[1][2] * v[2],
                           R[2][0] * v[0] + R[2][1] * v[1] + R[2][2] * v[2]);
  };
  const StaticVector<3> shift(10, -20, 30);  // mm
  const StaticVector<3> E(2e5, 0, 1e5), B(0, 0.4, 0.3);
  Volume plain, turned;
  plain.add(constant_field(2.0, E, B), 0, 0, 0);
  turned.add(constant_field(2.0, E, B), shift[0] / 1000, shift[1] / 1000, shift[2] / 1000, 0, pitch, yaw);
  for (Volume* V : {&plain, &turned}) {
    V->set_s0(-5.0);
    V->set_s1(5.0);
    V->odeint_algorithm = "rk8pd";
    V->odeint_epsabs = 1e-10;
    V->dt_mm = 25;
    V->t_max_mm = 3000;
  }
  const StaticVector<3> r0(1, 2, 100), P0(5, -3, 200);
  const Bunch6dT a = plain.track(bunchT({particleT(zlv_test::proton, r0[0], r0[1], r0[2], P0[0], P0[1], P0[2])}));
  const StaticVector<3> r1 = turn(r0) + shift, P1 = turn(P0);
  const Bunch6dT b = turned.track(bunchT({particleT(zlv_test::proton, r1[0], r1[1], r1[2], P1[0], P1[1], P1[2])}));
  ParticleT const& pa = a.get_particle(0);
  ParticleT const& pb = b.get_particle(0);
  const StaticVector<3> ra = turn(StaticVector<3>(pa.X, pa.Y, pa.Z)) + shift, Pa = turn(pa.get_Px_Py_Pz());
  EXPECT_NEAR(pb.X, ra[0], 1e-7);
  EXPECT_NEAR(pb.Y, ra[1], 1e-7);
  EXPECT_NEAR(pb.Z, ra[2], 1e-7);
  EXPECT_NEAR(pb.Px, Pa[0], 1e-8);
  EXPECT_NEAR(pb.Py, Pa[1], 1e-8);
  EXPECT_NEAR(pb.Pz, Pa[2], 1e-8);
}
