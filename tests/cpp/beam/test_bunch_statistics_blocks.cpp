// Statistics of bunches that span several blocks of the one-pass moments:
// far from the origin, with lost records holding NaN, a selection with gaps
// and a block without any selected particle, against GSL's weighted
// statistics over the same particles (a two-pass method about the given
// means); bit-identical records at any thread count; equal values giving
// exactly zero spread across blocks; the radius quantiles of long lists;
// the transport-table rows of a pass from chunks held in columns against
// those from the records.

#include <gtest/gtest.h>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_statistics_double.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/bunch_statistics.hpp"
#include "beam/particle.hpp"
#include "beam/particle_selector.hpp"
#include "beam/record_columns.hpp"
#include "numerics/matrix_nd.hpp"
#include "numerics/stats.hpp"
#include "runtime/constants.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t n_records = 2600;  // five full blocks of 512 and a partial one

class BlockStatistics : public ::testing::Test {
 protected:
  void SetUp() override {
    gsl_set_error_handler_off();
    threads_ = ZLV::number_of_threads;
    ZLV::number_of_threads = 3;
    ZLV::warning(0);
  }
  void TearDown() override { ZLV::number_of_threads = threads_; }

 private:
  std::size_t threads_ = 1;
};

// Alive, and not one of ids 1100 ... 1500 (a whole block and parts of its
// neighbours) nor every seventh id.
struct Gaps : ParticleSelector {
  using ParticleSelector::operator();
  static bool keeps(int id) { return !(id >= 1100 && id <= 1500) && id % 7 != 3; }
  bool operator()(Particle const& p) const override { return p.is_valid() && keeps(p.get_id()); }
  bool operator()(ParticleT const& p) const override { return p.is_valid() && keeps(p.get_id()); }
};

// Every 97th record is lost with NaN coordinates; record 0 (id 0) is alive.
Bunch6d far_bunch() {
  std::mt19937 engine(11);
  std::normal_distribution<double> g;
  Bunch6d b(n_records);
  b.S = 4;
  for (std::size_t i = 0; i < n_records; ++i) {
    Particle& p = b.get_particle(i);
    const double g1 = g(engine), g2 = g(engine), g3 = g(engine), g4 = g(engine), g5 = g(engine), g6 = g(engine);
    p = Particle(5000 + 1.5 * g1 + 0.2 * g6, 0.3 * g2 + 0.1 * g1, -3000 + g3, 0.2 * g4 - 0.05 * g3,
                 1e6 + 2 * g5 + 0.5 * g6, 1000 * (1 + 1e-3 * g6));
    p.mass = 938.272;
    p.N = 1 + 0.001 * static_cast<double>(i % 13);
    p.Sz = 0.5 + 0.1 * g1;
    p.set_id(static_cast<int>(i));
    if (i % 97 == 50) {
      p.x = p.xp = p.t = p.Pc = p.mass = nan_value;
      p.lost_at(1);
    }
  }
  return b;
}

Bunch6dT far_bunch_t() {
  std::mt19937 engine(12);
  std::normal_distribution<double> g;
  Bunch6dT b(n_records);
  b.t = 8;
  for (std::size_t i = 0; i < n_records; ++i) {
    ParticleT& p = b.get_particle(i);
    const double g1 = g(engine), g2 = g(engine), g3 = g(engine), g4 = g(engine), g5 = g(engine), g6 = g(engine);
    p.X = 2000 + g1 + 0.1 * g6;
    p.Px = 0.5 * g2 - 0.2 * g1 + 0.05 * g6;
    p.Y = -700 + 0.8 * g3;
    p.Py = 0.3 * g4;
    p.Z = 1e5 + 3 * g5 + 0.4 * g6;
    p.Pz = 500 + g6;
    p.mass = 0.511;
    p.N = 2;
    p.Sx = 0.1 * g2;
    p.set_id(static_cast<int>(i));
    if (i % 97 == 50) {
      p.X = p.Px = p.Pz = p.mass = nan_value;
      p.lost_at(1);
    }
  }
  return b;
}

// GSL's weighted statistics over the records: weight 1 inside the set, 0
// outside.
struct Reference {
  std::vector<double> w;
  explicit Reference(std::vector<double> weights) : w(std::move(weights)) {}
  double mean(std::vector<double> const& v) const { return gsl_stats_wmean(w.data(), 1, v.data(), 1, v.size()); }
  double var(std::vector<double> const& v, double m) const {
    return gsl_stats_wvariance_m(w.data(), 1, v.data(), 1, v.size(), m);
  }
  double cov(std::vector<double> const& a, std::vector<double> const& b, double ma, double mb) const {
    return stats_wcovariance_m(w.data(), 1, a.data(), 1, b.data(), 1, a.size(), ma, mb);
  }
};

// GSL's weighted routines skip a weight of 0 only in some of them, so the
// values of records outside the set are replaced by 0 (they carry no weight).
std::vector<double> column(std::vector<double> v, std::vector<double> const& w) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (w[i] == 0) v[i] = 0;
  return v;
}

void expect_rel(double actual, double expected, double tolerance, char const* what) {
  EXPECT_NEAR(actual, expected, tolerance * std::fabs(expected)) << what;
}

// Ascending squared radii of the set and the quantiles of the definition.
void expect_quantiles(std::vector<double> r2, double rmax, double r90, double r99, double r999) {
  std::sort(r2.begin(), r2.end());
  const double g = static_cast<double>(r2.size() - 1);
  EXPECT_EQ(rmax, std::sqrt(r2.back()));
  EXPECT_EQ(r90, std::sqrt(r2[static_cast<std::size_t>(std::floor(0.9 * g))]));
  EXPECT_EQ(r99, std::sqrt(r2[static_cast<std::size_t>(std::floor(0.99 * g))]));
  EXPECT_EQ(r999, std::sqrt(r2[static_cast<std::size_t>(std::floor(0.999 * g))]));
}

