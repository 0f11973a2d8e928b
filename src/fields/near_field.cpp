#include "fields/near_field.hpp"

namespace near_field_detail {

// The hot loop of every particle-in-cell read-back: 64 nodes of four
// potentials.  On x86-64 it is also built for AVX2 and chosen at load time;
// without contraction into fused multiply-adds (-ffp-contract=off) and
// without reassociation the wider build performs the same roundings, so
// both give the same numbers.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void interior_derivatives(StaticVector<4> const* f, std::size_t s1, std::size_t s2, double const (&wx)[2][4],
                          double const (&wy)[2][4], double const (&wz)[2][4], PotentialDerivatives& d) {
  double du[4] = {0, 0, 0, 0}, dv[4] = {0, 0, 0, 0}, dw[4] = {0, 0, 0, 0};
  for (int a = 0; a < 4; ++a) {
    double t00[4] = {0, 0, 0, 0}, t10[4] = {0, 0, 0, 0}, t01[4] = {0, 0, 0, 0};
    for (int b = 0; b < 4; ++b) {
      double const* __restrict g = f[a * s1 + b * s2].data();
      for (int q = 0; q < 4; ++q) {
        const double g0 = g[q], g1 = g[4 + q], g2 = g[8 + q], g3 = g[12 + q];
        const double s0 = wz[0][0] * g0 + wz[0][1] * g1 + wz[0][2] * g2 + wz[0][3] * g3;
        const double s1v = wz[1][0] * g0 + wz[1][1] * g1 + wz[1][2] * g2 + wz[1][3] * g3;
        t00[q] += wy[0][b] * s0;
        t10[q] += wy[1][b] * s0;
        t01[q] += wy[0][b] * s1v;
      }
    }
    for (int q = 0; q < 4; ++q) {
      du[q] += wx[1][a] * t00[q];
      dv[q] += wx[0][a] * t10[q];
      dw[q] += wx[0][a] * t01[q];
    }
  }
  for (int q = 0; q < 4; ++q) {
    d.du[q] = du[q];
    d.dv[q] = dv[q];
    d.dw[q] = dw[q];
  }
}

}  // namespace near_field_detail
