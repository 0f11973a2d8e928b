#include "beam/bunch_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <gsl/gsl_eigen.h>
#include <gsl/gsl_vector.h>

double symmetric_determinant(MatrixNd M) {
  const std::size_t n = M.rows();
  if (M.empty() || M.columns() != n) return 0;
  gsl_eigen_symm_workspace* w = gsl_eigen_symm_alloc(n);
  if (w == nullptr) return 0;
  gsl_vector* eigenvalues = gsl_vector_alloc(n);
  if (eigenvalues == nullptr) {
    gsl_eigen_symm_free(w);
    return 0;
  }
  gsl_eigen_symm(M.get_gsl_matrix(), eigenvalues, w);
  double det = 1;
  for (std::size_t i = 0; i < n; ++i) det *= gsl_vector_get(eigenvalues, i);
  gsl_vector_free(eigenvalues);
  gsl_eigen_symm_free(w);
  return det;
}

namespace ZLV {
namespace bunch_statistics {

RadiusQuantiles radius_quantiles(std::vector<double>& radii2) {
  RadiusQuantiles q;
  const std::size_t m = radii2.size();
  if (m == 0) return q;
  // A strict weak order also with NaN (the standard algorithms with a plain <
  // and a NaN in the range are undefined and may run past the ends).
  auto less = [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); };
  const double g = static_cast<double>(m - 1);
  auto index = [&](double fraction) { return static_cast<std::size_t>(std::floor(fraction * g)); };
  const std::size_t i90 = index(0.9), i99 = index(0.99), i999 = index(0.999);
  // Entries i90, i99, i999 and the largest of the ascending order, by
  // selection instead of a full sort: each pass leaves the smaller entries in
  // front of its position, so the next one searches only those.
  const auto begin = radii2.begin();
  std::nth_element(begin, begin + static_cast<std::ptrdiff_t>(i999), radii2.end(), less);
  const double largest = *std::max_element(begin + static_cast<std::ptrdiff_t>(i999), radii2.end(), less);
  std::nth_element(begin, begin + static_cast<std::ptrdiff_t>(i99), begin + static_cast<std::ptrdiff_t>(i999), less);
  std::nth_element(begin, begin + static_cast<std::ptrdiff_t>(i90), begin + static_cast<std::ptrdiff_t>(i99), less);
  q.rmax = std::sqrt(largest);
  q.rmax90 = std::sqrt(radii2[i90]);
  q.rmax99 = std::sqrt(radii2[i99]);
  q.rmax99p9 = std::sqrt(radii2[i999]);
  return q;
}

}  // namespace bunch_statistics
}  // namespace ZLV
