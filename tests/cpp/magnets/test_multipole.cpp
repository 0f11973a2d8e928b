// Multipole: the field polynomial in its three coefficient views against a
// direct evaluation of By + i Bx = sum_n Bn_n w^n / n!, the long multipole
// with an order-1 coefficient against the textbook quadrupole matrices, the
// thin kick against the closed-form thin lens, autophase, and the visits of
// the simple field elements and magnets.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "magnets/adiabatic_matching_device.hpp"
#include "elements/constant_field.hpp"
#include "magnets/corrector.hpp"
#include "elements/drift.hpp"
#include "magnets/multipole.hpp"
#include "magnets/sextupole.hpp"
#include "elements/visitor.hpp"
#include "support/field_element_test_support.hpp"
#include "runtime/constants.hpp"

using namespace field_element_test;

namespace {

using V3 = StaticVector<3>;
using C = std::complex<double>;
using Coefficients = Multipole::Coefficients;
constexpr double nan_value = element_test::nan_value;
constexpr double Brho_per_MeV = 1 / 299.792458;  // T m per MeV/c: B rho = (P/q) / 299.792458

// By + i Bx (T) of field coefficients Bn (T/m^n) at x, y in mm, summed with
// powers and factorials.
C direct_field(Coefficients const& Bn, double x_mm, double y_mm) {
  const C w(x_mm / 1000, y_mm / 1000);
  C sum = 0;
  for (std::size_t n = 0; n < Bn.size(); ++n) sum += Bn[n] * std::pow(w, static_cast<int>(n)) / std::tgamma(n + 1.0);
  return sum;
}

void expect_field(Element const& e, C By_iBx, double x, double y, double z, double tol, std::string const& what) {
  const Element::Field f = e.get_field(x, y, z, 0);
  EXPECT_NEAR(f.second[1], By_iBx.real(), tol) << what << " at " << x << ", " << y;
  EXPECT_NEAR(f.second[0], By_iBx.imag(), tol) << what << " at " << x << ", " << y;
  EXPECT_EQ(f.second[2], 0) << what;
  EXPECT_EQ(f.first, V3()) << what;
}

const Coefficients field_coefficients = {{0.3, -0.1}, {2.0, 0.5}, {-15.0, 7.0}, {100.0, -40.0}, {-800.0, 300.0}};
struct Point {
  double x, y;
};
const Point points[] = {{0, 0}, {3, -2}, {-10, 7}, {25, 25}, {-40, -1}};

TEST(Multipole, FieldOfEachViewIsThePolynomialOfItsCoefficients) {
  const double L = 0.4, P_over_q = 750;
  Coefficients S, KnL;  // the same magnet as strengths and as normalised coefficients
  for (C const& Bn : field_coefficients) {
    S.push_back(std::conj(Bn * L) * 299.792458);
    KnL.push_back(std::conj(Bn * L) * 299.792458 / P_over_q);
  }
  Multipole by_field(L, field_coefficients), by_strength(L), by_KnL(L, P_over_q, KnL);
  by_strength.set_strengths(S);
  for (auto const& q : points) {
    const C want = direct_field(field_coefficients, q.x, q.y);
    const double tol = 1e-13 * (1 + std::abs(want));
    expect_field(by_field, want, q.x, q.y, 200, tol, "Bn");
    expect_field(by_strength, want, q.x, q.y, 200, tol, "strengths");
    expect_field(by_KnL, want, q.x, q.y, 200, tol, "KnL");
  }
}

// The single components of the textbook: a normal dipole gives By, a skew
// one Bx; a normal quadrupole Bx = B1 y, By = B1 x; in KnL the skew part
// enters conjugated, so KnL = i a gives the skew field of -a.
TEST(Multipole, SingleComponentsNormalSkewAndTheConjugateInKnL) {
  const double L = 0.5;
  struct Case {
    char const* what;
    Coefficients Bn;
    double x, y;
    double By, Bx;  // T
  } const cases[] = {
      {"normal dipole", {{1.5, 0}}, 7, -3, 1.5, 0},
      {"skew dipole", {{0, 1.5}}, 7, -3, 0, 1.5},
      {"normal quadrupole", {{0, 0}, {20, 0}}, 7, -3, 20 * 7e-3, 20 * -3e-3},
      {"skew quadrupole", {{0, 0}, {0, 20}}, 7, -3, -20 * -3e-3, 20 * 7e-3},
      {"normal sextupole", {{0, 0}, {0, 0}, {300, 0}}, 7, -3, 300 * (49e-6 - 9e-6) / 2, 300 * 7e-3 * -3e-3},
  };
  for (auto const& c : cases) expect_field(Multipole(L, c.Bn), C(c.By, c.Bx), c.x, c.y, 100, 1e-14, c.what);
  // KnL = (0, a): c_1 = conj(i a) B rho = -i a B rho, the skew field of -a B rho / L.
  const double a = 0.2, P_over_q = 1000;
  const double G = a * P_over_q * Brho_per_MeV / L;  // T/m
  expect_field(Multipole(L, P_over_q, {{0, 0}, {0, a}}), C(G * -3e-3, -G * 7e-3), 7, -3, 100, 1e-14, "skew KnL");
  expect_field(Multipole(L, P_over_q, {{0, 0}, {a, 0}}), C(G * 7e-3, G * -3e-3), 7, -3, 100, 1e-14, "normal KnL");
}

TEST(Multipole, FieldIsConfinedToTheBoxAndAddsTheStaticFields) {
  Multipole m(0.2, {{0.5, 0.25}});
  m.set_static_Efield(1, 2, 3);
  m.set_static_Bfield(0.01, 0.02, 0.03);
  m.set_width(0.1);   // |x| <= 50 mm
  m.set_height(0.06);  // |y| <= 30 mm
  const Element::Field inside = m.get_field(50, -30, 200, 0);
  EXPECT_EQ(inside.first, V3(1.0, 2.0, 3.0));
  EXPECT_NEAR(inside.second[0], 0.01 + 0.25, 1e-15);
  EXPECT_NEAR(inside.second[1], 0.02 + 0.5, 1e-15);
  EXPECT_EQ(inside.second[2], 0.03);
  EXPECT_EQ(m.get_static_Efield(), V3(1.0, 2.0, 3.0));
  EXPECT_EQ(m.get_static_Bfield(), V3(0.01, 0.02, 0.03));
  struct Outside {
    double x, y, z;
  } const outside[] = {{0, 0, -1e-9}, {0, 0, 200.000001}, {50.001, 0, 100}, {0, -30.001, 100}};
  for (auto const& o : outside) {
    const Element::Field f = m.get_field(o.x, o.y, o.z, 0);
    EXPECT_EQ(f.first, V3()) << o.x << " " << o.y << " " << o.z;
    EXPECT_EQ(f.second, V3()) << o.x << " " << o.y << " " << o.z;
  }
}

// A thin element acts by its kick; its field query returns zero, also at
// z = 0, never the coefficients divided by the zero length.
TEST(Multipole, ZeroLengthFieldIsZero) {
  Multipole thin(0.0, 1000, {{1e-3, 0}, {0.5, 0.1}});
  thin.set_static_Bfield(1, 1, 1);
  for (double z : {0.0, -1.0, 1.0}) {
    const Element::Field f = thin.get_field(3, 4, z, 0);
    EXPECT_EQ(f.first, V3()) << z;
    EXPECT_EQ(f.second, V3()) << z;
  }
}

TEST(Multipole, CoefficientViewsRoundTrip) {
  const Coefficients S = {{10, -2}, {-300, 45}, {7e3, 1e3}};
  Multipole m(0.25);
  EXPECT_EQ(m.get_nsteps(), 10);
  EXPECT_TRUE(m.get_KnL(1000).empty());
  EXPECT_TRUE(m.get_Bn().empty());
  m.set_strengths(S);
  const Coefficients S_back = m.get_strengths();
  ASSERT_EQ(S_back.size(), S.size());
  for (std::size_t n = 0; n < S.size(); ++n) EXPECT_NEAR(std::abs(S_back[n] - S[n]), 0, 1e-13 * std::abs(S[n]));

  const Coefficients K = {{1e-3, 2e-3}, {0.4, -0.1}, {-12, 3}};
  m.set_KnL(2000, K);
  for (double P_over_q : {2000.0, 4000.0, -1000.0}) {
    const Coefficients back = m.get_KnL(P_over_q);
    ASSERT_EQ(back.size(), K.size());
    for (std::size_t n = 0; n < K.size(); ++n)
      EXPECT_NEAR(std::abs(back[n] - K[n] * (2000 / P_over_q)), 0, 1e-15 * std::abs(K[n]) * 2) << P_over_q;
  }
  // The integrated coefficients stay with the length; the fields follow it.
  const Coefficients Bn_short = m.get_Bn(), strengths = m.get_strengths();
  m.set_length(0.5);
  const Coefficients Bn_long = m.get_Bn(), strengths_long = m.get_strengths();
  for (std::size_t n = 0; n < K.size(); ++n) {
    EXPECT_NEAR(std::abs(Bn_long[n] - Bn_short[n] / 2.0), 0, 1e-14 * std::abs(Bn_short[n]));
    EXPECT_EQ(strengths_long[n], strengths[n]);
  }
  Multipole thin;
  thin.set_Bn({{1, 2}, {3, 4}});
  for (C const& c : thin.get_strengths()) EXPECT_EQ(c, C(0, 0)) << "Bn times the zero length";
}

// All coefficients exactly zero: zeros for any P/q, the kept KnL untouched;
// a NaN coefficient: the kept KnL whatever P/q.
TEST(Multipole, GetKnLOfZeroAndOfWaitingCoefficients) {
  const Coefficients K = {{0.1, -0.2}, {3, 4}};
  Multipole m(1.0, nan_value, K);
  EXPECT_TRUE(m.needs_autophase());
  for (double P_over_q : {1.0, 1000.0, nan_value, 0.0}) {
    const Coefficients back = m.get_KnL(P_over_q);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], K[0]);
    EXPECT_EQ(back[1], K[1]);
  }
  m.set_strengths({{0, 0}, {-0.0, 0}, {0, -0.0}});
  EXPECT_FALSE(m.needs_autophase());
  for (double P_over_q : {0.0, nan_value, 5.0}) {
    const Coefficients zeros = m.get_KnL(P_over_q);
    ASSERT_EQ(zeros.size(), 3u);
    for (C const& c : zeros) EXPECT_EQ(c, C(0, 0));
  }
  m.set_strengths({{nan_value, 0}});
  const Coefficients kept = m.get_KnL(3);
  ASSERT_EQ(kept.size(), 2u) << "the kept KnL was not touched by the zero case";
  EXPECT_EQ(kept[1], K[1]);
}

