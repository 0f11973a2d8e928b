// MultipoleKick against the closed forms of its fields (dipole, normal and
// skew quadrupole, sextupole, a complex mixture) and the Lorentz force on
// s-based and time-based particles; its coefficient units; and, attached to
// a drift in a lattice, against the thin-lens slicing of a quadrupole, a
// thin quadrupole and, as the slices get finer, the thick quadrupole.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "effects/multipole_kick.hpp"
#include "elements/drift.hpp"
#include "lattice/lattice.hpp"
#include "magnets/quadrupole.hpp"
#include "runtime/constants.hpp"
#include "support/bunch_builder.hpp"
#include "support/closed_forms.hpp"
#include "support/seeded_threads.hpp"

using namespace zlv_test;
using cplx = std::complex<double>;

namespace {

constexpr Species positron{ZLV::electronmass, 1};
constexpr double c_light = 299792458.0;

struct FieldCase {
  char const* name;
  std::vector<cplx> Bn;  // T/m^n
  double x, y;           // mm
  double By, Bx;         // T, the closed form at (x, y)
};

// By + i Bx = sum Bn (x + i y)^n / n! with x, y in m.
const FieldCase field_cases[] = {
    {"dipole", {cplx(0.7, 0)}, 3.0, -2.0, 0.7, 0.0},
    {"skew dipole", {cplx(0, 0.4)}, 3.0, -2.0, 0.0, 0.4},
    {"normal quadrupole", {0.0, cplx(12, 0)}, 3.0, -2.0, 12 * 3e-3, 12 * -2e-3},
    {"skew quadrupole", {0.0, cplx(0, 5)}, 3.0, -2.0, -5 * -2e-3, 5 * 3e-3},
    {"sextupole", {0.0, 0.0, cplx(400, 0)}, 3.0, -2.0, 400 * (9e-6 - 4e-6) / 2, 400 * (3e-3 * -2e-3)},
    // 1 + (2 + i)(x + i y) + (30 - 10 i)(x + i y)^2 / 2 + (1000 i)(x + i y)^3 / 6
    {"mixture", {1.0, cplx(2, 1), cplx(30, -10), cplx(0, 1000)}, 1.5, 2.5,
     1 + (2 * 1.5e-3 - 2.5e-3) + (30 * (2.25e-6 - 6.25e-6) + 10 * 2 * 1.5e-3 * 2.5e-3) / 2 -
         1000 * (3 * 2.25e-6 * 2.5e-3 - 1.5625e-8) / 6,
     (2 * 2.5e-3 + 1.5e-3) + (30 * 2 * 1.5e-3 * 2.5e-3 - 10 * (2.25e-6 - 6.25e-6)) / 2 +
         1000 * (3.375e-9 - 3 * 1.5e-3 * 6.25e-6) / 6},
};

// Q c (beta x B) / 10^6 with Bz = 0.
std::vector<double> lorentz(double Q, double bx, double by, double bz, double By, double Bx) {
  const double k = Q * c_light * 1e-6;
  return {-k * bz * By, k * bz * Bx, k * (bx * By - by * Bx)};
}

class Kick : public SeededTest<3> {};

}  // namespace

