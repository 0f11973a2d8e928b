// Cubic B-spline interpolation of 1-, 2- and 3-D meshes.  The reference is
// the textbook form: the data, extended by one linearly extrapolated phantom
// node at each end, convolved with the centred cubic B-spline
//   beta(t) = 2/3 - t^2 + |t|^3/2 for |t| < 1,  (2 - |t|)^3/6 for 1 <= |t| < 2,
// and its derivatives; plus closed forms for quadratic and linear data.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "numerics/fftw_complex.hpp"
#include "numerics/mesh1d.hpp"
#include "numerics/mesh2d.hpp"
#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

// d^D/dt^D beta(t); the third derivative is taken from the right (cells are
// [i, i + 1)), matching the cell in which a position lies.
double beta(int D, double t) {
  if (D == 3) {
    if (t >= -1.0 && t < 1.0) return t < 0 ? -3.0 : 3.0;
    if (t >= -2.0 && t < 2.0) return t < 0 ? 1.0 : -1.0;
    return 0.0;
  }
  const double a = std::fabs(t), s = t < 0 ? -1.0 : 1.0;
  if (a < 1.0) {
    switch (D) {
      case 0: return 2.0 / 3.0 - t * t + a * a * a / 2.0;
      case 1: return -2.0 * t + 1.5 * t * a;
      default: return -2.0 + 3.0 * a;
    }
  }
  if (a < 2.0) {
    const double b = 2.0 - a;
    switch (D) {
      case 0: return b * b * b / 6.0;
      case 1: return -s * b * b / 2.0;
      default: return b;
    }
  }
  return 0.0;
}

double reference(int D, std::vector<double> const& f, double x) {
  const long n = static_cast<long>(f.size());
  if (D == 3 && x == n - 1.0) x = std::nextafter(x, 0.0);  // the last cell's constant
  auto g = [&](long k) { return k < 0 ? 2 * f[0] - f[1] : k >= n ? 2 * f[n - 1] - f[n - 2] : f[k]; };
  double s = 0.0;
  for (long k = -1; k <= n; ++k) s += g(k) * beta(D, x - k);
  return s;
}

Mesh1d_CINT mesh_of(std::vector<double> const& f) {
  Mesh1d_CINT m(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) m(i) = f[i];
  return m;
}

double derivative(Mesh1d_CINT const& m, int D, double x) {
  switch (D) {
    case 0: return m(x);
    case 1: return m.deriv(x);
    case 2: return m.deriv2(x);
    default: return m.deriv3(x);
  }
}

// Positions across every cell: nodes, just below nodes, fractions.
std::vector<double> positions(std::size_t n) {
  std::vector<double> xs;
  for (std::size_t i = 0; i + 1 < n; ++i)
    for (double u : {0.0, 1e-9, 0.25, 0.5, 0.8, 1.0 - 1e-9}) xs.push_back(i + u);
  xs.push_back(n - 1.0);
  return xs;
}

TEST(MeshCubic, OneDimensionalAgreesWithTheBSplineKernel) {
  for (std::size_t n : {4u, 5u, 6u, 9u}) {
    std::vector<double> f(n);
    for (std::size_t k = 0; k < n; ++k) f[k] = std::sin(0.9 * k) + 0.1 * k * k - 0.5;
    const Mesh1d_CINT m = mesh_of(f);
    for (double x : positions(n))
      for (int D = 0; D <= 3; ++D)
        EXPECT_NEAR(derivative(m, D, x), reference(D, f, x), 1e-12) << "n " << n << " x " << x << " D " << D;
    EXPECT_EQ(m(0.0), f[0]);  // the end nodes exactly
    EXPECT_EQ(m(n - 1.0), f[n - 1]);
  }
}

