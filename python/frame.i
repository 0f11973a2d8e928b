// Frames: an origin (mm) and a rotation (unit quaternion) placed in a parent
// frame.  Frame is a value class; Vector3d and Rotation have no proxy class and
// are accepted as bare pointer objects.

%{
#include "numerics/frame.hpp"
#include "numerics/rotation.hpp"
#include "numerics/vector3d.hpp"
%}

ZELVO_BARE_POINTER_TYPE(Vector3d)
ZELVO_BARE_POINTER_TYPE(Rotation)

ZELVO_VALUE_CLASS(Frame)

class Frame {
 public:
  // Angles in radians: the rotation qz(a) qy(b) qx(c).  The constructors are
  // declared in the order in which overload dispatch lists them.
  Frame(double x_mm, double y_mm, double z_mm, double a_rad, double b_rad, double c_rad);
  Frame(double x_mm, double y_mm, double z_mm, Rotation const & R);
  Frame(Vector3d const & origin_mm, double a_rad, double b_rad, double c_rad);
  Frame(Vector3d const & origin_mm, Rotation const & R);
  Frame();
  Frame(Vector3d const & origin_mm);
  Frame(Rotation const & R);

  // (3, 1) arrays: the origin (mm) and the frame's axes in the parent.
  StaticVector<3> get_origin() const;
  StaticVector<3> get_nx() const;
  StaticVector<3> get_ny() const;
  StaticVector<3> get_nz() const;

  // f *= g places g (given in f's coordinates) inside f; f /= g expresses f in
  // g's coordinates.
ZELVO_RETURNS_SELF(Frame)
  Frame & operator*=(Frame const & other);
  Frame & operator/=(Frame const & other);
ZELVO_RETURNS_SELF_END(Frame)
};
