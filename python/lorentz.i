// Relativistic kinematics: velocities in units of c, four-vectors (t, x, y, z)
// in any consistent units (the core uses mm/c and mm).

%{
#include "numerics/four_vector.hpp"
#include "numerics/lorentz.hpp"
%}

// No proxy class: a FourVector travels as a bare pointer object.
ZELVO_BARE_POINTER_TYPE(FourVector)

namespace ZLV {

// The velocity of a body moving with u in a frame that moves with v.
%feature("docstring") relativistic_velocity_addition "
Relativistic addition of velocities: the velocity of a body that moves with
u in a frame that itself moves with v.
v, u [c]: 3-vectors (arrays of 3 values).
Returns the (3, 1) velocity [c]; u itself when v is zero.";
StaticVector<3> relativistic_velocity_addition(StaticVector<3> const & v, StaticVector<3> const & u);

// X seen from the frame moving with beta: a (4, 1) array for an array X, a
// FourVector for a FourVector.  The array form is tried first.
%feature("docstring") lorentz_boost "
The four-vector X = (t, x, y, z) seen from a frame moving with velocity beta.
beta [c]: 3-vector.
X [any consistent units, e.g. mm/c, mm, mm, mm]: an array of 4 values, or a
FourVector object.
Returns a (4, 1) array (t', x', y', z') [units of X] for an array, a
FourVector for a FourVector; X unchanged when beta is zero.";
StaticVector<4> lorentz_boost(StaticVector<3> const & beta, StaticVector<4> const & X);
FourVector lorentz_boost(StaticVector<3> const & beta, FourVector const & X);

// The 4 x 4 boost matrix, rows and columns (t, x, y, z).
%feature("docstring") lorentz_boost_matrix "
The Lorentz boost matrix Lambda of the frame moving with velocity beta.
beta [c]: 3-vector.
Returns the (4, 4) matrix [1], rows and columns ordered (t, x, y, z); the
identity for beta = 0.";
LorentzMatrix lorentz_boost_matrix(StaticVector<3> const & beta);

}  // namespace ZLV
