#ifndef ZELVO_VOLUME_VOLUME_STEP_BOUND_HPP
#define ZELVO_VOLUME_VOLUME_STEP_BOUND_HPP

// How long one adaptive integration step of a volume run may be so that it
// neither passes a placed element without sampling it nor straddles the
// edge of its field.
//
// A placement acts in the slab 0 <= z' < L of its field frame (L in mm),
// through its field or its aperture; placements of length 0 and those with
// neither a field nor an aperture of their own (drifts) take no part.  An
// adaptive driver left alone in field-free space grows its step without
// bound (every stage of it sees no field, so every error estimate is 0) and
// would take the gap and the element in one accepted step.  And a field
// that starts or stops at a plane is a jump that the stages of a step
// across it sample at points only: the step's error estimate, made of the
// same samples, misses most of the error (a stage on the far side weighs
// its whole share of the step), so steps must end at such planes.  Every
// step is therefore bounded by
//  - d + L/2 for each slab at distance d (mm) from the point: a particle
//    moves at most |h| mm in h mm/c (|v| <= c), so the step ends before
//    the slab or in its first half, whatever the motion;
//  - the straight-line time to the next plane of a slab the particle moves
//    towards (its entrance ahead, or the exit of the slab it is in), less
//    a margin of 1e-9 of the slab's length: every stage stays on the near
//    side.  From within two margins of the plane the step goes the margin
//    past it, a step so short that what it misses is far below any
//    tolerance, and the next step starts on the far side.
//
// bounded_driver_apply is gsl_odeiv2_driver_apply with that bound put on
// each step before it is tried: the same evolution loop, with the same
// checks (the driver's hmin, hmax, nmax), so that where no step reaches the
// bound every step and every bit are those of the driver.  A bounded step
// taken at once leaves the driver's own proposal for the next step, as GSL
// does for a step cut to reach the end of the interval.

#include <cstddef>
#include <limits>
#include <vector>

#include <gsl/gsl_odeiv2.h>

#include "numerics/static_vector.hpp"

class Volume;

class VolumeStepBound {
 public:
  VolumeStepBound() = default;
  // The acting placements of v as they are now.
  explicit VolumeStepBound(Volume const& v) { read(v); }
  void read(Volume const& v);

  // The step h (mm/c, signed: backward in time when negative) from the ODE
  // state y (X, Y, Z in mm, Px, Py, Pz in MeV/c; volume frame) of a
  // particle of mass m (MeV/c^2), shortened to the bound where it is
  // longer; h itself where nothing bounds it (no slab within reach, or a
  // state that is not finite).
  double bound(double h, double const y[], double mass) const;
  // mm: the shortest acting slab (+inf: none).
  double shortest_slab() const { return shortest; }
  // Whether the points a and b (X, Y, Z in mm, volume frame) lie on the
  // same side of every plane of every slab (before, inside or past it).
  bool same_region(double const a[3], double const b[3]) const;
  bool empty() const { return slabs.empty(); }

 private:
  struct Slab {
    StaticVector<3> origin;  // mm, of the field frame
    StaticVector<3> axis;    // the field frame's z axis in volume axes: z' = axis . (r - origin)
    double length;           // mm
  };
  std::vector<Slab> slabs;
  double shortest = std::numeric_limits<double>::infinity();  // mm
};

namespace ZLV {
namespace volume {

// gsl_odeiv2_driver_apply(d, t, t1, y) for a particle of mass m (MeV/c^2)
// with every step tried from the state y bounded by bound.bound(step, y,
// m); the same return values.
// A "yoshida4" step samples the field well outside the stretch its
// particle covers: its negative-weight stage takes one copy of the state
// back behind the start by about 0.35 of the step (and by 0.24 h^2 a from
// rest), another ahead by 1.35 of it.  Started on a plane where a field
// begins (a cathode on a map's entrance) or ended near one, its stages meet
// the field's jump, which its fourth order assumes smooth, and the run
// becomes first order in the step.  Such a step (one whose stages sampled a
// point outside the region of the planes it started in) is taken again as a
// classic Runge-Kutta step of the same length, whose stages stay within
// the stretch covered: of the same order, and only near the planes.
// A trial step one of whose stages lies outside an aperture, or where the
// field is undefined (the right-hand side's GSL_EBADFUNC), says nothing of
// the particle itself: a long trial step puts its stages far off the path
// (a particle spiralling 0.3 mm off axis through a 100 m solenoid was lost
// on the first trial step of 1e5 mm/c).  With retry_floor (mm/c) > 0 such a
// step is tried again at half its length, down to steps of retry_floor:
// only a particle that cannot step that far is lost, where it stands (within
// retry_floor of the edge).  An interrupt ends the halving at once.
int bounded_driver_apply(gsl_odeiv2_driver* d, double* t, double t1, double y[], double mass,
                         VolumeStepBound const& bound, double retry_floor = 0);

}  // namespace volume
}  // namespace ZLV

#endif
