// StoppingPower against independent references: the tabulated electron
// losses at the table's nodes, the Bethe formula written out here (and for
// electrons and positrons beyond the tables the collision loss of ICRU
// report 37 with the density effect and E/X0), published proton stopping
// powers in water; the row along the momentum, the loss of a long step
// against a fine integration written out here, the particle that stops
// within the step, and objects that share nothing whatever the thread
// count.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "beam/bunch6dt.hpp"
#include "effects/stopping_power.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"

using namespace zlv_test;

namespace {

constexpr double me = ZLV::electronmass, mp = ZLV::protonmass;
constexpr Species positron{me, 1};

double momentum(double mass, double K) { return std::sqrt(K * (K + 2 * mass)); }

// The row of one particle of kinetic energy K (MeV) with slopes (xp, yp);
// a step of 0 gives the rate S(K) itself.
std::vector<double> row(StoppingPower& sp, Species s, double K, double dS_mm = 0, double xp = 0, double yp = 0) {
  Particle p = particle(s, 0, xp, 0, yp, 0, momentum(s.mass, K));
  MatrixNd F;
  sp.compute_force(F, bunch_of({p}), 0, dS_mm, ParticleSelector());
  return {F(0, 0), F(0, 1), F(0, 2)};
}

// K = 4 pi N_A r_e^2 m_e c^2 from CODATA 2018 (MeV cm^2/mol).
const double K_bethe = 4 * ZLV::pi * 6.02214076e23 * 2.8179403262e-13 * 2.8179403262e-13 * me;

// Bethe's mean rate of energy loss (PDG, Review of Particle Physics, the
// Bethe equation) without the density-effect correction, in MeV cm^2/g.
double bethe(Species s, double K, double Z_over_A, double I_eV) {
  const double E = K + s.mass, gamma = E / s.mass, beta2 = 1 - 1 / (gamma * gamma), bg2 = gamma * gamma - 1;
  const double Wmax = 2 * me * bg2 / (1 + 2 * gamma * me / s.mass + (me / s.mass) * (me / s.mass));
  const double I = I_eV * 1e-6;
  return K_bethe * s.Q * s.Q * Z_over_A / beta2 * (0.5 * std::log(2 * me * bg2 * Wmax / (I * I)) - beta2);
}

// The loss of an electron (Q = -1) or a positron (Q = 1) outside the electron
// tables (MeV cm^2/g): the collision loss of ICRU report 37 (Seltzer and
// Berger 1982), with tau = K/m_e,
//   (K/2) (Z/A)/beta^2 [ln(tau^2 (tau + 2)/(2 (I/m_e)^2)) + F(tau) - delta],
//   F = 1 - beta^2 + (tau^2/8 - (2 tau + 1) ln 2)/(tau + 1)^2 (Moller),
//   F = 2 ln 2 - (beta^2/12) (23 + 14/(tau + 2) + 10/(tau + 2)^2 + 4/(tau + 2)^3) (Bhabha),
// the density effect in its high-energy form (PDG: delta/2 = ln(hbar
// omega_p/I) + ln(beta gamma) - 1/2, the plasma energy hbar omega_p = 28.816
// sqrt(density Z/A) eV, none where negative), plus the radiative loss E/X0
// (X0 in g/cm^2).
double electron_loss(double K, double Z_over_A, double density, double I_eV, double X0_cm, double Q = -1) {
  const double E = K + me, gamma = E / me, beta2 = 1 - 1 / (gamma * gamma), tau = K / me;
  const double plasma_eV = 28.816 * std::sqrt(density * Z_over_A);
  const double half_delta = std::max(0.0, std::log(plasma_eV / I_eV) + 0.5 * std::log(gamma * gamma - 1) - 0.5);
  const double ln2 = std::log(2.0), i = I_eV * 1e-6 / me;
  const double F = Q < 0 ? 1 - beta2 + (tau * tau / 8 - (2 * tau + 1) * ln2) / ((tau + 1) * (tau + 1))
                         : 2 * ln2 - beta2 / 12 *
                                         (23 + 14 / (tau + 2) + 10 / std::pow(tau + 2, 2) + 4 / std::pow(tau + 2, 3));
  return K_bethe / 2 * Z_over_A / beta2 * (std::log(tau * tau * (tau + 2) / (2 * i * i)) + F - 2 * half_delta) +
         E / (X0_cm * density);
}

class Stopping : public SeededTest<3> {};

}  // namespace

