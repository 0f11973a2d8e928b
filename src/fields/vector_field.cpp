/*
 * Evaluates a mesh-sampled vector field by interpolation and integrates it into potentials. Each
 * point query goes through locate, which turns the position into fractional node indices shared by
 * the three component splines. A failed lookup ends the query with zeros before a spline is read.
 * The potentials are new objects on the same grid, so the source field stays unchanged.
 */
#include "fields/vector_field.hpp"

#include <utility>

#include "fields/line_integral.hpp"

VectorField::VectorField() : Vx(4, 4, 4), Vy(4, 4, 4), Vz(4, 4, 4), x0(0.0), y0(0.0), hx(1.0), hy(1.0), hz(1.0) {}

VectorField::VectorField(Mesh3d const& Vx_, Mesh3d const& Vy_, Mesh3d const& Vz_, double x0_, double y0_,
                         double hx_, double hy_, double hz_)
    : Vx(Vx_), Vy(Vy_), Vz(Vz_), x0(x0_), y0(y0_), hx(hx_), hy(hy_), hz(hz_) {}

// With x0 = -10 and hx = 2, x = -5 gives u = 2.5, halfway between nodes 2 and 3. The indices are
// written even when the result is false.
bool VectorField::locate(double x, double y, double z, double& u, double& v, double& w) const {
  u = (x - x0) / hx;
  v = (y - y0) / hy;
  w = z / hz;
  return mesh_detail::inside(u, Vx.size1()) && mesh_detail::inside(v, Vx.size2()) &&
         mesh_detail::inside(w, Vx.size3());
}

StaticVector<3> VectorField::operator()(double x, double y, double z) const {
  double u, v, w;
  if (!locate(x, y, z, u, v, w)) return {};
  return {Vx(u, v, w), Vy(u, v, w), Vz(u, v, w)};
}

StaticMatrix VectorField::jacobian(double x, double y, double z) const {
  double u, v, w;
  if (!locate(x, y, z, u, v, w)) return {};
  // The splines differentiate per node step, so each column is divided by its own spacing.
  return {Vx.deriv_x(u, v, w) / hx, Vx.deriv_y(u, v, w) / hy, Vx.deriv_z(u, v, w) / hz,
          Vy.deriv_x(u, v, w) / hx, Vy.deriv_y(u, v, w) / hy, Vy.deriv_z(u, v, w) / hz,
          Vz.deriv_x(u, v, w) / hx, Vz.deriv_y(u, v, w) / hy, Vz.deriv_z(u, v, w) / hz};
}

StaticVector<3> VectorField::curl(double x, double y, double z) const {
  double u, v, w;
  if (!locate(x, y, z, u, v, w)) return {};
  return {Vz.deriv_y(u, v, w) / hy - Vy.deriv_z(u, v, w) / hz, Vx.deriv_z(u, v, w) / hz - Vz.deriv_x(u, v, w) / hx,
          Vy.deriv_x(u, v, w) / hx - Vx.deriv_y(u, v, w) / hy};
}

VectorField VectorField::anti_curl() const {
  // The default object has unit spacings at the origin, so the placement must be copied or later
  // curls of A would be scaled wrongly.
  VectorField A;
  A.x0 = x0;
  A.y0 = y0;
  A.hx = hx;
  A.hy = hy;
  A.hz = hz;
  line_integral::vector_potential(Vx, Vy, Vz, hx, hy, hz, A.Vx, A.Vy, A.Vz);
  return A;
}

ScalarField VectorField::anti_grad() const {
  Mesh3d phi(0, 0, 0);
  // The factor 1.0 sets the sign grad phi = +V; VectorField_curlFree passes -1.0.
  line_integral::scalar_potential(Vx, Vy, Vz, hx, hy, hz, 1.0, phi);
  return ScalarField(std::move(phi), x0, y0, hx, hy, hz);
}
