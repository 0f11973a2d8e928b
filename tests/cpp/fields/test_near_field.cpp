// The one-pass derivatives of the four potentials against the three
// separate derivative calls of the tricubic mesh.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fields/near_field.hpp"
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

}  // namespace
