// EnergyStraggling: Bohr's variance with the particle's largest energy
// transfer written out here from CODATA constants, a zero mean, the row
// along the momentum, the particles it leaves alone, the particle a draw
// would stop, and its random streams.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "beam/bunch6dt.hpp"
#include "effects/energy_straggling.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "support/bunch_builder.hpp"
#include "support/matter_test_support.hpp"
#include "support/seeded_threads.hpp"

using namespace zlv_test;

namespace {

constexpr double me = ZLV::electronmass, mp = ZLV::protonmass;
constexpr std::size_t n = 20000;  // the rms of n draws is known to 1/sqrt(2n) = 0.5 %

// Bohr: sigma^2 = xi T_max (1 - beta^2/2), xi = 2 pi N_A r_e^2 m_e c^2 Q^2
// (Z/A) rho x/beta^2 (x in cm), with the largest energy transfer T_max of
// the particle: 2 m_e (beta gamma)^2/(1 + 2 gamma m_e/m + (m_e/m)^2), half
// the kinetic energy for an electron (Moller), all of it for a positron
// (Bhabha).
double bohr_sigma(Species s, double Pc, double Z_over_A, double density, double x_cm) {
  const double xi_k = 2 * ZLV::pi * 6.02214076e23 * 2.8179403262e-13 * 2.8179403262e-13 * me;
  const double E = std::hypot(s.mass, Pc), gamma = E / s.mass, beta2 = Pc * Pc / (E * E), K = E - s.mass;
  const double r = me / s.mass, bg2 = Pc * Pc / (s.mass * s.mass);
  const double T_max = s.mass == me ? (s.Q < 0 ? K / 2 : K) : 2 * me * bg2 / (1 + 2 * gamma * r + r * r);
  const double xi = xi_k * s.Q * s.Q * Z_over_A * density * x_cm / beta2;
  return std::sqrt(xi * T_max * (1 - beta2 / 2));
}

// The energy changes (MeV) of the rows over a path of l_m metres along z.
std::vector<double> energy_changes(MatrixNd const& F, double l_m) {
  std::vector<double> dE;
  for (std::size_t i = 0; i < F.rows(); ++i) dE.push_back(F(i, 2) * l_m);
  return dE;
}

class Straggling : public SeededTest<3, 777> {};

}  // namespace

TEST_F(Straggling, TheSpreadIsBohrsAndTheMeanZero) {
  // The spread of the thin electron and positron layers (xi/T_max 0.017)
  // comes from the few collisions near T_max: its rms is known to some 3 %.
  struct Case {
    char const* name;
    Species species;
    double Pc;  // MeV/c
    char const* material;
    double Z_over_A, density, dS_mm, tolerance;
  };
  const double Pe = std::sqrt(10 * (10 + 2 * me));  // 10 MeV of kinetic energy
  const Case cases[] = {
      {"protons in tungsten", proton, 500, "tungsten", 74 / 183.84, 19.3, 1, 0.03},
      {"electrons in water", electron_species, Pe, "water", 0.55509, 1.0, 10, 0.12},
      {"positrons in water", {me, 1}, Pe, "water", 0.55509, 1.0, 10, 0.12},
      {"alphas in beryllium", {4 * mp, 2}, 2000, "beryllium", 0.44384, 1.848, 5, 0.03},
  };
  for (Case const& c : cases) {
    MatrixNd F;
    EnergyStraggling(c.material).compute_force(F, beam_along_z(c.species, n, c.Pc), 0, c.dS_mm, ParticleSelector());
    // A positron may give nearly all its energy to one electron (some 1e-5
    // of them here): it stops, and its NaN row stays out of the moments.
    std::vector<double> dE;
    for (double d : energy_changes(F, c.dS_mm / 1000))
      if (std::isfinite(d)) dE.push_back(d);
    EXPECT_GE(dE.size(), n - n / 1000) << c.name;
    const Moments m(dE);
    const double sigma = bohr_sigma(c.species, c.Pc, c.Z_over_A, c.density, c.dS_mm / 10);
    EXPECT_NEAR(m.rms, sigma, c.tolerance * sigma) << c.name;
    EXPECT_NEAR(m.mean, 0, 5 * sigma / std::sqrt(double(n))) << c.name;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isnan(F(i, 2))) continue;
      ASSERT_EQ(F(i, 0), 0.0);
      ASSERT_EQ(F(i, 1), 0.0);
    }
  }
}

