// IntraBeamScattering: the deflection of one collision, the Rutherford
// deflections it draws, the relaxation of an anisotropic plasma (at rest and
// moving at gamma = 2) against the closed-form relaxation of Rutherford
// scattering on the local density, the same for any collision count and
// for steps of many relaxation times (the weak collisions in aggregate),
// the plasma's momentum and energy kept, the deposit (the same for every thread count) and the
// cases in which nothing is computed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "effects/intra_beam_scattering.hpp"
#include "numerics/lorentz.hpp"
#include "runtime/constants.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"

using namespace zlv_test;

namespace {

const double pi = std::acos(-1.0);
constexpr double m_p = ZLV::protonmass;
constexpr double coulomb_MeV_m = 1.4399645478469019e-15;  // e^2/(4 pi eps0)

class IntraBeam : public SeededTest<3> {};

double angle_between(StaticVector<3> const& a, StaticVector<3> const& b) {
  return std::atan2(norm(cross(a, b)), dot(a, b));
}

// ------------------------------------------------------------------ a plasma in a box

// Protons spread uniformly over a cube of side a_mm at rest in their mean
// frame, with Maxwellian momenta of temperatures T_perp (x, y) and T_par (z)
// in MeV.  On one mesh cell (2 x 2 x 2 nodes) a uniformly filled box
// deposits one eighth of its particles on each corner, so every particle
// meets the density n/8 and the impact parameter b_cell = a/sqrt(pi).
struct Plasma {
  double a_mm = 10;
  double T = 5.1e-12;  // MeV: a deflection theta_min near 0.05 at b_cell
  std::vector<StaticVector<3>> r, p;  // rest frame: mm, MeV/c

  Plasma(std::size_t n, unsigned seed) : r(n), p(n) {
    std::mt19937 g(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform(0, a_mm);
    const double s_perp = std::sqrt(m_p * 1.25 * T), s_par = std::sqrt(m_p * 0.5 * T);
    for (std::size_t i = 0; i < n; ++i) {
      r[i] = StaticVector<3>(uniform(g), uniform(g), uniform(g));
      p[i] = StaticVector<3>(s_perp * normal(g), s_perp * normal(g), s_par * normal(g));
    }
  }

  // The closed-form relaxation.  A particle of speed v scattered by the
  // Rutherford cross section dsigma/dOmega = A/sin^4(theta/2),
  // A = r^2/(16 T^2), on a density n keeps its speed, and the mean of
  // P2(cos alpha) of its direction decays as exp(-G t) (addition theorem:
  // each collision multiplies it by P2(cos theta) on average), with
  //   G = n v sigma_tot (3/2) <sin^2 theta>,
  //   sigma_tot = 4 pi A (1/u_min - 1),   u = sin^2(theta/2),
  //   <sin^2 theta> = 4 (ln(u_max/u_min) - (u_max - u_min))/(1/u_min - 1/u_max)
  // for collisions of deflections between theta_min = 2 atan(r/(2 T b)) and
  // pi/8 (u_max = sin^2(pi/16)).  For a Coulomb logarithm much larger than
  // one this is G = 12 pi n r^2 ln(Lambda)/(m^2 v^3), whose Maxwellian mean
  // is the Spitzer isotropization of test particles in a field at rest,
  // d(T_par - T_perp)/dt = -(8 sqrt(2 pi)/5) n r^2 ln(Lambda)/(m^1/2 T^3/2)
  // (T_par - T_perp): sqrt 2 times that of a plasma of like particles, whose
  // partners move too.
  double rate(double v) const {  // per metre of c t
    const double n = r.size() / (8 * std::pow(a_mm * 1e-3, 3));
    const double b = a_mm * 1e-3 / std::sqrt(pi);
    const double Tk = 0.5 * m_p * v * v, theta_min = 2 * std::atan2(coulomb_MeV_m, 2 * Tk * b);
    if (theta_min > pi / 8) return 0;
    const double u_min = std::pow(std::sin(theta_min / 2), 2), u_max = std::pow(std::sin(pi / 16), 2);
    const double A = coulomb_MeV_m * coulomb_MeV_m / (16 * Tk * Tk);
    const double sigma = 4 * pi * A * (1 / u_min - 1);
    const double sin2 = 4 * (std::log(u_max / u_min) - (u_max - u_min)) / (1 / u_min - 1 / u_max);
    return n * v * sigma * 1.5 * sin2;
  }

  // The plasma as a time-based bunch at rest (one real proton per record).
  Bunch6dT bunch() const {
    return bunchT_of(r.size(), [&](std::size_t i, ParticleT& q) {
      q.mass = m_p;
      q.Q = 1;
      q.N = 1;
      q.X = r[i][0];
      q.Y = r[i][1];
      q.Z = r[i][2];
      q.Px = p[i][0];
      q.Py = p[i][1];
      q.Pz = p[i][2];
    });
  }

  // T_par - T_perp of momenta q, measured and predicted after t_m metres of
  // c t in the rest frame, with the Monte-Carlo standard error of the
  // difference (from the spread of the per-particle residuals).
  struct Anisotropy {
    double measured, predicted, error;
  };
  Anisotropy anisotropy(std::vector<StaticVector<3>> const& q, double t_m) const {
    const std::size_t n = p.size();
    double A = 0, P = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double a = (q[i][2] * q[i][2] - 0.5 * (q[i][0] * q[i][0] + q[i][1] * q[i][1])) / m_p;
      const double a0 = (p[i][2] * p[i][2] - 0.5 * (p[i][0] * p[i][0] + p[i][1] * p[i][1])) / m_p;
      const double expected = a0 * std::exp(-rate(norm(p[i]) / m_p) * t_m);
      A += a;
      P += expected;
      s2 += (a - expected) * (a - expected);
    }
    return {A / n, P / n, std::sqrt(s2) / n};
  }
};

// Kinetic energy in the rest frame of the mean flow, summed (MeV).
double kinetic(std::vector<StaticVector<3>> const& q) {
  double E = 0;
  for (StaticVector<3> const& v : q) E += dot(v, v) / (std::sqrt(m_p * m_p + dot(v, v)) + m_p);
  return E;
}

}  // namespace

