// Linear interpolation of 1-, 2- and 3-D meshes and the cloud-in-cell
// deposit, checked against multilinear closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "numerics/fftw_allocator.hpp"
#include "numerics/fftw_complex.hpp"
#include "numerics/mesh1d.hpp"
#include "numerics/mesh2d.hpp"
#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"

namespace {

// Compares mesh lookups and deposits with results known beforehand. The interpolation tests fill
// meshes from a polynomial or seeded random numbers, read them at real coordinates measured in
// node spacings from node 0, and compare with the polynomial, the stored nodes or hand-made
// averages. The deposit tests go the other way: they spread a value over nodes, then read the
// nodes back. The adjoint test joins the two paths by pairing deposited weights with an
// interpolated mesh. Each test builds its own meshes, so the tests share only constants and
// stateless helpers and can run in any order.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Multilinear in (x, y, z): the trilinear form reproduces it exactly, cross
// terms included.
double multilinear(double x, double y, double z) {
  // No variable occurs above the first power, so the form is a straight line along each axis.
  // Setting y = 0, or x = z = 0, gives the reference for the 2-D and 1-D meshes.
  return 0.5 + 2.0 * x - 1.25 * y + 0.75 * z + 0.5 * x * y - 0.3 * y * z + 0.2 * x * z + 0.1 * x * y * z;
}

template <class M>
void fill3(M& m, double (*f)(double, double, double)) {
  // Node indices double as coordinates: node (i, j, k) gets f at exactly that point, which fixes
  // unit spacing and an origin at node 0.
  for (std::size_t i = 0; i < m.size1(); ++i)
    for (std::size_t j = 0; j < m.size2(); ++j)
      for (std::size_t k = 0; k < m.size3(); ++k) m(i, j, k) = f(i, j, k);
}

// Absolute rounding allowance for values of order 10.
const double tol = 1e-13;

TEST(MeshLinear, MultilinearDataAreReproducedEverywhere) {
  // The extents differ within the second and third sizes, so exchanged axes would show up. An
  // extent of 2 leaves a single cell, where the first and the last cell coincide.
  struct Size {
    std::size_t n1, n2, n3;
  } sizes[] = {{4, 4, 4}, {2, 5, 3}, {6, 2, 7}};
  for (auto s : sizes) {
    TMesh3d_LINT<double> m3(s.n1, s.n2, s.n3);
    fill3(m3, multilinear);
    TMesh2d_LINT<double> m2(s.n1, s.n3);
    Mesh1d_LINT m1(s.n2);
    for (std::size_t i = 0; i < s.n1; ++i)
      for (std::size_t k = 0; k < s.n3; ++k) m2(i, k) = multilinear(i, 0.0, k);
    for (std::size_t j = 0; j < s.n2; ++j) m1(j) = multilinear(0.0, j, 0.0);
    // The largest valid coordinate is the node count minus one. For size {2, 5, 3} these are 1, 4
    // and 2, so the fraction 0.77 along y gives 3.08, which lies in the last cell with weight 0.08
    // on node 4.
    const double X = s.n1 - 1.0, Y = s.n2 - 1.0, Z = s.n3 - 1.0;
    const double fractions[] = {0.0, 0.13, 0.5, 0.77, 0.999, 1.0};
    for (double a : fractions)
      for (double b : fractions)
        for (double c : fractions) {
          const double x = a * X, y = b * Y, z = c * Z;  // edges and last nodes included
          EXPECT_NEAR(m3(x, y, z), multilinear(x, y, z), tol) << x << " " << y << " " << z;
          EXPECT_NEAR(m2(x, z), multilinear(x, 0.0, z), tol);
          EXPECT_NEAR(m1(y), multilinear(0.0, y, 0.0), tol);
        }
  }
}

TEST(MeshLinear, NodesAndCellCentres) {
  TMesh3d_LINT<double> m(3, 4, 5);
  TMesh2d_LINT<double> p(4, 3);
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> r(-3.0, 3.0);
  for (double& v : m) v = r(gen);
  for (double& v : p) v = r(gen);
  // Indices cast to double go through interpolation, while plain indices read the stored node.
  // Equality is exact because at a node one weight is 1 and the others are 0; the last node of
  // each axis is included.
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 4; ++j)
      for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(m(double(i), double(j), double(k)), m(i, j, k));
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(p(double(i), double(j)), p(i, j));

