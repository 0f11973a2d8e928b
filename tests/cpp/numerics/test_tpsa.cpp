#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "numerics/tpsa.hpp"
#include "runtime/parallel_for.hpp"

namespace {

using T35 = TPSA<3, 5, double>;
using T34 = TPSA<3, 4, double>;
using T33 = TPSA<3, 3, double>;
using T25 = TPSA<2, 5, double>;
using T24 = TPSA<2, 4, double>;
using T23 = TPSA<2, 3, double>;
using T31 = TPSA<3, 1, double>;

// Number of variables and order of an instance, read from its type.
template <class S>
struct Dims;
template <std::size_t N, std::size_t O>
struct Dims<TPSA<N, O, double>> {
  static constexpr int n = int(N), order = int(O);
};

double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }
double choose(int n, int k) { return factorial(n) / (factorial(k) * factorial(n - k)); }

template <class S>
int degree(typename S::Exponents const& e) {
  int d = 0;
  for (char x : e) d += x;
  return d;
}

// A series with small integer coefficients (exact in double, and so are all
// products of two of them), different for each seed.
template <class S>
S integer_series(int seed) {
  S s;
  for (std::size_t k = 0; k < S::M; ++k) s[int(k)] = double((int(k) * 7 + seed * 3) % 11 - 5);
  return s;
}

// ------------------------------------------------------------------ tables

template <class S>
class TpsaInstance : public ::testing::Test {};
using Instances = ::testing::Types<T35, T34, T33, T25, T24, T23, T31>;
TYPED_TEST_SUITE(TpsaInstance, Instances);

TEST(TpsaTables, SizesOfTheSevenInstances) {
  struct {
    std::size_t M, M_computed, E, R;
    int initialized;
    std::size_t M_expected, R_expected;
  } cases[] = {
      {T35::M, T35::compute_M(), T35::E.size(), T35::R.size(), T35::initialized, 56, 462},
      {T34::M, T34::compute_M(), T34::E.size(), T34::R.size(), T34::initialized, 35, 210},
      {T33::M, T33::compute_M(), T33::E.size(), T33::R.size(), T33::initialized, 20, 84},
      {T25::M, T25::compute_M(), T25::E.size(), T25::R.size(), T25::initialized, 21, 126},
      {T24::M, T24::compute_M(), T24::E.size(), T24::R.size(), T24::initialized, 15, 70},
      {T23::M, T23::compute_M(), T23::E.size(), T23::R.size(), T23::initialized, 10, 35},
      {T31::M, T31::compute_M(), T31::E.size(), T31::R.size(), T31::initialized, 4, 7},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.M, c.M_expected);
    EXPECT_EQ(c.M_computed, c.M_expected);
    EXPECT_EQ(c.E, c.M_expected);
    EXPECT_EQ(c.R, c.R_expected);
    EXPECT_EQ(c.initialized, 0);
  }
}

// The exponent table holds every monomial of degree <= O once, ordered by
// degree and then by the exponents read from the last variable; every triple
// of the product table is a true product, and every pair of monomials whose
// degrees add up to at most O has exactly one triple, in (i, j) order.
TYPED_TEST(TpsaInstance, TablesAreCompleteAndOrdered) {
  using S = TypeParam;
  constexpr int N = Dims<S>::n, order = Dims<S>::order;
  std::set<std::vector<int>> seen;
  for (std::size_t k = 0; k < S::M; ++k) {
    auto const& e = S::E[k];
    std::vector<int> v(e.begin(), e.end());
    for (int x : v) EXPECT_GE(x, 0);
    EXPECT_TRUE(seen.insert(v).second);
    if (k == 0) continue;
    auto const& p = S::E[k - 1];
    ASSERT_LE(degree<S>(p), degree<S>(e));
    if (degree<S>(p) == degree<S>(e)) {
      std::vector<int> rp(p.rbegin(), p.rend()), re(e.rbegin(), e.rend());
      EXPECT_LT(rp, re) << "monomial " << k;
    }
  }
  // All monomials of degree <= O: C(N + O, O) distinct ones.
  EXPECT_EQ(double(S::M), choose(N + order, order));
  EXPECT_EQ(degree<S>(S::E.back()), order);

  std::size_t pairs = 0;
  for (std::size_t i = 0; i < S::M; ++i)
    for (std::size_t j = 0; j < S::M; ++j)
      if (degree<S>(S::E[i]) + degree<S>(S::E[j]) <= order) ++pairs;
  ASSERT_EQ(S::R.size(), pairs);
  for (std::size_t n = 0; n < S::R.size(); ++n) {
    auto const& t = S::R[n];
    ASSERT_LT(t[0], S::M);
    for (int v = 0; v < N; ++v) EXPECT_EQ(S::E[t[0]][v], S::E[t[1]][v] + S::E[t[2]][v]);
    if (n > 0) {
      auto const& p = S::R[n - 1];
      EXPECT_TRUE(p[1] < t[1] || (p[1] == t[1] && p[2] < t[2])) << "triple " << n;
    }
  }
}

