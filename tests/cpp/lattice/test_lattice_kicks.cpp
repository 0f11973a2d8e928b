// Where the lattice-level kicks fall and what they stand for, observed with
// the recording fakes of the element tests: the collective effect sees the
// position (mm, along the direction of tracking) and the length (mm) of each
// kick, the space-charge engine the bunch S.  Space-charge kick lengths are
// read from the kicks themselves: a force (Fx, 0, 0) MeV/m over dS m gives a
// particle on the axis dx' = 1000 Fx dS/(beta_z Pz) mrad.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/element_test_support.hpp"
#include "lattice/lattice.hpp"
#include "lattice/lattice_view.hpp"
#include "lattice_test_support.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"

using element_test::RecordingEffect;
using element_test::RecordingEngine;
using lattice_test::proton;

namespace {

constexpr double Fx = 1e-4;  // MeV/m

struct Engine {
  std::shared_ptr<SpaceCharge> saved = ZLV::SC_engine;
  std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>(Fx);
  Engine() { ZLV::SC_engine = engine; }
  ~Engine() { ZLV::SC_engine = saved; }
};

// A lattice of drifts of the given lengths (m) with one recording effect.
struct Line {
  std::shared_ptr<Lattice> lattice = std::make_shared<Lattice>();
  std::vector<std::shared_ptr<Drift>> drifts;
  std::shared_ptr<std::vector<RecordingEffect::Call>> calls;

  Line(std::vector<double> const& lengths_m, int n) {
    for (double L : lengths_m) {
      drifts.push_back(std::make_shared<Drift>(L));
      lattice->append_ref(drifts.back());
    }
    RecordingEffect effect;
    calls = effect.calls;
    lattice->add_collective_effect(std::make_shared<RecordingEffect>(effect));
    lattice->set_sc_nsteps(n);
    lattice->set_cfx_nsteps(n);
    lattice->set_tt_nsteps(0);
  }
};

struct Kick {
  double position_mm, length_mm;
};

void expect_kicks(std::vector<RecordingEffect::Call> const& calls, std::vector<Kick> const& expected,
                  std::string const& what) {
  ASSERT_EQ(calls.size(), expected.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(calls[i].S_mm, expected[i].position_mm, 1e-9) << what << " kick " << i;
    EXPECT_NEAR(calls[i].dS_mm, expected[i].length_mm, 1e-9) << what << " kick " << i;
  }
}

double kick_length_m(double dxp_mrad) {
  const Particle p = proton(0, 0, 0, 0);
  const double beta_z = p.Pc / p.get_total_energy();
  return dxp_mrad * p.Pc * beta_z / (1000 * Fx);
}

}  // namespace

class LatticeKicks : public zlv_test::SeededTest<3> {
 protected:
  Engine engine;
};

TEST_F(LatticeKicks, SectionsOfTheForwardWalkBothWays) {
  // 6 m + 4 m in 3 sections: the sections close after each element (6 m and
  // 4 m); kicks of 3, 5 and 2 m, before, between and after the elements.
  {
    Line line({6, 4}, 3);
    const Bunch6d out = line.lattice->track(lattice_test::bunch_of({proton(0, 0, 0, 0)}));
    expect_kicks(*line.calls, {{0, 3000}, {6000, 5000}, {10000, 2000}}, "forward");
    auto const& xp = engine.engine->xp_seen;
    ASSERT_EQ(xp.size(), 3u);
    EXPECT_NEAR(kick_length_m(xp[1] - xp[0]), 3.0, 1e-6);
    EXPECT_NEAR(kick_length_m(xp[2] - xp[1]), 5.0, 1e-6);
    EXPECT_NEAR(kick_length_m(out.get_particle(0).xp - xp[2]), 2.0, 1e-6);
  }
  // Backward: the list reversed and negated, positions along the direction
  // of tracking (L - S), the bunch S running from 10 m back to 0.
  {
    element_test::seen().clear();
    Line line({6, 4}, 3);
    line.lattice->btrack(lattice_test::bunch_of({proton(0, 0, 0, 0)}, 10.0));
    expect_kicks(*line.calls, {{10000, -2000}, {6000, -5000}, {0, -3000}}, "backward");
    std::vector<double> sc_S;
    for (auto const& s : element_test::seen())
      if (s.kind == "sc") sc_S.push_back(s.S);
    EXPECT_EQ(sc_S, (std::vector<double>{10, 6, 0}));
  }
}

