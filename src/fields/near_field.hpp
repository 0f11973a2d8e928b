#ifndef ZELVO_FIELDS_NEAR_FIELD_HPP
#define ZELVO_FIELDS_NEAR_FIELD_HPP

// The three first derivatives of the four potentials (phi, Ax, Ay, Az) held
// on a mesh of four-component cells, at one fractional node position, in one
// pass over the (up to) 4 x 4 x 4 nodes of the tricubic B-spline.  The
// numbers of TMesh3d_CINT's deriv_x, deriv_y and deriv_z of the mesh (the
// same weights and order of summation, equal to rounding), reading each
// node once: the fields E = -grad phi and cB = curl A of a space-charge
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
//
// With them, the two Lorentz transformations of a velocity slice's rest
// frame that the mesh solvers share: a particle's velocity seen in the rest
// frame, and the rest-frame fields seen in the laboratory.

#include <cstddef>

#include "numerics/fftw_allocator.hpp"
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

// Interior cells of all three axes: four nodes each, loops of fixed length
// over the four potentials (fields/near_field.cpp; built for the wider
// vector units too where the processor has them, with the same operations
// in the same order, so the same numbers).
void interior_derivatives(StaticVector<4> const* f, std::size_t s1, std::size_t s2, double const (&wx)[2][4],
                          double const (&wy)[2][4], double const (&wz)[2][4], PotentialDerivatives& d);
// The same with the weights of interior_weights for the fractions fu, fv,
// fw of the position in its cell, formed inside (one call per particle).
void interior_derivatives(StaticVector<4> const* f, std::size_t s1, std::size_t s2, double fu, double fv, double fw,
                          PotentialDerivatives& d);

// The weights of axis_pair in a window of four nodes inside the axis (n >=
// 4), zero where the pair has no node; the window's first node.
inline std::size_t window(double x, std::size_t n, double (&w)[2][4]) {
  const AxisPair p = axis_pair(x, n);
  const std::size_t first = p.first + 4 > n ? n - 4 : p.first;
  for (unsigned s = 0; s < 4; ++s) w[0][s] = w[1][s] = 0.0;
  for (unsigned s = 0; s < p.count; ++s) {
    w[0][p.first - first + s] = p.w0[s];
    w[1][p.first - first + s] = p.w1[s];
  }
  return first;
}

// Value and slope weights of an interior cell (node i - 1 .. i + 2), as
// mesh_detail::bspline<0> and <1> give them.
inline void interior_weights(double u, double (&w)[2][4]) {
  // Products with 1/6 and 1/2 instead of divisions: the weights agree with
  // the mesh's own to the last bit or so, at a fraction of the cost.
  constexpr double sixth = 1.0 / 6.0;
  const double v = 1.0 - u, u2 = u * u, u3 = u2 * u;
  w[0][0] = v * v * v * sixth;
  w[0][1] = (3.0 * u3 - 6.0 * u2 + 4.0) * sixth;
  w[0][2] = (-3.0 * u3 + 3.0 * u2 + 3.0 * u + 1.0) * sixth;
  w[0][3] = u3 * sixth;
  w[1][0] = -0.5 * (v * v);
  w[1][1] = 0.5 * (3.0 * u2 - 4.0 * u);
  w[1][2] = 0.5 * (-3.0 * u2 + 2.0 * u + 1.0);
  w[1][3] = 0.5 * u2;
}

// The weights of one axis at x (cell i = floor x) in a window of four
// nodes, n >= 4: interior_weights inside, window on a face; the window's
// first node.
inline std::size_t axis_window(double x, std::size_t i, std::size_t n, double (&w)[2][4]) {
  if (i >= 1 && i + 2 < n) {
    interior_weights(x - double(i), w);
    return i - 1;
  }
  return window(x, n, w);
}

}  // namespace near_field_detail

