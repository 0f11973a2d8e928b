// IntraBeamScattering: the deflection of one collision, the Rutherford
// deflections it draws, the relaxation of an anisotropic plasma (at rest and
// moving at gamma = 2) against the rate that the binary collisions of like
// particles give it (the moments of the collision operator, summed over
// pairs of the plasma here), the same for any collision count, for steps of
// many relaxation times and for any thread count, the plasma's momentum and
// energy kept, the deposit (the same for every thread count) and the cases
// in which nothing is computed.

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
// in MeV.  On one mesh cell (2 x 2 x 2 nodes) every particle meets the
// density n of the box, its Debye length far inside the box.
struct Plasma {
  double a_mm = 10;
  double T = 5.1e-10;  // MeV: some six units of Coulomb logarithm at the Debye length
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
  double density() const { return double(r.size()) / std::pow(a_mm * 1e-3, 3); }  // m^-3

  // The rate (MeV per m of c t) of the mean anisotropy
  // A = (p_z^2 - (p_x^2 + p_y^2)/2)/m under binary collisions of like
  // particles: a pair of relative velocity u (c) turns it in their centre
  // of mass by Rutherford deflections, dsigma/dOmega = (r/(4 T))^2/sin^4(theta/2)
  // with T = m u^2/4, out to the Debye length lambda_D = sqrt(k T/(4 pi n r))
  // (k T two thirds of the mean kinetic energy); particle i of velocity v
  // then changes v_k^2 per m of c t by
  //   n u (-sigma_1 v_k u_k + sigma_c u_k^2/4 + sigma_2 (u^2 - u_k^2)/8),
  // sigma_1 = int (1 - cos) dsigma = 8 pi A ln L, sigma_2 = int sin^2 dsigma
  // = 16 pi A (ln L - 1 + 1/L), sigma_c = int (1 - cos)^2 dsigma =
  // 16 pi A (1 - 1/L), L = 1 + (2 T lambda_D/r)^2 (the moments of the
  // collision operator; for small angles the Landau form).  Summed over
  // eight random partners of every particle.
  double anisotropy_rate(std::vector<StaticVector<3>> const& q) const {
    const double n = density();
    double kinetic = 0;
    for (StaticVector<3> const& v : q) kinetic += dot(v, v) / (2 * m_p);
    const double kT = 2 * kinetic / (3 * double(q.size()));
    const double lambda_D = std::sqrt(kT / (4 * pi * n * coulomb_MeV_m));
    std::mt19937 g(99);
    std::uniform_int_distribution<std::size_t> pick(0, q.size() - 1);
    double sum = 0;
    std::size_t pairs = 0;
    for (std::size_t i = 0; i < q.size(); ++i)
      for (int k = 0; k < 8; ++k) {
        const std::size_t j = pick(g);
        if (j == i) continue;
        const StaticVector<3> v = q[i] / m_p, u = (q[i] - q[j]) / m_p;
        const double u2 = dot(u, u), uu = std::sqrt(u2), Tk = m_p * u2 / 4;
        const double A = coulomb_MeV_m * coulomb_MeV_m / (16 * Tk * Tk);
        const double x = 2 * Tk * lambda_D / coulomb_MeV_m, L = 1 + x * x;
        const double s1 = 8 * pi * A * std::log(L), s2 = 16 * pi * A * (std::log(L) - 1 + 1 / L),
                     sc = 16 * pi * A * (1 - 1 / L);
        double d[3];
        for (int c = 0; c < 3; ++c) d[c] = n * uu * (-s1 * v[c] * u[c] + sc * u[c] * u[c] / 4 + s2 * (u2 - u[c] * u[c]) / 8);
        sum += m_p * (d[2] - 0.5 * (d[0] + d[1]));
        ++pairs;
      }
    return sum / double(pairs);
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

  // The mean anisotropy (MeV) of momenta q.
  static double anisotropy(std::vector<StaticVector<3>> const& q) {
    double A = 0;
    for (StaticVector<3> const& v : q) A += (v[2] * v[2] - 0.5 * (v[0] * v[0] + v[1] * v[1])) / m_p;
    return A / double(q.size());
  }
  // The change of the mean anisotropy from p to q, measured, predicted
  // after t_m metres of c t from the rate at the start, and the
  // Monte-Carlo standard error of the measured change (the spread of the
  // per-particle changes).
  struct Change {
    double measured, predicted, error;
  };
  Change change(std::vector<StaticVector<3>> const& q, double t_m) const {
    const std::size_t n = p.size();
    double sum = 0, sum2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = (q[i][2] * q[i][2] - 0.5 * (q[i][0] * q[i][0] + q[i][1] * q[i][1]) -
                        (p[i][2] * p[i][2] - 0.5 * (p[i][0] * p[i][0] + p[i][1] * p[i][1]))) / m_p;
      sum += d;
      sum2 += d * d;
    }
    const double mean = sum / double(n);
    return {mean, anisotropy_rate(p) * t_m, std::sqrt((sum2 / double(n) - mean * mean) / double(n))};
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

TEST(IntraBeamCollision, DeflectionsAreRutherfordBetweenThetaMinAndPi) {
  ZLV::PartEngine engine(4242u);
  for (double theta_min : {1e-6, 0.01, 0.2, pi / 8}) {
    const double L_r = 1 / std::pow(std::sin(theta_min / 2), 2);
    const int n = 20000;
    std::vector<double> cdf;
    for (int i = 0; i < n; ++i) {
      const double theta = IntraBeamScattering::draw_deflection(L_r, engine);
      ASSERT_GE(theta, theta_min * (1 - 1e-12));
      ASSERT_LE(theta, pi);
      // The probability of a smaller deflection: the Rutherford cross
      // section integrated from theta_min, over its integral to pi.
      cdf.push_back((L_r - 1 / std::pow(std::sin(theta / 2), 2)) / (L_r - 1));
    }
    std::sort(cdf.begin(), cdf.end());
    double D = 0;  // Kolmogorov-Smirnov distance to the uniform distribution
    for (int i = 0; i < n; ++i) D = std::fmax(D, std::fmax(cdf[i] - double(i) / n, double(i + 1) / n - cdf[i]));
    EXPECT_LT(D, 1.95 / std::sqrt(double(n))) << theta_min;  // P(D larger) = 0.001
  }
}

// ------------------------------------------------------------------ relaxation

namespace {

// A step of the plasma's relaxation: some 5 % of T_par - T_perp.
constexpr double step_mm = 1.0e7;  // mm/c

std::vector<StaticVector<3>> momenta_after(Bunch6dT const& bunch, MatrixNd const& F, double dt_mm) {
  std::vector<StaticVector<3>> q(bunch.size());
  for (std::size_t i = 0; i < bunch.size(); ++i) {
    ParticleT const& p = bunch.get_particle(i);
    q[i] = StaticVector<3>(p.Px + F(i, 0) * dt_mm / 1000, p.Py + F(i, 1) * dt_mm / 1000, p.Pz + F(i, 2) * dt_mm / 1000);
  }
  return q;
}

}  // namespace

TEST_F(IntraBeam, AnAnisotropicPlasmaRelaxesAtTheRateOfBinaryCollisionsAndKeepsItsEnergy) {
  const std::size_t n = 40000;
  const Plasma plasma(n, 7);
  IntraBeamScattering ibs(2, 2, 2);
  MatrixNd F;
  ibs.compute_force(F, plasma.bunch(), step_mm, ParticleSelector());
  const std::vector<StaticVector<3>> q = momenta_after(plasma.bunch(), F, step_mm);
  // The collisions keep the plasma's momentum and energy (to rounding of
  // the momentum changes).
  StaticVector<3> moved(0.0, 0.0, 0.0);
  double changes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    moved += q[i] - plasma.p[i];
    changes += norm(q[i] - plasma.p[i]);
  }
  EXPECT_NEAR(kinetic(q), kinetic(plasma.p), 1e-9 * kinetic(plasma.p));
  EXPECT_LT(norm(moved), 1e-9 * changes);
  // Towards equal temperatures at the rate of the collision operator: the
  // Monte-Carlo error and the few per cent the step's own relaxation takes
  // off the rate at its start.
  const Plasma::Change c = plasma.change(q, step_mm / 1000);
  const double share = c.measured / -Plasma::anisotropy(plasma.p);  // of T_par - T_perp gone
  EXPECT_GT(share, 0.02);
  EXPECT_LT(share, 0.1);
  EXPECT_NEAR(c.measured, c.predicted, 4 * c.error + 0.05 * std::fabs(c.predicted));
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
    const double z = plasma.r[i][2] / gamma, bz = P[3] / P[0];
    p = particle(proton, plasma.r[i][0], 1000 * P[1] / P[3], plasma.r[i][1], 1000 * P[2] / P[3], -z / bz,
                 std::sqrt(P[1] * P[1] + P[2] * P[2] + P[3] * P[3]));
  });
  IntraBeamScattering ibs(2, 2, 2);
  const double dS = step_mm * gamma * beta;  // mm
  MatrixNd F;
  ibs.compute_force(F, bunch, 0, dS, ParticleSelector());
  bunch.kick(F, dS / 1000);
  std::vector<StaticVector<3>> q(n);
  for (std::size_t i = 0; i < n; ++i) {
    const StaticVector<3> P = bunch.get_particle(i).get_Px_Py_Pz();
    const StaticVector<4> rest =
        ZLV::lorentz_boost(boost, StaticVector<4>(std::hypot(m_p, bunch.get_particle(i).Pc), P[0], P[1], P[2]));
    q[i] = StaticVector<3>(rest[1], rest[2], rest[3]);
  }
  const Plasma::Change c = plasma.change(q, step_mm / 1000);
  EXPECT_NEAR(c.measured, c.predicted, 4 * c.error + 0.05 * std::fabs(c.predicted));
  EXPECT_NEAR(kinetic(q), kinetic(plasma.p), 2e-3 * kinetic(plasma.p));
}

