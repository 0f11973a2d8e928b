// The one-pass derivatives of the four potentials against the three
// separate derivative calls of the tricubic mesh, and the read-back of a
// velocity slice (whichever build of it the processor runs) against those
// derivatives, the boost of the fields and the Lorentz force written out here.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fields/near_field.hpp"
#include "numerics/fftw_allocator.hpp"
#include "numerics/mesh3d.hpp"

namespace {

TEST(NearField, EqualsTheSeparateDerivativeCalls) {
  struct Sizes { std::size_t N1, N2, N3; };
  for (Sizes s : {Sizes{7, 6, 5}, Sizes{4, 3, 2}, Sizes{1, 5, 4}}) {
    TMesh3d_CINT<StaticVector<4>> m(s.N1, s.N2, s.N3);
    for (std::size_t i = 0; i < s.N1; ++i)
      for (std::size_t j = 0; j < s.N2; ++j)
        for (std::size_t k = 0; k < s.N3; ++k)
          for (int q = 0; q < 4; ++q) m(i, j, k)[q] = std::sin(1.0 + i + 2.3 * j * j - 0.7 * k + q) + 0.1 * q * i * k;
    const double L1 = double(s.N1) - 1, L2 = double(s.N2) - 1, L3 = double(s.N3) - 1;
    const double points[][3] = {{0, 0, 0},       {L1, L2, L3},  {0.3 * L1, 0.55 * L2, 0.8 * L3},
                                {L1, 0.5, 0.25}, {0.1, L2, L3}, {std::fmax(L1 - 0.4, 0), 1.7, 0.9 * L3},
                                {1.0, 1.0, 1.0}};
    for (auto const& p : points) {
      PotentialDerivatives d;
      const bool inside = potential_derivatives(m, p[0], p[1], p[2], d);
      const bool expected_inside = p[0] <= L1 && p[1] <= L2 && p[2] <= L3;
      ASSERT_EQ(inside, expected_inside);
      const StaticVector<4> dx = m.deriv_x(p[0], p[1], p[2]), dy = m.deriv_y(p[0], p[1], p[2]),
                            dz = m.deriv_z(p[0], p[1], p[2]);
      for (int q = 0; q < 4; ++q) {
        EXPECT_NEAR(d.du[q], dx[q], 1e-14) << p[0] << " " << p[1] << " " << p[2];
        EXPECT_NEAR(d.dv[q], dy[q], 1e-14) << p[0] << " " << p[1] << " " << p[2];
        EXPECT_NEAR(d.dw[q], dz[q], 1e-14) << p[0] << " " << p[1] << " " << p[2];
      }
    }
  }
}

TEST(NearField, OutsideGivesFalseAndZeros) {
  TMesh3d_CINT<StaticVector<4>> m(4, 4, 4);
  m.fill(StaticVector<4>(1.0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double outside[][3] = {{-0.1, 1, 1}, {1, 3.01, 1}, {1, 1, nan}, {4, 0, 0}};
  for (auto const& p : outside) {
    PotentialDerivatives d;
    d.du[0] = 5;
    EXPECT_FALSE(potential_derivatives(m, p[0], p[1], p[2], d));
    for (int q = 0; q < 4; ++q) EXPECT_EQ(d.du[q] + d.dv[q] + d.dw[q], 0.0);
  }
}

// The laboratory force on a particle of the slice from the tricubic mesh's
// own derivatives: E' = -grad phi, cB' = curl A (per node step times the
// inverse spacings), the fields of a frame moving with b seen in the
// laboratory (Jackson, Classical Electrodynamics, eq. 11.149), the
// laboratory velocity by the addition of u' to b (Jackson eq. 11.31 solved
// for u), and Q (E + v x cB)/(eps0/e).
StaticVector<3> expected_force(TMesh3d_CINT<StaticVector<4>> const& m, SliceParticle const& p, SliceFrame const& f) {
  const double u = p.r[0], v = p.r[1], w = p.r[2];
  const StaticVector<4> dx = m.deriv_x(u, v, w) * f.inv_h[0], dy = m.deriv_y(u, v, w) * f.inv_h[1],
                        dz = m.deriv_z(u, v, w) * f.inv_h[2];
  const StaticVector<3> Ep(-dx[0], -dy[0], -dz[0]), Bp(dy[3] - dz[2], dz[1] - dx[3], dx[2] - dy[1]);
  const StaticVector<3> b = f.b;
  const double g = f.gamma, b2 = dot(b, b);
  const StaticVector<3> E = g * (Ep - cross(b, Bp)) - (g * g / (g + 1) * dot(b, Ep)) * b;
  const StaticVector<3> B = g * (Bp + cross(b, Ep)) - (g * g / (g + 1) * dot(b, Bp)) * b;
  const StaticVector<3> up(p.v[0], p.v[1], p.v[2]);
  const double bu = dot(b, up);
  const StaticVector<3> lab = (up / g + b + ((1 - 1 / g) * bu / b2) * b) / (1 + bu);
  return (p.Q * f.inv_eps0) * (E + cross(lab, B));
}

TEST(NearField, SliceForcesEqualTheMeshDerivativesBoosted) {
  const std::size_t N1 = 9, N2 = 8, N3 = 10;
  TMesh3d_CINT<StaticVector<4>> m(N1, N2, N3);
  AlignedCellMesh cells(N1, N2, N3);
  for (std::size_t i = 0; i < N1; ++i)
    for (std::size_t j = 0; j < N2; ++j)
      for (std::size_t k = 0; k < N3; ++k)
        for (int q = 0; q < 4; ++q)
          cells(i, j, k)[q] = m(i, j, k)[q] = std::sin(0.4 + 0.9 * i - 0.3 * j * j + 0.7 * k + q) * (1 + 0.2 * q);
  SliceFrame frame;
  frame.inv_h[0] = 0.8;
  frame.inv_h[1] = 1.3;
  frame.inv_h[2] = 0.05;
  frame.b = StaticVector<3>(0.02, -0.01, 0.6);
  frame.gamma = 1 / std::sqrt(1 - dot(frame.b, frame.b));
  frame.inv_eps0 = 1.7;
  // Interior cells (every lane of the three axes' weights), cells on each
  // face, the last node, and positions without a force.
  const double points[][3] = {{3.3, 2.6, 4.1},  {1.01, 1.99, 6.5}, {5.75, 4.125, 1.5}, {6.9, 5.2, 7.8},
                              {0.2, 3.5, 5.5},  {4.5, 0.4, 2.5},   {2.5, 3.5, 0.3},    {7.6, 6.5, 8.7},
                              {8.0, 7.0, 9.0},  {2.5, 2.5, -1.0},  {9.5, 2.0, 2.0}};
  std::vector<SliceParticle> p;
  for (auto const& r : points) {
    SliceParticle o;
    o.r[0] = r[0];
    o.r[1] = r[1];
    o.r[2] = r[2];
    o.v[0] = 0.01 * r[1];
    o.v[1] = -0.02 * r[0];
    o.v[2] = 0.003 * r[2];
    o.q = 1;
    o.Q = -1;
    p.push_back(o);
  }
  std::vector<StaticVector<3>> out(p.size(), StaticVector<3>(7.0));
  slice_forces(cells, p.data(), p.size(), frame, out.data());
  for (std::size_t e = 0; e < p.size(); ++e) {
    const bool force = p[e].r[2] >= 0 && p[e].r[0] <= N1 - 1.0;
    const StaticVector<3> f = force ? expected_force(m, p[e], frame) : StaticVector<3>(0.0);
    const double scale = std::sqrt(dot(f, f)) + (force ? 0.0 : 1.0);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[e][c], f[c], 1e-12 * scale) << "particle " << e << " axis " << c;
  }
}

}  // namespace
