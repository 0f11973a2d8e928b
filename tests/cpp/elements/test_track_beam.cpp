// The generic step schedule, observed through recording fakes: the stretches
// that track0 is asked for, the bunch S at every space-charge kick,
// collective-effect kick and table row, and the length of every kick.
//
// Kick lengths are read from the kicks themselves: a force (Fx, 0, 0) MeV/m
// over dS m changes Px by Fx dS/beta_z, so a particle moving along the axis
// gains dx' = 1000 Fx dS/(beta_z Pz) mrad.  The forces are small enough that
// the change of beta_z is below 1e-9 of the kick.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/element_test_support.hpp"
#include "elements/drift.hpp"
#include "runtime/exception.hpp"
#include "runtime/failure.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"

using namespace element_test;

namespace {

constexpr double Pc = 100;        // MeV/c
constexpr double Fx = 1e-3;       // MeV/m
constexpr double length_m = 2.0;  // of the element
constexpr double S0 = 3.0;        // bunch S at the entrance, m

double kick_length(double dxp, double F) {
  const Particle p = electron(0, 0, 0, 0, 0, Pc);
  const double bz = Pc / p.get_total_energy();
  return dxp * Pc * bz / (1000 * F);
}

struct Engine {
  std::shared_ptr<SpaceCharge> saved = ZLV::SC_engine;
  std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>(Fx);
  Engine() { ZLV::SC_engine = engine; }
  ~Engine() { ZLV::SC_engine = saved; }
};

class Schedule : public ::testing::Test {
 protected:
  void SetUp() override { seen().clear(); }
  ThreadCount threads{3};
  FakeStatistics statistics;
};

struct Stretch {
  int start, end;
};

struct Expected {
  char const* what;
  int nsteps, sc, tt, cfx;
  double L;
  bool backward;
  int N;
  std::vector<Stretch> stretches;
  std::vector<double> sc_at;     // kick positions as fractions of L from the start of tracking
  std::vector<double> sc_dS;     // kick lengths as fractions of L (signed)
  std::vector<double> rows_at;   // row positions as fractions of L
};

}  // namespace

TEST_F(Schedule, StretchesKicksAndRowsLandWhereTheCountsPutThem) {
  const Expected cases[] = {
      {"nothing scheduled", 0, 0, 0, 0, length_m, false, 1, {{0, 1}}, {}, {}, {}},
      {"two rows in ten steps", 10, 0, 2, 0, length_m, false, 10, {{0, 5}, {5, 10}}, {}, {}, {0.5, 1.0}},
      {"three kicks in three steps", 3, 3, 0, 0, length_m, false, 3, {{0, 1}, {1, 2}, {2, 3}},
       {0, 1.0 / 3, 2.0 / 3, 1}, {1.0 / 6, 1.0 / 3, 1.0 / 3, 1.0 / 6}, {}},
      {"four kicks in ten steps", 10, 4, 0, 0, length_m, false, 10, {{0, 2}, {2, 5}, {5, 7}, {7, 10}},
       {0, 0.2, 0.5, 0.7, 1}, {0.08, 0.3, 0.2, 0.3, 0.12}, {}},
      {"three kicks backward", 3, 3, 1, 0, length_m, true, 3, {{3, 2}, {2, 1}, {1, 0}},
       {0, -1.0 / 3, -2.0 / 3, -1}, {-1.0 / 6, -1.0 / 3, -1.0 / 3, -1.0 / 6}, {-1}},
      {"space-charge steps set N", 1, 5, 0, 0, length_m, false, 5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}},
       {0, 0.2, 0.4, 0.6, 0.8, 1}, {0.1, 0.2, 0.2, 0.2, 0.2, 0.1}, {}},
      {"collective steps without effects", 1, 0, 0, 5, length_m, false, 5, {{0, 5}}, {}, {}, {}},
      {"zero length", 2, 2, 0, 0, 0.0, false, 2, {{0, 1}, {1, 2}}, {0, 0, 0}, {0, 0, 0}, {}},
      // (negative kick counts are refused by their setters)
      {"negative step and table counts count as none", -4, 0, -1, 0, length_m, false, 1, {{0, 1}}, {}, {}, {}},
  };
  for (Expected const& c : cases) {
    SCOPED_TRACE(c.what);
    seen().clear();
    Engine engine;
    StepRecorder e(c.L);
    e.set_nsteps(c.nsteps);
    e.set_sc_nsteps(c.sc);
    e.set_tt_nsteps(c.tt);
    e.set_cfx_nsteps(c.cfx);
    Beam beam(bunch_of({electron(0, 0, 0, 0, 0, Pc)}, S0));

    const TransportTable table = e.track_beam(beam, c.backward);

    ASSERT_EQ(e.calls.size(), c.stretches.size());
    for (std::size_t i = 0; i < c.stretches.size(); ++i) {
      EXPECT_EQ(e.calls[i].start, c.stretches[i].start) << i;
      EXPECT_EQ(e.calls[i].end, c.stretches[i].end) << i;
      EXPECT_EQ(e.calls[i].nsteps, c.N) << i;
    }
    EXPECT_DOUBLE_EQ(beam[0].S, S0 + (c.backward ? -c.L : c.L));

    std::vector<double> sc_S, row_S;
    for (Seen const& s : seen()) (s.kind == "sc" ? sc_S : row_S).push_back(s.S);
    ASSERT_EQ(sc_S.size(), c.sc_at.size());
    for (std::size_t i = 0; i < sc_S.size(); ++i) EXPECT_NEAR(sc_S[i], S0 + c.sc_at[i] * c.L, 1e-14) << i;
    ASSERT_EQ(row_S.size(), c.rows_at.size());
    for (std::size_t i = 0; i < row_S.size(); ++i) EXPECT_NEAR(row_S[i], S0 + c.rows_at[i] * c.L, 1e-14) << i;
    EXPECT_EQ(table.get_steps().size(), c.rows_at.size());

    // Kick k is the change of x' between the engine's call k and the next
    // one (or the end).
    std::vector<double> xp = engine.engine->xp_seen;
    ASSERT_EQ(xp.size(), c.sc_dS.size());
    xp.push_back(beam[0].get_particle(0).xp);
    double total = 0;
    for (std::size_t i = 0; i < c.sc_dS.size(); ++i) {
      const double dS = kick_length(xp[i + 1] - xp[i], Fx);
      EXPECT_NEAR(dS, c.sc_dS[i] * c.L, 1e-9 * length_m) << i;
      total += dS;
    }
    if (!c.sc_dS.empty()) {
      EXPECT_NEAR(total, c.backward ? -c.L : c.L, 1e-9 * length_m);
    }
  }
}