// Electrons and positrons in water and air: 100 density s(K) at the nodes.
TEST_F(Stopping, ElectronsInWaterAndAirTakeTheTableAtItsNodes) {
  struct Node {
    double K, water, air;  // MeV, MeV cm^2/g
  };
  const Node nodes[] = {{0.0125, 18.98, 16.63}, {0.1, 4.119, 3.637}, {0.55, 2.003, 1.776}, {1, 1.862, 1.674},
                        {1.25, 1.845, 1.671},   {7, 2.047, 2.02},    {45, 3.15, 3.311},    {900, 26.45, 26.43}};
  StoppingPower water("water"), air("air");
  for (Node const& n : nodes) {
    for (Species s : {electron_species, positron}) {
      EXPECT_NEAR(row(water, s, n.K)[2], -100 * 1.0 * n.water, 1e-11 * 100 * n.water) << n.K;
      EXPECT_NEAR(row(air, s, n.K)[2], -100 * 0.001205 * n.air, 1e-11 * 0.1205 * n.air) << n.K;
    }
  }
  // 1 MeV in water: -186.2 MeV/m.  The ends of the table are its end values;
  // just above 1 GeV collision and radiation take over, within a few per
  // cent of the table's last point.
  EXPECT_NEAR(row(water, electron_species, 1)[2], -186.2, 1e-9);
  EXPECT_NEAR(row(water, electron_species, 0.01 * (1 + 1e-12))[2], -2256, 1e-6);
  EXPECT_NEAR(row(water, electron_species, 1000 * (1 - 1e-12))[2], -2919, 1e-6);
  const double above = 1000.0001;
  const double loss_above = -100 * electron_loss(above, 0.55509, 1.0, 79.7, 36.08);
  EXPECT_NEAR(row(water, electron_species, above)[2], loss_above, 1e-10 * std::fabs(loss_above));
  EXPECT_NEAR(loss_above, -2919, 0.05 * 2919);
  // Between the nodes the monotone spline stays between the neighbours.
  const double between = row(water, electron_species, 1.1)[2];
  EXPECT_LT(between, -184.5);
  EXPECT_GT(between, -186.2);
}

TEST_F(Stopping, OtherCasesFollowTheBetheFormula) {
  struct Case {
    char const* name;
    Species species;
    char const* material;
    double Z_over_A, density, I;
  };
  const Case cases[] = {
      {"protons in water", proton, "water", 0.55509, 1.0, 79.7},
      {"protons in tungsten", proton, "tungsten", 74 / 183.84, 19.3, 727},
      {"protons in air", proton, "air", 0.49919, 0.001205, 85.7},
      {"muons in beryllium", muon, "beryllium", 0.44384, 1.848, 63.7},
  };
  for (Case const& c : cases) {
    StoppingPower sp(c.material);
    for (double K : {10.0, 100.0, 1000.0}) {
      const double expected = -100 * c.density * bethe(c.species, K, c.Z_over_A, c.I);  // MeV/m
      EXPECT_NEAR(row(sp, c.species, K)[2], expected, 1e-10 * std::fabs(expected)) << c.name << " " << K;
    }
  }
  // A doubly charged particle of four proton masses at the proton's speed
// loses four times as much (Tmax differs by m_e/m).
  StoppingPower water("water");
  const double proton_S = row(water, proton, 100)[2];
  EXPECT_NEAR(row(water, {4 * mp, 2}, 400)[2], 4 * proton_S, 1e-3 * std::fabs(4 * proton_S));
}

