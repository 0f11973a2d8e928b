#ifndef ZELVO_PYTHON_NUMPY_CONVERT_HPP
#define ZELVO_PYTHON_NUMPY_CONVERT_HPP

// Conversions between NumPy arrays and the core's matrices, vectors and
// meshes; the typemaps of numpy_typemaps.i call them, so that every wrapper
// converts a given type the same way and the generated code stays small.
//
// Argument conversions (numpy_to_*) fill the core value and return true, or
// return false with a Python exception set; 'what' is the wrapper's argument
// text ("in method 'f', argument 2 of type 'MatrixNd const &'") and starts the
// message of every failure.  Result conversions (*_to_numpy) return a new
// array, or null with a Python exception set.  No C++ exception leaves them.
//
// Real data travels as float64, complex data as complex128.  An argument array
// is first made row-major, aligned and of the element type by NumPy (only safe
// casts: integers become float64, complex never does); elements are then read
// through the array's byte strides.  Results are new row-major arrays sharing
// no memory with the core.  Only matrices are copied in parallel (by rows, with
// ZLV::parallel_for); the calling thread keeps the interpreter lock meanwhile
// and the workers touch raw memory only.

#include <Python.h>

#include <complex>
#include <cstddef>
#include <vector>

#include "numerics/fftw_complex.hpp"
#include "numerics/lorentz.hpp"
#include "numerics/matrix_nd.hpp"
#include "numerics/mesh1d.hpp"
#include "numerics/mesh2d.hpp"
#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"
#include "numerics/vector_nd.hpp"

