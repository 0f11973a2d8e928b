// The run of a volume: losses at apertures, plane crossings, the event
// schedule and its half kicks, options, threads, collective effects and
// space charge in time.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "elements/drift.hpp"
#include "runtime/failure.hpp"
#include "space_charge/space_charge_p2p.hpp"
#include "space_charge/space_charge_pic.hpp"
#include "volume_test_support.hpp"

using namespace volume_test;

namespace {

class VolumeTracking : public zlv_test::SeededTest<2> {};

// A fan of protons from the origin along +z, slope i mrad in x for particle i.
Bunch6dT fan(int n, double P = 500) {
  std::vector<ParticleT> ps;
  for (int i = 0; i < n; ++i) {
    const double xp = 2.0 * (i + 1) / ZLV::mrad_per_rad;
    ps.push_back(particleT(zlv_test::proton, 0, 0, 0, P * xp, 0, P));
  }
  return bunchT(ps);
}

}  // namespace

// Particles on straight lines hit a circular aperture of radius a at z =
// a / slope; the loss is marked within one step at the time of flight there.
TEST_F(VolumeTracking, LossesAtElementAndVolumeAperture) {
  const double a_mm = 5, P = 500, E = std::hypot(ZLV::protonmass, P);
  for (bool volume_aperture : {false, true}) {
    for (char const* algorithm : {"analytic", "leapfrog", "rk4"}) {
      SCOPED_TRACE(std::string(algorithm) + (volume_aperture ? " (volume aperture)" : " (element aperture)"));
      Volume V;
      auto d = std::make_shared<Drift>(2.0);
      if (volume_aperture)
        V.set_aperture(a_mm / 1000);
      else
        d->set_aperture(a_mm / 1000);
      V.add(d, 0, 0, 0);
      V.odeint_algorithm = algorithm;
      V.dt_mm = 10;
      const Bunch6dT out = V.track(fan(5, P));  // slopes 2..10 mrad: lost at 2500..500 mm
      const MatrixNd lost = V.get_lost_particles();
      // Slopes 4 to 10 mrad hit the edge inside 2 m; 2 mrad (5 mm at 2.5 m) leaves through s1.
      ASSERT_EQ(lost.rows(), 4u);
      ASSERT_EQ(V.get_bunch_at_s1().size(), 1u);
      EXPECT_EQ(out.size(), 1u);  // the survivor, beyond s1: the run ends
      for (std::size_t r = 0; r < lost.rows(); ++r) {
        const double xp = lost[r][1] / lost[r][5];
        const double z_edge = a_mm / xp, t_edge = z_edge * E / (lost[r][5]);
        const double step = std::string(algorithm) == "rk4" ? 2000 : 10;  // a driver spans a chunk
        EXPECT_LE(lost[r][6], t_edge + step);
        EXPECT_GE(lost[r][6], t_edge - step);
        EXPECT_GE(std::hypot(lost[r][0], lost[r][2]), 0.0);
        EXPECT_EQ(lost[r][7], ZLV::protonmass);
      }
      // The survivor on s1: at the plane with its slope and time of flight.
      const Bunch6d at_s1 = V.get_bunch_at_s1();  // a copy: keep it while reading its particle
      Particle const& p = at_s1.get_particle(0);
      EXPECT_NEAR(p.xp, 2.0, 1e-9);
      EXPECT_NEAR(p.x, 4.0, 1e-6);
      EXPECT_NEAR(p.t, 2000 * E / P, 2000 * 1e-4);
      EXPECT_DOUBLE_EQ(V.get_bunch_at_s1().get_S(), 2.0);
    }
  }
}

