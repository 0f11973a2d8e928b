// The Python module of Zelvo.  One interface file per family of the core; the
// conventions shared by every family (exceptions, typemaps) come first.
%module(directors="1") Zelvo

%include "support/common.i"
%include "support/module_init.i"
%include "support/numpy_typemaps.i"
%include "lorentz.i"
%include "runtime.i"
%include "frame.i"
%include "parallel_ode_solver.i"
%include "support/borrowed_proxies.i"
%include "particles.i"
%include "statistics.i"
%include "twiss.i"
%include "generator.i"
%include "bunch6d.i"
%include "bunch6dt.i"
%include "beams.i"
%include "sampling.i"
%include "transport_table.i"
%include "support/element_proxies.i"
%include "element.i"
