// Derivatives of the tricubic B-spline interpolation with respect to the
// fractional node positions, against closed forms (linear, quadratic and
// bilinear data) and against products of one-dimensional splines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "numerics/fftw_allocator.hpp"
#include "numerics/mesh1d.hpp"
#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"
#include "support/seeded_threads.hpp"

namespace {

using Cubic = TMesh3d_CINT<double>;

// The nine operations by the derivative order along x, y, z.
struct Operation {
  const char* name;
  int dx, dy, dz;
  double (Cubic::*op)(double, double, double) const;
};
const Operation operations[] = {
    {"value", 0, 0, 0, &Cubic::operator()},
    {"deriv_x", 1, 0, 0, &Cubic::deriv_x},
    {"deriv_y", 0, 1, 0, &Cubic::deriv_y},
    {"deriv_z", 0, 0, 1, &Cubic::deriv_z},
    {"second_derivative_1", 2, 0, 0, &Cubic::second_derivative_1},
    {"second_derivative_2", 1, 1, 0, &Cubic::second_derivative_2},
    {"second_derivative_3", 1, 0, 1, &Cubic::second_derivative_3},
    {"second_derivative_4", 0, 2, 0, &Cubic::second_derivative_4},
    {"second_derivative_5", 0, 1, 1, &Cubic::second_derivative_5},
    {"second_derivative_6", 0, 0, 2, &Cubic::second_derivative_6},
};

template <class M>
void fill(M& m, double (*f)(double, double, double)) {
  for (std::size_t i = 0; i < m.size1(); ++i)
    for (std::size_t j = 0; j < m.size2(); ++j)
      for (std::size_t k = 0; k < m.size3(); ++k) m(i, j, k) = f(i, j, k);
}

// Positions along an axis of n nodes: first cell, interior, last cell, nodes,
// the last node.
std::vector<double> positions(std::size_t n) {
  std::vector<double> xs;
  for (std::size_t i = 0; i + 1 < n; ++i)
    for (double u : {0.0, 0.3, 0.75}) xs.push_back(i + u);
  xs.push_back(n - 1.0);
  return xs;
}

double linear(double i, double j, double k) { return 0.5 + 1.5 * i - 2.0 * j + 0.25 * k; }

// Data linear in each index: first derivatives are the slopes (0 along an
// axis of one node), every second derivative vanishes, at every inside
// position and on meshes with small axes.
TEST(MeshCubicDerivatives, LinearDataGiveSlopesAndNoCurvature) {
  struct {
    std::size_t n1, n2, n3;
  } sizes[] = {{4, 4, 4}, {6, 5, 7}, {3, 2, 5}, {4, 1, 4}};
  for (auto s : sizes) {
    Cubic m(s.n1, s.n2, s.n3);
    fill(m, linear);
    const double slope[3] = {1.5, s.n2 > 1 ? -2.0 : 0.0, 0.25};
    for (double x : positions(s.n1))
      for (double y : positions(s.n2))
        for (double z : positions(s.n3)) {
          for (auto const& o : operations) {
            const int order = o.dx + o.dy + o.dz;
            const double expected = order == 0   ? linear(x, y, z)
                                    : order == 2 ? 0.0
                                                 : (o.dx ? slope[0] : o.dy ? slope[1] : slope[2]);
            EXPECT_NEAR((m.*o.op)(x, y, z), expected, 1e-13) << o.name << " at " << x << " " << y << " " << z;
          }
        }
  }
}

// f = i^2 on N1 = 8: d/dx is 2x inside, 1 + u^2 in the first cell and
// f[7] - f[6] = 13 at the last node; d2/dx2 is 2 inside, 2u in the first
// cell, 2(1 - u) in the last and 0 at the last node.
TEST(MeshCubicDerivatives, SquaresAlongTheFirstAxis) {
  Cubic m(8, 4, 5);
  TMesh3d_CINT<StaticVector<4>> cells(8, 4, 5);
  fill(m, [](double i, double, double) { return i * i; });
  for (std::size_t n = 0; n < m.size(); ++n) cells.data()[n][2] = m.data()[n];
  struct {
    double x, d1, d2;
  } cases[] = {{0.0, 1.0, 0.0},   {0.5, 1.25, 1.0},  {0.9, 1.81, 1.8}, {1.0, 2.0, 2.0},   {3.25, 6.5, 2.0},
               {5.99, 11.98, 2.0}, {6.0, 12.0, 2.0}, {6.5, 12.75, 1.0}, {7.0, 13.0, 0.0}};
  for (auto c : cases) {
    for (double y : {0.0, 1.7, 3.0})
      for (double z : {0.0, 2.2, 4.0}) {
        EXPECT_NEAR(m.deriv_x(c.x, y, z), c.d1, 1e-13) << c.x;
        EXPECT_NEAR(m.second_derivative_1(c.x, y, z), c.d2, 1e-13) << c.x;
        EXPECT_NEAR(cells.deriv2_x(c.x, y, z)[2], c.d2, 1e-13) << c.x;
        EXPECT_EQ(cells.deriv2_x(c.x, y, z)[0], 0.0);
      }
  }
  // The last cell, with the phantom node f[8] = 2 f[7] - f[6] = 62 in
  // place of 64: d/dx = 12 + 2u - u^2, from 2x at x = 6 to the end slope 13.
  for (double u : {0.1, 0.8}) EXPECT_NEAR(m.deriv_x(6.0 + u, 1.0, 1.0), 12.0 + 2.0 * u - u * u, 1e-12);
  EXPECT_EQ(m.deriv_x(7.0, 3.0, 0.0), 13.0);  // end nodes along y and z: weight 1
  EXPECT_EQ(m.second_derivative_1(7.0, 2.0, 3.0), 0.0);
}

// f = i j: the mixed xy derivative is 1 everywhere, the other five 0.
TEST(MeshCubicDerivatives, BilinearDataHaveOnlyTheMixedDerivative) {
  Cubic m(5, 6, 4);
  fill(m, [](double i, double j, double) { return i * j; });
  for (double x : positions(5))
    for (double y : positions(6))
      for (double z : {0.0, 1.5, 3.0})
        for (int n = 4; n < 10; ++n) {
          auto const& o = operations[n];
          EXPECT_NEAR((m.*o.op)(x, y, z), n == 5 ? 1.0 : 0.0, 1e-13) << o.name << " " << x << " " << y;
        }
}

// Product data p(i) q(j) r(k): each operation is the product of the
// one-dimensional derivatives of the orders it takes along each axis.
double p_of(double i) { return std::cos(0.6 * i) + 0.2 * i; }
double q_of(double j) { return j * j * j / 10.0 - j; }
double r_of(double k) { return 1.0 / (1.0 + k); }

double d1(Mesh1d_CINT const& m, int order, double x) {
  return order == 0 ? m(x) : order == 1 ? m.deriv(x) : m.deriv2(x);
}

TEST(MeshCubicDerivatives, ProductDataFactorise) {
  const std::size_t n1 = 6, n2 = 5, n3 = 7;
  Cubic m(n1, n2, n3);
  fill(m, [](double i, double j, double k) { return p_of(i) * q_of(j) * r_of(k); });
  Mesh1d_CINT P(n1), Q(n2), R(n3);
  for (std::size_t i = 0; i < n1; ++i) P(i) = p_of(i);
  for (std::size_t j = 0; j < n2; ++j) Q(j) = q_of(j);
  for (std::size_t k = 0; k < n3; ++k) R(k) = r_of(k);
  for (double x : positions(n1))
    for (double y : positions(n2))
      for (double z : {0.0, 0.5, 1.2, 3.7, 5.1, 6.0})
        for (auto const& o : operations) {
          const double expected = d1(P, o.dx, x) * d1(Q, o.dy, y) * d1(R, o.dz, z);
          EXPECT_NEAR((m.*o.op)(x, y, z), expected, 1e-12 * (1.0 + std::fabs(expected)))
              << o.name << " at " << x << " " << y << " " << z;
        }
}

TEST(MeshCubicDerivatives, ZeroOutsideTheMesh) {
  Cubic m(4, 5, 6);
  m.fill(1.0);
  fill(m, linear);
  const double eps = 1e-12, nan = std::numeric_limits<double>::quiet_NaN();
  const double bad[][3] = {{3 + eps, 1, 1}, {-eps, 1, 1}, {1, 4 + eps, 1}, {1, -2, 1},
                           {1, 1, 5 + eps}, {nan, 1, 1},  {1, nan, 1},     {1, 1, nan}};
  TMesh3d_CINT<StaticVector<4>> cells(4, 5, 6);
  cells.fill(StaticVector<4>(1.0, 2.0, 3.0, 4.0));
  for (auto const& p : bad) {
    for (auto const& o : operations) EXPECT_EQ((m.*o.op)(p[0], p[1], p[2]), 0.0) << o.name;
    EXPECT_EQ(cells.deriv_x(p[0], p[1], p[2]), StaticVector<4>());
    EXPECT_EQ(cells.deriv2_z(p[0], p[1], p[2]), StaticVector<4>());
    EXPECT_EQ(cells(p[0], p[1], p[2]), StaticVector<4>());
  }
}

// The same arithmetic for FFTW-aligned storage and for four-double cells,
// whose components are four independent data sets.
TEST(MeshCubicDerivatives, AllocatorsAndFourComponentCellsAgreeExactly) {
  const std::size_t n1 = 5, n2 = 7, n3 = 6;
  Cubic a[4] = {Cubic(n1, n2, n3), Cubic(n1, n2, n3), Cubic(n1, n2, n3), Cubic(n1, n2, n3)};
  TMesh3d_CINT<double, fftwAllocator<double>> aligned(n1, n2, n3);
  TMesh3d_CINT<StaticVector<4>> cells(n1, n2, n3);
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> r(-2.0, 2.0);
  for (std::size_t n = 0; n < cells.size(); ++n)
    for (int c = 0; c < 4; ++c) cells.data()[n][c] = a[c].data()[n] = r(gen);
  for (std::size_t n = 0; n < cells.size(); ++n) aligned.data()[n] = a[0].data()[n];
  std::uniform_real_distribution<double> ux(0.0, n1 - 1.0), uy(0.0, n2 - 1.0), uz(0.0, n3 - 1.0);
  for (int t = 0; t < 300; ++t) {
    const double x = t % 7 == 0 ? 0.0 : ux(gen), y = t % 5 == 0 ? n2 - 1.0 : uy(gen), z = uz(gen);
    EXPECT_EQ(aligned(x, y, z), a[0](x, y, z));
    EXPECT_EQ(aligned.deriv_x(x, y, z), a[0].deriv_x(x, y, z));
    EXPECT_EQ(aligned.deriv_y(x, y, z), a[0].deriv_y(x, y, z));
    EXPECT_EQ(aligned.deriv_z(x, y, z), a[0].deriv_z(x, y, z));
    const StaticVector<4> dx = cells.deriv_x(x, y, z), dy = cells.deriv_y(x, y, z), dz = cells.deriv_z(x, y, z);
    const StaticVector<4> xx = cells.deriv2_x(x, y, z), yy = cells.deriv2_y(x, y, z), zz = cells.deriv2_z(x, y, z);
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(dx[c], a[c].deriv_x(x, y, z));
      EXPECT_EQ(dy[c], a[c].deriv_y(x, y, z));
      EXPECT_EQ(dz[c], a[c].deriv_z(x, y, z));
      EXPECT_EQ(xx[c], a[c].second_derivative_1(x, y, z));
      EXPECT_EQ(yy[c], a[c].second_derivative_4(x, y, z));
      EXPECT_EQ(zz[c], a[c].second_derivative_6(x, y, z));
    }
  }
}

