// IncoherentSynchrotronRadiation against the textbook radiation of a charge
// in a magnetic field: the synchrotron spectrum against a quadrature of
// K_5/3, the photon energies drawn from it, the mean loss against the
// relativistic Larmor formula (mean and sampled modes), the loss per turn of
// a circulating electron against U0 = C_gamma E^4/rho, the photons it hands
// back (their records, order and number), and its refusal to act without an
// element.  Constants of the formulas are the test's own (CODATA 2018).

#include <gtest/gtest.h>

#include <boost/math/quadrature/exp_sinh.hpp>
#include <boost/math/special_functions/bessel.hpp>
#include <gsl/gsl_integration.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "effects/synchrotron_radiation.hpp"
#include "elements/constant_field.hpp"
#include "runtime/exception.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"
#include "volume/volume.hpp"

using namespace zlv_test;
using ISR = IncoherentSynchrotronRadiation;

namespace {

// SI constants (CODATA 2018).
constexpr double e_SI = 1.602176634e-19;         // C
constexpr double eps0_SI = 8.8541878128e-12;     // F/m
constexpr double c_SI = 299792458.0;             // m/s
constexpr double me_SI = 9.1093837015e-31;       // kg
constexpr double hbar_c_MeV_fm = 197.3269804;    // MeV fm
constexpr double alpha = 1 / 137.035999084;
constexpr double me_MeV = me_SI * c_SI * c_SI / e_SI * 1e-6;  // 0.51099895 MeV
const double pi = std::acos(-1.0);

// The reference spectrum: int_x^inf K_5/3(t) dt by double-exponential
// quadrature of Boost's Bessel function.
double reference_spectrum(double x) {
  boost::math::quadrature::exp_sinh<double> integrator;
  return integrator.integrate([x](double s) { return boost::math::cyl_bessel_k(5.0 / 3.0, x + s); }, 0.0,
                              std::numeric_limits<double>::infinity(), 1e-15);
}

// An electron of Pc MeV/c along (x', y', 1000), id i.
Particle electron_with_id(double Pc, int id, double xp = 0, double yp = 0) {
  Particle p = electron(0.5, xp, -0.25, yp, 0, Pc);
  p.set_id(id);
  return p;
}

// A uniform field region holding the effect; the effect called is the
// element's own clone (whose owner is the element).
struct Dipole {
  std::shared_ptr<ConstantField> element;
  explicit Dipole(double By_T, double L_m = 1, bool quantum = false, bool photons = false,
                  StaticVector<3> E_V_m = StaticVector<3>(0.0)) {
    element = std::make_shared<ConstantField>(L_m);
    element->set_static_Bfield(0, By_T, 0);
    element->set_static_Efield(E_V_m[0], E_V_m[1], E_V_m[2]);
    element->add_collective_effect(std::make_shared<ISR>(quantum, photons));
  }
  CollectiveEffect& effect() const { return *element->get_collective_effects().front(); }
};

// The relativistic Larmor power of a charge on a circle (SI):
// P = e^2 gamma^4 a^2/(6 pi eps0 c^3), a = v^2/rho = e v B/(gamma m).  In
// MeV per metre of c t.
double larmor_loss_MeV_per_m(double Pc_MeV, double B_T) {
  const double gamma = std::hypot(Pc_MeV, me_MeV) / me_MeV;
  const double beta = std::sqrt(1 - 1 / (gamma * gamma));
  const double a = e_SI * beta * c_SI * B_T / (gamma * me_SI);
  const double P = e_SI * e_SI * std::pow(gamma, 4) * a * a / (6 * pi * eps0_SI * std::pow(c_SI, 3));  // W
  return P / c_SI / e_SI * 1e-6;
}

double dot3(double const* f, StaticVector<3> const& b) { return f[0] * b[0] + f[1] * b[1] + f[2] * b[2]; }

StaticVector<3> velocity(Particle const& p) {
  const double E = std::hypot(p.mass, p.Pc), d = std::sqrt(p.xp * p.xp + p.yp * p.yp + 1e6);
  return StaticVector<3>(p.xp, p.yp, 1000.0) * (std::fabs(p.Pc) / E / d);
}

class Radiation : public SeededTest<3> {};

}  // namespace

// ------------------------------------------------------------------ spectrum

