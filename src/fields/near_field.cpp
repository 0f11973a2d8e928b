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
// node's cell is one load), the z sums first, then y, then x.  The z sums of
// the 16 columns go through a small array rather than being kept live
// across the y and x sums: fewer values held at once than there are vector
// registers, so nothing is spilled.  The sums are formed in the same order
// as a running sum from 0 would form them, so the numbers are those of
// TMesh3d_CINT's derivatives.  Always inlined, so that each build of the
// entry points below has its own.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void contract(StaticVector<4> const* f, std::size_t s1, std::size_t s2, double const (&wx)[2][4],
                     double const (&wy)[2][4], double const (&wz)[2][4], PotentialDerivatives& d) {
  const double z00 = wz[0][0], z01 = wz[0][1], z02 = wz[0][2], z03 = wz[0][3];
  const double z10 = wz[1][0], z11 = wz[1][1], z12 = wz[1][2], z13 = wz[1][3];
  Cell4 zs0[16], zs1[16];  // per column (a, b): the value and slope sums along z
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) {
      StaticVector<4> const* g = f + a * s1 + b * s2;
      Cell4 g0, g1, g2, g3;
      load(g0, g[0]);
      load(g1, g[1]);
      load(g2, g[2]);
      load(g3, g[3]);
      zs0[4 * a + b] = z00 * g0 + z01 * g1 + z02 * g2 + z03 * g3;
      zs1[4 * a + b] = z10 * g0 + z11 * g1 + z12 * g2 + z13 * g3;
    }
  const double y00 = wy[0][0], y01 = wy[0][1], y02 = wy[0][2], y03 = wy[0][3];
  const double y10 = wy[1][0], y11 = wy[1][1], y12 = wy[1][2], y13 = wy[1][3];
  Cell4 t00[4], t10[4], t01[4];
  for (int a = 0; a < 4; ++a) {
    Cell4 const* c0 = zs0 + 4 * a;
    Cell4 const* c1 = zs1 + 4 * a;
    t00[a] = y00 * c0[0] + y01 * c0[1] + y02 * c0[2] + y03 * c0[3];
    t10[a] = y10 * c0[0] + y11 * c0[1] + y12 * c0[2] + y13 * c0[3];
    t01[a] = y00 * c1[0] + y01 * c1[1] + y02 * c1[2] + y03 * c1[3];
  }
  const Cell4 du = wx[1][0] * t00[0] + wx[1][1] * t00[1] + wx[1][2] * t00[2] + wx[1][3] * t00[3];
  const Cell4 dv = wx[0][0] * t10[0] + wx[0][1] * t10[1] + wx[0][2] * t10[2] + wx[0][3] * t10[3];
  const Cell4 dw = wx[0][0] * t01[0] + wx[0][1] * t01[1] + wx[0][2] * t01[2] + wx[0][3] * t01[3];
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

}  // namespace near_field_detail

using near_field_detail::contract;
using near_field_detail::interior_weights;

ZELVO_NEAR_FIELD_CLONES
void slice_forces(AlignedCellMesh const& potentials, SliceParticle const* p, std::size_t n, SliceFrame const& frame,
                  StaticVector<3>* out) {
  const std::size_t N1 = potentials.size1(), N2 = potentials.size2(), N3 = potentials.size3();
  const double gx = frame.inv_h[0], gy = frame.inv_h[1], gz = frame.inv_h[2];
  StaticVector<3> const& b = frame.b;
  const double g = frame.gamma, b2 = dot(b, b);
  const double inv_g = 1 / g, c = b2 == 0 ? 0.0 : (1 - inv_g) / b2;
  PotentialDerivatives d;
  for (std::size_t e = 0; e < n; ++e) {
    SliceParticle const& o = p[e];
    out[e] = StaticVector<3>(0.0);
    if (o.r[2] < 0) continue;
    const double u = o.r[0], v = o.r[1], w = o.r[2];
    if (!(mesh_detail::inside(u, N1) && mesh_detail::inside(v, N2) && mesh_detail::inside(w, N3))) continue;
    const std::size_t i = static_cast<std::size_t>(u), j = static_cast<std::size_t>(v), k = static_cast<std::size_t>(w);
    if (i >= 1 && i + 2 < N1 && j >= 1 && j + 2 < N2 && k >= 1 && k + 2 < N3) {
      near_field_detail::interior_derivatives(potentials.data() + ((i - 1) * N2 + (j - 1)) * N3 + (k - 1), N2 * N3, N3,
                                              u - double(i), v - double(j), w - double(k), d);
    } else if (!potential_derivatives(potentials, u, v, w, d)) {
      continue;
    }
    const StaticVector<4> dx = d.du * gx, dy = d.dv * gy, dz = d.dw * gz;
    const StaticVector<3> Er(-dx[0], -dy[0], -dz[0]);
    const StaticVector<3> Br(dy[3] - dz[2], dz[1] - dx[3], dx[2] - dy[1]);
    StaticVector<3> E, B;
    boost_to_laboratory(b, g, Er, Br, E, B);
    StaticVector<3> lab(o.v[0], o.v[1], o.v[2]);
    if (b2 != 0) {
      const double bu = dot(b, lab), s = c * bu, inv = 1 / (1 + bu);
      lab = StaticVector<3>((lab[0] * inv_g + b[0] + s * b[0]) * inv, (lab[1] * inv_g + b[1] + s * b[1]) * inv,
                            (lab[2] * inv_g + b[2] + s * b[2]) * inv);
    }
    out[e] = (o.Q * frame.inv_eps0) * (E + cross(lab, B));
  }
}

#undef ZELVO_NEAR_FIELD_CLONES
