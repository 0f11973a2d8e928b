/*
 * Reduces three sampled components to one scalar potential and rebuilds the field from its
 * derivatives. The constructor and later updates both go through set_Vx_Vy_Vz, and queries then
 * read only the potential mesh, as the input components are not kept.
 */
#include "fields/vector_field_curl_free.hpp"

#include <utility>

#include "fields/line_integral.hpp"

VectorField_curlFree::VectorField_curlFree(Mesh3d const& Vx, Mesh3d const& Vy, Mesh3d const& Vz, double x0_,
                                           double y0_, double hx_, double hy_, double hz_)
    : ScalarField(Mesh3d(4, 4, 4), x0_, y0_, hx_, hy_, hz_) {
  // The base must already hold the spacings, because the integration reads them; its 4 x 4 x 4
  // mesh is replaced here.
  set_Vx_Vy_Vz(Vx, Vy, Vz);
}

void VectorField_curlFree::set_Vx_Vy_Vz(Mesh3d const& Vx, Mesh3d const& Vy, Mesh3d const& Vz) {
  Mesh3d phi(0, 0, 0);
  // The -1.0 pairs with the minus signs in the queries: V = (2, 0, 0) gives phi = -2x, hence the
  // field +2.
  line_integral::scalar_potential(Vx, Vy, Vz, hx, hy, hz, -1.0, phi);
  mesh = TMesh3d_CINT<double>(std::move(phi));
}

StaticVector<3> VectorField_curlFree::operator()(double x, double y, double z) const {
  double u, v, w;
  if (!locate(x, y, z, u, v, w)) return {};
  return {-mesh.deriv_x(u, v, w) / hx, -mesh.deriv_y(u, v, w) / hy, -mesh.deriv_z(u, v, w) / hz};
}

StaticMatrix VectorField_curlFree::jacobian(double x, double y, double z) const {
  double u, v, w;
  if (!locate(x, y, z, u, v, w)) return {};
  // Two index derivatives need two spacings: with hx = 0.5 and hy = 2, the xy term is divided by
  // 1.
  const double xx = -mesh.second_derivative_1(u, v, w) / (hx * hx);
  const double xy = -mesh.second_derivative_2(u, v, w) / (hx * hy);
  const double xz = -mesh.second_derivative_3(u, v, w) / (hx * hz);
  const double yy = -mesh.second_derivative_4(u, v, w) / (hy * hy);
  const double yz = -mesh.second_derivative_5(u, v, w) / (hy * hz);
  const double zz = -mesh.second_derivative_6(u, v, w) / (hz * hz);
  return {xx, xy, xz, xy, yy, yz, xz, yz, zz};
}
