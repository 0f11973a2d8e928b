#ifndef ZELVO_NUMERICS_PARALLEL_ODE_SOLVER_HPP
#define ZELVO_NUMERICS_PARALLEL_ODE_SOLVER_HPP

// Integration settings of everything that integrates particle equations of
// motion with GSL's ODE drivers, and one driver per ODE system.
//
// A user builds one gsl_odeiv2_system per thread part (ZLV::number_of_threads
// of them, each with a parameter record of its own) and calls
// init_gsl_drivers on the calling thread; inside ZLV::parallel_for, part k
// integrates only with gsl_drivers[k]:
//
//   std::vector<gsl_odeiv2_system> systems(ZLV::number_of_threads, {f, nullptr, 10, nullptr});
//   for (size_t k = 0; k < systems.size(); ++k) systems[k].params = &records[k];
//   solver.init_gsl_drivers(systems);
//   ZLV::parallel_for(n, [&](size_t part, size_t begin, size_t end) {
//     gsl_odeiv2_driver* d = solver.gsl_drivers[part];
//     for (size_t i = begin; i < end; ++i) {
//       gsl_odeiv2_driver_reset_hstart(d, h);
//       ... gsl_odeiv2_driver_apply(d, &s, s + h, y) step by step ...
//     }
//   });
//   solver.free_gsl_drivers();
//
// A driver keeps the address of its system: the systems vector must stay in
// place, unchanged in size, until the drivers are freed.  Every solver frees
// only the drivers it allocated itself.
//
// Algorithms, selected by name:
//   "analytic", "leapfrog"  no driver: the users integrate with their own steppers
//   "rk2"       my_odeiv2_step_rk2 (numerics/odeiv2_steps.hpp)
//   "rk4", "rkf45", "rkck", "rk8pd", "msadams"   GSL's step types of those names
//   "yoshida4"  gsl_odeiv2_step_yoshida4 (numerics/odeiv2_steps.hpp)
// Drivers start with a step of 1 (in the unit of the independent variable)
// and GSL's standard error control on the state with the absolute and
// relative tolerances.

#include <cstdint>
#include <vector>

#include <gsl/gsl_odeiv2.h>

class Parallel_ODE_Solver {
 public:
  // Algorithm codes, in the order in which names are compared.
  enum Algorithm : std::int32_t {
    ANALYTIC = 0,
    LEAPFROG = 1,
    RK2 = 2,
    RK4 = 3,
    RKF45 = 4,
    RKCK = 5,
    RK8PD = 6,
    MSADAMS = 7,
    YOSHIDA4 = 8
  };

  std::int32_t algorithm = RK2;              // a code above; drivers exist for codes above LEAPFROG
  std::vector<gsl_odeiv2_driver*> gsl_drivers;  // owned; entry i integrates system i of the last init
  double odeint_epsabs = 1e-3;               // absolute tolerance of every driver, in units of the state
  double odeint_epsrel = 0.0;                // relative tolerance of every driver

  Parallel_ODE_Solver() = default;
  // Copies the algorithm and the tolerances; the copy owns no drivers.
  Parallel_ODE_Solver(const Parallel_ODE_Solver& other);
  // Copies the algorithm and the tolerances, like the setters: the drivers
  // this solver holds are kept and the settings act at its next init.
  Parallel_ODE_Solver& operator=(const Parallel_ODE_Solver& other);
  ~Parallel_ODE_Solver();

  // Selects the algorithm by its exact, case-sensitive name and returns true.
  // An unknown name prints "unknown ODE integration algorithm '<name>'" on
  // ZLV::error(), keeps the algorithm and throws ZLV::ValueError.  Existing
  // drivers are not touched.
  bool set_odeint_algorithm(const char* name);
  const char* get_odeint_algorithm() const;

  // Plain stores and loads, without checks; they act at the next init.
  void set_odeint_epsabs(double epsabs) { odeint_epsabs = epsabs; }
  void set_odeint_epsrel(double epsrel) { odeint_epsrel = epsrel; }
  double get_odeint_epsabs() const { return odeint_epsabs; }
  double get_odeint_epsrel() const { return odeint_epsrel; }

  // Frees the drivers held, then, unless the algorithm is "analytic" or
  // "leapfrog", allocates one driver per system.  Tolerances that bound no
  // step (a NaN, or both 0) print "the ODE tolerances odeint_epsabs = ... and
  // odeint_epsrel = ... bound no step: they must be numbers, not both 0" on
  // ZLV::error() and throw ZLV::INPUT_ERROR before any driver exists.  A driver that GSL cannot
  // allocate (a negative tolerance, no memory) prints "cannot allocate gsl
  // ODE integrator" on ZLV::error(), frees the drivers of this call and throws
  // ZLV::INTEGRATION_ERROR, leaving no drivers.
  void init_gsl_drivers(const std::vector<gsl_odeiv2_system>& systems);
  // Stores the two tolerances, then as above.
  void init_gsl_drivers(const std::vector<gsl_odeiv2_system>& systems, double epsabs, double epsrel);
  // Frees every driver, first to last, and empties the list (its storage is
  // kept for the next init).
  void free_gsl_drivers();
};

#endif
