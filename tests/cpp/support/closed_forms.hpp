#ifndef ZELVO_TESTS_SUPPORT_CLOSED_FORMS_HPP
#define ZELVO_TESTS_SUPPORT_CLOSED_FORMS_HPP

// Independent references shared by the C++ tests: the textbook matrix of one
// focusing plane and an adaptive quadrature.

#include <cmath>
#include <functional>

#include <gsl/gsl_integration.h>

namespace zlv_test {

// 2 x 2 matrix of x'' = -K x over L m (K in 1/m^2; x mm, x' mrad: M12 in m,
// M21 in 1/m): cos/sin for K > 0, cosh/sinh for K < 0, a drift for K = 0.
struct M2 {
  double m11, m12, m21, m22;
};

inline M2 plane_matrix(double K, double L) {
  if (K > 0) {
    const double k = std::sqrt(K);
    return {std::cos(k * L), std::sin(k * L) / k, -k * std::sin(k * L), std::cos(k * L)};
  }
  if (K < 0) {
    const double k = std::sqrt(-K);
    return {std::cosh(k * L), std::sinh(k * L) / k, k * std::sinh(k * L), std::cosh(k * L)};
  }
  return {1, L, 0, 1};
}

// Adaptive Gauss-Kronrod (41-point) quadrature of f over [a, b] (GSL qag).
inline double integrate(std::function<double(double)> const& f, double a, double b, double epsabs,
                        double epsrel) {
  gsl_integration_workspace* w = gsl_integration_workspace_alloc(1000);
  gsl_function g;
  g.function = [](double x, void* p) { return (*static_cast<std::function<double(double)> const*>(p))(x); };
  g.params = const_cast<std::function<double(double)>*>(&f);
  double result = 0, error = 0;
  gsl_integration_qag(&g, a, b, epsabs, epsrel, 1000, GSL_INTEG_GAUSS41, w, &result, &error);
  gsl_integration_workspace_free(w);
  return result;
}

}  // namespace zlv_test

#endif
