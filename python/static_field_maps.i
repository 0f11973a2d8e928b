// The 3-D static field maps: an electric map kept as a potential Phi (V) and
// a magnetic map kept as the potentials (PhiM, Ax, Ay, Az), each built either
// from its potentials or from sampled field components that the core turns
// into potentials.  Every mesh is a 3-D NumPy array with axes x, y, z: node
// (i, j, k) lies at x = x0 + i hx, y = y0 + j hy and the map coordinate k hz.
// Units at this interface: x0, y0, hx, hy, hz, z0, z1, x1, y1 and lengths in
// m (a negative length ends the map at its last node); node counts come back
// as floats; get_divB takes mm.  Fields: E in V/m (Phi in V), B in T (the
// magnetic potentials in T um).  Arrays of one call must have one shape, and
// no axis may be empty; the electric field route refuses NaN and infinite
// values, while NaN nodes of a magnetic field become obstacles.

%{
#include "fieldmaps/static_electric_field_map.hpp"
#include "fieldmaps/static_magnetic_field_map.hpp"
%}

ZELVO_SHARED_CLASS(Static_Electric_FieldMap)
ZELVO_SHARED_CLASS(Static_Magnetic_FieldMap)

// Argument four of the eight- and ten-argument magnetic forms is tested
// before the number of the field form (below the precedence of a double).
%typemap(typecheck, noblock=1, precedence=80) Mesh3d const & PhiM_tested {
  $1 = zelvo_python::is_Mesh3d_argument($input);
}

%feature("docstring") Static_Electric_FieldMap "
A 3-D static electric field map kept as a potential Phi [V] on a regular
grid (3-D arrays with axes x, y, z; node (i, j, k) at x0 + i hx, y0 + j hy
and k hz along the map), interpolated with tricubic B-splines: E [V/m] =
-grad Phi.  Built from the potential, or from sampled field components
turned into a potential.  The element is the window [z0, z1] of the map.

The B-spline is evaluated on the node values themselves (no interpolating
prefilter), so it smooths: at an interior node its gradient is the central
difference (Phi[k+1] - Phi[k-1])/(2 h) along each axis, and a field varying
as sin(k z) is read low by about (k hz)^2/6: 2.5 % at 16 nodes per
wavelength (0.9745), 0.26 % at 50.  Sample the map finely where the field
must be reproduced to better than that.";
class Static_Electric_FieldMap : public GenericField {
 public:
  // The potential form (Phi in V) and the field form (Ex, Ey, Ez in V/m); the
  // argument count alone chooses.
  %feature("docstring") Static_Electric_FieldMap "
Static_Electric_FieldMap(Phi, x0=0, y0=0, hx=1, hy=1, hz=1, length=-1): the
potential Phi [V], a 3-D array; x0, y0 [m] the first node; hx, hy, hz [m]
the node spacings; length [m] (negative: up to the last node).
Static_Electric_FieldMap(Ex, Ey, Ez, x0, y0, hx, hy, hz, length=-1, cutoff=1):
from the field Ex, Ey, Ez [V/m] (3-D arrays of one shape, finite), turned into a potential
keeping the modes up to cutoff [1] times the grid's Nyquist wave number.";
  Static_Electric_FieldMap(Mesh3d const & Phi = DefaultMesh3d, double x0 = 0, double y0 = 0, double hx = 1,
                           double hy = 1, double hz = 1, double length = -1);
  Static_Electric_FieldMap(Mesh3d const & Ex, Mesh3d const & Ey, Mesh3d const & Ez, double x0, double y0, double hx,
                           double hy, double hz, double length = -1, double cutoff = 1);
  virtual ~Static_Electric_FieldMap();

  // Replaces the potential and the uniform field; the geometry stays.
  %feature("docstring") set_Ex_Ey_Ez "Replaces the potential by that of the field Ex, Ey, Ez [V/m] (3-D arrays), keeping the modes up to cutoff [1] times the Nyquist wave number; the geometry stays.";
  void set_Ex_Ey_Ez(Mesh3d const & Ex, Mesh3d const & Ey, Mesh3d const & Ez, double cutoff = 1);
  %feature("docstring") get_Phi "Returns the potential on the grid, a 3-D array [V].";
  Mesh3d get_Phi() const;

