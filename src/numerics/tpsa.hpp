#ifndef ZELVO_NUMERICS_TPSA_HPP
#define ZELVO_NUMERICS_TPSA_HPP

// Truncated power series: polynomials in N variables whose terms of total
// degree above O are dropped after every operation.  A series evaluated
// through a field or a potential carries the value together with every
// partial derivative up to order O (forward-mode automatic differentiation,
// Taylor arithmetic): the coefficient of x0^e0 x1^e1 ... is
// d^(e0+e1+...) f / (dx0^e0 dx1^e1 ...) / (e0! e1! ...) at the expansion point.
//
// Coefficient order, fixed for the whole code base (moment tables of the
// space-charge field map are indexed the same way): by total degree
// ascending; within one degree by the exponent of the last variable
// ascending, then the one before it, and so on.  For three variables:
//   (0,0,0) | (1,0,0) (0,1,0) (0,0,1) | (2,0,0) (1,1,0) (0,2,0) (1,0,1) (0,1,1) (0,0,2) | ...
// so coefficient 0 is the value and coefficients 1..N the first derivatives.
//
// The exponent table `E` and the product table `R` are built once per
// instance while the library is loaded and are only read afterwards, so any
// number of threads may work on their own series at once.  Series must not be
// used from static initialisers of other units (the tables may not be filled
// yet).  Instances provided: TPSA<3,5>, <3,4>, <3,3>, <2,5>, <2,4>, <2,3>,
// <3,1> (defined in tpsa.cpp; add a line there for another one).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ZLV {
namespace tpsa_detail {
// n! / (k! (n-k)!), exact for the small arguments used here.
constexpr std::size_t binomial(std::size_t n, std::size_t k) {
  std::size_t r = 1;
  for (std::size_t i = 1; i <= k; ++i) r = r * (n - k + i) / i;
  return r;
}
}  // namespace tpsa_detail
}  // namespace ZLV

template <std::size_t N, std::size_t O, class T = double>
class TPSA {
  static_assert(N >= 1, "a truncated power series needs at least one variable");
  static_assert(O >= 1 && O <= 127, "truncation order must be 1..127 (8-bit exponents)");
  static_assert(ZLV::tpsa_detail::binomial(N + O, O) <= 65536, "too many monomials for 16-bit factor indices");

 public:
  using value_type = T;
  using Exponents = std::array<char, N>;      // exponent of each variable of one monomial
  using Triple = std::array<std::uint64_t, 3>;  // (k, i, j): monomial i times monomial j is monomial k

 private:
  // The tables themselves, declared (and so initialised) before everything
  // that refers to them.
  static std::vector<Exponents> E_;
  static std::vector<Triple> R_;
  // R regrouped by result coefficient for the product: the factor pairs
  // (i, j) of coefficient k are pairs_[first_[k]] .. pairs_[first_[k+1]-1],
  // in the order they have in R.
  static std::vector<std::array<std::uint16_t, 2>> pairs_;
  static std::vector<std::uint32_t> first_;

 public:
  // Number of monomials of total degree <= O in N variables, (N+O)! / (N! O!).
  static constexpr std::size_t M = ZLV::tpsa_detail::binomial(N + O, O);

  // Class-wide tables, read-only: M exponent arrays in coefficient order, and
  // one triple per ordered pair (i, j) whose degrees add up to at most O, i
  // ascending then j ascending ((2N+O)! / ((2N)! O!) triples).
  static const std::vector<Exponents>& E;
  static const std::vector<Triple>& R;

  // ---------------------------------------------------------- construction
  // The zero series.
  TPSA() : c_{} {}
  // The constant c.
  TPSA(T const& c) : c_{} { c_[0] = c; }
  // c plus variable i (0 <= i < N); any other index gives the constant c.
  TPSA(T const& c, unsigned long i) : c_{} {
    c_[0] = c;
    if (i < N) c_[i + 1] = T(1);
  }
  // c plus the monomial with exponents e; an all-zero e, or one that is not a
  // monomial of this series (negative exponent, degree above O), gives c.
  TPSA(T const& c, Exponents const& e) : c_{} {
    c_[0] = c;
    const std::size_t k = find(e);
    if (k >= 1 && k < M) c_[k] = T(1);
  }
  // Variable i, resp. the monomial e, alone (zero constant term).
  static TPSA da(unsigned long i) { return TPSA(T(0), i); }
  static TPSA da(Exponents const& e) { return TPSA(T(0), e); }

  TPSA& operator=(T const& c) {
    c_.fill(T(0));
    c_[0] = c;
    return *this;
  }

  // ---------------------------------------------------------- access
  // Value at the expansion point.
  T const& get0() const { return c_[0]; }
  // First derivatives d/dx_v, v = 0..N-1.
  std::array<T, N> get1() const {
    std::array<T, N> g;
    for (std::size_t v = 0; v < N; ++v) g[v] = c_[v + 1];
    return g;
  }
  // Second derivatives d^2/dx_a dx_b (the Hessian), row-major at a*N + b.
  std::array<T, N * N> get2() const;