// Electrons and positrons outside the tables lose by collision (with the
// density effect) and by radiation, E/X0.
TEST_F(Stopping, ElectronsOutsideTheTablesAlsoRadiate) {
  struct Case {
    char const* material;
    double Z_over_A, density, I, X0;
  };
  const Case cases[] = {{"tungsten", 74 / 183.84, 19.3, 727, 0.3504},
                        {"liquid_hydrogen", 1 / 1.008, 0.0708, 21.8, 890.4},
                        {"water", 0.55509, 1.0, 79.7, 36.08}};
  for (Case const& c : cases) {
    StoppingPower sp(c.material);
    for (double K : {0.005, 10.0, 100.0, 1000.0, 5000.0}) {
      if (std::string(c.material) == "water" && K >= 0.01 && K <= 1000) continue;  // tabulated
      for (Species s : {electron_species, positron}) {
        const double expected = -100 * c.density * electron_loss(K, c.Z_over_A, c.density, c.I, c.X0, s.Q);
        EXPECT_NEAR(row(sp, s, K)[2], expected, 1e-10 * std::fabs(expected)) << c.material << " " << K;
      }
    }
  }
}

// Published total stopping powers of protons in water (ICRU report 49):
// 45.67 MeV cm^2/g at 10 MeV, 7.289 at 100 MeV; without its density and shell
// corrections (and with I = 79.7 eV) the Bethe formula is within 1 % there.
TEST_F(Stopping, ProtonsInWaterLoseWhatIsPublished) {
  StoppingPower water("water");
  EXPECT_NEAR(-row(water, proton, 10)[2] / 100, 45.67, 0.01 * 45.67);
  EXPECT_NEAR(-row(water, proton, 100)[2] / 100, 7.289, 0.01 * 7.289);
}

// The row is S along the momentum (against it for a loss); at energies where
// the Bethe logarithm falls below beta^2 the formula turns positive.
TEST_F(Stopping, TheRowLiesAlongTheMomentum) {
  StoppingPower tungsten("tungsten");
  const double xp = 30, yp = -40, t = std::sqrt(xp * xp + yp * yp + 1e6);
  const std::vector<double> f = row(tungsten, proton, 50, 0, xp, yp);
  const double S = -100 * 19.3 * bethe(proton, 50, 74 / 183.84, 727);
  EXPECT_NEAR(f[0], S * xp / t, 1e-9 * std::fabs(S));
  EXPECT_NEAR(f[1], S * yp / t, 1e-9 * std::fabs(S));
  EXPECT_NEAR(f[2], S * 1000 / t, 1e-9 * std::fabs(S));
  const double slow = row(tungsten, proton, 0.05)[2];
  EXPECT_GT(slow, 0.0);
  EXPECT_NEAR(slow, -100 * 19.3 * bethe(proton, 0.05, 74 / 183.84, 727), 1e-6 * std::fabs(slow));

  // A time-based particle: the same rate along its momentum.
  ParticleT q;
  q.mass = mp;
  q.Q = 1;
  const double P = momentum(mp, 50);
  q.Px = P * 0.6;
  q.Py = 0;
  q.Pz = -P * 0.8;
  Bunch6dT bunchT(1);
  bunchT.get_particle(0) = q;
  MatrixNd F;
  tungsten.compute_force(F, bunchT, 0, ParticleSelector());
  EXPECT_NEAR(F(0, 0), S * 0.6, 1e-9 * std::fabs(S));
  EXPECT_EQ(F(0, 1), 0.0);
  EXPECT_NEAR(F(0, 2), -S * 0.8, 1e-9 * std::fabs(S));
}

// The kinetic energy after a step of path x (m) along dK/dx = -100 density
// S(K) (S in MeV cm^2/g), by 20000 steps of the midpoint rule.
template <class Rate>
double integrated(double K, double x, Rate const& S) {
  const int n = 20000;
  const double h = x / n;
  for (int i = 0; i < n; ++i) K += h * S(K + 0.5 * h * S(K));
  return K;
}