// ------------------------------------------------------------------ one collision

TEST(IntraBeamCollision, TurnsByThetaKeepsTheLengthAndIsTheClosedFormAlongX) {
  IntraBeamScattering ibs;
  const StaticVector<3> vs[] = {{3.0, 0.0, 0.0},  {-2.0, 0.0, 0.0},   {0.0, 0.0, 5.0}, {0.0, 0.0, -1.0},
                                {1.0, -2.0, 0.5}, {1e-9, 3e-9, -2e-9}, {0.0, 4.0, 0.0}};
  for (StaticVector<3> const& v : vs)
    for (double theta : {0.0, 1e-6, 0.1, pi / 8, 2.0, pi})
      for (double phi : {0.0, 1.0, -2.5, 6.0}) {
        const StaticVector<3> c = ibs.collision(v, theta, phi);
        EXPECT_NEAR(norm(c), norm(v), 1e-15 * norm(v));
        EXPECT_NEAR(angle_between(v, c), theta, 1e-7 * (1 + theta)) << theta;
      }
  // Along +x: |v| (cos theta, sin theta cos phi, sin theta sin phi).
  const StaticVector<3> c = ibs.collision(StaticVector<3>(2.0, 0.0, 0.0), 0.3, 1.1);
  EXPECT_EQ(c[0], 2 * std::cos(0.3));
  EXPECT_EQ(c[1], 2 * std::sin(0.3) * std::cos(1.1));
  EXPECT_EQ(c[2], 2 * std::sin(0.3) * std::sin(1.1));
  const StaticVector<3> v(1.0, -2.0, 0.5), same = ibs.collision(v, 0, 0.7);
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(same[j], v[j], 1e-15);
  EXPECT_EQ(norm(ibs.collision(StaticVector<3>(0.0), 0.2, 0.3)), 0.0);
}