TEST_F(Schedule, AtASharedIndexTheRowComesFirstThenSpaceChargeThenTheEffects) {
  Engine engine;
  StepRecorder e(length_m);
  e.set_nsteps(4);
  e.set_tt_nsteps(2);
  e.set_sc_nsteps(1);
  e.set_cfx_nsteps(2);
  RecordingEffect effect;
  e.add_collective_effect(std::make_shared<RecordingEffect>(effect));
  Beam beam(bunch_of({electron(0, 0, 0, 0, 0, Pc)}, S0));
  e.track_beam(beam, false);

  const std::vector<std::pair<std::string, double>> expected = {
      {"sc", 0}, {"cfx", 0}, {"row", 0.5}, {"cfx", 0.5}, {"row", 1}, {"sc", 1}, {"cfx", 1}};
  ASSERT_EQ(seen().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen()[i].kind, expected[i].first) << i;
    EXPECT_NEAR(seen()[i].S, S0 + expected[i].second * length_m, 1e-14) << i;
  }
}

// The effects get the kick's position along the element in the direction of
// tracking and the length the kick is applied over (half a step at the ends),
// both in mm, and the element's selector.
TEST_F(Schedule, EffectsGetPositionsAndLengthsInMillimetres) {
  for (bool backward : {false, true}) {
    StepRecorder e(length_m);
    e.set_nsteps(4);
    e.set_cfx_nsteps(2);
    RecordingEffect effect;
    e.add_collective_effect(std::make_shared<RecordingEffect>(effect));
    Beam beam(bunch_of({electron(0, 0, 0, 0, 0, Pc)}, S0));
    e.track_beam(beam, backward);

    auto const& calls = *effect.calls;  // shared with the element's clone
    ASSERT_EQ(calls.size(), 3u);
    const double s_expected[] = {0, 1000, 2000};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(calls[i].S_mm, backward ? 2000 - s_expected[i] : s_expected[i], 1e-12) << i;
      const double dS_expected = i == 1 ? 1000 : 500;
      EXPECT_DOUBLE_EQ(calls[i].dS_mm, backward ? -dS_expected : dS_expected) << i;
      EXPECT_EQ(calls[i].owner, e.get_collective_effects()[0]->get_owner());
      EXPECT_EQ(calls[i].owner, &e);
      EXPECT_EQ(calls[i].selector, &e.get_selector());
    }
  }
}