TEST(Multipole, AutophaseAppliesTheKeptKnLWithTheBeamsRigidity) {
  const Coefficients K = {{2e-3, -1e-3}, {0.5, 0.2}};
  Multipole m(0.3);
  m.set_KnL(nan_value, K);
  EXPECT_TRUE(m.needs_autophase());
  Particle reference = particle(ZLV::protonmass, 2, 0, 0, 0, 0, 1800);  // P/q = 900
  m.autophase(reference);
  EXPECT_FALSE(m.needs_autophase());
  const Coefficients S = m.get_strengths();
  ASSERT_EQ(S.size(), 2u);
  for (std::size_t n = 0; n < 2; ++n) EXPECT_NEAR(std::abs(S[n] - K[n] * 900.0), 0, 1e-13 * std::abs(K[n]) * 900);
  const Coefficients back = m.get_KnL(900);
  for (std::size_t n = 0; n < 2; ++n) EXPECT_NEAR(std::abs(back[n] - K[n]), 0, 1e-15);
}

// A long multipole with only a normal order-1 coefficient G (T/m) is a
// quadrupole: k = Q G 299.792458 / P (1/m^2), x'' = -k x, y'' = +k y, so
//   focusing:   (x, x') -> (cos(phi) x + sin(phi)/sqrt(k) x', -sqrt(k) sin(phi) x + cos(phi) x'),  phi = sqrt(k) L,
//   defocusing: cosh and sinh with sqrt(-k), a drift for k = 0
// (x in mm, x' in mrad, lengths in m).  Small amplitudes keep the kinematic
// terms of the exact integration below 1e-8 of the coordinates.
struct Plane {
  double x, xp;
};
Plane quadrupole_map(double k, double L, double x, double xp) {
  if (k > 0) {
    const double r = std::sqrt(k), phi = r * L;
    return {std::cos(phi) * x + std::sin(phi) / r * xp, -r * std::sin(phi) * x + std::cos(phi) * xp};
  }
  if (k < 0) {
    const double r = std::sqrt(-k), phi = r * L;
    return {std::cosh(phi) * x + std::sinh(phi) / r * xp, r * std::sinh(phi) * x + std::cosh(phi) * xp};
  }
  return {x + L * xp, xp};
}

