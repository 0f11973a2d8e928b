// Aperture_1d: the profiled circular aperture, checked against the linear
// interpolation of the profile written out here and against the analytic
// crossing of a straight line with a tapering radius.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "diagnostics/aperture_1d.hpp"
#include "elements/visitor.hpp"
#include "support/field_element_test_support.hpp"
#include "runtime/constants.hpp"

using namespace field_element_test;

namespace {

Mesh1d profile_m(std::vector<double> const& radii_m) {
  Mesh1d m(radii_m.size());
  for (std::size_t i = 0; i < radii_m.size(); ++i) m(i) = radii_m[i];
  return m;
}

// r(z) = 20 mm - 10 mm z / (1 m), 11 nodes every 0.1 m.
Mesh1d taper() {
  std::vector<double> r;
  for (int i = 0; i <= 10; ++i) r.push_back((20.0 - i) / ZLV::mm_per_m);
  return profile_m(r);
}

bool lost_field(Element::Field const& f) {
  for (int k = 0; k < 3; ++k)
    if (!std::isnan(f.first[k]) || !std::isnan(f.second[k])) return false;
  return true;
}
bool zero_field(Element::Field const& f) { return f.first == StaticVector<3>() && f.second == StaticVector<3>(); }

TEST(Aperture_1d, ConstructionSetsTheWindowStepsAndUnits) {
  const Aperture_1d whole(taper(), 0.1);
  EXPECT_EQ(whole.get_nz(), 11u);
  EXPECT_DOUBLE_EQ(whole.get_hz(), 0.1);
  EXPECT_EQ(whole.get_z0(), 0.0);
  EXPECT_DOUBLE_EQ(whole.get_z1(), 1.0);
  EXPECT_DOUBLE_EQ(whole.get_length(), 1.0);
  EXPECT_EQ(whole.get_nsteps(), 10);
  EXPECT_DOUBLE_EQ(whole.radius(0), 20.0);  // stored in mm

  const Aperture_1d part(taper(), 0.1, 0.05);
  EXPECT_DOUBLE_EQ(part.get_z1(), 0.05);

  const Aperture_1d closed;
  EXPECT_EQ(closed.get_nz(), 4u);
  EXPECT_EQ(closed.get_hz(), 0.0);
  EXPECT_EQ(closed.get_z1(), 0.0);
  EXPECT_EQ(closed.get_length(), 0.0);
  EXPECT_EQ(closed.get_nsteps(), 1);

  // No profile at all: no step count or window below zero.
  Aperture_1d empty(Mesh1d(0), 0.1);
  EXPECT_EQ(empty.get_nsteps(), 0);
  EXPECT_EQ(empty.get_z1(), 0.0);
  EXPECT_TRUE(lost_field(empty.get_field(0, 0, 0, 0)));
}

// Profile (0.01, 0.02) m with hz = 1 m: R = 10 + 10 z/(1000 mm) mm.
TEST(Aperture_1d, InterpolatedRadiusWithTheStrictInsideRule) {
  const Aperture_1d a(profile_m({0.01, 0.02}), 1.0);
  struct Case {
    double x, y, z;  // mm
    bool lost;
  } const cases[] = {
      {14.9, 0, 500, false},  {15, 0, 500, true},     {0, -14.9, 500, false}, {9, 12, 500, true},  // 9^2 + 12^2 = 15^2
      {8.9, 12, 500, false},  {9.99, 0, 0, false},    {10, 0, 0, true},       {19.99, 0, 1000, false},
      {20, 0, 1000, true},    {0, 0, 250, false},
      // Outside the window: no aperture.
      {100, 0, -1e-9, false}, {100, 0, 1000.001, false},
  };
  for (auto const& c : cases) {
    const Element::Field f = a.get_field(c.x, c.y, c.z, 0);
    EXPECT_EQ(lost_field(f), c.lost) << c.x << ", " << c.y << ", " << c.z;
    if (!c.lost) {
      EXPECT_TRUE(zero_field(f)) << c.x << ", " << c.y << ", " << c.z;
    }
  }
  for (double z : {0.0, 123.0, 500.0, 999.0}) EXPECT_DOUBLE_EQ(a.radius(z), 10 + 10 * z / 1000) << z;
}

TEST(Aperture_1d, ParticleOnTheAxisIsLostOnlyWhereTheRadiusIsZero) {
  Aperture_1d a(profile_m({0.01, 0.0, 0.01}), 0.5);  // closed at the middle node
  EXPECT_TRUE(zero_field(a.get_field(0, 0, 499, 0)));
  EXPECT_TRUE(lost_field(a.get_field(0, 0, 500, 0)));
  EXPECT_TRUE(zero_field(a.get_field(0, 0, 501, 0)));
  a.set_length(1.5);  // beyond the profile, which ends at 1 m
  EXPECT_TRUE(zero_field(a.get_field(0, 0, 1000, 0)));
  EXPECT_TRUE(lost_field(a.get_field(0, 0, 1000.001, 0)));
}

// A particle from the axis with slope k mrad has r = k s mm at s m; the taper
// gives R = 20 - 10 (s + z0) mm, so it is lost at s = (20 - 10 z0)/(k + 10).
// The integration sees the loss within one step: a driver stops at the last
// point it reached before the crossing, "analytic" at the first step start
// beyond it.
TEST(Aperture_1d, DivergingParticleIsLostWhereItsRadiusReachesTheProfile) {
  struct Case {
    char const* algorithm;
    int nsteps;
    double slope;  // mrad
    double z0;     // m
  } const cases[] = {{"rk2", 10, 13, 0},       {"analytic", 10, 13, 0}, {"rk4", 100, 13, 0},
                     {"analytic", 100, 31, 0}, {"leapfrog", 37, 13, 0}, {"rk2", 70, 20, 0.3}};
  for (auto const& c : cases) {
    Aperture_1d a(taper(), 0.1);
    a.set_z0(c.z0);
    a.set_odeint_algorithm(c.algorithm);
    a.set_nsteps(c.nsteps);
    const double L = a.get_length(), h = L / c.nsteps;
    const double crossing = (20 - 10 * c.z0) / (c.slope + 10);  // m
    ASSERT_LT(crossing, L);
    const Bunch6d out = tracked(a, element_test::bunch_of({particle(ZLV::electronmass, -1, 0, c.slope, 0, 0, 50),
                                                           particle(ZLV::electronmass, -1, 0, 0, 0, 0, 50)}));
    Particle const& p = out.get_particle(0);
    ASSERT_FALSE(p.is_valid()) << c.algorithm << " " << c.nsteps;
    EXPECT_GE(p.S_lost, crossing - h - 1e-12) << c.algorithm << " " << c.nsteps;
    EXPECT_LE(p.S_lost, crossing + h + 1e-12) << c.algorithm << " " << c.nsteps;
    if (std::string(c.algorithm) == "analytic") {
      EXPECT_GE(p.S_lost, crossing) << c.nsteps;
    }
    if (std::string(c.algorithm) == "rk2") {
      EXPECT_LE(p.S_lost, crossing + 1e-12) << c.nsteps;
    }
    EXPECT_TRUE(out.get_particle(1).is_valid()) << "the axis stays inside";
  }
}

TEST(Aperture_1d, WindowsShorterThanAndBeyondTheProfile) {
  const Particle diverging = particle(ZLV::electronmass, -1, 0, 13, 0, 0, 50);  // lost at 0.87 m
  const Particle on_axis = particle(ZLV::electronmass, -1, 0, 0, 0, 0, 50);
  {
    Aperture_1d shorter(taper(), 0.1, 0.5);
    EXPECT_DOUBLE_EQ(shorter.get_length(), 0.5);
    Beam beam(element_test::bunch_of({diverging, on_axis}));
    shorter.track_beam(beam, false);
    EXPECT_TRUE(beam[0].get_particle(0).is_valid()) << "the crossing lies beyond the window";
    EXPECT_NEAR(beam[0].get_particle(0).x, 0.5 * 13, 1e-9);
    EXPECT_DOUBLE_EQ(beam[0].S, 0.5);
  }
  {
    // From 1 m to 1.5 m the radius is 0: everything reaching it is lost.
    Aperture_1d beyond(taper(), 0.1, 1.5);
    beyond.set_odeint_algorithm("analytic");
    const double h = beyond.get_length() / beyond.get_nsteps();
    const Particle p = tracked(beyond, on_axis);
    ASSERT_FALSE(p.is_valid());
    EXPECT_GT(p.S_lost, 1.0);
    EXPECT_LE(p.S_lost, 1.0 + h + 1e-12);
  }
}

TEST(Aperture_1d, SetZ0ShortensTheElementAndSettersChangeOnlyTheirValue) {
  Aperture_1d a(taper(), 0.1);
  a.set_z0(0.3);
  EXPECT_DOUBLE_EQ(a.get_z1(), 1.0);
  EXPECT_DOUBLE_EQ(a.get_length(), 0.7);
  EXPECT_DOUBLE_EQ(a.radius(0), 17.0) << "the entrance reads the profile at z0";
  EXPECT_TRUE(zero_field(a.get_field(16.9, 0, 0, 0)));
  EXPECT_TRUE(lost_field(a.get_field(17.1, 0, 0, 0)));
  EXPECT_TRUE(zero_field(a.get_field(100, 0, 700.001, 0))) << "the window ends at z1 - z0";

  Beam beam(element_test::bunch_of({particle(ZLV::protonmass, 1, 0, 1, 0, 0, 1000)}));
  a.track_beam(beam, false);
  EXPECT_DOUBLE_EQ(beam[0].S, 0.7);

  a.set_z0(1.0);
  a.set_length(-1);  // z1 to the last node, z0 kept
  EXPECT_DOUBLE_EQ(a.get_z0(), 1.0);
  EXPECT_DOUBLE_EQ(a.get_z1(), 1.0);
  a.set_z0(0.2);
  a.set_length(0.4);
  EXPECT_DOUBLE_EQ(a.get_z1(), 0.6);
  a.set_hz(0.2);
  EXPECT_DOUBLE_EQ(a.get_z1(), 0.6);
  EXPECT_EQ(a.get_nsteps(), 10);
  EXPECT_DOUBLE_EQ(a.radius(0), 19.0) << "z0 = 0.2 m is node 1 at hz = 0.2 m";
  a.set_z1(2.0);
  EXPECT_DOUBLE_EQ(a.get_length(), 1.8);
}

struct Kinds : ConstVisitor {
  using ConstVisitor::visit;
  int elements = 0;
  void visit(Element const*) override { ++elements; }
};

TEST(Aperture_1d, CloneCopiesTheProfileAndTrackingIsThreadIndependent) {
  Aperture_1d a(taper(), 0.1);
  a.set_z0(0.1);
  a.set_nsteps(30);
  auto copy = std::dynamic_pointer_cast<Aperture_1d>(a.clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->get_nz(), 11u);
  EXPECT_DOUBLE_EQ(copy->get_z0(), 0.1);
  EXPECT_EQ(copy->get_nsteps(), 30);
  for (double z : {0.0, 55.5, 900.0}) EXPECT_EQ(copy->radius(z), a.radius(z));
  Kinds v;
  copy->accept_(v);
  EXPECT_EQ(v.elements, 1);
  expect_thread_independent(a, mixed_bunch(20, 8, 15));
}

}  // namespace
