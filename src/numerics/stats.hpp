#ifndef ZELVO_NUMERICS_STATS_HPP
#define ZELVO_NUMERICS_STATS_HPP

// Weighted statistics over strided arrays (columns of a phase-space matrix).

#include <cstddef>

// Weighted covariance of the n values a_i, b_i about the given means, with
// unbiased (reliability-weight) normalisation:
//   W = sum w_i,  Q = sum w_i^2,  S = sum w_i (a_i - mean_a)(b_i - mean_b),
//   result = S W / (W^2 - Q),
// plain running sums in index order.  A term of weight 0 is skipped, also when
// its values are not finite (particles outside a selection).  With b = a it is
// the weighted variance.  n = 0, or all weight on one term (W^2 = Q), divides
// by zero and gives a non-finite value.
double stats_wcovariance_m(double const* w, std::size_t w_stride, double const* a, std::size_t a_stride,
                           double const* b, std::size_t b_stride, std::size_t n, double mean_a, double mean_b);

#endif
