#ifndef ZELVO_NUMERICS_ROTATION_HPP
#define ZELVO_NUMERICS_ROTATION_HPP

// A rotation stored as a unit quaternion q = (w, x, y, z); the identity is
// (1, 0, 0, 0).  A vector v is turned as q (0, v) q* (Hamilton product, q* the
// conjugate); R1 * R2 is the rotation that applies R2 first, then R1.  Angles
// are in radians.

#include <cmath>

#include "numerics/static_vector.hpp"

class Rotation {
 public:
  double w = 1, x = 0, y = 0, z = 0;

  constexpr Rotation() = default;
  // The quaternion (w, x, y, z) divided by its norm; a zero or non-finite
  // quaternion prints the reason and throws ZLV::INPUT_ERROR.
  Rotation(double w_, double x_, double y_, double z_) : w(w_), x(x_), y(y_), z(z_) { normalise(); }

  // Turn by angle_rad about axis (any non-zero length; the right-hand rule):
  // (cos(a/2), sin(a/2) n) with n the unit axis.  A zero axis throws as above.
  static Rotation angle_axis(double angle_rad, StaticVector<3> const& axis);
  static Rotation about_x(double angle_rad) { return unit(std::cos(angle_rad / 2), std::sin(angle_rad / 2), 0, 0); }
  static Rotation about_y(double angle_rad) { return unit(std::cos(angle_rad / 2), 0, std::sin(angle_rad / 2), 0); }
  static Rotation about_z(double angle_rad) { return unit(std::cos(angle_rad / 2), 0, 0, std::sin(angle_rad / 2)); }
  // Takes (w, x, y, z) as a quaternion already of unit norm, without rescaling
  // (values read back from files, products of unit quaternions).
  static constexpr Rotation unit(double w_, double x_, double y_, double z_) {
    Rotation q;
    q.w = w_;
    q.x = x_;
    q.y = y_;
    q.z = z_;
    return q;
  }

  // The conjugate, which undoes this rotation.
  constexpr Rotation inverse() const { return unit(w, -x, -y, -z); }

  // q (0, v) q*, evaluated as v + w t + u x t with u = (x, y, z), t = 2 u x v.
  StaticVector<3> rotate(StaticVector<3> const& v) const {
    const StaticVector<3> u(x, y, z);
    const StaticVector<3> t = 2.0 * cross(u, v);
    return v + w * t + cross(u, t);
  }
  // q* (0, v) q: the inverse rotation.
  StaticVector<3> inverse_rotate(StaticVector<3> const& v) const { return inverse().rotate(v); }

  Rotation& operator*=(Rotation const& q) { return *this = hamilton(*this, q); }

  // Rescales to unit norm (products of many rotations drift by rounding).
  Rotation& normalise();
  Rotation normalised() const {
    Rotation q = *this;
    return q.normalise();
  }

  // Turning angle in [0, 2 pi] and unit axis; the axis is +z for the identity.
  double angle() const { return 2 * std::atan2(norm(StaticVector<3>(x, y, z)), w); }
  StaticVector<3> axis() const {
    const StaticVector<3> u(x, y, z);
    const double s = norm(u);
    return s > 0 ? u / s : StaticVector<3>(0.0, 0.0, 1.0);
  }

  static constexpr Rotation hamilton(Rotation const& a, Rotation const& b) {
    return unit(a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
                a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w);
  }
};

// Composition: (a * b).rotate(v) == a.rotate(b.rotate(v)).
inline Rotation operator*(Rotation const& a, Rotation const& b) { return Rotation::hamilton(a, b); }
// R * v == R.rotate(v).
inline StaticVector<3> operator*(Rotation const& R, StaticVector<3> const& v) { return R.rotate(v); }

// Directions are (polar angle theta from +z, azimuth phi from +x towards +y)
// in radians: the unit vector (sin t cos p, sin t sin p, cos t).

// The rotation that turns direction 1 into direction 2: by their angle about
// the unit axis of their cross product.  Equal directions give the identity;
// opposite ones a half turn about an axis perpendicular to direction 1 (the z
// axis when direction 1 lies in the xy-plane).
void rotation_between_directions(Rotation& R, StaticVector<2> const& dir1, StaticVector<2> const& dir2);
void rotation_between_directions(Rotation& R, double theta1, double phi1, double theta2, double phi2);
Rotation rotation_between_directions(StaticVector<2> const& dir1, StaticVector<2> const& dir2);

// The direction (theta, phi) of u1 x u2; theta = 0 when the product vanishes.
StaticVector<2> cross_product_direction(StaticVector<2> const& dir1, StaticVector<2> const& dir2);
StaticVector<2> cross_product_direction(double theta1, double phi1, double theta2, double phi2);

#endif
