// NumPy arrays at the boundary: one conversion per core type, the same in every
// wrapper.  The conversions themselves live in numpy_convert.cpp; each typemap
// here is a call and a failure test, so that the wrappers stay small.
//
// Arguments (by const reference or by value):
//   MatrixNd                       1-D (one row) or 2-D float64 array, or a number (1 x 1)
//   VectorNd, std::vector<double>  every element of a 1-D or 2-D array in row-major order, or a number
//   StaticVector<N>  (N = 2, 3, 4) the first N values along the first axis of an array
//   Mesh1d/2d/3d                   float64 array of exactly 1/2/3 dimensions
//   ComplexMesh1d/2d/3d            complex128 array of exactly 1/2/3 dimensions
//   std::vector<std::complex<double> >  1-D complex128 array
// Results (by value or by reference):
//   MatrixNd (r, c), empty (0, 0); std::vector<MatrixNd> (r, c) for one matrix,
//   (m, r, c) for m >= 2; VectorNd, std::vector<double> and StaticVector<N>
//   columns (n, 1); LorentzMatrix (4, 4); Mesh1d (I, 1), Mesh2d (I, J), Mesh3d
//   (I, J, K); complex vectors and ComplexMesh1d complex128 columns (n, 1).
//   Flat (N,) results: %apply StaticVector<N> FLAT { StaticVector<N> f };
//   (also StaticVector<N, fftwComplex<double> > FLAT).  Pairs of 3-vectors,
//   of complex 3-vectors and of matrices: a list of two arrays;
//   ZELVO_FORCE_AND_BUNCH_PAIR(Bunch) for [force array, owned bunch proxy].
//
// Precedence of the tests in overload dispatch (lower first): fixed vectors
// with the class types, matrices before booleans and numbers (so that a float
// reaches a matrix candidate and an int a number candidate), meshes after the
// strings, vectors of doubles last (they have no test).

%{
#include "support/numpy_convert.hpp"
%}

// Precedences for the interface only (macros of the interface's preprocessor,
// so that they do not become constants of the module).
%define ZELVO_TYPECHECK_STATIC_VECTOR 0 %enddef
%define ZELVO_TYPECHECK_MATRIXND 12 %enddef
%define ZELVO_TYPECHECK_MESH 1080 %enddef
%define ZELVO_TYPECHECK_COMPLEX_MESH 1085 %enddef
%define ZELVO_TYPECHECK_VECTORND 1100 %enddef

// The argument error text that starts the message of every failed conversion.
%define ZELVO_ARGUMENT_TEXT "in method '" "$symname" "', argument " "$argnum" " of type '" "$type" "'" %enddef

%feature("novaluewrapper") MatrixNd;
%feature("novaluewrapper") VectorNd;
%feature("novaluewrapper") Mesh1d;
%feature("novaluewrapper") Mesh2d;
%feature("novaluewrapper") Mesh3d;
%feature("novaluewrapper") ComplexMesh1d;
%feature("novaluewrapper") ComplexMesh2d;
%feature("novaluewrapper") ComplexMesh3d;

// One argument type: 'CONVERT' fills a local of the type from $input.
%define ZELVO_ARRAY_ARGUMENT(TYPE, CONVERT, PRECEDENCE, TEST)
%typemap(in, noblock=1) TYPE const & (TYPE temp) {
  if (!zelvo_python::CONVERT($input, temp, ZELVO_ARGUMENT_TEXT)) SWIG_fail;
  $1 = &temp;
}
%typemap(in, noblock=1) TYPE {
  if (!zelvo_python::CONVERT($input, $1, ZELVO_ARGUMENT_TEXT)) SWIG_fail;
}
%typemap(typecheck, noblock=1, precedence=PRECEDENCE) TYPE const &, TYPE {
  $1 = TEST;
}
%enddef

// One result type: 'CONVERT' makes the new array from the value.
%define ZELVO_ARRAY_RESULT(TYPE, CONVERT)
%typemap(out, noblock=1) TYPE {
  $result = zelvo_python::CONVERT(*&$1);
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) TYPE const &, TYPE & {
  $result = zelvo_python::CONVERT(*$1);
  if (!$result) SWIG_fail;
}
%enddef

// ---------------------------------------------------------------- matrices and vectors

ZELVO_ARRAY_ARGUMENT(MatrixNd, numpy_to_MatrixNd, ZELVO_TYPECHECK_MATRIXND, zelvo_python::is_MatrixNd_argument($input))
ZELVO_ARRAY_RESULT(MatrixNd, MatrixNd_to_numpy)
ZELVO_ARRAY_RESULT(std::vector<MatrixNd>, MatrixNd_sequence_to_numpy)

ZELVO_ARRAY_ARGUMENT(VectorNd, numpy_to_VectorNd, ZELVO_TYPECHECK_VECTORND, 1)
ZELVO_ARRAY_RESULT(VectorNd, VectorNd_to_numpy)
ZELVO_ARRAY_ARGUMENT(std::vector<double>, numpy_to_VectorNd, ZELVO_TYPECHECK_VECTORND, 1)
ZELVO_ARRAY_RESULT(std::vector<double>, VectorNd_to_numpy)

ZELVO_ARRAY_RESULT(LorentzMatrix, LorentzMatrix_to_numpy)

// ---------------------------------------------------------------- fixed vectors

