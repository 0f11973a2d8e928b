// The beam position monitor: where it measures (against straight lines
// through the field-free monitor), the rows it returns, its readings with and
// without noise, its scaling factors, the total charge and the empty beam.

#include <gtest/gtest.h>

#include <gsl/gsl_randist.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "diagnostics/bpm.hpp"
#include "support/field_element_test_support.hpp"
#include "runtime/constants.hpp"
#include "runtime/settings.hpp"

using namespace field_element_test;
using zlv_test::bunch_of;

namespace {

class BpmTest : public zlv_test::SeededTest<3> {};

constexpr double L = 0.4;       // m
constexpr double S0 = 12.0;     // m, where the bunch starts
constexpr double Pc = 20.0;     // MeV/c

// Electrons on straight lines, one of them lost before the monitor (it must
// not count), with a spread of weights and charges for the total charge.
Bunch6d probe_bunch() {
  std::vector<Particle> ps;
  for (int i = 0; i < 7; ++i) {
    Particle p = particle(ZLV::electronmass, i % 2 == 0 ? -1 : -2, 0.3 * i - 1.0, 2.0 - 0.5 * i, 0.1 * i * i - 0.4,
                          -1.5 + 0.4 * i, Pc * (1 + 0.02 * i));
    p.t = 5.0 + 0.7 * i;
    p.N = 1 + i;
    ps.push_back(p);
  }
  Particle lost = particle(ZLV::electronmass, -1, 40, 30, -25, 10, Pc);
  lost.N = 1000;
  lost.lost_at(3.0);
  ps.push_back(lost);
  return bunch_of(ps, S0);
}

// Time of flight over s_mm mm on a straight line (mm/c): s / beta_z.
double flight_time(Particle const& p, double s_mm) {
  const double beta = p.Pc / std::hypot(p.Pc, p.mass);
  const double beta_z = beta * 1000 / std::sqrt(p.xp * p.xp + p.yp * p.yp + 1e6);
  return s_mm / beta_z;
}

// The centroid (x, y, t) of the alive particles of b at s_m from the
// monitor's entrance; b is given at the entrance (forward) or at the exit
// (backward).
StaticVector<3> straight_line_centroid(Bunch6d const& b, double s_m, bool backward) {
  const double ds_m = backward ? -(L - s_m) : s_m;  // signed path from where the particles are
  double x = 0, y = 0, t = 0;
  int n = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    Particle const& p = b.get_particle(i);
    if (!p.is_valid()) continue;
    x += p.x + ds_m * p.xp;
    y += p.y + ds_m * p.yp;
    t += p.t + (ds_m < 0 ? -1 : 1) * flight_time(p, std::fabs(ds_m) * ZLV::mm_per_m);
    ++n;
  }
  return {x / n, y / n, t / n};
}

double alive_charge(Bunch6d const& b) {
  double q = 0;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b.get_particle(i).is_valid()) q += b.get_particle(i).Q * b.get_particle(i).N;
  return q;
}

// Where the monitor measures and which rows it returns, for a table of step
// counts, forward and backward.  The measurement is the middle row (R-1)/2 of
// the R rows recorded (at least two: middle and exit).  Fractions are of the
// length, counted from the entrance; rows lie where the beam is after each
// recorded step.
TEST_F(BpmTest, MeasuresTheStraightLineCentroidAtItsMiddleRow) {
  struct Case {
    int nsteps, tt_nsteps;
    std::vector<double> rows;  // fractions of L travelled at the returned rows
    double measured_forward, measured_backward;  // fraction of L from the entrance
  } const cases[] = {
      {1, 0, {}, 0.5, 0.5},
      {1, 1, {0.5, 1.0}, 0.5, 0.5},
      {1, 2, {0.5, 1.0}, 0.5, 0.5},
      {1, 3, {1.0 / 3, 2.0 / 3, 1.0}, 2.0 / 3, 1.0 / 3},
      {1, 4, {0.25, 0.5, 0.75, 1.0}, 0.5, 0.5},
      {5, 3, {0.2, 0.6, 1.0}, 0.6, 0.4},  // 5 steps: rows after steps 1, 3 and 5
  };
  const Bunch6d in = probe_bunch();
  for (bool backward : {false, true}) {
    for (auto const& c : cases) {
      Bpm bpm(L);
      bpm.set_nsteps(c.nsteps);
      bpm.set_tt_nsteps(c.tt_nsteps);
      Beam beam(in);
      beam.append(in.displaced(5, 5, 0));  // a second bunch, not measured
      const TransportTable table = bpm.track_beam(beam, backward);
      const std::string what = std::string(backward ? "backward" : "forward") + ", nsteps " +
                               std::to_string(c.nsteps) + ", tt_nsteps " + std::to_string(c.tt_nsteps);
      EXPECT_EQ(bpm.get_tt_nsteps(), c.tt_nsteps) << what;

      const std::vector<MatrixNd> S = table.get_transport_table("%S");
      if (c.rows.empty()) {
        EXPECT_TRUE(S.empty()) << what;
      } else {
        ASSERT_EQ(S.size(), 2u) << what;
        ASSERT_EQ(S[0].rows(), c.rows.size()) << what;
        for (std::size_t r = 0; r < c.rows.size(); ++r)
          EXPECT_NEAR(S[0][r][0], S0 + (backward ? -1 : 1) * L * c.rows[r], 1e-12) << what << ", row " << r;
      }

      const double s_m = L * (backward ? c.measured_backward : c.measured_forward);
      const StaticVector<3> expected = straight_line_centroid(in, s_m, backward);
      const StaticVector<3> reading = bpm.get_reading();  // zero resolutions: exact
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(reading[k], expected[k], 1e-9) << what << ", component " << k;
      EXPECT_EQ(bpm.get_reading_t(), reading[2]) << what;
      EXPECT_DOUBLE_EQ(bpm.get_total_charge(), alive_charge(in)) << what;
    }
  }
}

