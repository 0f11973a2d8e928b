// Green's functions of grounded conductors: the round pipe against the
// Bessel series of a point charge on its axis (where that converges), its
// zero on the wall and its large-radius limit; the plates' node values, their
// symmetry and large-gap limit; both against the free-space kernel.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "space_charge/bounded_kernels.hpp"
#include "support/seeded_threads.hpp"

namespace {

using GreensFunction::GreenMesh;
using GreensFunction::IntegratedCoulomb;
using GreensFunction::IntegratedCoulomb_HorizontalPlates;
using GreensFunction::IntegratedCoulomb_LongCylinder;

constexpr double four_pi = 4.0 * 3.14159265358979323846;
double point(double rho, double z) { return 1.0 / (four_pi * std::hypot(rho, z)); }

template <class G>
GreenMesh filled(G kernel, std::size_t N, double h, double d = 0) {
  GreenMesh m(2 * N, 2 * N, 2 * N);
  m.fill(std::numeric_limits<double>::quiet_NaN());
  GreensFunction::compute_mesh(kernel, m, h, h, h, d);
  return m;
}

template <class G>
void expect_symmetric_and_full(GreenMesh const& m) {
  const std::size_t M = m.size1();
  for (std::size_t p = 0; p < M; ++p)
    for (std::size_t q = 0; q < M; ++q)
      for (std::size_t r = 0; r < M; ++r) {
        ASSERT_TRUE(std::isfinite(m(p, q, r))) << p << " " << q << " " << r;
        if (p > 0) {
          ASSERT_EQ(m(p, q, r), m(M - p, q, r));
        }
        if (q > 0) {
          ASSERT_EQ(m(p, q, r), m(p, M - q, r));
        }
        if (r > 0) {
          ASSERT_EQ(m(p, q, r), m(p, q, M - r));
        }
      }
}

// ---------------------------------------------------------------- round pipe

TEST(PipeKernel, GreensFunctionMatchesTheBesselSeriesOfAnAxisCharge) {
  // G_pipe = 1/(4 pi r) + image part, against 4000 terms of the series,
  // which converge for |z| >= 0.05 R (exp(-pi k 0.05) < 1e-270 at the tail).
  const double R = 10.0;
  for (double z : {0.05, 0.2, 0.7, 1.4, 1.5, 1.6, 3.0})
    for (double rho : {0.0, 0.3, 0.7, 0.95, 0.999}) {
      const double series = GreensFunction::pipe_series_potential(rho * R, z * R, R, 4000);
      const double kernel = point(rho * R, z * R) + GreensFunction::pipe_image_potential(rho * R, z * R, R);
      EXPECT_NEAR(kernel, series, 1e-6 * std::fabs(series) + 1e-9 / R) << "rho/R " << rho << " z/R " << z;
    }
}

TEST(PipeKernel, PotentialOfAnAxisChargeVanishesOnAndBeyondTheWall) {
  const double R = 7.0;
  for (double z : {0.0, 0.1, 0.5, 1.2, 2.0}) {
    for (double rho : {1.0, 1.3}) EXPECT_NEAR(point(rho * R, z * R) + GreensFunction::pipe_image_potential(rho * R, z * R, R), 0.0, 1e-12);
    // From inside, the tabulated part meets the wall continuously.
    const double inside = point(0.99999 * R, z * R) + GreensFunction::pipe_image_potential(0.99999 * R, z * R, R);
    EXPECT_NEAR(inside, 0.0, 2e-6 / R) << z;
  }
}

TEST(PipeKernel, ImagePartLowersThePotentialAndVanishesForAWidePipe) {
  const IntegratedCoulomb K;
  // A grounded pipe lowers the potential everywhere inside it.
  const IntegratedCoulomb_LongCylinder pipe{10.0};
  for (double x : {0.0, 1.0, 5.0})
    for (double z : {0.0, 3.0, 20.0}) EXPECT_LT(pipe(x, 0, z, 1, 1, 1), K(x, 0, z, 1, 1, 1));
  // The image part scales as 1/R (near the axis a constant -0.069/R): far
  // walls leave the free-space kernel.
  const IntegratedCoulomb_LongCylinder wide{1e6};
  for (double x : {0.0, 1.0, 4.0}) EXPECT_NEAR(wide(x, 1, 2, 1, 1, 1), K(x, 1, 2, 1, 1, 1), 1e-7);
}

TEST(PipeKernel, PeriodicNodeValueSumsTheCopiesOfTheBunch) {
  // K + image part + the Green's functions of the copies at z + n d (n != 0),
  // each from its Bessel series; the free-space part of the copies within
  // two periods is a cell charge, K in place of 1/(4 pi r).
  const double R = 10.0, d = 25.0;
  const IntegratedCoulomb_LongCylinder pipe{R};
  const IntegratedCoulomb K;
  for (double z : {0.0, 4.0, 12.0, 20.0})
    for (double x : {0.0, 3.0, 8.0}) {
      double reference = K(x, 1, z, 1, 1, 1) + GreensFunction::pipe_image_potential(std::hypot(x, 1.0), z, R);
      for (int n = -40; n <= 40; ++n) {
        if (n == 0) continue;
        const double t = z + n * d;
        reference += GreensFunction::pipe_series_potential(std::hypot(x, 1.0), std::fabs(t), R, 4000);
        if (std::abs(n) <= 2) reference += K(x, 1, t, 1, 1, 1) - 1 / (four_pi * std::hypot(x, 1.0, t));
      }
      EXPECT_NEAR(pipe.periodic(x, 1, z, 1, 1, 1, d), reference, 1e-6 * std::fabs(reference)) << x << " " << z;
      EXPECT_EQ(pipe.periodic(x, 1, z, 1, 1, 1, d), pipe.periodic(x, 1, z, 1, 1, 1, -d));
    }
}

TEST(PipeKernel, MeshIsSymmetricAndFullyWritten) {
  zlv_test::ThreadCount threads(3);
  expect_symmetric_and_full<IntegratedCoulomb_LongCylinder>(filled(IntegratedCoulomb_LongCylinder{6.0}, 5, 1.0));
  expect_symmetric_and_full<IntegratedCoulomb_LongCylinder>(filled(IntegratedCoulomb_LongCylinder{6.0}, 4, 1.0, 30.0));
}

// ---------------------------------------------------------------- plates

TEST(PlateKernel, NodeValuesOfTheImageSeries) {
  struct Case {
    double h, x, y, z, d, value;
  };
  // The image sum at the origin, S(0, 0, 0) = (1/(4 pi h)) sum_k (-1)^k/k, is
  // -0.0539349 for h = 1 mm; every node adds the free-space cell kernel, at
  // the origin 0.18940054 for unit cells.
  EXPECT_NEAR(IntegratedCoulomb_HorizontalPlates{1}.image_sum(0, 0, 0), -0.0539349, 6e-8);
  const double K0 = 0.18940054;
  const Case cases[] = {
      {1, 0, 0, 0, 0, K0 - 0.0539349},  {10, 0, 0, 0, 0, K0 - 0.0053935}, {10, 1, 0, 0, 0, 0.0732056},
      {10, 0, 0, 1, 0, 0.0732056},      {10, 0, 1, 0, 0, 0.0731786},      {10, 0, 10, 0, 0, 0.0001224},
      {10, 0, 0, 0, 20, K0 - 0.0024875},
  };
  for (Case const& c : cases) {
    const IntegratedCoulomb_HorizontalPlates plates{c.h};
    const double v = c.d == 0 ? plates(c.x, c.y, c.z, 1, 1, 1) : plates.periodic(c.x, c.y, c.z, 1, 1, 1, c.d);
    EXPECT_NEAR(v, c.value, 6e-8) << c.h << " " << c.x << " " << c.y << " " << c.z << " " << c.d;
  }
  // The free-space values beside them.
  EXPECT_NEAR(IntegratedCoulomb()(1, 0, 0, 1, 1, 1), 0.0785901, 6e-8);
  EXPECT_NEAR(IntegratedCoulomb()(0, 10, 0, 1, 1, 1), 0.0079577, 6e-8);
}

TEST(PlateKernel, NearestImagesLowerTheKernelAndFarPlatesLeaveFreeSpace) {
  const IntegratedCoulomb K;
  const IntegratedCoulomb_HorizontalPlates near{20.0}, far{1e7};
  EXPECT_NEAR(far(0, 0, 0, 1, 1, 1), K(0, 0, 0, 1, 1, 1), 1e-8);
  for (double x : {1.0, 2.0})
    for (double y : {0.0, 1.0}) {
      EXPECT_LT(near(x, y, 1, 1, 1, 1), K(x, y, 1, 1, 1, 1));
      EXPECT_NEAR(far(x, y, 1, 1, 1, 1), K(x, y, 1, 1, 1, 1), 1e-8);  // S(0) ~ -0.68/(4 pi h)
    }
  EXPECT_EQ(near(1, 2, 3, 1, 1, 1), IntegratedCoulomb_HorizontalPlates{-20.0}(1, 2, 3, 1, 1, 1));
}

TEST(PlateKernel, MeshIsSymmetricAndFullyWritten) {
  zlv_test::ThreadCount threads(3);
  expect_symmetric_and_full<IntegratedCoulomb_HorizontalPlates>(filled(IntegratedCoulomb_HorizontalPlates{3.0}, 5, 1.0));
  expect_symmetric_and_full<IntegratedCoulomb_HorizontalPlates>(
      filled(IntegratedCoulomb_HorizontalPlates{3.0}, 4, 1.0, 20.0));
}

}  // namespace