// A long step takes the energy the stopping-power equation gives over its
// path (the kick of the row delivering it exactly), for protons slowing
// towards their Bragg peak and for electrons radiating, s-based over a
// slanted path and time-based.
TEST_F(Stopping, ALongStepLosesTheIntegralOfTheRate) {
  struct Case {
    Species species;
    char const* material;
    double Z_over_A, density, I, X0, K, path_m;
  };
  const Case cases[] = {
      {proton, "tungsten", 74 / 183.84, 19.3, 727, 0.3504, 20, 2e-4},         // loses 40 % of K
      {electron_species, "tungsten", 74 / 183.84, 19.3, 727, 0.3504, 1000, 3.5e-3},  // one X0
      {positron, "beryllium", 0.44384, 1.848, 63.7, 35.28, 50, 0.1},
  };
  const double xp = 30, yp = -40, t = std::sqrt(xp * xp + yp * yp + 1e6);
  for (Case const& c : cases) {
    StoppingPower sp(c.material);
    auto S = [&](double K) {
      return c.species.mass == me ? -100 * c.density * electron_loss(K, c.Z_over_A, c.density, c.I, c.X0, c.species.Q)
                                  : -100 * c.density * bethe(c.species, K, c.Z_over_A, c.I);
    };
    const double expected = integrated(c.K, c.path_m, S);
    // s-based, along the slanted path: dS = path 10^6/t.
    const double dS_mm = c.path_m * 1e6 / t;
    Bunch6d bunch = bunch_of({particle(c.species, 0, xp, 0, yp, 0, momentum(c.species.mass, c.K))});
    MatrixNd F;
    sp.compute_force(F, bunch, 0, dS_mm, ParticleSelector());
    bunch.kick(F, dS_mm / 1000);
    Particle const& p = bunch.get_particle(0);
    const double K_after = std::hypot(c.species.mass, p.Pc) - c.species.mass;
    // Fourth order in sub-steps of a tenth of K: a few 1e-7 of K over one X0.
    EXPECT_NEAR(K_after, expected, 2e-6 * c.K) << c.material;
    EXPECT_NEAR(p.xp, xp, 1e-9) << c.material;  // along the momentum
    // Time-based over the time that covers the same path with the speed at
    // its start is not the same path: integrate dK/dt = beta S instead.
    ParticleT q;
    q.mass = c.species.mass;
    q.Q = c.species.Q;
    q.Pz = momentum(c.species.mass, c.K);
    Bunch6dT bunchT(1);
    bunchT.get_particle(0) = q;
    const double beta0 = q.Pz / (c.K + q.mass), ct_m = c.path_m / beta0;
    auto beta_S = [&](double K) { return S(K) * std::sqrt(K * (K + 2 * q.mass)) / (K + q.mass); };
    sp.compute_force(F, bunchT, 1000 * ct_m, ParticleSelector());
    bunchT.kick(F, 1000 * ct_m, ParticleSelector());
    ParticleT const& r = bunchT.get_particle(0);
    const double KT = std::hypot(q.mass, std::hypot(r.Px, std::hypot(r.Py, r.Pz))) - q.mass;
    EXPECT_NEAR(KT, integrated(c.K, ct_m, beta_S), 2e-6 * c.K) << c.material;
  }
}

// A step longer than the particle's range loses it: the range of a proton
// is shorter than K/|S(K)| (its loss grows as it slows), so a path of that
// length stops it, and half of it does not.
TEST_F(Stopping, AParticleThatWouldStopInTheStepGetsANanRow) {
  StoppingPower tungsten("tungsten");
  const double K = 20, S = row(tungsten, proton, K)[2];  // MeV/m
  const double dS_stop = -K / S * 1000;                 // mm of path at the loss of the start
  EXPECT_TRUE(std::isnan(row(tungsten, proton, K, dS_stop)[0]));
  EXPECT_TRUE(std::isnan(row(tungsten, proton, K, dS_stop)[2]));
  EXPECT_TRUE(std::isfinite(row(tungsten, proton, K, 0.4 * dS_stop)[2]));
  EXPECT_TRUE(std::isnan(row(tungsten, proton, K, 10 * dS_stop)[2]));  // far past the end of its range
  // Time-based: the path is |beta| dt.
  ParticleT q;
  q.mass = mp;
  q.Q = 1;
  q.Pz = momentum(mp, K);
  Bunch6dT bunchT(1);
  bunchT.get_particle(0) = q;
  const double beta = q.Pz / (K + mp);
  MatrixNd F;
  tungsten.compute_force(F, bunchT, dS_stop / beta, ParticleSelector());
  EXPECT_TRUE(std::isnan(F(0, 2)));
  tungsten.compute_force(F, bunchT, 0.4 * dS_stop / beta, ParticleSelector());
  EXPECT_TRUE(std::isfinite(F(0, 2)));
  // An electron radiates less as it slows: K/|S(K)| of path leaves it
  // energy.
  const double Se = row(tungsten, electron_species, 1000)[2];
  EXPECT_TRUE(std::isfinite(row(tungsten, electron_species, 1000, -1000 / Se * 1000)[2]));
}

