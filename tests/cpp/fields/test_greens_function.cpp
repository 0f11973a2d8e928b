// The free-space integrated Green's function: node values, the cell kernel
// against an independent cubature, the far-field limit, the doubled mesh's
// symmetry and the choice between its three variants.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <gsl/gsl_integration.h>

#include "fields/greens_function.hpp"
#include "support/seeded_threads.hpp"

namespace {

using GreensFunction::GreenMesh;
using GreensFunction::IntegratedCoulomb;

constexpr double four_pi = 4.0 * 3.14159265358979323846;

GreenMesh filled(std::size_t Nx, std::size_t Ny, std::size_t Nz, double hx, double hy, double hz, double d = 0) {
  GreenMesh m(2 * Nx, 2 * Ny, 2 * Nz);
  m.fill(std::numeric_limits<double>::quiet_NaN());
  GreensFunction::compute_mesh(IntegratedCoulomb(), m, hx, hy, hz, d);
  return m;
}

// The average of 1/(4 pi r) over the cell by nested 24-point Gauss-Legendre
// rules (GSL), valid away from the singularity.
double cubature(double x, double y, double z, double hx, double hy, double hz) {
  gsl_integration_glfixed_table* t = gsl_integration_glfixed_table_alloc(24);
  double sum = 0;
  for (std::size_t i = 0; i < 24; ++i) {
    double xi, wi, yj, wj, zk, wk;
    gsl_integration_glfixed_point(x - hx / 2, x + hx / 2, i, &xi, &wi, t);
    for (std::size_t j = 0; j < 24; ++j) {
      gsl_integration_glfixed_point(y - hy / 2, y + hy / 2, j, &yj, &wj, t);
      for (std::size_t k = 0; k < 24; ++k) {
        gsl_integration_glfixed_point(z - hz / 2, z + hz / 2, k, &zk, &wk, t);
        sum += wi * wj * wk / (four_pi * std::sqrt(xi * xi + yj * yj + zk * zk));
      }
    }
  }
  gsl_integration_glfixed_table_free(t);
  return sum / (hx * hy * hz);
}

TEST(GreensFunction, NodeValuesOfUnitAndLongerCells) {
  EXPECT_NEAR(filled(4, 4, 4, 1, 1, 1)(0, 0, 0), 0.18940054, 5e-9);
  EXPECT_NEAR(filled(4, 4, 4, 1, 1, 2)(0, 0, 0), 0.14266731, 5e-9);
  const GreenMesh m = filled(12, 2, 2, 1, 1, 1);
  EXPECT_NEAR(m(10, 0, 0), 0.00795774, 5e-9);
  EXPECT_NEAR(m(10, 0, 0), 1.0 / (four_pi * 10), 2e-8);
}

TEST(GreensFunction, CellKernelAgainstGaussLegendreCubature) {
  struct Case { double x, y, z, hx, hy, hz; };
  const Case cases[] = {{3, 1, 2, 1, 0.5, 2}, {2, 2, 2, 1, 1, 1}, {0, 0, 5, 1, 1, 1},
                        {1.5, 0, 0, 1, 1, 0.3}, {4, -3, 7, 2, 1.5, 0.5}, {0.2, 0.1, 40, 1, 1, 8}};
  for (Case const& c : cases) {
    const double k = IntegratedCoulomb()(c.x, c.y, c.z, c.hx, c.hy, c.hz);
    EXPECT_NEAR(k, cubature(c.x, c.y, c.z, c.hx, c.hy, c.hz), 1e-11 * k) << c.x << " " << c.y << " " << c.z;
  }
}

TEST(GreensFunction, TendsToThePointChargeFarAway) {
  // The cell average differs from 1/(4 pi r) at order (h/r)^2.
  for (double r : {20.0, 50.0, 200.0}) {
    const double k = IntegratedCoulomb()(r * 0.6, r * 0.48, r * 0.64, 1.0, 1.5, 2.0);
    EXPECT_NEAR(k * four_pi * r, 1.0, 0.5 * 4.0 / (r * r)) << r;
  }
}

TEST(GreensFunction, TableVariantEqualsTheCellKernel) {
  const double hx = 0.7, hy = 1.3, hz = 0.4;
  const GreenMesh m = filled(8, 6, 5, hx, hy, hz);
  for (std::size_t a = 0; a <= 8; ++a)
    for (std::size_t b = 0; b <= 6; ++b)
      for (std::size_t c = 0; c <= 5; ++c) {
        const double k = IntegratedCoulomb()(a * hx, b * hy, c * hz, hx, hy, hz);
        // The corner sums cancel: agreement to rounding of the corner values.
        ASSERT_NEAR(m(a, b, c), k, 1e-11 * k) << a << " " << b << " " << c;
      }
}

TEST(GreensFunction, DoubledMeshIsSymmetricAndFullyWritten) {
  struct Case { std::size_t Nx, Ny, Nz; double d; };
  for (Case const& s : {Case{5, 4, 3, 0}, Case{3, 4, 2, 7.5}, Case{1, 1, 1, 0}}) {
    const GreenMesh m = filled(s.Nx, s.Ny, s.Nz, 0.9, 1.1, 0.8, s.d);
    const std::size_t Mx = m.size1(), My = m.size2(), Mz = m.size3();
    for (std::size_t p = 0; p < Mx; ++p)
      for (std::size_t q = 0; q < My; ++q)
        for (std::size_t r = 0; r < Mz; ++r) {
          ASSERT_TRUE(std::isfinite(m(p, q, r))) << p << " " << q << " " << r;
          const std::size_t dp = std::min(p, Mx - p), dq = std::min(q, My - q), dr = std::min(r, Mz - r);
          ASSERT_EQ(m(p, q, r), m(dp, dq, dr)) << p << " " << q << " " << r;
        }
  }
}

TEST(GreensFunction, LongCellSwitchIncludesEquality) {
  const double h_switch = 1000.0 * std::hypot(1.0, 1.0);
  EXPECT_NEAR(h_switch, 1414.2136, 1e-4);
  const GreenMesh at = filled(3, 3, 3, 1, 1, h_switch);
  EXPECT_NEAR(at(0, 0, 0) * h_switch, 0.16889131, 5e-9);
  for (std::size_t p = 0; p < 6; ++p)
    for (std::size_t q = 0; q < 6; ++q)
      for (std::size_t r = 1; r < 6; ++r) ASSERT_EQ(at(p, q, r), 0.0);
  // Just below the switch: the ordinary kernel, non-zero in every plane.
  const GreenMesh below = filled(3, 3, 3, 1, 1, std::nextafter(h_switch, 0.0));
  EXPECT_GT(below(0, 0, 1), 0.0);
  // With a period the long-cell kernel is never used.
  const GreenMesh periodic = filled(3, 3, 3, 1, 1, 2 * h_switch, 5000.0);
  EXPECT_GT(periodic(0, 0, 1), 0.0);
}

TEST(GreensFunction, PeriodicImagesAndANegativePeriod) {
  const double hx = 1, hy = 1, hz = 0.5, d = 6.0;
  const GreenMesh plus = filled(4, 4, 4, hx, hy, hz, d);
  const GreenMesh minus = filled(4, 4, 4, hx, hy, hz, -d);
  for (std::size_t e = 0; e < plus.size(); ++e) ASSERT_EQ(plus.data()[e], minus.data()[e]);
  // Node (1, 0, 2): cell kernel plus the 16 copies, each the cell average of
  // 1/(4 pi r) (near copies exactly, far ones to their second order).
  const double x = 1, z = 2 * hz;
  double expected = IntegratedCoulomb()(x, 0, z, hx, hy, hz);
  for (int m = 1; m <= 8; ++m)
    expected += IntegratedCoulomb()(x, 0, m * d - z, hx, hy, hz) + IntegratedCoulomb()(x, 0, m * d + z, hx, hy, hz);
  EXPECT_NEAR(plus(1, 0, 2), expected, 1e-7 * expected);
  // A very long period is the free-space mesh (images ~ 1e-10).
  const GreenMesh free = filled(4, 4, 4, hx, hy, hz);
  const GreenMesh far = filled(4, 4, 4, hx, hy, hz, 1e9);
  for (std::size_t e = 0; e < free.size(); ++e) ASSERT_NEAR(far.data()[e], free.data()[e], 1e-9);
}

TEST(GreensFunction, PeriodicCopiesAreCellChargesNearAndFar) {
  // A copy of a unit cell charge: the cell average of 1/(4 pi r) at every
  // distance (against the Gauss-Legendre cubature), on both sides of the
  // switch to the corrected point value at 4 cell diagonals, for cubic cells
  // and for cells 40 times longer than wide (a coasting beam's mesh).
  struct Cells {
    double hx, hy, hz;
  };
  for (Cells const& c : {Cells{1, 1, 1}, Cells{0.05, 0.08, 2.0}}) {
    const double diagonal = std::hypot(c.hx, c.hy, c.hz);
    for (double f : {0.7, 3.9, 4.0, 4.1, 6.0, 20.0, 300.0})
      for (double tilt : {0.0, 0.6, 1.3}) {  // direction from the z axis (rad)
        const double r = f * diagonal;
        const double x = r * std::sin(tilt) * 0.6, y = r * std::sin(tilt) * 0.8, t = r * std::cos(tilt);
        const double want = cubature(x, y, t, c.hx, c.hy, c.hz);
        EXPECT_NEAR(GreensFunction::periodic_copy(x, y, t, c.hx, c.hy, c.hz), want, 2e-5 * want)
            << c.hz << " " << f << " " << tilt;
        EXPECT_EQ(GreensFunction::periodic_copy(-x, y, -t, c.hx, c.hy, c.hz),
                  GreensFunction::periodic_copy(x, y, t, c.hx, c.hy, c.hz));
      }
    // At the copy itself it is the cell's own average: finite.
    EXPECT_EQ(GreensFunction::periodic_copy(0, 0, 0, c.hx, c.hy, c.hz), IntegratedCoulomb()(0, 0, 0, c.hx, c.hy, c.hz));
  }
}

TEST(GreensFunction, SameMeshOnOneAndEightThreads) {
  GreenMesh one, eight;
  {
    zlv_test::ThreadCount t(1);
    one = filled(7, 5, 6, 0.3, 0.4, 0.5);
  }
  {
    zlv_test::ThreadCount t(8);
    eight = filled(7, 5, 6, 0.3, 0.4, 0.5);
  }
  for (std::size_t e = 0; e < one.size(); ++e) ASSERT_EQ(one.data()[e], eight.data()[e]);
}

}  // namespace
