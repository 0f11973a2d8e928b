/*
 * Applies relativistic velocity addition and Lorentz boosts in closed form. The calculations start
 * from the squared speed d, with an early return at zero, and take the Lorentz factor from 1 - d.
 * The vector and matrix boosts get their spatial coefficient from one helper.
 */
#include "numerics/lorentz.hpp"

#include <cmath>

namespace {

// (gamma - 1)/beta^2 = gamma^2/(gamma + 1): no cancellation at small beta.
double gamma_minus_one_over_beta2(double gamma) { return gamma * gamma / (gamma + 1); }

}  // namespace

namespace ZLV {

StaticVector<3> relativistic_velocity_addition(StaticVector<3> const& u, StaticVector<3> const& v) {
  const double d = dot(u, u);
  if (d == 0) return v;
  // For u = v = (0.5, 0, 0), g is about 0.866 and b is 0.25, giving 1.0 / 1.25 = 0.8 along x.
  const double g = std::sqrt(1 - d);  // 1/gamma_u
  const double b = dot(u, v);
  // gamma/(1 + gamma) = 1/(1 + g).
  return ((1 + b / (1 + g)) * u + g * v) / (1 + b);
}

StaticVector<4> lorentz_boost(StaticVector<3> const& beta, StaticVector<4> const& X) {
  const double d = dot(beta, beta);
  if (d == 0) return X;
  const double gamma = 1 / std::sqrt(1 - d);
  const StaticVector<3> r(X[1], X[2], X[3]);
  const double c = dot(beta, r);
  const StaticVector<3> rp = r + (gamma_minus_one_over_beta2(gamma) * c - gamma * X[0]) * beta;
  return {gamma * (X[0] - c), rp[0], rp[1], rp[2]};
}

FourVector lorentz_boost(StaticVector<3> const& beta, FourVector const& X) {
  // The cast selects the StaticVector<4> overload; without it this function would call itself.
  return lorentz_boost(beta, static_cast<StaticVector<4>>(X));
}

LorentzMatrix lorentz_boost_matrix(StaticVector<3> const& beta) {
  LorentzMatrix L;
  for (std::size_t i = 0; i < 4; ++i) L[i][i] = 1;
  const double d = dot(beta, beta);
  // Written as a negation so that a NaN d also returns the identity.
  if (!(d > 0)) return L;
  const double gamma = 1 / std::sqrt(1 - d);
  const double k = gamma_minus_one_over_beta2(gamma);
  L[0][0] = gamma;
  for (std::size_t i = 1; i < 4; ++i) {
    L[0][i] = L[i][0] = -gamma * beta[i - 1];
    L[i][i] = 1 + k * beta[i - 1] * beta[i - 1];
    for (std::size_t j = i + 1; j < 4; ++j) L[i][j] = L[j][i] = k * beta[i - 1] * beta[j - 1];
  }
  return L;
}

}  // namespace ZLV
