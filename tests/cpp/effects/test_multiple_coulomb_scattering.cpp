// MultipleCoulombScattering: the rms projected angle against Highland's
// formula, the Wentzel width against its formula written out here, the
// distribution of Fruehwirth's mixture against its own cumulative law (and
// its tails heavier than a Gaussian's), |P| kept by every finite row in any
// direction, the particles it leaves alone, kicks beyond the momentum, and
// its random streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "beam/bunch6dt.hpp"
#include "effects/multiple_coulomb_scattering.hpp"
#include "numerics/rotation.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "support/bunch_builder.hpp"
#include "support/matter_test_support.hpp"
#include "support/seeded_threads.hpp"

using namespace zlv_test;

namespace {

constexpr double me = ZLV::electronmass, mp = ZLV::protonmass;
constexpr std::size_t n = 20000;  // an rms of n draws is known to about 1/sqrt(2n) = 0.5 %

struct Slab {
  char const* name;
  double X0, Z, Z_over_A, density;  // cm, -, mol/g, g/cm^3
  double dS_mm;
};

// The atomic number of water for multiple scattering: the mean of Z over
// its electrons, sum w Z^2/A / sum w Z/A (mass fractions of H2O).
double water_Z() {
  const double wH = 0.111894, wO = 0.888106, AH = 1.00794, AO = 15.9994;
  return (wH * 1 / AH + wO * 64 / AO) / (wH * 1 / AH + wO * 8 / AO);
}

const Slab tungsten{"tungsten", 0.3504, 74, 74 / 183.84, 19.3, 0.1};
const Slab beryllium{"beryllium", 35.28, 4, 0.44384, 1.848, 1};
const Slab water{"water", 36.08, water_Z(), 0.55509, 1.0, 5};

MultipleCoulombScattering effect(Slab const& s, bool fruehwirth, bool wentzel, bool log_term = false) {
  MultipleCoulombScattering mcs(s.name);
  if (!fruehwirth) mcs.disable_fruehwirth_model();
  if (!wentzel) mcs.disable_wentzel_model();
  if (log_term) mcs.enable_log_term();
  return mcs;
}

double beta_of(Species s, double P) { return P / std::hypot(P, s.mass); }

// Highland (PDG, Review of Particle Physics, the passage of particles through
// matter): theta0 = 13.6 MeV/(beta c p) |z| sqrt(x/X0) (1 + c ln(x z^2/(X0 beta^2))).
double highland(Species s, double P, Slab const& slab, double x_cm, double c) {
  const double beta = beta_of(s, P), x = x_cm / slab.X0;
  return 13.6 / (beta * P) * std::fabs(s.Q) * std::sqrt(x) * (1 + c * std::log(x * s.Q * s.Q / (beta * beta)));
}

// The Wentzel width a (MeV) as the model states it, with the arccosine.
double wentzel(Species s, double P, Slab const& slab, double x_cm) {
  const double Z = slab.Z != 0 ? slab.Z : 1, A = Z / slab.Z_over_A;
  const double E = std::hypot(P, s.mass), Ie = 16e-6 * std::pow(Z, 0.9);
  auto N = [](double y) { return 1 / (1 + y * y) + std::log(1 + y * y) - 0.5 - std::log(2.0); };
  const double d = 1 / (1.9e-5 * std::cbrt(Z * A));
  const double theta = std::acos((P * P - (E + me) * Ie) / (P * std::sqrt((E - Ie) * (E - Ie) - s.mass * s.mass)));
  const double four_pi_re2_NA = 4 * ZLV::pi * 2.8179403262e-13 * 2.8179403262e-13 * 6.02214076e23;
  return std::sqrt((N(me / (s.mass * theta)) / Z + N(d)) * (me * Z) * (me * Z) * four_pi_re2_NA * slab.density / A *
                   x_cm / 2);
}

// Fruehwirth's mixture over x_cm for beta^2: the probability of the tail,
// the law P(r < x) of the radius in units of the width, and the variance of
// one projection.
struct Mixture {
  double eps, m, f, dd;
  Mixture(Slab const& slab, double x_cm, double beta2) {
    const double Z = slab.Z != 0 ? slab.Z : 1, A = Z / slab.Z_over_A;
    const double d = 1 / (1.9e-5 * std::cbrt(Z * A));
    // Lynch and Dahl's number of scatterings over the mass thickness.
    const double alpha = 1 / 137.035999084;
    const double Omega = 0.157 / (1.167 * 2.007e-5) * (Z + 1) * std::cbrt(Z) * slab.density * x_cm /
                         (A * beta2 * (1 + 3.34 * Z * Z * alpha * alpha / beta2));
    const double b = std::pow(Z, 0.1) * std::log(Omega);
    dd = d / std::sqrt((std::log(d) - 0.5) * Omega);
    f = 0.2822 + 0.09828 * b - 0.01355 * b * b + 0.00133 * b * b * b - 4.59e-5 * b * b * b * b;
    m = 0.1827 + 0.03803 * b + 5.783e-4 * b * b;
    eps = std::min(std::max((1 - m) / ((std::log(dd / f) - 0.5) * f * f - m), 0.0), 1.0);
  }
  double cdf(double x) const {
    const double core = 1 - std::exp(-x * x / (2 * m));
    const double tail = x >= dd ? 1 : 1 - f * f * (dd * dd - x * x) / (dd * dd * (x * x + f * f));
    return (1 - eps) * core + eps * tail;
  }
  double variance() const {
    const double a = dd * dd, b = f * f;
    return (1 - eps) * m + eps * b * ((a + b) / a * std::log((a + b) / b) - 1) / 2;
  }
};

// The projected angles (rad) of the rows of particles moving along z with
// momentum P over dS_mm: F tau / P with tau = l / beta = dS / (1000 beta).
std::vector<double> angles(MatrixNd const& F, int column, double P, double beta, double dS_mm) {
  std::vector<double> a;
  for (std::size_t i = 0; i < F.rows(); ++i) a.push_back(F(i, column) * dS_mm / 1000 / beta / P);
  return a;
}

// |P + F tau| / P - 1 for a Particle, tau = dS/(1000 beta_z).
double momentum_change(Particle const& p, double const* f, double dS_mm) {
  const double t = std::sqrt(p.xp * p.xp + p.yp * p.yp + 1e6), P = std::fabs(p.Pc), E = std::hypot(P, p.mass);
  const double s = p.Pc / t, bz = std::fabs(p.Pc) / E * 1000 / t;
  const double tau = dS_mm / 1000 / bz;
  const double Px = s * p.xp + f[0] * tau, Py = s * p.yp + f[1] * tau, Pz = s * 1000 + f[2] * tau;
  return std::sqrt(Px * Px + Py * Py + Pz * Pz) / P - 1;
}

class Scattering : public SeededTest<3, 4711> {};

}  // namespace