TEST_F(BpmTest, ScalingFactorsScalePositionsNeverTime) {
  Bpm bpm(L);
  Beam beam(probe_bunch());
  bpm.track_beam(beam, false);
  const StaticVector<3> m = bpm.get_reading();
  ASSERT_TRUE(std::isfinite(m[0]) && std::isfinite(m[1]) && std::isfinite(m[2]));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double sx, sy;          // arguments; sy NaN-free cases below use the two-argument form
    bool one_argument;
    double expect_x, expect_y;  // factors
  } const cases[] = {
      {2, 0, true, 2, 2},  {2, -1, false, 2, 2}, {2, 3, false, 2, 3},
      {2, 0, false, 2, 0}, {-1, -5, false, -1, -1}, {0.5, 4, false, 0.5, 4},
  };
  for (auto const& c : cases) {
    if (c.one_argument)
      bpm.set_scaling_factor(c.sx);
    else
      bpm.set_scaling_factor(c.sx, c.sy);
    const StaticVector<3> r = bpm.get_reading();
    EXPECT_EQ(r[0], c.expect_x * m[0]) << c.sx << ", " << c.sy;
    EXPECT_EQ(r[1], c.expect_y * m[1]) << c.sx << ", " << c.sy;
    EXPECT_EQ(r[2], m[2]) << "time is never scaled";
  }
  bpm.set_scaling_factor(2, nan);  // NaN is not negative: stored as it is
  EXPECT_TRUE(std::isnan(bpm.get_reading()[1]));
  EXPECT_EQ(bpm.get_reading()[0], 2 * m[0]);
}

// With resolutions, readings scatter about the measurement with the
// resolution times the scaling factor (positions) and the time resolution
// (time, unscaled); the sample moments are tested at five standard errors.
TEST_F(BpmTest, NoiseSpreadMatchesResolutionTimesScale) {
  const double sigma = 0.01, sigma_t = 0.5, sx = 2, sy = 3;
  Bpm exact(L);
  Bpm noisy(L, sigma, sigma_t);
  Beam a(probe_bunch()), b(probe_bunch());
  exact.track_beam(a, false);
  noisy.track_beam(b, false);
  noisy.set_scaling_factor(sx, sy);
  const StaticVector<3> m = exact.get_reading();

  const int n = 20000;
  double sum[4] = {0, 0, 0, 0}, sum2[4] = {0, 0, 0, 0};
  for (int i = 0; i < n; ++i) {
    const StaticVector<3> r = noisy.get_reading();
    const double d[4] = {r[0] - sx * m[0], r[1] - sy * m[1], r[2] - m[2], noisy.get_reading_t() - m[2]};
    for (int k = 0; k < 4; ++k) {
      sum[k] += d[k];
      sum2[k] += d[k] * d[k];
    }
  }
  const double spread[4] = {sigma * sx, sigma * sy, sigma_t, sigma_t};
  for (int k = 0; k < 4; ++k) {
    const double mean = sum[k] / n, sd = std::sqrt(sum2[k] / n - mean * mean);
    EXPECT_NEAR(mean, 0, 5 * spread[k] / std::sqrt(n)) << k;
    EXPECT_NEAR(sd, spread[k], 5 * spread[k] / std::sqrt(2.0 * n)) << k;
  }

  // The same seed gives the same readings.
  auto readings = [&] {
    zlv_test::seed_rng(77);
    std::vector<double> v;
    for (int i = 0; i < 5; ++i) {
      const StaticVector<3> r = noisy.get_reading();
      v.insert(v.end(), {r[0], r[1], r[2], noisy.get_reading_t()});
    }
    return v;
  };
  EXPECT_EQ(readings(), readings());
}

