// AdiabaticMatchingDevice: the tapered solenoid field against the exact
// curl- and divergence-free field of the on-axis profile B0/(1 + mu z),
//   Bz = B0 / sqrt(c^2 + (mu r)^2),  Br = B0 (1 - c / sqrt(c^2 + (mu r)^2)) / (mu r),  c = 1 + mu z,
// (its Taylor series in r is the paraxial expansion), the conical aperture,
// and Busch's theorem for a particle tracked through it: the canonical
// angular momentum L_z + Q psi is conserved, psi = r A_theta the flux
// function (B0/mu^2)(sqrt(c^2 + (mu r)^2) - c) of the exact field.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "magnets/adiabatic_matching_device.hpp"
#include "support/field_element_test_support.hpp"
#include "runtime/constants.hpp"

using namespace field_element_test;

namespace {

using V3 = StaticVector<3>;

struct Exact {
  double Br, Bz;  // T
};

// x, y, z in mm; B0 in T, mu in 1/m.
Exact exact_field(double B0, double mu, double x_mm, double y_mm, double z_mm) {
  const double r = std::hypot(x_mm, y_mm) / 1000, c = 1 + mu * z_mm / 1000;
  const double root = std::sqrt(c * c + mu * mu * r * r);
  // 1 - c/root written as (mu r)^2 / (root (root + c)), free of cancellation near the axis.
  return {B0 * mu * r / (root * (root + c)), B0 / root};
}

double flux_function(double B0, double mu, double r_mm, double z_mm) {  // T m^2
  const double r = r_mm / 1000, c = 1 + mu * z_mm / 1000;
  return B0 / (mu * mu) * (std::sqrt(c * c + mu * mu * r * r) - c);
}

TEST(AdiabaticMatchingDevice, OnAxisFieldFallsAsB0Over1PlusMuZ) {
  AdiabaticMatchingDevice amd(0.1, 5, 50);
  for (double z : {0.0, 10.0, 37.5, 100.0}) {
    const Element::Field f = amd.get_field(0, 0, z, 0);
    EXPECT_NEAR(f.second[2], 5 / (1 + 50 * z / 1000), 1e-15) << z;
    EXPECT_EQ(f.second[0], 0);
    EXPECT_EQ(f.second[1], 0);
    EXPECT_EQ(f.first, V3());
  }
  EXPECT_NEAR(amd.get_field(0, 0, 100, 0).second[2], 5.0 / 6, 1e-15);
  for (double z : {-1e-9, 100.000001}) {
    EXPECT_EQ(amd.get_field(0, 0, z, 0).second, V3()) << z;
    EXPECT_EQ(amd.get_field(0, 0, z, 0).first, V3()) << z;
  }
}

// The expansion is the exact field's Taylor series to third order in
// e = (r k)^2, k = mu/c: Bz = Bs (1 + e)^(-1/2) and Br = Bs (1 - (1 + e)^(-1/2))/(k r)
// with Bs = B0/c, alternating series whose remainders are bounded by the first
// terms left out, 35/128 e^4 Bs and 35/128 e^3 Bs k r.  Coordinates chosen so
// that e ranges from 1e-6 to 0.06.
TEST(AdiabaticMatchingDevice, OffAxisFieldIsTheParaxialSeriesOfTheExactField) {
  const double B0 = 5, mu = 50, L = 0.1;
  AdiabaticMatchingDevice amd(L, B0, mu);
  struct Point {
    double x, y, z;
  } const points[] = {{0.02, 0, 0}, {1, 0, 0}, {0, -2, 20}, {1.5, 1.5, 50}, {-3, 2, 80}, {5, 0, 0}, {-4, -3, 100}};
  for (auto const& q : points) {
    const Element::Field f = amd.get_field(q.x, q.y, q.z, 0);
    const Exact want = exact_field(B0, mu, q.x, q.y, q.z);
    const double r = std::hypot(q.x, q.y), c = 1 + mu * q.z / 1000, k = mu / c / 1000, e = (r * k) * (r * k);
    const double Bs = B0 / c;
    const double Br_tol = 35.0 / 128 * e * e * e * Bs * k * r + 1e-15, Bz_tol = 35.0 / 128 * e * e * e * e * Bs + 1e-15;
    EXPECT_NEAR(f.second[0], want.Br * q.x / r, Br_tol) << q.x << " " << q.y << " " << q.z;
    EXPECT_NEAR(f.second[1], want.Br * q.y / r, Br_tol) << q.x << " " << q.y << " " << q.z;
    EXPECT_NEAR(f.second[2], want.Bz, Bz_tol) << q.x << " " << q.y << " " << q.z;
  }
  // Outward for a field falling along z (mu > 0), inward for a rising one.
  EXPECT_GT(amd.get_field(2, 0, 30, 0).second[0], 0);
  amd.set_mu(-5);
  EXPECT_LT(amd.get_field(2, 0, 30, 0).second[0], 0);
}

TEST(AdiabaticMatchingDevice, StaticFieldsAddAndAloneWithoutB0) {
  AdiabaticMatchingDevice amd(0.2, 3, 10);
  amd.set_static_Efield(1, 2, 3);
  amd.set_static_Bfield(0.1, 0.2, 0.3);
  const Element::Field on_axis = amd.get_field(0, 0, 100, 0);
  EXPECT_EQ(on_axis.first, V3(1.0, 2.0, 3.0));
  EXPECT_NEAR(on_axis.second[2], 0.3 + 3 / (1 + 10 * 0.1), 1e-15);
  EXPECT_EQ(on_axis.second[0], 0.1);
  const Exact off = exact_field(3, 10, 2, 0, 100);
  EXPECT_NEAR(amd.get_field(2, 0, 100, 0).second[0], 0.1 + off.Br, 1e-12);
  amd.set_B0(0);
  for (double x : {0.0, 2.0, 40.0}) {
    const Element::Field f = amd.get_field(x, -x, 150, 0);
    EXPECT_EQ(f.first, V3(1.0, 2.0, 3.0));
    EXPECT_EQ(f.second, V3(0.1, 0.2, 0.3));
  }
}

TEST(AdiabaticMatchingDevice, ConeLosesPointsOutsideTheInterpolatedRadius) {
  AdiabaticMatchingDevice amd(0.1, 5, 50);
  EXPECT_EQ(amd.get_entrance_aperture(), -0.001);
  EXPECT_EQ(amd.get_exit_aperture(), -0.001);
  auto lost = [&](double x, double y, double z) { return std::isnan(amd.get_field(x, y, z, 0).second[2]); };
  amd.set_entrance_aperture(0.01);
  EXPECT_FALSE(lost(15.5, 0, 50)) << "one radius set: no cone";
  EXPECT_FALSE(lost(1e3, 0, 50)) << "one radius set: no cone";
  amd.set_exit_aperture(0.02);
  EXPECT_DOUBLE_EQ(amd.get_entrance_aperture(), 0.01);
  EXPECT_DOUBLE_EQ(amd.get_exit_aperture(), 0.02);
  EXPECT_TRUE(lost(15.5, 0, 50));
  EXPECT_TRUE(lost(0, -15.5, 50));
  EXPECT_FALSE(lost(15, 0, 50));
  EXPECT_FALSE(lost(9, 12, 50));  // r = 15
  EXPECT_TRUE(lost(10.01, 0, 0));
  EXPECT_FALSE(lost(19.99, 0, 100));
  const Element::Field f = amd.get_field(16, 0, 50, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::isnan(f.first[i]));
    EXPECT_TRUE(std::isnan(f.second[i]));
  }
  amd.set_entrance_aperture(0);
  amd.set_exit_aperture(0);
  EXPECT_TRUE(lost(1e-6, 0, 30));
  EXPECT_FALSE(lost(0, 0, 30));
}