// Two effects on one element: their forces are summed into one kick per step,
// the kicks of a kind cover the length exactly, and the particles that each
// effect creates all join their bunch after the kick that made them.
TEST_F(Schedule, SeveralEffectsSumTheirForcesAndKeepEveryCreatedParticle) {
  StepRecorder e(length_m);
  e.set_nsteps(4);
  e.set_cfx_nsteps(2);
  RecordingEffect first, second;
  first.Fx = 1e-3;
  first.created = 1;
  first.marker_mm = 10;
  second.Fx = 2e-3;
  second.created = 1;
  second.marker_mm = 20;
  e.add_collective_effect(std::make_shared<RecordingEffect>(first));
  e.add_collective_effect(std::make_shared<RecordingEffect>(second));
  Beam beam;
  beam.push_back(bunch_of({electron(0, 0, 0, 0, 0, Pc)}, S0));
  beam.push_back(bunch_of({electron(1, 0, 0, 0, 0, Pc), electron(2, 0, 0, 0, 0, Pc)}, S0));
  e.track_beam(beam, false);

  for (Bunch6d const& b : beam) {
    int from_first = 0, from_second = 0, unkicked = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
      const Particle& p = b.get_particle(i);
      from_first += p.x == 10;
      from_second += p.x == 20;
      unkicked += (p.x == 10 || p.x == 20) && p.xp == 0;
    }
    EXPECT_EQ(from_first, 3);  // one per kick
    EXPECT_EQ(from_second, 3);
    EXPECT_EQ(unkicked, 2);  // those of the last kick
  }
  // The first particle took the weighted kicks 1/2, 1, 1/2 of 1 m: L in all.
  EXPECT_NEAR(kick_length(beam[0].get_particle(0).xp, first.Fx + second.Fx), length_m, 1e-9 * length_m);
}

TEST_F(Schedule, CreatedParticlesOfAnotherBunchCountAreDropped) {
  StepRecorder e(length_m);
  e.set_cfx_nsteps(1);
  RecordingEffect effect;
  effect.created = 1;
  effect.wrong_bunch_count = true;
  e.add_collective_effect(std::make_shared<RecordingEffect>(effect));
  Beam beam(bunch_of({electron(0, 0, 0, 0, 0, Pc)}, S0));
  e.track_beam(beam, false);
  EXPECT_EQ(effect.calls->size(), 2u);
  EXPECT_EQ(beam.size(), 1u);
  EXPECT_EQ(beam[0].size(), 1u);
}

TEST_F(Schedule, TheFinalApertureCheckMarksTheExitOfTheDirectionOfTracking) {
  for (bool backward : {false, true}) {
    StepRecorder e(length_m);
    e.set_aperture(0.001, 0.001, "rectangular");
    Beam beam(bunch_of({electron(0.5, 0, 0.5, 0, 0, Pc), electron(2, 0, 0, 0, 0, Pc), electron(0, 0, -1, 0, 0, Pc)}));
    e.track_beam(beam, backward);
    EXPECT_TRUE(beam[0].get_particle(0).is_valid());
    for (std::size_t i : {1u, 2u}) EXPECT_EQ(beam[0].get_particle(i).S_lost, backward ? 0 : length_m) << i;
  }
}

// Whatever ends the call inside (here a track0 that throws on a worker part)
// reaches the caller as ZLV::INPUT_ERROR, with one reason on ZLV::error(): a
// core failure's own line and nothing added, or for any other exception its
// what() or its text, printed by the schedule.
TEST_F(Schedule, AnyFailureInsideBecomesAnInputErrorWithItsReasonPrintedOnce) {
  struct Case {
    char const* what;
    std::function<void()> fail;
    std::string reason;
  };
  const Case cases[] = {
      {"core failure", [] { ZLV::fail(ZLV::INTEGRATION_ERROR, "the core's own reason"); }, "the core's own reason"},
      {"std::exception", [] { throw std::runtime_error("failed"); }, "failed"},
      {"thrown text", [] { throw std::string("a thrown text"); }, "a thrown text"},
      {"thrown C string", [] { throw "a thrown C string"; }, "a thrown C string"},
      {"out of memory", [] { throw std::bad_alloc(); }, "out of memory"},
      {"anything else", [] { throw 42; }, "an unknown exception in Element::track_beam()"},
  };
  for (Case const& c : cases) {
    class Failing : public StepRecorder {
     public:
      explicit Failing(std::function<void()> f) : StepRecorder(1), fail(std::move(f)) {}
      void track0(Particle& p, int, int, int, unsigned long) const override {
        if (p.x > 0) fail();
      }
      std::function<void()> fail;
    };
    Failing e(c.fail);
    Beam beam(bunch_of({electron(-1, 0, 0, 0, 0, Pc), electron(-1, 0, 0, 0, 0, Pc), electron(1, 0, 0, 0, 0, Pc)}));
    ZLV::error(0);
    const auto errors = ZLV::error_line_count();
    try {
      e.track_beam(beam, false);
      ADD_FAILURE() << c.what << ": must throw";
    } catch (ZLV::EXCEPTION ex) {
      EXPECT_EQ(ex, ZLV::INPUT_ERROR) << c.what;
    }
    EXPECT_EQ(ZLV::error_line_count(), errors + 1) << c.what;
    EXPECT_EQ(ZLV::last_error_line(), c.reason) << c.what;
  }
}

