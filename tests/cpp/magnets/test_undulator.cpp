// The undulator's field against its closed forms on and off the axis, Maxwell's
// equations by finite differences for every kind of transverse wave number,
// and an electron tracked through it against the textbook wiggle of slope
// K/(beta gamma) sin(ku s).

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "magnets/undulator.hpp"
#include "support/field_element_test_support.hpp"
#include "support/maxwell_test_support.hpp"
#include "runtime/constants.hpp"

using namespace element_test;
using field_element_test::tracked;

namespace {

constexpr double pi = ZLV::pi;
// e/(m_e c) in 1/(T m): K = e B0 / (m_e c ku).
constexpr double e_over_me_c = 586.6792055068462;

double B0_of(double period_m, double K) { return K * (2 * pi / period_m) / e_over_me_c; }

}  // namespace

TEST(Undulator, ConstructionSetsLengthStepsAndPeakField) {
  Undulator u(0.03, 1.0, 100);
  EXPECT_DOUBLE_EQ(u.get_length(), 3.0);
  EXPECT_EQ(u.get_nsteps(), 1000);
  EXPECT_NEAR(u.get_B(), 2 * pi / 0.03 / e_over_me_c, 1e-15);
  EXPECT_NEAR(u.get_B(), 0.356991535, 1e-9);
  EXPECT_EQ(Undulator(0.02, 1.5, 10).get_B(), Undulator(0.02, 1.5, 10, 0).get_B());
  EXPECT_NEAR(Undulator(0.02, 1.5, 10).get_B(), 0.803231, 1e-6);
  // The integer part of ten steps per period.
  EXPECT_EQ(Undulator(0.03, 1.0, 2.57).get_nsteps(), 25);
  EXPECT_EQ(Undulator(0.03, 1.0, 0.05).get_nsteps(), 0);
}

// On the axis By = B0 cos(ku z): a maximum at the entrance, zero at a
// quarter period, -B0 at half a period; Bx = Bz = 0 whatever kx^2.
TEST(Undulator, OnAxisFieldAndPhase) {
  const double period = 0.03, K = 1.2;
  const double B0 = B0_of(period, K);
  for (double kx2 : {0.0, 300.0, -300.0, 1e5}) {
    Undulator u(period, K, 4, kx2);
    for (double z : {0.0, 3.0, 7.5, 15.0, 22.5, 41.0, 120.0}) {
      const auto B = u.get_field(0, 0, z, 0).second;
      EXPECT_NEAR(B[1], B0 * std::cos(2 * pi * z / 30), 1e-15) << kx2 << " " << z;
      EXPECT_EQ(B[0], 0.0);
      EXPECT_NEAR(B[2], 0.0, 1e-15);
    }
    EXPECT_NEAR(u.get_field(0, 0, 15, 0).second[1], -B0, 1e-15);
    EXPECT_NEAR(u.get_field(0, 0, 7.5, 0).second[1], 0, 1e-15);
  }
}

// Off the axis, the closed forms of the potential's gradient with
// kx^2 + ky^2 = ku^2, for real and imaginary kx and ky.
TEST(Undulator, OffAxisFieldIsTheGradientOfThePotential) {
  const double period = 0.05, K = 2;
  const double ku = 2 * pi / period, B0 = B0_of(period, K);
  struct Case {
    double kx2;
    double x, y, z;  // mm
  };
  for (Case c : {Case{0, 3, 2, 11}, Case{400, -4, 1.5, 7}, Case{-900, 5, -3, 31}, Case{2 * ku * ku, 2, 2, 3}}) {
    Undulator u(period, K, 2, c.kx2);
    const double X = c.x / 1000, Y = c.y / 1000, Z = c.z / 1000;
    // a(X), a'(X), b(Y), b'(Y) written out for each sign of kx^2 and ky^2.
    double a, da, b, db;
    if (c.kx2 >= 0) {
      const double k = std::sqrt(c.kx2);
      a = std::cosh(k * X), da = k * std::sinh(k * X);
    } else {
      const double k = std::sqrt(-c.kx2);
      a = std::cos(k * X), da = -k * std::sin(k * X);
    }
    const double ky2 = ku * ku - c.kx2;
    if (ky2 > 0) {
      const double k = std::sqrt(ky2);
      b = std::sinh(k * Y) / k, db = std::cosh(k * Y);
    } else {
      const double k = std::sqrt(-ky2);
      b = std::sin(k * Y) / k, db = std::cos(k * Y);
    }
    const auto B = u.get_field(c.x, c.y, c.z, 0).second;
    EXPECT_NEAR(B[0], B0 * std::cos(ku * Z) * da * b, 1e-14) << c.kx2;
    EXPECT_NEAR(B[1], B0 * std::cos(ku * Z) * a * db, 1e-14) << c.kx2;
    EXPECT_NEAR(B[2], -B0 * ku * std::sin(ku * Z) * a * b, 1e-14) << c.kx2;
  }
  // kx^2 > 0: the field grows with |x|; kx^2 < 0: it falls.
  Undulator grows(period, K, 2, 400), falls(period, K, 2, -400);
  EXPECT_GT(grows.get_field(10, 0, 0, 0).second[1], B0);
  EXPECT_LT(falls.get_field(10, 0, 0, 0).second[1], B0);
  EXPECT_EQ(grows.get_field(-10, 0, 0, 0).second[1], grows.get_field(10, 0, 0, 0).second[1]);
}

