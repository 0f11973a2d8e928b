#ifndef ZELVO_FIELDS_LINE_INTEGRAL_HPP
#define ZELVO_FIELDS_LINE_INTEGRAL_HPP

// Potentials of a mesh vector field by integration along straight lines from
// the mesh's first node (the Poincare homotopy of a closed form):
//
//   scalar  phi(r) = s * Int_0^1 V(t r) . r dt          grad phi = s V   if curl V = 0
//   vector  A(r)   =     Int_0^1 V(t r) x (t r) dt      curl A  = V      if div V = 0,
//                                                        A . r = 0 (radial gauge)
//
// r = (i hx, j hy, k hz) is node (i, j, k) measured from node (0, 0, 0), so
// both potentials vanish there.  The integrand is read by trilinear
// interpolation of each component on its own mesh at the fractional indices
// t (i, j, k), at N = sample_count(i, j, k) equally spaced t in [0, 1]
// (about one node apart), and summed by the trapezoid rule with compensated
// sums: exact for a uniform field, second order in the spacing otherwise.
//
// The result meshes take the sizes of Vx; every node is written, their spare
// elements are kept.  The inputs are copied before any output changes, so an
// output may be one of the inputs.  One parallel loop over the first index;
// the result does not depend on the thread count.  Cost: about
// sqrt(i^2 + j^2 + k^2) samples of the three components per node.

#include <cstddef>

#include "numerics/mesh3d.hpp"

namespace line_integral {

// Samples on the path to node (i, j, k): ceil(sqrt(i^2 + j^2 + k^2)), or 3
// when that is below 4 (the first node and its close neighbours).
std::size_t sample_count(std::size_t i, std::size_t j, std::size_t k);

// phi = sign * Int V(t r) . r dt at every node of the Vx grid.
void scalar_potential(Mesh3d const& Vx, Mesh3d const& Vy, Mesh3d const& Vz, double hx, double hy, double hz,
                      double sign, Mesh3d& phi);

// A = Int V(t r) x (t r) dt at every node of the Vx grid.
void vector_potential(Mesh3d const& Vx, Mesh3d const& Vy, Mesh3d const& Vz, double hx, double hy, double hz,
                      Mesh3d& Ax, Mesh3d& Ay, Mesh3d& Az);

}  // namespace line_integral

#endif
