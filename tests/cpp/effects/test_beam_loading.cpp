// BeamLoading: the structure model (profiles, filling time, wake function,
// steady and transient solutions), the compensation tables and the forces.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "beam/beam.hpp"
#include "beam/beam_t.hpp"
#include "effects/beam_loading.hpp"
#include "numerics/mesh2d.hpp"
#include "rf/sw_structure.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "support/seeded_threads.hpp"

namespace {

constexpr double f_rf = 3e9;                   // Hz
constexpr double two_thirds_pi = 2 * ZLV::pi / 3;
const double k_rf = ZLV::two_pi * f_rf / ZLV::s;  // 1/mm
const double e_per_A_mm = ZLV::C / (ZLV::clight * 1000);

Mesh1d profile(std::vector<double> const& values) {
  Mesh1d m(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) m(i) = values[i];
  return m;
}

// A short constant-impedance structure: 10 cells, Q 10^4, r/Q 4 kOhm/m, vg 0.02 c.
BeamLoading constant_impedance(std::size_t ncells = 10, std::size_t nbins = 16) {
  return BeamLoading(ncells, f_rf, two_thirds_pi, profile({1e4}), profile({4000}), profile({0.02}), nbins);
}

// W(0+) of the fundamental theorem of beam loading, omega (r/Q)/(2 (1 - vg))
// in V/m per pC (omega in rad/s, r/Q in Ohm/m; 1e-12 C per pC).
double W0plus(double rq, double vg) { return ZLV::two_pi * f_rf * rq / (2 * (1 - vg)) * 1e-12; }

// The wake of a travelling-wave structure written term by term as the
// impulse-response tables and the sum over the full time axis of the nodes
// that a charge trailing by d steps passes inside the structure: the second
// way to compute it.
std::vector<double> wake_by_full_tables(BeamLoading const& bl, double tfill, double t_window) {
  const VectorNd vg = bl.get_vg(), Q = bl.get_Q(), rq = bl.get_r_Q(), drq = bl.get_dr_Q(), dvg = bl.get_dvg();
  const std::size_t N = vg.size() - 1;
  const double dz = bl.get_dt(), k = k_rf, length = bl.get_z1() * 1000 - bl.get_z0() * 1000;
  const std::size_t D = static_cast<std::size_t>(std::floor(tfill / dz));
  const std::size_t nW = static_cast<std::size_t>(std::floor(t_window / dz) + 1 - (N + 1));
  Mesh2d M(N + 1, D + 1), B(N + 1, D + 1);
  for (std::size_t i = 1; i <= N; ++i) {
    const double c = vg[i] * drq[i] / (2 * rq[i]) - dvg[i] / 2 - k / (2 * Q[i]) - vg[i] / dz + 1 / dz;
    for (std::size_t j = 0; j < D; ++j) {
      const double s = i == j ? k * rq[i] * 0.5 / (e_per_A_mm * dz) : 0.0;
      M(i, j + 1) = (c * M(i, j) + vg[i] * M(i - 1, j) / dz - s) * dz;
    }
  }
  for (std::size_t i = 1; i <= N; ++i)
    for (std::size_t j = 0; j < D; ++j) B(i, j) = M(i, j) * std::cos(k * (double(i) - double(j)) * dz);
  std::vector<double> w(nW, 0.0);
  for (std::size_t d = 0; d < nW; ++d)
    for (std::size_t j = d; j <= D && j <= d + N; ++j) w[d] += B(j - d, j) * dz * (-ZLV::pC) / length;
  return w;
}

}  // namespace

TEST(BeamLoading, StructureMeshAndTimes) {
  const BeamLoading bl = constant_impedance();
  const double Lcell = two_thirds_pi / k_rf;  // mm
  EXPECT_NEAR(bl.get_Lcell(), Lcell / 1000, 1e-15);
  EXPECT_DOUBLE_EQ(bl.get_dt(), 1000 * bl.get_Lcell() / 5);
  EXPECT_EQ(bl.get_vg().size(), 51u);
  EXPECT_EQ(bl.get_dr_Q().size(), 51u);
  // A constant group velocity fills the structure in L/vg; tau = 2Q/k.
  EXPECT_NEAR(bl.get_tfill(), 10 * Lcell / 0.02, 1e-9 * bl.get_tfill());
  EXPECT_NEAR(bl.get_tau(), 2e4 / k_rf, 1e-9);
  EXPECT_EQ(bl.get_z0(), 0.0);
  // Before any solver: the tables keep their 4-node zeros.
  EXPECT_EQ(bl.get_G().size1(), 4u);
  EXPECT_EQ(bl.get_G_steady().size1(), 4u);

  BeamLoading moved = bl;
  moved.set_z0(0.5);
  EXPECT_DOUBLE_EQ(moved.get_z0(), 0.5);
  EXPECT_DOUBLE_EQ(moved.get_z1(), 10 * Lcell / 1000 + 0.5);

  // Simpson with an odd number of intervals (N = 5 for one cell) and its end
  // correction.
  const BeamLoading one(1, f_rf, two_thirds_pi, profile({1e4}), profile({4000}), profile({0.02, 0.01}));
  // 1/vg(z) for vg linear from 0.02 to 0.01: the integral is L ln(2)/0.01.
  EXPECT_NEAR(one.get_tfill(), Lcell * std::log(2.0) / 0.01, 1e-3 * one.get_tfill());
}

