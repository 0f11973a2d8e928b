// Screens and monitors in a field-free volume against straight lines: the
// crossing point x + z x'/1000 and time z / beta_z, the extent and time
// window, two bunches, crossings after losses shifted the indices, monitor
// means, the copies kept by the Screens, the table from the screens, and the
// autophase mode setting an unset t0 once on 8 threads.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "diagnostics/bpm.hpp"
#include "elements/drift.hpp"
#include "rf/rf_field.hpp"
#include "diagnostics/screen.hpp"
#include "runtime/constants.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"
#include "volume/volume.hpp"

namespace {

class VolumeScreensTest : public zlv_test::SeededTest<3> {};

constexpr double Pc = 100.0;  // MeV/c, protons

double beta() { return Pc / std::hypot(Pc, ZLV::protonmass); }

// Straight line from s0 at z_s0 (mm): position and time on the plane z (mm).
struct Line {
  double x, xp, y, yp, t;
  double x_at(double dz) const { return x + dz * xp / ZLV::mrad_per_rad; }
  double y_at(double dz) const { return y + dz * yp / ZLV::mrad_per_rad; }
  double t_at(double dz) const {
    const double n = std::sqrt(1 + std::pow(xp / ZLV::mrad_per_rad, 2) + std::pow(yp / ZLV::mrad_per_rad, 2));
    return t + dz * n / beta();
  }
};

Bunch6d bunch_of(std::vector<Line> const& lines) {
  std::vector<Particle> ps;
  for (Line const& l : lines) ps.push_back(zlv_test::particle(zlv_test::proton, l.x, l.xp, l.y, l.yp, l.t, Pc));
  return zlv_test::bunch_of(ps);
}

}  // namespace

