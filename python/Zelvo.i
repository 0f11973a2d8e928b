// The Python module of Zelvo.  One interface file per family of the core; the
// conventions shared by every family (exceptions, typemaps) come first.
%module(directors="1") Zelvo

%include "common.i"
%include "module_init.i"
%include "numpy_typemaps.i"
%include "lorentz.i"
%include "runtime.i"
%include "frame.i"
%include "parallel_ode_solver.i"
%include "particles.i"
%include "statistics.i"