// The time of flight along the closed-form trajectory:
// c t = (1000/beta) int_0^L sqrt(1 + x'^2 + y'^2) ds (slopes in rad), by Simpson's rule.
double time_of_flight(double k, double L, Particle const& p) {
  const int n = 200;
  double sum = 0;
  for (int i = 0; i <= n; ++i) {
    const double s = L * i / n;
    const double xp = quadrupole_map(k, s, p.x, p.xp).xp / 1000, yp = quadrupole_map(-k, s, p.y, p.yp).xp / 1000;
    sum += (i == 0 || i == n ? 1 : i % 2 == 1 ? 4 : 2) * std::sqrt(1 + xp * xp + yp * yp);
  }
  return 1000 / p.get_beta() * sum * (L / n) / 3;
}

TEST(Multipole, LongOrderOneCoefficientFollowsTheQuadrupoleMatrices) {
  const double L = 0.6;
  struct Case {
    char const* what;
    double G, mass, Q, Pc;  // T/m, MeV/c^2, e, MeV/c
  } const cases[] = {
      {"proton, focusing in x", 20, ZLV::protonmass, 1, 1000},
      {"proton at twice the momentum", 20, ZLV::protonmass, 1, 2000},
      {"electron, defocusing in x", 5, ZLV::electronmass, -1, 300},
      {"positron, negative gradient", -5, ZLV::electronmass, 1, 300},
      {"charge 2", 8, 3727.379, 2, 2500},
      {"no gradient", 0, ZLV::protonmass, 1, 1000},
      {"neutral particle", 20, ZLV::protonmass, 0, 1000},
  };
  for (auto const& c : cases) {
    Multipole m(L, {{0, 0}, {c.G, 0}});
    m.set_odeint_algorithm("rk4");
    m.set_nsteps(400);
    const Particle in = particle(c.mass, c.Q, 0.01, 0.005, -0.008, 0.012, c.Pc);
    const Particle out = tracked(m, in);
    ASSERT_TRUE(out.is_valid()) << c.what;
    const double k = c.Q * c.G * ZLV::MeV_per_T_m / c.Pc;
    const Plane x = quadrupole_map(k, L, in.x, in.xp), y = quadrupole_map(-k, L, in.y, in.yp);
    EXPECT_NEAR(out.x, x.x, 1e-10) << c.what;
    EXPECT_NEAR(out.xp, x.xp, 1e-10) << c.what;
    EXPECT_NEAR(out.y, y.x, 1e-10) << c.what;
    EXPECT_NEAR(out.yp, y.xp, 1e-10) << c.what;
    EXPECT_EQ(out.Pc, in.Pc) << c.what;
    EXPECT_NEAR(out.t - in.t, time_of_flight(k, L, in), 1e-9) << c.what;
  }
}

