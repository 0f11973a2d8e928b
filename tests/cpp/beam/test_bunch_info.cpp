// Bunch statistics against closed forms.
//
// The test bunches are the 64 corners u of the cube {-1, 1}^6, mapped
// linearly onto phase space, q = q0 + L u.  Over the corners every u_j sums to
// 0 and sum u_j u_k = 64 delta_jk, so the mean is q0 and the covariance with
// Bessel's factor is exactly k L L^T with k = 64/63: every second moment,
// emittance and Twiss function is known in closed form from L.

#include <gtest/gtest.h>

#include <gsl/gsl_errno.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "beam/bunch6d.hpp"
#include "beam/bunch6d_info.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/bunch6dt_info.hpp"
#include "beam/bunch_statistics.hpp"
#include "beam/particle_selector.hpp"
#include "numerics/matrix_nd.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"
#include "support/seeded_threads.hpp"

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double k_bessel = 64.0 / 63.0;

std::vector<std::array<double, 6>> cube_corners() {
  std::vector<std::array<double, 6>> u(64);
  for (std::size_t i = 0; i < 64; ++i)
    for (std::size_t j = 0; j < 6; ++j) u[i][j] = (i >> j) & 1 ? 1.0 : -1.0;
  return u;
}

// Equal to a closed form up to the rounding of sums over 64 terms and of the
// eigen-solver: 1e-10 relative.
void expect_close(double actual, double expected, char const* what) {
  EXPECT_NEAR(actual, expected, 1e-10 * std::fabs(expected) + 1e-13) << what;
}

class BunchInfoTest : public zlv_test::SeededTest<2> {};

