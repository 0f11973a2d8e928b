// A static magnetic field given by its expansion in toroidal harmonics about
// the z axis, with the focal distance a = sqrt(R^2 - r^2) of the reference
// torus (R, r in m): the coefficient M00 of the azimuthal term (a current
// -2 pi M00 along the axis) and the matrices Mcc, Mcs, Msc, Mss (A; rows the
// orders in xi, columns those in phi).  The field is not cut at the
// element's length.  Static fields: E in V/m, B in T, as (3, 1) columns.
//
// The matrices are read as (rows, columns) float64 arrays, copies of the
// element's.  They are set from NumPy arrays by set_Mcc, set_Mcs, set_Msc
// and set_Mss (a 1-D array is one row, a number a 1 x 1 matrix); the data
// members' own setters (Mcc_set ...) take only a wrapped MatrixNd object,
// which this module never hands out.

%{
#include "magnets/toroidal_harmonics.hpp"
%}

ZELVO_SHARED_CLASS(ToroidalHarmonics)

// The matrix data members: the getter returns a new array, a copy of the
// matrix (the MatrixNd result of numpy_typemaps.i); the setter accepts a
// wrapped MatrixNd object only (an array, a number or None is refused with
// the argument's error) and stores a copy.
%typemap(in, noblock=1) MatrixNd Mcc (void *argp = 0, int res = 0), MatrixNd Mcs (void *argp = 0, int res = 0),
                        MatrixNd Msc (void *argp = 0, int res = 0), MatrixNd Mss (void *argp = 0, int res = 0) {
  res = $input == Py_None ? SWIG_OK : SWIG_ConvertPtr($input, &argp, $descriptor(MatrixNd *), 0);
  if (!SWIG_IsOK(res)) {
    %argument_fail(SWIG_TypeError, "MatrixNd", $symname, $argnum);
  }
  if (!argp) {
    %argument_nullref("MatrixNd", $symname, $argnum);
  }
  $1 = *%reinterpret_cast(argp, MatrixNd *);
}

%feature("docstring") ToroidalHarmonics "
A static magnetic field given by its expansion in toroidal harmonics about
the z axis, for the reference torus of radii R and r (focal distance a =
sqrt(R^2 - r^2)): the azimuthal coefficient M00 and the
matrices Mcc, Mcs, Msc, Mss [A] (rows the orders in xi, columns those in phi).  The field is
not cut at the element's length.";
class ToroidalHarmonics : public GenericField {
 public:
  %feature("docstring") ToroidalHarmonics "ToroidalHarmonics(R_m, r_m): the reference torus of major radius R_m [m] and minor radius r_m [m], with no harmonics.";
  ToroidalHarmonics(double R_m, double r_m);
  virtual ~ToroidalHarmonics();

  %feature("docstring") M00 "Coefficient of the azimuthal term [A]: a current -2 pi M00 along the axis.";
  double M00;
  %feature("docstring") Mcc "Harmonic coefficients cos-cos [A], rows the orders in xi, columns those in phi (a copy; set them with set_Mcc).";
  MatrixNd Mcc;
  %feature("docstring") Mcs "Harmonic coefficients cos-sin [A] (a copy; set them with set_Mcs).";
  MatrixNd Mcs;
  %feature("docstring") Msc "Harmonic coefficients sin-cos [A] (a copy; set them with set_Msc).";
  MatrixNd Msc;
  %feature("docstring") Mss "Harmonic coefficients sin-sin [A] (a copy; set them with set_Mss).";
  MatrixNd Mss;

  %feature("docstring") get_static_Efield "Returns the uniform static electric field (Ex, Ey, Ez) added over the length, a (3, 1) array [V/m].";
  StaticVector< 3 > get_static_Efield() const;
  %feature("docstring") get_static_Bfield "Returns the uniform static magnetic field (Bx, By, Bz) added over the length, a (3, 1) array [T].";
  StaticVector< 3 > get_static_Bfield() const;
  %feature("docstring") get_a "Returns the focal distance a = sqrt(R^2 - r^2) [m].";
  double get_a() const;  // m
  %feature("docstring") set_static_Efield "Sets the uniform static electric field Ex_V_m, Ey_V_m, Ez_V_m [V/m] added over the length.";
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m);
  %feature("docstring") set_static_Bfield "Sets the uniform static magnetic field Bx_T, By_T, Bz_T [T] added over the length.";
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
  %feature("docstring") set_Mcc "Sets the cos-cos coefficients M [A] (a 2-D array, a 1-D array for one row, or a number).";
  void set_Mcc(MatrixNd const & M);
  %feature("docstring") set_Mcs "Sets the cos-sin coefficients M [A].";
  void set_Mcs(MatrixNd const & M);
  %feature("docstring") set_Msc "Sets the sin-cos coefficients M [A].";
  void set_Msc(MatrixNd const & M);
  %feature("docstring") set_Mss "Sets the sin-sin coefficients M [A].";
  void set_Mss(MatrixNd const & M);
};

%clear MatrixNd Mcc, MatrixNd Mcs, MatrixNd Msc, MatrixNd Mss;