// Zero length: over a whole pass dPx = -Q 299.792458 Re Sigma and
// dPy = +Q 299.792458 Im Sigma with Sigma = sum_n c_n w^n / n! (T m); from
// zero slopes the new slopes are 1000 dP / Pz with Pz^2 = Pc^2 - dPx^2 - dPy^2
// (a magnetic kick keeps |P|).
TEST(Multipole, ThinKickIsTheIntegratedFieldKick) {
  const Coefficients KnL = {{1e-3, -2e-3}, {0.8, 0.3}, {-20, 5}, {300, 100}};
  const double P_over_q = 500;
  Coefficients integrated;  // c_n, T m^(1-n)
  for (C const& K : KnL) integrated.push_back(std::conj(K) * P_over_q * Brho_per_MeV);
  struct Case {
    double Q, Pc, x, y;
  } const cases[] = {{1, 500, 2, -1}, {-1, 500, -3, 4}, {1, 1000, 10, 0}, {2, 700, -5, -5}, {-1, 250, 0, 0}};
  for (auto const& c : cases) {
    Multipole thin(0.0, P_over_q, KnL);
    const Particle out = tracked(thin, particle(ZLV::protonmass, c.Q, c.x, 0, c.y, 0, c.Pc));
    const C sigma = direct_field(integrated, c.x, c.y);
    const double dPx = -c.Q * ZLV::MeV_per_T_m * sigma.real(), dPy = c.Q * ZLV::MeV_per_T_m * sigma.imag();
    const double Pz = std::sqrt(c.Pc * c.Pc - dPx * dPx - dPy * dPy);
    EXPECT_NEAR(out.xp, 1000 * dPx / Pz, 1e-12 * (1 + std::fabs(out.xp))) << c.x << " " << c.y;
    EXPECT_NEAR(out.yp, 1000 * dPy / Pz, 1e-12 * (1 + std::fabs(out.yp))) << c.x << " " << c.y;
    EXPECT_EQ(out.x, c.x);
    EXPECT_EQ(out.y, c.y);
    EXPECT_EQ(out.t, 0);
    EXPECT_EQ(out.Pc, c.Pc);
  }
  // The thin quadrupole of the textbook for the reference rigidity:
  // dPx/P = -K1L x, dPy/P = +K1L y.
  Multipole lens(0.0, 1000, {{0, 0}, {0.7, 0}});
  const Particle out = tracked(lens, particle(ZLV::protonmass, 1, 4, 0, -3, 0, 1000));
  const double w = std::sqrt(1 - (2.8e-3 * 2.8e-3 + 2.1e-3 * 2.1e-3));
  EXPECT_NEAR(out.xp, -0.7 * 4 / w, 1e-13);
  EXPECT_NEAR(out.yp, 0.7 * -3 / w, 1e-13);
}

