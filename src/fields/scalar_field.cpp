/*
 * Evaluates an interpolated scalar and its gradient at a point: both go through locate, which
 * turns the position into fractional node indices and rejects points off the mesh before the
 * interpolator is called.
 */
#include "fields/scalar_field.hpp"

#include <utility>

ScalarField::ScalarField() : mesh(4, 4, 4), x0(0.0), y0(0.0), hx(1.0), hy(1.0), hz(1.0) {}

ScalarField::ScalarField(Mesh3d const& mesh_, double x0_, double y0_, double hx_, double hy_, double hz_)
    : mesh(mesh_), x0(x0_), y0(y0_), hx(hx_), hy(hy_), hz(hz_) {}

ScalarField::ScalarField(Mesh3d&& mesh_, double x0_, double y0_, double hx_, double hy_, double hz_)
    : mesh(std::move(mesh_)), x0(x0_), y0(y0_), hx(hx_), hy(hy_), hz(hz_) {}

// The indices are written even when the result is false; with x0 = 1 and hx = 0.5, x = 2 gives u =
// 2.
bool ScalarField::locate(double x, double y, double z, double& u, double& v, double& w) const {
  u = (x - x0) / hx;
  v = (y - y0) / hy;
  w = z / hz;
  return mesh_detail::inside(u, mesh.size1()) && mesh_detail::inside(v, mesh.size2()) &&
         mesh_detail::inside(w, mesh.size3());
}

double ScalarField::operator()(double x, double y, double z) const {
  double u, v, w;
  if (!locate(x, y, z, u, v, w)) return 0.0;
  return mesh(u, v, w);
}

StaticVector<3> ScalarField::grad(double x, double y, double z) const {
  double u, v, w;
  if (!locate(x, y, z, u, v, w)) return {};
  return {mesh.deriv_x(u, v, w) / hx, mesh.deriv_y(u, v, w) / hy, mesh.deriv_z(u, v, w) / hz};
}
