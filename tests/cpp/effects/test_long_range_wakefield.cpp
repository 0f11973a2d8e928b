// The long-range wake of resonant dipole modes: mode sums against the damped
// resonator written here, the rows along the structure, a single bunch, the
// kicks between the bunches of a train, and the refused set-ups.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <valarray>

#include "effects/long_range_wakefield.hpp"
#include "elements/drift.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"

namespace {

class LongRangeWakefieldTest : public zlv_test::SeededTest<3> {};

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A damped resonator of frequency f (GHz) and quality factor Q at s < 0 (m):
// W sin(omega tau) exp(-omega tau/(2 Q)), tau = -s/c the delay.
double resonator(double W, double f_GHz, double Q, double s) {
  const double omega = 2 * ZLV::pi * f_GHz * 1e9, tau = -s / ZLV::clight;
  return -W * std::sin(omega * tau) * std::exp(-omega * tau / (2 * Q));
}

TEST_F(LongRangeWakefieldTest, ModeSumsAreDampedResonators) {
  const LongRangeWakefield one(MatrixNd{{2.5}}, MatrixNd{{15.0}}, MatrixNd{{80.0}});
  for (double s : {-1e-3, -0.0137, -0.5, -3.0}) {
    const double W = resonator(2.5, 15.0, 80.0, s);
    EXPECT_NEAR(one.w_x(s), W, 1e-10 * 2.5) << s;
    EXPECT_NEAR(one.w_y(s), W, 1e-10 * 2.5) << s;
    EXPECT_NEAR(one.w_transv(s), W, 1e-10 * 2.5) << s;
  }
  for (double s : {0.0, 1e-3, 1.0}) {
    EXPECT_EQ(one.w_x(s), 0.0);
    EXPECT_EQ(one.w_transv(s), 0.0);
  }
  // Modes that take no part: NaN A, f1 or Q, Q = 0, infinite frequency.
  const double inf = std::numeric_limits<double>::infinity();
  const LongRangeWakefield broken(MatrixNd{{2.5, NaN, 1, 1, 1, 1}}, MatrixNd{{15, 10, NaN, 10, 10, inf}},
                                  MatrixNd{{80, 10, 10, NaN, 0, 10}});
  for (double s : {-1e-3, -0.3}) {
    EXPECT_NEAR(broken.w_transv(s), resonator(2.5, 15, 80, s), 1e-10 * 2.5);
    EXPECT_NEAR(broken.w_x(s), resonator(2.5, 15, 80, s), 1e-10 * 2.5);
  }
  // Polarisation: cos in x, sin in y; 0 degrees leaves y exactly 0.
  const LongRangeWakefield pol(MatrixNd{{1.0, 2.0}}, MatrixNd{{10.0, 13.0}}, MatrixNd{{50.0, 70.0}},
                               MatrixNd{{0.0, 30.0}});
  const double s = -0.021;
  const double r1 = resonator(1, 10, 50, s), r2 = resonator(2, 13, 70, s);
  EXPECT_NEAR(pol.w_x(s), r1 + r2 * std::cos(ZLV::pi / 6), 1e-10);
  EXPECT_NEAR(pol.w_y(s), r2 * 0.5, 1e-10);
  EXPECT_NEAR(pol.w_transv(s), r1 + r2, 1e-10);  // no polarisation in the structure average
  const LongRangeWakefield flat(MatrixNd{{1.0}}, MatrixNd{{10.0}}, MatrixNd{{50.0}}, MatrixNd{{0.0}});
  EXPECT_EQ(flat.w_y(s), 0.0);
}

TEST_F(LongRangeWakefieldTest, StructureAverageAndRows) {
  const MatrixNd A{{1.0}, {3.0}, {5.0}}, f{{10.0}, {10.0}, {10.0}}, Q{{40.0}, {40.0}, {40.0}};
  const double s = -0.013, r = resonator(1, 10, 40, s);
  EXPECT_NEAR(LongRangeWakefield(A, f, Q).w_transv(s), 3 * r, 1e-10);
  // Two rows of the same modes average to one.
  EXPECT_NEAR(LongRangeWakefield(MatrixNd{{1.0}, {1.0}}, MatrixNd{{10.0}, {10.0}}, MatrixNd{{40.0}, {40.0}}).w_transv(s),
              LongRangeWakefield(MatrixNd{{1.0}}, MatrixNd{{10.0}}, MatrixNd{{40.0}}).w_transv(s), 1e-15);
  // Without rows there is nothing to average.
  EXPECT_TRUE(std::isnan(LongRangeWakefield(MatrixNd(), MatrixNd(), MatrixNd()).w_transv(s)));
  EXPECT_EQ(LongRangeWakefield(MatrixNd(), MatrixNd(), MatrixNd()).w_transv(0.1), 0.0);

  // The row under S: rows/2 after construction; [S_start, S_end] = [1, 4] m in
  // three sections; clamped at both ends.
  LongRangeWakefield w(A, f, Q, 1.0, 4.0);
  EXPECT_NEAR(w.w_x(s), 3 * r, 1e-10);
  const Bunch6d b = zlv_test::bunch_of({zlv_test::electron(0, 0, 0, 0, 0.0, 100), zlv_test::electron(0, 0, 0, 0, 1.0, 100)});
  const struct {
    double S_mm, amplitude;
  } rows[] = {{0.0, 1}, {1000.0, 1}, {1999.0, 1}, {2000.0, 3}, {3500.0, 5}, {4000.0, 5}, {9000.0, 5}};
  for (auto const& k : rows) {
    MatrixNd F;
    w.compute_force(F, b, k.S_mm, 1.0, ParticleSelector());
    EXPECT_NEAR(w.w_x(s), k.amplitude * r, 1e-10) << k.S_mm;
  }
  // S_end = -1: the rows divide the element's length.
  LongRangeWakefield spans(A, f, Q);
  Drift structure(3.0);
  spans.set_owner(&structure);
  MatrixNd F;
  spans.compute_force(F, b, 2500.0, 1.0, ParticleSelector());
  EXPECT_NEAR(spans.w_x(s), 5 * r, 1e-10);
  spans.compute_force(F, b, 1200.0, 1.0, ParticleSelector());
  EXPECT_NEAR(spans.w_x(s), 3 * r, 1e-10);
}

TEST_F(LongRangeWakefieldTest, SingleBunchIsTransverseAndCausal) {
  LongRangeWakefield w(MatrixNd{{4.0}}, MatrixNd{{2.0}}, MatrixNd{{20.0}});
  // Head offset 1 mm, tail 30 mm behind on axis: the nodes fall on both.
  Bunch6d b = zlv_test::bunch_of({zlv_test::electron(1, 0, 2, 0, 0.0, 100), zlv_test::electron(0, 0, 0, 0, 30.0, 100)});
  b.get_particle(0).N = 1e10;
  MatrixNd F;
  w.compute_force(F, b, 0, 1, ParticleSelector());
  for (int j = 0; j < 3; ++j) EXPECT_EQ(F(0, j), 0.0);  // the head feels nothing
  EXPECT_EQ(F(1, 2), 0.0);                              // no longitudinal wake
  const double q = -1e10 / ZLV::pC, W = resonator(4, 2, 20, -0.03);
  EXPECT_NEAR(F(1, 0), q * 1 * W / 1e6, 1e-9 * std::fabs(q * W / 1e6));
  EXPECT_NEAR(F(1, 1), q * 2 * W / 1e6, 1e-9 * std::fabs(q * W / 1e6));
  // A lone particle feels no dipole of its own.
  F = MatrixNd(1, 3, 7.0);
  w.compute_force(F, zlv_test::bunch_of({zlv_test::electron(1, 0, 1, 0, 0, 100)}), 0, 1, ParticleSelector());
  for (int j = 0; j < 3; ++j) EXPECT_EQ(F(0, j), 0.0);
}

TEST_F(LongRangeWakefieldTest, TrainBunchesKickOnlyTheBunchesBehindThem) {
  LongRangeWakefield w(MatrixNd{{4.0, 1.5}}, MatrixNd{{2.0, 5.0}}, MatrixNd{{20.0, 300.0}});
  // A leading bunch of three particles (centroid x 0.5 mm, y -0.5 mm, t 0) and a
  // trailing point charge 700 mm behind.
  const Bunch6d lead = zlv_test::bunch_of(3, [](std::size_t i, Particle& p) {
    p = zlv_test::electron(0.5 * i, 0, -0.5, 0, -1.0 + i, 100);
    p.N = 1e10;
  });
  const Bunch6d trail = zlv_test::bunch_of({zlv_test::electron(0.2, 0, 0.0, 0, 700.0, 100)});
  Beam beam;
  beam.push_back(trail);  // order does not matter: the times decide
  beam.push_back(lead);
  std::valarray<MatrixNd> F;
  EXPECT_EQ(w.compute_force(F, beam, 0.0, 1.0, ParticleSelector()).size(), 0u);
  ASSERT_EQ(F.size(), 2u);
  for (std::size_t i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(F[1](i, j), 0.0);
  const double q = -3e10 / ZLV::pC, s = -0.7;
  const double W = resonator(4, 2, 20, s) + resonator(1.5, 5, 300, s);
  EXPECT_NEAR(F[0](0, 0), q * 0.5 * W / 1e6, 1e-9 * std::fabs(q * W / 1e6));
  EXPECT_NEAR(F[0](0, 1), q * -0.5 * W / 1e6, 1e-9 * std::fabs(q * W / 1e6));
  EXPECT_EQ(F[0](0, 2), 0.0);
  // A train of one bunch is that bunch alone.
  Beam single(lead);
  std::valarray<MatrixNd> F1;
  w.compute_force(F1, single, 0.0, 1.0, ParticleSelector());
  MatrixNd Fb;
  w.compute_force(Fb, lead, 0.0, 1.0, ParticleSelector());
  ASSERT_EQ(F1.size(), 1u);
  for (std::size_t i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(F1[0](i, j), Fb(i, j));
  // A bunch without selected particles acts on nobody.
  Beam dead = beam;
  for (std::size_t i = 0; i < 3; ++i) dead[1].get_particle(i).lost_at(0);
  w.compute_force(F, dead, 0.0, 1.0, ParticleSelector());
  EXPECT_EQ(F[0](0, 0), 0.0);
}

TEST_F(LongRangeWakefieldTest, TimeBasedBunchesGetZeroForcesAndTheMessage) {
  LongRangeWakefield w(MatrixNd{{4.0}}, MatrixNd{{2.0}}, MatrixNd{{20.0}});
  const Bunch6dT bt(zlv_test::bunch_of({zlv_test::electron(1, 0, 0, 0, 0, 100), zlv_test::electron(0, 0, 0, 0, 3, 100)}));
  MatrixNd F(2, 3, 5.0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(w.compute_force(F, bt, 1.0, ParticleSelector()).size(), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Long-range wakefields cannot be used with Bunch6dT"), std::string::npos) << err;
  ASSERT_EQ(F.rows(), 2u);
  for (std::size_t i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(F(i, j), 0.0);
  w.compute_force(F, Bunch6dT(0), 1.0, ParticleSelector());
  EXPECT_TRUE(F.empty());
  // A train: the line once per bunch (the error stream shows a repeated line once).
  BeamT train;
  for (int k = 0; k < 3; ++k) train.push_back(bt);
  std::valarray<MatrixNd> FT;
  const auto lines = ZLV::error_line_count();
  testing::internal::CaptureStderr();
  EXPECT_EQ(w.compute_force(FT, train, 1.0, ParticleSelector()).size(), 3u);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ZLV::error_line_count() - lines, 3u);
  ASSERT_EQ(FT.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(FT[k].rows(), 2u);
}

TEST_F(LongRangeWakefieldTest, RefusesTablesOfDifferentShapesAndAMissingElement) {
  const MatrixNd A{{1.0, 2.0}}, wrong{{1.0}};
  EXPECT_THROW(LongRangeWakefield(A, wrong, A), ZLV::EXCEPTION);
  EXPECT_THROW(LongRangeWakefield(A, A, wrong), ZLV::EXCEPTION);
  EXPECT_THROW(LongRangeWakefield(A, A, A, wrong), ZLV::EXCEPTION);
  EXPECT_THROW(LongRangeWakefield(A, A, A, MatrixNd(), 0.0, 1.0), ZLV::EXCEPTION);
  EXPECT_NO_THROW(LongRangeWakefield(MatrixNd(), MatrixNd(), MatrixNd()));
  // Several sections spanning an element that is not there.
  LongRangeWakefield spans(MatrixNd{{1.0}, {2.0}}, MatrixNd{{10.0}, {10.0}}, MatrixNd{{40.0}, {40.0}});
  const Bunch6d b = zlv_test::bunch_of({zlv_test::electron(0, 0, 0, 0, 0.0, 100), zlv_test::electron(0, 0, 0, 0, 1.0, 100)});
  MatrixNd F;
  EXPECT_THROW(spans.compute_force(F, b, 0.0, 1.0, ParticleSelector()), ZLV::EXCEPTION);
  // One section does not depend on the position: no element needed.
  LongRangeWakefield one(MatrixNd{{1.0}}, MatrixNd{{10.0}}, MatrixNd{{40.0}});
  EXPECT_NO_THROW(one.compute_force(F, b, 0.0, 1.0, ParticleSelector()));
}

}  // namespace
