#ifndef ZELVO_BEAM_BUNCH_STATISTICS_HPP
#define ZELVO_BEAM_BUNCH_STATISTICS_HPP

// Helpers of the bunch statistics records (Bunch6d_info, Bunch6dT_info).

#include <cstddef>
#include <vector>

#include "numerics/matrix_nd.hpp"
#include "runtime/parallel_for.hpp"

// Determinant of a square symmetric matrix as the product of its eigenvalues
// (GSL's symmetric eigen-solver, which destroys its input: hence the copy).
// 0 for an empty or non-square matrix or when the workspace cannot be
// allocated.  A covariance matrix is positive semi-definite, so this is the
// product of non-negative numbers up to rounding.
double symmetric_determinant(MatrixNd M);

namespace ZLV {
namespace bunch_statistics {

// Radii of the transverse distribution, mm.
struct RadiusQuantiles {
  double rmax = 0, rmax90 = 0, rmax99 = 0, rmax99p9 = 0;
};

// From the squared radii (mm^2) of the selected particles, reordered here:
// with L the list in ascending order and g = m - 1 for m entries,
// rmax = sqrt(L[g]) and rmaxP = sqrt(L[floor(P g)]) for P = 0.9, 0.99,
// 0.999.  An empty list gives zeros.  A NaN radius ranks after every number
// (so rmax is NaN and the quantiles below it stay meaningful).
RadiusQuantiles radius_quantiles(std::vector<double>& radii2);

// Runs job(0) ... job(n - 1), independent passes over the statistics
// columns, spread over the thread parts; each job is serial, so the results
// do not depend on the thread count.
template <class Job>
void run_jobs(std::size_t n, Job&& job) {
  ZLV::parallel_for(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) job(i);
  });
}

}  // namespace bunch_statistics
}  // namespace ZLV

#endif