template <class Alloc>
inline bool potential_derivatives(TMesh3d<StaticVector<4>, Alloc> const& mesh, double u, double v, double w,
                                  PotentialDerivatives& d) {
  const std::size_t N1 = mesh.size1(), N2 = mesh.size2(), N3 = mesh.size3();
  if (!(mesh_detail::inside(u, N1) && mesh_detail::inside(v, N2) && mesh_detail::inside(w, N3))) {
    d = PotentialDerivatives{};
    return false;
  }
  const std::size_t i = static_cast<std::size_t>(u), j = static_cast<std::size_t>(v), k = static_cast<std::size_t>(w);
  if (i >= 1 && i + 2 < N1 && j >= 1 && j + 2 < N2 && k >= 1 && k + 2 < N3) {
    near_field_detail::interior_derivatives(mesh.data() + ((i - 1) * N2 + (j - 1)) * N3 + (k - 1), N2 * N3, N3,
                                            u - double(i), v - double(j), w - double(k), d);
    return true;
  }
  if (N1 >= 4 && N2 >= 4 && N3 >= 4) {
    // A cell on a face: along each axis at a face its (up to three) nodes
    // in a window of four with zero weights on the rest, the other axes as
    // in the interior, through the same loops.
    double wx[2][4], wy[2][4], wz[2][4];
    const std::size_t a = near_field_detail::axis_window(u, i, N1, wx);
    const std::size_t b = near_field_detail::axis_window(v, j, N2, wy);
    const std::size_t c = near_field_detail::axis_window(w, k, N3, wz);
    near_field_detail::interior_derivatives(mesh.data() + (a * N2 + b) * N3 + c, N2 * N3, N3, wx, wy, wz, d);
    return true;
  }
  d = PotentialDerivatives{};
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

// The velocity u (units of c) seen in the frame moving with b, |b|^2 = b2 >
// 0 and gamma = 1/sqrt(1 - b2) (Jackson, Classical Electrodynamics, sec.
// 11.4):  u' = (u/gamma - b + (1 - 1/gamma)(b.u) b/b2) / (1 - b.u).
inline StaticVector<3> rest_frame_velocity(StaticVector<3> const& u, StaticVector<3> const& b, double b2,
                                           double gamma) {
  const double bu = dot(b, u);
  return (u / gamma - b + ((1 - 1 / gamma) * bu / b2) * b) / (1 - bu);
}

// The same addition of velocities for many particles of one frame, its
// constants 1/gamma and (1 - 1/gamma)/b^2 formed once (b = 0 leaves every
// velocity as it is):
//   to_rest  u' = (u/gamma - b + (1 - 1/gamma)(b.u) b/b^2) / (1 - b.u),
//   to_lab   u  = (u'/gamma + b + (1 - 1/gamma)(b.u') b/b^2) / (1 + b.u'),
// the one the inverse of the other.
struct FrameVelocity {
  StaticVector<3> b;  // the frame's velocity, units of c
  double b2, inv_gamma, c;
  FrameVelocity(StaticVector<3> const& beta, double gamma)
      : b(beta), b2(dot(beta, beta)), inv_gamma(1 / gamma), c(b2 == 0 ? 0.0 : (1 - inv_gamma) / b2) {}
#if defined(__GNUC__)
  __attribute__((always_inline))
#endif
  StaticVector<3> to_rest(StaticVector<3> const& u) const {
    if (b2 == 0) return u;
    const double bu = dot(b, u);
    const double s = c * bu, inv = 1 / (1 - bu);
    return StaticVector<3>((u[0] * inv_gamma - b[0] + s * b[0]) * inv, (u[1] * inv_gamma - b[1] + s * b[1]) * inv,
                           (u[2] * inv_gamma - b[2] + s * b[2]) * inv);
  }
#if defined(__GNUC__)
  __attribute__((always_inline))
#endif
  StaticVector<3> to_lab(StaticVector<3> const& u) const {
    if (b2 == 0) return u;
    const double bu = dot(b, u);
    const double s = c * bu, inv = 1 / (1 + bu);
    return StaticVector<3>((u[0] * inv_gamma + b[0] + s * b[0]) * inv, (u[1] * inv_gamma + b[1] + s * b[1]) * inv,
                           (u[2] * inv_gamma + b[2] + s * b[2]) * inv);
  }
};

// The fields E' and cB' of a frame moving with b (Lorentz factor g) seen in
// the laboratory (Jackson, sec. 11.10):
//   E = g (E' - b x cB') - g^2/(g+1) b (b.E'),  cB = g (cB' + b x E') - g^2/(g+1) b (b.cB').
// Always inlined: it runs once per particle in the read-backs, where the
// call and the fields passed through memory cost more than the boost.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void boost_to_laboratory(StaticVector<3> const& b, double g, StaticVector<3> const& Ep,
                                StaticVector<3> const& cBp, StaticVector<3>& E, StaticVector<3>& cB) {
  const double k = g * g / (g + 1);
  E = g * (Ep - cross(b, cBp)) - (k * dot(b, Ep)) * b;
  cB = g * (cBp + cross(b, Ep)) - (k * dot(b, cBp)) * b;
}

// ---------------------------------------------------------------- slice forces
//
// The read-back of a particle-in-cell engine over a run of particles, in one
// call (built for AVX2 with fused multiply-adds too, chosen at load time
// where the processor has them; the last bits of the forces then differ
// from the default build's): at
// each particle the derivatives of the four potentials, the rest-frame
// fields E' = -grad phi and cB' = curl A, boost_to_laboratory, and the
// Lorentz force Q (E + v x cB) / (eps0/e) with v the particle's laboratory
// velocity, taken back from its rest-frame velocity u' with the slice's
// velocity b: v = (u'/gamma + b + (1 - 1/gamma)(b.u') b/b^2)/(1 + b.u').

// A particle of a velocity slice.
// One cache line: a record written whole is stored without reading the
// line first (streaming stores, space_charge_pic.cpp).
struct alignas(64) SliceParticle {  // 64 bytes
  double r[3];  // mesh position, node steps (r[2] < 0: no force)
  double v[3];  // rest-frame velocity, units of c
  double q, Q;  // its macro charge in the slice's deposit, the charge of one real particle (e)
};

// What the read-back needs of the slice.
struct SliceFrame {
  double inv_h[3];     // inverse node spacings, 1/mm
  StaticVector<3> b;   // the slice's velocity, units of c
  double gamma;        // its Lorentz factor
  double inv_eps0;     // e/eps0, so that e/mm^2 fields times Q in e give MeV/m
};

using AlignedCellMesh = TMesh3d<StaticVector<4>, fftwAllocator<StaticVector<4>>>;

// out[e] = the force (MeV/m) on particle p[e], e < n; 0 where r[2] < 0 or
// the position lies outside the mesh.
void slice_forces(AlignedCellMesh const& potentials, SliceParticle const* p, std::size_t n, SliceFrame const& frame,
                  StaticVector<3>* out);

#endif