// A reading draws its three deviates even when the resolutions are 0: the
// generator then stands where three Gaussian draws leave it.
TEST_F(BpmTest, ZeroResolutionReadingsStillAdvanceTheGenerator) {
  Bpm bpm(L);
  zlv_test::seed_rng(5);
  bpm.get_reading();
  const double after_reading = gsl_ran_gaussian(ZLV::rng, 1.0);
  bpm.get_reading_t();
  const double after_reading_t = gsl_ran_gaussian(ZLV::rng, 1.0);
  zlv_test::seed_rng(5);
  for (int i = 0; i < 3; ++i) gsl_ran_gaussian(ZLV::rng, 1.0);
  EXPECT_EQ(after_reading, gsl_ran_gaussian(ZLV::rng, 1.0));
  gsl_ran_gaussian(ZLV::rng, 1.0);
  EXPECT_EQ(after_reading_t, gsl_ran_gaussian(ZLV::rng, 1.0));
}

TEST_F(BpmTest, EmptyBeamGivesNaNUntilTheNextPass) {
  Bpm bpm(L, 0.01, 0.1);
  const StaticVector<3> fresh = bpm.get_reading();
  EXPECT_EQ(bpm.get_total_charge(), 0);
  EXPECT_NEAR(fresh[0], 0, 0.1);  // before any pass the measurement is 0

  Beam empty;
  for (int tt : {0, 1, 3}) {
    bpm.set_tt_nsteps(tt);
    bpm.track_beam(empty, false);
    EXPECT_EQ(bpm.get_tt_nsteps(), tt);
    const StaticVector<3> r = bpm.get_reading();
    EXPECT_TRUE(std::isnan(r[0]) && std::isnan(r[1]) && std::isnan(r[2])) << tt;
    EXPECT_TRUE(std::isnan(bpm.get_reading_t()));
    EXPECT_TRUE(std::isnan(bpm.get_total_charge()));
  }
  Beam beam(probe_bunch());
  bpm.track_beam(beam, false);
  EXPECT_TRUE(std::isfinite(bpm.get_reading()[0]));
  EXPECT_DOUBLE_EQ(bpm.get_total_charge(), alive_charge(probe_bunch()));
}

// A space-charge engine whose force cannot be computed.
class FailingEngine : public SpaceCharge {
 public:
  using SpaceCharge::compute_force;
  void compute_force(MatrixNd&, Bunch6d const&, ParticleSelector const&) override {
    throw std::runtime_error("engine failure");
  }
  void compute_force(MatrixNd&, Bunch6dT const&, ParticleSelector const&) override {
    throw std::runtime_error("engine failure");
  }
};

TEST_F(BpmTest, RowCountIsRestoredWhenThePassFails) {
  const std::shared_ptr<SpaceCharge> saved = ZLV::SC_engine;
  ZLV::SC_engine = std::make_shared<FailingEngine>();
  for (int tt : {0, 1, 2, 5}) {
    Bpm bpm(L);
    bpm.set_sc_nsteps(1);
    bpm.set_tt_nsteps(tt);
    Beam beam(probe_bunch());
    EXPECT_ANY_THROW(bpm.track_beam(beam, false)) << tt;
    EXPECT_EQ(bpm.get_tt_nsteps(), tt);
  }
  ZLV::SC_engine = saved;
}

struct CountingVisitor : ConstVisitor {
  using ConstVisitor::visit;
  int elements = 0;
  void visit(Element const*) override { ++elements; }
};

TEST_F(BpmTest, CloneKeepsSettingsAndMeasurementAndIsVisitedAsAnElement) {
  Bpm bpm(0.25, 0.0, 0.0);
  bpm.set_scaling_factor(2, 3);
  bpm.set_static_Bfield(0, 0, 0.5);
  Beam beam(probe_bunch());
  bpm.track_beam(beam, false);
  bpm.set_resolution(0.02);
  bpm.set_resolution_t(0.3);
  auto copy = std::dynamic_pointer_cast<Bpm>(bpm.clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->get_length(), 0.25);
  EXPECT_EQ(copy->get_resolution(), 0.02);
  EXPECT_EQ(copy->get_resolution_t(), 0.3);
  EXPECT_EQ(copy->get_total_charge(), bpm.get_total_charge());
  EXPECT_EQ(copy->get_static_Bfield(), StaticVector<3>(0.0, 0.0, 0.5));
  copy->set_resolution(0);
  copy->set_resolution_t(0);
  bpm.set_resolution(0);
  bpm.set_resolution_t(0);
  EXPECT_EQ(copy->get_reading(), bpm.get_reading());

  CountingVisitor v;
  bpm.accept_(v);
  EXPECT_EQ(v.elements, 1);
}

}  // namespace
