// The bin -> causal FFT convolution -> read-back of the wakes, against a
// direct causal sum over the bins and a serial cloud-in-cell deposit written
// here; the node layout; the same forces at any thread count.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "effects/wake_convolution.hpp"
#include "runtime/constants.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"

namespace {

class WakeConvolutionTest : public zlv_test::SeededTest<3> {};

// A bunch with a smooth, uneven longitudinal profile, a tilt in x and a
// curvature in y; every seventh record lost.
Bunch6d test_bunch(std::size_t n) {
  // With u = (i + 0.5)/n strictly between 0 and 1, t = 20 u^1.7 - 3 grows with the index from just
  // above -3 to just below 17 mm/c, densest near the head.
  return zlv_test::bunch_of(n, [n](std::size_t i, Particle& p) {
    const double u = (i + 0.5) / n;
    p = zlv_test::electron(1.0 + 0.5 * u, 0, -0.3 + u * u, 0, 20.0 * std::pow(u, 1.7) - 3.0, 100.0);
    p.N = 1e6 * (1.0 + 0.3 * std::sin(9 * u));
    // The loss is marked after the assignment to p, which replaces the whole record. Index 0 stays
    // valid and sets t_min; with n = 3000 the last record is lost (2999 % 7 == 3), so the tail is
    // the last valid particle.
    if (i % 7 == 3) p.lost_at(0.0);
  });
}

double kernel(double d_m) { return std::exp(-d_m / 0.004) * (1.0 + std::cos(d_m / 0.001)); }

// The serial cloud-in-cell deposit of the rule: u = (t - t_min)(c - 1)/extent.
std::vector<double> direct_deposit(Bunch6d const& b, std::size_t c, int moment) {
  // Only valid particles set the extent, as a lost one at either end would stretch the grid and
  // shift every weight.
  double lo = INFINITY, hi = -INFINITY;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b.get_particle(i).is_valid()) lo = std::min(lo, b.get_particle(i).t), hi = std::max(hi, b.get_particle(i).t);
  std::vector<double> m(c, 0.0);
  for (std::size_t k = 0; k < b.size(); ++k) {
    Particle const& p = b.get_particle(k);
    if (!p.is_valid()) continue;
    // The charge keeps its sign, so electrons give negative charge moments.
    const double q = p.Q * p.N / ZLV::pC;
    const double v = moment == 0 ? q : moment == 1 ? q * p.x : q * p.y;
    // Needs hi > lo. The min keeps rounding from carrying the tail past the last node. With c =
    // 64, a particle a quarter of the way along has u = 15.75 and gives 0.25 to node 15 and 0.75
    // to node 16.
    const double u = std::min((p.t - lo) * (c - 1) / (hi - lo), double(c - 1));
    const std::size_t i = static_cast<std::size_t>(u);
    // The tail lands on node c - 1 with u - i = 0; there is no node i + 1, so the last node takes
    // the whole weight.
    if (i + 1 < c) {
      m[i] += v * (1 - (u - i));
      m[i + 1] += v * (u - i);
    } else {
      m[i] += v;
    }
  }
  return m;
}

TEST_F(WakeConvolutionTest, NodeCountIsThePowerOfTwoAboveTheBinCount) {
  const struct {
    std::size_t nbins, nodes;
  } cases[] = {{0, 1}, {1, 2}, {2, 4}, {63, 64}, {64, 128}, {100, 128}, {1000, 1024}};
  // The node count is strictly above the request: 63 gives 64 nodes but 64 gives 128. get_nbins()
  // reports the rounded value, so a request for 100 reads back as 127.
  for (auto const& k : cases) {
    WakeConvolution w(true, false, k.nbins);
    EXPECT_EQ(w.nodes(), k.nodes) << k.nbins;
    EXPECT_EQ(w.get_nbins(), k.nodes - 1) << k.nbins;
  }
}

