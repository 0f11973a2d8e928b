// Conventions shared by every wrapper of the module.

%begin %{
// The core's parallel loops may call back into Python from worker threads;
// the wrapper must then take the interpreter lock (PyGILState) itself.
#define SWIG_PYTHON_THREADS
%}

%{
#include <cstdint>
#include <string>
#include "module_support.hpp"
%}

// Wrappers keep the interpreter lock; the parallel loop releases it only
// while the caller waits for its workers (see install_thread_hooks).
%nothreadallow;

%include <std_string.i>
%include <stdint.i>

// Every exception of the core becomes a Python exception carrying the core's
// reason; none may reach the interpreter.
%exception {
  const std::uint64_t zelvo_errors_before = ZLV::error_line_count();
  (void)zelvo_errors_before;
  try {
    $action
  } catch (...) {
    zelvo_python::set_error_from_current_exception(zelvo_errors_before);
    SWIG_fail;
  }
}

%init %{
  if (!zelvo_python::import_numpy()) return -1;
  zelvo_python::install_thread_hooks();
  {
    PyObject* zelvo_version = PyUnicode_DecodeUTF8(ZLV::version.data(), (Py_ssize_t)ZLV::version.size(), "surrogateescape");
    if (zelvo_version == NULL) return -1;
    int zelvo_failed = PyDict_SetItemString(md, "ZELVO_VERSION", zelvo_version);
    Py_DECREF(zelvo_version);
    if (zelvo_failed != 0) return -1;
    if (PyDict_SetItemString(md, "SHARED_PTR_DISOWN", PyLong_FromLong(0)) != 0) return -1;
  }
  init_zelvo("python");
%}

%pythoncode %{
ZELVO_VERSION = _Zelvo.ZELVO_VERSION
SHARED_PTR_DISOWN = _Zelvo.SHARED_PTR_DISOWN
%}