// An interrupt (Ctrl-C in a script) is no failure of the element: it passes
// as it is, so that the host can hand it back.
TEST_F(Schedule, AnInterruptPassesUnchanged) {
  class Interrupted : public StepRecorder {
   public:
    Interrupted() : StepRecorder(1) {}
    void track0(Particle&, int, int, int, unsigned long) const override { throw ZLV::Interrupted(); }
  };
  Interrupted e;
  Beam beam(bunch_of({electron(0, 0, 0, 0, 0, Pc)}));
  EXPECT_THROW(e.track_beam(beam, false), ZLV::Interrupted);
}

TEST_F(Schedule, WithoutAnEngineTheSpaceChargeKickIsSkippedWithAMessage) {
  const std::shared_ptr<SpaceCharge> saved = ZLV::SC_engine;
  ZLV::SC_engine.reset();
  StepRecorder e(length_m);
  e.set_sc_nsteps(2);
  Beam beam(bunch_of({electron(0, 0, 0, 0, 0, Pc)}, S0));
  ZLV::warning(0);
  testing::internal::CaptureStderr();
  e.track_beam(beam, false);
  const std::string err = testing::internal::GetCapturedStderr();
  ZLV::SC_engine = saved;
  EXPECT_NE(err.find("warning: no space-charge engine is set"), std::string::npos) << err;
  EXPECT_EQ(e.calls.size(), 2u);
  EXPECT_EQ(beam[0].get_particle(0).xp, 0);
  EXPECT_DOUBLE_EQ(beam[0].S, S0 + length_m);
}

// ------------------------------------------------------ collective effects

TEST(CollectiveEffect, PerBeamFormCallsEachBunchInOrderAndResetsTheForces) {
  RecordingEffect effect;
  effect.Fx = 5;
  effect.created = 2;
  Beam beam;
  for (double S : {1.0, 2.0, 3.0}) beam.push_back(bunch_of({electron(0, 0, 0, 0, 0, Pc)}, S));
  std::valarray<MatrixNd> F(MatrixNd(7, 7, 1.0), 5);
  const Beam made = effect.compute_force(F, beam, 10, 20, ParticleSelector());
  ASSERT_EQ(effect.calls->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*effect.calls)[i].bunch_S, 1.0 + i);
  ASSERT_EQ(F.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(F[i].rows(), 1u);
    EXPECT_EQ(F[i][0][0], 5);
  }
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[2].size(), 2u);

  const Beam none = effect.compute_force(F, Beam(), 0, 0, ParticleSelector());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(F.size(), 0u);
}

TEST(CollectiveEffect, ConvenienceFormUsesTheDefaultSelector) {
  RecordingEffect effect;
  effect.Fx = 5;
  Bunch6d b = bunch_of({electron(0, 0, 0, 0, 0, Pc), electron(0, 0, 0, 0, 0, Pc)});
  b.get_particle(1).lost_at(0.5);
  const std::pair<MatrixNd, Bunch6d> r = effect.compute_force(b, 0, 100);
  ASSERT_EQ(r.first.rows(), 2u);
  EXPECT_EQ(r.first[0][0], 5);
  EXPECT_EQ(r.first[1][0], 0);  // the lost particle takes no part
  EXPECT_EQ(r.second.size(), 0u);
}

TEST(CollectiveEffect, OneEffectAddedToTwoElementsBecomesTwoOwnedClones) {
  RecordingEffect effect;
  StepRecorder a(1), b(1);
  const auto shared = std::make_shared<RecordingEffect>(effect);
  a.add_collective_effect(shared);
  b.add_collective_effect(shared);
  EXPECT_NE(a.get_collective_effects()[0], b.get_collective_effects()[0]);
  EXPECT_EQ(a.get_collective_effects()[0]->get_owner(), &a);
  EXPECT_EQ(b.get_collective_effects()[0]->get_owner(), &b);
  EXPECT_EQ(shared->get_owner(), nullptr);
}