// Without field (B0 = 0) particles move parallel to the axis at their
// radius r0 through a narrowing cone (10 mm to 4 mm over 0.2 m): a particle
// between the radii leaves the cone at z* = L (r1 - r0)/(r1 - r2), and is
// lost within the integration step that contains z*.
TEST(AdiabaticMatchingDevice, TrackedParticlesAreLostWhereTheyLeaveTheCone) {
  const double L = 0.2, r1 = 10, r2 = 4;
  const int nsteps = 40;
  AdiabaticMatchingDevice amd(L);
  amd.set_entrance_aperture(r1 / 1000);
  amd.set_exit_aperture(r2 / 1000);
  amd.set_nsteps(nsteps);
  const double radii[] = {0, 3, 5, 7, 9.5, 11};
  std::vector<Particle> ps;
  for (double r : radii) ps.push_back(particle(ZLV::electronmass, -1, r * 0.6, 0, -r * 0.8, 0, 20));
  const Bunch6d out = tracked(amd, element_test::bunch_of(ps));
  for (std::size_t i = 0; i < ps.size(); ++i) {
    Particle const& p = out.get_particle(i);
    const double r = radii[i];
    if (r <= r2) {
      EXPECT_TRUE(p.is_valid()) << r;
      continue;
    }
    ASSERT_FALSE(p.is_valid()) << r;
    const double z_star = r >= r1 ? 0 : L * (r1 - r) / (r1 - r2);
    EXPECT_LE(p.S_lost, z_star + 1e-12) << r;
    EXPECT_GE(p.S_lost, z_star - L / nsteps - 1e-12) << r;
  }
}

