#ifndef ZELVO_NUMERICS_LORENTZ_HPP
#define ZELVO_NUMERICS_LORENTZ_HPP

// Relativistic kinematics; velocities are in units of c.  The inputs
// are not checked: |beta| >= 1 gives non-finite results.

#include "numerics/four_vector.hpp"
#include "numerics/static_vector.hpp"

// A 4 x 4 matrix of doubles as four rows, row and column 0 time-like.
using LorentzMatrix = StaticVector<4, StaticVector<4>>;

// M X for a 4 x 4 matrix M and a four-vector X.
inline StaticVector<4> operator*(LorentzMatrix const& M, StaticVector<4> const& X) {
  StaticVector<4> Y;
  for (std::size_t i = 0; i < 4; ++i) Y[i] = dot(M[i], X);
  return Y;
}

namespace ZLV {

// u (+) v: the velocity of a body moving with v in a frame that itself moves
// with u,  (u + v/gamma_u + gamma_u/(1 + gamma_u) (u.v) u) / (1 + u.v).
// Returns v when |u|^2 is 0.
StaticVector<3> relativistic_velocity_addition(StaticVector<3> const& u, StaticVector<3> const& v);

// Coordinates of the event X = (t, x, y, z) (or of a four-momentum) in the frame
// moving with velocity beta:  t' = gamma (t - beta.r),
// r' = r + (gamma - 1)(beta.r) beta/beta^2 - gamma t beta.  X when |beta|^2 is 0.
FourVector lorentz_boost(StaticVector<3> const& beta, FourVector const& X);
StaticVector<4> lorentz_boost(StaticVector<3> const& beta, StaticVector<4> const& X);

// The matrix of the same boost:  L00 = gamma, L0i = Li0 = -gamma beta_i,
// Lij = delta_ij + (gamma - 1) beta_i beta_j / beta^2; the identity when
// |beta|^2 is not greater than 0.
LorentzMatrix lorentz_boost_matrix(StaticVector<3> const& beta);

}  // namespace ZLV

#endif
