// ScalarField: placement, bounds, value and gradient against closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fields/scalar_field.hpp"
#include "support/mesh_fields.hpp"

namespace {

using zlv_test::Grid;

// Off-centre, unequal spacings, 5 x 4 x 6 nodes.
const Grid grid{5, 4, 6, -1.5, 2.0, 0.5, 0.25, 0.75};

double linear(double x, double y, double z) { return 0.7 + 1.25 * x - 3.0 * y + 0.5 * z; }

// The cubic B-spline reproduces data linear in the node coordinates, at the
// edges too, so value and gradient are the plane's own.
TEST(ScalarField, ReproducesLinearDataInsideIncludingBounds) {
  const ScalarField f(zlv_test::sample_scalar(grid, linear), grid.x0, grid.y0, grid.hx, grid.hy, grid.hz);
  const StaticVector<3> first = grid.first(), last = grid.last();
  const StaticVector<3> points[] = {first, last, {-1.2, 2.3, 0.4}, {0.45, 2.74, 3.7}, {first[0], last[1], 2.0},
                                    {last[0], 2.5, 0.0}};
  for (StaticVector<3> const& p : points) {
    SCOPED_TRACE(testing::Message() << "at " << p[0] << " " << p[1] << " " << p[2]);
    EXPECT_NEAR(f(p[0], p[1], p[2]), linear(p[0], p[1], p[2]), 1e-13);
    const StaticVector<3> g = f.grad(p[0], p[1], p[2]);
    EXPECT_NEAR(g[0], 1.25, 1e-12);
    EXPECT_NEAR(g[1], -3.0, 1e-12);
    EXPECT_NEAR(g[2], 0.5, 1e-12);
  }
  // The last node is that node's value.
  EXPECT_EQ(f(last[0], last[1], last[2]), f.get_mesh()(4, 3, 5));
}

TEST(ScalarField, IsZeroOutsideTheMesh) {
  const ScalarField f(zlv_test::sample_scalar(grid, linear), grid.x0, grid.y0, grid.hx, grid.hy, grid.hz);
  const StaticVector<3> last = grid.last();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double eps = 1e-9;
  // Just beyond each face; z < 0 whatever x0 and y0 (no z origin); NaN.
  const StaticVector<3> points[] = {{last[0] + eps, last[1], last[2]}, {last[0], last[1] + eps, last[2]},
                                    {last[0], last[1], last[2] + eps}, {grid.x0 - eps, 2.5, 1.0},
                                    {-1.0, grid.y0 - eps, 1.0},      {-1.0, 2.5, -eps},
                                    {nan, 2.5, 1.0}};
  for (StaticVector<3> const& p : points) {
    SCOPED_TRACE(testing::Message() << "at " << p[0] << " " << p[1] << " " << p[2]);
    EXPECT_EQ(f(p[0], p[1], p[2]), 0.0);
    EXPECT_EQ(f.grad(p[0], p[1], p[2]), StaticVector<3>());
  }
}

// A smooth field: value and gradient approach the closed form at second
// order in the spacing (the B-spline smooths by h^2 f''/6 per axis).
TEST(ScalarField, ConvergesToASmoothFieldAtSecondOrder) {
  const auto phi = [](double x, double y, double z) { return std::sin(0.3 * x) * std::cos(0.2 * y) * std::exp(0.1 * z); };
  const auto grad = [](double x, double y, double z) {
    return StaticVector<3>(0.3 * std::cos(0.3 * x) * std::cos(0.2 * y) * std::exp(0.1 * z),
                           -0.2 * std::sin(0.3 * x) * std::sin(0.2 * y) * std::exp(0.1 * z),
                           0.1 * std::sin(0.3 * x) * std::cos(0.2 * y) * std::exp(0.1 * z));
  };
  const StaticVector<3> probes[] = {{-1.3, 0.7, 4.1}, {2.2, -1.9, 3.3}, {0.1, 0.2, 5.9}};
  Grid g{9, 9, 9, -4.0, -4.0, 1.0, 1.0, 1.0};  // probes at least two cells from every face
  double previous_value = 0, previous_grad = 0;
  for (int level = 0; level < 3; ++level, g = g.refined()) {
    const ScalarField f(zlv_test::sample_scalar(g, phi), g.x0, g.y0, g.hx, g.hy, g.hz);
    double value_error = 0, grad_error = 0;
    for (StaticVector<3> const& p : probes) {
      value_error = std::fmax(value_error, std::fabs(f(p[0], p[1], p[2]) - phi(p[0], p[1], p[2])));
      grad_error = std::fmax(grad_error, norm(f.grad(p[0], p[1], p[2]) - grad(p[0], p[1], p[2])));
    }
    if (level > 0) {
      EXPECT_GT(previous_value / value_error, 3.5) << "level " << level;
      EXPECT_GT(previous_grad / grad_error, 3.5) << "level " << level;
    }
    previous_value = value_error;
    previous_grad = grad_error;
  }
  EXPECT_LT(previous_value, 2e-3);
}

TEST(ScalarField, DefaultIsZeroEverywhere) {
  const ScalarField f;
  EXPECT_EQ(f.get_mesh().size(), 64u);
  for (double x : {0.0, 1.5, 3.0, -1.0, 4.0}) {
    EXPECT_EQ(f(x, x, x), 0.0);
    EXPECT_EQ(f.grad(x, x, x), StaticVector<3>());
  }
}

TEST(ScalarField, CloneAndCopiesAreIndependent) {
  const ScalarField f(zlv_test::sample_scalar(grid, linear), grid.x0, grid.y0, grid.hx, grid.hy, grid.hz);
  std::unique_ptr<ScalarField> c = f.clone();
  EXPECT_EQ((*c)(-1.2, 2.3, 0.4), f(-1.2, 2.3, 0.4));
  *c = ScalarField();
  ScalarField copy = f;
  copy = ScalarField(Mesh3d(2, 2, 2), 0, 0, 1, 1, 1);
  EXPECT_EQ((*c)(-1.2, 2.3, 0.4), 0.0);
  EXPECT_NEAR(f(-1.2, 2.3, 0.4), linear(-1.2, 2.3, 0.4), 1e-13);
  EXPECT_EQ(f.get_mesh().size(), 120u);
}

}  // namespace