TEST(TpsaTables, ExponentTablesInDetail) {
  const std::vector<std::array<char, 2>> e25 = {
      {0, 0}, {1, 0}, {0, 1}, {2, 0}, {1, 1}, {0, 2}, {3, 0}, {2, 1}, {1, 2}, {0, 3}, {4, 0},
      {3, 1}, {2, 2}, {1, 3}, {0, 4}, {5, 0}, {4, 1}, {3, 2}, {2, 3}, {1, 4}, {0, 5}};
  EXPECT_EQ(T25::E, e25);

  const std::vector<std::array<char, 3>> e3_upto3 = {
      {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 0, 0}, {1, 1, 0}, {0, 2, 0},
      {1, 0, 1}, {0, 1, 1}, {0, 0, 2}, {3, 0, 0}, {2, 1, 0}, {1, 2, 0}, {0, 3, 0},
      {2, 0, 1}, {1, 1, 1}, {0, 2, 1}, {1, 0, 2}, {0, 1, 2}, {0, 0, 3}};
  EXPECT_EQ(T33::E, e3_upto3);
  // Degree 4 of three variables: positions 20..34.
  const std::vector<std::array<char, 3>> start4 = {{4, 0, 0}, {3, 1, 0}, {2, 2, 0}, {1, 3, 0}, {0, 4, 0}, {3, 0, 1}};
  const std::vector<std::array<char, 3>> end4 = {{1, 0, 3}, {0, 1, 3}, {0, 0, 4}};
  EXPECT_TRUE(std::equal(start4.begin(), start4.end(), T34::E.begin() + 20));
  EXPECT_TRUE(std::equal(end4.begin(), end4.end(), T34::E.begin() + 32));
  EXPECT_EQ(T34::E.size(), 35u);

  // A lower order is the beginning of a higher one with the same N.
  auto prefix = [](auto const& low, auto const& high) { return std::equal(low.begin(), low.end(), high.begin()); };
  EXPECT_TRUE(prefix(T33::E, T35::E));
  EXPECT_TRUE(prefix(T34::E, T35::E));
  EXPECT_TRUE(prefix(T31::E, T35::E));
  EXPECT_TRUE(prefix(T23::E, T25::E));
  EXPECT_TRUE(prefix(T24::E, T25::E));
}

TEST(TpsaTables, ProductTablesInDetail) {
  const std::vector<T31::Triple> r31 = {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {1, 1, 0}, {2, 2, 0}, {3, 3, 0}};
  EXPECT_EQ(T31::R, r31);

  const std::vector<T23::Triple> r23_start = {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 0, 4}, {5, 0, 5},
                                              {6, 0, 6}, {7, 0, 7}, {8, 0, 8}, {9, 0, 9}, {1, 1, 0}, {3, 1, 1},
                                              {4, 1, 2}, {6, 1, 3}, {7, 1, 4}, {8, 1, 5}, {2, 2, 0}, {4, 2, 1}};
  EXPECT_TRUE(std::equal(r23_start.begin(), r23_start.end(), T23::R.begin()));
}

