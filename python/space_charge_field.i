// The frozen space-charge field of a time-based bunch: built once from the
// bunch on an Nx x Ny x Nz mesh (0 means 16) with n velocity slices, then a
// boundless field element (its length is always 0) whose E (V/m) and B (T)
// come through Element.get_field.  get_Q samples the charge density (e/mm^3)
// and get_V the mean velocity (units of c) at one point (mm) or at arrays of
// points: a number, or every value of a 1-D or 2-D array, per coordinate.

%{
#include "fields/space_charge_field.hpp"
%}

ZELVO_SHARED_CLASS(SpaceCharge_Field)

%feature("docstring") SpaceCharge_Field "
The frozen space-charge field of a time-based bunch: computed once from the
bunch on a mesh, then a boundless field element (length 0) whose E [V/m]
and B [T] the tracking integrates (Element.get_field, points in mm, times
in mm/c).";
class SpaceCharge_Field : public GenericField {
 public:
  %feature("docstring") SpaceCharge_Field "
SpaceCharge_Field(bunch, Nx, Ny, Nz, n=1): the field of the Bunch6dT bunch on
an Nx x Ny x Nz mesh (0 means 16) with n velocity slices.
SpaceCharge_Field(): an element without a field.";
  SpaceCharge_Field(Bunch6dT const & bunch, size_t Nx, size_t Ny, size_t Nz, size_t n = 1);
  SpaceCharge_Field();
  virtual ~SpaceCharge_Field();

  %feature("docstring") get_Q "
The charge density of the frozen bunch at x_mm, y_mm, z_mm [mm]: numbers,
or arrays (1-D or 2-D) of points.
Returns the density [e/mm^3], a float for one point, an (n, 1) array for
arrays.";
  double get_Q(double x_mm, double y_mm, double z_mm) const;
  MatrixNd get_Q(VectorNd const & x_mm, VectorNd const & y_mm, VectorNd const & z_mm) const;
  %feature("docstring") get_V "
The mean velocity of the frozen bunch at x_mm, y_mm, z_mm [mm]: numbers, or
arrays of points.
Returns (Vx, Vy, Vz) [c], a (3, 1) array for one point, an (n, 3) array for
arrays.";
  StaticVector< 3 > get_V(double x_mm, double y_mm, double z_mm) const;
  MatrixNd get_V(VectorNd const & x_mm, VectorNd const & y_mm, VectorNd const & z_mm) const;
};