// Quadratic data f[k] = k^2 on 8 nodes: closed forms of the spline.
TEST(MeshCubic, SquaresOnEightNodes) {
  std::vector<double> f(8);
  for (std::size_t k = 0; k < 8; ++k) f[k] = double(k * k);
  const Mesh1d_CINT m = mesh_of(f);
  for (int i = 1; i <= 6; ++i) EXPECT_NEAR(m(double(i)), i * i + 1.0 / 3.0, 1e-13) << i;  // smoothed
  EXPECT_EQ(m(0.0), 0.0);
  EXPECT_EQ(m(7.0), 49.0);
  for (double u : {0.0, 0.3, 0.7, 0.95}) {
    EXPECT_NEAR(m.deriv(u), 1.0 + u * u, 1e-14);  // first cell
    EXPECT_NEAR(m.deriv2(u), 2.0 * u, 1e-14);
    EXPECT_NEAR(m.deriv3(u), 2.0, 1e-14);
    EXPECT_NEAR(m.deriv2(6.0 + u), 2.0 * (1.0 - u), 1e-13);  // last cell
    EXPECT_NEAR(m.deriv3(6.0 + u), -2.0, 1e-13);
    for (int i = 1; i <= 5; ++i) {
      EXPECT_NEAR(m.deriv(i + u), 2.0 * (i + u), 1e-13);
      EXPECT_NEAR(m.deriv2(i + u), 2.0, 1e-13);
      EXPECT_NEAR(m.deriv3(i + u), 0.0, 1e-13);
    }
  }
  EXPECT_EQ(m.deriv(7.0), 13.0);
  EXPECT_EQ(m.deriv2(7.0), 0.0);
  EXPECT_EQ(m.deriv3(7.0), -2.0);  // the last cell's value
}

// Linear data are reproduced at every inside position, with slope b and no
// curvature, on meshes of any size.
TEST(MeshCubic, LinearDataAreExact) {
  const double a = -1.5, b = 0.625;
  for (std::size_t n = 1; n <= 8; ++n) {
    std::vector<double> f(n);
    for (std::size_t k = 0; k < n; ++k) f[k] = a + b * k;
    const Mesh1d_CINT m = mesh_of(f);
    const double slope = n == 1 ? 0.0 : b;
    for (double x : positions(n)) {
      EXPECT_NEAR(m(x), a + b * x, 1e-14) << n << " " << x;
      EXPECT_NEAR(m.deriv(x), slope, 1e-14) << n << " " << x;
      EXPECT_NEAR(m.deriv2(x), 0.0, 1e-14) << n << " " << x;
      EXPECT_NEAR(m.deriv3(x), 0.0, 1e-14) << n << " " << x;
    }
  }
}

// One node: a constant; two: the line; three: the parabola through them.
TEST(MeshCubic, SmallMeshesAreThePolynomialThroughTheNodes) {
  const Mesh1d_CINT one = mesh_of({2.0});
  EXPECT_EQ(one(0.0), 2.0);
  EXPECT_EQ(one.deriv(0.0), 0.0);
  EXPECT_EQ(one(0.1), 0.0);

  const Mesh1d_CINT two = mesh_of({2.0, -1.0});
  const Mesh1d_CINT three = mesh_of({1.0, 4.0, 2.0});
  for (double x : {0.0, 0.2, 0.5, 0.9, 1.0, 1.4, 2.0}) {
    if (x <= 1.0) {
      EXPECT_NEAR(two(x), 2.0 - 3.0 * x, 1e-15);
      EXPECT_EQ(two.deriv(x), -3.0);
      EXPECT_EQ(two.deriv2(x) + two.deriv3(x), 0.0);
    }
    // p(x) = 1 + 5.5 x - 2.5 x^2 passes through (0, 1), (1, 4), (2, 2).
    EXPECT_NEAR(three(x), 1.0 + 5.5 * x - 2.5 * x * x, 1e-14) << x;
    EXPECT_NEAR(three.deriv(x), 5.5 - 5.0 * x, 1e-14) << x;
    EXPECT_EQ(three.deriv2(x), -5.0);
    EXPECT_EQ(three.deriv3(x), 0.0);
  }
  EXPECT_EQ(three(1.0), 4.0);
  EXPECT_EQ(two(1.0 + 1e-15), 0.0);
}

