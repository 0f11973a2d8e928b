#ifndef ZELVO_FIELDMAPS_ON_AXIS_JET_HPP
#define ZELVO_FIELDMAPS_ON_AXIS_JET_HPP

// The on-axis jet (the value and three z-derivatives per node step, of Ez or
// Bz) that the one-dimensional field maps expand off the axis, at the
// fractional node index s.
//
// A linearly interpolated map's slope, and its third derivative (the slope
// of the second differences), jump at every inner node.  On a node k (to the
// rounding of the step positions that land there: within node_tolerance
// max(1, k) node steps) both are the means of their two intervals', the
// central differences.  The integrators sample step ends, which on the
// maps' default steps (one per node interval) are the nodes: with the slope
// of the interval ahead there, rk2's end stage would take the radial field
// (-r/2 times the slope, to first order in r) of the next interval in every
// step, a first-order error in the transverse focusing (RF focusing of an
// RF map, the solenoid focusing and Larmor rotation of a static magnetic
// one).  With the mean, the end stage of one step and the start stage of
// the next share the jump, the errors of consecutive steps cancel and the
// focusing converges as hz^2.  Inside an interval the jet is the interval's
// own, so the expansion stays divergence-free there.
//
// The cubic map's jet is continuous through the nodes to the second
// derivative and is taken as the mesh gives it.

#include <algorithm>
#include <cmath>

#include "numerics/mesh1d.hpp"

namespace ZLV {

// Node steps per node index within which a position counts as on the node.
constexpr double node_tolerance = 1e-12;

template <class T, class Alloc>
Jet1d<T> on_axis_jet(TMesh1d_LINT<T, Alloc> const& mesh, double s) {
  Jet1d<T> J = mesh.jet(s);
  const double k = std::nearbyint(s);
  const double n = static_cast<double>(mesh.size1());
  if (k > 0 && k < n - 1 && std::abs(s - k) <= node_tolerance * std::max(1.0, k)) {
    const Jet1d<T> before = mesh.jet(k - 0.5), after = mesh.jet(k + 0.5);
    J.d1 = (before.d1 + after.d1) * 0.5;
    J.d3 = (before.d3 + after.d3) * 0.5;
  }
  return J;
}

template <class T, class Alloc>
__attribute__((always_inline)) inline Jet1d<T> on_axis_jet(TMesh1d_CINT<T, Alloc> const& mesh, double s) {
  return mesh.jet(s);
}

}  // namespace ZLV

#endif
