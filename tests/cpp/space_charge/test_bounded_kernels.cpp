// Green's functions of grounded conductors: the round pipe against the
// Bessel series of a point charge on its axis (where that converges), its
// zero on the wall and its large-radius limit, its cell averages against
// quadratures of the point values; the plates' node values, their images
// against the exact cell kernel of each image box, their symmetry and
// large-gap limit; both against the free-space kernel.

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

// The average of f over [a, b]: 8-point Gauss-Legendre on panels.
template <class F>
double average(F&& f, double a, double b, int panels = 64) {
  static const double x[4] = {0.1834346424956498, 0.5255324099163290, 0.7966664774136267, 0.9602898564975363};
  static const double w[4] = {0.3626837833783620, 0.3137066458778873, 0.2223810344533745, 0.1012285362903763};
  const double h = (b - a) / panels;
  double s = 0;
  for (int p = 0; p < panels; ++p) {
    const double c = a + (p + 0.5) * h;
    for (int i = 0; i < 4; ++i) s += w[i] * (f(c - 0.5 * h * x[i]) + f(c + 0.5 * h * x[i]));
  }
  return s / (2 * panels);
}

// The pipe's image part at (rho, z), from the point functions.
double image_part(double rho, double z, double R) { return GreensFunction::pipe_image_potential(rho, std::fabs(z), R); }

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

TEST(PipeKernel, NodeValueAveragesTheImagePartOverTheCell) {
  // A cell longer than the radius (the default mesh of a long bunch) sees
  // the average of I over its length, not I at its centre: against a
  // quadrature of the point values, across the table's end at 1.5 R and
  // outside the wall.
  const double R = 10.0;
  const IntegratedCoulomb_LongCylinder pipe{R};
  const IntegratedCoulomb K;
  for (double hz : {0.5, 4.0, 35.0, 110.0})
    for (double c : {0.0, 1.0, 3.0})
      for (double rho : {0.0, 3.0, 9.0, 12.0}) {
        const double z = c * hz;
        const double expected =
            K(rho, 0, z, 0.3, 0.3, hz) + average([&](double t) { return image_part(rho, t, R); }, z - hz / 2, z + hz / 2);
        EXPECT_NEAR(pipe(rho, 0, z, 0.3, 0.3, hz), expected, 1e-7 / R) << hz << " " << z << " " << rho;
      }
  // For such cells the point value is far off: at the centre node of a
  // 110 mm cell I(0, 0) = -0.069/R against an average of half that.
  const double centre = image_part(0, 0, R);
  EXPECT_GT(std::fabs(pipe(0, 0, 0, 0.3, 0.3, 110) - K(0, 0, 0, 0.3, 0.3, 110) - centre), 0.3 * std::fabs(centre));
}

TEST(PipeKernel, PeriodicNodeValueSumsTheCopiesOfTheBunch) {
  // K + image part + the Green's functions of the copies at z + n d (n != 0),
  // each from its Bessel series, all averaged over the cell's length; the
  // free-space part of the copies within two periods is a cell charge, K in
  // place of 1/(4 pi r).
  const double R = 10.0, d = 25.0;
  const IntegratedCoulomb_LongCylinder pipe{R};
  const IntegratedCoulomb K;
  for (double hz : {1.0, 6.0})
    for (double z : {0.0, 4.0, 12.0, 20.0})
      for (double x : {0.0, 3.0, 8.0}) {
        const double rho = std::hypot(x, 1.0);
        auto cell = [&](auto&& f, double t, int panels = 64) { return average(f, t - hz / 2, t + hz / 2, panels); };
        double reference = K(x, 1, z, 1, 1, hz) + cell([&](double t) { return image_part(rho, t, R); }, z);
        // (Copies beyond 6 periods add below exp(-j_1 125/R) ~ 1e-13; 300
        // terms of the series reach 1e-16 at the nearest copy, 1.5 mm away.)
        for (int n = -6; n <= 6; ++n) {
          if (n == 0) continue;
          const double t = z + n * d;
          reference +=
              cell([&](double s) { return GreensFunction::pipe_series_potential(rho, std::fabs(s), R, 300); }, t, 4);
          if (std::abs(n) <= 2) reference += K(x, 1, t, 1, 1, hz) - cell([&](double s) { return point(rho, s); }, t);
        }
        EXPECT_NEAR(pipe.periodic(x, 1, z, 1, 1, hz, d), reference, 1e-6 * std::fabs(reference)) << x << " " << z;
        EXPECT_EQ(pipe.periodic(x, 1, z, 1, 1, hz, d), pipe.periodic(x, 1, z, 1, 1, hz, -d));
        // Periods away (a cathode image's displacement) the sum over the
        // copies is the same, the copies near the node taken as cells from
        // the nearest one (periodic_copy: about 1e-5 of a copy 20 mm away).
        EXPECT_NEAR(pipe.periodic(x, 1, z + 5 * d, 1, 1, hz, d), reference, 1e-5 * std::fabs(reference) + 5e-8);
      }
}

