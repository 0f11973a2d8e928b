// Integration settings of the field elements: the ODE algorithm by name and
// the tolerances of its drivers.  A shared class: field elements derive from
// it, and their proxies reach these accessors.

%{
#include "numerics/parallel_ode_solver.hpp"
%}

ZELVO_SHARED_CLASS(Parallel_ODE_Solver)

class Parallel_ODE_Solver {
 public:
  // "rk2", absolute tolerance 0.001, relative tolerance 0.
  Parallel_ODE_Solver();
  ~Parallel_ODE_Solver();

  // Stored unchanged; they act at the next tracking run.
  void set_odeint_epsabs(double epsabs);
  void set_odeint_epsrel(double epsrel);
  double get_odeint_epsabs();
  double get_odeint_epsrel();

  // One of "analytic", "leapfrog", "rk2", "rk4", "rkf45", "rkck", "rk8pd",
  // "msadams", "yoshida4"; another name prints an error line and returns False.
  char const * get_odeint_algorithm() const;
  bool set_odeint_algorithm(char const * name);
};
