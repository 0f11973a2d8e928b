#include "numerics/rotation.hpp"

#include <algorithm>

#include "runtime/exception.hpp"
#include "runtime/messages.hpp"

namespace {

StaticVector<3> unit_vector(double theta, double phi) {
  const double s = std::sin(theta);
  return {s * std::cos(phi), s * std::sin(phi), std::cos(theta)};
}

}  // namespace

Rotation Rotation::angle_axis(double angle_rad, StaticVector<3> const& axis) {
  const double n = norm(axis);
  if (!(n > 0) || !std::isfinite(n)) {
    ZLV::error() << "the axis of a rotation must be a finite non-zero vector\n";
    throw ZLV::INPUT_ERROR;
  }
  const double s = std::sin(angle_rad / 2) / n;
  return unit(std::cos(angle_rad / 2), s * axis[0], s * axis[1], s * axis[2]);
}

Rotation& Rotation::normalise() {
  const double n = norm(StaticVector<4>(w, x, y, z));
  if (!(n > 0) || !std::isfinite(n)) {
    ZLV::error() << "a rotation needs a finite non-zero quaternion\n";
    throw ZLV::INPUT_ERROR;
  }
  w /= n;
  x /= n;
  y /= n;
  z /= n;
  return *this;
}

StaticVector<2> cross_product_direction(double theta1, double phi1, double theta2, double phi2) {
  const StaticVector<3> c = cross(unit_vector(theta1, phi1), unit_vector(theta2, phi2));
  if (norm(c) == 0) return {0.0, 0.0};
  // atan2 of the transverse length is acos(z/|c|) without its loss of
  // precision near the poles, and hypot cannot overflow.
  return {std::atan2(std::hypot(c[0], c[1]), c[2]), std::atan2(c[1], c[0])};
}

StaticVector<2> cross_product_direction(StaticVector<2> const& dir1, StaticVector<2> const& dir2) {
  return cross_product_direction(dir1[0], dir1[1], dir2[0], dir2[1]);
}

void rotation_between_directions(Rotation& R, double theta1, double phi1, double theta2, double phi2) {
  const StaticVector<3> u1 = unit_vector(theta1, phi1);
  const StaticVector<2> nd = cross_product_direction(theta1, phi1, theta2, phi2);
  StaticVector<3> n = unit_vector(nd[0], nd[1]);
  // Near opposite directions the cross product is mostly rounding and need not
  // be perpendicular to u1, and a half turn about a tilted axis misses
  // direction 2.  Keeping only the part perpendicular to u1 removes that; when
  // little is left (exactly opposite or equal directions), the axis is e_theta
  // of direction 1 reversed, which is +z for directions in the xy-plane.
  n -= dot(n, u1) * u1;
  const double np = norm(n);
  if (np < 0.5)
    n = StaticVector<3>(-std::cos(theta1) * std::cos(phi1), -std::cos(theta1) * std::sin(phi1), std::sin(theta1));
  else
    n /= np;
  // Spherical law of cosines: u1.u2 from the angles, accurate near 0 and pi.
  const double cp = std::cos(theta2 - theta1), cm = std::cos(theta2 + theta1);
  const double cos_a = std::clamp(0.5 * (std::cos(phi2 - phi1) * (cp - cm) + cp + cm), -1.0, 1.0);
  const double s = std::sqrt((1 - cos_a) / 2);
  R = Rotation::unit(std::sqrt((1 + cos_a) / 2), s * n[0], s * n[1], s * n[2]);
}

void rotation_between_directions(Rotation& R, StaticVector<2> const& dir1, StaticVector<2> const& dir2) {
  rotation_between_directions(R, dir1[0], dir1[1], dir2[0], dir2[1]);
}

Rotation rotation_between_directions(StaticVector<2> const& dir1, StaticVector<2> const& dir2) {
  Rotation R;
  rotation_between_directions(R, dir1, dir2);
  return R;
}
