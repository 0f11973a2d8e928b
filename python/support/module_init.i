// The module's execution step: NumPy's array interface, the parallel-loop
// hooks, the two module constants and the start of the core.

%{
#include "runtime/settings.hpp"
#include "runtime/startup.hpp"
#include "space_charge/default_engine.hpp"
%}

%init %{
  // The module functions themselves carry no documentation: the docstrings
  // (autodoc signature and the text written beside each declaration) belong
  // to the proxy methods, which SWIG_PyInstanceMethod_New binds from the
  // second method table.  A function object reads its table entry's text when
  // asked, so clearing it here also clears the functions made already.
  for (PyMethodDef* zelvo_entry = SwigMethods; zelvo_entry->ml_name != NULL; ++zelvo_entry) zelvo_entry->ml_doc = NULL;
  if (!zelvo_python::import_numpy()) return -1;
  zelvo_python::install_thread_hooks();
  {
    PyObject* zelvo_version = PyUnicode_DecodeUTF8(ZLV::version.data(), (Py_ssize_t)ZLV::version.size(), "surrogateescape");
    if (zelvo_version == NULL) return -1;
    int zelvo_failed = PyDict_SetItemString(md, "ZELVO_VERSION", zelvo_version);
    Py_DECREF(zelvo_version);
    if (zelvo_failed != 0) return -1;
    PyObject* zelvo_disown = PyLong_FromLong(0);
    if (zelvo_disown == NULL) return -1;
    zelvo_failed = PyDict_SetItemString(md, "SHARED_PTR_DISOWN", zelvo_disown);
    Py_DECREF(zelvo_disown);
    if (zelvo_failed != 0) return -1;
  }
  ZLV::register_default_SC_engine();
  init_zelvo("python");
%}

%pythoncode %{
ZELVO_VERSION = _Zelvo.ZELVO_VERSION
SHARED_PTR_DISOWN = _Zelvo.SHARED_PTR_DISOWN
%}
