#ifndef ZELVO_NUMERICS_FRAME_HPP
#define ZELVO_NUMERICS_FRAME_HPP

// A coordinate frame placed in its parent: origin (mm, parent coordinates)
// and orientation.  Seven doubles x, y, z, w, qx, qy, qz.  A point x given in
// the frame sits at origin + R(x) in the parent.
//
// F *= G places G (given in F's coordinates) inside F; F /= G expresses F in
// G's coordinates.  (F * G) / F == G.

#include "numerics/rotation.hpp"
#include "numerics/static_vector.hpp"
#include "numerics/vector3d.hpp"

class Frame {
 public:
  Frame() = default;
  explicit Frame(Vector3d const& origin_mm) : origin_(origin_mm) {}
  explicit Frame(Rotation const& R) : rotation_(R) {}
  Frame(Vector3d const& origin_mm, Rotation const& R) : origin_(origin_mm), rotation_(R) {}
  Frame(double x_mm, double y_mm, double z_mm, Rotation const& R) : origin_(x_mm, y_mm, z_mm), rotation_(R) {}
  // Rotation qz(a) qy(b) qx(c) (radians): a vector is turned first about x by
  // c, then about y by b, then about z by a.
  Frame(double x_mm, double y_mm, double z_mm, double a_rad, double b_rad, double c_rad)
      : Frame(Vector3d(x_mm, y_mm, z_mm), a_rad, b_rad, c_rad) {}
  Frame(Vector3d const& origin_mm, double a_rad, double b_rad, double c_rad)
      : origin_(origin_mm),
        rotation_(Rotation::about_z(a_rad) * Rotation::about_y(b_rad) * Rotation::about_x(c_rad)) {}

  StaticVector<3> get_origin() const { return origin_; }  // mm
  Rotation const& get_rotation() const { return rotation_; }
  void set_origin(Vector3d const& origin_mm) { origin_ = origin_mm; }
  void set_rotation(Rotation const& R) { rotation_ = R; }

  // The frame's unit axes in parent coordinates.
  StaticVector<3> get_nx() const { return rotation_.rotate(StaticVector<3>(1.0, 0.0, 0.0)); }
  StaticVector<3> get_ny() const { return rotation_.rotate(StaticVector<3>(0.0, 1.0, 0.0)); }
  StaticVector<3> get_nz() const { return rotation_.rotate(StaticVector<3>(0.0, 0.0, 1.0)); }

  // Points (mm) and free vectors (directions, momenta, fields) between this
  // frame's coordinates and its parent's.
  StaticVector<3> to_parent(StaticVector<3> const& point_mm) const {
    return StaticVector<3>(origin_) + rotation_.rotate(point_mm);
  }
  StaticVector<3> to_local(StaticVector<3> const& point_mm) const {
    return rotation_.inverse_rotate(point_mm - StaticVector<3>(origin_));
  }
  StaticVector<3> vector_to_parent(StaticVector<3> const& v) const { return rotation_.rotate(v); }
  StaticVector<3> vector_to_local(StaticVector<3> const& v) const { return rotation_.inverse_rotate(v); }

  // origin += R(f.origin), q = q q_f.
  Frame& operator*=(Frame const& f) {
    origin_ = to_parent(f.origin_);
    rotation_ = rotation_ * f.rotation_;
    return *this;
  }
  // origin = R_f^-1 (origin - f.origin), q = q_f* q.
  Frame& operator/=(Frame const& f) {
    origin_ = f.to_local(origin_);
    rotation_ = f.rotation_.inverse() * rotation_;
    return *this;
  }

 private:
  Vector3d origin_;
  Rotation rotation_;
};

// Files and the binding rely on the seven-double layout.
static_assert(sizeof(Frame) == 7 * sizeof(double), "Frame is x, y, z, w, qx, qy, qz");

inline Frame operator*(Frame a, Frame const& b) { return a *= b; }
inline Frame operator/(Frame a, Frame const& b) { return a /= b; }

#endif
