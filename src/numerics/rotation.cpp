#include "numerics/rotation.hpp"

#include <limits>

#include "runtime/failure.hpp"

namespace {

StaticVector<3> unit_vector(double theta, double phi) {
  const double s = std::sin(theta);
  return {s * std::cos(phi), s * std::sin(phi), std::cos(theta)};
}

}  // namespace

Rotation Rotation::angle_axis(double angle_rad, StaticVector<3> const& axis) {
  const double n = norm(axis);
  if (!(n > 0) || !std::isfinite(n)) ZLV::fail("the axis of a rotation must be a finite non-zero vector");
  const double s = std::sin(angle_rad / 2) / n;
  return unit(std::cos(angle_rad / 2), s * axis[0], s * axis[1], s * axis[2]);
}

Rotation& Rotation::normalise() {
  const double n = norm(StaticVector<4>(w, x, y, z));
  if (!(n > 0) || !std::isfinite(n)) ZLV::fail("a rotation needs a finite non-zero quaternion");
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
  const StaticVector<3> u1 = unit_vector(theta1, phi1), u2 = unit_vector(theta2, phi2);
  StaticVector<3> n = cross(u1, u2);
  const double sin_a = norm(n);
  // A cross product at the rounding level of unit vectors carries no
  // direction: the directions are equal (identity) or opposite, and then the
  // half turn is about e_theta of direction 1 reversed, which is perpendicular
  // to it and is +z for directions in the xy-plane.
  if (sin_a < 4 * std::numeric_limits<double>::epsilon()) {
    if (dot(u1, u2) < 0)
      R = Rotation::unit(0, -std::cos(theta1) * std::cos(phi1), -std::cos(theta1) * std::sin(phi1), std::sin(theta1));
    else
      R = Rotation();
    return;
  }
  // Near opposite directions the rounding of the cross product need not be
  // perpendicular to u1, and a half turn about a tilted axis misses u2: keep
  // only the part of the axis perpendicular to u1.
  n -= dot(n, u1) * u1;
  n /= norm(n);
  // cos(a/2) and sin(a/2) from the half-sum and half-difference of the unit
  // vectors: accurate for small angles and near a half turn, where
  // sqrt((1 +- cos a)/2) loses half of the digits.
  double c = norm(u1 + u2) / 2, s = norm(u1 - u2) / 2;
  const double h = std::hypot(c, s);
  c /= h;
  s /= h;
  R = Rotation::unit(c, s * n[0], s * n[1], s * n[2]);
}

void rotation_between_directions(Rotation& R, StaticVector<2> const& dir1, StaticVector<2> const& dir2) {
  rotation_between_directions(R, dir1[0], dir1[1], dir2[0], dir2[1]);
}

Rotation rotation_between_directions(StaticVector<2> const& dir1, StaticVector<2> const& dir2) {
  Rotation R;
  rotation_between_directions(R, dir1, dir2);
  return R;
}
