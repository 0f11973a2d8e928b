#ifndef ZELVO_BEAM_CHANGE_COORDINATES_HPP
#define ZELVO_BEAM_CHANGE_COORDINATES_HPP

// Positions and velocities of the particles of a bunch in a frame that moves
// with the velocity beta (units of c) through the lab: the frame in which the
// fields of a bunch moving with beta are electrostatic.  Base of the
// space-charge engines and of intra-beam scattering, which read the two lists
// at the indices of the particles they selected.
//
// The positions are taken at one lab time and stretched along beta by gamma
// (the rest-frame length of a bunch co-moving with beta); the velocities are
// the relativistic difference of the particle velocity and beta.  With
// beta = 0 both are the lab values.
//
// Not for use by two threads at once: the lists belong to the object.

#include <vector>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/particle_selector.hpp"
#include "numerics/static_vector.hpp"

class ChangeCoordinates {
 protected:
  // Entry i belongs to particle i of the last bunch; entries of particles
  // that the selector did not accept keep their earlier contents (zero when
  // the list has just grown to them).
  std::vector<StaticVector<3>> positions;   // mm, in the moving frame
  std::vector<StaticVector<3>> velocities;  // units of c, in the moving frame

 public:
  // s-based bunch: every selected particle is carried along its velocity
  // from its own t to the bunch's mean time get_t_mean(), so the
  // longitudinal coordinate is counted from the bunch centre in time.
  void change_reference_frame(Bunch6d const& bunch, StaticVector<3> const& beta, ParticleSelector const& selector);
  // The same with every particle carried along one common velocity `carry`
  // (units of c) instead of its own: the bunch as each particle meets it
  // when it crosses the plane.  A particle at t sees the others at their
  // positions at t, which differ from these by (t - t_j)(v_j - carry): for
  // the particles that cross the plane with it, nothing.  Carried along its
  // own velocity, a bunch with slopes correlated along it (converging, or
  // with an energy chirp) is seen as it stands at the mean time, the head
  // (t_mean - t) v_z ahead of the plane, so each particle would be kicked on
  // the plane by the field it meets that far downstream or upstream.
  void change_reference_frame(Bunch6d const& bunch, StaticVector<3> const& beta, ParticleSelector const& selector,
                              StaticVector<3> const& carry);
  // Time-based bunch: the particles are already at the common time t; the
  // lab position (X, Y, Z) is used as it stands.
  void change_reference_frame(Bunch6dT const& bunch, StaticVector<3> const& beta, ParticleSelector const& selector);
  // In both forms a non-zero coasting length L (mm) wraps the longitudinal
  // lab coordinate into [-L/2, L/2) before the stretch.
};

#endif
