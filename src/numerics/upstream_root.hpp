#ifndef ZELVO_NUMERICS_UPSTREAM_ROOT_HPP
#define ZELVO_NUMERICS_UPSTREAM_ROOT_HPP

// Where a function that is positive at 0 and falls off upstream (x < 0) first
// reaches zero: the fringe extent of a magnet's on-axis field.  The root is
// bracketed by stepping upstream from 0 by 'step' (at most 1000 steps, so a
// step or function that is not finite never runs on), then refined by GSL's
// Brent solver to 1e-6 relative.  Returns the root (<= 0), or 0 when no
// bracket was found.  'who' names the caller in the message when the solver
// cannot be allocated (ZLV::fail).

#include <gsl/gsl_math.h>

namespace ZLV {

double upstream_root(gsl_function& f, double step, char const* who);

}  // namespace ZLV

#endif
