#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "beam/beam.hpp"
#include "beam/beam_t.hpp"
#include "numerics/frame.hpp"
#include "numerics/rotation.hpp"
#include "runtime/settings.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"

namespace {

const double m_p = 938.272;

struct Record {
  double x, xp, y, yp, t, Pc;
  bool alive;
};

// An s-based bunch of protons at S_m with one record per row of the table.
Bunch6d s_bunch(std::vector<Record> const& rows, double S_m = 0) {
  return zlv_test::bunch_of(rows.size(), [&](std::size_t i, Particle& p) {
    p.mass = m_p;
    p.Q = 1;
    p.N = 1;
    p.x = rows[i].x;
    p.xp = rows[i].xp;
    p.y = rows[i].y;
    p.yp = rows[i].yp;
    p.t = rows[i].t;
    p.Pc = rows[i].Pc;
    p.set_id(static_cast<int>(i));
    if (!rows[i].alive) p.lost_at(0.5);
  }, S_m);
}

// Plain means over the alive records, computed here by hand.
double alive_mean_t(Bunch6d const& b) {
  double s = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b.get_particle(i).is_valid()) s += b.get_particle(i).t, ++n;
  return n ? s / static_cast<double>(n) : 0;
}
double alive_mean_Z(Bunch6dT const& b) {
  double s = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b.get_particle(i).is_valid()) s += b.get_particle(i).Z, ++n;
  return n ? s / static_cast<double>(n) : 0;
}

// Three alive records and one lost one far away in t, so that a lost record
// entering the mean would show.
const std::vector<Record> train_rows = {
    {1, 0.5, -1, 0, 3, 200, true}, {-2, 0, 0.5, 1, 7, 210, true}, {0, -1, 0, 0, 14, 190, true},
    {4, 0, 4, 0, 1000, 200, false}};

// Two parts: the spacing shift runs in parts.
class BeamTest : public zlv_test::SeededTest<2> {};

TEST_F(BeamTest, RepeatedBunchIsSpacedInTimeAndLostRecordsKeepTheirTime) {
  const Bunch6d b = s_bunch(train_rows);
  const double m = alive_mean_t(b);  // (3 + 7 + 14)/3 = 8
  ASSERT_DOUBLE_EQ(m, 8);
  const Beam beam(3, b, 10);
  ASSERT_EQ(beam.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(alive_mean_t(beam[k]), m + 10.0 * static_cast<double>(k), 1e-12) << "bunch " << k;
    ASSERT_EQ(beam[k].size(), b.size());
    // A rigid shift: every alive record moves by the same 10 k, the lost one not at all,
    // and nothing but t changes.
    for (std::size_t i = 0; i < b.size(); ++i) {
      Particle const& p = beam[k].get_particle(i);
      Particle const& q = b.get_particle(i);
      const double expected = q.is_valid() ? q.t + 10.0 * static_cast<double>(k) : q.t;
      EXPECT_NEAR(p.t, expected, 1e-12);
      EXPECT_EQ(p.x, q.x);
      EXPECT_EQ(p.xp, q.xp);
      EXPECT_EQ(p.Pc, q.Pc);
      EXPECT_EQ(p.get_id(), q.get_id());
    }
  }
  // The caller's bunch is a value and stays as it was.
  EXPECT_EQ(b.get_particle(2).t, 14);
  EXPECT_TRUE(Beam(0, b, 10).empty());
}

TEST_F(BeamTest, TrainKeepsOrderAndCountsAcrossTheAppendForms) {
  const Bunch6d a = s_bunch({{0, 0, 0, 0, 1, 100, true}});
  const Bunch6d b = s_bunch({{0, 0, 0, 0, 50, 100, true}, {0, 0, 0, 0, 52, 100, true}});
  const Bunch6d c = s_bunch({{0, 0, 0, 0, -9, 100, true}, {0, 0, 0, 0, 0, 100, false}, {0, 0, 0, 0, -7, 100, true}});

  Beam beam;
  beam.append(b, 123.0);  // empty beam: stored unshifted, whatever the spacing
  EXPECT_EQ(beam[0].get_particle(0).t, 50);
  beam.append(a);           // unshifted copy
  beam.append(2, c, -4.0);  // continues from the last bunch (a, mean t 1)
  beam.append(c, 0.5);

  const std::vector<std::size_t> sizes = {2, 1, 3, 3, 3};
  const std::vector<double> means = {51, 1, -3, -7, -6.5};
  ASSERT_EQ(beam.size(), sizes.size());
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    EXPECT_EQ(beam[k].size(), sizes[k]) << "bunch " << k;
    EXPECT_NEAR(alive_mean_t(beam[k]), means[k], 1e-12) << "bunch " << k;
  }
  // The lost record of c kept its t in every copy.
  for (std::size_t k = 2; k < 5; ++k) EXPECT_EQ(beam[k].get_particle(1).t, 0);

  // A last bunch without alive records counts as centred at 0.
  Beam dead(s_bunch({{0, 0, 0, 0, 40, 100, false}}));
  dead.append(a, 6.0);
  EXPECT_NEAR(dead[1].get_particle(0).t, 6, 1e-12);
}