  // The point (1.5, 2.5, 3.5) is the centre of the last cell of the 3 x 4 x 5 mesh, so its eight
  // corners weigh 1/8 each.
  const double mean8 = (m(1, 2, 3) + m(2, 2, 3) + m(1, 3, 3) + m(2, 3, 3) + m(1, 2, 4) + m(2, 2, 4) + m(1, 3, 4) +
                        m(2, 3, 4)) / 8.0;
  EXPECT_NEAR(m(1.5, 2.5, 3.5), mean8, 1e-15);
  // In 2-D the centre of cell (2, 0) gives its four corners 1/4 each.
  const double mean4 = (p(2, 0) + p(3, 0) + p(2, 1) + p(3, 1)) / 4.0;
  EXPECT_NEAR(p(2.5, 0.5), mean4, 1e-15);
}

TEST(MeshLinear, ZeroOutsideAndForNaN) {
  Mesh1d_LINT a(4);
  TMesh2d_LINT<StaticVector<2>> b(3, 3);
  TMesh3d_LINT<fftwComplex<double>> c(2, 3, 4);
  // Non-zero fills make a zero value outside attributable to the range rule and not to the data.
  a.fill(1.0);
  b.fill(StaticVector<2>(1.0, 2.0));
  c.fill(fftwComplex<double>(1.0, 1.0));
  const double eps = 1e-12;
  // Every entry lies outside each axis it is used on, as the longest has its last node at 3. -eps
  // would truncate to index 0, so the range has to be tested on the real coordinate; NaN fails
  // every ordered comparison and must still count as outside.
  const double bad[] = {-eps, -1.0, 3.0 + eps, 10.0, nan, inf, -inf};
  for (double x : bad) {
    EXPECT_EQ(a(x), 0.0) << x;
    EXPECT_EQ(a.deriv(x), 0.0) << x;
    EXPECT_EQ(b(x, 1.0), StaticVector<2>()) << x;
    EXPECT_EQ(b(1.0, x), StaticVector<2>()) << x;
    EXPECT_EQ(c(0.5, 1.0, x), fftwComplex<double>()) << x;
    EXPECT_EQ(c(x, 1.0, 1.0), fftwComplex<double>()) << x;
  }
  EXPECT_EQ(c(1.0 + eps, 1.0, 1.0), fftwComplex<double>());  // N1 = 2: beyond the last node
  // The far corner itself is still inside and returns the full node value.
  EXPECT_EQ(c(1.0, 2.0, 3.0), fftwComplex<double>(1.0, 1.0));
  EXPECT_EQ(b(2.0, 2.0), StaticVector<2>(1.0, 2.0));

  // An axis of one node: that node at 0, zero elsewhere; no node: always zero.
  TMesh3d_LINT<double> flat(3, 1, 3);
  flat.fill(4.0);
  EXPECT_EQ(flat(1.5, 0.0, 0.5), 4.0);
  // The range has no tolerance: even 1e-300 is beyond the only node of the y axis.
  EXPECT_EQ(flat(1.5, 1e-300, 0.5), 0.0);
  Mesh1d_LINT one(1), none(0);
  one(0) = 2.5;
  EXPECT_EQ(one(0.0), 2.5);
  EXPECT_EQ(one(0.5), 0.0);
  // A slope needs two nodes, so a mesh of one node answers 0 even at its node.
  EXPECT_EQ(one.deriv(0.0), 0.0);
  EXPECT_EQ(none(0.0), 0.0);
  EXPECT_EQ(none.deriv(0.0), 0.0);
}

