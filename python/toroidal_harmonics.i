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

class ToroidalHarmonics : public GenericField {
 public:
  ToroidalHarmonics(double R_m, double r_m);
  virtual ~ToroidalHarmonics();

  double M00;
  MatrixNd Mcc;
  MatrixNd Mcs;
  MatrixNd Msc;
  MatrixNd Mss;

  StaticVector< 3 > get_static_Efield() const;
  StaticVector< 3 > get_static_Bfield() const;
  double get_a() const;  // m
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m);
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
  void set_Mcc(MatrixNd const & M);
  void set_Mcs(MatrixNd const & M);
  void set_Msc(MatrixNd const & M);
  void set_Mss(MatrixNd const & M);
};

%clear MatrixNd Mcc, MatrixNd Mcs, MatrixNd Msc, MatrixNd Mss;