TEST(IntraBeamCollision, DeflectionsAreRutherfordBetweenThetaMinAndPiOverEight) {
  ZLV::PartEngine engine(4242u);
  for (double theta_min : {1e-6, 0.01, 0.2, pi / 8}) {
    const double L_r = 1 / std::pow(std::sin(theta_min / 2), 2), L_max = 1 / std::pow(std::sin(pi / 16), 2);
    const int n = 20000;
    std::vector<double> cdf;
    for (int i = 0; i < n; ++i) {
      const double theta = IntraBeamScattering::draw_deflection(L_r, engine);
      ASSERT_GE(theta, theta_min * (1 - 1e-12));
      ASSERT_LE(theta, pi / 8 * (1 + 1e-15));
      // The probability of a smaller deflection: the Rutherford cross
      // section integrated from theta_min, over its integral to pi/8.
      cdf.push_back(theta_min == pi / 8 ? 0.5 : (L_r - 1 / std::pow(std::sin(theta / 2), 2)) / (L_r - L_max));
    }
    if (theta_min == pi / 8) continue;
    std::sort(cdf.begin(), cdf.end());
    double D = 0;  // Kolmogorov-Smirnov distance to the uniform distribution
    for (int i = 0; i < n; ++i) D = std::fmax(D, std::fmax(cdf[i] - double(i) / n, double(i + 1) / n - cdf[i]));
    EXPECT_LT(D, 1.95 / std::sqrt(double(n))) << theta_min;  // P(D larger) = 0.001
  }
}

// ------------------------------------------------------------------ relaxation

TEST_F(IntraBeam, AnAnisotropicPlasmaRelaxesAtTheRateOfRutherfordScatteringAndKeepsItsEnergy) {
  const std::size_t n = 60000;
  const Plasma plasma(n, 7);
  Bunch6dT bunch = plasma.bunch();
  IntraBeamScattering ibs(2, 2, 2);
  const double dt = 4.4e5;  // mm/c: about 65 collisions of a particle of mean speed
  std::vector<StaticVector<3>> q = plasma.p;
  const double E0 = kinetic(q);
  MatrixNd F;
  for (int step = 1; step <= 3; ++step) {
    ibs.compute_force(F, bunch, dt, ParticleSelector());
    // The collisions keep the plasma's momentum and energy (to rounding of
    // the momentum changes).
    const double before = kinetic(q);
    StaticVector<3> moved(0.0, 0.0, 0.0);
    double changes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      ParticleT& p = bunch.get_particle(i);
      const StaticVector<3> d(F(i, 0) * dt / 1000, F(i, 1) * dt / 1000, F(i, 2) * dt / 1000);
      p.Px += d[0];
      p.Py += d[1];
      p.Pz += d[2];
      q[i] = StaticVector<3>(p.Px, p.Py, p.Pz);
      moved += d;
      changes += norm(d);
    }
    EXPECT_NEAR(kinetic(q), before, 1e-9 * before) << step;
    EXPECT_LT(norm(moved), 1e-9 * changes) << step;
    const Plasma::Anisotropy A = plasma.anisotropy(q, step * dt / 1000);
    EXPECT_NEAR(A.measured, A.predicted, 4 * A.error) << step;
  }
  // Towards equal temperatures (some 40 % of T_par - T_perp gone), the
  // total energy kept but for the small local mean flows of the mesh.
  const double left = plasma.anisotropy(q, 0).measured / plasma.anisotropy(plasma.p, 0).measured;
  EXPECT_GT(left, 0.0);
  EXPECT_LT(left, 0.7);
  EXPECT_NEAR(kinetic(q), E0, 1e-4 * E0);
}

TEST_F(IntraBeam, APlasmaMovingAtGammaTwoRelaxesInItsOwnTime) {
  // The same plasma seen from the lab, where it moves along z at gamma = 2:
  // an s-based bunch at S = 0, the box contracted by gamma, the particles
  // arriving at S = 0 at t = -z_lab/beta_z.  In its rest frame it relaxes as
  // at rest over the proper time dt_lab/gamma.
  const std::size_t n = 30000;
  const Plasma plasma(n, 11);
  const double gamma = 2, beta = std::sqrt(1 - 1 / (gamma * gamma));
  const StaticVector<3> boost(0.0, 0.0, beta);
  Bunch6d bunch = bunch_of(n, [&](std::size_t i, Particle& p) {
    StaticVector<3> const& q = plasma.p[i];
    const StaticVector<4> P =
        ZLV::lorentz_boost(-boost, StaticVector<4>(std::sqrt(m_p * m_p + dot(q, q)), q[0], q[1], q[2]));
    const double z = plasma.r[i][2] / gamma, bx = P[1] / P[0], by = P[2] / P[0], bz = P[3] / P[0];
    p = particle(proton, 0, 1000 * P[1] / P[3], 0, 1000 * P[2] / P[3], -z / bz, std::sqrt(P[1] * P[1] + P[2] * P[2] + P[3] * P[3]));
    p.x = plasma.r[i][0] + bx * p.t;
    p.y = plasma.r[i][1] + by * p.t;
  });
  IntraBeamScattering ibs(2, 2, 2);
  const double dt_rest = 4.4e5, dS = dt_rest * gamma * beta;  // mm/c, mm
  MatrixNd F;
  for (int step = 0; step < 2; ++step) {
    ibs.compute_force(F, bunch, 0, dS, ParticleSelector());
    bunch.kick(F, dS / 1000);
  }
  std::vector<StaticVector<3>> q(n);
  for (std::size_t i = 0; i < n; ++i) {
    const StaticVector<3> P = bunch.get_particle(i).get_Px_Py_Pz();
    const StaticVector<4> rest =
        ZLV::lorentz_boost(boost, StaticVector<4>(std::hypot(m_p, bunch.get_particle(i).Pc), P[0], P[1], P[2]));
    q[i] = StaticVector<3>(rest[1], rest[2], rest[3]);
  }
  const Plasma::Anisotropy A = plasma.anisotropy(q, 2 * dt_rest / 1000);
  EXPECT_NEAR(A.measured, A.predicted, 4 * A.error);
  EXPECT_NEAR(kinetic(q), kinetic(plasma.p), 2e-3 * kinetic(plasma.p));
}