TEST_F(WakeConvolutionTest, DepositMatchesASerialCloudInCellAndConservesTheMoments) {
  // 20000 particles: several chunks of the parallel deposit.
  const Bunch6d b = test_bunch(20000);
  WakeConvolution w(true, false, 63);
  std::size_t alive = 0;
  for (std::size_t i = 0; i < b.size(); ++i) alive += b.get_particle(i).is_valid();
  ASSERT_EQ(w.measure(b, ParticleSelector()), alive);
  w.bin();
  for (int m = 0; m < 3; ++m) {
    const std::vector<double> ref = direct_deposit(b, 64, m);
    double total = 0, ref_total = 0;
    for (std::size_t i = 0; i < 64; ++i) {
      // Between bin() and convolve(), potential() returns the binned moments themselves. The
      // absolute 1e-15 covers nodes whose moment is close to zero.
      EXPECT_NEAR(w.potential(WakeConvolution::Moment(m), i), ref[i], 1e-12 * std::fabs(ref[i]) + 1e-15) << m << i;
      total += w.potential(WakeConvolution::Moment(m), i);
      ref_total += ref[i];
    }
    // The two weights of a particle add up to 1, so the sum over the nodes must equal the sum over
    // the particles.
    EXPECT_NEAR(total, ref_total, 1e-12 * std::fabs(ref_total));
  }
}

TEST_F(WakeConvolutionTest, FftConvolutionIsTheCausalSumOverTheBins) {
  const Bunch6d b = test_bunch(3000);
  // With apart false all three moments are checked and the vertical one uses the horizontal wake;
  // with apart true only the two dipole moments are checked, each with its own wake.
  for (bool apart : {false, true}) {
    WakeConvolution w(!apart, apart, 100);  // 128 nodes
    const std::size_t c = w.nodes();
    w.measure(b, ParticleSelector(), 0.2, -0.1);
    w.bin();
    std::vector<std::vector<double>> moment(3, std::vector<double>(c)), W(3, std::vector<double>(c));
    // Copied before convolve() replaces the moments by the potentials. Taking them from w also
    // includes the offsets given to measure(), so only the convolution is under test.
    for (int m = 0; m < 3; ++m)
      for (std::size_t i = 0; i < c; ++i) moment[m][i] = w.potential(WakeConvolution::Moment(m), i);
    for (std::size_t k = 0; k < c; ++k) {
      const double d = w.node_distance_m(k);
      EXPECT_NEAR(d, k * w.extent_mm() / (c - 1) / 1000, 1e-18);
      // The three wakes differ, so a moment convolved with the wrong one shows up.
      W[0][k] = w.longitudinal_samples()[k] = kernel(d);
      W[1][k] = w.horizontal_samples()[k] = -2.0 * kernel(2 * d);
      W[2][k] = w.vertical_samples()[k] = 0.5 * std::sin(d / 0.003);
    }
    w.convolve();
    for (int m = apart ? 1 : 0; m < 3; ++m) {
      const int k = (!apart && m == 2) ? 1 : m;  // one transverse wake for both planes
      // FFT rounding is relative to the largest terms of the whole convolution.
      std::vector<double> sum(c, 0.0);
      double scale = 0;
      // Node i collects only from nodes j <= i, those at or ahead of it. A circular convolution
      // without enough zero padding would wrap the tail onto the head and fail here.
      for (std::size_t i = 0; i < c; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
          sum[i] += moment[m][j] * W[k][i - j];
          scale = std::max(scale, std::fabs(moment[m][j] * W[k][i - j]));
        }
      for (std::size_t i = 0; i < c; ++i)
        ASSERT_NEAR(w.potential(WakeConvolution::Moment(m), i), sum[i], 1e-12 * scale) << apart << m << i;
    }
  }
}

