// The read-back kernels of fields/near_field.cpp, written once and compiled
// twice there: in the default build and in a build for AVX2 with fused
// multiply-adds.  Not a header of its own (no include guard): near_field.cpp
// includes it inside a namespace that defines, for its build (always
// inlined, as every kernel here that hands a cell on: a 32-byte vector
// never crosses a call between code built with and without AVX),
//   Cell4 mul(double a, Cell4 b)            a b lane by lane
//   Cell4 madd(double a, Cell4 b, Cell4 c)  a b + c lane by lane (two
//                                           roundings in the default build,
//                                           one in the fused build)
//   bool weights_side_by_side               the three axes' weights formed
//                                           in the lanes of one vector
// so that each build inlines its own arithmetic.

// The hot loop of every particle-in-cell read-back: 64 nodes of four
// potentials, the four summed side by side in the lanes of a vector (each
// node's cell is one load), the z sums first, then y, then x.  The z sums of
// the 16 columns go through a small array rather than being kept live
// across the y and x sums: fewer values held at once than there are vector
// registers, so nothing is spilled.  The sums are formed in the same order
// as a running sum from 0 would form them, so the default build gives the
// numbers of TMesh3d_CINT's derivatives (the fused one rounds once per
// product and sum instead of twice).
// Weights w[0..3] of four nodes.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline Cell4 sum4(double const* w, Cell4 const& g0, Cell4 const& g1, Cell4 const& g2, Cell4 const& g3) {
  return madd(w[3], g3, madd(w[2], g2, madd(w[1], g1, mul(w[0], g0))));
}

// The weights of one axis at w[0], w[S], ..., w[7 S]: the value weights of
// its four nodes, then the slope weights (S = 1 for the [2][4] arrays of
// interior_weights, S = 4 for the three axes side by side of
// interior_weights3).
template <std::size_t S>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void contract(StaticVector<4> const* f, std::size_t s1, std::size_t s2, double const* wx,
                     double const* wy, double const* wz, PotentialDerivatives& d) {
  // The weights copied to locals: the stores of the sums (vectors of
  // doubles) could alias the caller's array and force a reload of a weight
  // per product.  x[4..7] etc. are the slope weights.
  double x[8], y[8], z[8];
  for (std::size_t s = 0; s < 8; ++s) {
    x[s] = wx[s * S];
    y[s] = wy[s * S];
    z[s] = wz[s * S];
  }
  Cell4 zs0[16], zs1[16];  // per column (a, b): the value and slope sums along z
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) {
      StaticVector<4> const* g = f + a * s1 + b * s2;
      Cell4 g0, g1, g2, g3;
      load(g0, g[0]);
      load(g1, g[1]);
      load(g2, g[2]);
      load(g3, g[3]);
      zs0[4 * a + b] = sum4(z, g0, g1, g2, g3);
      zs1[4 * a + b] = sum4(z + 4, g0, g1, g2, g3);
    }
  Cell4 t00[4], t10[4], t01[4];
  for (int a = 0; a < 4; ++a) {
    Cell4 const* c0 = zs0 + 4 * a;
    Cell4 const* c1 = zs1 + 4 * a;
    t00[a] = sum4(y, c0[0], c0[1], c0[2], c0[3]);
    t10[a] = sum4(y + 4, c0[0], c0[1], c0[2], c0[3]);
    t01[a] = sum4(y, c1[0], c1[1], c1[2], c1[3]);
  }
  const Cell4 du = sum4(x + 4, t00[0], t00[1], t00[2], t00[3]);
  const Cell4 dv = sum4(x, t10[0], t10[1], t10[2], t10[3]);
  const Cell4 dw = sum4(x, t01[0], t01[1], t01[2], t01[3]);
  for (int q = 0; q < 4; ++q) {
    d.du[q] = du[q];
    d.dv[q] = dv[q];
    d.dw[q] = dw[q];
  }
}