namespace zelvo_python {

// ---------------------------------------------------------------- arguments

// A 2-D array (r, c) gives an r x c matrix, a 1-D array (c) one row of c; a
// zero dimension gives the empty matrix.  Anything else that converts to a
// float (a Python number, a NumPy scalar) gives a 1 x 1 matrix.
bool numpy_to_MatrixNd(PyObject* obj, MatrixNd& m, char const* what);

// All elements of a 1-D or 2-D array in row-major order; a number gives one.
bool numpy_to_VectorNd(PyObject* obj, VectorNd& v, char const* what);
bool numpy_to_VectorNd(PyObject* obj, std::vector<double>& v, char const* what);

// The first n values along the first axis of a 1-D or 2-D array (of a 2-D
// array: its first column).  Objects that are not arrays are refused.
bool numpy_to_StaticVector(PyObject* obj, double* values, std::size_t n, char const* what);
template <std::size_t N>
inline bool numpy_to_StaticVector(PyObject* obj, StaticVector<N>& v, char const* what) {
  return numpy_to_StaticVector(obj, v.data(), N, what);
}

// A mesh of the array's shape (exactly as many dimensions as the mesh).
bool numpy_to_Mesh(PyObject* obj, Mesh1d& mesh, char const* what);
bool numpy_to_Mesh(PyObject* obj, Mesh2d& mesh, char const* what);
bool numpy_to_Mesh(PyObject* obj, Mesh3d& mesh, char const* what);
bool numpy_to_ComplexMesh(PyObject* obj, ComplexMesh1d& mesh, char const* what);
bool numpy_to_ComplexMesh(PyObject* obj, ComplexMesh2d& mesh, char const* what);
bool numpy_to_ComplexMesh(PyObject* obj, ComplexMesh3d& mesh, char const* what);

// The values of a 1-D complex array.
bool numpy_to_complex_vector(PyObject* obj, std::vector<std::complex<double>>& v, char const* what);

// The force rows that a Python compute_force returns (an array, or any
// object NumPy turns into one): converted to float64 (safe casts only) with
// 1 or 2 dimensions; a 1-D array of exactly 3 values is one row, a 2-D array
// must have exactly 3 columns; an array without values is no rows, whatever
// its shape.  True: F receives the rows (its storage kept when it has the
// shape already; empty for no rows), copied in parallel.  False with a Python exception set, F untouched: other
// dimensions or columns (TypeError "NumPy array must be 2-dimensional.",
// "The force matrix must be a 3-column Numpy array."), or an object that
// cannot be turned into numbers at all.  Call with the interpreter lock held.
bool numpy_to_force_rows(PyObject* obj, MatrixNd& F);

// ---------------------------------------------------------------- tests of overload dispatch
// They accept what the conversion accepts where candidates compete, without
// converting and without leaving a Python exception set.

// An instance of NumPy's array type or of a subclass.
bool is_array(PyObject* obj);
// Any array, or a Python float (not an int, so that integers reach a
// candidate taking a number).
bool is_MatrixNd_argument(PyObject* obj);
// An array that converts to float64 safely, of shape (n,) or (n, 1).
bool is_StaticVector_argument(PyObject* obj, std::size_t n);
// A 3-D array of float32, float64 or long double.
bool is_Mesh3d_argument(PyObject* obj);
// A 3-D array of a real or complex floating type.
bool is_ComplexMesh3d_argument(PyObject* obj);
// An array that converts to complex128 safely, with 2 dimensions.
bool is_ComplexMesh2d_argument(PyObject* obj);

// ---------------------------------------------------------------- results

// (rows, columns); the empty matrix gives (0, 0).
PyObject* MatrixNd_to_numpy(MatrixNd const& m);
// One matrix: as MatrixNd_to_numpy; m >= 2 matrices of equal shape (r, c): an
// (m, r, c) array; none: (0, 0).  Matrices of different shapes are refused.
PyObject* MatrixNd_sequence_to_numpy(std::vector<MatrixNd> const& matrices);

// Columns (n, 1) of n doubles or complex values, and their flat forms (n,).
PyObject* StaticVector_to_numpy(double const* values, std::size_t n);
PyObject* StaticVector_to_numpy_flat(double const* values, std::size_t n);
PyObject* complex_vector_to_numpy(std::complex<double> const* values, std::size_t n);
PyObject* complex_vector_to_numpy_flat(std::complex<double> const* values, std::size_t n);
inline PyObject* complex_vector_to_numpy(fftwComplex<double> const* values, std::size_t n) {
  static_assert(sizeof(fftwComplex<double>) == sizeof(std::complex<double>), "complex layouts differ");
  return complex_vector_to_numpy(reinterpret_cast<std::complex<double> const*>(values), n);
}
inline PyObject* complex_vector_to_numpy_flat(fftwComplex<double> const* values, std::size_t n) {
  return complex_vector_to_numpy_flat(reinterpret_cast<std::complex<double> const*>(values), n);
}
inline PyObject* VectorNd_to_numpy(VectorNd const& v) { return StaticVector_to_numpy(v.data(), v.size()); }
inline PyObject* VectorNd_to_numpy(std::vector<double> const& v) { return StaticVector_to_numpy(v.data(), v.size()); }

// The 4 x 4 boost matrix as a (4, 4) array.
PyObject* LorentzMatrix_to_numpy(LorentzMatrix const& L);

// Mesh1d: a column (I, 1); Mesh2d: (I, J); Mesh3d: (I, J, K).  The complex
// meshes likewise, as complex128.
PyObject* Mesh_to_numpy(Mesh1d const& mesh);
PyObject* Mesh_to_numpy(Mesh2d const& mesh);
PyObject* Mesh_to_numpy(Mesh3d const& mesh);
PyObject* ComplexMesh_to_numpy(ComplexMesh1d const& mesh);
PyObject* ComplexMesh_to_numpy(ComplexMesh2d const& mesh);
PyObject* ComplexMesh_to_numpy(ComplexMesh3d const& mesh);

// Results made of two values: a new list of the two, converted first, then
// second.  Pairs of 3-vectors (the fields E and B at one point) give flat (3,)
// arrays, pairs of matrices (the fields at n points) two (n, 3) arrays.
PyObject* pair_to_numpy(StaticVector<3> const& first, StaticVector<3> const& second);
PyObject* pair_to_numpy(StaticVector<3, fftwComplex<double>> const& first,
                        StaticVector<3, fftwComplex<double>> const& second);
PyObject* pair_to_numpy(MatrixNd const& first, MatrixNd const& second);
// A new list [first, second] that takes over two new references; when either
// is null (its conversion failed and left an exception set), the other is
// released and the result is null.
PyObject* list_of_two(PyObject* first, PyObject* second);

}  // namespace zelvo_python

#endif
