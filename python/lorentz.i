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
StaticVector<3> relativistic_velocity_addition(StaticVector<3> const & v, StaticVector<3> const & u);

// X seen from the frame moving with beta: a (4, 1) array for an array X, a
// FourVector for a FourVector.  The array form is tried first.
StaticVector<4> lorentz_boost(StaticVector<3> const & beta, StaticVector<4> const & X);
FourVector lorentz_boost(StaticVector<3> const & beta, FourVector const & X);

// The 4 x 4 boost matrix, rows and columns (t, x, y, z).
LorentzMatrix lorentz_boost_matrix(StaticVector<3> const & beta);

}  // namespace ZLV
