// Cylindrically symmetric static magnetic field maps, each in a linear and a
// cubic class:
//   Static_Magnetic_FieldMap_1d(_CINT)  from the on-axis Bz (one-dimensional
//     float64 array, T) at the spacing hz; off the axis the paraxial
//     expansion to third order in r; set_smooth(n) replaces the samples by n
//     passes of neighbour means (0 restores them).
//   Static_Magnetic_FieldMap_2d(_CINT)  from Br and Bz (two-dimensional
//     float64 arrays of one shape (nz, nr), T; the first index along z, the
//     second along r from the axis) at the spacings hr and hz.
// Field elements: apertures, steps and integration settings through Element,
// GenericField and Parallel_ODE_Solver.  Units at this interface: spacings,
// z0, z1 and lengths in m (a negative length spans the whole map); node
// counts come back as floats; the static field is a (3, 1) column in T.
// Arrays of different shapes, or with an empty axis, are refused by the core
// with its reason, nothing built.

%{
#include "fieldmaps/static_magnetic_field_map_1d.hpp"
#include "fieldmaps/static_magnetic_field_map_2d.hpp"
%}

ZELVO_SHARED_CLASS(Static_Magnetic_FieldMap_1d< Mesh1d_CINT >)
ZELVO_SHARED_CLASS(Static_Magnetic_FieldMap_1d< Mesh1d_LINT >)
ZELVO_SHARED_CLASS(Static_Magnetic_FieldMap_2d< TMesh2d_CINT< StaticVector< 2 > > >)
ZELVO_SHARED_CLASS(Static_Magnetic_FieldMap_2d< TMesh2d_LINT< StaticVector< 2 > > >)

%feature("docstring") Static_Magnetic_FieldMap_1d "
A cylindrically symmetric static magnetic field from its on-axis Bz [T]
sampled every hz, with the paraxial expansion to third order in r off the
axis.  Static_Magnetic_FieldMap_1d_CINT interpolates with cubic B-splines,
Static_Magnetic_FieldMap_1d linearly.  The element is the window [z0, z1]
of the map.  The cubic B-spline is evaluated on the node values themselves
(no interpolating prefilter), so it smooths: at an interior node it gives
(Bz[k-1] + 4 Bz[k] + Bz[k+1])/6, low by about (k hz)^2/6 for a field
varying as cos(k z).

Off the axis, Bz = B - (r^2/4) B'' and Br = -(r/2) B' + (r^3/16) B''',
divergence-free inside every node interval.  The linear map's slope B'
(so Br) jumps at the inner nodes; on a node it is the mean of its two
sides, so that its default steps (one per node interval, ending on the
nodes) keep the focusing and the Larmor rotation of order hz^2;
set_nsteps overrides the step count.";
template <class Mesh>
class Static_Magnetic_FieldMap_1d : public GenericField {
 public:
  // Bz (T), hz (m), length (m).
  %feature("docstring") Static_Magnetic_FieldMap_1d "Static_Magnetic_FieldMap_1d(Bz, hz, length=-1), and the same forms of Static_Magnetic_FieldMap_1d_CINT: Bz [T] a 1-D array of the on-axis field, hz [m] the node spacing, length [m] the element length (negative: the whole map).  Static_Magnetic_FieldMap_1d(): no field.";
  Static_Magnetic_FieldMap_1d(Mesh1d const &Bz, double hz, double length = -1);
  Static_Magnetic_FieldMap_1d();
  virtual ~Static_Magnetic_FieldMap_1d();

  %feature("docstring") get_hz "Returns the longitudinal node spacing [m].";
  double get_hz() const;
  %feature("docstring") get_nz "Returns the number of longitudinal nodes [1] (as a float).";
  double get_nz() const;
  %feature("docstring") get_z0 "Returns the start of the element's window in the map [m].";
  double get_z0() const;
  %feature("docstring") get_z1 "Returns the end of the element's window in the map [m].";
  double get_z1() const;
  %feature("docstring") get_static_Bfield "Returns the uniform static magnetic field added to the map, a (3, 1) array [T].";
  StaticVector< 3 > const &get_static_Bfield() const;
  %feature("docstring") set_static_Bfield "Sets the uniform static magnetic field Bx, By, Bz [T] added to the map.";
  void set_static_Bfield(double Bx, double By, double Bz);
  %feature("docstring") set_smooth "Replaces the samples by n passes of neighbour means, starting from the samples as given (0 restores them).";
  void set_smooth(size_t n);
  %feature("docstring") set_hz "Sets the longitudinal node spacing hz [m].";
  void set_hz(double hz);
  %feature("docstring") set_z0 "Sets the start of the element's window z0 [m].";
  void set_z0(double z0);
  %feature("docstring") set_z1 "Sets the end of the element's window z1 [m].";
  void set_z1(double z1);
};

