// The direction of a run and the volume's time step around btrack: the run
// goes backward, dt_mm is positive after a btrack on every way out (an
// exception included), and the option-taking forms put the volume's own
// signed dt_mm back.

#include <gtest/gtest.h>

#include <memory>

#include "elements/drift.hpp"
#include "runtime/failure.hpp"
#include "volume_test_support.hpp"

using namespace volume_test;

namespace {

class VolumeDirection : public zlv_test::SeededTest<2> {};

Bunch6dT one_proton() { return bunchT({particleT(zlv_test::proton, 0, 0, 500, 0, 0, 300)}, 0.0); }

}  // namespace

TEST_F(VolumeDirection, BtrackRunsBackwardAndLeavesAPositiveStep) {
  struct Case {
    double dt_before, dt_after;
  };
  for (Case c : {Case{-2, 2}, Case{2, 2}, Case{-inf, inf}, Case{inf, inf}}) {
    SCOPED_TRACE(c.dt_before);
    Volume V;
    V.add(std::make_shared<Drift>(1.0), 0, 0, 0);
    V.dt_mm = c.dt_before;
    V.t_min_mm = -100;
    const Bunch6dT out = V.btrack(one_proton());
    EXPECT_DOUBLE_EQ(out.t, -100);
    ASSERT_EQ(out.size(), 1u);
    // Straight back along the line: 100 mm/c at beta_z = Pz/E.
    const double E = std::hypot(ZLV::protonmass, 300.0);
    EXPECT_NEAR(out.get_particle(0).Z, 500 - 100 * 300 / E, 1e-9);
    EXPECT_EQ(V.dt_mm, c.dt_after);
  }
}

TEST_F(VolumeDirection, StepSignAndOptionsComeBackWhenTheRunThrows) {
  Volume V;
  V.add(std::make_shared<Drift>(1.0), 0, 0, 0);
  auto effect = std::make_shared<RecordingEffectT>();
  effect->wrong_shape = 1;  // its force matrix is refused: the run throws
  V.add_collective_effect(effect);
  V.cfx_dt_mm = 5;
  V.dt_mm = -2;
  EXPECT_THROW(V.btrack(one_proton()), ZLV::EXCEPTION);
  EXPECT_EQ(V.dt_mm, 2);
  EXPECT_FALSE(V.is_tracking());

  // With options for the call, every field of the volume is put back as it
  // was, the signed step included; the given record is not touched.
  V.dt_mm = -3;
  TrackingOptions o;
  o.dt_mm = 4;
  o.cfx_dt_mm = 5;
  o.odeint_algorithm = "analytic";
  EXPECT_THROW(V.btrack(one_proton(), o), ZLV::EXCEPTION);
  EXPECT_EQ(V.dt_mm, -3);
  EXPECT_EQ(V.odeint_algorithm, "rk2");
  EXPECT_EQ(o.dt_mm, 4);
  V.cfx_dt_mm = 0;
  o.cfx_dt_mm = 0;
  o.t_min_mm = -50;
  EXPECT_DOUBLE_EQ(V.btrack(one_proton(), o).t, -50);
  EXPECT_EQ(V.dt_mm, -3);
  EXPECT_FALSE(V.is_tracking());
}
