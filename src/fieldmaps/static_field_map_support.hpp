#ifndef ZELVO_FIELDMAPS_STATIC_FIELD_MAP_SUPPORT_HPP
#define ZELVO_FIELDMAPS_STATIC_FIELD_MAP_SUPPORT_HPP

// What the 3-D static electric and magnetic field maps share: the geometry of
// their node grid and window, the gradient of a tricubic B-spline mesh in one
// pass, and the guard around FFTW's planner.
//
// Geometry (mm): node (i, j, k) lies at x = x0 + i hx, y = y0 + j hy and the
// map coordinate k hz; a point at distance z from the element's entrance is
// at map coordinate z0 + z, and the element covers z0 .. z1 (its length is
// (z1 - z0)/1000 m).  Outside the window or the transverse node box the
// field is zero; a coordinate that is not a number counts as outside.

#include <fftw3.h>

#include <cstddef>
#include <mutex>

#include "numerics/mesh_checks.hpp"
#include "numerics/fftw_planner.hpp"
#include "numerics/mesh3d.hpp"
#include "runtime/constants.hpp"

namespace ZLV {

struct StaticMapGeometry {
  double x0 = 0, y0 = 0;          // mm, nodes i = 0 and j = 0
  double hx = 0, hy = 0, hz = 0;  // mm, node spacings
  double z0 = 0, z1 = 0;          // mm, entrance and exit on the map

  StaticMapGeometry() = default;
  // Positions and spacings in m.
  StaticMapGeometry(double x0_m, double y0_m, double hx_m, double hy_m, double hz_m)
      : x0(x0_m * mm_per_m), y0(y0_m * mm_per_m), hx(hx_m * mm_per_m), hy(hy_m * mm_per_m), hz(hz_m * mm_per_m) {}

  // L < 0: the exit at the last node (nz - 1) hz, whatever z0 is; else z0 + L.
  void set_length(double L_m, std::size_t nz) {
    z1 = L_m < 0 ? static_cast<double>(nz - 1) * hz : z0 + L_m * mm_per_m;
  }
  double length_m() const { return (z1 - z0) / mm_per_m; }

  // The fractional node indices (u, v, w) of a point of the element frame
  // (mm, z from the entrance); false outside the window or the transverse
  // node box [0, n - 1], or for a coordinate that is not a number.
  bool locate(double x, double y, double z, std::size_t nx, std::size_t ny, double& u, double& v,
              double& w) const {
    const double zm = z0 + z;
    if (!(z >= 0 && z <= z1 - z0 && zm >= 0 && zm <= z1)) return false;
    u = (x - x0) / hx;
    v = (y - y0) / hy;
    if (!(u >= 0 && v >= 0 && u <= static_cast<double>(nx) - 1 && v <= static_cast<double>(ny) - 1)) return false;
    w = zm / hz;
    return true;
  }
};

// The geometry of a map of class cls, its spacings checked.
inline StaticMapGeometry checked_geometry(char const* cls, double x0_m, double y0_m, double hx_m, double hy_m,
                                          double hz_m) {
  require_spacing(cls, "hx", hx_m);
  require_spacing(cls, "hy", hy_m);
  require_spacing(cls, "hz", hz_m);
  return StaticMapGeometry(x0_m, y0_m, hx_m, hy_m, hz_m);
}

namespace detail {

// Value and slope weights of one axis over one common range of nodes.
struct GradientAxis {
  std::size_t first = 0;
  unsigned count = 0;
  double w0[4] = {0, 0, 0, 0}, w1[4] = {0, 0, 0, 0};
};

// sum over the nodes of f times (w1x w0y w0z, w0x w1y w0z, w0x w0y w1z); a
// trip count of 0 is the axis's own count.
template <unsigned CX, unsigned CY, unsigned CZ, class T>
inline void gradient_sum(T const* base, std::size_t n2, std::size_t n3, GradientAxis const& ax,
                         GradientAxis const& ay, GradientAxis const& az, T& dx, T& dy, T& dz) {
  const unsigned cx = CX ? CX : ax.count, cy = CY ? CY : ay.count, cz = CZ ? CZ : az.count;
  for (unsigned a = 0; a < cx; ++a) {
    T t00{}, t10{}, t01{};  // y-sums of (value z, value y), (value z, slope y), (slope z, value y)
    for (unsigned b = 0; b < cy; ++b) {
      T const* f = base + (a * n2 + b) * n3;
      T s0{}, s1{};
      for (unsigned c = 0; c < cz; ++c) {
        s0 += f[c] * az.w0[c];
        s1 += f[c] * az.w1[c];
      }
      t00 += s0 * ay.w0[b];
      t10 += s0 * ay.w1[b];
      t01 += s1 * ay.w0[b];
    }
    dx += t00 * ax.w1[a];
    dy += t10 * ax.w0[a];
    dz += t01 * ax.w0[a];
  }
}

}  // namespace detail

// The three first derivatives, per node step, of the tricubic B-spline of a
// mesh at (u, v, w), in one pass over the (at most) 4 x 4 x 4 nodes around
// it: the same values as deriv_x, deriv_y and deriv_z, at the cost of about
// one of them.  Zero outside the mesh.
template <class T, class A>
void bspline_gradient(TMesh3d_CINT<T, A> const& m, double u, double v, double w, T& dx, T& dy, T& dz) {
  dx = dy = dz = T{};
  const std::size_t n1 = m.size1(), n2 = m.size2(), n3 = m.size3();
  if (!(mesh_detail::inside(u, n1) && mesh_detail::inside(v, n2) && mesh_detail::inside(w, n3))) return;
  auto axis = [](double x, std::size_t n) {
    const mesh_detail::AxisWeights a0 = mesh_detail::bspline<0>(x, n), a1 = mesh_detail::bspline<1>(x, n);
    detail::GradientAxis r;
    r.first = a1.count > 0 && a1.first < a0.first ? a1.first : a0.first;
    const std::size_t end0 = a0.first + a0.count, end1 = a1.first + a1.count;
    r.count = static_cast<unsigned>((a1.count > 0 && end1 > end0 ? end1 : end0) - r.first);
    for (unsigned s = 0; s < a0.count; ++s) r.w0[a0.first + s - r.first] = a0.w[s];
    for (unsigned s = 0; s < a1.count; ++s) r.w1[a1.first + s - r.first] = a1.w[s];
    return r;
  };
  const detail::GradientAxis ax = axis(u, n1), ay = axis(v, n2), az = axis(w, n3);
  T const* base = m.data() + (ax.first * n2 + ay.first) * n3 + az.first;
  if (ax.count == 4 && ay.count == 4 && az.count == 4)  // interior cells: fixed trip counts, unrolled
    detail::gradient_sum<4, 4, 4>(base, n2, n3, ax, ay, az, dx, dy, dz);
  else
    detail::gradient_sum<0, 0, 0>(base, n2, n3, ax, ay, az, dx, dy, dz);
}

// FFTWPlanner, destroy_plan and FFTWPlan: numerics/fftw_planner.hpp.

// "something when wrong while initializing fftw..." on ZLV::error(), then
// ZLV::INPUT_ERROR: a transform that cannot be planned.
[[noreturn]] void fail_fftw_plan();

}  // namespace ZLV

#endif