void check_bunch6d(Bunch6d const& b, ParticleSelector const& sel) {
  const std::size_t N = b.size();
  std::vector<double> ws(N), wa(N), x(N), xp(N), y(N), yp(N), t(N), Pc(N), E(N), Px(N), Py(N), Sz(N), r2;
  double transmission = 0;
  for (std::size_t i = 0; i < N; ++i) {
    Particle const& p = b.get_particle(i);
    wa[i] = p.is_valid() ? 1 : 0;
    ws[i] = sel(p) ? 1 : 0;
    x[i] = p.x, xp[i] = p.xp, y[i] = p.y, yp[i] = p.yp, t[i] = p.t, Pc[i] = p.Pc, Sz[i] = p.Sz;
    E[i] = std::hypot(p.mass, p.Pc);
    const double d = std::sqrt(p.xp * p.xp + p.yp * p.yp + 1e6);
    Px[i] = p.Pc * p.xp / d;
    Py[i] = p.Pc * p.yp / d;
    if (ws[i] == 1) {
      r2.push_back(p.x * p.x + p.y * p.y);
      transmission += p.N;
    }
  }
  const Reference alive(wa), selected(ws);
  auto A = [&](std::vector<double> const& v) { return column(v, wa); };
  auto S = [&](std::vector<double> const& v) { return column(v, ws); };
  // The centroid of the alive records centres x ... t and Pc.
  const double cx = alive.mean(A(x)), cxp = alive.mean(A(xp)), cy = alive.mean(A(y)), cyp = alive.mean(A(yp)),
               ct = alive.mean(A(t)), cP = alive.mean(A(Pc));
  const double mean_E = selected.mean(S(E)), mean_Px = selected.mean(S(Px));
  Particle const& ref = b.get_particle(0);
  const double P0 = ref.Pc, bg = ref.Pc / ref.mass;

  const Bunch6d_info info = b.get_info(sel);
  expect_rel(info.mean_x, cx, 1e-14, "mean_x");
  expect_rel(info.mean_xp, cxp, 1e-12, "mean_xp");
  expect_rel(info.mean_t, ct, 1e-15, "mean_t");
  expect_rel(info.mean_P, cP, 1e-15, "mean_P");
  expect_rel(info.mean_E, mean_E, 1e-15, "mean_E");
  expect_rel(info.mean_Px, mean_Px, 1e-12, "mean_Px");
  expect_rel(info.mean_Sz, selected.mean(S(Sz)), 1e-14, "mean_Sz");
  EXPECT_NEAR(info.transmission, transmission, 1e-12 * transmission);

  const double Sxx = selected.var(S(x), cx), Sxpxp = selected.var(S(xp), cxp), Sxxp = selected.cov(S(x), S(xp), cx, cxp);
  const double Syy = selected.var(S(y), cy), Sypyp = selected.var(S(yp), cyp), Syyp = selected.cov(S(y), S(yp), cy, cyp);
  const double Stt = selected.var(S(t), ct), SEE = selected.var(S(E), mean_E) * 1e6 / (P0 * P0);
  const double StE = selected.cov(S(t), S(E), ct, mean_E) * 1000 / P0;
  const double SxE = selected.cov(S(x), S(E), cx, mean_E) * 1000 / P0;
  expect_rel(info.sigma_x, std::sqrt(Sxx), 1e-11, "sigma_x");
  expect_rel(info.sigma_y, std::sqrt(Syy), 1e-11, "sigma_y");
  expect_rel(info.sigma_t, std::sqrt(Stt), 1e-11, "sigma_t");
  expect_rel(info.sigma_E, std::sqrt(selected.var(S(E), mean_E)), 1e-11, "sigma_E");
  expect_rel(info.sigma_P, std::sqrt(selected.var(S(Pc), cP)), 1e-11, "sigma_P");
  expect_rel(info.sigma_px, 1000 * std::sqrt(selected.var(S(Px), mean_Px)) / P0, 1e-11, "sigma_px");
  expect_rel(info.emitt_x, bg * std::sqrt(Sxx * Sxpxp - Sxxp * Sxxp), 1e-10, "emitt_x");
  expect_rel(info.emitt_y, bg * std::sqrt(Syy * Sypyp - Syyp * Syyp), 1e-10, "emitt_y");
  expect_rel(info.emitt_z, bg * std::sqrt(Stt * SEE - StE * StE), 1e-10, "emitt_z");
  expect_rel(info.disp_x, SxE / SEE, 1e-10, "disp_x");
  expect_quantiles(r2, info.rmax, info.rmax90, info.rmax99, info.rmax99p9);
}

TEST_F(BlockStatistics, Bunch6dFarFromTheOriginAgainstGsl) {
  const Bunch6d b = far_bunch();
  check_bunch6d(b, ParticleSelector());
  check_bunch6d(b, Gaps());
}