// ------------------------------------------------------------------ the collision count

TEST_F(IntraBeam, TheCollisionCountOnlyChoosesWhichCollisionsAreDrawnOneByOne) {
  // About 5 collisions within b_cell per step: ncoll = 1 draws the one within
  // b_max and takes the weak ones out to b_cell in aggregate, ncoll = 1000
  // and -1 draw them all.  The relaxation and the energy do not depend on it.
  const std::size_t n = 20000;
  const Plasma plasma(n, 3);
  Bunch6dT bunch = plasma.bunch();
  const double dt = 8.5e5, E0 = kinetic(plasma.p);
  for (int ncoll : {-1, 1, 1000}) {
    IntraBeamScattering ibs(2, 2, 2, ncoll);
    MatrixNd F;
    ibs.compute_force(F, bunch, dt, ParticleSelector());
    std::vector<StaticVector<3>> q(n);
    for (std::size_t i = 0; i < n; ++i) {
      ParticleT const& p = bunch.get_particle(i);
      q[i] = StaticVector<3>(p.Px + F(i, 0) * dt / 1000, p.Py + F(i, 1) * dt / 1000, p.Pz + F(i, 2) * dt / 1000);
    }
    EXPECT_LT(std::fabs(kinetic(q) / E0 - 1), 1e-3) << ncoll;  // but for the small mean flows of the mesh
    const Plasma::Anisotropy A = plasma.anisotropy(q, dt / 1000);
    EXPECT_NEAR(A.measured, A.predicted, 4 * A.error) << ncoll;
  }
}

// ------------------------------------------------------------------ the deposit