// The jets of the field expansions on cubic data f[k] = k^3 + c k^2, whose
// spline in the interior cells is the polynomial f + f''/6 =
// x^3 + x + c (x^2 + 1/3) (the kernel's second moment is 1/3): every node
// interval, the first and the last included, gives the data's
// second and third derivatives 6x + 2c and 6 exactly (central second
// differences inside, the one-sided ones of the same order at the ends); the
// cubic jet also the value and slope of that polynomial.  The linear
// mesh's jet has its own value and slope, and the same d2 and d3.
TEST(MeshCubic, JetsGiveTheDerivativesOfCubicDataInEveryInterval) {
  const double c = -2.5;
  for (std::size_t n : {4u, 5u, 9u}) {
    Mesh1d_CINT cubic(n);
    Mesh1d_LINT linear(n);
    for (std::size_t k = 0; k < n; ++k) cubic(k) = linear(k) = double(k * k * k) + c * double(k * k);
    for (double x : positions(n)) {
      const Jet1d<double> j = cubic.jet(x), l = linear.jet(x);
      const double tol = 1e-11 * double(n * n * n);
      EXPECT_NEAR(j.value, x * x * x + x + c * (x * x + 1.0 / 3.0), tol) << n << " " << x;
      EXPECT_NEAR(j.d1, 3 * x * x + 1 + 2 * c * x, tol) << n << " " << x;
      EXPECT_NEAR(j.d2, 6 * x + 2 * c, tol) << n << " " << x;
      EXPECT_NEAR(j.d3, 6.0, tol) << n << " " << x;
      EXPECT_EQ(l.value, linear(x));
      EXPECT_EQ(l.d1, linear.deriv(x));
      EXPECT_NEAR(l.d2, 6 * x + 2 * c, tol) << n << " " << x;
      EXPECT_NEAR(l.d3, 6.0, tol) << n << " " << x;
    }
  }
  // Below four nodes the cubic jet is the polynomial through the nodes, the
  // linear one's second difference a constant; outside, zeros.
  Mesh1d_CINT three(3);
  Mesh1d_LINT three_l(3);
  for (std::size_t k = 0; k < 3; ++k) three(k) = three_l(k) = double(k * k);
  EXPECT_DOUBLE_EQ(three.jet(1.5).value, 2.25);
  EXPECT_DOUBLE_EQ(three.jet(1.5).d2, 2.0);
  EXPECT_EQ(three.jet(1.5).d3, 0.0);
  EXPECT_EQ(three_l.jet(0.5).d2, 2.0);
  EXPECT_EQ(three_l.jet(0.5).d3, 0.0);
  for (double x : {-1e-12, 2.0 + 1e-12, nan}) {
    const Jet1d<double> j = three.jet(x), l = three_l.jet(x);
    EXPECT_EQ(j.value + j.d1 + j.d2 + j.d3 + l.value + l.d1 + l.d2 + l.d3, 0.0) << x;
  }
}

TEST(MeshCubic, ZeroOutsideForValuesAndDerivatives) {
  for (std::size_t n = 0; n <= 5; ++n) {
    Mesh1d_CINT m(n);
    m.fill(3.0);
    m(n) = 9.0;  // the spare element is never interpolated
    for (double x : {-1e-300, -0.5, n - 1.0 + 1e-12, n + 3.0, nan}) {
      EXPECT_EQ(m(x), 0.0) << n << " " << x;
      EXPECT_EQ(m.deriv(x), 0.0);
      EXPECT_EQ(m.deriv2(x), 0.0);
      EXPECT_EQ(m.deriv3(x), 0.0);
    }
  }
  Mesh1d_CINT empty(0);
  EXPECT_EQ(empty(0.0), 0.0);
  TMesh2d_CINT<double> p(4, 5);
  p.fill(1.0);
  TMesh3d_CINT<double> q(4, 4, 4);
  q.fill(1.0);
  for (double bad : {-1e-12, 3.0 + 1e-12, nan}) {
    EXPECT_EQ(p(bad, 1.0), 0.0);
    EXPECT_EQ(p(1.0, bad == 3.0 + 1e-12 ? 4.0 + 1e-12 : bad), 0.0);
    EXPECT_EQ(q(1.0, bad, 2.0), 0.0);
    EXPECT_EQ(q(bad, 1.0, 2.0), 0.0);
    EXPECT_EQ(q(1.0, 1.0, bad), 0.0);
  }
  EXPECT_NEAR(p(3.0, 4.0), 1.0, 1e-15);
}

// Real and imaginary parts use the same real weights, independently.
TEST(MeshCubic, ComplexDataArePartWise) {
  const std::size_t n = 7;
  std::vector<double> re(n), im(n);
  ComplexMesh1d_CINT z(n);
  for (std::size_t k = 0; k < n; ++k) {
    re[k] = std::cos(0.4 * k);
    im[k] = k * k - 3.0;
    z(k) = fftwComplex<double>(re[k], im[k]);
  }
  const Mesh1d_CINT r = mesh_of(re), i = mesh_of(im);
  for (double x : positions(n)) {
    EXPECT_EQ(z(x), fftwComplex<double>(r(x), i(x)));
    EXPECT_EQ(z.deriv(x), fftwComplex<double>(r.deriv(x), i.deriv(x)));
    EXPECT_EQ(z.deriv2(x), fftwComplex<double>(r.deriv2(x), i.deriv2(x)));
    EXPECT_EQ(z.deriv3(x), fftwComplex<double>(r.deriv3(x), i.deriv3(x)));
  }
}