  %feature("docstring") get_hx "Returns the node spacing along x [m].";
  double get_hx() const;
  %feature("docstring") get_hy "Returns the node spacing along y [m].";
  double get_hy() const;
  %feature("docstring") get_hz "Returns the node spacing along z [m].";
  double get_hz() const;
  %feature("docstring") get_nx "Returns the number of nodes along x [1] (as a float).";
  double get_nx() const;
  %feature("docstring") get_ny "Returns the number of nodes along y [1] (as a float).";
  double get_ny() const;
  %feature("docstring") get_nz "Returns the number of nodes along z [1] (as a float).";
  double get_nz() const;
  %feature("docstring") get_x0 "Returns the x of the first node [m].";
  double get_x0() const;
  %feature("docstring") get_y0 "Returns the y of the first node [m].";
  double get_y0() const;
  %feature("docstring") get_z0 "Returns the start of the element's window in the map [m].";
  double get_z0() const;
  %feature("docstring") get_x1 "Returns the x of the last node [m].";
  double get_x1() const;
  %feature("docstring") get_y1 "Returns the y of the last node [m].";
  double get_y1() const;
  %feature("docstring") get_z1 "Returns the end of the element's window in the map [m].";
  double get_z1() const;
  %feature("docstring") set_hx "Sets the node spacing along x hx [m].";
  void set_hx(double hx);
  %feature("docstring") set_hy "Sets the node spacing along y hy [m].";
  void set_hy(double hy);
  %feature("docstring") set_hz "Sets the node spacing along z hz [m].";
  void set_hz(double hz);
  %feature("docstring") set_x0 "Sets the x of the first node x0 [m].";
  void set_x0(double x0);
  %feature("docstring") set_y0 "Sets the y of the first node y0 [m].";
  void set_y0(double y0);
  %feature("docstring") set_z0 "Sets the start of the element's window z0 [m].";
  void set_z0(double z0);
  %feature("docstring") set_z1 "Sets the end of the element's window z1 [m].";
  void set_z1(double z1);
};

%feature("docstring") Static_Magnetic_FieldMap "
A 3-D static magnetic field map kept as the potentials (PhiM, Ax, Ay, Az)
[T um] on a regular grid (3-D arrays with axes x, y, z), interpolated
with tricubic B-splines: B [T] = -grad PhiM + curl A.  Built from the
potentials, or from sampled field components turned into potentials (NaN
nodes of a field become obstacles).  The element is the window [z0, z1] of
the map.

The B-spline is evaluated on the node values themselves (no interpolating
prefilter), so it smooths: at an interior node its derivatives are central
differences of the potentials, and a field varying as sin(k z) is read low
by about (k hz)^2/6: 2.5 % at 16 nodes per wavelength (0.9745), 0.26 % at
50.  Sample the map finely where the field must be reproduced to better
than that.";
class Static_Magnetic_FieldMap : public GenericField {
 public:
  %feature("docstring") Static_Magnetic_FieldMap "
Static_Magnetic_FieldMap(Ax, Ay, Az, PhiM, x0, y0, hx, hy, hz, length): the
potentials Ax, Ay, Az, PhiM, PhiM_tested [T um] (PhiM_tested is PhiM; 3-D arrays of
one shape; trailing arguments may be omitted);
x0, y0 [m] the first node; hx, hy, hz [m] the node spacings; length [m]
(negative: up to the last node).  Static_Magnetic_FieldMap(): no field.
Static_Magnetic_FieldMap(Bx, By, Bz, x0, y0, hx, hy, hz, length=-1, cutoff=1):
from the field Bx, By, Bz [T]: cutoff [1] > 0 a spectral decomposition keeping the modes
up to cutoff times the Nyquist wave number, otherwise a boundary integral.";
  // The potentials form (Ax, Ay, Az, PhiM in T um) and the field form (Bx,
  // By, Bz in T, then the potential-method number: > 0 spectral with that
  // cut-off, otherwise the boundary integral).  The forms are written out
  // one by one (the core supplies the omitted values) so that the argument
  // four tests of eight and ten arguments (a 3-D float array first) and of
  // nine (a number first) come out in that order.
  Static_Magnetic_FieldMap(Mesh3d const & Ax, Mesh3d const & Ay, Mesh3d const & Az, Mesh3d const & PhiM_tested,
                           double x0, double y0, double hx, double hy, double hz, double length);
  Static_Magnetic_FieldMap(Mesh3d const & Ax, Mesh3d const & Ay, Mesh3d const & Az, Mesh3d const & PhiM,
                           double x0, double y0, double hx, double hy, double hz);
  Static_Magnetic_FieldMap(Mesh3d const & Ax, Mesh3d const & Ay, Mesh3d const & Az, Mesh3d const & PhiM_tested,
                           double x0, double y0, double hx, double hy);
  Static_Magnetic_FieldMap(Mesh3d const & Ax, Mesh3d const & Ay, Mesh3d const & Az, Mesh3d const & PhiM,
                           double x0, double y0, double hx);
  Static_Magnetic_FieldMap(Mesh3d const & Ax, Mesh3d const & Ay, Mesh3d const & Az, Mesh3d const & PhiM,
                           double x0, double y0);
  Static_Magnetic_FieldMap(Mesh3d const & Ax, Mesh3d const & Ay, Mesh3d const & Az, Mesh3d const & PhiM,
                           double x0);
  Static_Magnetic_FieldMap(Mesh3d const & Ax, Mesh3d const & Ay, Mesh3d const & Az, Mesh3d const & PhiM);
  Static_Magnetic_FieldMap(Mesh3d const & Ax, Mesh3d const & Ay, Mesh3d const & Az);
  Static_Magnetic_FieldMap(Mesh3d const & Ax, Mesh3d const & Ay);
  Static_Magnetic_FieldMap(Mesh3d const & Ax);
  Static_Magnetic_FieldMap();
  Static_Magnetic_FieldMap(Mesh3d const & Bx, Mesh3d const & By, Mesh3d const & Bz, double x0, double y0, double hx,
                           double hy, double hz, double length = -1, double cutoff = 1);
  virtual ~Static_Magnetic_FieldMap();

