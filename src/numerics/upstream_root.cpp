/*
 * Walks upstream until the function is no longer positive, then narrows that bracket with a GSL
 * Brent solver.
 */
#include "numerics/upstream_root.hpp"

#include <string>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_roots.h>

#include "runtime/failure.hpp"

namespace ZLV {

double upstream_root(gsl_function& f, double step, char const* who) {
  double lower = 0;
  for (int steps = 0; GSL_FN_EVAL(&f, lower) > 0 && steps < 1000; ++steps) lower -= step;
  // The negated test also rejects NaN and a walk that used up its steps while still positive.
  if (lower == 0 || !(GSL_FN_EVAL(&f, lower) <= 0)) return 0;
  gsl_root_fsolver* solver = gsl_root_fsolver_alloc(gsl_root_fsolver_brent);
  if (solver == nullptr) fail(std::string(who) + ": cannot allocate the root finder");
  double root = lower;
  // The bracket reaches back to 0: step 10 and a root at -25 give [-30, 0].
  if (gsl_root_fsolver_set(solver, &f, lower, 0) == GSL_SUCCESS) {
    for (int iter = 0; iter < 1000; ++iter) {
      if (gsl_root_fsolver_iterate(solver) != GSL_SUCCESS) break;
      root = gsl_root_fsolver_root(solver);
      if (gsl_root_test_interval(gsl_root_fsolver_x_lower(solver), gsl_root_fsolver_x_upper(solver), 0, 1e-6) ==
          GSL_SUCCESS)
        break;
    }
  }
  gsl_root_fsolver_free(solver);
  return root;
}

}  // namespace ZLV