// Along the momentum, forward or backward, with the length |dE| / l; a
// time-based particle travels l = |beta| dt.
TEST_F(Straggling, TheRowLiesAlongTheMomentum) {
  const double xp = -20, yp = 50, t = std::sqrt(xp * xp + yp * yp + 1e6);
  MatrixNd F;
  // 30 mm of titanium: xi/T_max about 3, a nearly Gaussian spread.
  EnergyStraggling("titanium").compute_force(F, beam_along_z(proton, n, 800, xp, yp), 0, 30, ParticleSelector());
  std::vector<double> dE;
  for (std::size_t i = 0; i < n; ++i) {
    const double along = F(i, 0) * xp / t + F(i, 1) * yp / t + F(i, 2) * 1000 / t;
    const double length = std::sqrt(F(i, 0) * F(i, 0) + F(i, 1) * F(i, 1) + F(i, 2) * F(i, 2));
    ASSERT_NEAR(std::fabs(along), length, 1e-12 * length);
    dE.push_back(along * 30 * t * 1e-6);
  }
  const double sigma = bohr_sigma(proton, 800, 22 / 47.867, 4.54, 3 * t / 1000);
  EXPECT_NEAR(Moments(dE).rms, sigma, 0.03 * sigma);

  Bunch6dT bunchT(n);
  const double P = 800, beta = P / std::hypot(P, mp), dt = 60;  // mm/c
  for (std::size_t i = 0; i < n; ++i) {
    ParticleT& q = bunchT.get_particle(i);
    q.mass = mp;
    q.Q = 1;
    q.Px = 0.6 * P;
    q.Pz = -0.8 * P;
    q.set_id(int(i) + 1);
  }
  EnergyStraggling("titanium").compute_force(F, bunchT, dt, ParticleSelector());
  dE.clear();
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_NEAR(F(i, 0) * 0.8, -F(i, 2) * 0.6, 1e-12 * std::fabs(F(i, 0)));
    dE.push_back((0.6 * F(i, 0) - 0.8 * F(i, 2)) * beta * dt / 1000);
  }
  const double sigmaT = bohr_sigma(proton, P, 22 / 47.867, 4.54, beta * dt / 10);
  EXPECT_NEAR(Moments(dE).rms, sigmaT, 0.03 * sigmaT);
}

TEST_F(Straggling, ParticlesItLeavesAlone) {
  Bunch6d bunch = beam_along_z(proton, 6, 500);
  bunch.get_particle(0).set_id(0);   // the reference particle
  bunch.get_particle(1).set_id(-3);
  bunch.get_particle(2).lost_at(0.5);
  bunch.get_particle(3).mass = 0;
  bunch.get_particle(4).Q = 0;
  MatrixNd F;
  EnergyStraggling("tungsten").compute_force(F, bunch, 0, 1, ParticleSelector());
  for (std::size_t i = 0; i < 5; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(F(i, j), 0.0) << i;
  EXPECT_NE(F(5, 2), 0.0);
  // No material (no radiation length), a step without path, an empty bunch.
  testing::internal::CaptureStderr();
  EXPECT_THROW(EnergyStraggling("h2o"), ZLV::ValueError);
  for (EnergyStraggling es : {EnergyStraggling(), EnergyStraggling(0, 0, 0, 3, 10)}) {
    es.compute_force(F, bunch, 0, 1, ParticleSelector());
    for (int j = 0; j < 3; ++j) EXPECT_EQ(F(5, j), 0.0);
  }
  testing::internal::GetCapturedStderr();
  EnergyStraggling("tungsten").compute_force(F, bunch, 0, 0, ParticleSelector());
  for (int j = 0; j < 3; ++j) EXPECT_EQ(F(5, j), 0.0);
  EnergyStraggling("tungsten").compute_force(F, Bunch6d(0), 0, 1, ParticleSelector());
  EXPECT_TRUE(F.empty());
}

// A slow particle whose kinetic energy a negative draw exceeds is lost; the
// others keep a positive kinetic energy.  With K = sigma, P(g < -1) = 15.9 %.
TEST_F(Straggling, ADrawThatWouldStopTheParticleGivesANanRow) {
  const double Pc = 20, K = std::hypot(Pc, mp) - mp;
  const double x_cm = std::pow(K / bohr_sigma(proton, Pc, 74 / 183.84, 19.3, 1), 2);  // sigma = K
  MatrixNd F;
  EnergyStraggling("tungsten").compute_force(F, beam_along_z(proton, n, Pc), 0, 10 * x_cm, ParticleSelector());
  std::size_t stopped = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(F(i, 2))) {
      ASSERT_TRUE(std::isnan(F(i, 0)) && std::isnan(F(i, 1)));
      ++stopped;
    } else {
      ASSERT_GT(K + F(i, 2) * x_cm / 100, 0.0);
    }
  }
  const double expected = 0.5 * std::erfc(1 / std::sqrt(2.0));
  EXPECT_NEAR(double(stopped) / n, expected, 5 * std::sqrt(expected * (1 - expected) / n));
}

// The same seed gives the same rows, whatever the thread count; another
// seed other draws of the same distribution.
TEST_F(Straggling, RowsDependOnlyOnTheSeed) {
  const Bunch6d bunch = beam_along_z(proton, n, 500);
  auto rows = [&](std::size_t threads, unsigned long seed) {
    ThreadCount count(threads);
    seed_rng(seed);
    MatrixNd F;
    EnergyStraggling("tungsten").compute_force(F, bunch, 0, 1, ParticleSelector());
    return energy_changes(F, 1e-3);
  };
  const std::vector<double> a = rows(2, 99), b = rows(2, 99), d = rows(5, 99), c = rows(5, 98);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, d);
  EXPECT_NE(a, c);
  const double sigma = bohr_sigma(proton, 500, 74 / 183.84, 19.3, 0.1);
  EXPECT_NEAR(Moments(c).rms, Moments(a).rms, 0.04 * sigma);
}