TEST_F(BlockStatistics, Bunch6dTFarFromTheOriginAgainstGsl) {
  const Bunch6dT b = far_bunch_t();
  for (bool gaps : {false, true}) {
    const Gaps gap_selector;
    const ParticleSelector plain;
    ParticleSelector const& sel = gaps ? static_cast<ParticleSelector const&>(gap_selector) : plain;
    const std::size_t N = b.size();
    std::vector<double> w(N), X(N), Px(N), Y(N), Py(N), Z(N), Pz(N), E(N), Sx(N), r2;
    for (std::size_t i = 0; i < N; ++i) {
      ParticleT const& p = b.get_particle(i);
      w[i] = sel(p) ? 1 : 0;
      X[i] = p.X, Px[i] = p.Px, Y[i] = p.Y, Py[i] = p.Py, Z[i] = p.Z, Pz[i] = p.Pz, Sx[i] = p.Sx;
      E[i] = std::sqrt(p.mass * p.mass + p.Px * p.Px + p.Py * p.Py + p.Pz * p.Pz);
      if (w[i] == 1) r2.push_back(p.X * p.X + p.Y * p.Y);
    }
    const Reference s(w);
    auto C = [&](std::vector<double> const& v) { return column(v, w); };
    const double mX = s.mean(C(X)), mPx = s.mean(C(Px)), mY = s.mean(C(Y)), mPy = s.mean(C(Py)), mZ = s.mean(C(Z)),
                 mPz = s.mean(C(Pz));
    const Bunch6dT_info info = b.get_info(sel);
    expect_rel(info.mean_X, mX, 1e-15, "mean_X");
    expect_rel(info.mean_Px, mPx, 1e-11, "mean_Px");
    expect_rel(info.mean_Z, mZ, 1e-15, "mean_Z");
    expect_rel(info.mean_Pz, mPz, 1e-15, "mean_Pz");
    expect_rel(info.mean_Sx, s.mean(C(Sx)), 1e-11, "mean_Sx");
    expect_rel(info.mean_E, s.mean(C(E)), 1e-15, "mean_E");
    const double vX = s.var(C(X), mX), vPx = s.var(C(Px), mPx), cXPx = s.cov(C(X), C(Px), mX, mPx);
    const double vPz = s.var(C(Pz), mPz), cXPz = s.cov(C(X), C(Pz), mX, mPz);
    expect_rel(info.sigma_X, std::sqrt(vX), 1e-11, "sigma_X");
    expect_rel(info.sigma_Y, std::sqrt(s.var(C(Y), mY)), 1e-11, "sigma_Y");
    expect_rel(info.sigma_Z, std::sqrt(s.var(C(Z), mZ)), 1e-11, "sigma_Z");
    expect_rel(info.sigma_Py, std::sqrt(s.var(C(Py), mPy)), 1e-11, "sigma_Py");
    expect_rel(info.sigma_Pz, std::sqrt(vPz), 1e-11, "sigma_Pz");
    expect_rel(info.sigma_E, std::sqrt(s.var(C(E), s.mean(C(E)))), 1e-11, "sigma_E");
    expect_rel(info.emitt_x, 1000 * std::sqrt(vX * vPx - cXPx * cXPx) / 0.511, 1e-10, "emitt_x");
    expect_rel(info.disp_x, mPz * cXPz / vPz, 1e-10, "disp_x");
    EXPECT_EQ(info.transmission, 2 * static_cast<double>(r2.size()));
    expect_quantiles(r2, info.rmax, info.rmax90, info.rmax99, info.rmax99p9);
  }
}

TEST_F(BlockStatistics, RecordsDoNotDependOnTheThreadCount) {
  const Bunch6d b = far_bunch();
  const Bunch6dT bt = far_bunch_t();
  const Gaps gaps;
  ZLV::number_of_threads = 1;
  const Bunch6d_info one = b.get_info(), one_gaps = b.get_info(gaps);
  const Bunch6dT_info oneT = bt.get_info(), oneT_gaps = bt.get_info(gaps);
  for (std::size_t threads : {2, 5, 8}) {
    ZLV::number_of_threads = threads;
    const Bunch6d_info many = b.get_info(), many_gaps = b.get_info(gaps);
    const Bunch6dT_info manyT = bt.get_info(), manyT_gaps = bt.get_info(gaps);
    EXPECT_EQ(std::memcmp(&one, &many, sizeof one), 0) << threads;
    EXPECT_EQ(std::memcmp(&one_gaps, &many_gaps, sizeof one), 0) << threads;
    EXPECT_EQ(std::memcmp(&oneT, &manyT, sizeof oneT), 0) << threads;
    EXPECT_EQ(std::memcmp(&oneT_gaps, &manyT_gaps, sizeof oneT), 0) << threads;
  }
}

// Equal energies (Bunch6d) or equal Pz (Bunch6dT) over several blocks: the
// spread is exactly 0, so the dispersions stay 0 as for a single block.
TEST_F(BlockStatistics, EqualMomentaHaveExactlyNoSpreadAcrossBlocks) {
  Bunch6d b = far_bunch();
  Bunch6dT bt = far_bunch_t();
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (!b.get_particle(i).is_valid()) continue;
    b.get_particle(i).Pc = 1234.56789;
    bt.get_particle(i).Pz = 400.123;
  }
  const Bunch6d_info info = b.get_info();
  EXPECT_EQ(info.sigma_E, 0);
  EXPECT_EQ(info.disp_x, 0);
  EXPECT_EQ(info.disp_px, 0);
  EXPECT_EQ(info.disp_z, 0);
  EXPECT_DOUBLE_EQ(info.mean_E, std::hypot(938.272, 1234.56789));
  const Bunch6dT_info infot = bt.get_info();
  EXPECT_EQ(infot.sigma_Pz, 0);
  EXPECT_EQ(infot.mean_Pz, 400.123);
  EXPECT_EQ(infot.disp_x, 0);
  EXPECT_EQ(infot.disp_px, 0);
}

// A selection that accepts nothing: no moments, but the alive centroid of
// the s-based record.
TEST_F(BlockStatistics, EmptySelectionOfALongBunch) {
  struct Nothing : ParticleSelector {
    using ParticleSelector::operator();
    bool operator()(Particle const&) const override { return false; }
    bool operator()(ParticleT const&) const override { return false; }
  } const nothing;
  const Bunch6d b = far_bunch();
  const Bunch6d_info info = b.get_info(nothing);
  EXPECT_NEAR(info.mean_x, 5000, 1);
  EXPECT_EQ(info.mean_E, 0);
  EXPECT_EQ(info.sigma_x, 0);
  EXPECT_EQ(info.rmax, 0);
  EXPECT_EQ(info.transmission, 0);
  // The time-based reference must be selected: the centroid warning.
  testing::internal::CaptureStderr();
  const Bunch6dT_info infot = far_bunch_t().get_info(nothing);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Bunch6dT::get_info() will use the beam centroid"),
            std::string::npos);
  EXPECT_EQ(infot.mean_X, 0);
  EXPECT_EQ(infot.rmax, 0);
  EXPECT_EQ(infot.transmission, 0);
  // The scratch of the radii is reused: a full selection afterwards is right.
  check_bunch6d(b, ParticleSelector());
}