TEST_F(Kick, ForcesAreTheLorentzForceOfTheClosedFormFields) {
  for (FieldCase const& c : field_cases) {
    MultipoleKick kick(c.Bn);
    // s-based: beta along (x', y', 1000) with |beta| = Pc / E.
    const Particle p = particle(positron, c.x, 20.0, c.y, -30.0, 0, 5.0);
    MatrixNd F;
    const Bunch6d made = kick.compute_force(F, bunch_of({p, p}), 0, 0, ParticleSelector());
    const double beta = 5.0 / std::hypot(ZLV::electronmass, 5.0), d = std::sqrt(400.0 + 900.0 + 1e6);
    const std::vector<double> f = lorentz(1, beta * 20 / d, beta * -30 / d, beta * 1000 / d, c.By, c.Bx);
    ASSERT_EQ(F.rows(), 2u);
    ASSERT_EQ(F.columns(), 3u);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(F(1, j), f[j], 1e-13 * (1 + std::fabs(f[j]))) << c.name << " " << j;
    EXPECT_EQ(made.size(), 0u);

    // time-based: beta = P / E, a negative charge.
    ParticleT q;
    q.mass = ZLV::protonmass;
    q.Q = -2;
    q.X = c.x;
    q.Y = c.y;
    q.Px = 30;
    q.Py = -40;
    q.Pz = 900;
    const double E = std::sqrt(30.0 * 30 + 40 * 40 + 900 * 900 + ZLV::protonmass * ZLV::protonmass);
    Bunch6dT bunchT(1);
    bunchT.get_particle(0) = q;
    const std::vector<double> g = lorentz(-2, 30 / E, -40 / E, 900 / E, c.By, c.Bx);
    kick.compute_force(F, bunchT, 0.5, ParticleSelector());
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(F(0, j), g[j], 1e-13 * (1 + std::fabs(g[j]))) << c.name << " " << j;
  }
}

TEST_F(Kick, CoefficientsAreGivenInTeslaPerMetreToTheNAndComeBackAsGiven) {
  const std::vector<cplx> Bn = {cplx(1, 2), 3.0, cplx(0, 0.5), cplx(-7, 11), cplx(1e3, -1e3)};
  const std::vector<cplx> back = MultipoleKick(Bn).get_Bn();
  ASSERT_EQ(back.size(), Bn.size());
  for (std::size_t n = 0; n < Bn.size(); ++n) {
    EXPECT_NEAR(back[n].real(), Bn[n].real(), 1e-15 * std::abs(Bn[n])) << n;
    EXPECT_NEAR(back[n].imag(), Bn[n].imag(), 1e-15 * std::abs(Bn[n])) << n;
  }
  EXPECT_TRUE(MultipoleKick().get_Bn().empty());
  // An octupole of 6 T/m^3 at x = 1 m: By = 6 / 3! = 1 T.
  MatrixNd F;
  MultipoleKick({0.0, 0.0, 0.0, 6.0}).compute_force(F, bunch_of({particle(positron, 1000, 0, 0, 0, 0, 1e9)}), 0, 0,
                                                      ParticleSelector());
  EXPECT_NEAR(F(0, 0), -c_light * 1e-6, 1e-12);
}

TEST_F(Kick, OnlySelectedParticlesAreKickedAndTheStepIsNotRead) {
  Bunch6d bunch = bunch_of({particle(positron, 4, 0, 1, 0, 0, 10), particle(positron, 4, 0, 1, 0, 0, 10),
                            particle(positron, 0, 0, 0, 0, 0, 10)});
  bunch.get_particle(1).lost_at(2.0);
  MatrixNd a, b;
  MultipoleKick kick({0.1, cplx(3, 1)});
  kick.compute_force(a, bunch, 0, 0, ParticleSelector());
  kick.compute_force(b, bunch, 1234.0, -5.0, ParticleSelector());
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(a(i, j), b(i, j));
  EXPECT_NE(a(0, 0), 0.0);
  EXPECT_EQ(a(1, 0), 0.0);  // lost: rejected by the default selector
  EXPECT_EQ(a(1, 1), 0.0);
  // Without coefficients every row is zero; a neutral particle feels nothing.
  MultipoleKick().compute_force(a, bunch, 0, 0, ParticleSelector());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(a(i, 0), 0.0);
  bunch.get_particle(0).Q = 0;
  kick.compute_force(a, bunch, 0, 0, ParticleSelector());
  EXPECT_EQ(a(0, 0), 0.0);
}

