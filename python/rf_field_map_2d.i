// Two-dimensional RF field maps of structures with rotational symmetry: the
// complex fields Er, Ez, the azimuthal value Bt and Bz on a regular (z, r)
// grid (array rows along z, columns along r, the first column on the axis).
// Two classes, one per interpolation: RF_FieldMap_2d_CINT (bicubic) and
// RF_FieldMap_2d (bilinear).  Off the axis Bx = Bt y/r, By = -Bt x/r; a
// four-array map with no imaginary part anywhere is a standing wave whose B
// lags E by a quarter period (B_theta = -Bt sin against E cos).  Either field
// may be given as two numbers instead of its arrays (the map then has none).
// Units at this interface: hr, hz, length, z0, z1 in m; frequency in Hz;
// the static magnetic field in T.  Phase, powers, frequency and the field
// queries are the functions of the RF base; the length those of the element.
// Arrays of unequal shapes, or with an empty axis, are refused.

%{
#include "fieldmaps/rf_field_map_2d.hpp"
%}

// The interpolating meshes are names only at this interface, so that the
// classes read as RF_FieldMap_2d< TMesh2d_CINT< ... > > in argument errors.
template <class T> class TMesh2d_CINT;
template <class T> class TMesh2d_LINT;

ZELVO_SHARED_CLASS(RF_FieldMap_2d< TMesh2d_CINT< StaticVector< 2,fftwComplex< double > > > >)
ZELVO_SHARED_CLASS(RF_FieldMap_2d< TMesh2d_LINT< StaticVector< 2,fftwComplex< double > > > >)

// The order of the constructor forms of one argument count: (numbers,
// numbers, arrays, arrays, ...) first, then (arrays, arrays, numbers,
// numbers, ...) before the four arrays, except with all eleven arguments,
// where the four arrays come first and the electric-only form is taken
// without a test.  A number test ranked just after the array test
// (ZELVO_TYPECHECK_COMPLEX_MESH) gives that order.
%typemap(typecheck, noblock=1, precedence=1086) double ELECTRIC_ONLY_NUMBER {
  $1 = SWIG_CheckState(SWIG_AsVal_double($input, NULL));
}

%feature("docstring") RF_FieldMap_2d "
A two-dimensional RF field map of a structure with rotational symmetry: the
complex Er, Ez [V/m], the azimuthal Bt and Bz [T] on a regular (z, r) grid
(rows along z, columns along r, the first column on the axis), scaled by
sqrt(P_actual/P_map) and turned by the RF phase.  RF_FieldMap_2d_CINT
interpolates with bicubic B-splines, RF_FieldMap_2d bilinearly.  A map
without imaginary parts is a standing wave whose B lags E by a quarter
period.

The B-spline of RF_FieldMap_2d_CINT is evaluated on the node values
themselves (no interpolating prefilter), so it smooths along z and r: it
passes through the nodes only at the end nodes of each axis and where the
field is linear; at an interior node it gives (f[k-1] + 4 f[k] + f[k+1])/6
along each axis.  A field varying as cos(k z) is read low by about
(k hz)^2/6: 2.5 % at 16 nodes per wavelength (0.9746 of the node value),
0.26 % at 50.  Sample the map finely (or take RF_FieldMap_2d) where the
node values must be reproduced.

