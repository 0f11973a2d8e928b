// The kick schedule of a volume run: a constant force, given as space-charge
// and as collective-effect kicks, must add up to F times the time the run
// integrated, wherever its end falls against the intervals (the trapezoidal
// rule is exact for a constant); the end time holds in every phase.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <string>

#include "elements/drift.hpp"
#include "volume/volume_kick_schedule.hpp"
#include "volume_test_support.hpp"

using namespace volume_test;
using ZLV::volume::KickSchedule;

namespace {

class VolumeKickSchedule : public zlv_test::SeededTest<2> {};

struct Case {
  char const* name;
  double dt, sc_dt, cfx_dt, t_end;  // mm/c; t_end < 0: backward to t_min = t_end
  char const* algorithm;
};

// The time each kind of kick stood for in a run of a particle at rest (it
// never leaves the volume, so the run ends at its end time), from its
// momentum (F dt / 1000 MeV/c per kick) and from the spans the effect was told.
TEST_F(VolumeKickSchedule, ConstantForcesAddUpToTheTimeIntegrated) {
  const Case runs[] = {
      {"end on the grid (6 kicks)", 3, 10, 0, 60, "analytic"},
      {"end inside an interval", 5, 30, 0, 100, "rk2"},
      {"interval longer than the run", 5, 150, 150, 100, "leapfrog"},
      {"last step short", 3, 10, 0, 61, "analytic"},
      {"two kinds, the coarser not due at the end", 2, 10, 4, 37, "rk4"},
      {"two kinds, the finer not a divisor", 2, 6, 4, 51, "leapfrog"},
      {"backward, end inside an interval", -5, 30, 20, -100, "rk2"},
  };
  const double Fsc = 1.5, Fcfx = 0.25;  // MeV/m
  for (Case const& r : runs) {
    SCOPED_TRACE(r.name);
    auto engine = std::make_shared<ConstantForceEngine>(Fsc);
    EngineGuard guard(engine);
    Volume V;
    V.set_s0(-10.0);
    V.set_s1(10.0);
    auto effect = std::make_shared<RecordingEffectT>();
    effect->Fx = Fcfx;
    V.add_collective_effect(effect);
    V.dt_mm = r.dt;
    V.sc_dt_mm = r.sc_dt;
    V.cfx_dt_mm = r.cfx_dt;
    (r.t_end < 0 ? V.t_min_mm : V.t_max_mm) = r.t_end;
    V.odeint_algorithm = r.algorithm;
    const Bunch6dT out = V.track(bunchT({particleT(zlv_test::proton, 0, 0, 0, 0, 0, 0)}));
    EXPECT_DOUBLE_EQ(out.t, r.t_end);
    double told = 0;
    for (RecordingEffectT::Call const& c : *std::static_pointer_cast<RecordingEffectT>(V.get_collective_effects()[0])->calls)
      told += c.dt_mm;
    const double F = Fsc + (r.cfx_dt != 0 ? Fcfx : 0);
    EXPECT_NEAR(out.get_particle(0).Px, F * r.t_end / 1000, 1e-14 * std::fabs(F * r.t_end));
    if (r.cfx_dt != 0) {
      EXPECT_NEAR(told, r.t_end, 1e-12 * std::fabs(r.t_end));
    }
  }
}

// Without an end time the run ends after the chunk in which the particle
// left; the kicks of the coarser kind close over what the kick before did
// not cover.
TEST_F(VolumeKickSchedule, RunsWithoutEndTimeCloseEveryKind) {
  for (double cfx_dt : {4.0, 6.0, 10.0, 14.0}) {
    SCOPED_TRACE(cfx_dt);
    auto engine = std::make_shared<ConstantForceEngine>(0.0);
    EngineGuard guard(engine);
    Volume V;
    V.set_s0(0.0);
    V.set_s1(0.1);  // 100 mm: the proton of 2 GeV/c leaves within about 104 mm/c
    auto effect = std::make_shared<RecordingEffectT>();
    effect->Fx = 1;
    V.add_collective_effect(effect);
    V.dt_mm = 1;
    V.sc_dt_mm = 2;  // the chunk: 2 steps
    V.cfx_dt_mm = cfx_dt;
    const Bunch6dT out = V.track(bunchT({particleT(zlv_test::proton, 0, 0, 0, 0, 0, 2000)}));
    EXPECT_GT(out.t, 100);
    EXPECT_NEAR(out.get_particle(0).Px, out.t / 1000, 1e-14 * out.t);
  }
}

// A particle crossing an element that pushes it with a constant force is
// pushed for exactly its time inside, L/beta on its straight line, whatever
// the intervals and wherever s0 lies: each kick weighs the share of its
// span the particle spends inside.  (With s0 on the entrance face it got
// half an interval more.)
TEST_F(VolumeKickSchedule, AnElementsKicksStandForTheTimeInsideIt) {
  const double P = 300, beta = P / std::hypot(ZLV::protonmass, P), L_mm = 1000;
  struct Crossing {
    double upstream_mm, cfx_dt, dt;
    char const* algorithm;
  } const crossings[] = {
      {0, 1000, inf, "rk2"}, {0, 200, inf, "rk2"},  {0, 50, 10, "leapfrog"},
      {300, 1000, inf, "rk4"}, {70, 130, 13, "analytic"}, {0, 333, 1, "rk2"},
  };
  for (Crossing const& c : crossings) {
    SCOPED_TRACE(std::to_string(c.upstream_mm) + " mm upstream, cfx_dt " + std::to_string(c.cfx_dt));
    Volume V;
    auto d = std::make_shared<Drift>(L_mm / 1000);
    auto effect = std::make_shared<RecordingEffectT>();
    effect->Fx = 1e-3;  // MeV/m
    d->add_collective_effect(effect);
    V.add(d, 0, 0, 0);
    V.set_s0(-c.upstream_mm / 1000);
    V.set_s1(2.0);
    V.cfx_dt_mm = c.cfx_dt;
    V.dt_mm = c.dt;
    V.odeint_algorithm = c.algorithm;
    const Bunch6dT out = V.track(bunchT({particleT(zlv_test::proton, 0, 0, -c.upstream_mm, 0, 0, P)}));
    // The kick in x turns the path a little (Px/P about 1e-5): straight to 1e-10.
    const double expected = 1e-3 * L_mm / beta / 1000;
    EXPECT_NEAR(out.get_particle(0).Px, expected, 1e-8 * expected);
  }
}

// The spans themselves: regular intervals give n dt exactly (the bits of n
// dt), the two ends half of that; an end inside an interval is shared
// equally by the last two kicks.
TEST(KickScheduleSpans, TrapezoidalWeightsOfTheKickTimes) {
  KickSchedule regular(4, 4, 20, 3.0, 0.0, 60.0);
  EXPECT_EQ(regular.opening(), 6.0);
  for (std::uint64_t s = 4; s < 20; s += 4) {
    ASSERT_TRUE(regular.due(s));
    EXPECT_EQ(regular.kick(s, 3.0 * double(s)), 12.0);
  }
  EXPECT_EQ(regular.closing(20, 60.0), 6.0);

  // 100 mm/c in steps of 5, a kick every 30: kicks at 0, 30, 60, 90, 100.
  KickSchedule ragged(6, 6, 20, 5.0, 0.0, 100.0);
  double sum = ragged.opening();
  EXPECT_EQ(sum, 15.0);
  for (std::uint64_t s = 6; s < 20; s += 6) sum += ragged.kick(s, 5.0 * double(s));
  const double closing = ragged.closing(24, 100.0);
  EXPECT_EQ(closing, 5.0);
  EXPECT_EQ(sum + closing, 100.0);

  // No end time: the kick before the end reached 2 steps too far.
  KickSchedule open(6, 2, 0, 1.0, 0.0, std::numeric_limits<double>::infinity());
  EXPECT_EQ(open.opening(), 3.0);
  EXPECT_FALSE(open.due(2));
  EXPECT_TRUE(open.due(6));
  EXPECT_EQ(open.kick(6, 6.0), 6.0);
  EXPECT_EQ(open.closing(8, 8.0), -1.0);  // covered to 9, the run ended at 8
}

// An end time at the beam's clock, or reached by the emission phase, ends
// the run there (it ran without end before: a remaining time of 0 read as
// none).
TEST_F(VolumeKickSchedule, AnEndTimeAtTheClockEndsTheRun) {
  Volume V;
  V.add(std::make_shared<Drift>(1.0), 0, 0, 0);
  V.dt_mm = 1;
  V.t_max_mm = 0;
  const Bunch6dT out = V.track(bunchT({particleT(zlv_test::proton, 0, 0, 500, 0, 0, 100)}));
  EXPECT_EQ(out.t, 0);
  EXPECT_EQ(out.get_particle(0).Z, 500);
  EXPECT_EQ(V.get_beam_at_s1().size(), 1u);  // the run finished: one (empty) bunch per bunch
  EXPECT_EQ(V.get_bunch_at_s1().size(), 0u);

  // Emission over [0, 2] mm/c: the emission phase reaches t_max = 20 = t0min
  // + 10 spread exactly, the main phase has nothing left to do.
  auto engine = std::make_shared<ConstantForceEngine>(1.0);
  EngineGuard guard(engine);
  V.sc_dt_mm = 1;
  V.t_max_mm = 20;
  ParticleT a = particleT(zlv_test::proton, 0, 0, 500, 0, 0, 100), b = a;
  a.t0 = 0;
  b.t0 = 2;
  const Bunch6dT emitted = V.track(bunchT({a, b}));
  EXPECT_DOUBLE_EQ(emitted.t, 20);
  EXPECT_NEAR(emitted.get_particle(0).Px, 20.0 / 1000, 1e-15);
  EXPECT_NEAR(emitted.get_particle(1).Px, 18.0 / 1000, 0.2 / 1000);  // kicked from its emission on, within an interval
}

}  // namespace