namespace {

constexpr double P = 1000;     // MeV/c
constexpr double g = 2;        // T/m
constexpr double x0 = 1e-3;    // mm: small enough that the kicks are linear to 1e-12
constexpr double xp0 = 2e-3;   // mrad
const double K1 = ZLV::MeV_per_T_m * g / P;  // 0.6 /m^2, focusing in x for a positive charge

// (x, x') after a drift of L m carrying MultipoleKick({0, g}) at n steps.
std::pair<double, double> through_sliced_drift(double L, int n, double xp = xp0) {
  auto drift = std::make_shared<Drift>(L);
  drift->set_nsteps(1);
  drift->set_cfx_nsteps(n);
  drift->add_collective_effect(std::make_shared<MultipoleKick>(std::vector<cplx>{0.0, g}));
  Lattice lattice;
  lattice.append(drift);
  const Particle out = lattice.track(bunch_of({particle(positron, x0, xp, 0, 0, 0, P)})).get_particle(0);
  return {out.x, out.xp};
}

// The thin-lens slicing of the element's schedule: half kicks of K1 L/(2n)
// at both ends, full ones of K1 L/n between, drifts of L/n.
M2 sliced(double L, int n) {
  auto times = [](M2 const& a, M2 const& b) {
    return M2{a.m11 * b.m11 + a.m12 * b.m21, a.m11 * b.m12 + a.m12 * b.m22, a.m21 * b.m11 + a.m22 * b.m21,
              a.m21 * b.m12 + a.m22 * b.m22};
  };
  auto kick = [](double f) { return M2{1, 0, -f, 1}; };
  const double h = L / n;
  M2 m = kick(K1 * h / 2);
  for (int i = 0; i < n; ++i) m = times(kick(K1 * h * (i == n - 1 ? 0.5 : 1.0)), times(M2{1, h, 0, 1}, m));
  return m;
}

}  // namespace

TEST_F(Kick, OnADriftInALatticeItIsTheThinLensSlicingOfAQuadrupole) {
  const double L = 0.8;
  double previous = 0;
  for (int n : {1, 4, 16, 64}) {
    const auto out = through_sliced_drift(L, n);
    const M2 m = sliced(L, n);
    EXPECT_NEAR(out.first, m.m11 * x0 + m.m12 * xp0, 1e-10 * x0) << n;
    EXPECT_NEAR(out.second, m.m21 * x0 + m.m22 * xp0, 1e-10 * x0) << n;
    // Finer slices approach the thick quadrupole as 1/n^2.
    const M2 thick = plane_matrix(K1, L);
    const double error = std::fabs(out.second - (thick.m21 * x0 + thick.m22 * xp0));
    if (n > 1) {
      EXPECT_LT(error, previous / 12) << n;
    }
    previous = error;
  }
  EXPECT_LT(previous, 1e-4 * std::fabs(K1 * L * x0));
  // And the project's thick quadrupole of the same gradient.
  auto quad = std::make_shared<Quadrupole>(L);
  quad->set_gradient(g);
  Lattice lattice;
  lattice.append(quad);
  const Particle q = lattice.track(bunch_of({particle(positron, x0, xp0, 0, 0, 0, P)})).get_particle(0);
  EXPECT_NEAR(through_sliced_drift(L, 256).second, q.xp, 1e-5 * std::fabs(K1 * L * x0));
}

TEST_F(Kick, OnAShortDriftItIsAThinQuadrupoleOfTheSameIntegratedGradient) {
  // A particle entering parallel to the axis: between the two half kicks
  // the drift changes x' by K1 L^2 / 2 relative, 3e-9 here.
  const double L = 1e-4;
  auto thin = std::make_shared<Quadrupole>(0.0, ZLV::MeV_per_T_m * g * L);
  Lattice lattice;
  lattice.append(thin);
  const Particle q = lattice.track(bunch_of({particle(positron, x0, 0, 0, 0, 0, P)})).get_particle(0);
  EXPECT_NEAR(q.xp, -K1 * L * x0, 1e-12 * K1 * L * x0);
  EXPECT_NEAR(through_sliced_drift(L, 1, 0.0).second, q.xp, 1e-8 * K1 * L * x0);
}
