// Reference trajectories of a volume against geometry: the path length of
// a straight line and of a circular arc in a uniform magnetic field, frames a
// path length along them, planes set from each other, and searches that
// cannot succeed.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "elements/drift.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"
#include "volume/volume.hpp"

namespace {

class VolumePath : public zlv_test::SeededTest<2> {};

constexpr double Pc = 100.0;  // MeV/c, protons
constexpr double B = 0.1;     // T, along y
// Radius of the circle of a proton of momentum Pc in B: P / (c B) in mm.
const double R_mm = Pc / (ZLV::MeV_per_T_m * B) * ZLV::mm_per_m;

Bunch6d on_axis() { return zlv_test::bunch_of({zlv_test::particle(zlv_test::proton, 0, 0, 0, 0, 0, Pc)}); }

// A volume from z = 0 to z = 1 m, with or without the uniform field.
Volume volume(bool field) {
  Volume V;
  V.set_s0(0.0);
  V.set_s1(1.0);
  V.odeint_epsabs = 1e-10;
  V.dt_mm = 5;
  if (field) V.set_static_Bfield(0, B, 0);
  return V;
}

// The circle of a proton starting at the origin along +z, bent towards -x
// (F = Q v x B): after an arc s, at (-R(1 - cos th), 0, R sin th) with th = s/R.
StaticVector<3> on_circle(double s_mm) {
  const double th = s_mm / R_mm;
  return {-R_mm * (1 - std::cos(th)), 0.0, R_mm * std::sin(th)};
}

}  // namespace

TEST_F(VolumePath, PathLengthOfALineAndOfAnArc) {
  Volume straight = volume(false);
  EXPECT_NEAR(straight.get_path_length(on_axis()), 1.0, 1e-9);
  // The arc up to the plane z = 1 m: R asin(L/R).  Chords of a thousandth
  // of the passage fall short by s h^2 / (24 R^2), far below 1e-7.
  Volume bent = volume(true);
  const TrackingOptions before = bent;
  EXPECT_NEAR(bent.get_path_length(on_axis()) * ZLV::mm_per_m, R_mm * std::asin(1000 / R_mm), 1e-4);
  EXPECT_EQ(bent.verbosity, before.verbosity);
  EXPECT_EQ(bent.tt_dt_mm, before.tt_dt_mm);
  EXPECT_EQ(bent.t_min_mm, before.t_min_mm);
  // Backward from s1: the straight line again.
  straight.dt_mm = -5;
  EXPECT_NEAR(straight.get_path_length(on_axis()), 1.0, 1e-9);
  EXPECT_EQ(straight.dt_mm, -5);
}

TEST_F(VolumePath, FramesAlongTheArcAndPlanesFromEachOther) {
  Volume V = volume(true);
  // The root search resolves 1e-5 mm/c of time, about 1e-6 mm of path.
  for (double s_mm : {250.0, 500.0}) {
    const Frame f = V.get_frame_from_tracking(V.get_s0(), on_axis(), s_mm / ZLV::mm_per_m);
    const StaticVector<3> want = on_circle(s_mm), o = f.get_origin(), z = f.get_nz();
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(o[k], want[k], 1e-4) << s_mm;
    const double th = s_mm / R_mm;  // the direction turned by th about y
    EXPECT_NEAR(z[0], -std::sin(th), 1e-7);
    EXPECT_NEAR(z[2], std::cos(th), 1e-7);
  }
  EXPECT_EQ(V.get_frame_from_tracking(V.get_s1(), on_axis(), 0).get_origin()[2], 1000.0);

  // Screen frames at equal steps of the arc: the third at 3/4.
  const std::vector<Frame> frames = V.put_screen_frames(on_axis(), 0.8, 4);
  ASSERT_EQ(frames.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const StaticVector<3> want = on_circle(200.0 * (i + 1)), o = frames[std::size_t(i)].get_origin();
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(o[k], want[k], 1e-4) << i;
  }
  EXPECT_TRUE(V.put_screen_frames(on_axis(), 0.8, 1).empty());
  EXPECT_TRUE(V.put_screen_frames(on_axis(), 0.0, 4).empty());

  // s1 a path length from s0, then s0 back from it: the start again.
  V.set_s1_from_s0(on_axis(), 0.6);
  const StaticVector<3> s1 = V.get_s1().get_origin(), want = on_circle(600);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(s1[k], want[k], 1e-4);
  Volume straight = volume(false);
  straight.set_s0(0.2);
  straight.set_s1_from_s0(on_axis(), 0.5);
  EXPECT_NEAR(straight.get_s1().get_origin()[2], 700.0, 1e-5);
  straight.set_s0_from_s1(on_axis(), 0.3);
  EXPECT_NEAR(straight.get_s0().get_origin()[2], 400.0, 1e-5);
  EXPECT_NEAR(straight.get_s0().get_origin()[0], 0.0, 1e-9);
}

TEST_F(VolumePath, AStepThatCannotBeReachedKeepsThePlaneAndRaises) {
  // The probe starts outside the aperture of a drift that fills the volume:
  // it is lost at once, every run of the search gives +inf, and the search
  // ends at its time bound.
  Volume V = volume(false);
  auto d = std::make_shared<Drift>(1.0);
  d->set_aperture(1e-3, 1e-3, "rectangular");
  V.add(d, 0, 0, 0);
  const Bunch6d off = zlv_test::bunch_of({zlv_test::particle(zlv_test::proton, 5.0, 0, 0, 0, 0, Pc)});
  const Frame s1 = V.get_s1();
  EXPECT_THROW(V.set_s1_from_s0(off, 0.5), ZLV::EXCEPTION);
  EXPECT_EQ(V.get_s1().get_origin()[2], s1.get_origin()[2]);
  EXPECT_TRUE(std::isnan(V.get_frame_from_tracking(V.get_s0(), off, 0.5).get_origin()[0]));
  EXPECT_TRUE(V.put_screen_frames(off, 1.0, 4).empty());
  // A probe that reaches the first step but not the second: the frames found.
  Volume W = volume(false);
  auto e = std::make_shared<Drift>(0.5);
  e->set_aperture(1e-3, 1e-3, "rectangular");
  W.add(e, 0, 0, 0.6);
  EXPECT_EQ(W.put_screen_frames(zlv_test::bunch_of({zlv_test::particle(zlv_test::proton, 5.0, 0, 0, 0, 0, Pc)}),
                                1.0, 4)
                .size(),
            2u);
}