// The tables are filled once at load; a second call must neither duplicate
// them nor change what a product gives.
TEST(TpsaTables, InitialisersRunOnce) {
  const T35 a = integer_series<T35>(1), b = integer_series<T35>(2);
  T35 before = a;
  before *= b;
  EXPECT_EQ(T35::init_TPSA(), 0);
  EXPECT_EQ(T35::init_E(), 0);
  EXPECT_EQ(T35::init_R(), 0);
  EXPECT_EQ(T35::E.size(), 56u);
  EXPECT_EQ(T35::R.size(), 462u);
  T35 after = a;
  after *= b;
  EXPECT_EQ(after, before);
}

// ------------------------------------------------------------------ construction and access

TEST(TpsaAccess, ConstantsVariablesAndMonomials) {
  const T35 x(2.0, 1ul);
  EXPECT_EQ(x[0], 2.0);
  EXPECT_EQ(x[2], 1.0);  // monomial (0,1,0)
  for (int k = 0; k < 56; ++k)
    if (k != 0 && k != 2) {
      EXPECT_EQ(x[k], 0.0) << k;
    }

  // Only 0..N-1 are variables: any other index (including one that wrapped
  // around from a negative value) leaves the constant, never another monomial.
  for (unsigned long i : {3ul, 4ul, 54ul, 55ul, 1000ul, ULONG_MAX}) EXPECT_EQ(T35(2.0, i), T35(2.0)) << i;
  EXPECT_EQ(T35::da(7ul), T35(0.0));

  EXPECT_EQ(T35::da(T35::Exponents{0, 0, 0}), T35(0.0));
  EXPECT_EQ(T35(3.0, T35::Exponents{0, 0, 0}), T35(3.0));
  const T35 m(3.0, T35::Exponents{1, 2, 0});
  EXPECT_EQ(m[0], 3.0);
  EXPECT_EQ(m[12], 1.0);  // (1,2,0) is the third monomial of degree 3
  for (T35::Exponents e : {T35::Exponents{6, 0, 0}, T35::Exponents{0, 3, 3}, T35::Exponents{-1, 1, 0}}) {
    EXPECT_EQ(T35(3.0, e), T35(3.0));
    EXPECT_EQ(T35::da(e), T35(0.0));
  }

  T35 s(4.0);
  s = 1.5;
  EXPECT_EQ(s, T35(1.5));
  EXPECT_EQ(T31(), T31(0.0));
}

TEST(TpsaAccess, ByExponentsOutsideTheTable) {
  T35 s = integer_series<T35>(3);
  const T35 copy = s;
  T35 const& cs = s;
  EXPECT_EQ((cs[T35::Exponents{0, 1, 2}]), s[18]);
  s[T35::Exponents{0, 1, 2}] = 9.0;
  EXPECT_EQ(s[18], 9.0);
  s[18] = copy[18];

  for (T35::Exponents e : {T35::Exponents{6, 0, 0}, T35::Exponents{0, 3, 3}}) {
    EXPECT_EQ(cs[e], 0.0);
    s[e] = 7.0;
    EXPECT_EQ(s, copy);
    // A non-const read of a monomial that does not exist is 0, whatever was
    // written through it before.
    EXPECT_EQ(s[e], 0.0);
    T35 other;
    EXPECT_EQ(other[e], 0.0);
  }
}

TEST(TpsaAccess, DerivativesAtTheExpansionPoint) {
  // f = 2 + 3x - y + 0.5z + 4x^2 - 2xy + 6yz + z^2 + x^3:
  // grad f = (3, -1, 0.5), Hessian = [[8, -2, 0], [-2, 0, 6], [0, 6, 2]].
  T33 f(2.0);
  f[T33::Exponents{1, 0, 0}] = 3.0;
  f[T33::Exponents{0, 1, 0}] = -1.0;
  f[T33::Exponents{0, 0, 1}] = 0.5;
  f[T33::Exponents{2, 0, 0}] = 4.0;
  f[T33::Exponents{1, 1, 0}] = -2.0;
  f[T33::Exponents{0, 1, 1}] = 6.0;
  f[T33::Exponents{0, 0, 2}] = 1.0;
  f[T33::Exponents{3, 0, 0}] = 1.0;
  EXPECT_EQ(f.get0(), 2.0);
  EXPECT_EQ(f.get1(), (std::array<double, 3>{3.0, -1.0, 0.5}));
  EXPECT_EQ(f.get2(), (std::array<double, 9>{8.0, -2.0, 0.0, -2.0, 0.0, 6.0, 0.0, 6.0, 2.0}));
  // At first order there is no second-degree part.
  EXPECT_EQ(T31(1.0, 0ul).get2(), (std::array<double, 9>{}));
}