%define ZELVO_STATIC_VECTOR(N)
%feature("novaluewrapper") StaticVector<N>;
%typemap(in, noblock=1) StaticVector<N> const & (StaticVector<N> temp) {
  if (!zelvo_python::numpy_to_StaticVector($input, temp, ZELVO_ARGUMENT_TEXT)) SWIG_fail;
  $1 = &temp;
}
%typemap(in, noblock=1) StaticVector<N> {
  if (!zelvo_python::numpy_to_StaticVector($input, $1, ZELVO_ARGUMENT_TEXT)) SWIG_fail;
}
%typemap(typecheck, noblock=1, precedence=ZELVO_TYPECHECK_STATIC_VECTOR) StaticVector<N> const &, StaticVector<N> {
  $1 = zelvo_python::is_StaticVector_argument($input, N);
}
%typemap(out, noblock=1) StaticVector<N> {
  $result = zelvo_python::StaticVector_to_numpy((&$1)->data(), N);
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) StaticVector<N> const & {
  $result = zelvo_python::StaticVector_to_numpy($1->data(), N);
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) StaticVector<N> FLAT {
  $result = zelvo_python::StaticVector_to_numpy_flat((&$1)->data(), N);
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) StaticVector<N> const & FLAT {
  $result = zelvo_python::StaticVector_to_numpy_flat($1->data(), N);
  if (!$result) SWIG_fail;
}
%feature("novaluewrapper") StaticVector<N, fftwComplex<double> >;
%typemap(out, noblock=1) StaticVector<N, fftwComplex<double> > {
  $result = zelvo_python::complex_vector_to_numpy((&$1)->data(), N);
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) StaticVector<N, fftwComplex<double> > FLAT {
  $result = zelvo_python::complex_vector_to_numpy_flat((&$1)->data(), N);
  if (!$result) SWIG_fail;
}
%enddef

ZELVO_STATIC_VECTOR(2)
ZELVO_STATIC_VECTOR(3)
ZELVO_STATIC_VECTOR(4)

// ---------------------------------------------------------------- meshes and complex vectors

ZELVO_ARRAY_ARGUMENT(Mesh1d, numpy_to_Mesh, ZELVO_TYPECHECK_MESH, zelvo_python::is_array($input))
ZELVO_ARRAY_ARGUMENT(Mesh2d, numpy_to_Mesh, ZELVO_TYPECHECK_MESH, zelvo_python::is_array($input))
ZELVO_ARRAY_ARGUMENT(Mesh3d, numpy_to_Mesh, ZELVO_TYPECHECK_MESH, zelvo_python::is_Mesh3d_argument($input))
ZELVO_ARRAY_ARGUMENT(ComplexMesh1d, numpy_to_ComplexMesh, ZELVO_TYPECHECK_COMPLEX_MESH, zelvo_python::is_array($input))
ZELVO_ARRAY_ARGUMENT(ComplexMesh2d, numpy_to_ComplexMesh, ZELVO_TYPECHECK_COMPLEX_MESH, zelvo_python::is_ComplexMesh2d_argument($input))
ZELVO_ARRAY_ARGUMENT(ComplexMesh3d, numpy_to_ComplexMesh, ZELVO_TYPECHECK_COMPLEX_MESH, zelvo_python::is_ComplexMesh3d_argument($input))
ZELVO_ARRAY_ARGUMENT(std::vector<std::complex<double> >, numpy_to_complex_vector, ZELVO_TYPECHECK_COMPLEX_MESH, zelvo_python::is_array($input))

ZELVO_ARRAY_RESULT(Mesh1d, Mesh_to_numpy)
ZELVO_ARRAY_RESULT(Mesh2d, Mesh_to_numpy)
ZELVO_ARRAY_RESULT(Mesh3d, Mesh_to_numpy)
ZELVO_ARRAY_RESULT(ComplexMesh1d, ComplexMesh_to_numpy)
ZELVO_ARRAY_RESULT(ComplexMesh2d, ComplexMesh_to_numpy)
ZELVO_ARRAY_RESULT(ComplexMesh3d, ComplexMesh_to_numpy)

%typemap(out, noblock=1) std::vector<std::complex<double> > {
  $result = zelvo_python::complex_vector_to_numpy((&$1)->data(), (&$1)->size());
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) std::vector<std::complex<double> > const & {
  $result = zelvo_python::complex_vector_to_numpy($1->data(), $1->size());
  if (!$result) SWIG_fail;
}

// ---------------------------------------------------------------- results with two values

%define ZELVO_PAIR_RESULT(FIRST, SECOND)
%typemap(out, noblock=1) std::pair<FIRST, SECOND > {
  $result = zelvo_python::pair_to_numpy((&$1)->first, (&$1)->second);
  if (!$result) SWIG_fail;
}
%enddef

ZELVO_PAIR_RESULT(StaticVector<3>, StaticVector<3>)
%typemap(out, noblock=1) std::pair<StaticVector<3, fftwComplex<double> >, StaticVector<3, fftwComplex<double> > > {
  $result = zelvo_python::pair_to_numpy((&$1)->first, (&$1)->second);
  if (!$result) SWIG_fail;
}
ZELVO_PAIR_RESULT(MatrixNd, MatrixNd)

// The force of a collective effect and the bunch it acted on: [the force
// array, a new owned proxy of the bunch].
%define ZELVO_FORCE_AND_BUNCH_PAIR(BUNCH)
%typemap(out, noblock=1) std::pair<MatrixNd, BUNCH > {
  {
    PyObject *zelvo_force = zelvo_python::MatrixNd_to_numpy((&$1)->first);
    if (!zelvo_force) SWIG_fail;
    $result = zelvo_python::list_of_two(zelvo_force, SWIG_NewPointerObj(new BUNCH(std::move((&$1)->second)), $descriptor(BUNCH *), SWIG_POINTER_OWN));
    if (!$result) SWIG_fail;
  }
}
%enddef
