#include "fields/near_field.hpp"

#include <cstring>

namespace near_field_detail {

namespace {

// The four potentials of one node, added and scaled lane by lane: one AVX2
// register, or two SSE2 halves in the default build.
typedef double Cell4 __attribute__((vector_size(32)));

inline void load(Cell4& r, StaticVector<4> const& c) { std::memcpy(&r, c.data(), sizeof r); }

// The hot loop of every particle-in-cell read-back: 64 nodes of four
// potentials, the four summed side by side in the lanes of a vector (each
// node's cell is one load), the z sums first, then y, then x.  Always
// inlined, so that each build of the entry points below has its own.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void contract(StaticVector<4> const* f, std::size_t s1, std::size_t s2, double const (&wx)[2][4],
                     double const (&wy)[2][4], double const (&wz)[2][4], PotentialDerivatives& d) {
  const double z00 = wz[0][0], z01 = wz[0][1], z02 = wz[0][2], z03 = wz[0][3];
  const double z10 = wz[1][0], z11 = wz[1][1], z12 = wz[1][2], z13 = wz[1][3];
  Cell4 du = {0, 0, 0, 0}, dv = du, dw = du;
  for (int a = 0; a < 4; ++a) {
    Cell4 t00 = {0, 0, 0, 0}, t10 = t00, t01 = t00;
    for (int b = 0; b < 4; ++b) {
      StaticVector<4> const* g = f + a * s1 + b * s2;
      Cell4 g0, g1, g2, g3;
      load(g0, g[0]);
      load(g1, g[1]);
      load(g2, g[2]);
      load(g3, g[3]);
      const Cell4 s0 = z00 * g0 + z01 * g1 + z02 * g2 + z03 * g3;
      const Cell4 s1v = z10 * g0 + z11 * g1 + z12 * g2 + z13 * g3;
      t00 += wy[0][b] * s0;
      t10 += wy[1][b] * s0;
      t01 += wy[0][b] * s1v;
    }
    du += wx[1][a] * t00;
    dv += wx[0][a] * t10;
    dw += wx[0][a] * t01;
  }
  for (int q = 0; q < 4; ++q) {
    d.du[q] = du[q];
    d.dv[q] = dv[q];
    d.dw[q] = dw[q];
  }
}

}  // namespace

// On x86-64 the two entry points are also built for AVX2 and chosen at load
// time; without contraction into fused multiply-adds (-ffp-contract=off)
// and without reassociation every lane performs the same roundings in
// either build, so both give the same numbers.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ZELVO_NEAR_FIELD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ZELVO_NEAR_FIELD_CLONES
#endif

ZELVO_NEAR_FIELD_CLONES
void interior_derivatives(StaticVector<4> const* f, std::size_t s1, std::size_t s2, double const (&wx)[2][4],
                          double const (&wy)[2][4], double const (&wz)[2][4], PotentialDerivatives& d) {
  contract(f, s1, s2, wx, wy, wz, d);
}

ZELVO_NEAR_FIELD_CLONES
void interior_derivatives(StaticVector<4> const* f, std::size_t s1, std::size_t s2, double fu, double fv, double fw,
                          PotentialDerivatives& d) {
  double wx[2][4], wy[2][4], wz[2][4];
  interior_weights(fu, wx);
  interior_weights(fv, wy);
  interior_weights(fw, wz);
  contract(f, s1, s2, wx, wy, wz, d);
}

#undef ZELVO_NEAR_FIELD_CLONES

}  // namespace near_field_detail