TEST(BeamLoading, ChargeBinsArePowersOfTwo) {
  const struct {
    std::size_t nbins, bin_mask;
  } cases[] = {{16, 31}, {31, 31}, {32, 63}, {0, 0}, {1, 1}, {63, 63}};
  for (auto const& c : cases) EXPECT_EQ(constant_impedance(1, c.nbins).get_bin_mask(), c.bin_mask) << c.nbins;
}

TEST(BeamLoading, SelfTermOfTheWakeFunction) {
  // w[0] = W(0+)/2, a charge's own share of the field it leaves, with the
  // mean over the mesh points: omega (r/Q)/(4 (1 - vg)) V/m per pC.
  const BeamLoading tw = constant_impedance();
  EXPECT_NEAR(tw.get_wake_function()(0), W0plus(4000, 0.02) / 2, 1e-12);
  const BeamLoading sw(3, f_rf, ZLV::pi, profile({1e4}), profile({1000, 3000}), profile({0.0}));
  EXPECT_NEAR(sw.get_wake_function()(0), W0plus(2000, 0) / 2, 1e-12);
}

TEST(BeamLoading, StandingWaveWakeIsADampedCosine) {
  const BeamLoading sw(3, f_rf, ZLV::pi, profile({1e4}), profile({4000}), profile({0.0}));
  EXPECT_TRUE(std::isinf(sw.get_tfill()));
  const double dz = sw.get_dt(), tau = sw.get_tau();
  const Mesh1d w = sw.get_wake_function();
  EXPECT_EQ(w.size1(), static_cast<std::size_t>(std::floor(5 * tau / dz) + 1));
  const double amplitude = W0plus(4000, 0);  // omega (r/Q)/2
  for (std::size_t d : {1ul, 7ul, 1000ul, w.size1() - 1}) {
    const double s = double(d) * dz;
    EXPECT_NEAR(w(d), amplitude * std::exp(-s / tau) * std::cos(k_rf * s), 1e-12 * amplitude) << d;
  }
}

TEST(BeamLoading, TravellingWaveWakeEqualsTheFullTableSum) {
  // A tapered structure (varying vg, r/Q and Q) short enough for the full tables.
  const Mesh1d Q = profile({9000, 11000}), rq = profile({3500, 4200, 4800}), vg = profile({0.04, 0.03, 0.015});
  std::vector<double> by_threads[2];
  for (int run = 0; run < 2; ++run) {
    zlv_test::ThreadCount threads(run == 0 ? 1 : 3);
    const BeamLoading bl(4, f_rf, two_thirds_pi, Q, rq, vg);
    const Mesh1d w = bl.get_wake_function();
    by_threads[run].assign(w.begin(), w.end());
    if (run == 0) {
      const std::vector<double> full = wake_by_full_tables(bl, bl.get_tfill(), std::min(bl.get_tfill(), 5 * bl.get_tau()));
      ASSERT_EQ(full.size(), w.size1());
      double scale = 0;
      for (double x : full) scale = std::max(scale, std::fabs(x));
      for (std::size_t d = 1; d < full.size(); ++d) EXPECT_NEAR(w(d), full[d], 1e-12 * scale) << d;
    }
  }
  EXPECT_EQ(by_threads[0], by_threads[1]);  // the same bits whatever the thread count
}

TEST(BeamLoading, TravellingWaveWakeFollowsTheEnergyDeposit) {
  // A point charge crossing a travelling-wave structure at c leaves behind
  // it G = -omega (r/Q) e/(2 (1 - vg)) (the fundamental theorem of beam
  // loading: the charge overtakes the field it deposits, which drifts
  // downstream at vg); the field decays as exp(-omega t/(2Q)) over its age
  // tau/(1 - vg).  A charge trailing by tau meets it along the length it has
  // not left: (L - vg tau/(1 - vg))/L.
  const BeamLoading bl = constant_impedance();
  const double dz = bl.get_dt(), L = 1000 * bl.get_z1(), vg = 0.02;
  const Mesh1d w = bl.get_wake_function();
  for (std::size_t d = 15; d < 1400; d += 150) {  // whole RF periods: cos(k tau) = 1
    const double tau = double(d) * dz;
    const double seen = (L - vg * tau / (1 - vg)) / L;
    const double expected = W0plus(4000, vg) * seen * std::exp(-k_rf * tau / (1 - vg) / 2e4);
    EXPECT_NEAR(w(d), expected, 2e-3 * expected) << d;
  }
}