// sc_dt_mm = 10 and dt_mm = 3: dt = 3, n_sc = 4, k = 4; the opening kick
// spans 6 mm/c, the later ones 12, the last 6.  A constant force over a run
// of 60 mm/c thus gives exactly 60 mm/c of kicks.  Table rows come after
// every chunk of tt_dt; tt_nsteps adds the initial row.
TEST_F(VolumeTracking, EventScheduleAndHalfKicks) {
  const double Fx = 1.5;  // MeV/m
  auto engine = std::make_shared<ConstantForceEngine>(Fx);
  EngineGuard guard(engine);
  for (int tt_nsteps : {0, 1}) {
    engine->calls = 0;
    Volume V;
    V.add(std::make_shared<Drift>(1.0), 0, 0, 0);
    V.set_s0(-10.0);
    V.set_s1(10.0);
    V.set_tt_nsteps(tt_nsteps);
    V.dt_mm = 3;
    V.sc_dt_mm = 10;
    V.tt_dt_mm = 12;
    V.t_max_mm = 60;
    V.odeint_algorithm = "analytic";
    const Bunch6dT out = V.track(bunchT({particleT(zlv_test::proton, 0, 0, 0, 0, 0, 0)}));
    EXPECT_EQ(engine->calls, 6);
    EXPECT_NEAR(out.get_particle(0).Px, Fx * 60 / 1000, 1e-15);
    EXPECT_DOUBLE_EQ(out.t, 60);
    const std::vector<MatrixNd> table = V.get_transport_table("%mean_X");
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].rows(), std::size_t(5 + tt_nsteps));
  }
  // tt_select: only the particles inside the volume are described.
  Volume V;
  V.set_s0(0.0);
  V.set_s1(1.0);
  V.tt_dt_mm = 100;
  V.t_max_mm = 200;
  V.tt_select = "all_in_volume";
  V.track(bunchT({particleT(zlv_test::proton, 1, 0, 500, 0, 0, 0), particleT(zlv_test::proton, 3, 0, 1500, 0, 0, 0)}));
  const MatrixNd rows = V.get_transport_table("%mean_X")[0];
  ASSERT_EQ(rows.rows(), 2u);
  EXPECT_DOUBLE_EQ(rows[0][0], 1.0);
  V.tt_select = "Active";  // not a value: all alive particles
  V.track(bunchT({particleT(zlv_test::proton, 1, 0, 500, 0, 0, 0), particleT(zlv_test::proton, 3, 0, 1500, 0, 0, 0)}));
  EXPECT_DOUBLE_EQ(V.get_transport_table("%mean_X")[0][0][0], 2.0);
}

TEST_F(VolumeTracking, EmissionWindowsAndStepChoice) {
  // A particle emitted inside a chunk is integrated from its t0 only; one
  // absorbed inside a chunk keeps its state at t1.
  Volume V;
  V.set_s0(-1.0);
  V.set_s1(1.0);
  V.dt_mm = 10;
  V.t_max_mm = 100;
  V.odeint_algorithm = "rk4";
  ParticleT late = particleT(zlv_test::proton, 0, 0, 0, 0, 0, 100), early = late;
  late.t0 = 35;
  early.t1 = 45;
  const Bunch6dT out = V.track(bunchT({late, early}));
  const double v = 100 / std::hypot(ZLV::protonmass, 100.0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out.get_particle(0).Z, v * 65, 1e-9);
  EXPECT_NEAR(out.get_particle(1).Z, v * 45, 1e-9);

  // dt_mm = 0 does not track and leaves the results empty.
  const Bunch6dT in = bunchT({late});
  V.dt_mm = 0;
  const Bunch6dT same = V.track(in);
  EXPECT_EQ(same.get_particle(0).Z, in.get_particle(0).Z);
  EXPECT_TRUE(V.get_beam_at_s1().empty());

  // A beam without bunches comes back unchanged; one-bunch results are empty.
  V.dt_mm = 10;
  EXPECT_TRUE(V.track(BeamT()).empty());
  EXPECT_EQ(V.get_bunch_at_s0().size(), 0u);
  EXPECT_TRUE(V.track(Beam()).empty());
}