TEST_F(Scattering, GaussianHighlandAnglesHaveHighlandsRms) {
  struct Beam {
    Species species;
    double P;
  };
  for (Slab const* slab : {&tungsten, &beryllium}) {
    for (Beam b : {Beam{proton, 1000}, Beam{electron_species, 100}}) {
      for (bool log_term : {false, true}) {
        MatrixNd F;
        effect(*slab, false, false, log_term).compute_force(F, beam_along_z(b.species, n, b.P), 0, slab->dS_mm,
                                                            ParticleSelector());
        const double theta0 = highland(b.species, b.P, *slab, slab->dS_mm / 10, log_term ? 0.038 : 0);
        for (int column : {0, 1}) {
          const Moments m(angles(F, column, b.P, beta_of(b.species, b.P), slab->dS_mm));
          EXPECT_NEAR(m.rms, theta0, 0.03 * theta0) << slab->name << " " << b.P << " " << log_term;
          EXPECT_NEAR(m.mean, 0, 5 * theta0 / std::sqrt(double(n)));
          EXPECT_NEAR(m.beyond(3), 0.0027, 0.0015);  // Gaussian
        }
      }
    }
  }
}

TEST_F(Scattering, GaussianWentzelAnglesHaveTheWentzelWidth) {
  for (Slab const* slab : {&tungsten, &beryllium, &water}) {
    for (Species s : {proton, electron_species}) {
      const double P = s.mass == mp ? 2000 : 200, beta = beta_of(s, P);
      MatrixNd F;
      effect(*slab, false, true).compute_force(F, beam_along_z(s, n, P), 0, slab->dS_mm, ParticleSelector());
      const double theta = wentzel(s, P, *slab, slab->dS_mm / 10) / (beta * P);
      const Moments m(angles(F, 0, P, beta, slab->dS_mm));
      EXPECT_NEAR(m.rms, theta, 0.03 * theta) << slab->name << " " << P;
    }
  }
}