TEST_F(IntraBeam, TheDepositIsTheSequentialCloudInCellDepositForEveryThreadCount) {
  const std::size_t n = 3001;
  std::mt19937 g(5);
  std::uniform_real_distribution<double> u(-1, 1);
  Bunch6d bunch = bunch_of(n, [&](std::size_t i, Particle& p) {
    p = particle(proton, 3 * u(g), 0.2 * u(g), 2 * u(g), 0.1 * u(g), 5 * u(g), 1000 * (1 + 0.01 * u(g)));
    p.N = 1 + double(i % 7);
    if (i % 13 == 0) p.Q = 0;          // neutral: neither in the box nor deposited
    if (i % 17 == 0) p.lost_at(0.5);  // not selected
  });
  std::vector<std::vector<double>> densities;
  std::vector<std::vector<StaticVector<3>>> velocities;
  for (std::size_t threads : {1, 3, 8}) {
    ThreadCount count(threads);
    IntraBeamScattering ibs(9, 7, 12);
    ASSERT_TRUE(ibs.build_meshes(bunch, ParticleSelector()));
    auto const& d = ibs.get_density_mesh().nodes();
    auto const& v = ibs.get_velocity_mesh().nodes();
    densities.emplace_back(d.begin(), d.end());
    velocities.emplace_back(v.begin(), v.end());
  }
  for (std::size_t k = 1; k < densities.size(); ++k) {
    ASSERT_EQ(densities[k], densities[0]);
    for (std::size_t j = 0; j < velocities[0].size(); ++j)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(velocities[k][j][c], velocities[0][j][c]);
  }

  // The same as depositing record after record (positions at the mean
  // time; the box of the selected charged records).
  IntraBeamScattering ibs(9, 7, 12);
  ibs.build_meshes(bunch, ParticleSelector());
  PlacedMesh3d<double> reference;
  PlacedMesh3d<StaticVector<3>> flux;
  reference.reset(ibs.get_density_mesh().get_origin(), 9, 7, 12, ibs.get_density_mesh().get_extent());
  flux.reset(ibs.get_density_mesh().get_origin(), 9, 7, 12, ibs.get_density_mesh().get_extent());
  const double t_mean = bunch.get_t_mean();
  double total = 0;
  StaticVector<3> lo(1e300, 1e300, 1e300), hi(-1e300, -1e300, -1e300);
  for (std::size_t i = 0; i < n; ++i) {
    Particle const& p = bunch.get_particle(i);
    if (!p.is_valid()) continue;
    const StaticVector<3> v = p.get_Vx_Vy_Vz(), r(p.x + v[0] * (t_mean - p.t), p.y + v[1] * (t_mean - p.t),
                                                   v[2] * (t_mean - p.t));
    if (p.Q == 0) continue;
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::fmin(lo[a], r[a]);
      hi[a] = std::fmax(hi[a], r[a]);
    }
    reference.deposit(p.N, r);
    flux.deposit(p.N * v, r);
    total += p.N;
  }
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(ibs.get_density_mesh().get_origin()[a], lo[a], 1e-12);
    EXPECT_NEAR(ibs.get_density_mesh().get_extent()[a], hi[a] - lo[a], 1e-12);
  }
  double sum = 0;
  for (std::size_t j = 0; j < densities[0].size(); ++j) {
    EXPECT_NEAR(densities[0][j], reference.nodes().data()[j], 1e-12 * total) << j;
    if (reference.nodes().data()[j] != 0) {
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(velocities[0][j][c], flux.nodes().data()[j][c] / reference.nodes().data()[j], 1e-12);
    }
    sum += densities[0][j];
  }
  EXPECT_NEAR(sum, total, 1e-9 * total);  // every record inside: the whole weight deposited
}

// ------------------------------------------------------------------ nothing to do

TEST_F(IntraBeam, WithoutPartnersStepOrNodesEveryRowIsZeroAndNoRandomNumberIsDrawn) {
  auto cloud = [](std::size_t n, double y_extent) {
    return bunch_of(n, [=](std::size_t i, Particle& p) {
      p = particle(proton, 0.1 * double(i % 5), 0.01 * double(i % 3), y_extent * double(i % 4), 0,
                   0.2 * double(i % 7), 800);
      p.N = 1e6;
    });
  };
  struct Case {
    char const* name;
    Bunch6d bunch;
    std::size_t nx;
    int ncoll;
    double dS;
    bool warns;
  } cases[] = {
      {"ncoll 0", cloud(50, 0.1), 16, 0, 10, false},
      {"zero step", cloud(50, 0.1), 16, -1, 0, false},
      {"one record", cloud(1, 0.1), 16, -1, 10, false},
      {"one node along x", cloud(50, 0.1), 1, -1, 10, true},
      {"no extent along y", cloud(50, 0.0), 16, -1, 10, true},
      {"one charged particle", cloud(50, 0.1), 16, -1, 10, false},
  };
  for (std::size_t i = 1; i < 50; ++i) cases[5].bunch.get_particle(i).Q = 0;
  for (Case& c : cases) {
    IntraBeamScattering ibs(c.nx, 16, 16, c.ncoll);
    MatrixNd F(3, 2, 5.0);
    const unsigned long before = next_rng_draw();
    testing::internal::CaptureStderr();
    const Bunch6d made = ibs.compute_force(F, c.bunch, 0, c.dS, ParticleSelector());
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(made.size(), 0u) << c.name;
    ASSERT_EQ(F.rows(), c.bunch.size()) << c.name;
    ASSERT_EQ(F.columns(), 3u) << c.name;
    for (std::size_t i = 0; i < F.rows(); ++i)
      for (int j = 0; j < 3; ++j) EXPECT_EQ(F(i, j), 0.0) << c.name;
    EXPECT_EQ(next_rng_draw(), before) << c.name;
    EXPECT_EQ(text.find("IntraBeamScattering") != std::string::npos, c.warns) << c.name << ": " << text;
  }
  MatrixNd F(2, 3, 1.0);
  IntraBeamScattering().compute_force(F, Bunch6dT(0), 1.0, ParticleSelector());
  EXPECT_TRUE(F.empty());
}