// With slopes the transverse momenta receive dP, the longitudinal one
// follows from the unchanged |P|, and the slopes are recomposed from them.
TEST(Multipole, ThinKickRecomposesTheMomentumOfASlopedParticle) {
  const C K1(0.5, -0.2);
  Multipole thin(0.0, 800, {{0, 0}, K1});
  const Coefficients integrated = {0, std::conj(K1) * 800.0 * Brho_per_MeV};
  const double xps[] = {0, 30, -80, 150}, yps[] = {0, -40, 20, 90};
  for (int i = 0; i < 4; ++i) {
    const Particle in = particle(ZLV::electronmass, -1, 3, xps[i], -2, yps[i], 600);
    const Particle out = tracked(thin, in);
    const V3 P = in.get_Px_Py_Pz();
    const C sigma = direct_field(integrated, in.x, in.y);
    const double dPx = -in.Q * ZLV::MeV_per_T_m * sigma.real(), dPy = in.Q * ZLV::MeV_per_T_m * sigma.imag();
    const double Px = P[0] + dPx, Py = P[1] + dPy, Pz = std::sqrt(in.Pc * in.Pc - Px * Px - Py * Py);
    EXPECT_NEAR(out.xp, 1000 * Px / Pz, 1e-12 * (1 + std::fabs(out.xp))) << i;
    EXPECT_NEAR(out.yp, 1000 * Py / Pz, 1e-12 * (1 + std::fabs(out.yp))) << i;
    EXPECT_EQ(out.Pc, in.Pc);
  }
}

// A pass cut into stretches by the schedule (here four table rows) receives
// four quarter kicks at the unchanged position: one full kick to first order
// in the angles (the difference is of the order of the kick times the square
// of the angles in rad); a backward pass takes the kick back as closely.
TEST(Multipole, ThinKickFractionsAddUpAndBackwardUndoes) {
  Multipole whole(0.0, 1000, {{1e-4, 0}, {0.5, 0.1}, {30, 0}});
  Multipole cut(whole);
  cut.set_tt_nsteps(4);
  const Bunch6d in = mixed_bunch(1000, 3, 0.5);
  const Bunch6d one = tracked(whole, in), four = tracked(cut, in);
  const Bunch6d back = tracked(whole, one, true);
  for (std::size_t i = 0; i < in.size(); ++i) {
    Particle const& a = one.get_particle(i);
    Particle const& b = four.get_particle(i);
    Particle const& p = in.get_particle(i);
    const double kick = std::fabs(a.xp - p.xp) + std::fabs(a.yp - p.yp);
    ASSERT_GT(kick, 1e-3);
    const double angle = (std::fabs(p.xp) + std::fabs(p.yp) + kick) / 1000;  // rad
    const double tol = 3 * kick * angle * angle;
    EXPECT_NEAR(b.xp, a.xp, tol) << i;
    EXPECT_NEAR(b.yp, a.yp, tol) << i;
    EXPECT_NEAR(back.get_particle(i).xp, p.xp, tol) << i;
    EXPECT_NEAR(back.get_particle(i).yp, p.yp, tol) << i;
  }
}