// The radius of Fruehwirth's kicks follows the mixture's law; each
// projection has the mixture's variance times G^2, with tails heavier than
// a Gaussian's.
TEST_F(Scattering, FruehwirthKicksFollowTheMixture) {
  for (Slab const* slab : {&tungsten, &beryllium}) {
    for (bool wentzel_width : {false, true}) {
      const double P = 1000, beta = beta_of(proton, P), x_cm = slab->dS_mm / 10;
      MatrixNd F;
      effect(*slab, true, wentzel_width).compute_force(F, beam_along_z(proton, n, P), 0, slab->dS_mm,
                                                       ParticleSelector());
      const double width = wentzel_width ? wentzel(proton, P, *slab, x_cm) / (beta * P)
                                         : highland(proton, P, *slab, x_cm, 0);
      const Mixture mix(*slab, x_cm, beta * beta);
      std::vector<double> r;
      for (double a : angles(F, 0, P, beta, slab->dS_mm)) r.push_back(a / width);
      const std::vector<double> ay = angles(F, 1, P, beta, slab->dS_mm);
      for (std::size_t i = 0; i < n; ++i) r[i] = std::hypot(r[i], ay[i] / width);
      std::sort(r.begin(), r.end());
      double ks = 0;  // Kolmogorov-Smirnov distance
      for (std::size_t i = 0; i < n; ++i)
        ks = std::max({ks, std::fabs(mix.cdf(r[i]) - double(i) / n), std::fabs(mix.cdf(r[i]) - double(i + 1) / n)});
      EXPECT_LT(ks, 1.95 / std::sqrt(double(n))) << slab->name << " " << wentzel_width;  // 0.1 % level
      // The mixture keeps the variance of a projection at the width's square;
      // against a Gaussian of that width its core is narrower (median of |x|
      // about 0.49 widths, not 0.674) and its tails heavier (0.7 to 0.9 % of
      // the kicks beyond 3 widths, not 0.27 %).  (Sample variances of these
      // tails are too noisy to test at this n.)
      EXPECT_NEAR(mix.variance(), 1, 0.01);
      std::vector<double> projection;
      for (double a : ay) projection.push_back(std::fabs(a) / width);
      std::nth_element(projection.begin(), projection.begin() + n / 2, projection.end());
      EXPECT_LT(projection[n / 2], 0.6) << slab->name;
      const auto tail = std::count_if(projection.begin(), projection.end(), [](double x) { return x > 3; });
      const double beyond = double(tail) / n;
      EXPECT_GT(beyond, 0.0027 + 5 * std::sqrt(0.0027 / n)) << slab->name;
    }
  }
}

// Every finite row keeps |P| over the flight time of its step, in any
// direction of motion, forward and backward.
TEST_F(Scattering, EveryFiniteRowKeepsTheMomentum) {
  std::vector<Particle> particles;
  for (double xp : {0.0, 35.0, -400.0})
    for (double Pc : {250.0, -250.0, 5000.0}) particles.push_back(particle(proton, 0, xp, 0, 0.5 * xp + 7, 0, Pc));
  Bunch6d bunch = bunch_of(particles);
  for (std::size_t i = 0; i < bunch.size(); ++i) bunch.get_particle(i).set_id(int(i) + 1);
  for (bool fruehwirth : {false, true})
    for (bool wentzel_width : {false, true})
      for (double dS : {0.1, -0.1}) {
        MatrixNd F;
        effect(tungsten, fruehwirth, wentzel_width).compute_force(F, bunch, 0, dS, ParticleSelector());
        for (std::size_t i = 0; i < bunch.size(); ++i) {
          ASSERT_TRUE(std::isfinite(F(i, 0)) && std::isfinite(F(i, 1)) && std::isfinite(F(i, 2)));
          EXPECT_NE(F(i, 0), 0.0);
          EXPECT_NEAR(momentum_change(bunch.get_particle(i), F[i], dS), 0, 2e-15) << i;
        }
      }

  // Time-based, forward, sideways and straight back along -z: tau = dt/1000;
  // the row is the frame-of-motion force turned as rotation_between_directions turns it.
  const double P = 300;
  const double directions[][3] = {{0, 0, 1}, {0.6, 0, -0.8}, {0, 0, -1}, {1, 0, 0}, {0.48, -0.6, 0.64}};
  Bunch6dT bunchT(5);
  for (std::size_t i = 0; i < 5; ++i) {
    ParticleT& q = bunchT.get_particle(i);
    q.mass = mp;
    q.Q = 1;
    q.Px = P * directions[i][0];
    q.Py = P * directions[i][1];
    q.Pz = P * directions[i][2];
    q.set_id(int(i) + 1);
  }
  MatrixNd F;
  const double dt = 0.2;
  effect(tungsten, false, false).compute_force(F, bunchT, dt, ParticleSelector());
  for (std::size_t i = 0; i < 5; ++i) {
    ParticleT const& q = bunchT.get_particle(i);
    const double tau = dt / 1000;
    const StaticVector<3> after(q.Px + F(i, 0) * tau, q.Py + F(i, 1) * tau, q.Pz + F(i, 2) * tau);
    EXPECT_NEAR(norm(after) / P - 1, 0, 2e-15) << i;
    const double theta = std::acos(directions[i][2]), phi = std::atan2(directions[i][1], directions[i][0]);
    const Rotation R = rotation_between_directions(StaticVector<2>(0.0, 0.0), StaticVector<2>(theta, phi));
    const StaticVector<3> local = R.inverse_rotate(StaticVector<3>(F(i, 0), F(i, 1), F(i, 2)));
    const double F_perp2 = local[0] * local[0] + local[1] * local[1];
    // The longitudinal part in the frame of motion is (sqrt(P^2 - tau^2 Fperp^2) - P)/tau.
    EXPECT_NEAR(local[2], (std::sqrt(P * P - tau * tau * F_perp2) - P) / tau, 1e-9 * std::sqrt(F_perp2)) << i;
  }
}