TEST(SynchrotronSpectrum, IsTheIntegralOfK53ToAboutOnePartIn1e14AndZeroOutsideItsRange) {
  double worst = 0;
  for (double x = 1e-6; x < 700; x *= 1.07) worst = std::fmax(worst, std::fabs(ISR::synchrotron_spectrum(x) /
                                                                           reference_spectrum(x) - 1));
  for (double x : {1.999999999, 2.0, 2.000000001, 0.01, 1.0, 10.0})
    worst = std::fmax(worst, std::fabs(ISR::synchrotron_spectrum(x) / reference_spectrum(x) - 1));
  EXPECT_LT(worst, 5e-14);
  for (double x : {0.0, -1.0, 800.0, 1e4, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(ISR::synchrotron_spectrum(x), 0.0) << x;
}

TEST(SynchrotronSpectrum, SampledPhotonEnergiesFollowTheSpectrum) {
  ZLV::PartEngine engine(12345u);
  const int n = 400000;
  // Bins of x; their probabilities are the integrals of F over the bins
  // divided by int_0^inf F = int_0^inf t K_5/3(t) dt = 5 pi/3.
  const std::vector<double> edges = {0, 1e-4, 1e-3, 0.01, 0.03, 0.1, 0.2, 0.35, 0.5, 0.75, 1,
                                     1.5, 2, 3, 4, 6, 9};
  std::vector<double> counts(edges.size(), 0.0);  // the last: beyond the last edge
  double sum = 0, sum2 = 0;
  for (int i = 0; i < n; ++i) {
    const double x = ISR::sample_photon_energy(engine);
    ASSERT_GT(x, 0.0);
    sum += x;
    sum2 += x * x;
    std::size_t b = 0;
    while (b + 1 < edges.size() && x >= edges[b + 1]) ++b;
    counts[b] += 1;
  }
  const double mean = sum / n, sd = std::sqrt(sum2 / n - mean * mean);
  const double mean_x = 8 / (15 * std::sqrt(3.0));  // <x> of the photon number spectrum
  EXPECT_NEAR(mean, mean_x, 4 * sd / std::sqrt(double(n)));

  gsl_integration_workspace* w = gsl_integration_workspace_alloc(1000);
  gsl_function Fx{[](double x, void*) { return ISR::synchrotron_spectrum(x); }, nullptr};
  double chi2 = 0, covered = 0;
  for (std::size_t b = 0; b + 1 < edges.size(); ++b) {
    double I, err;
    gsl_integration_qags(&Fx, edges[b], edges[b + 1], 0, 1e-12, 1000, w, &I, &err);
    const double expected = n * I / (5 * pi / 3);
    covered += I;
    chi2 += std::pow(counts[b] - expected, 2) / expected;
  }
  gsl_integration_workspace_free(w);
  const double tail = n * (1 - covered / (5 * pi / 3));
  chi2 += std::pow(counts.back() - tail, 2) / tail;
  EXPECT_LT(chi2, 39.3);  // 16 degrees of freedom: P(chi2 > 39.3) = 0.001
}

// ------------------------------------------------------------------ mean loss

TEST_F(Radiation, AnElectronInAOneTeslaDipoleLosesTheLarmorPower) {
  const double Pc = 1000;  // MeV/c
  const double J = -larmor_loss_MeV_per_m(Pc, 1.0);
  Dipole dipole(1.0);
  MatrixNd F;
  // Both move across B (yp = 0), one at an angle in the bending plane.
  const Bunch6d bunch = bunch_of({electron_with_id(Pc, 1), electron_with_id(Pc, 2, 0.3, 0)});
  const Bunch6d made = dipole.effect().compute_force(F, bunch, 500, 1000, ParticleSelector());
  EXPECT_EQ(made.size(), 0u);
  for (std::size_t i = 0; i < 2; ++i) {
    const StaticVector<3> b = velocity(bunch.get_particle(i));
    // Along the velocity, with the power F.beta of the Larmor formula.
    EXPECT_NEAR(dot3(F[i], b), J, 1e-8 * std::fabs(J)) << i;
    const double Fb = dot3(F[i], b) / norm(b);
    EXPECT_NEAR(std::hypot(std::hypot(F(i, 0), F(i, 1)), F(i, 2)), std::fabs(Fb), 1e-12 * std::fabs(Fb));
  }
  // A gamma of 1957: about 1.27 keV per metre.
  EXPECT_NEAR(-J * 1e3, 1.2652, 1e-3);

  // Sampled: the photons of the step, the same mean.  Their number is
  // Poisson of mean nbar = 5 alpha gamma/(2 sqrt 3) per radian (6.2 per
  // metre), their energies x from the spectrum: the loss over its mean
  // spreads by sqrt(<x^2>/(nbar <x>^2)), <x> = 8/(15 sqrt 3), <x^2> = 11/27.
  // Over 200 m (1236 photons) their sum is drawn from its normal law.
  Dipole sampled(1.0, 1.0, true);
  const std::size_t n = 20000;
  const Bunch6d many = bunch_of(n, [&](std::size_t i, Particle& p) { p = electron_with_id(Pc, int(i) + 1); });
  const double gamma = std::hypot(Pc, me_MeV) / me_MeV, rho_m = Pc / 299.792458;
  const double mean_x = 8 / (15 * std::sqrt(3.0));
  for (double dS : {1000.0, 200000.0}) {
    sampled.effect().compute_force(F, many, 0, dS, ParticleSelector());
    double sum = 0, sum2 = 0;
    std::size_t none = 0;
    const StaticVector<3> b = velocity(many.get_particle(0));
    for (std::size_t i = 0; i < n; ++i) {
      const double r = dot3(F[i], b) / J;
      EXPECT_GE(r, 0.0);
      if (r == 0) ++none;
      sum += r;
      sum2 += r * r;
    }
    const double nbar = 5 * alpha * gamma / (2 * std::sqrt(3.0)) / rho_m * dS / 1000;
    const double mean = sum / n, sd = std::sqrt(sum2 / n - mean * mean);
    EXPECT_NEAR(sd, std::sqrt(11.0 / 27 / (nbar * mean_x * mean_x)), 0.03 * sd) << dS;
    EXPECT_NEAR(mean, 1.0, 4 * sd / std::sqrt(double(n))) << dS;
    // No photon at all: e^-nbar of the particles (about 41 over a metre).
    EXPECT_NEAR(double(none), n * std::exp(-nbar), 5 * std::sqrt(n * std::exp(-nbar)) + 0.5) << dS;
  }
}

TEST_F(Radiation, TheReferenceParticleNeutralAndFieldFreeParticlesAndAParallelForce) {
  const double Pc = 500;
  Dipole sampled(0.7, 1.0, true, true);
  std::vector<Particle> ps = {electron_with_id(Pc, 0), electron_with_id(Pc, -3), electron_with_id(Pc, 5)};
  Particle photon = electron_with_id(Pc, 6);
  photon.mass = 0;
  photon.Q = 0;
  Particle neutral = electron_with_id(Pc, 7);
  neutral.Q = 0;
  ps.push_back(photon);
  ps.push_back(neutral);
  MatrixNd F;
  const double J = -larmor_loss_MeV_per_m(Pc, 0.7);
  const double dS = 100;
  for (int run = 0; run < 3; ++run) {
    const Bunch6d made = sampled.effect().compute_force(F, bunch_of(ps), 0, dS, ParticleSelector());
    const StaticVector<3> b = velocity(ps[0]);
    EXPECT_NEAR(dot3(F[0], b), J, 1e-8 * std::fabs(J));  // ids 0 and below keep the mean loss
    EXPECT_NEAR(dot3(F[1], b), J, 1e-8 * std::fabs(J));
    for (std::size_t i : {3u, 4u})
      for (int j = 0; j < 3; ++j) EXPECT_EQ(F(i, j), 0.0);
    // One photon of the mean loss for each of ids 0 and -3, then the
    // photons id 5 emitted, carrying what it lost over the flight dS/beta_z;
    // none of the photon or the neutral.
    ASSERT_GE(made.size(), 2u);
    EXPECT_EQ(made.get_particle(0).get_id(), 0);
    EXPECT_EQ(made.get_particle(1).get_id(), -3);
    double radiated = 0;
    for (std::size_t k = 2; k < made.size(); ++k) {
      EXPECT_EQ(made.get_particle(k).get_id(), 5);
      radiated += made.get_particle(k).Pc;
    }
    EXPECT_NEAR(radiated, -dot3(F[2], b) * dS / b[2] / 1000, 1e-12 * std::fabs(J) * dS);
  }

  // Outside the field region: a zero row and a photon of zero energy.
  Dipole mean(1.0, 0.5, false, true);
  const Bunch6d made = mean.effect().compute_force(F, bunch_of({electron_with_id(Pc, 1)}), 600, 10,
                                                   ParticleSelector());
  for (int j = 0; j < 3; ++j) EXPECT_EQ(F(0, j), 0.0);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made.get_particle(0).Pc, 0.0);

  // A force along the velocity (an electric field along z): only the
  // remainder |F - (beta.F) beta|^2 = F^2/gamma^4 of the force radiates,
  // (2/3) r (Q/m)^2 F^2/gamma^2, vanishing as beta -> 1.
  const double Ez = 3e7;  // V/m
  Dipole linac(0.0, 1.0, false, false, StaticVector<3>(0.0, 0.0, Ez));
  for (double P : {1.0, 10.0, 1000.0}) {
    linac.effect().compute_force(F, bunch_of({electron(0, 0, 0, 0, 0, P)}), 0, 1, ParticleSelector());
    const double gamma = std::hypot(P, me_MeV) / me_MeV, Fz = Ez * 1e-6;  // MeV/m
    const double r = e_SI / (4 * pi * eps0_SI) * 1e9;                     // MeV fm
    const double expected = -(2.0 / 3) * r * Fz * Fz / (me_MeV * me_MeV * gamma * gamma) * 1e-15;
    const double beta = P / std::hypot(P, me_MeV);
    EXPECT_NEAR(F(0, 2) * beta, expected, 1e-8 * std::fabs(expected)) << P;
  }
}

TEST_F(Radiation, ACirculatingElectronLosesU0PerTurn) {
  // One turn of a 1 GeV electron in a uniform 1 T field filling a volume:
  // U0 = C_gamma E^4/rho, C_gamma = 4 pi r_e/(3 (m c^2)^3).
  const double Pc = 1000, B = 1;
  const double rho_m = Pc / (299.792458 * B);
  const double E = std::hypot(Pc, me_MeV);
  const double r_e = e_SI * e_SI / (4 * pi * eps0_SI * me_SI * c_SI * c_SI);  // m
  const double U0 = 4 * pi * r_e / (3 * std::pow(me_MeV, 3)) * std::pow(E, 4) / rho_m;  // MeV
  EXPECT_NEAR(U0 * 1e3, 26.5, 0.1);                                                        // keV

  auto field = std::make_shared<ConstantField>(8.0);
  field->set_static_Bfield(0, B, 0);
  field->add_collective_effect(std::make_shared<ISR>());
  Volume V;
  V.add(field, 0, 0, 0);
  const double beta = Pc / E, turn = 2 * pi * rho_m * 1000 / beta;  // mm/c
  V.t_max_mm = turn;
  V.dt_mm = 5;
  V.cfx_dt_mm = 5;
  V.odeint_algorithm = "analytic";  // exact helices: the field alone keeps the energy
  Bunch6dT in(1);
  ParticleT& p = in.get_particle(0);
  p.mass = me_MeV;
  p.Q = -1;
  p.N = 1;
  p.Z = 4000;
  p.Pz = Pc;
  const Bunch6dT out = V.track(in);
  ASSERT_EQ(out.size(), 1u);
  ParticleT const& q = out.get_particle(0);
  ASSERT_TRUE(q.is_valid());
  const double loss = E - std::sqrt(q.Px * q.Px + q.Py * q.Py + q.Pz * q.Pz + me_MeV * me_MeV);
  // The energy, and with it the loss rate and the circle, shrink by U0/E =
  // 3e-5 over the turn.
  EXPECT_NEAR(loss, U0, 1e-4 * U0);
  EXPECT_NEAR(q.Z, 4000, 1.0);  // back where it started, the circle shrunk by U0/E
  EXPECT_NEAR(q.X, 0, 1.0);
}

// ------------------------------------------------------------------ photons

TEST_F(Radiation, PhotonsComeOnePerRadiatingParticleInParticleOrderForAnyThreadCount) {
  const double Pc = 1000, dS = 250;
  const std::size_t n = 41;
  Bunch6d bunch = bunch_of(n, [&](std::size_t i, Particle& p) {
    p = electron_with_id(Pc * (1 + 0.01 * double(i)), int(i) + 10, 0.1 * double(i), -0.05 * double(i));
    p.N = 3 + double(i);
    if (i == 7) p.lost_at(0.1);  // not selected: no photon
  });
  auto run = [&](std::size_t threads, bool quantum, MatrixNd& F) {
    ThreadCount count(threads);
    seed_rng(99);
    Dipole dipole(1.0, 1.0, quantum, true);
    return dipole.effect().compute_force(F, bunch, 0, dS, ParticleSelector());
  };
  MatrixNd F1;
  const Bunch6d one = run(1, false, F1);
  ASSERT_EQ(one.size(), n - 1);
  for (std::size_t k = 0; k < n - 1; ++k) {
    const std::size_t i = k < 7 ? k : k + 1;
    Particle const& p = bunch.get_particle(i);
    Particle const& g = one.get_particle(k);
    EXPECT_EQ(g.get_id(), p.get_id());
    EXPECT_EQ(g.get_pdg_id(), 0);
    EXPECT_EQ(g.mass, 0.0);
    EXPECT_EQ(g.Q, 0.0);
    EXPECT_EQ(g.N, p.N);
    EXPECT_EQ(g.x, p.x);
    EXPECT_EQ(g.xp, p.xp);
    EXPECT_EQ(g.y, p.y);
    EXPECT_EQ(g.yp, p.yp);
    EXPECT_EQ(g.t, p.t);
    EXPECT_TRUE(std::isnan(g.S_lost) && std::isinf(g.lifetime) && g.lifetime > 0);
    EXPECT_TRUE(std::isnan(g.anomalous_magnetic_moment));
    EXPECT_EQ(g.Sx, 0.0);
    // The energy radiated over the flight time dS/beta_z.
    const StaticVector<3> b = velocity(p);
    EXPECT_NEAR(g.Pc, -dot3(F1[i], b) * dS / b[2] / 1000, 1e-12 * g.Pc);
  }
  // The mean photons are the same for any thread count; the sampled ones
  // repeat for a seed and a thread count, and come in particle order.
  MatrixNd Fa, Fb;
  const Bunch6d a = run(3, false, Fa), b = run(8, false, Fb);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a.get_particle(k).get_id(), b.get_particle(k).get_id());
    EXPECT_EQ(a.get_particle(k).Pc, b.get_particle(k).Pc);
  }
  for (std::size_t threads : {1u, 8u}) {
    const Bunch6d c = run(threads, true, Fa), d = run(threads, true, Fb);
    ASSERT_EQ(c.size(), d.size());
    for (std::size_t k = 0; k < c.size(); ++k) {
      EXPECT_EQ(c.get_particle(k).Pc, d.get_particle(k).Pc);
      if (k > 0) {
        EXPECT_LE(c.get_particle(k - 1).get_id(), c.get_particle(k).get_id());
      }
    }
  }
}