// div B = 0 and curl B = 0 by finite differences, for kx^2 > 0, = 0, < 0 and
// beyond ku^2 (ky imaginary), at points spread over a period and off both
// axes.
TEST(Undulator, FieldSatisfiesMaxwellsEquations) {
  const double period = 0.04, K = 1.5;
  const double ku = 2 * pi / period;
  for (double kx2 : {0.0, 0.3 * ku * ku, -0.5 * ku * ku, 1.7 * ku * ku}) {
    Undulator u(period, K, 3, kx2);
    for (auto const& p : std::vector<std::array<double, 3>>{{2, 1, 5}, {-3, 2.5, 13}, {4, -3, 27.5}, {1, 4, 33}}) {
      const double scale = maxwell_test::gradient_scale(u, p[0], p[1], p[2], 1e-3);
      ASSERT_GT(scale, 0);
      const auto dc = maxwell_test::div_curl(u, p[0], p[1], p[2], 1e-3);
      EXPECT_NEAR(dc.div, 0, 1e-8 * scale) << kx2 << " at z " << p[2];
      for (double c : dc.curl) EXPECT_NEAR(c, 0, 1e-8 * scale) << kx2 << " at z " << p[2];
    }
  }
}

// Outside its length and its transverse extent the undulator has no field at
// all (not NaN), static fields included; inside the static fields add.
TEST(Undulator, FieldRangeAndStaticFields) {
  Undulator u(0.03, 1, 2);
  u.set_static_Bfield(0.1, 0.2, 0.3);
  u.set_static_Efield(1e5, 2e5, 3e5);
  u.set_width(0.02);
  u.set_height(0.01);
  const double B0 = u.get_B();
  const auto inside = u.get_field(0, 0, 15, 0);
  EXPECT_NEAR(inside.second[1], 0.2 - B0, 1e-15);
  EXPECT_EQ(inside.second[0], 0.1);
  EXPECT_EQ(inside.first[2], 3e5);
  for (auto const& p : std::vector<std::array<double, 3>>{{0, 0, -1e-9}, {0, 0, 60.000001}, {10.5, 0, 5}, {0, -5.5, 5}}) {
    const auto f = u.get_field(p[0], p[1], p[2], 0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(f.first[i], 0.0);
      EXPECT_EQ(f.second[i], 0.0);
    }
  }
  // Both ends and the transverse edges belong to the field.
  EXPECT_NEAR(u.get_field(0, 0, 60, 0).second[1], 0.2 + B0, 1e-15);
  EXPECT_NE(u.get_field(10, 5, 0, 0).second[1], 0.0);
  // set_B(0) leaves only the static fields; nothing else changes.
  u.set_B(0);
  const auto off = u.get_field(3, 2, 17, 0);
  EXPECT_EQ(off.second[0], 0.1);
  EXPECT_EQ(off.second[1], 0.2);
  EXPECT_EQ(off.second[2], 0.3);
  EXPECT_DOUBLE_EQ(u.get_length(), 0.06);
  EXPECT_EQ(u.get_nsteps(), 20);
}

// ky = 0 (kx^2 = ku^2) has no field: sinh(ky y)/ky is 0/0, which loses the
// particles.
TEST(Undulator, ZeroVerticalWaveNumberGivesNaN) {
  const double ku = 2 * pi / 0.03;
  Undulator u(0.03, 1, 2, ku * ku);
  EXPECT_TRUE(std::isnan(u.get_field(1, 1, 5, 0).second[1]));
}

// An electron entering on the axis at a field maximum wiggles with the slope
// x'(s) = -Q K/(beta gamma) sin(ku s) (rad): after a quarter period its slope
// is the peak angle K/(beta gamma); after whole periods it is back on the
// axis with its initial angle.
TEST(Undulator, ElectronWigglesWithPeakAngleKOverGamma) {
  const double period = 0.03, K = 1.0, Pc = 100;  // MeV/c
  const double betagamma = Pc / ZLV::electronmass;
  const double peak_mrad = 1000 * K / betagamma;
  const Particle e = field_element_test::particle(ZLV::electronmass, -1, 0, 0, 0, 0, Pc);
  for (double N : {0.25, 1.25, 3.25}) {
    Undulator u(period, K, N);
    u.set_nsteps(int(40 * N));
    const Particle out = tracked(u, e);
    ASSERT_TRUE(std::isnan(out.S_lost));
    EXPECT_NEAR(out.xp, peak_mrad, 2e-3 * peak_mrad) << N;
    EXPECT_NEAR(out.yp, 0, 1e-12);
  }
  for (double N : {1.0, 2.0, 5.0}) {
    Undulator u(period, K, N);
    const Particle out = tracked(u, e);
    ASSERT_TRUE(std::isnan(out.S_lost));
    EXPECT_NEAR(out.xp, 0, 2e-3 * peak_mrad) << N;
    // x(s) = (K/(beta gamma ku)) (cos(ku s) - 1) returns to 0 at whole periods.
    EXPECT_NEAR(out.x, 0, 2e-3 * peak_mrad / 1000 * period * 1000 / (2 * pi)) << N;
    EXPECT_EQ(out.Pc, Pc);  // a magnetic field keeps the momentum
  }
}

TEST(Undulator, CloneCopiesEveryMemberAndTrackingIsThreadIndependent) {
  Undulator u(0.025, 1.3, 4, -200);
  u.set_B(0.4);
  u.set_static_Bfield(0, 0.01, 0);
  u.set_nsteps(17);
  auto copy = std::dynamic_pointer_cast<Undulator>(u.clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->get_B(), 0.4);
  EXPECT_EQ(copy->get_nsteps(), 17);
  EXPECT_EQ(copy->get_length(), u.get_length());
  for (double z : {1.0, 12.0, 77.0}) {
    const auto a = u.get_field(2, 1, z, 0).second, b = copy->get_field(2, 1, z, 0).second;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a[i], b[i]);
  }
  field_element_test::expect_thread_independent(u, field_element_test::mixed_bunch(50, 1, 0.5));
}
