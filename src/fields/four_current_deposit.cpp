#include "fields/four_current_deposit.hpp"

namespace four_current_detail {

// On x86-64 also built for AVX2 and chosen at load time; without
// contraction into fused multiply-adds and without reassociation both builds
// perform the same roundings, so they give the same numbers (and those of
// FourCurrentDeposit::deposit with these sources).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void deposit_run(StaticVector<4>* m, std::size_t Nx, std::size_t Ny, std::size_t Nz, std::size_t a0, std::size_t a1,
                 SliceParticle const* p, std::size_t n) {
  for (std::size_t e = 0; e < n; ++e) {
    SliceParticle const& o = p[e];
    if (!(o.q != 0 && o.r[2] >= 0)) continue;
    const double val[4] = {o.q, o.q * o.v[0], o.q * o.v[1], o.q * o.v[2]};
    std::size_t i, j, k;
    double fx, fy, fz;
    split(o.r[0], Nx, i, fx);
    split(o.r[1], Ny, j, fy);
    split(o.r[2], Nz, k, fz);
    const double wx[2] = {1 - fx, fx}, wy[2] = {1 - fy, fy}, wz[2] = {1 - fz, fz};
    for (std::size_t a = 0; a < 2; ++a) {
      if (i + a < a0 || i + a >= a1) continue;
      for (std::size_t b = 0; b < 2; ++b) {
        // Nodes k and k + 1 of a z row: eight consecutive doubles.
        double* __restrict node = m[((i + a) * Ny + j + b) * Nz + k].data();
        const double wab = wx[a] * wy[b];
        const double w0 = wab * wz[0], w1 = wab * wz[1];
        for (std::size_t q = 0; q < 4; ++q) {
          node[q] += w0 * val[q];
          node[4 + q] += w1 * val[q];
        }
      }
    }
  }
}

}  // namespace four_current_detail