// Product data p(i) q(j) [r(k)] give the product of the one-dimensional
// splines; axes of fewer than four nodes follow the one-dimensional rules.
double p_of(std::size_t i) { return 1.0 + std::sin(0.7 * i); }
double q_of(std::size_t j) { return 0.5 * j * j - j + 2.0; }
double r_of(std::size_t k) { return std::exp(-0.3 * k); }

Mesh1d_CINT line(std::size_t n, double (*f)(std::size_t)) {
  std::vector<double> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = f(k);
  return mesh_of(v);
}

TEST(MeshCubic, TwoDimensionalIsTheTensorProduct) {
  struct {
    std::size_t n1, n2;
  } sizes[] = {{4, 4}, {5, 8}, {7, 3}, {2, 6}, {4, 1}};
  for (auto s : sizes) {
    TMesh2d_CINT<double> m(s.n1, s.n2);
    TMesh2d_CINT<StaticVector<2, fftwComplex<double>>> field(s.n1, s.n2);
    for (std::size_t i = 0; i < s.n1; ++i)
      for (std::size_t j = 0; j < s.n2; ++j) {
        m(i, j) = p_of(i) * q_of(j);
        field(i, j) = StaticVector<2, fftwComplex<double>>(fftwComplex<double>(m(i, j), -m(i, j)),
                                                           fftwComplex<double>(0.0, 2.0 * m(i, j)));
      }
    const Mesh1d_CINT P = line(s.n1, p_of), Q = line(s.n2, q_of);
    for (double x : positions(s.n1))
      for (double y : positions(s.n2)) {
        const double v = m(x, y);
        EXPECT_NEAR(v, P(x) * Q(y), 1e-12 * (1.0 + std::fabs(v))) << s.n1 << "x" << s.n2 << " " << x << " " << y;
        const StaticVector<2, fftwComplex<double>> c = field(x, y);
        EXPECT_EQ(c[0], fftwComplex<double>(v, -v));
        EXPECT_EQ(c[1], fftwComplex<double>(0.0, 2.0 * v));
      }
  }
}

TEST(MeshCubic, ThreeDimensionalIsTheTensorProduct) {
  struct {
    std::size_t n1, n2, n3;
  } sizes[] = {{4, 4, 4}, {6, 5, 7}, {3, 4, 5}, {5, 2, 4}, {4, 6, 1}};
  for (auto s : sizes) {
    TMesh3d_CINT<double> m(s.n1, s.n2, s.n3);
    TMesh3d_CINT<StaticVector<3, fftwComplex<double>>> rf(s.n1, s.n2, s.n3);
    for (std::size_t i = 0; i < s.n1; ++i)
      for (std::size_t j = 0; j < s.n2; ++j)
        for (std::size_t k = 0; k < s.n3; ++k) {
          m(i, j, k) = p_of(i) * q_of(j) * r_of(k);
          rf(i, j, k)[2] = fftwComplex<double>(0.0, m(i, j, k));
        }
    const Mesh1d_CINT P = line(s.n1, p_of), Q = line(s.n2, q_of), R = line(s.n3, r_of);
    for (double x : positions(s.n1))
      for (double y : {0.0, 0.4, 1.0, s.n2 - 1.5, s.n2 - 1.0})
        for (double z : positions(s.n3)) {
          const double v = m(x, y, z);
          EXPECT_NEAR(v, P(x) * Q(y) * R(z), 1e-12 * (1.0 + std::fabs(v))) << x << " " << y << " " << z;
          EXPECT_EQ(rf(x, y, z)[2], fftwComplex<double>(0.0, v));
          EXPECT_EQ(rf(x, y, z)[0], fftwComplex<double>());
        }
    // Corner nodes are reproduced exactly.
    EXPECT_EQ(m(0.0, 0.0, 0.0), m(0, 0, 0));
    EXPECT_EQ(m(s.n1 - 1.0, s.n2 - 1.0, s.n3 - 1.0), m(s.n1 - 1, s.n2 - 1, s.n3 - 1));
  }
  // An interior node is smoothed along each axis: k^2 data give k^2 + 1/3.
  TMesh3d_CINT<double> sq(4, 6, 5);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 6; ++j)
      for (std::size_t k = 0; k < 5; ++k) sq(i, j, k) = double(j * j);
  for (int j = 1; j <= 4; ++j) EXPECT_NEAR(sq(2.0, double(j), 3.0), j * j + 1.0 / 3.0, 1e-13);
}

}  // namespace