TEST(TpsaAccess, Comparison) {
  T25 a = integer_series<T25>(1);
  T25 b = a;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  b[20] = a[20] + 1.0;
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a != b);

  T25 z0(1.0), z1(1.0);
  z1[3] = -0.0;
  EXPECT_TRUE(z0 == z1);

  T25 n(1.0);
  n[5] = std::nan("");
  EXPECT_FALSE(n == n);
  EXPECT_TRUE(n != n);
}

// ------------------------------------------------------------------ arithmetic

TEST(TpsaArithmetic, WithScalars) {
  T23 s(5.0);
  s[1] = 10.0;
  s[9] = 2.9;
  T23 t = s;
  t += 1.5;
  EXPECT_EQ(t[0], 6.5);
  EXPECT_EQ(t[1], 10.0);
  t -= 2.5;
  EXPECT_EQ(t[0], 4.0);
  t = s;
  t *= -2.0;
  EXPECT_EQ(t[0], -10.0);
  EXPECT_EQ(t[1], -20.0);
  EXPECT_EQ(t[9], -5.8);
  // A true division per coefficient: 5/3, 10/3 and 2.9/3 are not 5*(1/3) etc.
  t = s;
  t /= 3.0;
  EXPECT_EQ(t[0], 5.0 / 3.0);
  EXPECT_EQ(t[1], 10.0 / 3.0);
  EXPECT_EQ(t[9], 2.9 / 3.0);
  EXPECT_NE(t[0], 5.0 * (1.0 / 3.0));
}

TEST(TpsaArithmetic, SumAndDifference) {
  const T24 a = integer_series<T24>(1), b = integer_series<T24>(4);
  T24 s = a, d = a;
  s += b;
  d -= b;
  for (int k = 0; k < 15; ++k) {
    EXPECT_EQ(s[k], a[k] + b[k]);
    EXPECT_EQ(d[k], a[k] - b[k]);
  }
}

TEST(TpsaProduct, HandExpandedProducts) {
  // (1 + x)(1 + y) = 1 + x + y + xy
  T35 p(1.0, 0ul);
  p *= T35(1.0, 1ul);
  T35 q(1.0);
  q[1] = 1.0;
  q[2] = 1.0;
  q[T35::Exponents{1, 1, 0}] = 1.0;
  EXPECT_EQ(p, q);

  // (1 + x)^2 at first order is 1 + 2x: the square is truncated away.
  T31 s(1.0, 0ul);
  s *= s;
  EXPECT_EQ(s[0], 1.0);
  EXPECT_EQ(s[1], 2.0);
  EXPECT_EQ(s[2], 0.0);
  EXPECT_EQ(s[3], 0.0);

  // (x + y)(x - y) = x^2 - y^2; (2 + z)^2 z = 4z + 4z^2 + z^3.
  T33 a = T33::da(0ul), b = T33::da(0ul);
  a += T33::da(1ul);
  b -= T33::da(1ul);
  a *= b;
  T33 c;
  c[T33::Exponents{2, 0, 0}] = 1.0;
  c[T33::Exponents{0, 2, 0}] = -1.0;
  EXPECT_EQ(a, c);
  T33 z(2.0, 2ul), z2 = z;
  z2 *= z;
  z2 *= T33::da(2ul);
  T33 zz;
  zz[T33::Exponents{0, 0, 1}] = 4.0;
  zz[T33::Exponents{0, 0, 2}] = 4.0;
  zz[T33::Exponents{0, 0, 3}] = 1.0;
  EXPECT_EQ(z2, zz);
}

