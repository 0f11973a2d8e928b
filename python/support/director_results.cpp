#define PY_ARRAY_UNIQUE_SYMBOL ZELVO_ARRAY_API
#define NO_IMPORT_ARRAY
#include "support/director_results.hpp"

#include <numpy/arrayobject.h>

namespace zelvo_python {

bool field_vector(PyObject* item, double values[3]) {
  PyObject* array = PyArray_FROMANY(item, NPY_DOUBLE, 1, 1, NPY_ARRAY_CARRAY_RO);
  if (array == NULL) {
    // An item that does not convert; an error of another kind raised meanwhile
    // (Ctrl-C handled during the conversion, no memory) stays as it is.
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError,
                      "get_field must return (E, B), each a one-dimensional array of at least three numbers");
    }
    return false;
  }
  const npy_intp n = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array));
  if (n < 3) {
    Py_DECREF(array);
    PyErr_Format(PyExc_TypeError,
                 "get_field must return (E, B), each a one-dimensional array of at least three numbers, not %zd",
                 static_cast<Py_ssize_t>(n));
    return false;
  }
  double const* data = static_cast<double const*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
  for (int k = 0; k < 3; ++k) values[k] = data[k];
  Py_DECREF(array);
  return true;
}

}  // namespace zelvo_python
