#include <gtest/gtest.h>

#include <cmath>

#include "numerics/lorentz.hpp"

namespace {

using V3 = StaticVector<3>;
using V4 = StaticVector<4>;

void expect_near(V4 const& a, V4 const& b, double tol) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(a[i], b[i], tol) << "component " << i;
}
void expect_near(V3 const& a, V3 const& b, double tol) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << "component " << i;
}

// The boost written as the textbook split of r into its parts along and
// across beta: t' = g (t - b.r), r_par' = g (r_par - beta t), r_perp' = r_perp.
V4 boost_closed_form(V3 const& beta, V4 const& X) {
  const double b = norm(beta), g = 1 / std::sqrt(1 - b * b);
  const V3 n = beta / b, r(X[1], X[2], X[3]);
  const V3 r_par = n * dot(n, r), r_perp = r - r_par;
  const V3 rp = r_perp + g * (r_par - beta * X[0]);
  return {g * (X[0] - dot(beta, r)), rp[0], rp[1], rp[2]};
}

struct BoostCase {
  V3 beta;
  V4 X;
};
const BoostCase boost_cases[] = {
    {{0.0, 0.0, 0.6}, {1.0, 0.0, 0.0, 0.0}},
    {{0.6, 0.0, 0.0}, {2.0, 1.0, 5.0, -3.0}},
    {{0.0, -0.8, 0.0}, {-1.0, 0.5, 2.0, 7.0}},
    {{0.3, -0.2, 0.5}, {3.0, -1.0, 0.4, 2.2}},
    {{0.1, 0.7, -0.7}, {1.0, 2.0, 3.0, 4.0}},  // gamma about 10
    {{1e-9, 0.0, 2e-9}, {1.0, 1.0, 1.0, 1.0}},
};

TEST(LorentzBoost, AgainstClosedFormAndMatrix) {
  for (auto const& c : boost_cases) {
    SCOPED_TRACE(testing::Message() << "beta " << c.beta[0] << " " << c.beta[1] << " " << c.beta[2]);
    const double scale = norm(c.X) / std::sqrt(1 - norm2(c.beta));
    const V4 Y = ZLV::lorentz_boost(c.beta, c.X);
    expect_near(Y, boost_closed_form(c.beta, c.X), 1e-14 * scale);
    // The interval t^2 - r^2 is invariant.
    EXPECT_NEAR(FourVector(Y).minkowski_norm2(), FourVector(c.X).minkowski_norm2(), 1e-13 * scale * scale);
    // The four-vector overload gives the same numbers.
    const FourVector F = ZLV::lorentz_boost(c.beta, FourVector(c.X));
    expect_near(V4(F), Y, 0);
    // Boosting back returns X.
    expect_near(ZLV::lorentz_boost(-c.beta, Y), c.X, 1e-14 * scale);
    // The matrix applied to X is the boost.
    const LorentzMatrix L = ZLV::lorentz_boost_matrix(c.beta);
    expect_near(L * c.X, Y, 1e-14 * scale);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) EXPECT_EQ(L[i][j], L[j][i]);
  }
  expect_near(ZLV::lorentz_boost(V3(0.0, 0.0, 0.6), V4(1.0, 0.0, 0.0, 0.0)), V4(1.25, 0.0, 0.0, -0.75), 1e-15);
}

TEST(LorentzBoost, FourVelocityGoesToRest) {
  const V3 beta(0.2, -0.5, 0.6);
  const double g = 1 / std::sqrt(1 - norm2(beta));
  expect_near(ZLV::lorentz_boost(beta, FourVector(g, g * beta)).operator StaticVector<4>(), V4(1.0, 0.0, 0.0, 0.0),
              1e-14 * g);
}

TEST(LorentzBoost, ZeroVelocityIsTheIdentity) {
  const V4 X(1.0, 2.0, 3.0, 4.0);
  expect_near(ZLV::lorentz_boost(V3(), X), X, 0);
  const LorentzMatrix L = ZLV::lorentz_boost_matrix(V3());
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(L[i][j], i == j ? 1 : 0);
  const LorentzMatrix Lx = ZLV::lorentz_boost_matrix(V3(0.6, 0.0, 0.0));
  expect_near(Lx[0], V4(1.25, -0.75, 0.0, 0.0), 1e-15);
}

TEST(VelocityAddition, CollinearAgainstEinsteinFormula) {
  const double pairs[][2] = {{0.5, 0.5}, {0.9, -0.9}, {0.99, 0.99}, {-0.3, 0.7}, {1e-8, 0.4}};
  const V3 n = V3(1.0, -2.0, 2.0) / 3.0;  // a unit direction off the axes
  for (auto const& p : pairs) {
    const V3 w = ZLV::relativistic_velocity_addition(p[0] * n, p[1] * n);
    expect_near(w, n * ((p[0] + p[1]) / (1 + p[0] * p[1])), 1e-15);
  }
  expect_near(ZLV::relativistic_velocity_addition(V3(0.0, 0.0, 0.5), V3(0.0, 0.0, 0.5)), V3(0.0, 0.0, 0.8), 1e-15);
}

TEST(VelocityAddition, PerpendicularAndGeneric) {
  // v across u is slowed by time dilation: w = u + v / gamma_u.
  expect_near(ZLV::relativistic_velocity_addition(V3(0.0, 0.0, 0.6), V3(0.5, 0.0, 0.0)), V3(0.4, 0.0, 0.6), 1e-15);
  const V3 v(0.1, 0.2, 0.3);
  expect_near(ZLV::relativistic_velocity_addition(V3(), v), v, 0);

  // Second method: boost the four-velocity of v from the moving frame back to
  // the lab (a boost by -u); and gamma_w = gamma_u gamma_v (1 + u.v).
  const V3 u(0.4, -0.3, 0.5), s(-0.6, 0.2, 0.45);
  const double gs = 1 / std::sqrt(1 - norm2(s));
  const V4 U = ZLV::lorentz_boost(-u, V4(gs, gs * s[0], gs * s[1], gs * s[2]));
  const V3 w = ZLV::relativistic_velocity_addition(u, s);
  expect_near(w, V3(U[1], U[2], U[3]) / U[0], 1e-15);
  const double gu = 1 / std::sqrt(1 - norm2(u));
  EXPECT_NEAR(1 / std::sqrt(1 - norm2(w)), gu * gs * (1 + dot(u, s)), 1e-14);
}

}  // namespace
