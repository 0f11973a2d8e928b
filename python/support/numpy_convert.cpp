// Converts NumPy arrays and Python numbers into the core's matrices, vectors and meshes, and
// copies those back into new arrays. An argument passes through request_array, which checks the
// dimensions and lets NumPy cast and align, and is then copied by byte strides into the core
// value; results are allocated first and filled afterwards. Matrix copies run as parallel loops
// with the interpreter lock kept, the others on the calling thread. Failures end as a pending
// Python exception with false or null returned. The NumPy API table is only declared here, under
// the shared symbol, so the module must have imported NumPy before a conversion runs.
#define PY_ARRAY_UNIQUE_SYMBOL ZELVO_ARRAY_API
#define NO_IMPORT_ARRAY
#include "support/numpy_convert.hpp"

#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "support/module_support.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

namespace zelvo_python {

namespace {

// Owns one reference.
class Ref {
 public:
  explicit Ref(PyObject* p = nullptr) : p_(p) {}
  // Dropping a reference can free the object, so a Ref must end on a thread that holds the
  // interpreter lock.
  ~Ref() { Py_XDECREF(p_); }
  Ref(Ref const&) = delete;
  Ref& operator=(Ref const&) = delete;
  PyObject* get() const { return p_; }
  PyArrayObject* array() const { return reinterpret_cast<PyArrayObject*>(p_); }
  // Hands the reference to the caller and leaves the Ref empty, so the destructor then drops
  // nothing.
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_;
};

// Puts 'what' in front of the message of the pending exception, keeping its
// class: "in method 'f', argument 2 of type 'MatrixNd const &': <reason>".
// An exception that cannot be made again from one text (NumPy's MemoryError
// for arrays takes a shape and a type) stays as it was raised, with 'what'
// added as a note.
void prefix_pending_error(char const* what) {
  PyObject *type, *value, *traceback;
  // The fetch clears the pending exception and makes this function the owner of three references,
  // which the end of the function drops. Normalizing turns the value into a real exception
  // instance, which the text, the traceback and the note below need.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // With no exception pending, 'what' alone becomes a TypeError, so the caller's failure result
  // still comes with an exception.
  if (type == nullptr) {
    PyErr_SetString(PyExc_TypeError, what);
    return;
  }
  PyObject* reason = value != nullptr ? PyObject_Str(value) : nullptr;
  // A failing __str__ would leave its own exception pending during the calls below; the text is
  // then 'what' alone.
  if (reason == nullptr) PyErr_Clear();
  PyObject* text = reason != nullptr ? PyUnicode_FromFormat("%s: %U", what, reason) : PyUnicode_FromString(what);
  PyObject* again = text != nullptr ? PyObject_CallOneArg(type, text) : nullptr;
  // Calling the class may fail, or give an object of another class; the new exception is used only
  // when it is an instance of the same class, so handlers in the script still match.
  if (again != nullptr && PyObject_TypeCheck(again, reinterpret_cast<PyTypeObject*>(type))) {
    if (traceback != nullptr) PyException_SetTraceback(again, traceback);
    PyErr_SetObject(type, again);
  } else {
    // Drops the exception left by the failed text or constructor call before the original one goes
    // back.
    PyErr_Clear();
    if (value != nullptr) {
      PyObject* note = PyUnicode_FromString(what);
      PyObject* added = note != nullptr ? PyObject_CallMethod(value, "add_note", "O", note) : nullptr;
      // Exceptions without an add_note method raise AttributeError here; the note is optional, so
      // that is dropped and the original exception still goes out.
      if (added == nullptr) PyErr_Clear();
      Py_XDECREF(added);
      Py_XDECREF(note);
    }
    // PyErr_Restore takes over one reference to each of the three, and the common clean-up below
    // drops one more, so each needs an extra one.
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(traceback);
    PyErr_Restore(type, value, traceback);
  }
  Py_XDECREF(again);
  Py_XDECREF(text);
  Py_XDECREF(reason);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

// Words for the error message: 1 and 2 give "1 or 2", 3 and 3 give "3". Any other range is written
// as its lower bound alone, and the bound must lie between 0 and 3 to stay inside the table.
char const* dimensions_text(int min_dims, int max_dims) {
  static char const* const counts[] = {"0", "1", "2", "3"};
  if (min_dims == 1 && max_dims == 2) return "1 or 2";
  return counts[min_dims];
}

// obj (an array) as a new row-major, aligned array of the element type with
// min_dims to max_dims dimensions, NumPy casting only where it is safe; null
// with an exception (ValueError for the dimensions, TypeError for the element
// type) otherwise.
PyArrayObject* request_array(PyObject* obj, int typenum, int min_dims, int max_dims, char const* what) {
  // The caller must have checked that obj is an array, since the cast is unchecked. Testing the
  // dimensions before NumPy does gives a message that names the expected and the actual count.
  const int nd = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj));
  if (nd < min_dims || nd > max_dims) {
    PyErr_Format(PyExc_ValueError, "%s: an array of %s dimensions is expected, not %d", what,
                 dimensions_text(min_dims, max_dims), nd);
    return nullptr;
  }
  // PyArray_FromAny takes over the descriptor's reference, so it is not dropped here. Without a
  // force-cast flag an integer array becomes double but a complex one is refused for a double
  // target. An array that already fits comes back as the same object with one more reference, so
  // the callers must only read from it.
  PyObject* array = PyArray_FromAny(obj, PyArray_DescrFromType(typenum), min_dims, max_dims,
                                    NPY_ARRAY_DEFAULT | NPY_ARRAY_ENSUREARRAY, nullptr);
  if (array == nullptr) prefix_pending_error(what);
  return reinterpret_cast<PyArrayObject*>(array);
}

// "(3,)", "(2, 1)": the shape as Python writes it.
std::string shape_text(PyArrayObject* a) {
  const int nd = PyArray_NDIM(a);
  std::string text = "(";
  for (int d = 0; d < nd; ++d) {
    if (d > 0) text += ", ";
    text += std::to_string(PyArray_DIM(a, d));
  }
  return text + (nd == 1 ? ",)" : ")");
}

// True means refused, with a TypeError set, so callers return their failure value at once; false
// means that obj is an array and may be cast to PyArrayObject.
bool refuse_non_array(PyObject* obj, char const* what) {
  if (PyArray_Check(obj)) return false;
  PyErr_Format(PyExc_TypeError, "%s: a NumPy array is expected, not %.200s", what, Py_TYPE(obj)->tp_name);
  return true;
}

// Dimensions and byte strides of a 1-D or 2-D array seen as rows x columns:
// a 1-D array is one row.
struct RowView {
  // The view owns nothing: data points into the array, which the caller's Ref must keep alive as
  // long as the view is used.
  std::size_t rows, columns;
  char const* data;
  npy_intp row_stride, column_stride;
};

// Shape (3,) gives 1 row of 3 columns with row stride 0, as only row 0 exists; shape (3, 1) gives
// 3 rows of 1 column. The array must have one or two dimensions.
RowView row_view(PyArrayObject* a) {
  char const* data = static_cast<char const*>(PyArray_DATA(a));
  if (PyArray_NDIM(a) == 1) return {1, std::size_t(PyArray_DIM(a, 0)), data, 0, PyArray_STRIDE(a, 0)};
  return {std::size_t(PyArray_DIM(a, 0)), std::size_t(PyArray_DIM(a, 1)), data, PyArray_STRIDE(a, 0),
          PyArray_STRIDE(a, 1)};
}

// memcpy reads a double at any byte address without asking for alignment or breaking the aliasing
// rules, which a cast of the char pointer could do.
inline double read_double(char const* p) {
  double x;
  std::memcpy(&x, p, sizeof x);
  return x;
}
inline void write_double(char* p, double x) { std::memcpy(p, &x, sizeof x); }

// ---------------------------------------------------------------- the parallel copy
// One work item per part of the loop: the rows (or matrices) [begin, end).
// Everything else refers to the converting function's locals, which outlive
// the loop.  The workers read and write raw memory only.

struct numpy_to_MatrixNd_rows {
  // A reference, so the const call operator can still write the matrix. Its size must be set
  // before the loop starts, and each part writes only the rows of its own range.
  MatrixNd& m;
  char const* data;
  npy_intp row_stride, column_stride;
  void operator()(std::size_t /*part*/, std::size_t begin, std::size_t end) const {
    const std::size_t c = m.columns();
    for (std::size_t i = begin; i < end; ++i) {
      double* row = m[i];
      // The index is made signed before the multiplication, as strides are signed. In a packed
      // array of 3 columns the row stride is 24 bytes, so row 2 starts at byte 48.
      char const* source = data + npy_intp(i) * row_stride;
      // Neighbouring columns lie 8 bytes apart, so the whole row is one block; with any other
      // stride the elements are read one by one.
      if (column_stride == npy_intp(sizeof(double))) {
        std::memcpy(row, source, c * sizeof(double));
      } else {
        for (std::size_t j = 0; j < c; ++j) row[j] = read_double(source + npy_intp(j) * column_stride);
      }
    }
  }
};

// The mirror of numpy_to_MatrixNd_rows: the matrix is read and the array memory written, which
// must already have the matrix's rows and columns.
struct MatrixNd_to_numpy_rows {
  MatrixNd const& m;
  char* data;
  npy_intp row_stride, column_stride;
  void operator()(std::size_t /*part*/, std::size_t begin, std::size_t end) const {
    const std::size_t c = m.columns();
    for (std::size_t i = begin; i < end; ++i) {
      double const* row = m[i];
      char* target = data + npy_intp(i) * row_stride;
      if (column_stride == npy_intp(sizeof(double))) {
        std::memcpy(target, row, c * sizeof(double));
      } else {
        for (std::size_t j = 0; j < c; ++j) write_double(target + npy_intp(j) * column_stride, row[j]);
      }
    }
  }
};

// One work item is a whole matrix, copied by the row functor used directly, without a nested loop.
// For matrices of 4 x 3 the strides are 96, 24 and 8 bytes, so row 2 of matrix 1 starts at 96 + 48
// = 144. Each matrix must have the given rows and columns.
struct MatrixNd_sequence_to_numpy_slices {
  std::vector<MatrixNd> const& matrices;
  std::size_t rows, columns;
  char* data;
  npy_intp strides[3];
  void operator()(std::size_t /*part*/, std::size_t begin, std::size_t end) const {
    for (std::size_t i = begin; i < end; ++i) {
      MatrixNd_to_numpy_rows slice{matrices[i], data + npy_intp(i) * strides[0], strides[1], strides[2]};
      slice(0, 0, rows);
    }
  }
};

// The loop convention of the system over n rows (or matrices), the calling
// thread keeping the interpreter lock.
template <class Rows>
void parallel_row_copy(std::size_t n, Rows const& rows) {
  // The count behind this object belongs to the calling thread and is what release_interpreter
  // looks at before the wait, so it must be raised before the loop starts. The destructor lowers
  // it again also when the loop throws.
  KeepInterpreterLock keep;
  ZLV::parallel_for(n, rows);
}

// ---------------------------------------------------------------- helpers of the conversions

// Fills dst (n elements of 'size' bytes, row-major over shape) from an array
// whose element (i, j, k) sits at data + i s0 + j s1 + k s2.
void gather(PyArrayObject* a, char* dst, std::size_t size) {
  const int nd = PyArray_NDIM(a);
  // The array's axes are set against the right end and missing leading axes get length 1 and
  // stride 0, so one triple loop serves one to three dimensions. Shape (5,) of doubles becomes
  // lengths 1, 1, 5 with strides 0, 0, 8. More than three dimensions would index before the start
  // of these arrays.
  npy_intp dims[3] = {1, 1, 1}, strides[3] = {0, 0, 0};
  for (int d = 0; d < nd; ++d) {
    dims[3 - nd + d] = PyArray_DIM(a, d);
    strides[3 - nd + d] = PyArray_STRIDE(a, d);
  }
  char const* data = static_cast<char const*>(PyArray_DATA(a));
  // The destination moves on by one element each step, which packs it in row-major order whatever
  // the source strides. An axis of length 0 means no copy at all, so the pointers are then not
  // used.
  for (npy_intp i = 0; i < dims[0]; ++i)
    for (npy_intp j = 0; j < dims[1]; ++j)
      for (npy_intp k = 0; k < dims[2]; ++k, dst += size)
        std::memcpy(dst, data + i * strides[0] + j * strides[1] + k * strides[2], size);
}

// The inverse of gather: n elements of 'size' bytes in row-major order into a
// new array.
void scatter(PyArrayObject* a, char const* src, std::size_t size) {
  const int nd = PyArray_NDIM(a);
  // The axes are set to the right as in gather: a result of shape (n, 1) runs with lengths 1, n, 1
  // and so takes the n source values in order.
  npy_intp dims[3] = {1, 1, 1}, strides[3] = {0, 0, 0};
  for (int d = 0; d < nd; ++d) {
    dims[3 - nd + d] = PyArray_DIM(a, d);
    strides[3 - nd + d] = PyArray_STRIDE(a, d);
  }
  char* data = static_cast<char*>(PyArray_DATA(a));
  for (npy_intp i = 0; i < dims[0]; ++i)
    for (npy_intp j = 0; j < dims[1]; ++j)
      for (npy_intp k = 0; k < dims[2]; ++k, src += size)
        std::memcpy(data + i * strides[0] + j * strides[1] + k * strides[2], src, size);
}

// A new array of the shape and element type, or null with MemoryError set.
PyObject* new_array(int nd, npy_intp const* shape, int typenum) {
  // The elements of the new array are not initialized, so each caller must fill it before handing
  // it out. The cast is there because the NumPy macro takes the shape as a non-const pointer.
  return PyArray_SimpleNew(nd, const_cast<npy_intp*>(shape), typenum);
}

// The source must hold as many packed elements as the shape's product, and element_size must be
// the size of typenum, since the bytes are copied without conversion. The result shares no memory
// with the source.
PyObject* array_from(int nd, npy_intp const* shape, int typenum, void const* src, std::size_t element_size) {
  PyObject* result = new_array(nd, shape, typenum);
  if (result != nullptr) scatter(reinterpret_cast<PyArrayObject*>(result), static_cast<char const*>(src), element_size);
  return result;
}

// The element type asked of NumPy must have the same bytes as Mesh::value_type, because gather
// copies without converting. The number of dimensions must match exactly.
template <class Mesh>
bool array_to_mesh(PyObject* obj, Mesh& mesh, int typenum, int nd, char const* what) {
  // Taken before the work, so that set_error_from_current_exception can tell an error line the
  // core writes during this conversion from an older one.
  const std::uint64_t errors_before = ZLV::error_line_count();
  try {
    if (refuse_non_array(obj, what)) return false;
    Ref a(reinterpret_cast<PyObject*>(request_array(obj, typenum, nd, nd, what)));
    if (!a) return false;
    PyArrayObject* array = a.array();
    // The mesh is replaced only after the array was accepted, so a refused argument leaves the
    // caller's mesh as it was. Only the constructor with the right number of sizes is compiled for
    // each mesh type.
    if constexpr (std::is_same<Mesh, Mesh1d>::value || std::is_same<Mesh, ComplexMesh1d>::value) {
      mesh = Mesh(std::size_t(PyArray_DIM(array, 0)));
    } else if constexpr (std::is_same<Mesh, Mesh2d>::value || std::is_same<Mesh, ComplexMesh2d>::value) {
      mesh = Mesh(std::size_t(PyArray_DIM(array, 0)), std::size_t(PyArray_DIM(array, 1)));
    } else {
      mesh = Mesh(std::size_t(PyArray_DIM(array, 0)), std::size_t(PyArray_DIM(array, 1)),
                  std::size_t(PyArray_DIM(array, 2)));
    }
    gather(array, reinterpret_cast<char*>(mesh.data()), sizeof(typename Mesh::value_type));
    return true;
  } catch (...) {
    set_error_from_current_exception(errors_before);
    return false;
  }
}

// The caller passes the shape, as it may differ from the mesh's own dimensions: one-dimensional
// meshes go out as a column (n, 1).
template <class Mesh>
PyObject* mesh_to_array(Mesh const& mesh, int typenum, int nd, npy_intp const* shape) {
  const std::uint64_t errors_before = ZLV::error_line_count();
  try {
    return array_from(nd, shape, typenum, mesh.data(), sizeof(typename Mesh::value_type));
  } catch (...) {
    set_error_from_current_exception(errors_before);
    return nullptr;
  }
}

// A plain number gives a vector of one element. A 2-D array is flattened row by row, so for shape
// (2, 3) the element (1, 0) lands in v[3]; a row and a column of n values both give n elements.
template <class Vector>
bool array_to_vector(PyObject* obj, Vector& v, char const* what) {
  const std::uint64_t errors_before = ZLV::error_line_count();
  try {
    if (!PyArray_Check(obj)) {
      const double x = PyFloat_AsDouble(obj);
      // -1.0 is both a valid value and the error mark of PyFloat_AsDouble; only a pending
      // exception tells them apart.
      if (x == -1.0 && PyErr_Occurred()) {
        prefix_pending_error(what);
        return false;
      }
      v.resize(1);
      v[0] = x;
      return true;
    }
    Ref a(reinterpret_cast<PyObject*>(request_array(obj, NPY_DOUBLE, 1, 2, what)));
    if (!a) return false;
    const RowView view = row_view(a.array());
    v.resize(view.rows * view.columns);
    std::size_t n = 0;
    for (std::size_t i = 0; i < view.rows; ++i)
      for (std::size_t j = 0; j < view.columns; ++j)
        v[n++] = read_double(view.data + npy_intp(i) * view.row_stride + npy_intp(j) * view.column_stride);
    return true;
  } catch (...) {
    set_error_from_current_exception(errors_before);
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- arguments

bool numpy_to_MatrixNd(PyObject* obj, MatrixNd& m, char const* what) {
  const std::uint64_t errors_before = ZLV::error_line_count();
  try {
    // Anything but an array is tried as a number, integers included, and gives a 1 x 1 matrix.
    if (!PyArray_Check(obj)) {
      const double x = PyFloat_AsDouble(obj);
      if (x == -1.0 && PyErr_Occurred()) {
        prefix_pending_error(what);
        return false;
      }
      m.resize(1, 1);
      m[0][0] = x;
      return true;
    }
    Ref a(reinterpret_cast<PyObject*>(request_array(obj, NPY_DOUBLE, 1, 2, what)));
    if (!a) return false;
    const RowView view = row_view(a.array());
    // Sized here, before the loop, because the workers only write into existing rows. A 1-D array
    // of n values becomes 1 x n, not a column.
    m.resize(view.rows, view.columns);
    if (!m.empty())
      parallel_row_copy(view.rows, numpy_to_MatrixNd_rows{m, view.data, view.row_stride, view.column_stride});
    return true;
  } catch (...) {
    set_error_from_current_exception(errors_before);
    return false;
  }
}

bool numpy_to_force_rows(PyObject* obj, MatrixNd& F) {
  const std::uint64_t errors_before = ZLV::error_line_count();
  try {
    // Bounds of 0 and 0 set no limit on the dimensions, and obj may be any sequence NumPy can
    // convert, such as a list of triples. The shape is judged below instead of by request_array.
    Ref a(PyArray_FromAny(obj, PyArray_DescrFromType(NPY_DOUBLE), 0, 0, NPY_ARRAY_DEFAULT | NPY_ARRAY_ENSUREARRAY,
                          nullptr));
    if (!a) return false;
    // Must come before the tests of the shape: an empty list becomes shape (0,), which the
    // 3-column test would refuse.
    if (PyArray_SIZE(a.array()) == 0) {  // no rows, whatever the shape (the base's default returns none)
      F = MatrixNd();
      return true;
    }
    const int nd = PyArray_NDIM(a.array());
    if (nd != 1 && nd != 2) {
      PyErr_SetString(PyExc_TypeError, "NumPy array must be 2-dimensional.");
      return false;
    }
    const RowView view = row_view(a.array());
    // Three values in one dimension count as one row and pass; a column of shape (3, 1) has one
    // column and is refused.
    if (view.columns != 3) {
      PyErr_SetString(PyExc_TypeError, "The force matrix must be a 3-column Numpy array.");
      return false;
    }
    F.resize(view.rows, 3);
    if (!F.empty())
      parallel_row_copy(view.rows, numpy_to_MatrixNd_rows{F, view.data, view.row_stride, view.column_stride});
    return true;
  } catch (...) {
    set_error_from_current_exception(errors_before);
    return false;
  }
}

bool numpy_to_VectorNd(PyObject* obj, VectorNd& v, char const* what) { return array_to_vector(obj, v, what); }
bool numpy_to_VectorNd(PyObject* obj, std::vector<double>& v, char const* what) {
  return array_to_vector(obj, v, what);
}

// Reads n values down the first axis, from column 0 when there are two dimensions. Longer arrays
// pass and their rest is ignored: for n = 3 a shape (4, 2) gives the elements (0, 0), (1, 0) and
// (2, 0), while (1, 3) is refused. The caller's values are written only after all tests.
bool numpy_to_StaticVector(PyObject* obj, double* values, std::size_t n, char const* what) {
  if (refuse_non_array(obj, what)) return false;
  Ref a(reinterpret_cast<PyObject*>(request_array(obj, NPY_DOUBLE, 1, 2, what)));
  if (!a) return false;
  PyArrayObject* array = a.array();
  const npy_intp length = PyArray_DIM(array, 0);
  // The second part makes sure that column 0 exists: an array of shape (3, 0) is long enough but
  // has no element to read.
  if (length < npy_intp(n) || (PyArray_NDIM(array) == 2 && PyArray_DIM(array, 1) < 1)) {
    PyErr_Format(PyExc_ValueError, "%s: %zu values along the first axis are expected, the array has shape %s", what,
                 n, shape_text(array).c_str());
    return false;
  }
  char const* data = static_cast<char const*>(PyArray_DATA(array));
  const npy_intp stride = PyArray_STRIDE(array, 0);
  for (std::size_t k = 0; k < n; ++k) values[k] = read_double(data + npy_intp(k) * stride);
  return true;
}

// Only one dimension is accepted, so the column (n, 1) that Mesh_to_numpy returns for a Mesh1d
// must be flattened before it converts back.
bool numpy_to_Mesh(PyObject* obj, Mesh1d& mesh, char const* what) { return array_to_mesh(obj, mesh, NPY_DOUBLE, 1, what); }
bool numpy_to_Mesh(PyObject* obj, Mesh2d& mesh, char const* what) { return array_to_mesh(obj, mesh, NPY_DOUBLE, 2, what); }
bool numpy_to_Mesh(PyObject* obj, Mesh3d& mesh, char const* what) { return array_to_mesh(obj, mesh, NPY_DOUBLE, 3, what); }
// Real arrays are accepted too, as NumPy casts double to complex safely; the imaginary parts are
// then zero.
bool numpy_to_ComplexMesh(PyObject* obj, ComplexMesh1d& mesh, char const* what) {
  return array_to_mesh(obj, mesh, NPY_CDOUBLE, 1, what);
}
bool numpy_to_ComplexMesh(PyObject* obj, ComplexMesh2d& mesh, char const* what) {
  return array_to_mesh(obj, mesh, NPY_CDOUBLE, 2, what);
}
bool numpy_to_ComplexMesh(PyObject* obj, ComplexMesh3d& mesh, char const* what) {
  return array_to_mesh(obj, mesh, NPY_CDOUBLE, 3, what);
}

// Takes exactly one dimension, so a column (n, 1) is refused. An empty array gives an empty
// vector, for which gather copies nothing.
bool numpy_to_complex_vector(PyObject* obj, std::vector<std::complex<double>>& v, char const* what) {
  const std::uint64_t errors_before = ZLV::error_line_count();
  try {
    if (refuse_non_array(obj, what)) return false;
    Ref a(reinterpret_cast<PyObject*>(request_array(obj, NPY_CDOUBLE, 1, 1, what)));
    if (!a) return false;
    v.resize(std::size_t(PyArray_DIM(a.array(), 0)));
    gather(a.array(), reinterpret_cast<char*>(v.data()), sizeof(std::complex<double>));
    return true;
  } catch (...) {
    set_error_from_current_exception(errors_before);
    return false;
  }
}

// ---------------------------------------------------------------- dispatch tests

bool is_array(PyObject* obj) { return PyArray_Check(obj); }

// Looks at the Python class alone, not at dimensions or element type, which numpy_to_MatrixNd
// checks. A Python int gives false here although the conversion itself would take it.
bool is_MatrixNd_argument(PyObject* obj) { return PyArray_Check(obj) || PyFloat_Check(obj); }

// Stricter than numpy_to_StaticVector, so that overloads for different n can be told apart: the
// first axis must have exactly n values and a second axis length 1. No exception is set when the
// answer is false.
bool is_StaticVector_argument(PyObject* obj, std::size_t n) {
  if (!PyArray_Check(obj)) return false;
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(obj);
  if (!PyArray_CanCastSafely(PyArray_TYPE(a), NPY_DOUBLE)) return false;
  const int nd = PyArray_NDIM(a);
  return (nd == 1 || (nd == 2 && PyArray_DIM(a, 1) == 1)) && PyArray_DIM(a, 0) == npy_intp(n);
}

// Relies on the order of NumPy's type numbers, in which float, double and long double are
// neighbours; integer arrays give false. Whether the cast to double is safe is left to the
// conversion.
bool is_Mesh3d_argument(PyObject* obj) {
  if (!PyArray_Check(obj)) return false;
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(obj);
  const int type = PyArray_TYPE(a);
  return PyArray_NDIM(a) == 3 && type >= NPY_FLOAT && type <= NPY_LONGDOUBLE;
}

// The range runs from the real to the complex floating types, so a real 3-D array passes both this
// test and is_Mesh3d_argument; a dispatcher that wants the real overload for it must ask that one
// first.
bool is_ComplexMesh3d_argument(PyObject* obj) {
  if (!PyArray_Check(obj)) return false;
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(obj);
  const int type = PyArray_TYPE(a);
  return PyArray_NDIM(a) == 3 && type >= NPY_FLOAT && type <= NPY_CLONGDOUBLE;
}

// Goes by safe casting instead of a type range, so integer and real 2-D arrays pass as well.
bool is_ComplexMesh2d_argument(PyObject* obj) {
  if (!PyArray_Check(obj)) return false;
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(obj);
  return PyArray_NDIM(a) == 2 && PyArray_CanCastSafely(PyArray_TYPE(a), NPY_CDOUBLE);
}

// ---------------------------------------------------------------- results

PyObject* MatrixNd_to_numpy(MatrixNd const& m) {
  const std::uint64_t errors_before = ZLV::error_line_count();
  const npy_intp shape[2] = {npy_intp(m.rows()), npy_intp(m.columns())};
  // The Ref frees the partly filled array if the copy throws; release at the end gives the one
  // reference to the caller.
  Ref result(new_array(2, shape, NPY_DOUBLE));
  if (!result) return nullptr;
  try {
    PyArrayObject* a = result.array();
    if (!m.empty())
      parallel_row_copy(m.rows(), MatrixNd_to_numpy_rows{m, static_cast<char*>(PyArray_DATA(a)), PyArray_STRIDE(a, 0),
                                                         PyArray_STRIDE(a, 1)});
  } catch (...) {
    set_error_from_current_exception(errors_before);
    return nullptr;
  }
  return result.release();
}

// The number of matrices decides the dimensions of the result: none gives an empty (0, 0) array,
// one gives its own 2-D array, and five of 100 x 3 give shape (5, 100, 3).
PyObject* MatrixNd_sequence_to_numpy(std::vector<MatrixNd> const& matrices) {
  if (matrices.size() == 1) return MatrixNd_to_numpy(matrices.front());
  if (matrices.empty()) {
    const npy_intp shape[2] = {0, 0};
    return new_array(2, shape, NPY_DOUBLE);
  }
  // The first matrix sets the shape for all. The others are compared before anything is allocated,
  // as the copy uses these sizes for each matrix and would read past the end of a smaller one.
  const std::size_t rows = matrices.front().rows(), columns = matrices.front().columns();
  for (std::size_t i = 1; i < matrices.size(); ++i) {
    if (matrices[i].rows() != rows || matrices[i].columns() != columns) {
      PyErr_Format(PyExc_RuntimeError,
                   "the matrices of a sequence must have one shape: matrix %zu is %zu x %zu, matrix 0 is %zu x %zu", i,
                   matrices[i].rows(), matrices[i].columns(), rows, columns);
      return nullptr;
    }
  }
  const std::uint64_t errors_before = ZLV::error_line_count();
  const npy_intp shape[3] = {npy_intp(matrices.size()), npy_intp(rows), npy_intp(columns)};
  Ref result(new_array(3, shape, NPY_DOUBLE));
  if (!result) return nullptr;
  try {
    PyArrayObject* a = result.array();
    // With no rows or no columns there is nothing to copy, and the array keeps its shape with zero
    // elements.
    if (rows > 0 && columns > 0)
      parallel_row_copy(matrices.size(),
                        MatrixNd_sequence_to_numpy_slices{matrices,
                                                          rows,
                                                          columns,
                                                          static_cast<char*>(PyArray_DATA(a)),
                                                          {PyArray_STRIDE(a, 0), PyArray_STRIDE(a, 1),
                                                           PyArray_STRIDE(a, 2)}});
  } catch (...) {
    set_error_from_current_exception(errors_before);
    return nullptr;
  }
  return result.release();
}

// Returns a column of shape (n, 1); the flat variant below returns (n,) from the same values.
PyObject* StaticVector_to_numpy(double const* values, std::size_t n) {
  const npy_intp shape[2] = {npy_intp(n), 1};
  return array_from(2, shape, NPY_DOUBLE, values, sizeof(double));
}

PyObject* StaticVector_to_numpy_flat(double const* values, std::size_t n) {
  const npy_intp shape[1] = {npy_intp(n)};
  return array_from(1, shape, NPY_DOUBLE, values, sizeof(double));
}

PyObject* complex_vector_to_numpy(std::complex<double> const* values, std::size_t n) {
  const npy_intp shape[2] = {npy_intp(n), 1};
  return array_from(2, shape, NPY_CDOUBLE, values, sizeof(std::complex<double>));
}

PyObject* complex_vector_to_numpy_flat(std::complex<double> const* values, std::size_t n) {
  const npy_intp shape[1] = {npy_intp(n)};
  return array_from(1, shape, NPY_CDOUBLE, values, sizeof(std::complex<double>));
}

PyObject* LorentzMatrix_to_numpy(LorentzMatrix const& L) {
  // The elements are gathered row by row into a packed buffer, (1, 2) going to values[6]. The
  // buffer may end with this function because array_from copies it.
  double values[16];
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) values[4 * i + j] = L[i][j];
  const npy_intp shape[2] = {4, 4};
  return array_from(2, shape, NPY_DOUBLE, values, sizeof(double));
}

// A one-dimensional mesh goes out as a column (n, 1), while the 2-D and 3-D overloads keep the
// mesh's own sizes.
PyObject* Mesh_to_numpy(Mesh1d const& mesh) {
  const npy_intp shape[2] = {npy_intp(mesh.size1()), 1};
  return mesh_to_array(mesh, NPY_DOUBLE, 2, shape);
}
PyObject* Mesh_to_numpy(Mesh2d const& mesh) {
  const npy_intp shape[2] = {npy_intp(mesh.size1()), npy_intp(mesh.size2())};
  return mesh_to_array(mesh, NPY_DOUBLE, 2, shape);
}
PyObject* Mesh_to_numpy(Mesh3d const& mesh) {
  const npy_intp shape[3] = {npy_intp(mesh.size1()), npy_intp(mesh.size2()), npy_intp(mesh.size3())};
  return mesh_to_array(mesh, NPY_DOUBLE, 3, shape);
}
PyObject* ComplexMesh_to_numpy(ComplexMesh1d const& mesh) {
  const npy_intp shape[2] = {npy_intp(mesh.size1()), 1};
  return mesh_to_array(mesh, NPY_CDOUBLE, 2, shape);
}
PyObject* ComplexMesh_to_numpy(ComplexMesh2d const& mesh) {
  const npy_intp shape[2] = {npy_intp(mesh.size1()), npy_intp(mesh.size2())};
  return mesh_to_array(mesh, NPY_CDOUBLE, 2, shape);
}
PyObject* ComplexMesh_to_numpy(ComplexMesh3d const& mesh) {
  const npy_intp shape[3] = {npy_intp(mesh.size1()), npy_intp(mesh.size2()), npy_intp(mesh.size3())};
  return mesh_to_array(mesh, NPY_CDOUBLE, 3, shape);
}

PyObject* pair_to_numpy(StaticVector<3> const& first, StaticVector<3> const& second) {
  PyObject* a = StaticVector_to_numpy_flat(first.data(), 3);
  // Stops here so that the second array is not made while an exception is pending. A failure of
  // the second one is left to list_of_two, which then also frees the first.
  if (a == nullptr) return nullptr;
  return list_of_two(a, StaticVector_to_numpy_flat(second.data(), 3));
}

PyObject* pair_to_numpy(StaticVector<3, fftwComplex<double>> const& first,
                        StaticVector<3, fftwComplex<double>> const& second) {
  PyObject* a = complex_vector_to_numpy_flat(first.data(), 3);
  if (a == nullptr) return nullptr;
  return list_of_two(a, complex_vector_to_numpy_flat(second.data(), 3));
}

PyObject* pair_to_numpy(MatrixNd const& first, MatrixNd const& second) {
  PyObject* a = MatrixNd_to_numpy(first);
  if (a == nullptr) return nullptr;
  return list_of_two(a, MatrixNd_to_numpy(second));
}

// Takes over both references, also when it fails, so callers must not drop them afterwards. A null
// argument gives null and counts on the exception its maker has set.
PyObject* list_of_two(PyObject* first, PyObject* second) {
  Ref a(first), b(second);
  if (!a || !b) return nullptr;
  PyObject* list = PyList_New(2);
  if (list == nullptr) return nullptr;
  // PyList_SET_ITEM takes over the reference, hence release; without it the Ref would drop an
  // object the list still holds. It also drops no earlier entry, which is right only for a new
  // list.
  PyList_SET_ITEM(list, 0, a.release());
  PyList_SET_ITEM(list, 1, b.release());
  return list;
}

}  // namespace zelvo_python