TEST_F(VolumeScreensTest, StraightLinesAtScreensAndMonitors) {
  Volume V;
  // s0 at z = 100 mm; a drift with a 25 mm aperture (a particle at 30 mm is
  // lost in it before the screens), screens at 300 and 500 mm, a monitor at 600.
  auto stop = std::make_shared<Drift>(0.02);
  stop->set_aperture(25e-3, 25e-3, "rectangular");
  V.add_ref(stop, 0, 0, 0.15);
  auto wide = std::make_shared<Screen>();
  wide->set_width(0.010);  // half width 5 mm
  V.add_ref(wide, 0, 0, 0.3);
  auto timed = std::make_shared<Screen>();
  timed->set_t0(400.0 / beta());
  timed->set_time_window(20.0);  // +-10 mm/c
  V.add_ref(timed, 0, 0, 0.5);
  auto bpm = std::make_shared<Bpm>(0.0);
  V.add_ref(bpm, 0, 0, 0.6);
  V.set_s0(0.1);
  V.set_s1(1.0);
  V.dt_mm = 20;
  V.odeint_epsabs = 1e-9;

  const std::vector<Line> first{{30, 0, 0, 0, 0},   // lost at the aperture, before any screen
                                {1, 2, -1, 1, 0},   // everywhere
                                {7, 0, 0, 0, 0},    // outside the first screen's half width
                                {0, 0, 2, 0, 50}};  // late: outside the time window
  const std::vector<Line> second{{-2, -1, 0, 0, 5}};
  Beam two(bunch_of(first));
  two.push_back(bunch_of(second));
  V.track(two);

  const std::vector<Beam> at = V.get_beam_at_screens();
  ASSERT_EQ(at.size(), 2u);
  for (Beam const& b : at) ASSERT_EQ(b.size(), 2u);  // one per bunch
  // First screen, 200 mm beyond s0: particles 1 and 3 of the first bunch.
  Bunch6d const& s = at[0][0];
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NEAR(s.get_S(), 0.2, 1e-12);  // along the line from s0
  // The loss moved the last record into its place: records are in the order
  // of the indices when they crossed.
  const Line& l = first[1];
  Particle const& p = s.get_particle(1);
  EXPECT_NEAR(p.x, l.x_at(200), 1e-6);
  EXPECT_NEAR(p.y, l.y_at(200), 1e-6);
  EXPECT_NEAR(p.xp, l.xp, 1e-9);
  EXPECT_NEAR(p.t, l.t_at(200), 1e-6);
  EXPECT_NEAR(s.get_particle(0).y, 2.0, 1e-9);
  EXPECT_EQ(at[0][1].size(), 1u);
  // Second screen, t0 = 400/beta +- 10: all but the late particle.
  EXPECT_EQ(at[1][0].size(), 2u);
  EXPECT_NEAR(at[1][0].get_S(), 0.4, 1e-12);
  // The Screens keep copies of their records.
  ASSERT_EQ(wide->get_beam().size(), 2u);
  EXPECT_EQ(wide->get_bunch().size(), 2u);
  EXPECT_EQ(wide->get_bunch().get_particle(1).x, p.x);
  // The monitor: the means of the first bunch's three particles crossing it.
  double mx = 0, my = 0, mt = 0;
  for (int i = 1; i < 4; ++i) {
    mx += first[std::size_t(i)].x_at(500) / 3;
    my += first[std::size_t(i)].y_at(500) / 3;
    mt += first[std::size_t(i)].t_at(500) / 3;
  }
  const StaticVector<3> r = bpm->get_reading();
  EXPECT_NEAR(r[0], mx, 1e-6);
  EXPECT_NEAR(r[1], my, 1e-6);
  EXPECT_NEAR(r[2], mt, 1e-6);
  // The table from the screens: one row per Screen at its S.
  const std::vector<MatrixNd> T = V.get_transport_table_from_screens("%S %mean_x");
  ASSERT_EQ(T.size(), 2u);
  ASSERT_EQ(T[0].rows(), 2u);
  EXPECT_NEAR(T[0][0][0], 0.2, 1e-12);
  EXPECT_NEAR(T[0][1][0], 0.4, 1e-12);
  // The placements are back, Screens included, and the lost particle listed.
  EXPECT_EQ(V.size(), 3u);
  EXPECT_EQ(V.get_lost_particle_list().size(), 1u);
}

TEST_F(VolumeScreensTest, AnUnsetScreenT0IsSetOnceInAutophaseModeOnEightThreads) {
  zlv_test::ThreadCount threads(8);
  Volume V;
  auto screen = std::make_shared<Screen>();
  V.add_ref(screen, 0, 0, 0.3);
  V.set_s1(1.0);
  V.dt_mm = 50;
  // 64 identical particles: every crossing gives the same time.
  std::vector<Line> lines(64, Line{0.5, 0, 0, 0, 0});
  const BeamT beam(Beam(bunch_of(lines)), V.get_s0(), false);
  V.track_beamt(beam, true);
  ASSERT_TRUE(screen->t0_is_set());
  EXPECT_NEAR(screen->get_t0(), lines[0].t_at(300), 1e-6);
  ASSERT_EQ(V.get_beam_at_screens().size(), 1u);
  EXPECT_EQ(V.get_beam_at_screens()[0][0].size(), 0u);  // nothing recorded in this mode
  EXPECT_EQ(V.get_bunch_at_s1().size(), 64u);            // the planes still record
  // A set t0 stays.
  screen->set_t0(1.0);
  V.track_beamt(beam, true);
  EXPECT_EQ(screen->get_t0(), 1.0);
}