TEST_F(Scattering, ParticlesItLeavesAlone) {
  Bunch6d bunch = beam_along_z(proton, 5, 500);
  bunch.get_particle(0).set_id(0);  // the reference particle
  bunch.get_particle(1).set_id(-2);
  bunch.get_particle(2).lost_at(0.5);
  bunch.get_particle(3).mass = 0;
  MatrixNd F;
  MultipleCoulombScattering("tungsten").compute_force(F, bunch, 0, 1, ParticleSelector());
  for (std::size_t i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(F(i, j), 0.0) << i;
  EXPECT_NE(F(4, 0), 0.0);
  testing::internal::CaptureStderr();
  EXPECT_THROW(MultipleCoulombScattering("lead"), ZLV::ValueError);
  for (MultipleCoulombScattering mcs : {MultipleCoulombScattering(), MultipleCoulombScattering(0, 0, 0, 11.3, 823)}) {
    mcs.compute_force(F, bunch, 0, 1, ParticleSelector());
    for (int j = 0; j < 3; ++j) EXPECT_EQ(F(4, j), 0.0);
  }
  testing::internal::GetCapturedStderr();
  MultipleCoulombScattering("tungsten").compute_force(F, bunch, 0, 0, ParticleSelector());  // no path
  for (int j = 0; j < 3; ++j) EXPECT_EQ(F(4, j), 0.0);
  MultipleCoulombScattering("tungsten").compute_force(F, Bunch6d(0), 0, 1, ParticleSelector());
  EXPECT_TRUE(F.empty());
}

// Electrons of 1 MeV/c through 1 mm of tungsten: a Highland angle of ~8 rad,
// so most kicks exceed the momentum and lose their particle
// (P(r > P/(tau G)) = exp(-(P/(tau G))^2/2) for the Gaussian radius).
TEST_F(Scattering, AKickBeyondTheMomentumGivesANanRow) {
  const double P = 1, dS = 1;
  MatrixNd F;
  const Bunch6d bunch = beam_along_z(electron_species, n, P);
  effect(tungsten, false, false).compute_force(F, bunch, 0, dS, ParticleSelector());
  const double kick = highland(electron_species, P, tungsten, 0.1, 0);  // tau G / P
  const double expected = std::exp(-0.5 / (kick * kick));
  std::size_t lost = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(F(i, 0))) {
      ASSERT_TRUE(std::isnan(F(i, 1)) && std::isnan(F(i, 2)));
      ++lost;
    } else {
      ASSERT_NEAR(momentum_change(bunch.get_particle(i), F[i], dS), 0, 1e-14);
    }
  }
  EXPECT_NEAR(double(lost) / n, expected, 5 * std::sqrt(expected * (1 - expected) / n));
}

TEST_F(Scattering, RowsDependOnlyOnTheSeedAndTheThreadCount) {
  const Bunch6d bunch = beam_along_z(proton, n, 1000);
  auto rows = [&](std::size_t threads) {
    ThreadCount count(threads);
    seed_rng(5);
    MatrixNd F;
    effect(beryllium, false, true).compute_force(F, bunch, 0, 1, ParticleSelector());
    return angles(F, 0, 1000, beta_of(proton, 1000), 1);
  };
  const std::vector<double> a = rows(1), b = rows(1), c = rows(6);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NEAR(Moments(c).rms, Moments(a).rms, 0.03 * Moments(a).rms);
}
