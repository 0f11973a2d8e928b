// Three-dimensional RF field maps: the complex amplitudes of E (V/m) and B
// (T) on a regular grid, as 3-D arrays whose axes 0, 1, 2 run along x, y, z
// (r, theta, z after set_cylindrical(True)).  Two classes, one per
// interpolation between nodes: RF_FieldMap_CINT (tricubic B-spline) and
// RF_FieldMap (trilinear).  Transversally the map is continued by mirror
// images of its box, so a quadrant or half map stands for a symmetric
// structure; the element is the window [z0, z1] of the map (z0 = 0 at
// construction, a negative length puts z1 at the last node).  The field is
// scaled by sqrt(P_actual / P_map) and turned by the RF phase; direction
// (+1, -1, or 0 for a field without time dependence) multiplies omega in the
// time factor.
//
// Units at this interface: xa, ya, hx, hy, hz, length, z0, z1 and the
// bounding box in m (ya and hy in rad on a cylindrical map); frequency in Hz;
// the static magnetic field in the map's unit of B (T).  Node counts come
// back as floats.  Phase, powers, frequency and the field queries are the
// functions of the RF base; the length and step counts those of the element.
//
// Constructors: six arrays (Ex, Ey, Ez, Bx, By, Bz) and 8 to 10 numbers
// (xa, ya, hx, hy, hz, length, frequency, direction [, P_map [, P_actual]]);
// three numbers in place of the electric arrays (a magnetic map) or after
// the three electric arrays (an electric map); or nothing (a map of one
// node).  Arrays of unequal shapes, an empty axis or one node along x or y
// are refused with RuntimeError naming the argument and both shapes.

%{
#include "fieldmaps/rf_field_map.hpp"
%}

ZELVO_SHARED_CLASS(RF_FieldMap< TMesh3d_CINT< StaticVector< 3,fftwComplex< double > > > >)
ZELVO_SHARED_CLASS(RF_FieldMap< TMesh3d_LINT< StaticVector< 3,fftwComplex< double > > > >)

%feature("docstring") RF_FieldMap "
A three-dimensional RF field map: the complex amplitudes of E [V/m]
and B [T] on a regular grid (3-D arrays whose axes run along x, y, z; r, theta, z
on a cylindrical map), scaled by sqrt(P_actual/P_map) and turned by the RF
phase.  RF_FieldMap_CINT interpolates with tricubic B-splines,
RF_FieldMap trilinearly.  Transversally the map is continued by mirror
images of its box (a quadrant or half map stands for a symmetric
structure); the element is the window [z0, z1] of the map.

The B-spline of RF_FieldMap_CINT is evaluated on the node values
themselves (no interpolating prefilter), so it smooths along every axis: it
passes through the nodes only at the end nodes of each axis and where the
field is linear; at an interior node it gives (f[k-1] + 4 f[k] + f[k+1])/6
along each axis.  A field varying as cos(k z) is read low by about
(k hz)^2/6: 2.5 % at 16 nodes per wavelength (0.9746 of the node value),
0.26 % at 50.  Sample the map finely (or take RF_FieldMap) where the node
values must be reproduced.