TEST_F(IntraBeam, AParticleFarFromAllOthersKeepsAZeroRow) {
  // A cluster and one particle 50 mm away in x: it sits on the last plane
  // of x nodes, which no other particle reaches, and meets only (part of)
  // its own weight.
  std::vector<Particle> ps;
  for (int i = 0; i < 40; ++i)
    ps.push_back(particle(proton, 0.1 * (i % 4), 0.001 * ((i % 3) - 1), 0.1 * (i % 5), 0.001 * ((i % 2) * 2 - 1),
                          0.01 * (i % 7), 500));
  ps.push_back(particle(proton, 50, 0, 0.2, 0, 0.03, 500));
  for (Particle& p : ps) p.N = 1e8;
  IntraBeamScattering ibs(4, 4, 4);
  MatrixNd F;
  ibs.compute_force(F, bunch_of(ps), 0, 100, ParticleSelector());
  for (int j = 0; j < 3; ++j) EXPECT_EQ(F(40, j), 0.0);
  double moved = 0;
  for (int i = 0; i < 40; ++i) moved += std::fabs(F(i, 0)) + std::fabs(F(i, 1)) + std::fabs(F(i, 2));
  EXPECT_GT(moved, 0.0);

  // A photon a metre away (neutral, as radiation hands them back) neither
  // stretches the mesh nor changes a force.  (Of weight 0 it leaves the mean
  // time, and on one part the random streams, as they were.)
  ThreadCount one(1);
  Particle photon = particle(proton, 1000, 0, -1000, 0, 0, 10);
  photon.mass = 0;
  photon.Q = 0;
  photon.N = 0;
  std::vector<Particle> with_photon = ps;
  with_photon.push_back(photon);
  MatrixNd G;
  seed_rng(77);
  ibs.compute_force(F, bunch_of(ps), 0, 100, ParticleSelector());
  const StaticVector<3> extent = ibs.get_density_mesh().get_extent();
  seed_rng(77);
  ibs.compute_force(G, bunch_of(with_photon), 0, 100, ParticleSelector());
  for (int a = 0; a < 3; ++a) EXPECT_EQ(ibs.get_density_mesh().get_extent()[a], extent[a]);
  for (int i = 0; i < 41; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(F(i, j), G(i, j));
  for (int j = 0; j < 3; ++j) EXPECT_EQ(G(41, j), 0.0);
}

TEST_F(IntraBeam, TheForcesRepeatForASeedAndAStepOfManyRelaxationTimesIsotropizes) {
  const std::size_t n = 2000;
  const Plasma plasma(n, 9);
  Bunch6dT bunch = plasma.bunch();
  IntraBeamScattering ibs(2, 2, 2);
  MatrixNd F, G;
  seed_rng(31);
  ibs.compute_force(F, bunch, 4.4e5, ParticleSelector());
  seed_rng(31);
  ibs.compute_force(G, bunch, 4.4e5, ParticleSelector());
  for (std::size_t i = 0; i < n; ++i)
    for (int j = 0; j < 3; ++j) ASSERT_EQ(F(i, j), G(i, j));

  // A step a thousand times longer holds some 10^5 collisions each, nearly
  // all in aggregate: the directions come out at random, each energy kept.
  const double dt = 4.4e8;
  testing::internal::CaptureStderr();
  ibs.compute_force(F, bunch, dt, ParticleSelector());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::vector<StaticVector<3>> q(n);
  for (std::size_t i = 0; i < n; ++i) {
    ParticleT const& p = bunch.get_particle(i);
    for (int j = 0; j < 3; ++j) ASSERT_TRUE(std::isfinite(F(i, j)));
    q[i] = StaticVector<3>(p.Px + F(i, 0) * dt / 1000, p.Py + F(i, 1) * dt / 1000, p.Pz + F(i, 2) * dt / 1000);
  }
  const Plasma::Anisotropy A = plasma.anisotropy(q, dt / 1000);
  EXPECT_NEAR(A.measured, A.predicted, 4 * A.error);  // predicted: all but the slowest at random
  // Kept in each node's frame: in the plasma's, but for the mean flows of
  // some 250 particles per node.
  EXPECT_NEAR(kinetic(q), kinetic(plasma.p), 5e-3 * kinetic(plasma.p));
}
