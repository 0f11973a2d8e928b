// The one translation unit that defines NumPy's array-interface table; every
// other unit includes numpy with NO_IMPORT_ARRAY.
#define PY_ARRAY_UNIQUE_SYMBOL ZELVO_ARRAY_API
#include "support/module_support.hpp"

#include <numpy/arrayobject.h>

namespace zelvo_python {

bool import_numpy() {
  if (_import_array() >= 0) return true;
  // Make the failure an ImportError of the module, with NumPy's own error as
  // its cause, so that a script can catch it like any failed import.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  PyObject* error = PyObject_CallFunction(PyExc_ImportError, "s",
                                          "Zelvo cannot import NumPy's array interface (NumPy 1.25 or later is needed)");
  if (error != nullptr) {
    if (value != nullptr) PyException_SetCause(error, value);  // steals value
    else Py_XDECREF(value);
    PyErr_SetObject(PyExc_ImportError, error);
    Py_DECREF(error);
  } else {
    Py_XDECREF(value);
  }
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return false;
}

}  // namespace zelvo_python