  // Three 3-D arrays (T); replaces the potentials and B_mean.
  %feature("docstring") set_Bx_By_Bz "Replaces the potentials by those of the field Bx, By, Bz [T] (3-D arrays); cutoff [1] > 0 spectral up to that fraction of the Nyquist wave number, otherwise a boundary integral.";
  void set_Bx_By_Bz(Mesh3d Bx, Mesh3d By, Mesh3d Bz, double cutoff = 1);
  // div B of the interpolated field at x, y, z mm (T/mm).
  %feature("docstring") get_divB "
The divergence of the interpolated field at x, y, z [mm] (a measure of the
map's consistency).
Returns div B [T/mm].";
  double get_divB(double x, double y, double z) const;
  %feature("docstring") get_PhiM "Returns the magnetic scalar potential on the grid, a 3-D array [T um].";
  Mesh3d get_PhiM() const;
  %feature("docstring") get_Ax "Returns the x component of the vector potential on the grid, a 3-D array [T um].";
  Mesh3d get_Ax() const;
  %feature("docstring") get_Ay "Returns the y component of the vector potential on the grid, a 3-D array [T um].";
  Mesh3d get_Ay() const;
  %feature("docstring") get_Az "Returns the z component of the vector potential on the grid, a 3-D array [T um].";
  Mesh3d get_Az() const;

  %feature("docstring") get_hx "Returns the node spacing along x [m].";
  double get_hx() const;
  %feature("docstring") get_hy "Returns the node spacing along y [m].";
  double get_hy() const;
  %feature("docstring") get_hz "Returns the node spacing along z [m].";
  double get_hz() const;
  %feature("docstring") get_nx "Returns the number of nodes along x [1] (as a float).";
  double get_nx() const;
  %feature("docstring") get_ny "Returns the number of nodes along y [1] (as a float).";
  double get_ny() const;
  %feature("docstring") get_nz "Returns the number of nodes along z [1] (as a float).";
  double get_nz() const;
  %feature("docstring") get_x0 "Returns the x of the first node [m].";
  double get_x0() const;
  %feature("docstring") get_y0 "Returns the y of the first node [m].";
  double get_y0() const;
  %feature("docstring") get_z0 "Returns the start of the element's window in the map [m].";
  double get_z0() const;
  %feature("docstring") get_x1 "Returns the x of the last node [m].";
  double get_x1() const;
  %feature("docstring") get_y1 "Returns the y of the last node [m].";
  double get_y1() const;
  %feature("docstring") get_z1 "Returns the end of the element's window in the map [m].";
  double get_z1() const;
  %feature("docstring") set_hx "Sets the node spacing along x hx [m].";
  void set_hx(double hx);
  %feature("docstring") set_hy "Sets the node spacing along y hy [m].";
  void set_hy(double hy);
  %feature("docstring") set_hz "Sets the node spacing along z hz [m].";
  void set_hz(double hz);
  %feature("docstring") set_x0 "Sets the x of the first node x0 [m].";
  void set_x0(double x0);
  %feature("docstring") set_y0 "Sets the y of the first node y0 [m].";
  void set_y0(double y0);
  %feature("docstring") set_z0 "Sets the start of the element's window z0 [m].";
  void set_z0(double z0);
  %feature("docstring") set_z1 "Sets the end of the element's window z1 [m].";
  void set_z1(double z1);
};
