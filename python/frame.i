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

%feature("docstring") Frame "
A placement in three dimensions: an origin [mm] and a rotation (a unit
quaternion) in a parent frame.  Volumes use frames for the positions of
what they hold and for their planes; bunches can be expressed in a frame.
f *= g places g (given in f's coordinates) inside f; f /= g expresses f in
g's coordinates.";
class Frame {
 public:
  // Angles in radians: the rotation qz(a) qy(b) qx(c).  The constructors are
  // declared in the order in which overload dispatch lists them.
  %feature("docstring") Frame "
Frame(): the origin without rotation.
Frame(x_mm, y_mm, z_mm, a_rad, b_rad, c_rad): origin x_mm, y_mm, z_mm [mm]
and the rotation qz(a) qy(b) qx(c) by the angles a_rad, b_rad, c_rad [rad]
(z first, then the new y, then the newest x).
Frame(x_mm, y_mm, z_mm, R), Frame(origin_mm, a_rad, b_rad, c_rad),
Frame(origin_mm, R), Frame(origin_mm), Frame(R): with a Vector3d
origin origin_mm [mm] and a Rotation R (objects of the core).";
  Frame(double x_mm, double y_mm, double z_mm, double a_rad, double b_rad, double c_rad);
  Frame(double x_mm, double y_mm, double z_mm, Rotation const & R);
  Frame(Vector3d const & origin_mm, double a_rad, double b_rad, double c_rad);
  Frame(Vector3d const & origin_mm, Rotation const & R);
  Frame();
  Frame(Vector3d const & origin_mm);
  Frame(Rotation const & R);

  // (3, 1) arrays: the origin (mm) and the frame's axes in the parent.
  %feature("docstring") get_origin "Returns the origin in the parent frame, a (3, 1) array [mm].";
  StaticVector<3> get_origin() const;
  %feature("docstring") get_nx "Returns the frame's x axis in the parent frame, a (3, 1) array [1].";
  StaticVector<3> get_nx() const;
  %feature("docstring") get_ny "Returns the frame's y axis in the parent frame, a (3, 1) array [1].";
  StaticVector<3> get_ny() const;
  %feature("docstring") get_nz "Returns the frame's z axis in the parent frame, a (3, 1) array [1].";
  StaticVector<3> get_nz() const;

  // f *= g places g (given in f's coordinates) inside f; f /= g expresses f in
  // g's coordinates.
ZELVO_RETURNS_SELF(Frame)
  %feature("docstring") operator*= "f *= other: places the Frame other, given in the coordinates of f, inside f (composition); returns f.";
  Frame & operator*=(Frame const & other);
  // The proxy's /= is written in Python (the shadow code of SWIG's operator
  // library), so its docstring is written there.
  %feature("shadow") operator/= %{
def __itruediv__(self, *args):
    """__itruediv__(Frame self, Frame other) -> Frame
    f /= other: expresses f in the coordinates of the Frame other (the inverse composition); returns f."""
    return $action(self, *args)
__idiv__ = __itruediv__
%}
  Frame & operator/=(Frame const & other);
ZELVO_RETURNS_SELF_END(Frame)
};