TEST(Multipole, ThinApertureLosesAtTheElement) {
  Multipole thin(0.0, 1000, {{0, 0}, {0.5, 0}});
  thin.set_aperture(0.004, 0.002, "rectangular");
  const Bunch6d out = tracked(thin, element_test::bunch_of({particle(ZLV::protonmass, 1, 3.9, 0, 1.9, 0, 1000),
                                                            particle(ZLV::protonmass, 1, 4.1, 0, 0, 0, 1000),
                                                            particle(ZLV::protonmass, 1, 0, 0, -2.0, 0, 1000)}));
  EXPECT_TRUE(out.get_particle(0).is_valid());
  EXPECT_NE(out.get_particle(0).xp, 0);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(out.get_particle(i).S_lost, 0) << i;
    EXPECT_EQ(out.get_particle(i).xp, 0) << "nothing else changes";
  }
}

TEST(Multipole, CloneCopiesCoefficientsKeptKnLAndSettings) {
  Multipole m(0.4, nan_value, {{1, 2}, {3, 4}});
  m.set_static_Efield(5, 6, 7);
  m.set_static_Bfield(0.5, 0.6, 0.7);
  m.set_odeint_algorithm("rk4");
  auto copy = std::dynamic_pointer_cast<Multipole>(m.clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->get_length(), 0.4);
  EXPECT_TRUE(copy->needs_autophase());
  EXPECT_EQ(copy->get_KnL(1)[1], C(3, 4));
  EXPECT_EQ(copy->get_static_Efield(), V3(5.0, 6.0, 7.0));
  EXPECT_EQ(copy->get_static_Bfield(), V3(0.5, 0.6, 0.7));
  EXPECT_EQ(copy->get_nsteps(), 10);
  EXPECT_EQ(copy->get_odeint_algorithm(), m.get_odeint_algorithm());
  EXPECT_TRUE(std::dynamic_pointer_cast<Corrector>(Corrector(0.1, 1, 2).clone()));
}

TEST(Multipole, TrackingDoesNotDependOnTheThreadCount) {
  Multipole thick(0.3, {{1e-3, 0}, {5, 1}, {40, -10}});
  thick.set_odeint_algorithm("rk4");
  expect_thread_independent(thick, mixed_bunch(500, 2, 3));
  expect_thread_independent(Multipole(0.0, 500, {{1e-4, 0}, {0.3, 0.1}, {20, 5}}), mixed_bunch(500, 2, 3));
}

// Each element calls the visit overload of its kind: multipoles and
// correctors the Multipole one, sextupoles theirs, the field boxes the
// generic one; a visitor overriding only the generic overload sees them all.
struct Kinds : Visitor {
  using Visitor::visit;
  std::string seen;
  void visit(Element*) override { seen += "E"; }
  void visit(Multipole*) override { seen += "M"; }
  void visit(Sextupole*) override { seen += "S"; }
};
struct ConstKinds : ConstVisitor {
  using ConstVisitor::visit;
  std::string seen;
  void visit(Element const*) override { seen += "E"; }
  void visit(Multipole const*) override { seen += "M"; }
  void visit(Sextupole const*) override { seen += "S"; }
};
struct GenericOnly : ConstVisitor {
  using ConstVisitor::visit;
  int count = 0;
  void visit(Element const*) override { ++count; }
};

TEST(Multipole, VisitorsCallTheOverloadOfEachKind) {
  std::vector<std::shared_ptr<Element>> elements = {
      std::make_shared<Multipole>(1.0),      std::make_shared<Corrector>(0.1, 1, 2), std::make_shared<Sextupole>(0.2),
      std::make_shared<ConstantField>(1.0),  std::make_shared<Drift>(1.0),           std::make_shared<AdiabaticMatchingDevice>(0.1)};
  Kinds v;
  ConstKinds cv;
  GenericOnly g;
  for (auto const& e : elements) {
    e->accept_(v);
    static_cast<Element const&>(*e).accept_(cv);
    static_cast<Element const&>(*e).accept_(g);
  }
  EXPECT_EQ(v.seen, "MMSEEE");
  EXPECT_EQ(cv.seen, "MMSEEE");
  EXPECT_EQ(g.count, 6);
}

}  // namespace