TEST_F(VolumeScreensTest, ScreenSIsTheLocalZOfItsOriginInAShiftedTurnedS0) {
  // s0 at (20 mm, 0, 100 mm), turned by yaw th about y: its axis is
  // (sin th, 0, cos th).  A Screen at (0, 0, 300 mm) lies at the local z
  // -20 sin th + 200 cos th of s0; a raw global Z would give 300 (or 200).
  const double th = 0.2;
  Volume V;
  auto screen = std::make_shared<Screen>();
  V.add_ref(screen, 0, 0, 0.3);
  V.set_s0(0.02, 0, 0.1, 0, 0, th);
  V.set_s1(1.0);
  V.dt_mm = 20;
  Beam beam(bunch_of({{0, 0, 0, 0, 0}, {1, 0, -1, 0, 0}}));
  V.track(beam);
  const std::vector<Beam> at = V.get_beam_at_screens();
  ASSERT_EQ(at.size(), 1u);
  ASSERT_EQ(at[0].size(), 1u);
  EXPECT_EQ(at[0][0].size(), 2u);
  const double z_mm = -20 * std::sin(th) + 200 * std::cos(th);
  EXPECT_NEAR(at[0][0].get_S(), z_mm / ZLV::mm_per_m, 1e-12);
}

TEST_F(VolumeScreensTest, ASynchronizedScreenTimesItsWindowFromTheRfElement) {
  // The Screen follows the t0 of an RF element of the volume: its window
  // +-10 mm/c sits around that t0, and moves when the RF t0 moves.
  Volume V;
  auto rf = std::make_shared<RF_Field>(0.05, 1e9);  // no field of its own
  V.add_ref(rf, 0, 0, 0.1);
  auto screen = std::make_shared<Screen>();
  screen->set_t0(-1e6);  // released by the synchronization
  screen->set_time_window(20.0);
  screen->synchronize_with(rf);
  V.add_ref(screen, 0, 0, 0.4);
  V.set_s1(1.0);
  V.dt_mm = 20;
  const std::vector<Line> lines{{1, 0, 0, 0, 0}, {2, 0, 0, 0, 50}};  // on time, 50 mm/c late
  const Beam beam(bunch_of(lines));
  struct Case {
    double rf_t0, x_recorded;
  };
  for (Case c : {Case{lines[0].t_at(400), 1.0}, Case{lines[1].t_at(400), 2.0}}) {
    rf->set_t0(c.rf_t0);
    Beam b = beam;
    V.track(b);
    ASSERT_TRUE(screen->t0_is_synchronized());
    const Bunch6d s = V.get_beam_at_screens().at(0).at(0);
    ASSERT_EQ(s.size(), 1u) << c.rf_t0;
    EXPECT_NEAR(s.get_particle(0).x, c.x_recorded, 1e-9);
  }
}

TEST_F(VolumeScreensTest, TwoBunchesCrossingAScreenAreBothRecordedInOrder) {
  // Different straight lines per bunch, S and t0 offsets: each recorded bunch
  // holds its own bunch's particles, in the beam's order.
  Volume V;
  auto screen = std::make_shared<Screen>();
  V.add_ref(screen, 0, 0, 0.25);
  V.set_s1(0.5);
  V.dt_mm = 20;
  const std::vector<std::vector<Line>> lines{{{1, 2, 0, 0, 0}, {-1, 0, 3, -1, 0}}, {{4, -3, 1, 1, 30}}};
  Beam beam(bunch_of(lines[0]));
  beam.push_back(bunch_of(lines[1]));
  V.track(beam);
  for (Beam const& b : {V.get_beam_at_screens().at(0), screen->get_beam()}) {
    ASSERT_EQ(b.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      ASSERT_EQ(b[k].size(), lines[k].size()) << k;
      EXPECT_NEAR(b[k].get_S(), 0.25, 1e-12);
      for (std::size_t i = 0; i < lines[k].size(); ++i) {
        Particle const& p = b[k].get_particle(i);
        EXPECT_NEAR(p.x, lines[k][i].x_at(250), 1e-6) << k << i;
        EXPECT_NEAR(p.y, lines[k][i].y_at(250), 1e-6) << k << i;
        EXPECT_NEAR(p.t, lines[k][i].t_at(250), 1e-6) << k << i;
      }
    }
  }
}