TEST_F(Radiation, NoRadiatingParticleGivesAnEmptyPhotonBunch) {
  // Photons asked for, and no particle to emit one: lost, neutral or
  // massless particles only, on any number of parts.
  Bunch6d bunch = bunch_of(5, [&](std::size_t i, Particle& p) {
    p = electron_with_id(1000, int(i) + 1);
    if (i % 3 == 0) p.lost_at(0.0);
    if (i % 3 == 1) p.Q = 0;
    if (i % 3 == 2) p.mass = 0;
  });
  for (bool quantum : {false, true})
    for (std::size_t threads : {1u, 4u}) {
      ThreadCount count(threads);
      Dipole dipole(1.0, 1.0, quantum, true);
      MatrixNd F;
      EXPECT_EQ(dipole.effect().compute_force(F, bunch, 0, 100, ParticleSelector()).size(), 0u);
      for (std::size_t i = 0; i < bunch.size(); ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(F(i, j), 0.0);
    }
}

TEST_F(Radiation, TheRadiatedEnergyIsTheExpectedNumberOfPhotonsOfTheMeanPhotonEnergy) {
  // Quantum counting: 5 alpha gamma/(2 sqrt 3) photons per radian of bend,
  // of mean energy 8/(15 sqrt 3) of the critical energy 3 hbar c gamma^3/(2 rho).
  const double Pc = 1000, B = 1, dS = 1000;
  const double gamma = std::hypot(Pc, me_MeV) / me_MeV, rho_fm = Pc / (299.792458 * B) * 1e15;
  const double eps_c = 1.5 * hbar_c_MeV_fm * std::pow(gamma, 3) / rho_fm;  // MeV
  Dipole dipole(B, 1.0, false, true);
  MatrixNd F;
  const Bunch6d photons = dipole.effect().compute_force(F, bunch_of({electron_with_id(Pc, 1)}), 0, dS,
                                                        ParticleSelector());
  ASSERT_EQ(photons.size(), 1u);
  const double count = photons.get_particle(0).Pc / (8 / (15 * std::sqrt(3.0)) * eps_c);
  const double bend_rad = dS * 1e12 / rho_fm;  // the path over the step is dS (on axis)
  // The photon counting holds for beta -> 1: the classical loss per radian
  // carries beta^3 = 1 - 4e-7 here.
  EXPECT_NEAR(count / bend_rad, 5 * alpha * gamma / (2 * std::sqrt(3.0)), 1e-6 * count / bend_rad);
  // About 6.2 photons per metre at 1 GeV and 1 T.
  EXPECT_NEAR(count, 6.2, 0.1);
}

TEST_F(Radiation, TimeBasedBunchesRadiateAtTheBunchTimeAndGivePhotonsAlongTheVelocity) {
  Dipole dipole(1.0, 1.0, false, true);
  Bunch6dT bunch(2);
  for (std::size_t i = 0; i < 2; ++i) {
    ParticleT& p = bunch.get_particle(i);
    p.mass = me_MeV;
    p.Q = -1;
    p.N = 2;
    p.Z = 100;
    p.Px = 10 * double(i);
    p.Pz = 800;
    p.set_id(int(i) + 1);
  }
  bunch.t = 7;
  MatrixNd F;
  const double dt = 30;
  const Bunch6dT made = dipole.effect().compute_force(F, bunch, dt, ParticleSelector());
  ASSERT_EQ(made.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ParticleT const& p = bunch.get_particle(i);
    const double E = std::sqrt(p.Px * p.Px + p.Pz * p.Pz + me_MeV * me_MeV);
    const StaticVector<3> b(p.Px / E, 0.0, p.Pz / E);
    // Across B = (0, 1, 0) the whole velocity is perpendicular.
    const double J = -larmor_loss_MeV_per_m(std::hypot(p.Px, p.Pz), 1.0);
    EXPECT_NEAR(dot3(F[i], b), J, 1e-8 * std::fabs(J));
    ParticleT const& g = made.get_particle(i);
    EXPECT_NEAR(std::sqrt(g.Px * g.Px + g.Py * g.Py + g.Pz * g.Pz), -J * dt / 1000, 1e-12 * std::fabs(J * dt));
    EXPECT_NEAR(g.Px * b[2] - g.Pz * b[0], 0.0, 1e-15);
    EXPECT_EQ(g.get_id(), p.get_id());
    EXPECT_EQ(g.mass, 0.0);
    EXPECT_TRUE(std::isinf(g.t0) && g.t0 < 0 && std::isinf(g.t1) && g.t1 > 0 && std::isnan(g.t_lost));
  }
}

// ------------------------------------------------------------------ random numbers and the owner

TEST_F(Radiation, TheMeanModeDrawsNothingAndTheSampledModeRepeatsForASeed) {
  const Bunch6d bunch = bunch_of(50, [](std::size_t i, Particle& p) { p = electron_with_id(1000, int(i) + 1); });
  MatrixNd F, G;
  const unsigned long before = next_rng_draw();
  Dipole(1.0).effect().compute_force(F, bunch, 0, 100, ParticleSelector());
  EXPECT_EQ(next_rng_draw(), before);  // ZLV::rng untouched

  Dipole sampled(1.0, 1.0, true);
  seed_rng(5);
  sampled.effect().compute_force(F, bunch, 0, 100, ParticleSelector());
  seed_rng(5);
  sampled.effect().compute_force(G, bunch, 0, 100, ParticleSelector());
  bool differ = false;
  for (std::size_t i = 0; i < 50; ++i)
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(F(i, j), G(i, j));
      differ = differ || F(i, j) != F(0, j);
    }
  EXPECT_TRUE(differ);
}

TEST_F(Radiation, WithoutAnElementItRefusesWithItsReason) {
  ISR loose(true, true);
  MatrixNd F(2, 3, 7.0);
  EXPECT_THROW(loose.compute_force(F, bunch_of({electron_with_id(100, 1)}), 0, 10, ParticleSelector()),
               ZLV::EXCEPTION);
  EXPECT_EQ(F(1, 2), 7.0);  // nothing changed
  Bunch6dT t(1);
  EXPECT_THROW(loose.compute_force(F, t, 1, ParticleSelector()), ZLV::EXCEPTION);
}
