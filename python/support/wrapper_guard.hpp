#ifndef ZELVO_PYTHON_WRAPPER_GUARD_HPP
#define ZELVO_PYTHON_WRAPPER_GUARD_HPP

// Every function of the module runs inside a guard that turns a C++
// exception escaping its wrapper into a Python exception (std::bad_alloc
// becomes MemoryError).  The core call of a wrapper has its own catch
// (ZELVO_CORE_CALL in common.i); an argument conversion or the allocation of
// a result outside it can fail for lack of memory too, and an exception
// crossing the interpreter's frames would end the process.
//
// The guard changes the method tables in place: each entry calls a
// trampoline of its own, which calls the wrapper inside a try block.  The
// function objects made from the tables read their entry at every call, so
// those the module made already are guarded too, and they stay what they
// were (the module as their self, their names and texts).

#include <Python.h>

namespace zelvo_python {

// Guards every entry of 'methods' and the entry of the same name in
// 'proxy_methods' (the copy of the table with the proxies' docstrings); false
// with a Python error set when the table holds more functions than there are
// trampolines.
bool guard_wrappers(PyMethodDef* methods, PyMethodDef* proxy_methods);

}  // namespace zelvo_python

#endif
