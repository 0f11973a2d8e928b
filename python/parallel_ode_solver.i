// Integration settings of the field elements: the ODE algorithm by name and
// the tolerances of its drivers.  A shared class: field elements derive from
// it, and their proxies reach these accessors.

%{
#include "numerics/parallel_ode_solver.hpp"
%}

ZELVO_SHARED_CLASS(Parallel_ODE_Solver)

%feature("docstring") Parallel_ODE_Solver "
The integration settings of a field element: the ODE algorithm, by name,
and the absolute and relative tolerances of its drivers (one per worker
thread).  Every field element has them (a Drift, a Quadrupole field map,
...); they act at the next tracking run.";
class Parallel_ODE_Solver {
 public:
  // "rk2", absolute tolerance 0.001, relative tolerance 0.
  %feature("docstring") Parallel_ODE_Solver "Parallel_ODE_Solver(): the algorithm 'rk2', absolute tolerance 0.001, relative tolerance 0.";
  Parallel_ODE_Solver();
  ~Parallel_ODE_Solver();

  // Stored unchanged; they act at the next tracking run.
  %feature("docstring") set_odeint_epsabs "Sets the absolute error tolerance epsabs [units of the integrated state: mm, MeV/c] of the adaptive algorithms.";
  void set_odeint_epsabs(double epsabs);
  %feature("docstring") set_odeint_epsrel "Sets the relative error tolerance epsrel [1] of the adaptive algorithms.";
  void set_odeint_epsrel(double epsrel);
  %feature("docstring") get_odeint_epsabs "Returns the absolute error tolerance [units of the integrated state: mm, MeV/c].";
  double get_odeint_epsabs();
  %feature("docstring") get_odeint_epsrel "Returns the relative error tolerance [1].";
  double get_odeint_epsrel();

  // One of "analytic", "leapfrog", "rk2", "rk4", "rkf45", "rkck", "rk8pd",
  // "msadams", "yoshida4"; another name raises ValueError.
  %feature("docstring") get_odeint_algorithm "Returns the name of the integration algorithm.";
  char const * get_odeint_algorithm() const;
  %feature("docstring") set_odeint_algorithm "Selects the integration algorithm by name: 'analytic', 'leapfrog', 'rk2', 'rk4', 'rkf45', 'rkck', 'rk8pd', 'msadams' or 'yoshida4'; True on success; another name raises ValueError and keeps the algorithm.";
  bool set_odeint_algorithm(char const * name);
};
