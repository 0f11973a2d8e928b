#ifndef ZELVO_PYTHON_DIRECTOR_RESULTS_HPP
#define ZELVO_PYTHON_DIRECTOR_RESULTS_HPP

// Conversions of the results that methods written in Python give the core.

#include <Python.h>

namespace zelvo_python {

// The first three numbers of one item of a field (E or B): the item must
// convert to a one-dimensional float64 array of at least three values (a
// list, a tuple, an array; later values are ignored).  False with a
// TypeError set otherwise (or with the error of another kind that the
// conversion raised, such as KeyboardInterrupt).  Call with the interpreter
// lock held.
bool field_vector(PyObject* item, double values[3]);

}  // namespace zelvo_python

#endif