// The slope is the difference of the cell's two nodes, constant within the
// cell; at the last node that of the last cell.
TEST(MeshLinear, OneDimensionalDerivatives) {
  Mesh1d_LINT m(4);
  // The three cell slopes are 3 - 1 = 2, 2.5 - 3 = -0.5 and -1 - 2.5 = -3.5. An inner node belongs
  // to the cell on its right, so x = 1 gives -0.5 and not 2. These values are exact in binary,
  // hence the exact comparisons.
  const double f[] = {1.0, 3.0, 2.5, -1.0};
  for (std::size_t i = 0; i < 4; ++i) m(i) = f[i];
  struct {
    double x, slope;
  } cases[] = {{0.0, 2.0}, {0.6, 2.0}, {1.0, -0.5}, {1.99, -0.5}, {2.0, -3.5}, {2.5, -3.5}, {3.0, -3.5}};
  for (auto c : cases) {
    EXPECT_EQ(m.deriv(c.x), c.slope) << c.x;
    EXPECT_EQ(m.deriv2(c.x), 0.0);
    EXPECT_EQ(m.deriv3(c.x), 0.0);
  }
  ComplexMesh1d_LINT z(2);
  z(0) = fftwComplex<double>(1.0, 2.0);
  z(1) = fftwComplex<double>(-1.0, 5.0);
  // The slope is (-1, 5) - (1, 2) = (-2, 3), and the value at 0.25 is (1, 2) + 0.25 * (-2, 3) =
  // (0.5, 2.75).
  EXPECT_EQ(z.deriv(0.3), fftwComplex<double>(-2.0, 3.0));
  EXPECT_EQ(z.deriv(1.0), fftwComplex<double>(-2.0, 3.0));
  EXPECT_EQ(z(0.25), fftwComplex<double>(0.5, 2.75));
}

// ---------------------------------------------------------------- deposit

template <class M>
double total(M const& m) {
  // Iteration covers the nodes but not the spare element, which is why the deposit tests check
  // spare() separately.
  double s = 0.0;
  for (double v : m) s += v;
  return s;
}

TEST(MeshDeposit, WeightsAtNodesLastNodesAndCellCentres) {
  // Positions on a node, several of them on the last node of one or more axes, where there is no
  // upper neighbour to take a share.
  struct {
    double x, y, z;
    std::size_t i, j, k;  // node that receives everything
  } whole[] = {{1, 2, 0, 1, 2, 0}, {3, 1, 1, 3, 1, 1}, {0, 3, 4, 0, 3, 4}, {3, 3, 4, 3, 3, 4}};
  for (auto c : whole) {
    Mesh3d m(4, 4, 5);
    m.deposit(2.5, c.x, c.y, c.z);
    EXPECT_EQ(m(c.i, c.j, c.k), 2.5);
    EXPECT_EQ(total(m), 2.5);
    EXPECT_EQ(m.spare(), 0.0);
  }
  Mesh3d m(3, 3, 3);
  // A cell centre splits 8.0 into eight shares of 1.0, on i = 0..1, j = 1..2 and k = 0..1.
  m.deposit(8.0, 0.5, 1.5, 0.5);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(m(i, j, k), (i < 2 && j >= 1 && k < 2) ? 1.0 : 0.0);
  // On a face, an edge: weights only along the free axes.
  Mesh3d n(3, 3, 3);
  // x and z sit on their last node and take weight 1 there; y = 0.25 splits the value into 0.75
  // and 0.25.
  n.deposit(1.0, 2.0, 0.25, 2.0);
  EXPECT_EQ(n(2, 0, 2), 0.75);
  EXPECT_EQ(n(2, 1, 2), 0.25);
  EXPECT_EQ(total(n), 1.0);
}

TEST(MeshDeposit, OutsideOrNaNChangesNothing) {
  Mesh3d m(3, 4, 5);
  const double eps = 1e-12;
  // The last nodes are 2, 3 and 4. One coordinate out of range is enough to drop the whole
  // deposit, with no partial share left on a node or in the spare element.
  const double bad[][3] = {{-eps, 1, 1}, {2 + eps, 1, 1}, {1, 3 + eps, 1}, {1, 1, 4 + eps}, {1, 1, -7},
                           {nan, 1, 1},  {1, nan, 1},     {1, 1, nan},     {inf, 0, 0},    {0, 0, -inf}};
  for (auto const& p : bad) m.deposit(1.0, p[0], p[1], p[2]);
  EXPECT_EQ(total(m), 0.0);
  EXPECT_EQ(m.spare(), 0.0);
  Mesh3d empty(0, 3, 3);
  empty.deposit(1.0, 0.0, 0.0, 0.0);
  EXPECT_EQ(empty.spare(), 0.0);
}

