#ifndef ZELVO_BEAM_UNIFORM_FIELD_HPP
#define ZELVO_BEAM_UNIFORM_FIELD_HPP

// Motion of one particle through static, uniform electric and magnetic
// fields, with the spin turned by the Thomas-BMT (Bargmann-Michel-Telegdi)
// precession unless the particle's anomalous magnetic moment is NaN.
//
// Fields: E in V/m, B in T.  With E' = E/1e9 and B' = 0.299792458 B (both in
// MeV/mm per unit charge) the equation of motion is dP/dt = Q (E' + beta x B')
// with P in MeV/c and t in mm/c.  A field is zero when its three components
// compare equal to 0; a charge is zero when Q compares equal to 0 (NaN is
// neither).  A neutral particle or a zero field moves straight.
//
// The time steps advance a time-based state over dt (mm/c): pure B exactly
// (momentum turned about B, position on the helix); pure E with the exact
// momentum P + Q E' dt and the position to second order in dt; crossed
// fields exactly in the frame drifting with E' x B'/|B'|^2 when the magnetic
// field dominates (|B'| >= |E'|), to second order otherwise.  Each step takes
// mass dt/E_total from the lifetime.

#include "beam/particle.hpp"
#include "beam/particle_t.hpp"
#include "numerics/static_vector.hpp"

void step_in_uniform_B(ParticleT& state, StaticVector<3> const& B_T, double dt_mm);
void step_in_uniform_E(ParticleT& state, StaticVector<3> const& E_Vm, double dt_mm);
void step_in_uniform_EB(ParticleT& state, StaticVector<3> const& E_Vm, StaticVector<3> const& B_T, double dt_mm);

// Move an s-based particle until it has advanced L_mm (signed) along z, by
// repeating the matching time step with dt = (L - z)/v_z until z is within
// |L| 2^-20 of L; x, xp, y, yp, t, lifetime and spin change (and Pc under an
// electric field).  mass, Q, N, S_lost, the ids and the moment are kept.
//
// The result is false, with the particle unchanged, when it cannot get there:
// its longitudinal momentum is or becomes <= 0 (it stops or turns back in the
// field), a step is not finite, L_mm is not finite, or the length is not
// reached within a bounded number of steps.  The caller marks such a particle
// lost.  L_mm = 0 changes nothing.
[[nodiscard]] bool track_in_uniform_B(Particle& particle, StaticVector<3> const& B_T, double L_mm);
[[nodiscard]] bool track_in_uniform_E(Particle& particle, StaticVector<3> const& E_Vm, double L_mm);
// Hands over to track_in_uniform_B when E is zero, to track_in_uniform_E when
// B is zero.
[[nodiscard]] bool track_in_uniform_EB(Particle& particle, StaticVector<3> const& E_Vm, StaticVector<3> const& B_T,
                                       double L_mm);

#endif