// The co-moments of blocks combined: about the means (taken once for every
// product) and about other centres, against sums in long double over the
// values themselves.
TEST_F(BlockStatistics, CoMomentsAboutTheMeansAndAboutOtherCentres) {
  using ZLV::bunch_statistics::BlockMoments;
  constexpr std::size_t n = 1300, full = 3, diagonal = 1;  // three blocks, the last partial
  std::mt19937 engine(5);
  std::normal_distribution<double> normal(0, 1);
  std::vector<double> values[full + diagonal];
  for (std::size_t i = 0; i < n; ++i) {
    const double u = normal(engine), w = normal(engine);
    values[0].push_back(1e3 + 2 * u);
    values[1].push_back(-5 + 0.3 * u + 0.7 * w);
    values[2].push_back(w * w);
    values[3].push_back(40 + normal(engine));
  }
  BlockMoments moments(n, full, diagonal, 0);
  moments.run([&](std::size_t b, double* buffer) {
    const std::size_t b0 = moments.block_begin(b), b1 = moments.block_end(b);
    for (std::size_t v = 0; v < full + diagonal; ++v)
      for (std::size_t i = b0; i < b1; ++i) buffer[v * BlockMoments::column_stride + (i - b0)] = values[v][i];
    moments.finish_block(b, b1 - b0, buffer, nullptr);
  });
  ASSERT_EQ(moments.count(), static_cast<double>(n));
  auto reference = [&](std::size_t a, std::size_t b, double c_a, double c_b) {
    long double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += (static_cast<long double>(values[a][i]) - c_a) * (values[b][i] - c_b);
    return static_cast<double>(s);
  };
  for (std::size_t a = 0; a < full + diagonal; ++a)
    for (std::size_t b = a; b < (a < full ? full : a + 1); ++b)
      for (double offset : {0.0, 0.25}) {
        const double c_a = moments.mean(a) + offset, c_b = moments.mean(b) - offset;
        const double expected = reference(a, b, c_a, c_b);
        EXPECT_NEAR(moments.comoment(a, b, c_a, c_b), expected, 1e-12 * std::fabs(expected) + 1e-9)
            << a << " " << b << " " << offset;
      }
}

