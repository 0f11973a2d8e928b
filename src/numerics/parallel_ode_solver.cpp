/*
 * Turns an algorithm name and two tolerances into a list of GSL drivers, one per ODE system. The
 * settings are stored at once but act when init_gsl_drivers runs: it frees the old list, checks
 * the tolerances, maps the code to a GSL step type and allocates. free_gsl_drivers is the common
 * release path of a new init, a failed one and the destructor. Copying transfers the settings
 * alone, so two solvers do not end up freeing the same driver.
 */
#include "numerics/parallel_ode_solver.hpp"

#include <cmath>
#include <cstring>
#include <sstream>

#include "numerics/odeiv2_steps.hpp"
#include <string>

#include "runtime/failure.hpp"

namespace {

// The index is the algorithm code, so the order must follow the enum: "rkf45" sits at 4, the value
// of RKF45.
constexpr const char* kAlgorithmNames[] = {"analytic", "leapfrog", "rk2",     "rk4",     "rkf45",
                                           "rkck",     "rk8pd",    "msadams", "yoshida4"};
// Bounds both the name search and the clamp; a new algorithm at the end has to move it along with
// the table.
constexpr std::int32_t kLastCode = Parallel_ODE_Solver::YOSHIDA4;

// A code beyond the table reads as the last algorithm, a negative one as the
// first (neither can be set through set_odeint_algorithm).
std::int32_t clamped(std::int32_t code) { return code < 0 ? 0 : (code > kLastCode ? kLastCode : code); }

// Codes 0 and 1 would also reach the default branch, so init_gsl_drivers returns for them before
// calling this.
const gsl_odeiv2_step_type* step_type(std::int32_t code) {
  switch (clamped(code)) {
    case Parallel_ODE_Solver::RK2: return my_odeiv2_step_rk2;
    case Parallel_ODE_Solver::RK4: return gsl_odeiv2_step_rk4;
    case Parallel_ODE_Solver::RKF45: return gsl_odeiv2_step_rkf45;
    case Parallel_ODE_Solver::RKCK: return gsl_odeiv2_step_rkck;
    case Parallel_ODE_Solver::RK8PD: return gsl_odeiv2_step_rk8pd;
    case Parallel_ODE_Solver::MSADAMS: return gsl_odeiv2_step_msadams;
    default: return gsl_odeiv2_step_yoshida4;
  }
}

}  // namespace

Parallel_ODE_Solver::Parallel_ODE_Solver(const Parallel_ODE_Solver& other)
    : algorithm(other.algorithm), odeint_epsabs(other.odeint_epsabs), odeint_epsrel(other.odeint_epsrel) {}

// gsl_drivers is left out on purpose: taking over the pointers would lose the ones held here and
// let two destructors free the same drivers.
Parallel_ODE_Solver& Parallel_ODE_Solver::operator=(const Parallel_ODE_Solver& other) {
  algorithm = other.algorithm;
  odeint_epsabs = other.odeint_epsabs;
  odeint_epsrel = other.odeint_epsrel;
  return *this;
}

Parallel_ODE_Solver::~Parallel_ODE_Solver() { free_gsl_drivers(); }

bool Parallel_ODE_Solver::set_odeint_algorithm(const char* name) {
  if (name) {
    for (std::int32_t code = 0; code <= kLastCode; ++code) {
      if (std::strcmp(name, kAlgorithmNames[code]) == 0) {
        algorithm = code;
        return true;
      }
    }
  }
  // A null name skips the search and is reported as ''. No return follows because this call
  // throws.
  ZLV::fail_value(std::string("unknown ODE integration algorithm '") + (name ? name : "") + "'");
}

const char* Parallel_ODE_Solver::get_odeint_algorithm() const { return kAlgorithmNames[clamped(algorithm)]; }

void Parallel_ODE_Solver::init_gsl_drivers(const std::vector<gsl_odeiv2_system>& systems, double epsabs,
                                           double epsrel) {
  // Stored before the other overload checks them, so rejected tolerances remain set after the
  // throw.
  odeint_epsabs = epsabs;
  odeint_epsrel = epsrel;
  init_gsl_drivers(systems);
}

void Parallel_ODE_Solver::init_gsl_drivers(const std::vector<gsl_odeiv2_system>& systems) {
  // Comes before the early return and the checks, so neither a switch to "leapfrog" nor a throw
  // leaves drivers with outdated settings.
  free_gsl_drivers();
  if (algorithm < RK2) return;
  // GSL's control accepts a step when its error estimate is below
  // epsabs + epsrel |y|: with both 0 no step but an exact one is ever
  // accepted and the step shrinks without end; a NaN tolerance accepts every
  // step unchecked.  (GSL itself refuses negative ones.)
  const double a = odeint_epsabs, r = odeint_epsrel;
  if (std::isnan(a) || std::isnan(r) || (a == 0 && r == 0)) {
    std::ostringstream reason;
    reason << "the ODE tolerances odeint_epsabs = " << a << " and odeint_epsrel = " << r
           << " bound no step: they must be numbers, not both 0";
    ZLV::fail(reason.str());
  }
  const gsl_odeiv2_step_type* type = step_type(algorithm);
  // With the capacity in place push_back cannot reallocate and throw, which would leak the driver
  // just allocated.
  gsl_drivers.reserve(systems.size());
  // Must be a reference: the driver keeps this address, and that of a loop copy would dangle after
  // the iteration.
  for (const gsl_odeiv2_system& system : systems) {
    gsl_odeiv2_driver* driver = gsl_odeiv2_driver_alloc_y_new(&system, type, 1.0, odeint_epsabs, odeint_epsrel);
    if (!driver) {
      // Releases the drivers of the earlier systems: if the third allocation fails, two are freed
      // here.
      free_gsl_drivers();
      ZLV::fail(ZLV::INTEGRATION_ERROR, "cannot allocate gsl ODE integrator");
    }
    gsl_drivers.push_back(driver);
  }
}

void Parallel_ODE_Solver::free_gsl_drivers() {
  for (gsl_odeiv2_driver* driver : gsl_drivers) gsl_odeiv2_driver_free(driver);
  // Without this the destructor would free the same pointers again after an explicit call.
  gsl_drivers.clear();
}
