// ConstantField and Drift: the uniform field box and the field-free region,
// tracked by the field integration and checked against closed forms
// (straight lines, uniform acceleration, the circle in a uniform B).

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "elements/constant_field.hpp"
#include "elements/drift.hpp"
#include "support/field_element_test_support.hpp"
#include "runtime/constants.hpp"

using namespace field_element_test;

namespace {

using V3 = StaticVector<3>;

TEST(ConstantField, FieldFillsTheLengthWithBothEndsIncluded) {
  ConstantField box(1.0);
  box.set_static_Efield(0, 0, 1e6);
  box.set_static_Bfield(0.1, -0.2, 0.3);
  struct Case {
    double x, y, z;
    bool inside;
  } const cases[] = {{0, 0, 0, true},           {0, 0, 1000, true},          {5e3, -7e3, 500, true},
                     {0, 0, 1000.000001, false}, {0, 0, -1e-9, false},        {1, 1, 2000, false}};
  for (auto const& c : cases) {
    const Element::Field f = box.get_field(c.x, c.y, c.z, 123.0);
    const V3 E = c.inside ? V3(0.0, 0.0, 1e6) : V3();
    const V3 B = c.inside ? V3(0.1, -0.2, 0.3) : V3();
    EXPECT_EQ(f.first, E) << "z = " << c.z;
    EXPECT_EQ(f.second, B) << "z = " << c.z;
  }
  EXPECT_EQ(box.get_static_Efield(), V3(0.0, 0.0, 1e6));
  EXPECT_EQ(box.get_static_Bfield(), V3(0.1, -0.2, 0.3));
}

TEST(ConstantField, CloneCopiesFieldsLengthAndSettings) {
  ConstantField box(0.7);
  box.set_static_Efield(1, 2, 3);
  box.set_static_Bfield(4, 5, 6);
  box.set_nsteps(17);
  box.set_odeint_algorithm("rk4");
  box.set_aperture(0.01);
  auto copy = std::dynamic_pointer_cast<ConstantField>(box.clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->get_length(), 0.7);
  EXPECT_EQ(copy->get_static_Efield(), V3(1.0, 2.0, 3.0));
  EXPECT_EQ(copy->get_static_Bfield(), V3(4.0, 5.0, 6.0));
  EXPECT_EQ(copy->get_nsteps(), 17);
  EXPECT_EQ(copy->get_odeint_algorithm(), box.get_odeint_algorithm());
  EXPECT_EQ(copy->get_aperture_x(), 0.01);
  EXPECT_TRUE(std::dynamic_pointer_cast<Drift>(Drift(2).clone()));
}

// A longitudinal field Ez over L gives a particle on the axis the energy
// Q Ez L; the time of flight of uniform acceleration is
// c t = (P_out - P_in) / (Q Ez) (dP/d(ct) = Q Ez).
TEST(ConstantField, LongitudinalFieldGainsQEzL) {
  struct Case {
    char const* what;
    double mass, Q, Pc, Ez;  // MeV/c^2, e, MeV/c, V/m
    char const* algorithm;
    double relative;  // allowed error of the gain and of the time
  } const cases[] = {
      {"electron accelerated", ZLV::electronmass, -1, 1.0, -20e6, "rk4", 1e-9},
      {"electron decelerated", ZLV::electronmass, -1, 30.0, 10e6, "rkf45", 1e-9},
      {"proton accelerated", ZLV::protonmass, 1, 200.0, 15e6, "rk4", 1e-9},
      {"alpha-like, charge 2", 3727.379, 2, 500.0, 8e6, "rk8pd", 1e-9},
      // The uniform-E push of one step is second order in the step.
      {"proton, uniform pushes", ZLV::protonmass, 1, 200.0, 15e6, "analytic", 1e-6},
  };
  const double L = 0.5;  // m
  for (auto const& c : cases) {
    ConstantField box(L);
    box.set_static_Efield(0, 0, c.Ez);
    box.set_odeint_algorithm(c.algorithm);
    box.set_odeint_epsabs(1e-10);
    box.set_nsteps(50);
    const Particle in = particle(c.mass, c.Q, 0, 0, 0, 0, c.Pc);
    const Particle out = tracked(box, in);
    ASSERT_TRUE(out.is_valid()) << c.what;
    const double gain = c.Q * c.Ez * L * ZLV::MeV_per_eV;  // MeV
    EXPECT_NEAR(out.get_total_energy() - in.get_total_energy(), gain, c.relative * std::fabs(gain)) << c.what;
    const double ct_mm = (out.Pc - in.Pc) / (c.Q * c.Ez * ZLV::MeV_per_eV) * ZLV::mm_per_m;
    EXPECT_NEAR(out.t - in.t, ct_mm, 10 * c.relative * ct_mm) << c.what;
    EXPECT_EQ(out.x, 0) << c.what;
    EXPECT_EQ(out.xp, 0) << c.what;
  }
}

// A uniform By bends a particle on a circle of radius rho = P/(299.792458 Q By):
// after L the slope is tan(theta), sin(theta) = -L/rho, and x = rho (cos(theta) - 1).
TEST(ConstantField, UniformMagneticFieldBendsOnTheCircle) {
  const double L = 0.3, By = 0.5, Pc = 100;
  for (double Q : {1.0, -1.0}) {
    ConstantField box(L);
    box.set_static_Bfield(0, By, 0);
    box.set_odeint_algorithm("rk8pd");
    box.set_odeint_epsabs(1e-10);
    box.set_nsteps(20);
    const Particle out = tracked(box, particle(ZLV::electronmass, Q, 0, 0, 0, 0, Pc));
    const double rho = Pc / (ZLV::MeV_per_T_m * Q * By);  // m, signed: the force is -Q c beta_z By along x
    const double sin_theta = -L / rho, cos_theta = std::sqrt(1 - sin_theta * sin_theta);
    EXPECT_NEAR(out.xp, ZLV::mrad_per_rad * sin_theta / cos_theta, 1e-8) << "Q = " << Q;
    EXPECT_NEAR(out.x, ZLV::mm_per_m * rho * (cos_theta - 1), 1e-8) << "Q = " << Q;
    EXPECT_EQ(out.Pc, Pc) << "a magnetic field keeps the momentum";
  }
}

TEST(Drift, MovesOnStraightLinesWithZeroField) {
  Drift drift(2.0);
  for (double z : {-1.0, 0.0, 700.0, 2000.0, 2500.0}) {
    const Element::Field f = drift.get_field(3, -4, z, 0);
    EXPECT_EQ(f.first, V3()) << z;
    EXPECT_EQ(f.second, V3()) << z;
  }
  const Bunch6d in = mixed_bunch(50, 2, 20);
  const Bunch6d out = tracked(drift, in);
  for (std::size_t i = 0; i < in.size(); ++i) {
    Particle const& a = in.get_particle(i);
    Particle const& b = out.get_particle(i);
    ASSERT_TRUE(b.is_valid());
    EXPECT_NEAR(b.x, a.x + 2.0 * a.xp, 1e-9);
    EXPECT_NEAR(b.y, a.y + 2.0 * a.yp, 1e-9);
    EXPECT_DOUBLE_EQ(b.xp, a.xp);
    EXPECT_DOUBLE_EQ(b.yp, a.yp);
    EXPECT_EQ(b.Pc, a.Pc);
    const double beta_z = a.get_beta() * 1000 / std::sqrt(a.xp * a.xp + a.yp * a.yp + 1e6);
    EXPECT_NEAR(b.t - a.t, 2000 / beta_z, 1e-9 * 2000 / beta_z);
  }
  EXPECT_DOUBLE_EQ(out.S, 2.0);
}

TEST(Drift, ApertureLosesParticlesWhereTheyLeaveIt) {
  Drift drift(1.0);
  drift.set_aperture(0.005);  // 5 mm circular
  drift.set_nsteps(10);
  // From the axis with 8 mrad: r = 8 s mm reaches 5 mm at s = 0.625 m; the
  // loss is seen at the end of the integration step in which it happens.
  const Bunch6d out = tracked(drift, element_test::bunch_of({particle(ZLV::electronmass, -1, 0, 8, 0, 0, 10),
                                                             particle(ZLV::electronmass, -1, 0, 4, 0, 0, 10)}));
  EXPECT_FALSE(out.get_particle(0).is_valid());
  EXPECT_GE(out.get_particle(0).S_lost, 0.6 - 1e-12);
  EXPECT_LE(out.get_particle(0).S_lost, 0.7 + 1e-12);
  EXPECT_TRUE(out.get_particle(1).is_valid());
}

// A marker: positions, time and momentum stay; the slopes pass through the
// integration's momentum components and come back to rounding.
TEST(Drift, ZeroLengthChangesNothing) {
  Drift marker;
  const Bunch6d in = mixed_bunch(50, 2, 20);
  const Bunch6d out = tracked(marker, in);
  for (std::size_t i = 0; i < in.size(); ++i) {
    Particle const& a = in.get_particle(i);
    Particle const& b = out.get_particle(i);
    ASSERT_TRUE(b.is_valid());
    EXPECT_EQ(b.x, a.x);
    EXPECT_EQ(b.y, a.y);
    EXPECT_EQ(b.t, a.t);
    EXPECT_EQ(b.Pc, a.Pc);
    EXPECT_NEAR(b.xp, a.xp, 1e-14 * std::fabs(a.xp));
    EXPECT_NEAR(b.yp, a.yp, 1e-14 * std::fabs(a.yp));
  }
  EXPECT_EQ(out.S, 0);
}

TEST(ConstantField, TrackingDoesNotDependOnTheThreadCount) {
  ConstantField box(0.4);
  box.set_static_Efield(1e5, 0, 5e6);
  box.set_static_Bfield(0.01, 0.2, 0.5);
  box.set_nsteps(7);
  expect_thread_independent(box, mixed_bunch(20, 1, 5));
}

}  // namespace