// Runs f and returns what it wrote on standard error.
template <class F>
std::string stderr_of(F f) {
  ZLV::warning(0);
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

std::size_t count_of(std::string const& text, std::string const& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ------------------------------------------------------------ s-based bunch

// Design of the s-based test bunch, in the coordinates of the records.
struct Design6d {
  double m = 100;         // MeV/c^2
  double E0 = 300;        // MeV
  double e = 0.5;         // energy spread: E = E0 + e u6, MeV
  double ex = 2, bx = 5, ax = 1.5;     // geometric emittance mm mrad, beta m, alpha
  double ey = 1, by = 3, ay = -0.5;
  double DxE = 0.8, DpxE = 0.1;        // x and xp per MeV of energy deviation
  double a = 2, bE = 0.3;              // t = t0 + a u5 + bE e u6, mm/c
  double x0 = 0.5, xp0 = -0.2, y0 = -1, yp0 = 0.3, t0 = 10;
  double Nmacro = 2.5;

  double A() const { return std::sqrt(ex * bx); }
  double B() const { return -ax * std::sqrt(ex / bx); }
  double C() const { return std::sqrt(ex / bx); }
  double F() const { return std::sqrt(ey * by); }
  double G() const { return -ay * std::sqrt(ey / by); }
  double H() const { return std::sqrt(ey / by); }
  double P_minus() const { return std::sqrt((E0 - e) * (E0 - e) - m * m); }
  double P_plus() const { return std::sqrt((E0 + e) * (E0 + e) - m * m); }

  void fill(Particle& p, std::array<double, 6> const& u, int id) const {
    p.mass = m;
    p.Q = 1;
    p.N = Nmacro;
    p.x = x0 + A() * u[0] + DxE * e * u[5];
    p.xp = xp0 + B() * u[0] + C() * u[1] + DpxE * e * u[5];
    p.y = y0 + F() * u[2];
    p.yp = yp0 + G() * u[2] + H() * u[3];
    p.t = t0 + a * u[4] + bE * e * u[5];
    const double E = E0 + e * u[5];
    p.Pc = std::sqrt(E * E - m * m);
    p.Sx = 0.3 + 0.1 * u[0];
    p.Sy = -0.2;
    p.Sz = 0.5 + 0.2 * u[3];
    p.set_id(id);
  }
};

// The 64 design particles; with lost_reference the list starts with a lost
// record of id 0 (so the reference is the centroid); two lost records with
// NaN coordinates close the list either way.
Bunch6d design_bunch(Design6d const& d, bool lost_reference) {
  const auto u = cube_corners();
  Bunch6d b;
  b.S = 12.5;
  if (lost_reference) {
    b.resize(1);
    b.get_particle(0).lost_at(3);
    b.get_particle(0).Pc = 1e6;  // would give another normalisation if used
    b.get_particle(0).mass = 1;
  }
  const std::size_t first = b.size();
  b.resize(first + 64 + 2);
  for (std::size_t i = 0; i < 64; ++i)
    d.fill(b.get_particle(first + i), u[i], static_cast<int>(i) + (lost_reference ? 1 : 0));
  for (std::size_t i = 64; i < 66; ++i) {
    Particle& p = b.get_particle(first + i);
    p = Particle(nan_value, nan_value, nan_value, nan_value, nan_value, nan_value);
    p.mass = nan_value;
    p.N = 1e9;
    p.set_id(100 + static_cast<int>(i));
    p.lost_at(1);
  }
  return b;
}

// The closed forms of the design, for reference momentum P0 and mass m0.
void expect_design_info(Design6d const& d, Bunch6d_info const& info, double P0, double m0) {
  const double k = k_bessel, bg = P0 / m0;
  const double sd = 1000 * d.e / P0;  // rms of delta = 1000 E/P0 over the corners, per mille
  const double A = d.A(), B = d.B(), C = d.C();
  // (x, xp) block of L L^T, the energy part included.
  const double xx = A * A + d.DxE * d.DxE * d.e * d.e;
  const double xxp = A * B + d.DxE * d.DpxE * d.e * d.e;
  const double xpxp = B * B + C * C + d.DpxE * d.DpxE * d.e * d.e;
  const double det_x = xx * xpxp - xxp * xxp;

  EXPECT_EQ(info.S, 12.5);
  expect_close(info.mean_x, d.x0, "mean_x");
  expect_close(info.mean_xp, d.xp0, "mean_xp");
  expect_close(info.mean_y, d.y0, "mean_y");
  expect_close(info.mean_yp, d.yp0, "mean_yp");
  expect_close(info.mean_t, d.t0, "mean_t");
  expect_close(info.mean_E, d.E0, "mean_E");
  expect_close(info.mean_K, d.E0 - d.m, "mean_K");
  expect_close(info.mean_P, (d.P_plus() + d.P_minus()) / 2, "mean_P");
  expect_close(info.mean_Sx, 0.3, "mean_Sx");
  expect_close(info.mean_Sy, -0.2, "mean_Sy");
  expect_close(info.mean_Sz, 0.5, "mean_Sz");

  expect_close(info.sigma_x, std::sqrt(k * xx), "sigma_x");
  expect_close(info.sigma_y, std::sqrt(k) * d.F(), "sigma_y");
  expect_close(info.sigma_t, std::sqrt(k * (d.a * d.a + d.bE * d.bE * d.e * d.e)), "sigma_t");
  expect_close(info.sigma_E, std::sqrt(k) * d.e, "sigma_E");
  expect_close(info.sigma_pt, 1000 * std::sqrt(k) * d.e / P0, "sigma_pt");
  expect_close(info.sigma_P, std::sqrt(k) * (d.P_plus() - d.P_minus()) / 2, "sigma_P");

  expect_close(info.emitt_x, bg * k * std::sqrt(det_x), "emitt_x");
  expect_close(info.emitt_y, bg * k * d.ey, "emitt_y");
  expect_close(info.emitt_z, bg * k * d.a * sd, "emitt_z");
  expect_close(info.emitt_4d, bg * k * std::pow(det_x, 0.25) * std::sqrt(d.ey), "emitt_4d");
  // det L = A C F H a sd = ex ey a sd (block triangular).
  expect_close(info.emitt_6d, bg * k * std::cbrt(d.ex * d.ey * d.a * sd), "emitt_6d");

  // beta and alpha are both of the dispersion-free (x, xp) covariance, so
  // the design's own Twiss pair comes back (and beta gamma - alpha^2 = 1).
  expect_close(info.beta_x, d.bx, "beta_x");
  expect_close(info.alpha_x, d.ax, "alpha_x");
  expect_close(info.beta_y, d.by, "beta_y");
  expect_close(info.alpha_y, d.ay, "alpha_y");
  expect_close(info.beta_z, d.a / sd, "beta_z");
  expect_close(info.alpha_z, -d.bE * d.e / d.a, "alpha_z");
  expect_close(info.disp_x, d.DxE * P0 / 1000, "disp_x");
  expect_close(info.disp_px, d.DpxE * P0 / 1000, "disp_px");
  expect_close(info.disp_z, d.bE * P0 / 1000, "disp_z");
  EXPECT_NEAR(info.disp_y, 0, 1e-13);
  EXPECT_NEAR(info.disp_py, 0, 1e-13);
  EXPECT_DOUBLE_EQ(info.transmission, 64 * d.Nmacro);
}

// Momentum components over the design particles, from their definition
// P (xp, yp, 1000)/|(xp, yp, 1000)|.
void expect_momentum_moments(Bunch6d const& b, Bunch6d_info const& info, double P0) {
  double sum[3] = {0, 0, 0}, sum2[2] = {0, 0};
  std::vector<std::array<double, 3>> P;
  for (std::size_t i = 0; i < b.size(); ++i) {
    Particle const& p = b.get_particle(i);
    if (!p.is_valid()) continue;
    const double d = std::sqrt(p.xp * p.xp + p.yp * p.yp + 1e6);
    P.push_back({p.Pc * p.xp / d, p.Pc * p.yp / d, 1000 * p.Pc / d});
    for (int j = 0; j < 3; ++j) sum[j] += P.back()[j];
  }
  const double n = static_cast<double>(P.size());
  for (auto const& q : P)
    for (int j = 0; j < 2; ++j) sum2[j] += (q[j] - sum[j] / n) * (q[j] - sum[j] / n);
  expect_close(info.mean_Px, sum[0] / n, "mean_Px");
  expect_close(info.mean_Py, sum[1] / n, "mean_Py");
  expect_close(info.mean_Pz, sum[2] / n, "mean_Pz");
  expect_close(info.sigma_px, 1000 * std::sqrt(sum2[0] / (n - 1)) / P0, "sigma_px");
  expect_close(info.sigma_py, 1000 * std::sqrt(sum2[1] / (n - 1)) / P0, "sigma_py");
}

TEST_F(BunchInfoTest, Bunch6dMomentsEmittancesTwissAndDispersionOfAKnownCovariance) {
  const Design6d d;
  const Bunch6d b = design_bunch(d, false);
  Bunch6d_info info;
  const std::string err = stderr_of([&] { info = b.get_info(); });
  EXPECT_EQ(err, "");
  // Reference: record 0 (id 0, alive), at E0 - e.
  expect_design_info(d, info, d.P_minus(), d.m);
  expect_momentum_moments(b, info, d.P_minus());
  // Repeated statistics of one bunch give the same record.
  const Bunch6d_info again = b.get_info();
  EXPECT_EQ(again.emitt_6d, info.emitt_6d);
  EXPECT_EQ(again.rmax90, info.rmax90);
}

TEST_F(BunchInfoTest, Bunch6dLostReferenceNormalisesWithTheCentroidAndWarns) {
  const Design6d d;
  const Bunch6d b = design_bunch(d, true);
  Bunch6d_info info;
  const std::string err = stderr_of([&] { info = b.get_info(); });
  EXPECT_EQ(count_of(err,
                     "as the beam's first particle was lost, Bunch6d::get_info() will use the beam centroid as "
                     "reference particle.\n"),
            1u);
  // The centroid of the alive records: mean Pc and the common mass.
  expect_design_info(d, info, (d.P_plus() + d.P_minus()) / 2, d.m);
}

TEST_F(BunchInfoTest, Bunch6dSelectorNarrowerThanTheAliveSetKeepsTheAliveCentroid) {
  const Design6d d;
  const Bunch6d b = design_bunch(d, false);
  struct RightHalf : ParticleSelector {
    using ParticleSelector::operator();
    double x0;
    explicit RightHalf(double x) : x0(x) {}
    bool operator()(Particle const& p) const override { return p.is_valid() && p.x > x0; }
  };
  // x - x0 = A u1 + DxE e u6 with A > DxE e: x > x0 is the half u1 = +1.
  ASSERT_GT(d.A(), d.DxE * d.e);
  const Bunch6d_info info = b.get_info(RightHalf(d.x0));
  EXPECT_DOUBLE_EQ(info.transmission, 32 * d.Nmacro);
  expect_close(info.mean_x, d.x0, "mean_x of the alive records");
  expect_close(info.mean_E, d.E0, "mean_E of the selection");
  // About x0, over the 32 selected: sum (A + DxE e u6)^2 = 32 (A^2 + (DxE e)^2).
  const double s2 = 32 * (d.A() * d.A() + d.DxE * d.DxE * d.e * d.e) / 31;
  expect_close(info.sigma_x, std::sqrt(s2), "sigma_x about the alive centroid");
}

TEST_F(BunchInfoTest, Bunch6dEqualMomentaHaveNoDispersion) {
  Design6d d;
  d.e = 0;
  const Bunch6d_info info = design_bunch(d, false).get_info();
  EXPECT_EQ(info.disp_x, 0);
  EXPECT_EQ(info.disp_px, 0);
  EXPECT_EQ(info.disp_y, 0);
  EXPECT_EQ(info.disp_z, 0);
  expect_close(info.beta_x, d.bx, "beta_x");
  expect_close(info.alpha_x, d.ax, "alpha_x");
  expect_close(info.emitt_x, k_bessel * d.ex * d.P_minus() / d.m, "emitt_x");
  EXPECT_EQ(info.sigma_E, 0);
}

TEST_F(BunchInfoTest, Bunch6dSmallAndEmptyBunches) {
  // No record: zeros and S, no message.
  Bunch6d empty;
  empty.S = 7;
  Bunch6d_info info;
  EXPECT_EQ(stderr_of([&] { info = empty.get_info(); }), "");
  EXPECT_EQ(info.S, 7);
  EXPECT_EQ(info.mean_K, 0);
  EXPECT_EQ(info.rmax, 0);
  EXPECT_EQ(info.transmission, 0);

  // Three alive particles at x = 1, 2, 3 mm: mean 2, Bessel's (1 + 0 + 1)/2.
  Bunch6d three(3);
  for (std::size_t i = 0; i < 3; ++i) {
    Particle& p = three.get_particle(i);
    p.x = static_cast<double>(i + 1);
    p.mass = 1;
    p.Pc = 10;
    p.N = 1;
    p.set_id(static_cast<int>(i));
  }
  info = three.get_info();
  EXPECT_DOUBLE_EQ(info.mean_x, 2);
  EXPECT_DOUBLE_EQ(info.sigma_x, 1);
  EXPECT_DOUBLE_EQ(info.rmax, 3);

  // One selected particle: means and radii, but no spreads.
  Bunch6d one = three;
  one.get_particle(1).lost_at(0);
  one.get_particle(2).lost_at(0);
  info = one.get_info();
  EXPECT_DOUBLE_EQ(info.mean_x, 1);
  EXPECT_DOUBLE_EQ(info.mean_E, std::hypot(1.0, 10.0));
  EXPECT_DOUBLE_EQ(info.rmax, 1);
  EXPECT_DOUBLE_EQ(info.transmission, 1);
  for (double v : {info.sigma_x, info.sigma_E, info.emitt_x, info.emitt_6d, info.alpha_x, info.beta_x, info.disp_x,
                   info.disp_py})
    EXPECT_EQ(v, 0);

  // All lost: the centroid warning, and zeros but S (mean_K included).
  Bunch6d lost = three;
  lost.S = 2;
  for (std::size_t i = 0; i < 3; ++i) lost.get_particle(i).lost_at(1);
  const std::string err = stderr_of([&] { info = lost.get_info(); });
  EXPECT_NE(err.find("Bunch6d::get_info() will use the beam centroid"), std::string::npos);
  double const* fields = &info.S;
  EXPECT_EQ(fields[0], 2);
  for (std::size_t i = 1; i < 44; ++i) EXPECT_EQ(fields[i], 0) << "field " << i;
}

// ---------------------------------------------------------- radius quantiles

TEST_F(BunchInfoTest, RadiusQuantiles) {
  std::mt19937 engine(7);
  static_assert(sizeof(Bunch6d_info) == 44 * sizeof(double), "44 numbers");
  static_assert(sizeof(Bunch6dT_info) == 40 * sizeof(double), "40 numbers");
  // Radii^2 1, 4, 9, 16: g = 3, floor(0.9 g) = floor(0.99 g) = floor(0.999 g) = 2.
  {
    Bunch6d b(4);
    Bunch6dT bt(4);
    const double r[4] = {3, 1, 4, 2};
    for (std::size_t i = 0; i < 4; ++i) {
      b.get_particle(i).y = r[i];
      bt.get_particle(i).X = r[i];
      b.get_particle(i).set_id(static_cast<int>(i));
      bt.get_particle(i).set_id(static_cast<int>(i));
    }
    const Bunch6d_info info = b.get_info();
    const Bunch6dT_info infot = bt.get_info();
    EXPECT_EQ(info.rmax, 4);
    EXPECT_EQ(info.rmax90, 3);
    EXPECT_EQ(info.rmax99, 3);
    EXPECT_EQ(info.rmax99p9, 3);
    EXPECT_EQ(infot.rmax, 4);
    EXPECT_EQ(infot.rmax90, 3);
    EXPECT_EQ(infot.rmax99p9, 3);
  }
  // Radii 1 ... 1000 in a shuffled order: g = 999 and the quantile indices
  // 899, 989, 998, so radii 900, 990 and 999.
  {
    std::vector<double> r(1000);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<double>(i + 1);
    std::shuffle(r.begin(), r.end(), engine);
    Bunch6dT bt(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) {
      // On a circle of radius r: X = 0.6 r, Y = 0.8 r.
      bt.get_particle(i).X = 0.6 * r[i];
      bt.get_particle(i).Y = 0.8 * r[i];
      bt.get_particle(i).set_id(static_cast<int>(i));
    }
    const Bunch6dT_info info = bt.get_info();
    EXPECT_NEAR(info.rmax, 1000, 1e-12);
    EXPECT_NEAR(info.rmax90, 900, 1e-12);
    EXPECT_NEAR(info.rmax99, 990, 1e-12);
    EXPECT_NEAR(info.rmax99p9, 999, 1e-12);
  }
  // A NaN radius ranks last instead of upsetting the ordering: radii 1 ... 10
  // and a NaN, g = 10, floor(0.9 g) = floor(0.99 g) = floor(0.999 g) = 9.
  std::vector<double> radii2 = {49, 16, 1, nan_value, 9, 100, 4, 81, 25, 64, 36};
  const auto q = ZLV::bunch_statistics::radius_quantiles(radii2);
  EXPECT_TRUE(std::isnan(q.rmax));
  EXPECT_EQ(q.rmax90, 10);
  EXPECT_EQ(q.rmax99p9, 10);
  // Ties and a quantile index below the top: radii^2 of 0 ... 200 twice.
  std::vector<double> ties;
  for (int r = 200; r >= 0; --r) ties.insert(ties.end(), {double(r) * r, double(r) * r});
  std::shuffle(ties.begin(), ties.end(), engine);
  const auto qt = ZLV::bunch_statistics::radius_quantiles(ties);
  // m = 402, g = 401: indices 360, 396, 400 of 0, 0, 1, 1, ... are r = 180, 198, 200.
  EXPECT_EQ(qt.rmax, 200);
  EXPECT_EQ(qt.rmax90, 180);
  EXPECT_EQ(qt.rmax99, 198);
  EXPECT_EQ(qt.rmax99p9, 200);
  std::vector<double> none;
  EXPECT_EQ(ZLV::bunch_statistics::radius_quantiles(none).rmax, 0);
}

TEST_F(BunchInfoTest, SymmetricDeterminant) {
  // Eigenvalues 1 and 3 for [[2, 1], [1, 2]]; a diagonal 3x3 block.
  EXPECT_NEAR(symmetric_determinant(MatrixNd{{2, 1}, {1, 2}}), 3, 1e-14);
  EXPECT_NEAR(symmetric_determinant(MatrixNd{{2, 0, 0}, {0, 3, 0}, {0, 0, 0.5}}), 3, 1e-14);
  EXPECT_EQ(symmetric_determinant(MatrixNd()), 0);
  EXPECT_EQ(symmetric_determinant(MatrixNd(2, 3, 1.0)), 0);
  // The argument is a copy: the caller's matrix survives the solver.
  const MatrixNd M{{4, 1}, {1, 4}};
  symmetric_determinant(M);
  EXPECT_EQ(M(0, 1), 1);
  // Positive definite 6x6, L L^T of a lower triangle L: det = prod L_ii^2.
  const double L[6][6] = {{1.5, 0, 0, 0, 0, 0},       {0.3, 2.0, 0, 0, 0, 0},        {-0.7, 0.2, 0.8, 0, 0, 0},
                          {0.1, -0.4, 0.5, 1.1, 0, 0}, {0.9, 0.6, -0.3, 0.2, 0.6, 0}, {-0.2, 0.1, 0.4, -0.8, 0.3, 1.3}};
  MatrixNd A(6, 6, 0.0);
  double det = 1;
  for (std::size_t i = 0; i < 6; ++i) {
    det *= L[i][i] * L[i][i];
    for (std::size_t j = 0; j < 6; ++j)
      for (std::size_t k = 0; k < 6; ++k) A(i, j) += L[i][k] * L[j][k];
  }
  EXPECT_NEAR(symmetric_determinant(A), det, 1e-13 * det);
  // Not positive definite: indefinite (eigenvalues 3 and -1) and singular
  // (0 and 2).
  EXPECT_NEAR(symmetric_determinant(MatrixNd{{1, 2}, {2, 1}}), -3, 1e-14);
  EXPECT_NEAR(symmetric_determinant(MatrixNd{{1, 1}, {1, 1}}), 0, 1e-15);
}

// --------------------------------------------------------- time-based bunch

struct Design6dT {
  double m = 50;                   // MeV/c^2
  double Pz0 = 400, s = 2;         // Pz = Pz0 + s u6, MeV/c
  double A = 1.2, B = -0.3, C = 0.25;   // X = X0 + A u1 + cX s u6, Px = Px0 + B u1 + C u2 + cPx s u6
  double F = 0.7, G = 0.1, H = 0.4;     // Y = Y0 + F u3, Py = Py0 + G u3 + H u4
  double a = 3;                    // Z = Z0 + a u5 + cZ s u6
  double cX = 0.05, cPx = 0.02, cZ = 0.4;
  double X0 = 1, Px0 = 0.5, Y0 = -2, Py0 = -0.25, Z0 = 100;
};

Bunch6dT design_bunch_t(Design6dT const& d) {
  const auto u = cube_corners();
  Bunch6dT b(66);
  b.t = 42;
  for (std::size_t i = 0; i < 64; ++i) {
    ParticleT& p = b.get_particle(i);
    p.mass = d.m;
    p.N = 3;
    p.X = d.X0 + d.A * u[i][0] + d.cX * d.s * u[i][5];
    p.Px = d.Px0 + d.B * u[i][0] + d.C * u[i][1] + d.cPx * d.s * u[i][5];
    p.Y = d.Y0 + d.F * u[i][2];
    p.Py = d.Py0 + d.G * u[i][2] + d.H * u[i][3];
    p.Z = d.Z0 + d.a * u[i][4] + d.cZ * d.s * u[i][5];
    p.Pz = d.Pz0 + d.s * u[i][5];
    p.Sz = 0.25 * u[i][2] - 0.5;
    p.set_id(static_cast<int>(i));
  }
  for (std::size_t i = 64; i < 66; ++i) {
    ParticleT& p = b.get_particle(i);
    p.X = p.Px = p.Y = p.Py = p.Z = p.Pz = p.mass = nan_value;
    p.N = 1e9;
    p.set_id(static_cast<int>(i));
    p.lost_at(1);
  }
  return b;
}

TEST_F(BunchInfoTest, Bunch6dTMomentsEmittancesTwissAndDispersionOfAKnownCovariance) {
  const Design6dT d;
  const Bunch6dT b = design_bunch_t(d);
  Bunch6dT_info info;
  EXPECT_EQ(stderr_of([&] { info = b.get_info(); }), "");
  const double k = k_bessel;
  ParticleT const& ref = b.get_particle(0);  // id 0
  const double P0 = std::sqrt(ref.Px * ref.Px + ref.Py * ref.Py + ref.Pz * ref.Pz), m0 = d.m;
  const double s = d.s;
  const double xx = d.A * d.A + d.cX * d.cX * s * s;
  const double xpx = d.A * d.B + d.cX * d.cPx * s * s;
  const double pxpx = d.B * d.B + d.C * d.C + d.cPx * d.cPx * s * s;
  const double det_x = xx * pxpx - xpx * xpx;

  EXPECT_EQ(info.t, 42);
  expect_close(info.mean_X, d.X0, "mean_X");
  expect_close(info.mean_Px, d.Px0, "mean_Px");
  expect_close(info.mean_Y, d.Y0, "mean_Y");
  expect_close(info.mean_Py, d.Py0, "mean_Py");
  expect_close(info.mean_Z, d.Z0, "mean_Z");
  expect_close(info.mean_Pz, d.Pz0, "mean_Pz");
  expect_close(info.mean_Sz, -0.5, "mean_Sz");
  double sumE = 0, sumE2 = 0;
  for (std::size_t i = 0; i < 64; ++i) sumE += b.get_particle(i).get_total_energy();
  for (std::size_t i = 0; i < 64; ++i) sumE2 += std::pow(b.get_particle(i).get_total_energy() - sumE / 64, 2);
  expect_close(info.mean_E, sumE / 64, "mean_E");
  expect_close(info.mean_K, sumE / 64 - d.m, "mean_K");
  expect_close(info.sigma_E, std::sqrt(sumE2 / 63), "sigma_E");

  expect_close(info.sigma_X, std::sqrt(k * xx), "sigma_X");
  expect_close(info.sigma_Px, std::sqrt(k * pxpx), "sigma_Px");
  expect_close(info.sigma_Y, std::sqrt(k) * d.F, "sigma_Y");
  expect_close(info.sigma_Py, std::sqrt(k * (d.G * d.G + d.H * d.H)), "sigma_Py");
  expect_close(info.sigma_Z, std::sqrt(k * (d.a * d.a + d.cZ * d.cZ * s * s)), "sigma_Z");
  expect_close(info.sigma_Pz, std::sqrt(k) * s, "sigma_Pz");

  expect_close(info.emitt_x, 1000 * k * std::sqrt(det_x) / m0, "emitt_x");
  expect_close(info.emitt_y, 1000 * k * d.F * d.H / m0, "emitt_y");
  expect_close(info.emitt_z, 1000 * k * d.a * s / m0, "emitt_z");
  expect_close(info.emitt_4d, 1000 * k * std::pow(det_x, 0.25) * std::sqrt(d.F * d.H) / m0, "emitt_4d");
  expect_close(info.emitt_6d, 1000 * k * std::cbrt(d.A * d.C * d.F * d.H * d.a * s) / m0, "emitt_6d");

  // Twiss in mm and mrad (slopes 1000 P/P0): beta = A^2 / (A C 1000/P0).
  expect_close(info.beta_x, d.A * P0 / (1000 * d.C), "beta_x");
  // alpha of the dispersion-free covariance, A B over the emittance A C.
  expect_close(info.alpha_x, -d.A * d.B / (d.A * d.C), "alpha_x");
  expect_close(info.beta_y, d.F * P0 / (1000 * d.H), "beta_y");
  expect_close(info.alpha_y, -d.F * d.G / (d.F * d.H), "alpha_y");
  expect_close(info.beta_z, d.a * P0 / (1000 * s), "beta_z");
  expect_close(info.alpha_z, -d.cZ * s / d.a, "alpha_z");
  // X per unit dPz/Pz: mean Pz times X per MeV/c.
  expect_close(info.disp_x, d.Pz0 * d.cX, "disp_x");
  expect_close(info.disp_z, d.Pz0 * d.cZ, "disp_z");
  expect_close(info.disp_px, d.cPx, "disp_px");
  EXPECT_NEAR(info.disp_y, 0, 1e-12);
  EXPECT_NEAR(info.disp_py, 0, 1e-13);
  EXPECT_DOUBLE_EQ(info.transmission, 64 * 3);
}

TEST_F(BunchInfoTest, RecordsDoNotDependOnTheThreadCount) {
  const Bunch6d b = design_bunch(Design6d(), false);
  const Bunch6dT bt = design_bunch_t(Design6dT());
  ZLV::number_of_threads = 1;
  const Bunch6d_info one = b.get_info();
  const Bunch6dT_info oneT = bt.get_info();
  for (std::size_t threads : {2, 5}) {
    ZLV::number_of_threads = threads;
    const Bunch6d_info many = b.get_info();
    const Bunch6dT_info manyT = bt.get_info();
    EXPECT_EQ(std::memcmp(&one, &many, sizeof one), 0) << threads;
    EXPECT_EQ(std::memcmp(&oneT, &manyT, sizeof oneT), 0) << threads;
  }
}

TEST_F(BunchInfoTest, Bunch6dTSmallAndDegenerateBunches) {
  Bunch6dT empty;
  empty.t = 9;
  Bunch6dT_info info;
  EXPECT_EQ(stderr_of([&] { info = empty.get_info(); }), "");
  double const* fields = &info.t;
  EXPECT_EQ(fields[0], 9);
  for (std::size_t i = 1; i < 40; ++i) EXPECT_EQ(fields[i], 0) << "field " << i;

  // Equal momenta: dispersions 0 and beta from the projected emittance.
  Design6dT d;
  d.s = 0;
  info = design_bunch_t(d).get_info();
  EXPECT_EQ(info.disp_x, 0);
  EXPECT_EQ(info.disp_z, 0);
  EXPECT_EQ(info.disp_px, 0);
  const double P0 = std::sqrt(std::pow(d.Px0 - d.B - d.C, 2) + std::pow(d.Py0 - d.G - d.H, 2) + d.Pz0 * d.Pz0);
  expect_close(info.beta_x, d.A * P0 / (1000 * d.C), "beta_x");

  // One selected record: finite means and radii, NaN spreads (n/(n - 1)).
  Bunch6dT one = design_bunch_t(Design6dT());
  for (std::size_t i = 1; i < 64; ++i) one.get_particle(i).lost_at(0);
  info = one.get_info();
  ParticleT const& p = one.get_particle(0);
  EXPECT_EQ(info.mean_X, p.X);
  EXPECT_EQ(info.mean_Pz, p.Pz);
  EXPECT_DOUBLE_EQ(info.rmax, std::hypot(p.X, p.Y));
  EXPECT_EQ(info.transmission, 3);
  for (double v : {info.sigma_X, info.sigma_Pz, info.sigma_E, info.emitt_x, info.emitt_6d, info.alpha_x,
                   info.beta_x, info.disp_x})
    EXPECT_TRUE(std::isnan(v));

  // The id-0 record outside the selection: centroid reference and a warning.
  Bunch6dT b = design_bunch_t(Design6dT());
  b.get_particle(0).lost_at(0);
  const std::string err = stderr_of([&] { info = b.get_info(); });
  EXPECT_EQ(count_of(err,
                     "as the beam's first particle was lost, Bunch6dT::get_info() will use the beam centroid as "
                     "reference particle.\n"),
            1u);
  EXPECT_TRUE(std::isfinite(info.beta_x));
}

// ------------------------------------------------------ lookup by format

struct InfoCase {
  char const* format;
  std::vector<double> expected;  // a value v >= 1e6 stands for field v - 1e6
  char const* refused;           // the token of the ValueError, or null
};

// Resolves the field references of a case against a record whose field i
// holds 0.5 + i.
std::vector<double> resolve(std::vector<double> const& expected, double const* fields) {
  std::vector<double> v;
  for (double e : expected) v.push_back(e >= 1e6 ? fields[static_cast<std::size_t>(e - 1e6)] : e);
  return v;
}

// A format with an unknown key is refused, its text written once on the
// error stream as well; any other gives its values without a word.
template <class Info>
void check_cases(std::vector<InfoCase> const& cases, std::size_t fields_count) {
  Info info;
  double* fields = reinterpret_cast<double*>(&info);
  for (std::size_t i = 0; i < fields_count; ++i) fields[i] = 0.5 + static_cast<double>(i);
  for (InfoCase const& c : cases) {
    ZLV::error(0);
    const auto before = ZLV::error_line_count();
    if (c.refused == nullptr) {
      EXPECT_EQ(info.get_bunch_info(c.format), resolve(c.expected, fields)) << c.format;
      EXPECT_EQ(ZLV::error_line_count(), before) << c.format;
      continue;
    }
    const std::string text = std::string("unknown identifier '%") + c.refused + "'";
    try {
      info.get_bunch_info(c.format);
      ADD_FAILURE() << c.format << " accepted";
    } catch (ZLV::ValueError const& e) {
      EXPECT_EQ(e.what(), text) << c.format;
    }
    EXPECT_EQ(ZLV::error_line_count(), before + 1) << c.format;
    EXPECT_EQ(ZLV::last_error_line(), text) << c.format;
  }
}

constexpr double f = 1e6;  // field reference offset of InfoCase

TEST_F(BunchInfoTest, Bunch6dInfoLookupByFormat) {
  check_cases<Bunch6d_info>(
      {
          {"%mean_x %sigma_x", {f + 1, f + 15}, nullptr},
          {"%rmax99.9", {f + 42}, nullptr},
          {"%rmax99", {f + 41}, nullptr},
          {"%rmax99p9 %rmax90 %rmax", {f + 42, f + 40, f + 39}, nullptr},
          {"%S 0 %N", {f + 0, 0, f + 43}, nullptr},
          {"%transmission", {f + 43}, nullptr},
          {"%foo %mean_x", {}, "foo"},
          {"%foo %bar", {}, "foo"},
          {"no key at all", {}, nullptr},
          {"", {}, nullptr},
          {"1 2 %S", {1, f + 0}, nullptr},
          {"%1e3", {}, "1e3"},
          {"%1e3 %S", {}, "1e3"},
          {"%S 5", {f + 0}, nullptr},
          {"%mean_Pc %mean_P %mean_xp %mean_x", {f + 9, f + 9, f + 4, f + 1}, nullptr},
          {"%sigma_pt%sigma_px%sigma_P", {f + 20, f + 18, f + 22}, nullptr},
          {"%emitt_x, %emitt_y; %emitt_z", {f + 23, f + 24, f + 25}, nullptr},
          {"%disp_px %disp_x %beta_z %alpha_y %emitt_6d %emitt_4d",
           {f + 37, f + 34, f + 33, f + 29, f + 27, f + 26},
           nullptr},
          {"%Mean_x %mean_E", {}, "Mean_x"},
          {"%mean_S %mean_K", {}, "mean_S"},
          {"%t", {}, "t"},
          // A key followed by more of a word is no key of its own: not the
          // key and a number or another token after it.
          {"%S %sigmax %sigma_y", {}, "sigmax"},
          {"%sigma", {}, "sigma"},
          {"%rmax99.5", {}, "rmax99.5"},
          {"%S0", {}, "S0"},
          {"%mean_x_", {}, "mean_x_"},
      },
      44);
  // The reported text runs to the first blank, tab, newline or '%'.
  Bunch6d_info info;
  EXPECT_THROW(info.get_bunch_info("%nope\tmore %also_bad"), ZLV::ValueError);
  EXPECT_EQ(ZLV::last_error_line(), "unknown identifier '%nope'");
  EXPECT_THROW(info.get_bunch_info("%bad%S"), ZLV::ValueError);
  EXPECT_EQ(ZLV::last_error_line(), "unknown identifier '%bad'");
  EXPECT_TRUE(info.get_bunch_info(nullptr).empty());
}

TEST_F(BunchInfoTest, Bunch6dTInfoLookupByFormat) {
  Bunch6dT_info info;
  double* fields = reinterpret_cast<double*>(&info);
  for (std::size_t i = 0; i < 40; ++i) fields[i] = 0.5 + static_cast<double>(i);
  const double mean_P = std::sqrt(4.5 * 4.5 + 5.5 * 5.5 + 6.5 * 6.5);
  EXPECT_NEAR(info.get_bunch_info("%mean_P")[0], mean_P, 1e-14);
  EXPECT_NEAR(info.get_bunch_info("%mean_Pc")[0], mean_P, 1e-14);
  check_cases<Bunch6dT_info>(
      {
          {"%mean_S %mean_Z", {f + 3, f + 3}, nullptr},
          {"%t %N %transmission", {f + 0, f + 39, f + 39}, nullptr},
          {"%rmax99.9 %rmax99p9 %rmax99 %rmax90 %rmax", {f + 38, f + 38, f + 37, f + 36, f + 35}, nullptr},
          {"%sigma_Px %sigma_X %sigma_Pz %sigma_E", {f + 15, f + 12, f + 17, f + 18}, nullptr},
          {"%mean_X %mean_Px %mean_Sz %mean_K %mean_E", {f + 1, f + 4, f + 11, f + 7, f + 8}, nullptr},
          {"%disp_px %disp_x %beta_z %alpha_y %emitt_6d", {f + 33, f + 30, f + 29, f + 25, f + 23}, nullptr},
          // Keys of the s-based record only.
          {"%sigma_x %S %mean_x", {}, "sigma_x"},
          {"%t %S", {}, "S"},
          {"0 %t", {0, f + 0}, nullptr},
      },
      40);
}

}  // namespace
