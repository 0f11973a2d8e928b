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
    add_cloud(m, Nx, Ny, Nz, a0, a1, o.r[0], o.r[1], o.r[2], val);
  }
}

}  // namespace four_current_detail