// (1 + x + y)^n by repeated products: the coefficient of x^a y^b is the
// multinomial n! / (a! b! (n-a-b)!) up to degree O, nothing above.  Beyond the
// order the powers keep being truncated consistently (n > O).
TYPED_TEST(TpsaInstance, PowersGiveMultinomialCoefficients) {
  using S = TypeParam;
  constexpr int order = Dims<S>::order;
  S base(1.0, 0ul);
  base += S::da(1ul);
  S power(1.0);
  for (int n = 1; n <= order + 2; ++n) {
    power *= base;
    for (std::size_t k = 0; k < S::M; ++k) {
      auto const& e = S::E[k];
      int a = e[0], b = e[1], rest = degree<S>(e) - a - b;
      double expected = (rest == 0 && a + b <= n) ? factorial(n) / (factorial(a) * factorial(b) * factorial(n - a - b)) : 0.0;
      EXPECT_EQ(power[int(k)], expected) << "n = " << n << ", monomial " << k;
    }
  }
}

// The product against a plain polynomial multiplication over all pairs of
// terms, truncated afterwards; integer coefficients make both exact.
TYPED_TEST(TpsaInstance, ProductMatchesPolynomialMultiplication) {
  using S = TypeParam;
  constexpr int order = Dims<S>::order;
  for (int seed : {1, 2, 5}) {
    const S a = integer_series<S>(seed), b = integer_series<S>(seed + 3);
    std::map<typename S::Exponents, double> terms;
    for (std::size_t i = 0; i < S::M; ++i)
      for (std::size_t j = 0; j < S::M; ++j) {
        typename S::Exponents e;
        for (std::size_t v = 0; v < e.size(); ++v) e[v] = char(S::E[i][v] + S::E[j][v]);
        if (degree<S>(e) <= order) terms[e] += a[int(i)] * b[int(j)];
      }
    S p = a;
    p *= b;
    S const& cp = p;
    ASSERT_EQ(terms.size(), S::M);
    for (auto const& [e, value] : terms) EXPECT_EQ(cp[e], value);
    S self = a, square = a;
    self *= self;
    square *= S(a);
    EXPECT_EQ(self, square);
  }
}

// Results must be reproducible to the bit: with inexact coefficients the
// product equals accumulating a[i] b[j] into coefficient k over the triples
// (k, i, j) of R in table order, starting from 0.
TYPED_TEST(TpsaInstance, ProductSumsInTableOrder) {
  using S = TypeParam;
  S a, b;
  for (std::size_t k = 0; k < S::M; ++k) {
    a[int(k)] = std::sin(1.0 + double(k)) / 3.0;
    b[int(k)] = std::cos(0.5 * double(k)) / 7.0;
  }
  std::vector<double> walk(S::M, 0.0);
  for (auto const& t : S::R) walk[t[0]] = a[int(t[1])] * b[int(t[2])] + walk[t[0]];
  S p = a;
  p *= b;
  for (std::size_t k = 0; k < S::M; ++k) EXPECT_EQ(p[int(k)], walk[k]) << k;
}

// ------------------------------------------------------------------ reciprocal and division

TEST(TpsaReciprocal, GeometricSeries) {
  T23 x(1.0, 0ul);
  const T23 r = reciprocal(x);
  const double expected[10] = {1, -1, 0, 1, 0, 0, -1, 0, 0, 0};
  for (int k = 0; k < 10; ++k) EXPECT_EQ(r[k], expected[k]) << k;

  // 1/(a + b x + c y) = sum (-1)^(m+n) (m+n)!/(m! n!) b^m c^n / a^(m+n+1).
  const double a = 2.5, b = 0.75, c = -1.25;
  T25 d(a);
  d[1] = b;
  d[2] = c;
  const T25 rd = reciprocal(d);
  for (std::size_t k = 0; k < T25::M; ++k) {
    const int m = T25::E[k][0], n = T25::E[k][1];
    const double exact = std::pow(-1.0, m + n) * choose(m + n, m) * std::pow(b, m) * std::pow(c, n) / std::pow(a, m + n + 1);
    EXPECT_NEAR(rd[int(k)], exact, 1e-15 * std::abs(exact)) << k;
  }

  // First order, with the rounding told by the formula c - c d, d = x/x0:
  // the first-degree coefficient is -(1/3) (5/3), bit for bit.
  T31 f(3.0);
  f[1] = 5.0;
  const T31 rf = reciprocal(f);
  EXPECT_EQ(rf[0], 1.0 / 3.0);
  EXPECT_EQ(rf[1], -(1.0 / 3.0) * (5.0 / 3.0));
}