// interior_weights (fields/near_field.hpp) for the fractions u of the three
// axes at once, lane a for axis a (the same operations, so the same
// numbers): w[4 (4 t + s) + a] is weight s of kind t (0 value, 1 slope).
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void interior_weights3(Cell4 const& u, double (&w)[32]) {
  constexpr double sixth = 1.0 / 6.0;
  const Cell4 v = 1.0 - u, u2 = u * u, u3 = u2 * u;
  const Cell4 W[8] = {v * v * v * sixth,
                      (3.0 * u3 - 6.0 * u2 + 4.0) * sixth,
                      (-3.0 * u3 + 3.0 * u2 + 3.0 * u + 1.0) * sixth,
                      u3 * sixth,
                      -0.5 * (v * v),
                      0.5 * (3.0 * u2 - 4.0 * u),
                      0.5 * (-3.0 * u2 + 2.0 * u + 1.0),
                      0.5 * u2};
  std::memcpy(w, W, sizeof W);
}

// The derivatives at the fractions fu, fv, fw of an interior cell whose
// first node is f: the three axes' weights side by side in the lanes of one
// vector in the AVX2 build (one set of operations for the three), one axis
// after the other in the default build (whose 32-byte vectors are two
// halves, where the three sets of scalar weights cost less).
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void interior_contract(StaticVector<4> const* f, std::size_t s1, std::size_t s2, double fu, double fv,
                              double fw, PotentialDerivatives& d) {
  if constexpr (weights_side_by_side) {
    double W[32];
    interior_weights3(Cell4{fu, fv, fw, 0.0}, W);
    contract<4>(f, s1, s2, W, W + 1, W + 2, d);
  } else {
    double wx[2][4], wy[2][4], wz[2][4];
    interior_weights(fu, wx);
    interior_weights(fv, wy);
    interior_weights(fw, wz);
    contract<1>(f, s1, s2, &wx[0][0], &wy[0][0], &wz[0][0], d);
  }
}

// slice_forces (fields/near_field.hpp) in this build: interior cells
// through contract, cells on a face through potential_derivatives.
inline void slice_forces_run(AlignedCellMesh const& potentials, SliceParticle const* p, std::size_t n,
                             SliceFrame const& frame, StaticVector<3>* out) {
  const std::size_t N1 = potentials.size1(), N2 = potentials.size2(), N3 = potentials.size3();
  const double gx = frame.inv_h[0], gy = frame.inv_h[1], gz = frame.inv_h[2];
  const FrameVelocity velocity(frame.b, frame.gamma);
  PotentialDerivatives d;
  for (std::size_t e = 0; e < n; ++e) {
    SliceParticle const& o = p[e];
    out[e] = StaticVector<3>(0.0);
    if (o.r[2] < 0) continue;
    const double u = o.r[0], v = o.r[1], w = o.r[2];
    if (!(mesh_detail::inside(u, N1) && mesh_detail::inside(v, N2) && mesh_detail::inside(w, N3))) continue;
    const std::size_t i = static_cast<std::size_t>(u), j = static_cast<std::size_t>(v), k = static_cast<std::size_t>(w);
    if (i >= 1 && i + 2 < N1 && j >= 1 && j + 2 < N2 && k >= 1 && k + 2 < N3) {
      interior_contract(potentials.data() + ((i - 1) * N2 + (j - 1)) * N3 + (k - 1), N2 * N3, N3, u - double(i),
                        v - double(j), w - double(k), d);
    } else if (!potential_derivatives(potentials, u, v, w, d)) {
      continue;
    }
    const StaticVector<4> dx = d.du * gx, dy = d.dv * gy, dz = d.dw * gz;
    const StaticVector<3> Er(-dx[0], -dy[0], -dz[0]);
    const StaticVector<3> Br(dy[3] - dz[2], dz[1] - dx[3], dx[2] - dy[1]);
    StaticVector<3> E, B;
    boost_to_laboratory(frame.b, frame.gamma, Er, Br, E, B);
    const StaticVector<3> lab = velocity.to_lab(StaticVector<3>(o.v[0], o.v[1], o.v[2]));
    out[e] = (o.Q * frame.inv_eps0) * (E + cross(lab, B));
  }
}