// Long lists take the cut to the top entries (in parallel, or in place on the
// calling thread); a list whose evenly spaced sample misleads the cut falls
// back to the whole list.  All give the order statistics of a full sort (NaN
// last), also with entries ranked below the others (skipped, as the records
// of lost particles inside a stretch) and with many equal values; from a
// neighbour's quantiles also for lists of a few thousand entries.
TEST_F(BlockStatistics, RadiusQuantilesOfLongLists) {
  std::mt19937 engine(3);
  std::uniform_real_distribution<double> u(0, 100);
  struct Case {
    std::size_t m;
    int kind;  // 0 shuffled, 1 large values at the sampled positions, 2 with NaN, 3 many equal values
  } const cases[] = {{100000, 0}, {70000, 1}, {65536, 2}, {200003, 0}, {1000, 0}, {3001, 2}, {20000, 3}};
  for (Case const& c : cases) {
    std::vector<double> r2(c.m);
    for (std::size_t i = 0; i < c.m; ++i) r2[i] = c.kind == 3 ? std::floor(u(engine)) : u(engine);
    if (c.kind == 1)
      for (std::size_t i = 0; i < c.m; i += c.m / 4096) r2[i] = 1e6 + static_cast<double>(i);
    if (c.kind == 2)
      for (std::size_t i = 5; i < c.m; i += 1000) r2[i] = nan_value;
    std::vector<double> sorted = r2;
    std::sort(sorted.begin(), sorted.end(),
              [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    const double g = static_cast<double>(c.m - 1);
    auto at = [&](double f) { return std::sqrt(sorted[static_cast<std::size_t>(std::floor(f * g))]); };
    auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    for (std::size_t skipped : {std::size_t(0), c.m / 3}) {
      // On one thread also with a threshold for the cut: below the 90 %
      // quantile, above it (the sample's cut then), and 0 (a long cut).
      const std::vector<double> thresholds = {nan_value, 0.8 * sorted[c.m * 9 / 10], 1.1 * sorted[c.m * 9 / 10], 0.0};
      for (std::size_t run = 0; run < 1 + thresholds.size(); ++run) {
        const bool parallel = run == 0;
        const double threshold = parallel ? nan_value : thresholds[run - 1];
        // With skipped entries: that many of -1, shuffled into the list.
        std::vector<double> list = r2;
        if (skipped > 0) {
          list.insert(list.end(), skipped, -1.0);
          std::shuffle(list.begin(), list.end(), engine);
        }
        const ZLV::bunch_statistics::RadiusQuantiles q =
            ZLV::bunch_statistics::radius_quantiles(list, parallel, skipped, threshold);
        EXPECT_TRUE(same(q.rmax90, at(0.9))) << c.m << " " << skipped << " " << run;
        EXPECT_TRUE(same(q.rmax99, at(0.99))) << c.m << " " << skipped << " " << run;
        EXPECT_TRUE(same(q.rmax99p9, at(0.999))) << c.m << " " << skipped << " " << run;
        EXPECT_TRUE(same(q.rmax, std::sqrt(sorted.back()))) << c.m << " " << skipped << " " << run;
        EXPECT_EQ(std::isnan(q.rmax), c.kind == 2) << c.m;
      }
      // From a neighbour's quantiles: the list's own, a little off (inside
      // the bands), off by more (outside the bands: above the first cut, at
      // 0.8 of the 90 % one in r^2, all of them or one alone; below it and
      // above the second, at half of it), far off (below both: the list's
      // own cut instead), and none.
      const ZLV::bunch_statistics::RadiusQuantiles own{at(1.0), at(0.9), at(0.99), at(0.999)};
      const double scales[][3] = {{1.0, 1.0, 1.0},   {1.02, 1.02, 1.02},   {0.985, 0.985, 0.985},
                                  {1.1, 1.1, 1.1},   {1.2, 1.2, 1.2},      {0.8, 0.8, 0.8},
                                  {1.0, 1.3, 1.0},   {0.9, 1.0, 1.15},     {1.5, 1.5, 1.5},
                                  {0.5, 0.5, 0.5},   {0.0, 0.0, 0.0},      {nan_value, nan_value, nan_value}};
      for (auto const& f : scales) {
        const double scale = f[0] * 100 + f[1] * 10 + f[2];  // the case, in the messages
        ZLV::bunch_statistics::RadiusQuantiles neighbour = own;
        neighbour.rmax90 *= f[0];
        neighbour.rmax99 *= f[1];
        neighbour.rmax99p9 *= f[2];
        std::vector<double> list = r2;
        list.insert(list.end(), skipped, -1.0);
        std::shuffle(list.begin(), list.end(), engine);
        const ZLV::bunch_statistics::RadiusQuantiles q =
            ZLV::bunch_statistics::radius_quantiles_near(list.data(), list.size(), skipped, neighbour);
        EXPECT_TRUE(same(q.rmax90, at(0.9))) << c.m << " " << skipped << " " << scale;
        EXPECT_TRUE(same(q.rmax99, at(0.99))) << c.m << " " << skipped << " " << scale;
        EXPECT_TRUE(same(q.rmax99p9, at(0.999))) << c.m << " " << skipped << " " << scale;
        EXPECT_TRUE(same(q.rmax, std::sqrt(sorted.back()))) << c.m << " " << skipped << " " << scale;
      }
    }
  }
}

// Order statistics of the union of several lists (the kept values of a
// radius band, one list per part) equal those of a full sort of the union:
// for ranks at both ends, ranks in one bin and the same rank twice; with
// many equal values, values piled up at either end of the range, a range
// far wider than the values, an infinite one and a short union (both
// gathered whole instead), and parts that hold nothing.
TEST_F(BlockStatistics, OrderStatisticsOfAUnionOfLists) {
  std::mt19937 engine(5);
  std::uniform_real_distribution<double> u(0, 1);
  std::exponential_distribution<double> tail(30.0);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::size_t size;
    int kind;  // 0 uniform, 1 whole numbers (many equal), 2 piled at the ends, 3 a steep tail
    double lo, hi;
  } const cases[] = {{20000, 0, 0, 1},      {20000, 1, 0, 50},  {30001, 2, 0, 1}, {25000, 3, 0, 1},
                     {20000, 0, -1e6, 1e6}, {20000, 0, 0, inf}, {700, 0, 0, 1}};
  for (Case const& c : cases) {
    std::vector<double> values(c.size);
    for (double& v : values) {
      const double r = u(engine);
      v = c.kind == 1   ? std::floor(50 * r)
          : c.kind == 2 ? (r < 0.45 ? 0.0 : r > 0.55 ? 1.0 : r)
          : c.kind == 3 ? std::min(1.0, tail(engine))
                        : r;
    }
    // Four parts of unequal sizes, one of them empty.
    const std::size_t cut[5] = {0, c.size / 7, c.size / 7, c.size / 2, c.size};
    double const* lists[4];
    std::size_t sizes[4];
    for (int j = 0; j < 4; ++j) {
      lists[j] = values.data() + cut[j];
      sizes[j] = cut[j + 1] - cut[j];
    }
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = c.size;
    const std::size_t ranks[][3] = {{0, n / 2, n - 1}, {n / 3, n / 3 + 1, n / 3 + 2}, {n - 3, n - 1, n - 1}};
    for (auto const& k : ranks) {
      double out[3];
      ZLV::bunch_statistics::select_in_union(lists, sizes, 4, c.lo, c.hi, k, 3, out);
      for (int q = 0; q < 3; ++q) EXPECT_EQ(out[q], sorted[k[q]]) << c.size << " " << c.kind << " " << k[q];
    }
  }
}

// The lists of a pass live in storage its thread keeps for the next pass:
// a later pass on the thread takes the same storage, a pass begun while
// another one holds it (a pass inside a pass), another slot or another
// thread storage of its own, and what one holder writes no other sees.
TEST(KeptBuffer, AThreadKeepsItsStorageAndAPassInsideAPassTakesItsOwn) {
  using ZLV::bunch_statistics::KeptBuffer;
  double* first = nullptr;
  {
    KeptBuffer outer(KeptBuffer::radii);
    first = outer.take(1000);
    ASSERT_NE(first, nullptr);
    for (std::size_t i = 0; i < 1000; ++i) first[i] = static_cast<double>(i);
    KeptBuffer inner(KeptBuffer::radii), other_slot(KeptBuffer::group_records);
    double* const own = inner.take(1000);
    double* const records = other_slot.take(1000);
    EXPECT_NE(own, first);
    EXPECT_NE(records, first);
    std::fill(own, own + 1000, -1.0);
    std::fill(records, records + 1000, -2.0);
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(first[i], static_cast<double>(i));
    double* on_thread = nullptr;
    std::thread([&] {
      KeptBuffer there(KeptBuffer::radii);
      on_thread = there.take(10);
    }).join();
    EXPECT_NE(on_thread, first);
  }  // every holder gives its storage back as it goes
  KeptBuffer later(KeptBuffer::radii);
  EXPECT_EQ(later.take(500), first);  // the kept storage, large enough
  later.reset();
  EXPECT_EQ(later.get(), nullptr);
  KeptBuffer larger(KeptBuffer::radii);
  double* const grown = larger.take(1 << 20);
  grown[(1 << 20) - 1] = 1;  // the whole of it is there
  larger.reset();
  EXPECT_EQ(KeptBuffer(KeptBuffer::radii).take(1 << 20), grown);
}

// Transport-table rows taken from a chunk held in columns (RecordColumns)
// against the rows taken from its records: the same bits, row by row, for
// bunches with lost, decaying and non-finite records (or none lost, or all
// alive until some are lost inside the pass), chunks that end inside a
// vector of four, momenta and squared radii kept from row to row,
// the bands of a long bunch and a bunch of one record.  The records behind
// the columns hold stale values in every field the columns hold, as a
// stretch leaves them, so that the rows from columns read those fields from
// the columns alone.  The rows from records are checked against get_info of
// the same states (which the pass is built to equal).

using ZLV::bunch_statistics::PassStatistics;

const double inf_value = std::numeric_limits<double>::infinity();

// What the entries before each row do to the records; the flags a lattice
// gives keep_momenta and keep_radii for them.
enum class Move { none, drift, kick, flip, accelerate };
struct RowKind {
  Move move;
  char momenta_kept, radii_kept;
};
// Row 0 is the bunch as the pass starts; the last row repeats the one
// before it (repeat_moments).
const RowKind row_kinds[] = {{Move::none, 0, 0},       {Move::drift, 1, 0}, {Move::none, 1, 1},
                             {Move::kick, 0, 1},       {Move::drift, 1, 0}, {Move::flip, 0, 2},
                             {Move::accelerate, 0, 0}, {Move::kick, 0, 1},  {Move::none, 1, 1},
                             {Move::none, 1, 1}};
constexpr std::size_t n_rows = sizeof row_kinds / sizeof row_kinds[0];

// Records [0, 4) never get lost: the reference (id 0, record 3) stays where
// get_info of the bunch without its lost records finds it.
bool may_lose(std::size_t i) { return i >= 4; }

// Which records are not alive: lost, dead and decaying ones from the start
// on and more lost inside the pass, only those lost inside the pass, or none.
enum class Losses { all, in_pass, none };

std::vector<Particle> first_state(std::size_t n, bool non_finite, Losses losses) {
  std::mt19937 engine(static_cast<unsigned>(n) + (non_finite ? 7u : 0u));
  std::normal_distribution<double> g;
  std::vector<Particle> r(n);
  for (std::size_t i = 0; i < n; ++i) {
    Particle& p = r[i];
    const double g1 = g(engine), g2 = g(engine), g3 = g(engine), g4 = g(engine), g5 = g(engine), g6 = g(engine);
    p = Particle(1.5 * g1, 0.3 * g2 + 0.1 * g1, g3, 0.2 * g4, 2 * g5 + 0.3 * g6, 570.8 * (1 + 1e-3 * g6));
    p.mass = ZLV::protonmass;
    p.Q = 1;
    p.N = 1 + 0.25 * static_cast<double>(i % 5);
    p.Sx = 0.1 * g2;
    p.Sy = 0.6;
    p.Sz = -0.8 + 0.01 * g1;
    const std::size_t reference = std::min<std::size_t>(3, n - 1);
    p.set_id(static_cast<int>((i + n - reference) % n));  // id 0 at record 3 (the last of fewer)
    if (!may_lose(i)) continue;
    if (losses == Losses::all) {
      if (i % 31 == 7) {  // lost before the pass, its coordinates NaN
        p.x = p.xp = p.t = p.Pc = nan_value;
        p.lost_at(1.0);
      }
      if (i % 17 == 5) p.lifetime = 1.5;  // decays inside the pass
      if (i % 89 == 11) p.lifetime = nan_value;  // dead
    }
    if (i % 37 == 14) p.xp = 300;  // beyond the slope series: the plain norms
    if (i % 59 == 13) p.mass = p.Pc = 1e-170;  // E^2 below the range of the plain norms
    if (i % 61 == 15) p.x = -0.0, p.y = 0.0;
    if (non_finite) {
      if (i % 41 == 9) p.x = inf_value;
      if (i % 43 == 10) p.xp = nan_value;
      if (i % 47 == 12) p.Pc = 1e160;  // E^2 beyond the doubles
      if (i % 53 == 16) p.Sz = -inf_value;
    }
  }
  return r;
}

// The records after the entries of row m.
void move(std::vector<Particle>& r, std::size_t m, Losses losses) {
  for (std::size_t i = 0; i < r.size(); ++i) {
    Particle& p = r[i];
    if (!p.is_valid()) continue;
    switch (row_kinds[m].move) {
      case Move::none:
        break;
      case Move::drift:
        p.x += 0.5 * p.xp;
        p.y += 0.5 * p.yp;
        p.t += 1e-3 * (p.xp * p.xp + p.yp * p.yp);
        if (losses != Losses::none && may_lose(i) && (7 * i + m) % 53 == 0) p.lost_at(static_cast<double>(m));
        break;
      case Move::kick:  // (turning a few spins, as a map that tracks them)
        p.xp -= 0.1 * p.x;
        p.yp += 0.1 * p.y;
        p.lifetime -= 1;
        if (i % 97 == 3) p.Sz = -p.Sz;
        break;
      case Move::accelerate:  // Pc and the spins change (an RF gap)
        p.Pc *= 1.001;
        p.Sx = -p.Sx;
        p.t += 0.01;
        break;
      case Move::flip:  // x mirrored in the even chunks (every squared radius the same), scaled in the odd ones
        if (i / 256 % 2 == 0)
          p.x = -p.x;
        else
          p.x *= 1.01;
        p.xp = -p.xp;
        p.lifetime -= 1;
        break;
    }
  }
}

// Each row from records, from columns loaded at each row, both in turn, or
// from columns loaded once and then changed as kernels change them.
enum class From { records, columns, alternating, held };

// Whether b differs from a in a field that a kernel over columns may not
// change (bit for bit).
bool beyond_kernels(Particle const& a, Particle const& b) {
  const double u[] = {a.Pc, a.mass, a.Q, a.N, a.Sx, a.Sy, a.Sz}, v[] = {b.Pc, b.mass, b.Q, b.N, b.Sx, b.Sy, b.Sz};
  return std::memcmp(u, v, sizeof u) != 0;
}

struct Rows {
  std::vector<Bunch6d_info> infos;
  std::vector<char> reference_lost;
};

// The rows of one pass over the states, chunk by chunk through every row as
// a stretch takes them, on three parts; inside (where given) runs once the
// first group has passed every row.
Rows pass_rows(std::vector<std::vector<Particle>> const& states, bool keep, From from,
               std::function<void()> const& inside = {}) {
  const std::size_t n = states[0].size();
  PassStatistics pass(n, n_rows, 3);
  std::vector<std::size_t> probe = pass.plan(states[0].data());
  for (std::size_t m = 0; m < n_rows; ++m)
    for (std::size_t j = 0; j < probe.size(); ++j) pass.probe(m, j, states[m][probe[j]]);
  EXPECT_EQ(pass.take_probe(n_rows), n_rows);
  pass.start(n_rows);
  std::vector<char> repeats(n_rows, 0), momenta(n_rows, 0), radii(n_rows, 0);
  repeats[n_rows - 1] = 1;
  for (std::size_t m = 0; m < n_rows; ++m) {
    momenta[m] = row_kinds[m].momenta_kept;
    radii[m] = row_kinds[m].radii_kept;
  }
  pass.repeat_moments(repeats);
  if (keep) {
    pass.keep_momenta(momenta);
    pass.keep_radii(radii);
  }
  std::vector<Particle> held(PassStatistics::chunk_size);
  RecordColumns columns;
  for (std::size_t g = 0; g < pass.groups(); ++g)
    for (std::size_t c0 = pass.group_begin(g); c0 < pass.group_end(g); c0 += PassStatistics::chunk_size) {
      const std::size_t c1 = std::min(pass.group_end(g), c0 + PassStatistics::chunk_size);
      for (std::size_t m = 0; m < n_rows; ++m) {
        const bool in_columns = from == From::columns || from == From::held ||
                                (from == From::alternating && (m + c0 / 256) % 2 == 1);
        if (!in_columns) {
          pass.add(m, g, g % 3, states[m].data(), c0, c1);
          continue;
        }
        if (from == From::held && m > 0) {
          // What the entries of row m changed, as kernels change it; a
          // record changed beyond that handed over whole (put), as a kernel
          // hands over a record that a scalar map took.
          for (std::size_t i = 0; i < c1 - c0; ++i) {
            Particle const& now = states[m][c0 + i];
            if (beyond_kernels(now, states[m - 1][c0 + i])) {
              columns.put(i, now);
              continue;
            }
            columns.x[i] = now.x;
            columns.xp[i] = now.xp;
            columns.y[i] = now.y;
            columns.yp[i] = now.yp;
            columns.t[i] = now.t;
            columns.S_lost[i] = now.S_lost;
            columns.lifetime[i] = now.lifetime;
          }
        } else {
          std::copy(states[m].begin() + static_cast<std::ptrdiff_t>(c0),
                    states[m].begin() + static_cast<std::ptrdiff_t>(c1), held.begin());
          columns.load(held.data(), c1 - c0);
          // Stale values in every field the columns hold.
          for (std::size_t i = 0; i < c1 - c0; ++i) {
            Particle& p = held[i];
            p.x = p.y = p.t = p.mass = 1e300;
            p.xp = p.yp = p.Pc = nan_value;
            p.S_lost = 0;
            p.lifetime = (i % 2 == 0) ? 0.0 : inf_value;
          }
        }
        if (!pass.add(m, g, g % 3, columns, c0)) {
          ADD_FAILURE() << "no kernel over columns on this machine";
          return {};
        }
      }
      if (g == 0 && c1 == pass.group_end(0) && inside) inside();
    }
  std::vector<double> S(n_rows);
  for (std::size_t m = 0; m < n_rows; ++m) S[m] = 0.5 * static_cast<double>(m);
  Rows rows;
  rows.infos.resize(n_rows);
  pass.finish(S, rows.reference_lost, rows.infos.data());
  return rows;
}

// The fields of two records that differ in any bit ("" when none); NaN is
// NaN whatever its sign and payload (of two NaN operands the hardware passes
// on the first, and the compiler may swap the operands of a sum).
std::string differing_bits(Bunch6d_info const& a, Bunch6d_info const& b) {
  constexpr std::size_t fields = sizeof(Bunch6d_info) / sizeof(double);
  double u[fields], v[fields];
  std::memcpy(u, &a, sizeof a);
  std::memcpy(v, &b, sizeof b);
  std::string d;
  for (std::size_t k = 0; k < fields; ++k)
    if (std::memcmp(u + k, v + k, sizeof(double)) != 0 && !(std::isnan(u[k]) && std::isnan(v[k])))
      d += " field " + std::to_string(k) + ": " + std::to_string(u[k]) + " against " + std::to_string(v[k]);
  return d;
}

// The groups of a pass cover the records once, in whole chunks and in
// order, at most max_groups of them; beyond max_groups chunks the last
// tail_groups are one chunk each and the groups before them no shorter, so
// that the parts that take the last groups wait little for each other.
TEST(PassGroups, CoverTheRecordsAndEndInOneChunkGroups) {
  constexpr std::size_t chunk = PassStatistics::chunk_size;
  for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(255), std::size_t(5000), 128 * chunk,
                        128 * chunk + 1, std::size_t(40000), std::size_t(100000), std::size_t(1000000),
                        std::size_t(10000000)}) {
    SCOPED_TRACE(std::to_string(n) + " records");
    const PassStatistics::GroupLayout groups = PassStatistics::group_layout(n);
    ASSERT_LE(groups.count, PassStatistics::max_groups);
    EXPECT_EQ(groups.begin(0), 0u);
    EXPECT_EQ(groups.end(groups.count == 0 ? 0 : groups.count - 1), n);
    for (std::size_t g = 0; g < groups.count; ++g) {
      ASSERT_LT(groups.begin(g), groups.end(g));
      EXPECT_EQ(groups.begin(g) % chunk, 0u);
      if (g + 1 < groups.count) {
        EXPECT_EQ(groups.end(g), groups.begin(g + 1));
      }
      EXPECT_EQ(groups.group_of(groups.begin(g)), g);
      EXPECT_EQ(groups.group_of(groups.end(g) - 1), g);
    }
    const std::size_t chunks = (n + chunk - 1) / chunk;
    if (chunks <= PassStatistics::max_groups) {
      EXPECT_EQ(groups.count, chunks);  // a chunk a group
      continue;
    }
    const std::size_t first_tail = groups.count - PassStatistics::tail_groups;
    for (std::size_t g = first_tail; g < groups.count; ++g) {
      EXPECT_LE(groups.end(g) - groups.begin(g), chunk);
    }
    for (std::size_t g = 0; g + 1 < first_tail; ++g) {
      EXPECT_EQ(groups.end(g) - groups.begin(g), groups.end(0) - groups.begin(0));
    }
    EXPECT_GE(groups.end(0) - groups.begin(0), 2 * chunk);
  }
}