TEST(PipeKernel, MeshIsSymmetricAndFullyWritten) {
  zlv_test::ThreadCount threads(3);
  expect_symmetric_and_full<IntegratedCoulomb_LongCylinder>(filled(IntegratedCoulomb_LongCylinder{6.0}, 5, 1.0));
  expect_symmetric_and_full<IntegratedCoulomb_LongCylinder>(filled(IntegratedCoulomb_LongCylinder{6.0}, 4, 1.0, 30.0));
}

// ---------------------------------------------------------------- plates

// The 32 image pairs of a unit cell charge at the origin seen at (x, y, z),
// each image box's exact cell kernel.
double image_boxes(double h, double x, double y, double z, double hx, double hy, double hz) {
  const IntegratedCoulomb K;
  double S = 0;
  for (int k = 1; k <= 32; ++k)
    S += (k % 2 == 1 ? -1.0 : 1.0) * (K(x, 2 * k * h + y, z, hx, hy, hz) + K(x, 2 * k * h - y, z, hx, hy, hz));
  return S;
}

TEST(PlateKernel, NodeValuesOfTheImageSeries) {
  struct Case {
    double h, x, y, z, d, value;
  };
  // The images of point charges at the origin, S(0, 0, 0) = (1/(4 pi h))
  // sum_k (-1)^k/k, are -0.0539349 for h = 1 mm; the images of the unit cell
  // are cells too, 1.3e-3 of that less.  Every node adds the free-space cell
  // kernel, at the origin 0.18940054 for unit cells.
  const double S1 = image_boxes(1, 0, 0, 0, 1, 1, 1);
  EXPECT_NEAR(S1, -0.0539349, 1e-4);
  EXPECT_NEAR(IntegratedCoulomb_HorizontalPlates{1}.image_sum(0, 0, 0, 1, 1, 1), S1, 6e-8);
  const double K0 = 0.18940054;
  const Case cases[] = {
      {1, 0, 0, 0, 0, K0 + S1},  {10, 0, 0, 0, 0, K0 - 0.0053935}, {10, 1, 0, 0, 0, 0.0732056},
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

TEST(PlateKernel, ImagesAreCellsOfTheSourcesShape) {
  // Cells long against the gap (the default mesh of a long bunch) see the
  // images of the whole cell, not of a point at its centre: against the
  // exact box kernel of every image, for long, cubic and flat cells.
  struct Cells {
    double hx, hy, hz;
  };
  const double h = 10.0;
  const IntegratedCoulomb_HorizontalPlates plates{h};
  for (Cells const& c : {Cells{0.3, 0.3, 110}, Cells{0.5, 0.5, 0.5}, Cells{2, 3, 0.01}, Cells{0.3, 0.2, 25}})
    for (double x : {0.0, 1.5, 6.0})
      for (double y : {0.0, 2.0, 9.0})
        for (double z : {0.0, 1.0, 3.0}) {
          const double expected = image_boxes(h, x, y, z * c.hz, c.hx, c.hy, c.hz);
          EXPECT_NEAR(plates.image_sum(x, y, z * c.hz, c.hx, c.hy, c.hz), expected, 2e-6 / h)
              << c.hx << " " << c.hy << " " << c.hz << " at " << x << " " << y << " " << z;
        }
  // The point images of a 110 mm cell miss its images' average by 40 %.
  const double point_images = image_boxes(h, 0, 0, 0, 1e-3, 1e-3, 1e-3);
  EXPECT_GT(std::fabs(plates.image_sum(0, 0, 0, 0.3, 0.3, 110) - point_images), 0.3 * std::fabs(point_images));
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