Conventions.  The field at the time t [mm/c] is the real part of the
complex field times scale exp(i d omega (t - t0)), d = direction, scale =
sqrt(P_actual/P_map) exp(i phi).  Er, Ez and Bz are the complex amplitudes
along e_r and e_z for that factor.  Bt is the azimuthal amplitude with the
sign opposite to e_theta: B_theta = -Bt (off the axis Bx = Bt y/r,
By = -Bt x/r), so Bt is minus the B_theta of Maxwell's equations, and for
d = -1 that of the factor exp(-i omega t).  A four-array map without any
imaginary part is a standing wave: its two B arrays are multiplied by -i,
so a real Bt = b gives B_theta = -b sin(omega (t - t0) + phi) against E
~ cos.  Worked example, the TM010 pillbox of Pillbox_Cavity([[E0]], f, L,
1) (Ez = E0 J0(k r), B_theta = i (E0/c) J1(k r) for exp(i omega t),
k = omega/c): the complex arrays Er = 0, Ez = E0 J0(k r),
Bt = -i (E0/c) J1(k r), Bz = 0 with direction +1, or the real arrays
Ez = E0 J0(k r), Bt = (E0/c) J1(k r), give the pillbox's field (to the
interpolation).  (The three-dimensional RF_FieldMap takes the Cartesian
Bx, By of Maxwell's equations as they are: the same field there reads
Bx = -i (E0/c) J1 y/r, By = i (E0/c) J1 x/r.)";
template <class MESH>
class RF_FieldMap_2d : public RF_Field {
 public:
  // Arrays over (z, r); hr, hz and length in m (length < 0: the whole map),
  // frequency in Hz, direction reduced to its sign.
  %feature("docstring") RF_FieldMap_2d "
RF_FieldMap_2d(Er, Ez, Bt, Bz, hr_m, hz_m, length_m, frequency_Hz, direction,
P_map=1.0, P_actual=1.0), and the same forms of RF_FieldMap_2d_CINT:
Er, Ez [V/m] and Bt, Bz [T] complex 2-D arrays over (z, r) of one shape;
hr_m, hz_m [m] the grid spacings; length_m [m] the element length
(negative: the whole map); frequency_Hz [Hz]; direction [1] the sign of
omega t (0: static); P_map, P_actual [W] the powers.  Either field may be
given as two numbers instead of its two arrays (not used: the map then has
no such field).  RF_FieldMap_2d(): one node, no field.";
  RF_FieldMap_2d(ComplexMesh2d const & Er, ComplexMesh2d const & Ez, ComplexMesh2d const & Bt,
                 ComplexMesh2d const & Bz, double hr_m, double hz_m, double length_m, double frequency_Hz,
                 double direction, double P_map = 1.0, double P_actual = 1.0);
  // Magnetic only: the two leading numbers are not used.
  RF_FieldMap_2d(double, double, ComplexMesh2d const & Bt, ComplexMesh2d const & Bz, double hr_m, double hz_m,
                 double length_m, double frequency_Hz, double direction, double P_map = 1.0, double P_actual = 1.0);
  // Electric only: the two numbers after the arrays are not used.  With
  // eleven arguments the four-array form is tried before this one.
  RF_FieldMap_2d(ComplexMesh2d const & Er, ComplexMesh2d const & Ez, double ELECTRIC_ONLY_NUMBER,
                 double ELECTRIC_ONLY_NUMBER, double hr_m, double hz_m, double length_m, double frequency_Hz,
                 double direction, double P_map, double P_actual);
  RF_FieldMap_2d(ComplexMesh2d const & Er, ComplexMesh2d const & Ez, double, double, double hr_m, double hz_m,
                 double length_m, double frequency_Hz, double direction, double P_map);
  RF_FieldMap_2d(ComplexMesh2d const & Er, ComplexMesh2d const & Ez, double, double, double hr_m, double hz_m,
                 double length_m, double frequency_Hz, double direction);
  // One node, no field, hr = hz = 1 m.
  RF_FieldMap_2d();
  virtual ~RF_FieldMap_2d();

  %feature("docstring") get_hr "Returns the radial grid spacing [m].";
  double get_hr() const;
  %feature("docstring") get_hz "Returns the longitudinal grid spacing [m].";
  double get_hz() const;
  %feature("docstring") get_nr "Returns the number of radial nodes [1] (as a float).";
  double get_nr() const;  // columns of the grid, as a float
  %feature("docstring") get_nz "Returns the number of longitudinal nodes [1] (as a float).";
  double get_nz() const;  // rows of the grid, as a float
  %feature("docstring") get_P_map "Returns the power the field was given for [W].";
  double get_P_map() const;
  %feature("docstring") get_P_actual "Returns the power wanted [W].";
  double get_P_actual() const;
  %feature("docstring") get_direction "Returns the direction [1]: the sign of omega t, 0 for a static map.";
  double get_direction() const;
  %feature("docstring") get_static_Bfield "Returns the uniform static magnetic field added to the map, a (3, 1) array [T].";
  StaticVector< 3 > const & get_static_Bfield() const;
  %feature("docstring") set_static_Bfield "Sets the uniform static magnetic field Bx_T, By_T, Bz_T [T] added to the map.";
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
  %feature("docstring") set_hr "Sets the radial grid spacing hr_m [m].";
  void set_hr(double hr_m);
  %feature("docstring") set_hz "Sets the longitudinal grid spacing hz_m [m].";
  void set_hz(double hz_m);
  %feature("docstring") set_z0 "Sets the start of the element's window in the map z0_m [m].";
  void set_z0(double z0_m);
  %feature("docstring") set_z1 "Sets the end of the element's window in the map z1_m [m].";
  void set_z1(double z1_m);
  %feature("docstring") set_direction "Sets the direction [1], reduced to its sign (0: a static map).";
  void set_direction(double direction);
};

%template(RF_FieldMap_2d_CINT) RF_FieldMap_2d< TMesh2d_CINT< StaticVector< 2,fftwComplex< double > > > >;
%template(RF_FieldMap_2d) RF_FieldMap_2d< TMesh2d_LINT< StaticVector< 2,fftwComplex< double > > > >;
