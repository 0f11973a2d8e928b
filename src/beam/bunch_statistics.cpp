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
  // A strict weak order also with NaN (std::sort with a plain < and a NaN in
  // the range is undefined and may run past the ends).
  std::sort(radii2.begin(), radii2.end(), [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  const double g = static_cast<double>(m - 1);
  auto at = [&](double fraction) { return std::sqrt(radii2[static_cast<std::size_t>(std::floor(fraction * g))]); };
  q.rmax = std::sqrt(radii2[m - 1]);
  q.rmax90 = at(0.9);
  q.rmax99 = at(0.99);
  q.rmax99p9 = at(0.999);
  return q;
}

}  // namespace bunch_statistics
}  // namespace ZLV
