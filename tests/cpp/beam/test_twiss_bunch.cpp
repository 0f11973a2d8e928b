#include <gtest/gtest.h>

#include "beam_test_support.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_rng.h>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/bunch_twiss.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"

namespace {

const bool gsl_handler_off = (gsl_set_error_handler_off(), true);

constexpr double me = ZLV::electronmass;
constexpr double mp = ZLV::protonmass;

using TwissBunch = beam_test::SeededTest<20240611>;

// ---------------------------------------------------------------- moments, by plain two-pass loops

double mean(std::vector<double> const& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

// Sample covariance with divisor n - 1.
double cov(std::vector<double> const& a, std::vector<double> const& b) {
  const double ma = mean(a), mb = mean(b);
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += (a[i] - ma) * (b[i] - mb);
  return s / static_cast<double>(a.size() - 1);
}

double rms(std::vector<double> const& v) { return std::sqrt(cov(v, v)); }

// rms emittance and Twiss functions of one plane (position mm, slope mrad):
// eps = sqrt(Sxx Spp - Sxp^2), beta = Sxx/eps (m), alpha = -Sxp/eps.
struct PlaneTwiss {
  double eps, beta, alpha;
};

PlaneTwiss plane_twiss(std::vector<double> const& x, std::vector<double> const& xp) {
  const double Sxx = cov(x, x), Spp = cov(xp, xp), Sxp = cov(x, xp);
  const double eps = std::sqrt(Sxx * Spp - Sxp * Sxp);
  return {eps, Sxx / eps, -Sxp / eps};
}

// Columns of an s-based bunch by field.
template <class F>
std::vector<double> column(Bunch6d const& b, F f) {
  std::vector<double> v(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) v[i] = f(b.get_particle(i));
  return v;
}
template <class F>
std::vector<double> column(Bunch6dT const& b, F f) {
  std::vector<double> v(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) v[i] = f(b.get_particle(i));
  return v;
}

// The next number of ZLV::rng, to see whether a call consumed any.
unsigned long peek_rng() {
  std::unique_ptr<gsl_rng, void (*)(gsl_rng*)> copy(gsl_rng_clone(ZLV::rng), gsl_rng_free);
  return gsl_rng_get(copy.get());
}

// ---------------------------------------------------------------- transverse planes

// Each transverse plane is rescaled to its exact rms emittance; beta and alpha
// follow the requested ones within the statistics of N Gaussian particles:
// the relative error of beta is about 1/sqrt(N), the error of alpha about
// sqrt((1 + alpha^2)/N) (first order in the sample covariance of the
// normalised coordinates); the bounds allow five of these.
TEST_F(TwissBunch, TransversePlanesHaveTheExactEmittanceAndTheirTwissFunctions) {
  struct Case {
    double mass, P_ref;            // MeV/c^2, MeV/c
    double emitt, beta, alpha;     // mm mrad, m, 1
    double cutoff;
    std::size_t N;
  };
  const Case cases[] = {
      {me, 100, 1.0, 10, 0, 0, 20000},  {me, 5, 0.3, 2.5, -1.5, 0, 20000}, {mp, 2000, 2.0, 30, 2, 2.5, 20000},
      {mp, 500, 0.5, 0.2, 0.5, 3, 4},   {me, 1, 4.0, 1, 1, 0, 17},
  };
  for (Case const& c : cases) {
    const double eps = c.emitt * c.mass / c.P_ref;  // geometric, mm mrad
    Bunch6d_twiss tw;
    tw.emitt_x = c.emitt;
    tw.beta_x = c.beta;
    tw.alpha_x = c.alpha;
    tw.emitt_y = 2 * c.emitt;
    tw.beta_y = 2 * c.beta;
    tw.alpha_y = -c.alpha;
    tw.sigma_t = 1;
    tw.sigma_pt = 1;
    const Bunch6d b(c.mass, 1e10, -1, c.P_ref, tw, c.N, c.cutoff);
    ASSERT_EQ(b.size(), c.N);
    const PlaneTwiss x = plane_twiss(column(b, [](Particle const& p) { return p.x; }),
                                     column(b, [](Particle const& p) { return p.xp; }));
    const PlaneTwiss y = plane_twiss(column(b, [](Particle const& p) { return p.y; }),
                                     column(b, [](Particle const& p) { return p.yp; }));
    EXPECT_NEAR(x.eps, eps, 1e-12 * eps) << c.N;
    EXPECT_NEAR(y.eps, 2 * eps, 2e-12 * eps) << c.N;

    Bunch6dT_twiss twt;
    twt.emitt_x = c.emitt;
    twt.beta_x = c.beta;
    twt.alpha_x = c.alpha;
    twt.sigma_z = 1;
    twt.sigma_pz = 1;
    const Bunch6dT bt(c.mass, 1e10, -1, c.P_ref, twt, c.N, c.cutoff);
    ASSERT_EQ(bt.size(), c.N);
    // The slope of a time-based particle is 1000 Px/P_ref.
    const PlaneTwiss xt = plane_twiss(column(bt, [](ParticleT const& p) { return p.X; }),
                                      column(bt, [&](ParticleT const& p) { return 1000 * p.Px / c.P_ref; }));
    EXPECT_NEAR(xt.eps, eps, 1e-12 * eps) << c.N;

    if (c.N < 1000) continue;
    const double n = static_cast<double>(c.N);
    for (PlaneTwiss const& t : {x, xt}) {
      EXPECT_NEAR(t.beta, c.beta, 5 * c.beta / std::sqrt(n)) << c.N;
      EXPECT_NEAR(t.alpha, c.alpha, 5 * std::sqrt((1 + c.alpha * c.alpha) / n)) << c.N;
    }
    EXPECT_NEAR(y.beta, 2 * c.beta, 10 * c.beta / std::sqrt(n));
    EXPECT_NEAR(y.alpha, -c.alpha, 5 * std::sqrt((1 + c.alpha * c.alpha) / n));
  }
}

// The bunch statistics read the requested parameters back: the transverse
// emittances exactly (the planes are rescaled), the Twiss functions and the
// longitudinal plane within the statistics of N particles (bounds as above;
// the sample emittance of an unscaled plane has a relative error of about
// 1/sqrt(N)).  The chirp -alpha_z/beta_z is what gives the longitudinal
// plane its requested alpha_z, and it leaves the emittance unchanged.
TEST_F(TwissBunch, StatisticsOfTheBunchReturnTheRequestedTwissParameters) {
  const std::size_t N = 20000;
  const double n = static_cast<double>(N), P = 2 * me;  // beta gamma 2
  Bunch6d_twiss tw;
  tw.emitt_x = 3;
  tw.beta_x = 12;
  tw.alpha_x = 1.5;
  tw.emitt_y = 1;
  tw.beta_y = 0.8;
  tw.alpha_y = -0.4;
  tw.emitt_z = 2;
  tw.beta_z = 8;
  tw.alpha_z = 1;
  const Bunch6d b(me, 1e10, -1, P, tw, N);
  const Bunch6d_info info = b.get_info();
  EXPECT_NEAR(info.emitt_x, 3, 1e-10 * 3);
  EXPECT_NEAR(info.emitt_y, 1, 1e-10);
  EXPECT_NEAR(info.beta_x, 12, 5 * 12 / std::sqrt(n));
  EXPECT_NEAR(info.alpha_x, 1.5, 5 * std::sqrt((1 + 1.5 * 1.5) / n));
  EXPECT_NEAR(info.beta_y, 0.8, 5 * 0.8 / std::sqrt(n));
  EXPECT_NEAR(info.alpha_y, -0.4, 5 * std::sqrt((1 + 0.4 * 0.4) / n));
  EXPECT_NEAR(info.emitt_z, 2, 5 * 2 / std::sqrt(n));
  // (The statistics' beta_z takes the t-delta correlation out as a
  // dispersion, so for a chirped bunch it is not the Twiss beta_z.)
  EXPECT_NEAR(info.alpha_z, 1, 5 * std::sqrt(2 / n));
  EXPECT_NEAR(info.sigma_t, std::sqrt(8.0), 5 * std::sqrt(8.0 / (2 * n)));

  Bunch6dT_twiss twt;
  twt.emitt_x = 3;
  twt.beta_x = 12;
  twt.alpha_x = 1.5;
  twt.sigma_z = 2;
  twt.sigma_pz = 0.5;
  const Bunch6dT bt(me, 1e10, -1, P, twt, N);
  const Bunch6dT_info it = bt.get_info();
  EXPECT_NEAR(it.emitt_x, 3, 1e-10 * 3);
  EXPECT_NEAR(it.beta_x, 12, 5 * 12 / std::sqrt(n));
  EXPECT_NEAR(it.alpha_x, 1.5, 5 * std::sqrt((1 + 1.5 * 1.5) / n));
  EXPECT_NEAR(it.sigma_Z, 2, 5 * 2 / std::sqrt(2 * n));
  EXPECT_NEAR(it.sigma_Pz, 0.5e-3 * P, 5 * 0.5e-3 * P / std::sqrt(2 * n));
}

// Record 0 is the reference particle; the others are centred on their mean,
// so the bunch centroid is the reference trajectory.
TEST_F(TwissBunch, FirstParticleIsTheReferenceAndTheRecordsCarryTheBunchData) {
  Bunch6d_twiss tw;
  tw.emitt_x = tw.emitt_y = 1;
  tw.beta_x = tw.beta_y = 5;
  tw.sigma_t = 3;
  tw.sigma_pt = 2;
  const std::size_t N = 1000;
  const double P = 50;
  const Bunch6d b(me, 2e9, -1, P, tw, N);
  EXPECT_EQ(b.get_S(), 0.0);
  EXPECT_EQ(b.coasting(), 0.0);
  EXPECT_TRUE(b.get_lost_particles().empty());
  Particle const& r = b.get_particle(0);
  EXPECT_EQ(r.get_id(), 0);
  for (double v : {r.x, r.xp, r.y, r.yp, r.t}) EXPECT_EQ(v, 0.0);
  EXPECT_NEAR(r.Pc, P, 1e-13 * P);
  for (std::size_t i = 0; i < N; ++i) {
    Particle const& p = b.get_particle(i);
    ASSERT_EQ(p.get_id(), static_cast<int>(i));
    ASSERT_EQ(p.mass, me);
    ASSERT_EQ(p.Q, -1.0);
    ASSERT_EQ(p.N, 2e9 / N);
    ASSERT_TRUE(p.is_valid());
  }
  // The rows after the first have mean 0 (Kahan sums), hence the whole bunch.
  for (auto f : {+[](Particle const& p) { return p.x; }, +[](Particle const& p) { return p.yp; },
                 +[](Particle const& p) { return p.t; }})
    EXPECT_NEAR(mean(column(b, f)), 0.0, 1e-14);
  EXPECT_NEAR(mean(column(b, [&](Particle const& p) { return p.get_pt(P); })), 0.0, 1e-9);

  Bunch6dT_twiss twt;
  twt.emitt_x = 1;
  twt.beta_x = 5;
  twt.sigma_z = 3;
  twt.sigma_pz = 2;
  const Bunch6dT bt(mp, 1e6, 1, P, twt, N);
  EXPECT_EQ(bt.get_t(), 0.0);
  ParticleT const& rt = bt.get_particle(0);
  EXPECT_EQ(rt.get_id(), 0);
  for (double v : {rt.X, rt.Px, rt.Y, rt.Py, rt.Z}) EXPECT_EQ(v, 0.0);
  EXPECT_DOUBLE_EQ(rt.Pz, P);
  EXPECT_EQ(bt.get_particle(N - 1).N, 1e6 / N);
  EXPECT_EQ(bt.get_particle(N - 1).get_id(), static_cast<int>(N - 1));
}

// ---------------------------------------------------------------- longitudinal plane

// With beta_x = 0 the x plane has no spread of its own, so x = disp_x p reveals
// the drawn deviation p of every particle: the chirp, the completion of the
// longitudinal parameters and the dispersion terms can be read particle by
// particle.  rms values are statistical: the standard error of a sample rms
// is about rms/sqrt(2N); the bounds allow five.
struct LongitudinalCase {
  char const* name;
  double mass, P_ref;
  double emitt_z, alpha_z, beta_z, sigma_l, sigma_d;
  double expected_sigma_l, expected_sigma_d, expected_chirp;
};

const LongitudinalCase longitudinal_cases[] = {
    // emitt_z 1 with sigma 2 at beta gamma 1: beta_z = 4, the spread 0.5.
    {"length_given", me, me, 1, 1, 0, 2, 0, 2, 0.5, -0.25},
    {"length_given_replaces_beta", me, me, 1, 1, 99, 2, 0, 2, 0.5, -0.25},
    {"spread_given", me, me, 1, -2, 0, 0, 0.5, 2, 0.5, 0.5},
    // beta gamma 2: eps_z = 1, sigma = sqrt(8), spread sqrt(1/8).
    {"beta_given", me, 2 * me, 2, 4, 8, 0, 0, std::sqrt(8.0), std::sqrt(1.0 / 8), -0.5},
    {"both_given", mp, 10 * mp, 5, 2, 10, 3, 0.2, 3, 0.2, -0.2},
    {"both_given_no_beta", mp, 10 * mp, 5, 2, 0, 3, 0.2, 3, 0.2, 0.0},
};

TEST_F(TwissBunch, LongitudinalParametersAreCompletedAndChirpedAsAPhysicistExpects) {
  const std::size_t N = 20000;
  const double bound = 5 / std::sqrt(2.0 * N);
  for (LongitudinalCase const& c : longitudinal_cases) {
    Bunch6d_twiss tw;
    tw.emitt_z = c.emitt_z;
    tw.alpha_z = c.alpha_z;
    tw.beta_z = c.beta_z;
    tw.sigma_t = c.sigma_l;
    tw.sigma_pt = c.sigma_d;
    tw.disp_x = 1;
    tw.disp_px = -2;
    tw.disp_y = 0.5;
    tw.disp_py = 3;
    tw.disp_z = 0.25;
    const Bunch6d b(c.mass, 1, 1, c.P_ref, tw, N);
    std::vector<double> t(N), d(N);
    for (std::size_t i = 0; i < N; ++i) {
      Particle const& p = b.get_particle(i);
      const double dev = p.x;  // the drawn deviation p_i
      // Dispersion carries p_i alone, without the chirp.
      ASSERT_NEAR(p.xp, -2 * dev, 1e-12 * (1 + std::fabs(dev))) << c.name;
      ASSERT_NEAR(p.y, 0.5 * dev, 1e-12 * (1 + std::fabs(dev))) << c.name;
      ASSERT_NEAR(p.yp, 3 * dev, 1e-12 * (1 + std::fabs(dev))) << c.name;
      t[i] = p.t - 0.25 * dev;  // the drawn time t_i
      d[i] = dev;
      // The energy deviation is p_i + chirp t_i, taken before the dispersion
      // of t; the energy passes through Pc, so rounding grows with E/P_ref.
      const double expected = dev + c.expected_chirp * t[i];
      ASSERT_NEAR(p.get_pt(c.P_ref), expected, 1e-9 * (1 + std::fabs(expected))) << c.name << " " << i;
    }
    EXPECT_NEAR(rms(t), c.expected_sigma_l, bound * c.expected_sigma_l) << c.name;
    EXPECT_NEAR(rms(d), c.expected_sigma_d, bound * c.expected_sigma_d) << c.name;

    // The same for the time-based bunch: pz = 1000 (Pz - P_ref)/P_ref.
    Bunch6dT_twiss twt;
    twt.emitt_z = c.emitt_z;
    twt.alpha_z = c.alpha_z;
    twt.beta_z = c.beta_z;
    twt.sigma_z = c.sigma_l;
    twt.sigma_pz = c.sigma_d;
    twt.disp_x = 1;
    twt.disp_px = -2;
    twt.disp_z = 0.25;
    const Bunch6dT bt(c.mass, 1, 1, c.P_ref, twt, N);
    std::vector<double> z(N);
    for (std::size_t i = 0; i < N; ++i) {
      ParticleT const& p = bt.get_particle(i);
      const double dev = p.X;
      // Transverse momenta scale with P_ref, not with the particle's own Pz.
      ASSERT_NEAR(p.Px, -2 * dev * c.P_ref / 1000, 1e-12 * c.P_ref * (1 + std::fabs(dev))) << c.name;
      z[i] = p.Z - 0.25 * dev;
      const double pz = 1000 * (p.Pz - c.P_ref) / c.P_ref;
      const double expected = dev + c.expected_chirp * z[i];
      ASSERT_NEAR(pz, expected, 1e-10 * (1 + std::fabs(expected))) << c.name << " " << i;
    }
    EXPECT_NEAR(rms(z), c.expected_sigma_l, bound * c.expected_sigma_l) << c.name;
  }
}

TEST_F(TwissBunch, LongitudinalPlaneWithoutExtentAndUniformSpreads) {
  const std::size_t N = 20000;
  // An emittance with neither spread nor beta_z: no longitudinal extent.
  Bunch6d_twiss flat;
  flat.emitt_z = 3;
  flat.emitt_x = 1;
  flat.beta_x = 1;
  const Bunch6d b(me, 1, -1, 10, flat, N);
  for (std::size_t i = 0; i < N; ++i) {
    ASSERT_EQ(b.get_particle(i).t, 0.0);
    ASSERT_NEAR(b.get_particle(i).Pc, 10.0, 1e-13 * 10);
  }

  // A negative spread asks for a uniform distribution of that full width
  // (before centring): rms width/sqrt(12), range just below the width.
  Bunch6d_twiss u;
  u.sigma_t = -2;
  u.sigma_pt = -0.5;
  u.disp_x = 1;
  const Bunch6d bu(me, 1, -1, 10, u, N);
  const std::vector<double> t = column(bu, [](Particle const& p) { return p.t; });
  const std::vector<double> d = column(bu, [](Particle const& p) { return p.x; });
  const auto [t_lo, t_hi] = std::minmax_element(t.begin() + 1, t.end());
  EXPECT_LT(*t_hi - *t_lo, 2.0);
  EXPECT_GT(*t_hi - *t_lo, 2.0 * (1 - 1e-3));
  const auto [d_lo, d_hi] = std::minmax_element(d.begin() + 1, d.end());
  EXPECT_LT(*d_hi - *d_lo, 0.5);
  EXPECT_GT(*d_hi - *d_lo, 0.5 * (1 - 1e-3));
  // A uniform deviate's sample variance has standard error about
  // 0.9 rms^2/sqrt(N) (its kurtosis is 1.8); five of them on the rms.
  const double bound = 5 * 0.45 / std::sqrt(static_cast<double>(N));
  EXPECT_NEAR(rms(t), 2 / std::sqrt(12.0), bound * 2 / std::sqrt(12.0));
  EXPECT_NEAR(rms(d), 0.5 / std::sqrt(12.0), bound * 0.5 / std::sqrt(12.0));
}

// ---------------------------------------------------------------- cut-off, draws and small bunches

// The longitudinal plane is not rescaled, so its deviates show the cut-off
// directly; only the mean of the other rows (about sigma/sqrt(N)) moves them.
TEST_F(TwissBunch, CutOffRedrawsDeviatesBeyondItAndZeroMeansNoTruncation) {
  const std::size_t N = 20000;
  Bunch6d_twiss tw;
  tw.sigma_t = 1;
  tw.sigma_pt = 1;
  tw.disp_x = 1;
  auto max_abs = [](std::vector<double> const& v) {
    double m = 0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
  };
  const Bunch6d cut(me, 1, -1, 10, tw, N, 2.5);
  const double t_cut = max_abs(column(cut, [](Particle const& p) { return p.t; }));
  const double d_cut = max_abs(column(cut, [](Particle const& p) { return p.x; }));
  EXPECT_LE(t_cut, 2.5 + 0.05);
  EXPECT_GT(t_cut, 2.4);
  EXPECT_LE(d_cut, 2.5 + 0.05);
  // A Gaussian cut at 2.5 sigma has rms 0.95460 (truncated second moment
  // 1 - 2 c phi(c)/(2 Phi(c) - 1) at c = 2.5); five standard errors
  // rms/sqrt(2N) apart from it, and far from the untruncated 1.
  EXPECT_NEAR(rms(column(cut, [](Particle const& p) { return p.t; })), 0.95460, 5 * 0.9546 / std::sqrt(2.0 * N));

  // Without cut-off about 1.2 % of the deviates lie beyond 2.5 sigma and some
  // beyond 3.5 sigma (expected 9 of 20000).
  const Bunch6d untruncated(me, 1, -1, 10, tw, N, 0);
  EXPECT_GT(max_abs(column(untruncated, [](Particle const& p) { return p.t; })), 3.5);
  const Bunch6d negative(me, 1, -1, 10, tw, N, -1);
  EXPECT_GT(max_abs(column(negative, [](Particle const& p) { return p.t; })), 3.5);
}

// A cut-off far below one sigma would redraw practically forever; the bunch
// must still come back, with deviates inside the cut-off (up to the centring
// of the bunch) and spread over it
// (a Gaussian truncated that narrowly is nearly uniform: rms c/sqrt(3)).
TEST_F(TwissBunch, TinyCutOffEndsAndStaysInsideIt) {
  const std::size_t N = 2000;
  const double c = 1e-9;
  Bunch6d_twiss tw;
  tw.sigma_t = 1;
  tw.sigma_pt = 1;
  const Bunch6d b(me, 1, -1, 10, tw, N, c);
  const std::vector<double> t = column(b, [](Particle const& p) { return p.t; });
  for (double x : t) ASSERT_LE(std::fabs(x), 1.05 * c);  // centring moves them by the mean
  EXPECT_NEAR(rms(t), c / std::sqrt(3.0), 0.1 * c);
}

// Draw order: x plane, y plane, then the longitudinal plane.  A plane with
// beta 0 draws nothing, so the next plane starts from the state it would have
// used: from one seed, a bunch with only the y plane has as y what a bunch
// with only the x plane has as x, and the same longitudinal plane; a bunch
// with both planes has that x as well.
TEST_F(TwissBunch, PlaneWithoutBetaDrawsNothing) {
  const std::size_t N = 500;
  Bunch6d_twiss only_x;
  only_x.emitt_x = 1;
  only_x.beta_x = 3;
  only_x.alpha_x = -0.7;
  only_x.sigma_t = 2;
  only_x.sigma_pt = 1;
  Bunch6d_twiss only_y = only_x;
  std::swap(only_y.emitt_x, only_y.emitt_y);
  std::swap(only_y.beta_x, only_y.beta_y);
  std::swap(only_y.alpha_x, only_y.alpha_y);
  Bunch6d_twiss both = only_x;
  both.emitt_y = 1;
  both.beta_y = 3;
  gsl_rng_set(ZLV::rng, 7);
  const Bunch6d a(me, 1, -1, 10, only_x, N);
  gsl_rng_set(ZLV::rng, 7);
  const Bunch6d b(me, 1, -1, 10, only_y, N);
  gsl_rng_set(ZLV::rng, 7);
  const Bunch6d c(me, 1, -1, 10, both, N);
  std::size_t t_differs = 0;
  for (std::size_t i = 0; i < N; ++i) {
    Particle const& p = a.get_particle(i);
    Particle const& q = b.get_particle(i);
    Particle const& r = c.get_particle(i);
    ASSERT_EQ(p.y, 0.0);
    ASSERT_EQ(p.yp, 0.0);
    ASSERT_EQ(q.x, 0.0);
    ASSERT_EQ(q.xp, 0.0);
    ASSERT_EQ(q.y, p.x) << i;
    ASSERT_EQ(q.yp, p.xp) << i;
    ASSERT_EQ(q.t, p.t) << i;
    ASSERT_EQ(q.Pc, p.Pc) << i;
    ASSERT_EQ(r.x, p.x) << i;
    ASSERT_EQ(r.xp, p.xp) << i;
    t_differs += r.t != p.t;
  }
  EXPECT_GT(t_differs, N / 2);  // the y plane of c used the longitudinal draws of a
}

TEST_F(TwissBunch, EmptySingleAndPairBunches) {
  Bunch6d_twiss tw;
  tw.emitt_x = tw.emitt_y = tw.emitt_z = 1;
  tw.beta_x = tw.beta_y = tw.beta_z = 2;
  tw.alpha_x = 1;
  Bunch6dT_twiss twt;
  twt.emitt_x = twt.emitt_y = twt.emitt_z = 1;
  twt.beta_x = twt.beta_y = twt.beta_z = 2;
  const double P = 20;

  // N = 0: nothing built and nothing drawn.
  const unsigned long next = peek_rng();
  EXPECT_EQ(Bunch6d(me, 1, -1, P, tw, 0).size(), 0u);
  EXPECT_EQ(Bunch6dT(me, 1, -1, P, twt, 0).size(), 0u);
  EXPECT_EQ(Bunch6d_QR(me, 1, -1, P, tw, 0).size(), 0u);
  // N = 1: the reference particle alone, carrying the whole population.
  const Bunch6d one(me, 7, -1, P, tw, 1);
  const Bunch6dT one_t(me, 7, -1, P, twt, 1);
  EXPECT_EQ(peek_rng(), next);
  ASSERT_EQ(one.size(), 1u);
  Particle const& p = one.get_particle(0);
  for (double v : {p.x, p.xp, p.y, p.yp, p.t}) EXPECT_EQ(v, 0.0);
  EXPECT_NEAR(p.Pc, P, 1e-13 * P);
  EXPECT_EQ(p.N, 7.0);
  ASSERT_EQ(one_t.size(), 1u);
  EXPECT_DOUBLE_EQ(one_t.get_particle(0).Pz, P);
  EXPECT_EQ(one_t.get_particle(0).X, 0.0);

  // N = 2: the second particle is moved onto the first by the centring, and
  // the measured emittance 0 leaves it there.
  const Bunch6d two(me, 1, -1, P, tw, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NE(peek_rng(), next);
  Particle const& q = two.get_particle(1);
  for (double v : {q.x, q.xp, q.y, q.yp, q.t}) EXPECT_EQ(v, 0.0);
  EXPECT_NEAR(q.Pc, P, 1e-13 * P);
}

// Three particles, centred on the reference, lie on a line through it: their
// emittance is 0, and its rounding residue must not be taken for one (it
// would blow the plane up by orders of magnitude).  Many seeds, because the
// residue has either sign.
TEST_F(TwissBunch, ThreeParticlesKeepTheirDrawnSizes) {
  Bunch6d_twiss tw;
  tw.emitt_x = 1;
  tw.beta_x = 2;
  tw.alpha_x = 0.5;
  const double P = 10, size = std::sqrt(2 * me / P);  // rms of x, mm
  for (unsigned long seed = 1; seed <= 300; ++seed) {
    gsl_rng_set(ZLV::rng, seed);
    const Bunch6d b(me, 1, -1, P, tw, 3, 4.0);
    Particle const& p = b.get_particle(1);
    Particle const& q = b.get_particle(2);
    // Deviates cut at 4: half a difference of two stays within 4 rms.
    ASSERT_LE(std::fabs(p.x), 4 * size * (1 + 1e-12)) << seed;
    ASSERT_NEAR(q.x, -p.x, 1e-15 * size) << seed;
    ASSERT_NEAR(q.xp, -p.xp, 1e-15) << seed;
  }
}

// Out-of-range input is not validated: it flows through as NaN.
TEST_F(TwissBunch, UnphysicalInputGivesNanParticlesThatStayInTheBunch) {
  Bunch6d_twiss tw;
  tw.emitt_x = 1;
  tw.beta_x = -2;
  tw.sigma_pt = -3000;  // energy deviations far below the rest energy
  tw.sigma_t = 1;
  const Bunch6d b(me, 1, -1, 1, tw, 100);
  ASSERT_EQ(b.size(), 100u);
  std::size_t nan_pc = 0;
  for (std::size_t i = 1; i < b.size(); ++i) {
    ASSERT_TRUE(std::isnan(b.get_particle(i).x));
    nan_pc += std::isnan(b.get_particle(i).Pc);
  }
  EXPECT_GT(nan_pc, 0u);
}

TEST_F(TwissBunch, WithoutRandomGeneratorTheConstructorsReportAnInputError) {
  gsl_rng* saved = ZLV::rng;
  ZLV::rng = nullptr;
  Bunch6d_twiss tw;
  Bunch6dT_twiss twt;
  EXPECT_EQ(Bunch6d(me, 1, -1, 1, tw, 1).size(), 1u);  // draws nothing
  EXPECT_THROW(Bunch6d(me, 1, -1, 1, tw, 10), ZLV::EXCEPTION);
  EXPECT_EQ(ZLV::last_error_line(), "Bunch6d(): no random number generator is set");
  EXPECT_THROW(Bunch6dT(me, 1, -1, 1, twt, 10), ZLV::EXCEPTION);
  EXPECT_EQ(ZLV::last_error_line(), "Bunch6dT(): no random number generator is set");
  EXPECT_EQ(Bunch6d_QR(me, 1, -1, 1, tw, 10).size(), 10u);  // uses no pseudo-random numbers
  ZLV::rng = saved;
}

// ---------------------------------------------------------------- quasi-random bunch

bool same_particles(Bunch6d const& a, Bunch6d const& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    Particle const& p = a.get_particle(i);
    Particle const& q = b.get_particle(i);
    if (p.x != q.x || p.xp != q.xp || p.y != q.y || p.yp != q.yp || p.t != q.t || p.Pc != q.Pc ||
        p.N != q.N || p.get_id() != q.get_id())
      return false;
  }
  return true;
}

TEST_F(TwissBunch, QuasiRandomBunchIsDeterministicAndMatchesItsTwissParameters) {
  Bunch6d_twiss tw;
  tw.emitt_x = 1.5;
  tw.beta_x = 8;
  tw.alpha_x = -1;
  tw.emitt_y = 0.5;
  tw.beta_y = 2;
  tw.alpha_y = 0.5;
  tw.sigma_t = 2;
  tw.sigma_pt = 0.3;
  const std::size_t N = 8192;
  const double P = 30, eps_x = 1.5 * me / P, eps_y = 0.5 * me / P;

  const unsigned long next = peek_rng();
  const Bunch6d a = Bunch6d_QR(me, 1e9, -1, P, tw, N);
  ZLV::number_of_threads = 1;
  const Bunch6d b = Bunch6d_QR(me, 1e9, -1, P, tw, N);
  EXPECT_EQ(peek_rng(), next);
  EXPECT_TRUE(same_particles(a, b));
  ASSERT_EQ(a.size(), N);
  EXPECT_EQ(a.get_particle(5).get_id(), 5);
  EXPECT_EQ(a.get_particle(5).N, 1e9 / N);

  // The first point of the sequence maps to the median of each deviate.
  Particle const& r = a.get_particle(0);
  EXPECT_NEAR(r.x, 0.0, 1e-6 * std::sqrt(8 * eps_x));
  EXPECT_NEAR(r.xp, 0.0, 1e-6 * std::sqrt(eps_x / 8) * 2);
  EXPECT_NEAR(r.y, 0.0, 1e-6 * std::sqrt(2 * eps_y));
  EXPECT_NEAR(r.t, 0.0, 1e-6 * 2);
  EXPECT_NEAR(r.Pc, P, 1e-8 * P);

  const PlaneTwiss x = plane_twiss(column(a, [](Particle const& p) { return p.x; }),
                                   column(a, [](Particle const& p) { return p.xp; }));
  const PlaneTwiss y = plane_twiss(column(a, [](Particle const& p) { return p.y; }),
                                   column(a, [](Particle const& p) { return p.yp; }));
  EXPECT_NEAR(x.eps, eps_x, 1e-12 * eps_x);
  EXPECT_NEAR(y.eps, eps_y, 1e-12 * eps_y);
  // Halton points integrate the second moments far better than random ones
  // (whose errors would be about 1/sqrt(N) = 1.1 %); 1 % is generous.
  EXPECT_NEAR(x.beta, 8, 0.01 * 8);
  EXPECT_NEAR(x.alpha, -1, 0.01);
  EXPECT_NEAR(y.beta, 2, 0.01 * 2);
  EXPECT_NEAR(y.alpha, 0.5, 0.01);
  EXPECT_NEAR(rms(column(a, [](Particle const& p) { return p.t; })), 2.0, 0.01 * 2);
  EXPECT_NEAR(rms(column(a, [&](Particle const& p) { return p.get_pt(P); })), 0.3, 0.01 * 0.3);
}

TEST_F(TwissBunch, QuasiRandomDeviatesEndAtTheCutOffAndUniformSpreadsUseTheSequence) {
  Bunch6d_twiss tw;
  tw.sigma_t = 1;
  tw.sigma_pt = 1;
  tw.disp_x = 1;
  const std::size_t N = 20000;
  auto max_abs_t = [](Bunch6d const& b) {
    double m = 0;
    for (std::size_t i = 0; i < b.size(); ++i) m = std::max(m, std::fabs(b.get_particle(i).t));
    return m;
  };
  // The table of the cut-off ends at 2.5; without cut-off at 6, which 20000
  // points do not reach (the largest expected is near 4).
  const double cut = max_abs_t(Bunch6d_QR(me, 1, -1, 10, tw, N, 2.5));
  EXPECT_LE(cut, 2.5 + 1e-9);
  EXPECT_GT(cut, 2.45);
  EXPECT_GT(max_abs_t(Bunch6d_QR(me, 1, -1, 10, tw, N)), 3.5);

  // A negative spread: sigma (U - 1/2) with U the sequence itself, a width of
  // |sigma| and, at the first Halton point (1/11 in the fifth dimension),
  // t = -2 (1/11 - 1/2).
  tw.sigma_t = -2;
  const Bunch6d u = Bunch6d_QR(me, 1, -1, 10, tw, N);
  EXPECT_NEAR(u.get_particle(0).t, -2 * (1.0 / 11 - 0.5), 1e-15);
  double lo = 0, hi = 0;
  for (std::size_t i = 0; i < N; ++i) {
    lo = std::min(lo, u.get_particle(i).t);
    hi = std::max(hi, u.get_particle(i).t);
  }
  EXPECT_LE(hi - lo, 2.0);
  EXPECT_GT(hi - lo, 2.0 * (1 - 1e-3));

  // A NaN cut-off reaches the normal table, which cannot be sampled.
  EXPECT_THROW(Bunch6d_QR(me, 1, -1, 10, tw, 10, std::nan("")), ZLV::EXCEPTION);
}

}  // namespace
