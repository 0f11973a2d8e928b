// The one translation unit that defines NumPy's array-interface table; every
// other unit includes numpy with NO_IMPORT_ARRAY.
#define PY_ARRAY_UNIQUE_SYMBOL ZELVO_ARRAY_API
#include "support/module_support.hpp"

#include <numpy/arrayobject.h>

namespace zelvo_python {

bool import_numpy() {
  if (_import_array() >= 0) return true;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  // Ctrl-C, no memory, an exit, which met the import of NumPy but say
  // nothing about it, reach the script as they are.
  if (type == nullptr || !PyErr_GivenExceptionMatches(type, PyExc_Exception) ||
      PyErr_GivenExceptionMatches(type, PyExc_MemoryError)) {
    PyErr_Restore(type, value, traceback);
    return false;
  }
  // Any other failure is an ImportError of the module that names NumPy's
  // own error, also kept as its cause, so that a script can catch it like
  // any failed import.
  PyObject* error = PyUnicode_FromFormat(
      "Zelvo cannot import NumPy's array interface (NumPy 1.25 or later is needed): %s: %S",
      reinterpret_cast<PyTypeObject*>(type)->tp_name, value != nullptr ? value : Py_None);
  PyObject* exception = error != nullptr ? PyObject_CallOneArg(PyExc_ImportError, error) : nullptr;
  Py_XDECREF(error);
  if (exception == nullptr) {  // no memory even for the message: the original error
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return false;
  }
  if (value != nullptr) PyException_SetCause(exception, value);  // steals value
  PyErr_SetObject(PyExc_ImportError, exception);
  Py_DECREF(exception);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return false;
}

}  // namespace zelvo_python