TEST_F(Stopping, WhatTakesNoEnergy) {
  Bunch6d bunch = bunch_of({particle(proton, 0, 0, 0, 0, 0, 500), particle(proton, 0, 0, 0, 0, 0, 500),
                            particle({0, 0}, 0, 0, 0, 0, 0, 500), particle(proton, 0, 0, 0, 0, 0, 500)});
  bunch.get_particle(1).lost_at(0.1);
  bunch.get_particle(3).set_id(-4);  // the id is not looked at
  MatrixNd F;
  StoppingPower("tungsten").compute_force(F, bunch, 0, 1, ParticleSelector());
  EXPECT_LT(F(0, 2), 0.0);
  for (int j = 0; j < 3; ++j) EXPECT_EQ(F(1, j), 0.0);  // lost
  for (int j = 0; j < 3; ++j) EXPECT_EQ(F(2, j), 0.0);  // no mass
  EXPECT_EQ(F(3, 2), F(0, 2));
  // No radiation length, no loss: the default, and an unknown name; air has
  // Z = 0 but its Z/A.
  testing::internal::CaptureStderr();
  EXPECT_THROW(StoppingPower("unobtainium"), ZLV::ValueError);
  for (StoppingPower sp : {StoppingPower(), StoppingPower(0, 0, 0, 5, 10)}) {
    sp.compute_force(F, bunch, 0, 1, ParticleSelector());
    for (std::size_t i = 0; i < 4; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_EQ(F(i, j), 0.0);
  }
  testing::internal::GetCapturedStderr();
  StoppingPower("air").compute_force(F, bunch, 0, 1, ParticleSelector());
  EXPECT_LT(F(0, 2), 0.0);
  F = MatrixNd(2, 3, 1.0);
  EXPECT_EQ(StoppingPower("water").compute_force(F, Bunch6d(0), 0, 1, ParticleSelector()).size(), 0u);
  EXPECT_TRUE(F.empty());
}

// Nothing of an effect depends on the thread count it was made with, and a
// copy or an assigned effect is an object of its own.
TEST_F(Stopping, ThreadsRaisedAfterConstructionAndCopiesAreSafe) {
  const Bunch6d bunch = bunch_of(1000, [](std::size_t i, Particle& p) {
    p = particle(i % 2 ? electron_species : proton, 0, 0, 0, 0, 0, 50 + double(i));
  });
  std::unique_ptr<StoppingPower> water;
  MatrixNd one;
  {
    ThreadCount single(1);
    water = std::make_unique<StoppingPower>("water");
    water->compute_force(one, bunch, 0, 0.01, ParticleSelector());
  }
  MatrixNd many;
  {
    ThreadCount eight(8);
    water->compute_force(many, bunch, 0, 0.01, ParticleSelector());
  }
  for (std::size_t i = 0; i < bunch.size(); ++i) ASSERT_EQ(one(i, 2), many(i, 2)) << i;

  StoppingPower copy(*water);
  water.reset();
  copy.compute_force(many, bunch, 0, 0.01, ParticleSelector());
  for (std::size_t i = 0; i < bunch.size(); ++i) ASSERT_EQ(one(i, 2), many(i, 2)) << i;

  StoppingPower target("water"), source("tungsten");
  target = source;
  source = StoppingPower("air");
  EXPECT_EQ(target.get_material().Z, 74);
  EXPECT_EQ(source.get_material().kind, Material::AIR);
  target.compute_force(many, bunch, 0, 0.01, ParticleSelector());
  StoppingPower("tungsten").compute_force(one, bunch, 0, 0.01, ParticleSelector());
  for (std::size_t i = 0; i < bunch.size(); ++i) ASSERT_EQ(one(i, 2), many(i, 2)) << i;
}