// x * (1/x) = 1 and x / x = 1 for a general series of every instance; 1e-13
// allows the rounding of O products of coefficients of order 1.
TYPED_TEST(TpsaInstance, ReciprocalInvertsTheProduct) {
  using S = TypeParam;
  S x = integer_series<S>(2);
  x /= 16.0;
  x[0] = 1.75;
  S one = x;
  one *= reciprocal(x);
  S quotient = x;
  quotient /= x;
  S ratio = integer_series<S>(4);
  S back = ratio;
  back /= x;
  back *= x;
  for (std::size_t k = 0; k < S::M; ++k) {
    const double unit = k == 0 ? 1.0 : 0.0;
    EXPECT_NEAR(one[int(k)], unit, 1e-13) << k;
    EXPECT_NEAR(quotient[int(k)], unit, 1e-13) << k;
    EXPECT_NEAR(back[int(k)], ratio[int(k)], 1e-12) << k;
  }
}

TEST(TpsaReciprocal, ZeroConstantTermGivesNonFiniteCoefficients) {
  T25 x = T25::da(0ul);
  T25 y(1.0);
  y /= x;
  EXPECT_FALSE(std::isfinite(y[0]));
  T25 z(1.0);
  z /= 0.0;
  EXPECT_TRUE(std::isinf(z[0]));
  EXPECT_TRUE(std::isnan(reciprocal(x)[1]));
}

// ------------------------------------------------------------------ functions built on the product

// f(u) as a power series by Horner's rule: f(x0 + u) = sum f^(m)(x0)/m! u^m,
// u without constant term, so u^(O+1) vanishes.
template <class S>
S taylor(std::vector<double> const& derivatives, S const& u) {
  S y(derivatives.back() / factorial(int(derivatives.size()) - 1));
  for (int m = int(derivatives.size()) - 2; m >= 0; --m) {
    y *= u;
    y += derivatives[m] / factorial(m);
  }
  return y;
}

// With u = x + 2y the coefficient of x^a y^b of f(x0 + u) is
// f^(a+b)(x0) 2^b / (a! b!): checked for sin, exp, sqrt and 1/(1+u)^2.
TEST(TpsaFunctions, ElementaryFunctionsMatchTheirTaylorSeries) {
  const double x0 = 0.7;
  struct {
    const char* name;
    std::vector<double> d;  // f, f', ..., f^(5) at x0
  } functions[] = {
      {"sin", {std::sin(x0), std::cos(x0), -std::sin(x0), -std::cos(x0), std::sin(x0), std::cos(x0)}},
      {"exp", std::vector<double>(6, std::exp(x0))},
      {"sqrt",
       {std::sqrt(x0), 0.5 / std::sqrt(x0), -0.25 / std::pow(x0, 1.5), 0.375 / std::pow(x0, 2.5),
        -0.9375 / std::pow(x0, 3.5), 3.28125 / std::pow(x0, 4.5)}},
      {"(1+u)^-2",
       {std::pow(1 + x0, -2), -2 * std::pow(1 + x0, -3), 6 * std::pow(1 + x0, -4), -24 * std::pow(1 + x0, -5),
        120 * std::pow(1 + x0, -6), -720 * std::pow(1 + x0, -7)}},
  };
  T25 u = T25::da(1ul);
  u *= 2.0;
  u += T25::da(0ul);
  for (auto const& f : functions) {
    const T25 s = taylor(f.d, u);
    for (std::size_t k = 0; k < T25::M; ++k) {
      const int a = T25::E[k][0], b = T25::E[k][1];
      const double exact = f.d[a + b] * std::pow(2.0, b) / (factorial(a) * factorial(b));
      EXPECT_NEAR(s[int(k)], exact, 1e-14 * std::abs(exact) + 1e-16) << f.name << ", monomial " << k;
    }
  }

  // sqrt(x)^2 = x and sqrt(x) / x = 1/sqrt(x) as series about x0 = 0.7.
  T35 v = T35::da(0ul);
  v += T35::da(2ul);
  const T35 root = taylor(functions[2].d, v);
  T35 square = root;
  square *= root;
  T35 expected(x0);
  expected += v;
  for (std::size_t k = 0; k < T35::M; ++k) EXPECT_NEAR(square[int(k)], expected[int(k)], 1e-14) << k;
}