Conventions.  The field at the time t [mm/c] is the real part of the
complex field times scale exp(i d omega (t - t0)), d = direction, scale =
sqrt(P_actual/P_map) exp(i phi).  The six arrays are the complex
Cartesian amplitudes of E and B for that factor, taken as they are (a map
without imaginary parts keeps E and B in phase; a standing wave's B is
i times real values), and for d = -1 those of the factor
exp(-i omega t).  Worked example, the TM010 pillbox of
Pillbox_Cavity([[E0]], f, L, 1) (Ez = E0 J0(k r), B_theta = i (E0/c) J1(k r),
k = omega/c): Ex = Ey = 0, Ez = E0 J0(k r), Bx = -i (E0/c) J1(k r) y/r,
By = i (E0/c) J1(k r) x/r, Bz = 0 with direction +1 (a quadrant from
x = y = 0 suffices: the mirrors give the rest).  After set_cylindrical(True)
the first two components are those along e_r and e_theta.";
template <class MESH>
class RF_FieldMap : public RF_Field {
 public:
  %feature("docstring") RF_FieldMap "
RF_FieldMap(Ex, Ey, Ez, Bx, By, Bz, xa_m, ya_m, hx_m, hy_m, hz_m, length_m,
frequency_Hz, direction, P_map=1.0, P_actual=1.0), and the same forms of
RF_FieldMap_CINT: Ex, Ey, Ez [V/m]
and Bx, By, Bz [T] complex 3-D arrays of one shape; xa_m, ya_m [m] the
transverse position of the first node (ya in rad on a cylindrical map);
hx_m, hy_m, hz_m [m] the node spacings; length_m [m] the element length
(negative: up to the last node); frequency_Hz [Hz]; direction [1] the sign
of omega t (0: static); P_map, P_actual [W] the powers.  Three numbers
(not used) in place of the electric or of the magnetic arrays give a map of
the other field only.  RF_FieldMap(): one node, no field.";
  RF_FieldMap(ComplexMesh3d const & Ex, ComplexMesh3d const & Ey, ComplexMesh3d const & Ez, ComplexMesh3d const & Bx,
              ComplexMesh3d const & By, ComplexMesh3d const & Bz, double xa_m, double ya_m, double hx_m, double hy_m,
              double hz_m, double length_m, double frequency_Hz, double direction, double P_map = 1.0,
              double P_actual = 1.0);
  RF_FieldMap(double, double, double, ComplexMesh3d const & Bx, ComplexMesh3d const & By, ComplexMesh3d const & Bz,
              double xa_m, double ya_m, double hx_m, double hy_m, double hz_m, double length_m, double frequency_Hz,
              double direction, double P_map = 1.0, double P_actual = 1.0);
  RF_FieldMap(ComplexMesh3d const & Ex, ComplexMesh3d const & Ey, ComplexMesh3d const & Ez, double, double, double,
              double xa_m, double ya_m, double hx_m, double hy_m, double hz_m, double length_m, double frequency_Hz,
              double direction, double P_map = 1.0, double P_actual = 1.0);
  RF_FieldMap();
  virtual ~RF_FieldMap();

  %feature("docstring") get_hx "Returns the node spacing along the first axis [m] (x; r on a cylindrical map).";
  double get_hx() const;
  %feature("docstring") get_hy "Returns the node spacing along the second axis [m] (y; theta in rad on a cylindrical map).";
  double get_hy() const;
  %feature("docstring") get_hz "Returns the node spacing along z [m].";
  double get_hz() const;
  %feature("docstring") get_nx "Returns the number of nodes along the first axis [1] (as a float).";
  double get_nx() const;
  %feature("docstring") get_ny "Returns the number of nodes along the second axis [1] (as a float).";
  double get_ny() const;
  %feature("docstring") get_nz "Returns the number of nodes along z [1] (as a float).";
  double get_nz() const;
  %feature("docstring") get_xa "Returns the first coordinate of the first node [m].";
  double get_xa() const;
  %feature("docstring") get_ya "Returns the second coordinate of the first node [m] (rad on a cylindrical map).";
  double get_ya() const;
  %feature("docstring") get_x0 "Returns the lower x of the bounding box [m].";
  double get_x0() const;
  %feature("docstring") get_y0 "Returns the lower y of the bounding box [m].";
  double get_y0() const;
  %feature("docstring") get_z0 "Returns the start of the element's window in the map [m].";
  double get_z0() const;
  %feature("docstring") get_x1 "Returns the upper x of the bounding box [m].";
  double get_x1() const;
  %feature("docstring") get_y1 "Returns the upper y of the bounding box [m].";
  double get_y1() const;
  %feature("docstring") get_z1 "Returns the end of the element's window in the map [m].";
  double get_z1() const;
  %feature("docstring") is_cylindrical "True when the map is read in cylindrical coordinates (r, theta, z).";
  bool is_cylindrical() const;
  // Turns the stored transverse components between (x, y) and (r, theta);
  // switching on refuses an angular step with less than one step per turn.
  %feature("docstring") set_cylindrical "Reads the map in cylindrical (True) or Cartesian (False) coordinates, turning the stored transverse components; switching on refuses an angular step of less than one step per turn.";
  void set_cylindrical(bool cylindrical);
  %feature("docstring") get_P_map "Returns the power the field was given for [W].";
  double get_P_map() const;
  %feature("docstring") get_P_actual "Returns the power wanted [W].";
  double get_P_actual() const;
  %feature("docstring") get_direction "Returns the direction [1]: the sign of omega t, 0 for a static map.";
  double get_direction() const;
  // (Bx, By, Bz) as a (3, 1) array.
  %feature("docstring") get_static_Bfield "Returns the uniform static magnetic field added to the map, a (3, 1) array [T].";
  StaticVector< 3 > const & get_static_Bfield() const;
  %feature("docstring") set_static_Bfield "Sets the uniform static magnetic field Bx_T, By_T, Bz_T [T] added to the map.";
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
  %feature("docstring") set_hx "Sets the node spacing along the first axis hx_m [m].";
  void set_hx(double hx_m);
  %feature("docstring") set_hy "Sets the node spacing along the second axis hy_m [m] (rad on a cylindrical map).";
  void set_hy(double hy_m);
  %feature("docstring") set_hz "Sets the node spacing along z hz_m [m].";
  void set_hz(double hz_m);
  %feature("docstring") set_xa "Sets the first coordinate of the first node xa_m [m].";
  void set_xa(double xa_m);
  %feature("docstring") set_ya "Sets the second coordinate of the first node ya_m [m] (rad on a cylindrical map).";
  void set_ya(double ya_m);
  %feature("docstring") set_z0 "Sets the start of the element's window z0_m [m].";
  void set_z0(double z0_m);
  %feature("docstring") set_z1 "Sets the end of the element's window z1_m [m].";
  void set_z1(double z1_m);
  // Gaussian smoothing in place, width in node spacings (a Cartesian map;
  // 0 does nothing); a width that is not finite is refused.
  %feature("docstring") set_smooth "Smooths a Cartesian map in place with a Gaussian of width sigma [node spacings] (0: nothing).";
  void set_smooth(double sigma);
  // +1 for a positive value, 0 for 0, -1 otherwise.
  %feature("docstring") set_direction "Sets the direction [1]: +1 for a positive value, 0 for 0, -1 otherwise.";
  void set_direction(double direction);
};