// Busch's theorem through the tapered field: an electron starting off the
// axis without angular momentum gyrates several turns; L_z + Q psi (MeV/c m)
// keeps its value up to the paraxial truncation, and Pc is unchanged.
TEST(AdiabaticMatchingDevice, TrackingKeepsTheCanonicalAngularMomentum) {
  const double B0 = 5, mu = 30, L = 0.2;
  AdiabaticMatchingDevice amd(L, B0, mu);
  amd.set_odeint_algorithm("rk8pd");
  amd.set_odeint_epsabs(1e-11);
  amd.set_nsteps(40);
  struct Start {
    double x, xp, y, yp;
  } const starts[] = {{3, 0, 0, 0}, {0, 5, -2, 0}, {1, -3, 1.5, 4}};
  for (auto const& s : starts) {
    for (double Q : {-1.0, 1.0}) {
      const Particle in = particle(ZLV::electronmass, Q, s.x, s.xp, s.y, s.yp, 10);
      const Particle out = tracked(amd, in);
      ASSERT_TRUE(out.is_valid());
      auto J = [&](Particle const& p, double z_mm) {
        const V3 P = p.get_Px_Py_Pz();
        return (p.x * P[1] - p.y * P[0]) / 1000 + Q * ZLV::MeV_per_T_m * flux_function(B0, mu, std::hypot(p.x, p.y), z_mm);
      };
      const double J_in = J(in, 0), J_out = J(out, 1000 * L);
      const double scale = ZLV::MeV_per_T_m * flux_function(B0, mu, 3, 0);  // the field term of a 3 mm start
      EXPECT_NEAR(J_out, J_in, 1e-6 * scale) << s.x << " " << s.y << " Q " << Q;
      EXPECT_EQ(out.Pc, in.Pc);
      EXPECT_GT(std::fabs(out.xp - in.xp) + std::fabs(out.yp - in.yp), 1) << "the field acted";
    }
  }
}

TEST(AdiabaticMatchingDevice, CloneCopiesEverything) {
  AdiabaticMatchingDevice amd(0.3, 2, 7);
  amd.set_static_Efield(1, 2, 3);
  amd.set_static_Bfield(4, 5, 6);
  amd.set_entrance_aperture(0.02);
  amd.set_exit_aperture(0.01);
  amd.set_nsteps(33);
  auto copy = std::dynamic_pointer_cast<AdiabaticMatchingDevice>(amd.clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->get_length(), 0.3);
  EXPECT_EQ(copy->get_B0(), 2);
  EXPECT_EQ(copy->get_mu(), 7);
  EXPECT_EQ(copy->get_static_Efield(), V3(1.0, 2.0, 3.0));
  EXPECT_EQ(copy->get_static_Bfield(), V3(4.0, 5.0, 6.0));
  EXPECT_EQ(copy->get_entrance_aperture(), amd.get_entrance_aperture());
  EXPECT_EQ(copy->get_exit_aperture(), amd.get_exit_aperture());
  EXPECT_EQ(copy->get_nsteps(), 33);
  AdiabaticMatchingDevice defaults;
  EXPECT_EQ(defaults.get_length(), 0);
  EXPECT_EQ(defaults.get_B0(), 0);
  EXPECT_EQ(defaults.get_mu(), 0);
  EXPECT_EQ(AdiabaticMatchingDevice(0.5, 7.0).get_mu(), 0);
}

TEST(AdiabaticMatchingDevice, TrackingDoesNotDependOnTheThreadCount) {
  AdiabaticMatchingDevice amd(0.1, 3, 20);
  amd.set_entrance_aperture(0.004);
  amd.set_exit_aperture(0.002);
  amd.set_nsteps(9);
  expect_thread_independent(amd, mixed_bunch(20, 2, 10));
}

}  // namespace
