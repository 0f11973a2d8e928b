// Corrector: the round trips between kicks, strengths and the normalised
// coefficient, vary_strength, a corrector without coefficient, and tracked
// kicks with their signs: a thin corrector of strengths (hx, hy) T mm gives
// dPx = 0.299792458 Q hx and dPy = -0.299792458 Q hy (MeV/c); a thick one
// bends on the circle of its uniform dipole field By = -hx/(1000 L),
// Bx = -hy/(1000 L) (T).

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>

#include "magnets/corrector.hpp"
#include "support/field_element_test_support.hpp"
#include "runtime/constants.hpp"

using namespace field_element_test;

namespace {

using C = std::complex<double>;
constexpr double e_c = 0.299792458;  // MeV/c per T mm and unit charge

void expect_pair(StaticVector<2> const& got, double h, double v, double tol, char const* what) {
  EXPECT_NEAR(got[0], h, tol) << what;
  EXPECT_NEAR(got[1], v, tol) << what;
}

TEST(Corrector, KicksStrengthsAndKnLRoundTrip) {
  const Corrector c(0.1, 0.5, -0.2);
  expect_pair(c.get_strength(), 0.5, -0.2, 1e-15, "strength as built");
  expect_pair(c.get_kick(299.792458), 0.5, -0.2, 1e-15, "kicks equal strengths at 1 T m");
  expect_pair(c.get_kick(599.584916), 0.25, -0.1, 1e-15, "half the kick at twice the rigidity");
  EXPECT_EQ(c.get_nsteps(), 10);
  const C S0 = c.get_strengths().at(0);
  EXPECT_NEAR(S0.real(), -e_c * 0.5, 1e-16);
  EXPECT_NEAR(S0.imag(), e_c * -0.2, 1e-16);

  const Corrector k(0.1, 1000, 0.3, 0.4);
  expect_pair(k.get_kick(1000), 0.3, 0.4, 1e-15, "kicks as built");
  expect_pair(k.get_strength(), 0.3 * 1000 / 299.792458, 0.4 * 1000 / 299.792458, 1e-14, "strengths of those kicks");
  ASSERT_EQ(k.get_KnL(1000).size(), 1u);
  EXPECT_NEAR(k.get_KnL(1000)[0].real(), -0.3e-3, 1e-18);
  EXPECT_NEAR(k.get_KnL(1000)[0].imag(), 0.4e-3, 1e-18);

  Corrector s(0.2);
  s.set_kick(2000, 1, -1);
  expect_pair(s.get_kick(2000), 1, -1, 1e-15, "set_kick");
  expect_pair(s.get_kick(1000), 2, -2, 1e-15, "set_kick at half the rigidity");
  s.set_strength(1, 2);
  s.vary_strength(0.5, -0.5);
  expect_pair(s.get_strength(), 1.5, 1.5, 1e-15, "vary_strength");
  EXPECT_EQ(s.get_strengths().size(), 1u);

  expect_pair(Corrector().get_strength(), 0, 0, 0, "default");
  expect_pair(Corrector().get_kick(1000), 0, 0, 0, "default");
  expect_pair(Corrector(0.1, 2).get_strength(), 2, 0, 1e-15, "hx only");
}

TEST(Corrector, VaryStrengthDropsFurtherCoefficients) {
  Corrector c(0.1, 1, 2);
  c.set_strengths({C(-e_c * 1, e_c * 2), C(5, 5), C(7, 7)});
  c.vary_strength(-1, 1);
  ASSERT_EQ(c.get_strengths().size(), 1u);
  expect_pair(c.get_strength(), 0, 3, 1e-15, "one coefficient left");
}

TEST(Corrector, WithoutCoefficientReadsZeroAndVaryStrengthSetsIt) {
  Corrector c(0.1, 3, 4);
  c.set_strengths({});
  expect_pair(c.get_strength(), 0, 0, 0, "empty");
  expect_pair(c.get_kick(1000), 0, 0, 0, "empty");
  c.vary_strength(0.7, -0.3);
  ASSERT_EQ(c.get_strengths().size(), 1u);
  expect_pair(c.get_strength(), 0.7, -0.3, 1e-15, "strength of an empty corrector varied");
  // NaN strengths set without a kept KnL: the kept list is empty and the
  // kick reads zero rather than a value outside it.
  Corrector waiting;
  waiting.set_strengths({C(std::nan(""), 0)});
  EXPECT_TRUE(waiting.needs_autophase());
  expect_pair(waiting.get_kick(1000), 0, 0, 0, "nothing kept");
}

TEST(Corrector, KickWaitingForTheBeamTakesItsRigidity) {
  Corrector c(0.0, std::nan(""), 0.8, -0.6);
  EXPECT_TRUE(c.needs_autophase());
  expect_pair(c.get_kick(123), 0.8, -0.6, 1e-15, "kept kicks");
  c.autophase(particle(ZLV::protonmass, 1, 0, 0, 0, 0, 1500));
  EXPECT_FALSE(c.needs_autophase());
  expect_pair(c.get_kick(1500), 0.8, -0.6, 1e-14, "kicks at the beam's rigidity");
}

// A thin corrector: the angles change by exactly the kicks for a particle at
// the reference P/q moving along the axis, horizontally by +hkick and
// vertically by -vkick; for strengths, by 1000 dP / Pc.
TEST(Corrector, ThinKickHasTheSignsOfItsStrengths) {
  struct Case {
    double Q, Pc;
  } const cases[] = {{1, 1000}, {-1, 1000}, {1, 250}, {2, 3000}};
  for (auto const& c : cases) {
    Corrector kick(0.0, 1000, 0.3, 0.4);
    const Particle by_kick = tracked(kick, particle(ZLV::protonmass, c.Q, 1, 0, -2, 0, c.Pc));
    const double ratio = c.Q * 1000 / c.Pc;  // (P/q)_reference / (P/Q)_particle
    // 1000 Px/P = (u, v) mrad, the slopes at the unchanged |P|.
    const auto slope = [](double u, double v, double of) { return of / std::sqrt(1 - (u * u + v * v) / 1e6); };
    EXPECT_NEAR(by_kick.xp, slope(0.3 * ratio, -0.4 * ratio, 0.3 * ratio), 1e-14) << c.Q << " " << c.Pc;
    EXPECT_NEAR(by_kick.yp, slope(0.3 * ratio, -0.4 * ratio, -0.4 * ratio), 1e-14) << c.Q << " " << c.Pc;
    EXPECT_EQ(by_kick.x, 1);
    EXPECT_EQ(by_kick.Pc, c.Pc);

    Corrector strength(0.0, 2.0, -3.0);  // T mm
    const Particle by_strength = tracked(strength, particle(ZLV::protonmass, c.Q, 0, 0, 0, 0, c.Pc));
    const double u = 1000 * e_c * c.Q * 2.0 / c.Pc, v = -1000 * e_c * c.Q * -3.0 / c.Pc;
    EXPECT_NEAR(by_strength.xp, slope(u, v, u), 1e-14) << c.Q << " " << c.Pc;
    EXPECT_NEAR(by_strength.yp, slope(u, v, v), 1e-14) << c.Q << " " << c.Pc;
  }
}

// A thick corrector is a uniform dipole field: a particle entering on the
// axis leaves on the circle of radius rho = P/(299.792458 Q |B|), with the
// slope tan(theta), sin(theta) = L/rho, in the direction of the thin kick.
TEST(Corrector, ThickCorrectorBendsOnTheCircleOfItsField) {
  const double L = 0.25, hx = 40, hy = -25;  // m, T mm
  for (double Q : {1.0, -1.0}) {
    Corrector c(L, hx, hy);
    c.set_odeint_algorithm("rk8pd");
    c.set_odeint_epsabs(1e-11);
    const Particle out = tracked(c, particle(ZLV::electronmass, Q, 0, 0, 0, 0, 50));
    ASSERT_TRUE(out.is_valid());
    const double B = std::hypot(hx, hy) / 1000 / L;  // T
    const double rho = 50 / (ZLV::MeV_per_T_m * B);  // m
    const double sin_theta = L / rho, tan_theta = sin_theta / std::sqrt(1 - sin_theta * sin_theta);
    // The bending plane is along the thin kick (Q hx, -Q hy).
    const double ux = Q * hx / std::hypot(hx, hy), uy = -Q * hy / std::hypot(hx, hy);
    const double slope = std::hypot(out.xp, out.yp);
    EXPECT_NEAR(slope, 1000 * tan_theta, 1e-8) << Q;
    EXPECT_NEAR(out.xp / slope, ux, 1e-10) << Q;
    EXPECT_NEAR(out.yp / slope, uy, 1e-10) << Q;
    const double thin_angle = 1000 * e_c * std::hypot(hx, hy) / 50;  // mrad
    EXPECT_NEAR(std::atan(slope / 1000), std::asin(thin_angle / 1000), 1e-12) << "the same integrated field";
  }
}

TEST(Corrector, TrackingDoesNotDependOnTheThreadCount) {
  expect_thread_independent(Corrector(0.0, 1000, 0.3, -0.2), mixed_bunch(1000, 2, 1));
  Corrector thick(0.2, 5, 3);
  thick.set_odeint_algorithm("rkck");
  expect_thread_independent(thick, mixed_bunch(1000, 2, 1));
}

}  // namespace