// Worker threads read one mesh at once without locks; the results are those
// of a serial loop.
TEST(MeshCubicDerivatives, ConcurrentReadsMatchSerialReads) {
  zlv_test::ThreadCount threads(4);
  TMesh3d_CINT<StaticVector<4>> cells(9, 8, 10);
  std::mt19937 gen(9);
  std::uniform_real_distribution<double> r(-1.0, 1.0);
  for (auto& c : cells)
    for (double& v : c) v = r(gen);
  const std::size_t n = 4000;
  std::vector<double> pos(3 * n);
  for (std::size_t s = 0; s < n; ++s) {
    pos[3 * s] = 8.0 * std::fabs(r(gen));
    pos[3 * s + 1] = 7.0 * std::fabs(r(gen));
    pos[3 * s + 2] = 9.0 * std::fabs(r(gen));
  }
  std::vector<StaticVector<4>> serial(n), parallel(n);
  auto eval = [&](std::size_t s) {
    const double* p = &pos[3 * s];
    return cells.deriv_x(p[0], p[1], p[2]) + cells(p[0], p[1], p[2]) + cells.deriv2_z(p[0], p[1], p[2]);
  };
  for (std::size_t s = 0; s < n; ++s) serial[s] = eval(s);
  ZLV::parallel_for(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t s = begin; s < end; ++s) parallel[s] = eval(s);
  });
  for (std::size_t s = 0; s < n; ++s) ASSERT_EQ(parallel[s], serial[s]) << s;
}

}  // namespace