TEST_F(LatticeKicks, BoundariesMissedByRoundingStillCloseTheirSections) {
  // 0.1 + 0.3 + 0.2 + 0.3 + 0.1 m sums to 1.0000000000000002 m, so that
  // 10 * 0.1 / L falls just below 1: the first boundary of ten sections is
  // at the end of the first drift all the same, and every drift closes one
  // section (kicks 0.05, 0.2, 0.25, 0.25, 0.2, 0.05 m), both ways.
  const std::vector<double> lengths = {0.1, 0.3, 0.2, 0.3, 0.1};
  ASSERT_LT(10 * 0.1 / (((0.1 + 0.3) + 0.2 + 0.3) + 0.1), 1.0);
  const std::vector<Kick> forward = {{0, 50}, {100, 200}, {400, 250}, {600, 250}, {900, 200}, {1000, 50}};
  Line line(lengths, 10);
  line.lattice->track(lattice_test::bunch_of({proton(0, 0, 0, 0)}));
  expect_kicks(*line.calls, forward, "forward");
  auto const& xp = engine.engine->xp_seen;
  ASSERT_EQ(xp.size(), 6u);
  EXPECT_NEAR(kick_length_m(xp[1] - xp[0]), 0.05, 1e-9);
  EXPECT_NEAR(kick_length_m(xp[2] - xp[1]), 0.2, 1e-9);

  Line back(lengths, 10);
  back.lattice->btrack(lattice_test::bunch_of({proton(0, 0, 0, 0)}, 1.0));
  expect_kicks(*back.calls, {{1000, -50}, {900, -200}, {600, -250}, {400, -250}, {100, -200}, {0, -50}},
               "backward");
}

TEST_F(LatticeKicks, WalksThatCrossMoreBoundariesTakeTheirOwnList) {
  // 1, 1, 8 m in 3 sections: the forward walk closes one section (at 10 m),
  // the backward walk two (at 8 m and 10 m from its start): kicks of 4, 5
  // and 1 m, all negative, given before, after the 8 m element and after the
  // last, positions along the direction of tracking.
  Line line({1, 1, 8}, 3);
  const Bunch6d out = line.lattice->btrack(lattice_test::bunch_of({proton(0, 0, 0, 0)}, 10.0));
  expect_kicks(*line.calls, {{10000, -4000}, {2000, -5000}, {0, -1000}}, "backward 1, 1, 8 m");
  EXPECT_NEAR(out.S, 0.0, 1e-12);

  // The same line forward keeps the Part's list: 5 m and 5 m.
  Line forward({1, 1, 8}, 3);
  forward.lattice->track(lattice_test::bunch_of({proton(0, 0, 0, 0)}));
  expect_kicks(*forward.calls, {{0, 5000}, {10000, 5000}}, "forward 1, 1, 8 m");
}

TEST_F(LatticeKicks, AViewOverTheSecondHalfCountsFromItsStart) {
  // Four elements of 2.5 m in 4 sections; the view tracks the last two: the
  // first kick (1.25 m) before its first element, then one kick where the
  // distance from the view's start crosses a section boundary.
  Line line({2.5, 2.5, 2.5, 2.5}, 4);
  Lattice_view view(line.lattice, line.drifts[2], line.drifts[3]);
  element_test::seen().clear();
  const Bunch6d out = view.track(lattice_test::bunch_of({proton(0, 0, 0, 0)}, 5.0));
  EXPECT_NEAR(out.S, 10.0, 1e-12);
  expect_kicks(*line.calls, {{0, 1250}, {2500, 2500}, {5000, 2500}}, "view");
  std::vector<double> sc_S;
  for (auto const& s : element_test::seen())
    if (s.kind == "sc") sc_S.push_back(s.S);
  EXPECT_EQ(sc_S, (std::vector<double>{5, 7.5, 10}));
}