TEST_F(BlockStatistics, RowsFromColumnsAreTheBitsOfTheRowsFromRecords) {
  struct Case {
    std::size_t n;
    bool non_finite, keep;
    Losses losses;
  } const cases[] = {{1, false, false, Losses::all},    {2, false, true, Losses::all},
                     {3, false, true, Losses::all},     {5, true, false, Losses::all},
                     {6, false, true, Losses::all},     {7, false, true, Losses::all},
                     {255, false, true, Losses::all},   {255, true, true, Losses::all},
                     {700, false, true, Losses::all},   {700, true, false, Losses::all},
                     {700, false, true, Losses::none},  {700, false, true, Losses::in_pass},
                     {700, false, false, Losses::none}, {5000, false, true, Losses::all},
                     {5000, true, true, Losses::all},   {40000, false, true, Losses::all},
                     {40000, true, false, Losses::all}, {40000, false, true, Losses::none},
                     {5000, false, false, Losses::all}, {5000, false, false, Losses::none}};
  for (Case const& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " records" + (c.non_finite ? ", non-finite values" : "") +
                 (c.keep ? ", momenta and radii kept" : "") +
                 (c.losses == Losses::none ? ", none lost" : c.losses == Losses::in_pass ? ", lost in the pass" : ""));
    std::vector<std::vector<Particle>> states{first_state(c.n, c.non_finite, c.losses)};
    for (std::size_t m = 1; m < n_rows; ++m) {
      states.push_back(states.back());
      move(states.back(), m, c.losses);
    }
    const Rows records = pass_rows(states, c.keep, From::records);
    ASSERT_EQ(records.infos.size(), n_rows);
    for (From from : {From::columns, From::alternating, From::held}) {
      const Rows other = pass_rows(states, c.keep, from);
      ASSERT_EQ(other.infos.size(), n_rows);
      EXPECT_EQ(other.reference_lost, records.reference_lost);
      for (std::size_t m = 0; m < n_rows; ++m)
        EXPECT_EQ(differing_bits(other.infos[m], records.infos[m]), "")
            << "row " << m
            << (from == From::columns       ? " from columns"
                : from == From::alternating ? " from columns and records"
                                            : " from columns held");
    }
    if (c.non_finite || c.n < 255) continue;
    // The rows are get_info's of the states without their lost records (a
    // bunch with spreads well above the rounding of its sums).
    for (std::size_t m = 0; m + 1 < n_rows; ++m) {
      Bunch6d bunch(c.n);
      for (std::size_t i = 0; i < c.n; ++i) bunch.get_particle(i) = states[m][i];
      bunch.remove_lost_particles();
      const Bunch6d_info info = bunch.get_info();
      Bunch6d_info const& row = records.infos[m];
      EXPECT_EQ(row.transmission, info.transmission) << m;
      EXPECT_EQ(row.rmax, info.rmax) << m;
      EXPECT_EQ(row.rmax90, info.rmax90) << m;
      EXPECT_EQ(row.rmax99p9, info.rmax99p9) << m;
      const double fields[][2] = {{row.mean_x, info.mean_x},   {row.mean_E, info.mean_E},
                                  {row.mean_Px, info.mean_Px}, {row.sigma_x, info.sigma_x},
                                  {row.sigma_t, info.sigma_t}, {row.emitt_x, info.emitt_x},
                                  {row.emitt_z, info.emitt_z}, {row.disp_x, info.disp_x},
                                  {row.mean_Sz, info.mean_Sz}};
      for (auto const& f : fields) EXPECT_NEAR(f[0], f[1], 1e-9 * std::fabs(f[1]) + 1e-14) << m;
    }
  }
}

