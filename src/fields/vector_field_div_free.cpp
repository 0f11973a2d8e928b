/*
 * Converts sampled components into a vector potential and answers queries with the curl of that
 * potential. The constructor and later updates share set_Vx_Vy_Vz, after which the input
 * components are no longer needed. Both queries pass through locate and then combine spline
 * derivatives of Ax, Ay and Az, first derivatives for the field and second ones for its Jacobian.
 */
#include "fields/vector_field_div_free.hpp"

#include "fields/line_integral.hpp"

VectorField_divFree::VectorField_divFree()
    : Ax(4, 4, 4), Ay(4, 4, 4), Az(4, 4, 4), x0(0.0), y0(0.0), hx(1.0), hy(1.0), hz(1.0) {}

VectorField_divFree::VectorField_divFree(Mesh3d const& Vx, Mesh3d const& Vy, Mesh3d const& Vz, double x0_,
                                         double y0_, double hx_, double hy_, double hz_)
    : Ax(4, 4, 4), Ay(4, 4, 4), Az(4, 4, 4), x0(x0_), y0(y0_), hx(hx_), hy(hy_), hz(hz_) {
  // The spacings must be set before this call, since the integration uses them.
  set_Vx_Vy_Vz(Vx, Vy, Vz);
}

void VectorField_divFree::set_Vx_Vy_Vz(Mesh3d const& Vx, Mesh3d const& Vy, Mesh3d const& Vz) {
  // Only the spacings are passed, not x0 and y0: the path starts at the first node, so moving the
  // grid leaves A unchanged.
  line_integral::vector_potential(Vx, Vy, Vz, hx, hy, hz, Ax, Ay, Az);
}

bool VectorField_divFree::locate(double x, double y, double z, double& u, double& v, double& w) const {
  u = (x - x0) / hx;
  v = (y - y0) / hy;
  w = z / hz;
  return mesh_detail::inside(u, Ax.size1()) && mesh_detail::inside(v, Ax.size2()) &&
         mesh_detail::inside(w, Ax.size3());
}

StaticVector<3> VectorField_divFree::operator()(double x, double y, double z) const {
  double u, v, w;
  if (!locate(x, y, z, u, v, w)) return {};
  // Each term is a derivative per node step over the spacing of its direction. If Ay rises by 1.5
  // per node along x and hx = 0.5, it adds 3 to the z component.
  return {Az.deriv_y(u, v, w) / hy - Ay.deriv_z(u, v, w) / hz, Ax.deriv_z(u, v, w) / hz - Az.deriv_x(u, v, w) / hx,
          Ay.deriv_x(u, v, w) / hx - Ax.deriv_y(u, v, w) / hy};
}

StaticMatrix VectorField_divFree::jacobian(double x, double y, double z) const {
  double u, v, w;
  if (!locate(x, y, z, u, v, w)) return {};
  // A second derivative scales with the product of the two spacings it crosses.
  const double hxx = hx * hx, hxy = hx * hy, hxz = hx * hz, hyy = hy * hy, hyz = hy * hz, hzz = hz * hz;
  // The five second derivatives of each component that the curl needs.
  const double Ax_xy = Ax.second_derivative_2(u, v, w) / hxy, Ax_xz = Ax.second_derivative_3(u, v, w) / hxz,
               Ax_yy = Ax.second_derivative_4(u, v, w) / hyy, Ax_yz = Ax.second_derivative_5(u, v, w) / hyz,
               Ax_zz = Ax.second_derivative_6(u, v, w) / hzz;
  const double Ay_xx = Ay.second_derivative_1(u, v, w) / hxx, Ay_xy = Ay.second_derivative_2(u, v, w) / hxy,
               Ay_xz = Ay.second_derivative_3(u, v, w) / hxz, Ay_yz = Ay.second_derivative_5(u, v, w) / hyz,
               Ay_zz = Ay.second_derivative_6(u, v, w) / hzz;
  const double Az_xx = Az.second_derivative_1(u, v, w) / hxx, Az_xy = Az.second_derivative_2(u, v, w) / hxy,
               Az_xz = Az.second_derivative_3(u, v, w) / hxz, Az_yy = Az.second_derivative_4(u, v, w) / hyy,
               Az_yz = Az.second_derivative_5(u, v, w) / hyz;
  // The diagonal Az_xy - Ay_xz, Ax_yz - Az_xy, Ay_xz - Ax_yz cancels in pairs, because both uses
  // of a mixed derivative take the same computed value.
  return {Az_xy - Ay_xz, Az_yy - Ay_yz, Az_yz - Ay_zz,   //
          Ax_xz - Az_xx, Ax_yz - Az_xy, Ax_zz - Az_xz,   //
          Ay_xx - Ax_xy, Ay_xy - Ax_yy, Ay_xz - Ax_yz};
}