TEST_F(VolumeTracking, OptionsAndDirectionAreRestoredOnEveryPath) {
  Volume V;
  V.add(std::make_shared<Drift>(1.0), 0, 0, 0);
  auto effect = std::make_shared<RecordingEffectT>();
  effect->wrong_shape = 1;
  V.add_collective_effect(effect);
  V.dt_mm = -2;
  V.btrack(bunchT({particleT(zlv_test::proton, 0, 0, 500, 0, 0, -100)}));
  EXPECT_DOUBLE_EQ(V.dt_mm, 2);

  TrackingOptions o;
  o.cfx_dt_mm = 5;
  o.verbosity = 0;
  o.wp_basename = "other";
  V.verbosity = 0;
  V.wp_basename = "mine";
  // The effect's force matrix has the wrong shape: refused, and the options come back.
  EXPECT_THROW(V.track(bunchT({particleT(zlv_test::proton, 0, 0, 0, 0, 0, 100)}), o), ZLV::EXCEPTION);
  EXPECT_EQ(V.wp_basename, "mine");
  EXPECT_DOUBLE_EQ(V.cfx_dt_mm, 0);
  EXPECT_FALSE(V.is_tracking());
  EXPECT_THROW(V.btrack(bunchT({particleT(zlv_test::proton, 0, 0, 0, 0, 0, 100)}), o), ZLV::EXCEPTION);
  EXPECT_DOUBLE_EQ(V.dt_mm, 2);
  EXPECT_EQ(V.wp_basename, "mine");
}

// backtrack_at_entrance: the farthest active particle comes to lie on s0,
// the others behind it, and the bunch time goes back by the same interval.
TEST_F(VolumeTracking, BacktrackAtEntrance) {
  Volume V;
  V.set_s0(0.0);
  V.set_s1(1.0);
  V.backtrack_at_entrance = true;
  V.t_max_mm = -1e9;  // already behind the clock: the beam as the back-tracking left it
  const double P = 100, v = P / std::hypot(ZLV::protonmass, P);
  const Bunch6dT in = bunchT({particleT(zlv_test::proton, 0, 0, 300, 0, 0, P),
                              particleT(zlv_test::proton, 0, 0, 100, 0, 0, P),
                              particleT(zlv_test::proton, 0, 0, 50, 0, 0, 0)},  // at rest: takes no part
                             0.0);
  const Bunch6dT out = V.track(in);
  EXPECT_NEAR(out.get_particle(0).Z, 0, 1e-12);
  EXPECT_NEAR(out.get_particle(1).Z, -200, 1e-12);
  EXPECT_DOUBLE_EQ(out.get_particle(2).Z, 50);
  EXPECT_NEAR(out.t, -300 / v, 1e-9);
}

// Collective effects: forces of every effect of an element are summed along
// the element's axes, every effect's handed-back particles are kept (in
// volume coordinates), and only the particles inside the element are offered.
TEST_F(VolumeTracking, CollectiveEffectsOfPlacedElements) {
  Volume V;
  auto d = std::make_shared<Drift>(1.0);
  auto e1 = std::make_shared<RecordingEffectT>(), e2 = std::make_shared<RecordingEffectT>();
  e1->Fx = 1;
  e2->Fx = 2;
  e1->created = 1;
  e2->created = 2;
  e2->marker_mm = 7;
  d->add_collective_effect(e1);
  d->add_collective_effect(e2);
  V.add(d, 0, 0, 0, 0, 0, ZLV::pi / 2);  // yawed: local x is volume -z
  const BeamT beam(bunchT({particleT(zlv_test::proton, 500, 0, 0, 0, 0, 0),    // inside (local z = 500)
                           particleT(zlv_test::proton, -500, 0, 0, 0, 0, 0)}));  // outside
  std::valarray<MatrixNd> forces;
  const auto result = V.accumulate_forces_from_collective_effects(forces, beam, 4.0, ParticleSelector());
  ASSERT_EQ(result.first.size(), 1u);
  EXPECT_TRUE(result.first[0]);
  ASSERT_EQ(forces[0].rows(), 2u);
  EXPECT_NEAR(forces[0][0][2], -3, 1e-15);
  EXPECT_NEAR(forces[0][0][0], 0, 1e-15);
  EXPECT_EQ(forces[0][1][2], 0);
  ASSERT_EQ(result.second[0].size(), 3u);
  EXPECT_NEAR(result.second[0].get_particle(2).Z, -7, 1e-12);
  auto const& calls = *std::static_pointer_cast<RecordingEffectT>(
                           V.get_element_placements()[0].element->get_collective_effects()[1])
                           ->calls;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].offered, 1u);
  EXPECT_DOUBLE_EQ(calls[0].dt_mm, 4.0);
}