%template(RF_FieldMap_CINT) RF_FieldMap< TMesh3d_CINT< StaticVector< 3,fftwComplex< double > > > >;
%template(RF_FieldMap) RF_FieldMap< TMesh3d_LINT< StaticVector< 3,fftwComplex< double > > > >;

// The choice among the three forms of 16 arguments: three numbers and three
// arrays first (a magnetic map); else arrays in positions 4 to 6 (six
// arrays); else the electric map, its numbers untested.  SWIG's ranking by
// argument kinds would try the electric map before the six arrays, so that
// a bad fourth argument of a six-array call would be reported as a mesh.
// Other counts go to SWIG's dispatcher, which also adds the overload text:
// given the failed form's TypeError pending and a count no form has, it
// appends its text to that error.
%define ZELVO_RF_FIELD_MAP_DISPATCH(NAME)
%wrapper %{
SWIGINTERN PyObject *zelvo_new_##NAME(PyObject *self, PyObject *args) {
  if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 16) return _wrap_new_##NAME(self, args);
  PyObject *argv[16];
  for (Py_ssize_t i = 0; i < 16; ++i) argv[i] = PyTuple_GET_ITEM(args, i);
  auto numbers = [&](int first) {
    for (int i = first; i < first + 3; ++i)
      if (!SWIG_CheckState(SWIG_AsVal_double(argv[i], NULL))) return false;
    return true;
  };
  auto arrays = [&](int first) {
    for (int i = first; i < first + 3; ++i)
      if (!zelvo_python::is_ComplexMesh3d_argument(argv[i])) return false;
    return true;
  };
  PyObject *result;
  if (numbers(0) && arrays(3))
    result = _wrap_new_##NAME##__SWIG_3(self, 16, argv);
  else if (arrays(3))
    result = _wrap_new_##NAME##__SWIG_0(self, 16, argv);
  else
    result = _wrap_new_##NAME##__SWIG_6(self, 16, argv);
  if (!SWIG_Python_TypeErrorOccurred(result)) return result;
  PyObject *no_form = PyTuple_New(1);
  if (no_form == NULL) return NULL;
  Py_INCREF(Py_None);
  PyTuple_SET_ITEM(no_form, 0, Py_None);
  _wrap_new_##NAME(self, no_form);
  Py_DECREF(no_form);
  return NULL;
}
#define _wrap_new_##NAME zelvo_new_##NAME
%}
%enddef

ZELVO_RF_FIELD_MAP_DISPATCH(RF_FieldMap_CINT)
ZELVO_RF_FIELD_MAP_DISPATCH(RF_FieldMap)