// Every inside deposit adds the whole value; the deposit is the transpose of
// trilinear interpolation (sum of node weight times g equals g interpolated).
TEST(MeshDeposit, ConservesTheTotalAndIsTheAdjointOfInterpolation) {
  std::mt19937 gen(11);
  // The upper limits are the last nodes of the 6 x 3 x 7 meshes, so every draw is inside and must
  // be conserved.
  std::uniform_real_distribution<double> ux(0.0, 5.0), uy(0.0, 2.0), uz(0.0, 6.0), q(-1.0, 2.0);
  Mesh3d charge(6, 3, 7);
  TMesh3d<StaticVector<3>> current(6, 3, 7);
  TMesh3d<double, fftwAllocator<double>> aligned(6, 3, 7);
  TMesh3d_LINT<double> g(6, 3, 7);
  fill3(g, multilinear);
  double sum = 0.0, sum_abs = 0.0;
  for (int n = 0; n < 500; ++n) {
    const double x = ux(gen), y = uy(gen), z = uz(gen), v = q(gen);
    // Depositing 1.0 into an empty mesh leaves the bare weights, so the sum of products with g
    // must equal g interpolated at that point. Equal extents let both meshes be walked by storage
    // index.
    Mesh3d single(6, 3, 7);
    single.deposit(1.0, x, y, z);
    double paired = 0.0;
    for (std::size_t s = 0; s < single.size(); ++s) paired += single.data()[s] * g.data()[s];
    ASSERT_NEAR(paired, g(x, y, z), tol);
    ASSERT_NEAR(total(single), 1.0, 1e-15);
    charge.deposit(v, x, y, z);
    aligned.deposit(v, x, y, z);
    current.deposit(StaticVector<3>(v, -2.0 * v, 0.0), x, y, z);
    sum += v;
    // The error bound scales with the sum of magnitudes, since values of both signs partly cancel
    // in the plain sum.
    sum_abs += std::fabs(v);
  }
  // Rounding: at most a few ulps of each deposited magnitude.
  EXPECT_NEAR(total(charge), sum, 8 * std::numeric_limits<double>::epsilon() * sum_abs);
  // Exact equality holds because multiplying by -2 does not round, so each component follows the
  // scalar deposit bit for bit.
  for (std::size_t s = 0; s < charge.size(); ++s) {
    EXPECT_EQ(aligned.data()[s], charge.data()[s]);
    EXPECT_EQ(current.data()[s][0], charge.data()[s]);
    EXPECT_EQ(current.data()[s][1], -2.0 * charge.data()[s]);
    EXPECT_EQ(current.data()[s][2], 0.0);
  }
}

TEST(MeshLinear, BothAllocatorsGiveIdenticalResults) {
  TMesh3d_LINT<double> a(5, 4, 3);
  TMesh3d_LINT<double, fftwAllocator<double>> b(5, 4, 3);
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> r(-1.0, 1.0);
  // One draw is assigned to both meshes, so they hold identical data.
  for (std::size_t s = 0; s < a.size(); ++s) a.data()[s] = b.data()[s] = r(gen);
  for (int n = 0; n < 200; ++n) {
    // The absolute value maps the draws to 0..1, and the factors 4, 3 and 2 are the last nodes of
    // the 5 x 4 x 3 meshes.
    const double x = 4.0 * std::fabs(r(gen)), y = 3.0 * std::fabs(r(gen)), z = 2.0 * std::fabs(r(gen));
    EXPECT_EQ(a(x, y, z), b(x, y, z));
  }
}

}  // namespace
