/*
 * Computes a weighted covariance in a single pass over strided arrays.
 */
#include "numerics/stats.hpp"

double stats_wcovariance_m(double const* w, std::size_t w_stride, double const* a, std::size_t a_stride,
                           double const* b, std::size_t b_stride, std::size_t n, double mean_a, double mean_b) {
  double W = 0, Q = 0, S = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double wi = w[i * w_stride];
    // Multiplying by the zero weight would not do: 0 times NaN or infinity is NaN.
    if (wi == 0) continue;
    W += wi;
    Q += wi * wi;
    S += wi * (a[i * a_stride] - mean_a) * (b[i * b_stride] - mean_b);
  }
  // With n weights of 1 this becomes S n / (n^2 - n) = S / (n - 1).
  return S * W / (W * W - Q);
}