TEST_F(BeamTest, ConvertedBeamSitsAtThousandTimesEachBunchPosition) {
  // Two bunches with different centroids in t and x: the conversion places
  // each at its own plane and applies no spacing shift.
  Beam beam(s_bunch({{1, 2, 3, 0, 5, 300, true}, {-1, 0, 0, 0, 9, 300, true}}, 0.0));
  beam.append(s_bunch({{7, 0, 0, 0, 40, 300, true}, {2, 0, 1, 0, 0, 300, false}}, 1.0));
  const BeamT bt(beam);
  ASSERT_EQ(bt.size(), 2u);
  const double planes[] = {0, 1000};
  for (std::size_t k = 0; k < 2; ++k) {
    ASSERT_EQ(bt[k].size(), beam[k].size());
    for (std::size_t i = 0; i < bt[k].size(); ++i) {
      ParticleT const& p = bt[k].get_particle(i);
      Particle const& q = beam[k].get_particle(i);
      EXPECT_EQ(p.Z, planes[k]);
      EXPECT_EQ(p.X, q.x);
      EXPECT_EQ(p.t0, q.t);  // emission at the particle's own time
    }
  }
  EXPECT_EQ(bt[0].t, 5);  // earliest alive t
  EXPECT_EQ(bt[1].t, 40);
}

TEST_F(BeamTest, ConvertedIntoAFrameEveryBunchStaysOnTheFramePlane) {
  Beam beam(s_bunch({{1, 2, 3, 0, 5, 300, true}, {-1, 0, 0, 0, 9, 300, true}}));
  beam.append(s_bunch({{40, 0, -25, 0, 60, 300, true}, {35, 1, -20, 0, 61, 300, true}}));
  beam.append(s_bunch({{-30, 0, 10, 0, 120, 300, true}}));

  // Identity frame at the origin: every bunch in the plane Z = 0.
  const BeamT flat(beam, Frame());
  ASSERT_EQ(flat.size(), 3u);
  for (Bunch6dT const& b : flat)
    for (std::size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b.get_particle(i).Z, 0);

  // A tilted and displaced entrance: the centroids of the three bunches lie
  // at different global Z, yet each particle must start on the frame's
  // plane z = 0, with the bunch spacing carried by its emission time.
  const Frame frame(10, -5, 200, 0.1, 0.3, -0.2);
  const BeamT tilted(beam, frame);
  ASSERT_EQ(tilted.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const Bunch6dT alone(beam[k], frame);
    for (std::size_t i = 0; i < tilted[k].size(); ++i) {
      ParticleT const& p = tilted[k].get_particle(i);
      const StaticVector<3> local = frame.to_local(StaticVector<3>(p.X, p.Y, p.Z));
      EXPECT_NEAR(local[2], 0, 1e-12) << "bunch " << k << " particle " << i;
      EXPECT_NEAR(local[0], beam[k].get_particle(i).x, 1e-12);
      EXPECT_EQ(p.Z, alone.get_particle(i).Z);
      EXPECT_EQ(p.t0, beam[k].get_particle(i).t);
    }
  }
  EXPECT_NE(alive_mean_Z(tilted[0]), alive_mean_Z(tilted[1]));  // the case that matters
}

TEST_F(BeamTest, DistanceSpacingShiftsOnlyZOfAliveRecords) {
  Bunch6dT b(3);
  const double Z[] = {2, 6, 50};
  for (std::size_t i = 0; i < 3; ++i) {
    ParticleT& p = b.get_particle(i);
    p.mass = m_p;
    p.Pz = 100;
    p.Z = Z[i];
    p.t0 = 1.5 * static_cast<double>(i);
    p.t1 = 99;
  }
  b.get_particle(2).lost_at(3.0);
  b.t = 17;

  BeamT beam(b);
  beam.append(b, -5.0);
  beam.append(1, b, 20.0);
  ASSERT_EQ(beam.size(), 3u);
  const double means[] = {4, -1, 19};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(alive_mean_Z(beam[k]), means[k], 1e-12) << "bunch " << k;
    EXPECT_EQ(beam[k].t, 17);
    EXPECT_EQ(beam[k].get_particle(2).Z, 50);  // lost: not moved
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(beam[k].get_particle(i).t0, 1.5 * static_cast<double>(i));
      EXPECT_EQ(beam[k].get_particle(i).t1, 99);
      EXPECT_EQ(beam[k].get_particle(i).Pz, 100);
    }
  }
  const BeamT train(4, b, 30.0);
  ASSERT_EQ(train.size(), 4u);
  EXPECT_NEAR(alive_mean_Z(train[3]), 94, 1e-12);
  EXPECT_TRUE(BeamT(0, b, 30.0).empty());
}

}  // namespace