// Two equal charges repelling each other (pairwise engine) convert their
// Coulomb energy into kinetic energy: E_kin + U stays constant.
TEST_F(VolumeTracking, TwoParticleCoulombEnergyIsConserved) {
  EngineGuard guard(std::make_shared<SpaceCharge_P2P>());
  Volume V;
  V.set_s0(-1.0);
  V.set_s1(1.0);
  V.dt_mm = 0.05;
  V.sc_dt_mm = 0.05;
  V.t_max_mm = 400;
  V.odeint_algorithm = "rk4";
  const double N = 1e7, d0 = 1.0;  // real electrons per macro-particle, start distance (mm)
  ParticleT a = particleT(zlv_test::electron_species, -d0 / 2, 0, 0, 0, 0, 0), b = a;
  a.N = b.N = N;
  b.X = d0 / 2;
  const Bunch6dT out = V.track(bunchT({a, b}));
  ASSERT_EQ(out.size(), 2u);
  // U = (N e)^2 / (4 pi eps0 d): with r_e m_e c^2 = e^2/(4 pi eps0) in MeV mm.
  const double re_me_mm = 2.8179403262e-12 * ZLV::electronmass;  // MeV mm
  auto U = [&](double d) { return N * N * re_me_mm / d; };
  const double d1 = out.get_particle(1).X - out.get_particle(0).X;
  double kinetic = 0;
  for (std::size_t i = 0; i < 2; ++i) kinetic += N * out.get_particle(i).get_kinetic_energy();
  EXPECT_GT(d1, 2 * d0);
  EXPECT_NEAR(kinetic + U(d1), U(d0), 0.01 * U(d0));
}

// Phase space, lost list and s1 bunches do not depend on the thread count,
// with the particle-in-cell engine on.
TEST_F(VolumeTracking, IdenticalOnAnyThreadCount) {
  EngineGuard guard(std::make_shared<SpaceCharge_PIC_FreeSpace>(8, 8, 8));
  auto run = [](std::size_t threads) {
    zlv_test::ThreadCount count(threads);
    zlv_test::seed_rng(7);
    Volume V;
    auto d = std::make_shared<Drift>(0.5);
    d->set_aperture(0.002);
    V.add(d, 0, 0, 0);
    V.add(constant_field(0.5, {0, 0, 0}, {2e-5, 1e-5, 0}), 0, 0, 0);
    V.sc_dt_mm = 50;
    V.dt_mm = 10;
    V.odeint_algorithm = "rk4";
    std::vector<ParticleT> ps;
    for (int i = 0; i < 200; ++i) {
      const double u = std::sin(1.7 * i), w = std::cos(2.3 * i);
      ParticleT p = particleT(zlv_test::electron_species, u, w, 0.1 * u * w, 0.01 * u, 0.01 * w, 5);
      p.N = 1e6;
      ps.push_back(p);
    }
    const Bunch6dT out = V.track(bunchT(ps));
    return std::make_tuple(out.get_phase_space("%X %Px %Y %Py %Z %Pz"), V.get_lost_particles(),
                           V.get_bunch_at_s1().get_phase_space("%x %xp %y %yp %t %Pc"));
  };
  const auto one = run(1);
  for (std::size_t threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    const auto other = run(threads);
    auto same = [](MatrixNd const& a, MatrixNd const& b) {
      ASSERT_EQ(a.rows(), b.rows());
      ASSERT_EQ(a.columns(), b.columns());
      for (std::size_t i = 0; i < a.rows(); ++i)
        for (std::size_t j = 0; j < a.columns(); ++j) ASSERT_EQ(a[i][j], b[i][j]);
    };
    same(std::get<0>(one), std::get<0>(other));
    same(std::get<1>(one), std::get<1>(other));
    same(std::get<2>(one), std::get<2>(other));
  }
  EXPECT_GT(std::get<1>(one).rows(), 0u);
  EXPECT_GT(std::get<2>(one).rows(), 0u) << std::get<0>(one).rows() << " left in the beam, " << std::get<1>(one).rows() << " lost";
}