  // Coefficient k in the order of E, 0 <= k < M (not range-tested: hot path).
  T const& operator[](int k) const { return c_[k]; }
  T& operator[](int k) { return c_[k]; }
  // Coefficient of monomial e (linear search of E).  For an e that is not a
  // monomial of this series the const form reads `null` (0); the writable
  // form returns a per-thread scratch value reset to 0 on every such call, so
  // a write through it changes no series and is never read back.
  T const& operator[](Exponents const& e) const {
    const std::size_t k = find(e);
    return k < M ? c_[k] : null;
  }
  T& operator[](Exponents const& e) {
    const std::size_t k = find(e);
    return k < M ? c_[k] : dummy();
  }

  // All M coefficients compare equal as T (a NaN makes series unequal, 0 == -0).
  bool operator==(TPSA const& b) const {
    for (std::size_t k = 0; k < M; ++k)
      if (!(c_[k] == b.c_[k])) return false;
    return true;
  }
  bool operator!=(TPSA const& b) const { return !(*this == b); }

  // ---------------------------------------------------------- arithmetic
  TPSA& operator+=(T const& a) {
    c_[0] += a;
    return *this;
  }
  TPSA& operator-=(T const& a) {
    c_[0] -= a;
    return *this;
  }
  TPSA& operator*=(T const& a) {
    for (std::size_t k = 0; k < M; ++k) c_[k] *= a;
    return *this;
  }
  TPSA& operator/=(T const& a) {
    for (std::size_t k = 0; k < M; ++k) c_[k] /= a;
    return *this;
  }
  TPSA& operator+=(TPSA const& b) {
    for (std::size_t k = 0; k < M; ++k) c_[k] += b.c_[k];
    return *this;
  }
  TPSA& operator-=(TPSA const& b) {
    for (std::size_t k = 0; k < M; ++k) c_[k] -= b.c_[k];
    return *this;
  }
  // Truncated product: one multiply and one add per entry of R.  Each
  // coefficient is summed from 0 over its triples in the order of R, so the
  // result is the same to the bit as walking R and accumulating in memory;
  // the sum is kept in a register instead.  The operands are only read while
  // the sums are formed (x *= x is fine).
  TPSA& operator*=(TPSA const& b) {
    std::array<T, M> p;
    std::array<std::uint16_t, 2> const* pair = pairs_.data();
    std::uint32_t const* first = first_.data();
    for (std::size_t k = 0; k < M; ++k) {
      T sum = T(0);
      for (std::uint32_t n = first[k]; n < first[k + 1]; ++n) sum = c_[pair[n][0]] * b.c_[pair[n][1]] + sum;
      p[k] = sum;
    }
    c_ = p;
    return *this;
  }
  // Product with the truncated reciprocal of b (x /= x is fine).  A zero
  // constant term of b gives infinite or NaN coefficients, as IEEE division.
  TPSA& operator/=(TPSA const& b);

  // ---------------------------------------------------------- text
  // One line per coefficient: the constant always, every other one unless it
  // equals 0; " %20.17f" then " %d" for each exponent.
  std::string print() const;
  // One line per product triple: "<exponents k> <- <exponents i> <exponents j>".
  static std::string print_R();

  // ---------------------------------------------------------- tables
  // M counted over all (O+1)^N exponent vectors with entries 0..O.
  static std::uint64_t compute_M();
  // init_E() fills E, init_R() fills R from E, init_TPSA() does both; they
  // run at load.  A later call finds its table filled and leaves it as it is
  // (appending again would double every product).  All return 0.
  static int init_E();
  static int init_R();
  static int init_TPSA();

  static const T null;     // 0, read by the const exponent accessor for a non-monomial
  static int initialized;  // init_TPSA() at load

 private:
  // The writable target for a non-monomial: one per thread (so no two
  // threads ever write the same value), set to 0 on every call.
  static T& dummy();
  // Position of e in E, M when e is not a monomial of this series.
  static std::size_t find(Exponents const& e) {
    for (std::size_t k = 0; k < E_.size(); ++k)
      if (E_[k] == e) return k;
    return M;
  }

  std::array<T, M> c_;
};

// The truncated expansion of 1/x about its constant term a = x[0]:
// 1/x = (1/a) (1 - d + d^2 - ... + (-d)^O), d = (x - a)/a, by Horner's rule in
// exactly O products.  a = 0 gives infinite or NaN coefficients.
template <std::size_t N, std::size_t O, class T>
TPSA<N, O, T> reciprocal(TPSA<N, O, T> const& x) {
  using S = TPSA<N, O, T>;
  const T c = T(1) / x[0];
  S d;
  for (std::size_t k = 1; k < S::M; ++k) d[int(k)] = x[int(k)] / x[0];
  S y(O % 2 == 1 ? -c : c);
  for (std::size_t t = O; t-- > 0;) {
    y *= d;
    if (t % 2 == 0)
      y[0] = y[0] + c;
    else
      y[0] = y[0] - c;
  }
  return y;
}

template <std::size_t N, std::size_t O, class T>
TPSA<N, O, T>& TPSA<N, O, T>::operator/=(TPSA const& b) {
  const TPSA r = reciprocal(b);
  return *this *= r;
}

// Tables and the out-of-line members are defined once, in tpsa.cpp.
extern template class TPSA<3, 5, double>;
extern template class TPSA<3, 4, double>;
extern template class TPSA<3, 3, double>;
extern template class TPSA<2, 5, double>;
extern template class TPSA<2, 4, double>;
extern template class TPSA<2, 3, double>;
extern template class TPSA<3, 1, double>;

#endif