// The undulator's use: the gradient of P = c(z) a(x) b(y) from a product of
// three first-order series, one per variable, equals the product rule.
TEST(TpsaFunctions, FirstOrderGradientOfAProduct) {
  const double x = 0.3, y = -0.2, z = 1.1, kx = 0.8, ky = 1.3, ku = 2.0;
  const double a = std::cosh(kx * x), da = kx * std::sinh(kx * x);
  const double b = std::sinh(ky * y) / ky, db = std::cosh(ky * y);
  const double c = std::cos(ku * z), dc = -ku * std::sin(ku * z);
  T31 P = T31::da(2ul);
  P *= dc;
  P += c;
  T31 fx = T31::da(0ul);
  fx *= da;
  fx += a;
  T31 fy = T31::da(1ul);
  fy *= db;
  fy += b;
  P *= fx;
  P *= fy;
  EXPECT_DOUBLE_EQ(P.get0(), c * a * b);
  const std::array<double, 3> grad = P.get1();
  EXPECT_DOUBLE_EQ(grad[0], c * da * b);
  EXPECT_DOUBLE_EQ(grad[1], c * a * db);
  EXPECT_DOUBLE_EQ(grad[2], dc * a * b);
}

// Products, reciprocals and accesses outside the table on all threads at once
// give what one thread gives.
TEST(TpsaFunctions, ConcurrentUseMatchesSerial) {
  const std::size_t n = 64;
  auto work = [](std::size_t i) {
    T35 x = integer_series<T35>(int(i));
    x /= 32.0;
    x[0] = 2.0 + double(i % 5);
    T35 y = x;
    y *= x;
    y /= x;
    y[T35::Exponents{6, 0, 0}] = double(i);
    return y;
  };
  std::vector<T35> serial(n), parallel(n);
  for (std::size_t i = 0; i < n; ++i) serial[i] = work(i);
  ZLV::parallel_for(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) parallel[i] = work(i);
  });
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(parallel[i], serial[i]) << i;
}

// ------------------------------------------------------------------ text

TEST(TpsaText, Print) {
  EXPECT_EQ(T35(0.0).print(), "  0.00000000000000000 0 0 0\n");

  T23 s(1.5, 1ul);
  EXPECT_EQ(s.print(), "  1.50000000000000000 0 0\n  1.00000000000000000 0 1\n");

  // Negative numbers fill the field, longer ones are written in full; -0 is
  // not listed, NaN is.
  T23 t(-2.0);
  t[3] = 123456.25;
  t[4] = -0.0;
  t[9] = std::nan("");
  const std::string text = t.print();
  const std::string head = " -2.00000000000000000 0 0\n 123456.25000000000000000 2 0\n ";
  ASSERT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find("nan 0 3\n", head.size()), std::string::npos);
  EXPECT_EQ(text.size(), head.size() + 20 + 5);
}

TEST(TpsaText, PrintR) {
  EXPECT_EQ(T31::print_R(),
            "000 <- 000 000\n"
            "100 <- 000 100\n"
            "010 <- 000 010\n"
            "001 <- 000 001\n"
            "100 <- 100 000\n"
            "010 <- 010 000\n"
            "001 <- 001 000\n");
  const std::string r35 = T35::print_R();
  EXPECT_NE(r35.find("\n200 <- 100 100\n"), std::string::npos);
  EXPECT_EQ(std::count(r35.begin(), r35.end(), '\n'), 462);
  const std::string r23 = T23::print_R();
  EXPECT_EQ(r23.substr(0, 10), "00 <- 00 0");
}

}  // namespace
