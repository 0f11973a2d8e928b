#ifndef ZELVO_FIELDS_NEAR_FIELD_HPP
#define ZELVO_FIELDS_NEAR_FIELD_HPP

// The three first derivatives of the four potentials (phi, Ax, Ay, Az) held
// on a mesh of four-component cells, at one fractional node position, in one
// pass over the (up to) 4 x 4 x 4 nodes of the tricubic B-spline.  The same
// numbers as TMesh3d_CINT's deriv_x, deriv_y and deriv_z of the mesh (the
// same weights and order of summation), for the price of little more than
// one of them: the fields E = -grad phi and cB = curl A of a space-charge
// mesh need all twelve.
//
// Use:
//   PotentialDerivatives d;
//   if (potential_derivatives(mesh, u, v, w, d)) {      // u, v, w in node steps
//     Ex = -d.du[0] / hx;  cBz = d.du[2] / hx - d.dv[1] / hy;  ...
//   }
// Outside the mesh (0 <= u <= Nx - 1 and likewise v, w, a NaN counting as
// outside) it returns false with zero derivatives.  Derivatives are per node
// step: divide by the spacing.  Reads only; allocates nothing.

#include <cstddef>

#include "numerics/mesh3d.hpp"
#include "numerics/mesh_interpolation.hpp"
#include "numerics/static_vector.hpp"

struct PotentialDerivatives {
  StaticVector<4> du, dv, dw;  // d/du, d/dv, d/dw of (phi, Ax, Ay, Az)
};

namespace near_field_detail {

// Value and slope weights of one axis on one common run of nodes.
struct AxisPair {
  std::size_t first;
  unsigned count;
  double w0[4], w1[4];
};

inline AxisPair axis_pair(double x, std::size_t n) {
  const mesh_detail::AxisWeights a = mesh_detail::bspline<0>(x, n);
  const mesh_detail::AxisWeights b = mesh_detail::bspline<1>(x, n);
  AxisPair p{};
  if (b.count == 0 || a.first == b.first) {
    p.first = a.first;
    p.count = a.count > b.count ? a.count : b.count;
  } else {
    p.first = a.first < b.first ? a.first : b.first;
    const std::size_t end_a = a.first + a.count, end_b = b.first + b.count;
    p.count = unsigned((end_a > end_b ? end_a : end_b) - p.first);
  }
  for (unsigned s = 0; s < a.count; ++s) p.w0[a.first - p.first + s] = a.w[s];
  for (unsigned s = 0; s < b.count; ++s) p.w1[b.first - p.first + s] = b.w[s];
  return p;
}

}  // namespace near_field_detail

template <class Alloc>
inline bool potential_derivatives(TMesh3d<StaticVector<4>, Alloc> const& mesh, double u, double v, double w,
                                  PotentialDerivatives& d) {
  d = PotentialDerivatives{};
  const std::size_t N1 = mesh.size1(), N2 = mesh.size2(), N3 = mesh.size3();
  if (!(mesh_detail::inside(u, N1) && mesh_detail::inside(v, N2) && mesh_detail::inside(w, N3))) return false;
  using near_field_detail::AxisPair;
  const AxisPair ax = near_field_detail::axis_pair(u, N1);
  const AxisPair ay = near_field_detail::axis_pair(v, N2);
  const AxisPair az = near_field_detail::axis_pair(w, N3);
  const StaticVector<4>* base = mesh.data() + (ax.first * N2 + ay.first) * N3 + az.first;
  double du[4] = {0, 0, 0, 0}, dv[4] = {0, 0, 0, 0}, dw[4] = {0, 0, 0, 0};
  for (unsigned a = 0; a < ax.count; ++a) {
    double t00[4] = {0, 0, 0, 0}, t10[4] = {0, 0, 0, 0}, t01[4] = {0, 0, 0, 0};
    for (unsigned b = 0; b < ay.count; ++b) {
      const StaticVector<4>* f = base + (a * N2 + b) * N3;
      double s0[4], s1[4];
      for (int q = 0; q < 4; ++q) {
        s0[q] = az.w0[0] * f[0][q];
        s1[q] = az.w1[0] * f[0][q];
      }
      for (unsigned c = 1; c < az.count; ++c)
        for (int q = 0; q < 4; ++q) {
          s0[q] = s0[q] + az.w0[c] * f[c][q];
          s1[q] = s1[q] + az.w1[c] * f[c][q];
        }
      for (int q = 0; q < 4; ++q) {
        t00[q] = t00[q] + ay.w0[b] * s0[q];
        t10[q] = t10[q] + ay.w1[b] * s0[q];
        t01[q] = t01[q] + ay.w0[b] * s1[q];
      }
    }
    for (int q = 0; q < 4; ++q) {
      du[q] = du[q] + ax.w1[a] * t00[q];
      dv[q] = dv[q] + ax.w0[a] * t10[q];
      dw[q] = dw[q] + ax.w0[a] * t01[q];
    }
  }
  for (int q = 0; q < 4; ++q) {
    d.du[q] = du[q];
    d.dv[q] = dv[q];
    d.dw[q] = dw[q];
  }
  return true;
}

#endif