TEST_F(LatticeKicks, NoLatticeLevelKicksWithoutLengthOrEffects) {
  // Length 0: no kicks at all; a table in 2 sections records the incoming
  // beam and one row after the first entry.
  Line zero({0, 0, 0}, 3);
  zero.lattice->set_tt_nsteps(2);
  zero.lattice->track(lattice_test::bunch_of({proton(0, 0, 0, 0)}));
  EXPECT_TRUE(zero.calls->empty());
  EXPECT_TRUE(engine.engine->xp_seen.empty());
  ASSERT_EQ(zero.lattice->get_transport_table("%S").size(), 1u);
  EXPECT_EQ(zero.lattice->get_transport_table("%S")[0].rows(), 2u);

  // cfx_nsteps without effects of the lattice's own: space-charge kicks only.
  Lattice plain;
  plain.append(std::make_shared<Drift>(0.5));
  plain.append(std::make_shared<Drift>(0.5));
  plain.set_cfx_nsteps(2);
  plain.set_sc_nsteps(2);
  element_test::seen().clear();
  plain.track(lattice_test::bunch_of({proton(0, 0, 0, 0)}));
  EXPECT_EQ(engine.engine->xp_seen.size(), 3u);
  for (auto const& s : element_test::seen()) EXPECT_NE(s.kind, "cfx");

  // An empty engine: the kick is skipped with a warning.
  ZLV::SC_engine.reset();
  const Bunch6d out = plain.track(lattice_test::bunch_of({proton(0, 0, 0, 0)}));
  EXPECT_EQ(out.get_particle(0).xp, 0.0);
}

namespace {

// Marks particle `victim` lost (a NaN force row) at kick number `at`.
class LosingEngine : public SpaceCharge {
 public:
  using SpaceCharge::compute_force;
  LosingEngine(std::vector<std::pair<int, std::size_t>> plan) : plan(std::move(plan)) {}
  void compute_force(MatrixNd& F, Bunch6d const& bunch, ParticleSelector const&) override {
    F = MatrixNd(bunch.size(), 3, 0.0);
    for (auto const& [at, id] : plan)
      if (at == call)
        for (std::size_t i = 0; i < bunch.size(); ++i)
          if (static_cast<std::size_t>(bunch.get_particle(i).get_id()) == id) F[i][0] = std::nan("");
    ++call;
  }
  void compute_force(MatrixNd& F, Bunch6dT const& bunch, ParticleSelector const&) override {
    F = MatrixNd(bunch.size(), 3, 0.0);
  }
  std::vector<std::pair<int, std::size_t>> plan;
  int call = 0;
};

}  // namespace

TEST_F(LatticeKicks, LossesOfTheFirstAndTheLastKick) {
  // Kick 0 (before the first entry) loses particle 1: collected after the
  // first entry, at S = 0.  Kick 1 (after the last entry) loses particle 2:
  // it stays in the returned beam, marked at S = L, and is not collected.
  auto losing = std::make_shared<LosingEngine>(std::vector<std::pair<int, std::size_t>>{{0, 1}, {1, 2}});
  ZLV::SC_engine = losing;
  Lattice line;
  line.append(std::make_shared<Drift>(1.0));
  line.append(std::make_shared<Drift>(1.0));
  line.set_sc_nsteps(1);
  Bunch6d in = lattice_test::bunch_of({proton(0, 0, 0, 0), proton(1, 0, 0, 0), proton(2, 0, 0, 0)});
  for (std::size_t i = 0; i < 3; ++i) in.get_particle(i).set_id(static_cast<int>(i));
  const Bunch6d out = line.track(in);
  EXPECT_EQ(losing->call, 2);  // n = 1: a kick before and one after
  ASSERT_EQ(line.get_lost_particle_list().size(), 1u);
  EXPECT_EQ(line.get_lost_particle_list()[0].get_id(), 1);
  EXPECT_EQ(line.get_lost_particle_list()[0].S_lost, 0.0);
  ASSERT_EQ(out.size(), 2u);
  std::size_t marked = 0;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!out.get_particle(i).is_valid()) {
      ++marked;
      EXPECT_EQ(out.get_particle(i).get_id(), 2);
      EXPECT_EQ(out.get_particle(i).S_lost, 2.0);
    }
  EXPECT_EQ(marked, 1u);
}