// A space-charge kick that stops the particles (a force against the motion:
// backward kicks run over negative lengths): they are marked where the kick
// stands in the element, measured from its entrance like the losses of track0
// (the frame Offset takes back to the line), for either direction.
TEST(ScheduleLosses, KickLossesAreMarkedInTheElementsFrame) {
  class Stopping : public SpaceCharge {
   public:
    using SpaceCharge::compute_force;
    double Fz = 0;  // MeV/m
    void compute_force(MatrixNd& F, Bunch6d const& bunch, ParticleSelector const&) override {
      F = MatrixNd(bunch.size(), 3, 0.0);
      for (std::size_t i = 0; i < bunch.size(); ++i) F[i][2] = Fz;
    }
    void compute_force(MatrixNd& F, Bunch6dT const& bunch, ParticleSelector const&) override {
      F = MatrixNd(bunch.size(), 3, 0.0);
    }
  };
  const std::shared_ptr<SpaceCharge> saved = ZLV::SC_engine;
  const auto engine = std::make_shared<Stopping>();
  ZLV::SC_engine = engine;
  struct Case {
    bool backward;
    double Fz, S_at_start, expected_mark;
  };
  for (Case c : {Case{false, -1e12, S0, 0.0}, Case{true, 1e12, S0 + length_m, length_m}}) {
    engine->Fz = c.Fz;
    Drift drift(length_m);
    drift.set_sc_nsteps(1);
    Beam beam(bunch_of({electron(0, 0, 0, 0, 0, Pc), electron(1, 0, 0, 0, 0, Pc)}, c.S_at_start));
    drift.track_beam(beam, c.backward);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_DOUBLE_EQ(beam[0].get_particle(i).S_lost, c.expected_mark);
  }
  ZLV::SC_engine = saved;
}

// A kick followed by a stretch of the element's motion runs in one pass over
// the particles: a particle the kick loses (a NaN force row) stays where the
// kick found it, marked there, while the others move on by the straight line
// x + x' L and are kicked again at the exit; on one thread and on three.
TEST(ScheduleLosses, AParticleLostByAKickIsNotMovedByTheStretchAfterIt) {
  class LosingFirst : public SpaceCharge {
   public:
    using SpaceCharge::compute_force;
    int calls = 0;
    void compute_force(MatrixNd& F, Bunch6d const& bunch, ParticleSelector const&) override {
      F = MatrixNd(bunch.size(), 3, 0.0);
      if (calls++ == 0) F[1][0] = std::nan("");  // the second particle, at the entrance
    }
    void compute_force(MatrixNd& F, Bunch6dT const& bunch, ParticleSelector const&) override {
      F = MatrixNd(bunch.size(), 3, 0.0);
    }
  };
  const std::shared_ptr<SpaceCharge> saved = ZLV::SC_engine;
  const std::size_t saved_threads = ZLV::number_of_threads;
  for (std::size_t threads : {1u, 3u}) {
    ZLV::number_of_threads = threads;
    const auto engine = std::make_shared<LosingFirst>();
    ZLV::SC_engine = engine;
    Drift drift(length_m);
    drift.set_sc_nsteps(2);  // kicks at 0, L/2 and L
    std::vector<Particle> particles;
    for (int i = 0; i < 5; ++i) particles.push_back(electron(0.1 * i, 0.5 * i, -0.2 * i, 0.3, 0, Pc));
    Beam beam(bunch_of(particles, S0));
    drift.track_beam(beam, false);
    EXPECT_EQ(engine->calls, 3);
    for (std::size_t i = 0; i < particles.size(); ++i) {
      Particle const& p = beam[0].get_particle(i);
      if (i == 1) {
        EXPECT_EQ(p.S_lost, 0.0);
        EXPECT_EQ(p.x, particles[i].x);
        EXPECT_EQ(p.y, particles[i].y);
        continue;
      }
      EXPECT_TRUE(p.is_valid());
      // x' in mrad over L in m: mm.
      EXPECT_NEAR(p.x, particles[i].x + particles[i].xp * length_m, 1e-12);
      EXPECT_NEAR(p.y, particles[i].y + particles[i].yp * length_m, 1e-12);
    }
  }
  ZLV::number_of_threads = saved_threads;
  ZLV::SC_engine = saved;
}