%feature("docstring") Static_Magnetic_FieldMap_2d "
A cylindrically symmetric static magnetic field from Br and Bz [T] on a
regular (z, r) grid (the first index along z, the second along r from the
axis).  Static_Magnetic_FieldMap_2d_CINT interpolates with bicubic
B-splines, Static_Magnetic_FieldMap_2d bilinearly.  The element is the
window [z0, z1] of the map.  The B-spline is evaluated on the node values
themselves (no interpolating prefilter), so it smooths along z and r: at
an interior node it gives (B[k-1] + 4 B[k] + B[k+1])/6 along each axis,
low by about (k hz)^2/6 for a field varying as cos(k z) (0.9746 of the node
value at 16 nodes per wavelength); the end nodes and fields linear in z and
r are reproduced.";
template <class Mesh>
class Static_Magnetic_FieldMap_2d : public GenericField {
 public:
  // Br and Bz (T), hr and hz (m), length (m).
  %feature("docstring") Static_Magnetic_FieldMap_2d "Static_Magnetic_FieldMap_2d(Br, Bz, hr, hz, length=-1), and the same forms of Static_Magnetic_FieldMap_2d_CINT: Br, Bz [T] 2-D arrays of one shape (nz, nr), hr, hz [m] the node spacings, length [m] the element length (negative: the whole map).  Static_Magnetic_FieldMap_2d(): no field.";
  Static_Magnetic_FieldMap_2d(Mesh2d const &Br, Mesh2d const &Bz, double hr, double hz, double length = -1);
  Static_Magnetic_FieldMap_2d();
  virtual ~Static_Magnetic_FieldMap_2d();

  %feature("docstring") get_hr "Returns the radial node spacing [m].";
  double get_hr() const;
  %feature("docstring") get_hz "Returns the longitudinal node spacing [m].";
  double get_hz() const;
  %feature("docstring") get_nr "Returns the number of radial nodes [1] (as a float).";
  double get_nr() const;
  %feature("docstring") get_nz "Returns the number of longitudinal nodes [1] (as a float).";
  double get_nz() const;
  %feature("docstring") get_z0 "Returns the start of the element's window in the map [m].";
  double get_z0() const;
  %feature("docstring") get_z1 "Returns the end of the element's window in the map [m].";
  double get_z1() const;
  %feature("docstring") get_static_Bfield "Returns the uniform static magnetic field added to the map, a (3, 1) array [T].";
  StaticVector< 3 > const &get_static_Bfield() const;
  %feature("docstring") set_static_Bfield "Sets the uniform static magnetic field Bx, By, Bz [T] added to the map.";
  void set_static_Bfield(double Bx, double By, double Bz);
  %feature("docstring") set_hr "Sets the radial node spacing hr [m].";
  void set_hr(double hr);
  %feature("docstring") set_hz "Sets the longitudinal node spacing hz [m].";
  void set_hz(double hz);
  %feature("docstring") set_z0 "Sets the start of the element's window z0 [m].";
  void set_z0(double z0);
  %feature("docstring") set_z1 "Sets the end of the element's window z1 [m].";
  void set_z1(double z1);
};

%template(Static_Magnetic_FieldMap_1d_CINT) Static_Magnetic_FieldMap_1d< Mesh1d_CINT >;
%template(Static_Magnetic_FieldMap_1d) Static_Magnetic_FieldMap_1d< Mesh1d_LINT >;
%template(Static_Magnetic_FieldMap_2d_CINT) Static_Magnetic_FieldMap_2d< TMesh2d_CINT< StaticVector< 2 > > >;
%template(Static_Magnetic_FieldMap_2d) Static_Magnetic_FieldMap_2d< TMesh2d_LINT< StaticVector< 2 > > >;