TEST(BeamLoading, SteadyStateOfTheExampleCurrent) {
  // n = 1e10 charges at f = 1e8 Hz: 1e18 e/s, about 0.16 A.
  const BeamLoading bl(10, f_rf, two_thirds_pi, profile({1e4}), profile({4000}), profile({0.02}), 1e10, 1e8, 1.0);
  const double I = 1e18 / ZLV::C, dz = bl.get_dt();
  const Mesh1d G = bl.get_G_steady();
  ASSERT_EQ(G.size1(), 51u);
  EXPECT_EQ(G(0), 0.0);
  EXPECT_NEAR(G(1), -k_rf * 4000 * I / (2 * 0.02) * dz, 1e-12 * std::fabs(G(1)));
  EXPECT_EQ(bl.get_wake_function().size1(), 4u);  // steady mode: no wake
  EXPECT_FALSE(bl.is_wake_mode());
  // Constant impedance: G(z) = -I r (1 - exp(-alpha z)), r = Q r/Q, alpha = k/(2 Q vg).
  const double r = 1e4 * 4000 * 1e-3, alpha = k_rf / (2e4 * 0.02);  // Ohm/mm, 1/mm
  for (std::size_t i : {10u, 25u, 50u}) {
    const double z = double(i) * dz;
    const double exact = -I * r * (1 - std::exp(-alpha * z)) * 1e3;  // V/m
    EXPECT_NEAR(G(i), exact, 2e-3 * std::fabs(exact)) << i;
  }
}

TEST(BeamLoading, TransientReachesTheSteadyStateAfterOneFillingTime) {
  BeamLoading bl = constant_impedance();
  const double dz = bl.get_dt(), tfill = bl.get_tfill();
  // One bunch: the window is the transit of the structure.
  bl.solve_pde_transient(1e9, 1e8, 1);
  EXPECT_EQ(bl.get_G().size2(), static_cast<std::size_t>(std::floor(51 * dz / dz)) + 1);
  // A train at every third RF bucket for longer than the filling time.
  const double f_bunch = f_rf / 3, n = 1e8;
  bl.solve_pde_transient(n, f_bunch, 2000);
  const Mesh2d G = bl.get_G();
  ASSERT_EQ(G.size2(), static_cast<std::size_t>(std::floor(tfill / dz)) + 1);
  bl.solve_pde_steady(n * f_bunch / ZLV::C, 1.0);
  const double steady_exit = bl.get_G_steady()(50);
  const std::size_t D = G.size2() - 1;
  // Averages over one bunch period (45 steps) at the end of the window.
  auto late = [&](std::size_t i) {
    double mean = 0;
    for (std::size_t t = D - 45; t < D; ++t) mean += G(i, t) / 45;
    return mean;
  };
  // Mid-structure has been full for half a filling time: the steady state.
  const double steady_mid = bl.get_G_steady()(25);
  EXPECT_NEAR(late(25), steady_mid, 0.015 * std::fabs(steady_mid));
  // The exit fills last: at one filling time it has the steady state but
  // for the spread of the filling front by the first-order scheme (some
  // 5 % for vg = 0.02 c), having risen from about half at half the time.
  EXPECT_NEAR(late(50), steady_exit, 0.07 * std::fabs(steady_exit));
  EXPECT_NEAR(G(50, D / 2), steady_exit / 2, 0.07 * std::fabs(steady_exit));
}

TEST(BeamLoading, RefusesStructuresItCannotModel) {
  const struct {
    char const* what;
    std::size_t ncells;
    double f, psi;
    std::vector<double> Q, rq, vg;
  } cases[] = {
      {"no cell", 0, f_rf, two_thirds_pi, {1e4}, {4000}, {0.02}},
      {"no frequency", 3, 0, two_thirds_pi, {1e4}, {4000}, {0.02}},
      {"no phase advance", 3, f_rf, -1, {1e4}, {4000}, {0.02}},
      {"vg zero at the exit of a travelling wave", 3, f_rf, two_thirds_pi, {1e4}, {4000}, {0.02, 0.0}},
      {"vg above c", 3, f_rf, two_thirds_pi, {1e4}, {4000}, {1.5}},
      {"Q not positive", 3, f_rf, two_thirds_pi, {0}, {4000}, {0.02}},
      {"fills faster than a charge crosses", 3, f_rf, two_thirds_pi, {1e4}, {4000}, {1.0}},
  };
  for (auto const& c : cases) {
    const std::uint64_t before = ZLV::error_line_count();
    EXPECT_THROW(BeamLoading(c.ncells, c.f, c.psi, profile(c.Q), profile(c.rq), profile(c.vg)), ZLV::EXCEPTION)
        << c.what;
    EXPECT_EQ(ZLV::last_error_line(), "something went wrong initializing the beam loading field.") << c.what;
    EXPECT_GE(ZLV::error_line_count(), before + 2) << c.what;  // the reason first
  }
  BeamLoading sw(3, f_rf, ZLV::pi, profile({1e4}), profile({4000}), profile({0.0}));
  const Mesh1d before = sw.get_G_steady();
  EXPECT_THROW(sw.solve_pde_steady(0.1, 1), ZLV::EXCEPTION);  // no steady travelling wave
  EXPECT_EQ(sw.get_G_steady().size1(), before.size1());
  EXPECT_THROW(sw.solve_pde_transient(1e9, 0, 10), ZLV::EXCEPTION);  // a train without spacing
}