// A pass begun on a thread while another pass there holds the kept lists of
// its bands (a nested lattice's stretch inside a stretch) takes lists of its
// own: the rows of neither change, nor those of passes after them, which
// take the lists back.
TEST_F(BlockStatistics, APassInsideAPassKeepsTheBandsOfBoth) {
  auto states_of = [](std::size_t n, Losses losses) {
    std::vector<std::vector<Particle>> states{first_state(n, false, losses)};
    for (std::size_t m = 1; m < n_rows; ++m) {
      states.push_back(states.back());
      move(states.back(), m, losses);
    }
    return states;
  };
  const auto outer = states_of(40000, Losses::all), inner = states_of(50000, Losses::none);
  const Rows outer_alone = pass_rows(outer, true, From::columns), inner_alone = pass_rows(inner, true, From::columns);
  Rows inner_inside;
  const Rows outer_around =
      pass_rows(outer, true, From::columns, [&] { inner_inside = pass_rows(inner, true, From::held); });
  const Rows outer_after = pass_rows(outer, true, From::records);
  ASSERT_EQ(outer_around.infos.size(), n_rows);
  ASSERT_EQ(inner_inside.infos.size(), n_rows);
  for (std::size_t m = 0; m < n_rows; ++m) {
    EXPECT_EQ(differing_bits(outer_around.infos[m], outer_alone.infos[m]), "") << "outer row " << m;
    EXPECT_EQ(differing_bits(inner_inside.infos[m], inner_alone.infos[m]), "") << "inner row " << m;
    EXPECT_EQ(differing_bits(outer_after.infos[m], outer_alone.infos[m]), "") << "row " << m << " after";
  }
}

}  // namespace