// ------------------------------------------------------------------ the collision count

TEST_F(IntraBeam, TheCollisionCountOnlyChoosesWhichCollisionsAreDrawnOneByOne) {
  // ncoll = 1 draws the strongest collision expected and takes the weak ones
  // out to the Debye length in aggregate, ncoll = 1000 and -1 draw more of
  // them one by one.  The relaxation and the energy do not depend on it.
  const std::size_t n = 20000;
  const Plasma plasma(n, 3);
  const double E0 = kinetic(plasma.p);
  for (int ncoll : {-1, 1, 1000}) {
    IntraBeamScattering ibs(2, 2, 2, ncoll);
    MatrixNd F;
    ibs.compute_force(F, plasma.bunch(), step_mm, ParticleSelector());
    const std::vector<StaticVector<3>> q = momenta_after(plasma.bunch(), F, step_mm);
    EXPECT_LT(std::fabs(kinetic(q) / E0 - 1), 1e-9) << ncoll;
    const Plasma::Change c = plasma.change(q, step_mm / 1000);
    EXPECT_NEAR(c.measured, c.predicted, 4 * c.error + 0.05 * std::fabs(c.predicted)) << ncoll;
  }
}

TEST_F(IntraBeam, TheForcesAreTheSameForEveryThreadCount) {
  const Plasma plasma(3000, 5);
  std::vector<MatrixNd> rows;
  for (std::size_t threads : {1, 3, 8}) {
    ThreadCount count(threads);
    seed_rng(17);
    MatrixNd F;
    IntraBeamScattering(4, 4, 4).compute_force(F, plasma.bunch(), step_mm, ParticleSelector());
    rows.push_back(F);
  }
  for (std::size_t k = 1; k < rows.size(); ++k)
    for (std::size_t i = 0; i < rows[0].rows(); ++i)
      for (int j = 0; j < 3; ++j) ASSERT_EQ(rows[k](i, j), rows[0](i, j)) << k << " " << i;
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

  // The same as depositing record after record (the transverse positions
  // where the records cross S, the longitudinal one v_z (t_mean - t); the
  // box of the selected charged records).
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
    const StaticVector<3> v = p.get_Vx_Vy_Vz(), r(p.x, p.y, v[2] * (t_mean - p.t));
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
    ps.push_back(particle(proton, 0.1 * (i % 4), 1.0 * ((i % 3) - 1), 0.1 * (i % 5), 1.0 * ((i % 2) * 2 - 1),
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
  ibs.compute_force(F, bunch, step_mm, ParticleSelector());
  seed_rng(31);
  ibs.compute_force(G, bunch, step_mm, ParticleSelector());
  for (std::size_t i = 0; i < n; ++i)
    for (int j = 0; j < 3; ++j) ASSERT_EQ(F(i, j), G(i, j));

  // A step a thousand times longer holds some fifty relaxation times: in
  // sixteen sub-steps of fresh partners every relative momentum turns at
  // random, and the anisotropy halves in each; the energy is kept.
  const double dt = 1000 * step_mm;
  testing::internal::CaptureStderr();
  ibs.compute_force(F, bunch, dt, ParticleSelector());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (std::size_t i = 0; i < n; ++i)
    for (int j = 0; j < 3; ++j) ASSERT_TRUE(std::isfinite(F(i, j)));
  const std::vector<StaticVector<3>> q = momenta_after(bunch, F, dt);
  const Plasma::Change c = plasma.change(q, 0);
  EXPECT_NEAR(Plasma::anisotropy(q), 0.0, 4 * c.error);
  EXPECT_NEAR(kinetic(q), kinetic(plasma.p), 1e-9 * kinetic(plasma.p));
}