TEST_F(WakeConvolutionTest, ReadBackInterpolatesThePotentialsAtTheParticles) {
  // Head on node 0, tail exactly on the last node, one particle between.
  Bunch6d b = zlv_test::bunch_of({zlv_test::electron(1, 0, 2, 0, 0.0, 10), zlv_test::electron(-1, 0, 1, 0, 7.0, 10),
                                  zlv_test::electron(3, 0, -2, 0, 3.0, 10), zlv_test::electron(0, 0, 0, 0, 5.0, 10)});
  b.get_particle(3).lost_at(0);
  WakeConvolution w(true, false, 3);  // 4 nodes, spacing 7/3 mm
  ASSERT_EQ(w.measure(b, ParticleSelector()), 3u);
  w.bin();
  for (std::size_t k = 0; k < 4; ++k) w.longitudinal_samples()[k] = w.horizontal_samples()[k] = 1.0 + k;
  w.convolve();
  // The fill of 99 shows that read_back() writes zeros into the row of the lost particle instead
  // of skipping it.
  MatrixNd F(4, 3, 99.0);
  w.read_back(F);
  auto V = [&](WakeConvolution::Moment m, double u) {
    const std::size_t i = static_cast<std::size_t>(u);
    return i == 3 ? w.potential(m, 3) : w.potential(m, i) * (1 - (u - i)) + w.potential(m, i + 1) * (u - i);
  };
  // Node positions t * 3/7. The particle at t = 3 sits at 9/7, so it takes 5/7 of node 1 and 2/7
  // of node 2.
  const double u[3] = {0.0, 3.0, 3.0 * 3.0 / 7.0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(F(i, 0), V(WakeConvolution::DIPOLE_X, u[i]) / 1e6, 1e-18) << i;  // Q = -1
    EXPECT_NEAR(F(i, 1), V(WakeConvolution::DIPOLE_Y, u[i]) / 1e6, 1e-18) << i;
    EXPECT_NEAR(F(i, 2), V(WakeConvolution::CHARGE, u[i]) / 1e6, 1e-18) << i;
  }
  for (int j = 0; j < 3; ++j) EXPECT_EQ(F(3, j), 0.0);
}

TEST_F(WakeConvolutionTest, LevelParticlesShareTheHeadNodeAtDistanceZero) {
  const Bunch6d b = zlv_test::bunch_of({zlv_test::electron(1, 0, 0, 0, 2.0, 10), zlv_test::electron(3, 0, 0, 0, 2.0, 10)});
  WakeConvolution w(true, false, 63);
  ASSERT_EQ(w.measure(b, ParticleSelector()), 2u);
  EXPECT_EQ(w.extent_mm(), 0.0);
  w.bin();
  // A zero extent must give distance 0 at every node, not a NaN.
  for (std::size_t k = 0; k < w.nodes(); ++k) {
    EXPECT_EQ(w.node_distance_m(k), 0.0);
    w.longitudinal_samples()[k] = 2.0;
    w.horizontal_samples()[k] = 0.5;
  }
  w.convolve();
  MatrixNd F(2, 3);
  w.read_back(F);
  const double q = -1 / ZLV::pC;
  // Both particles feel the whole bunch: the charge 2q times the wake 2, and the dipole q(1 + 3)
  // times the wake 0.5.
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(F(i, 2), 2 * q * 2.0 / 1e6, 1e-12 * std::fabs(q) / 1e6);
    EXPECT_NEAR(F(i, 0), q * 4 * 0.5 / 1e6, 1e-12 * std::fabs(q) / 1e6);
  }
}

TEST_F(WakeConvolutionTest, ForcesAreTheSameBitForBitAtAnyThreadCount) {
  auto forces = [](auto const& bunch, std::size_t threads) {
    zlv_test::ThreadCount t(threads);
    WakeConvolution w(true, false, 255);
    w.measure(bunch, ParticleSelector(), 0.1, 0.0);
    w.bin();
    for (std::size_t k = 0; k < w.nodes(); ++k)
      w.longitudinal_samples()[k] = w.horizontal_samples()[k] = kernel(w.node_distance_m(k));
    w.convolve();
    MatrixNd F(bunch.size(), 3);
    w.read_back(F);
    return F;
  };
  const Bunch6d b = test_bunch(30000);
  const Bunch6dT bt(b);
  for (std::size_t threads : {2, 5, 8}) {
    // Floating-point sums depend on the order of their terms, so exact equality holds only if that
    // order does not follow the thread count. Each bunch type is compared with itself, not with
    // the other.
    const MatrixNd F1 = forces(b, 1), Fn = forces(b, threads);
    const MatrixNd T1 = forces(bt, 1), Tn = forces(bt, threads);
    for (std::size_t i = 0; i < b.size(); ++i)
      for (int j = 0; j < 3; ++j) {
        ASSERT_EQ(F1(i, j), Fn(i, j)) << threads << " " << i;
        ASSERT_EQ(T1(i, j), Tn(i, j)) << threads << " " << i;
      }
  }
}

}  // namespace
