/*
 * Builds the tables that drive truncated power series products, and defines the Hessian reader and
 * the text output. init_E enumerates the monomials; init_R then pairs them and regroups the pairs
 * by result, so it depends on a filled E_. The product in the header reads the regrouped form,
 * pairs_ and first_, while print_R walks R_ itself. After loading, the tables are only read.
 */
#include "numerics/tpsa.hpp"

#include <iomanip>
#include <map>
#include <sstream>

// Storage first, then the public read-only views of it, then the load-time
// initialiser that fills the storage: the members are initialised in this
// order, so the tables exist (empty) before they are filled.
template <std::size_t N, std::size_t O, class T>
std::vector<typename TPSA<N, O, T>::Exponents> TPSA<N, O, T>::E_{};
template <std::size_t N, std::size_t O, class T>
std::vector<typename TPSA<N, O, T>::Triple> TPSA<N, O, T>::R_{};
template <std::size_t N, std::size_t O, class T>
std::vector<std::array<std::uint16_t, 2>> TPSA<N, O, T>::pairs_{};
template <std::size_t N, std::size_t O, class T>
std::vector<std::uint32_t> TPSA<N, O, T>::first_{};
template <std::size_t N, std::size_t O, class T>
const std::vector<typename TPSA<N, O, T>::Exponents>& TPSA<N, O, T>::E = TPSA<N, O, T>::E_;
template <std::size_t N, std::size_t O, class T>
const std::vector<typename TPSA<N, O, T>::Triple>& TPSA<N, O, T>::R = TPSA<N, O, T>::R_;
template <std::size_t N, std::size_t O, class T>
const T TPSA<N, O, T>::null = T(0);
template <std::size_t N, std::size_t O, class T>
int TPSA<N, O, T>::initialized = TPSA<N, O, T>::init_TPSA();

template <std::size_t N, std::size_t O, class T>
T& TPSA<N, O, T>::dummy() {
  // Thread storage keeps the returned reference valid after the call ends.
  thread_local T scratch;
  scratch = T(0);
  return scratch;
}

// Counts by enumeration, independently of the binomial formula behind M. For N = 2, O = 3 it walks
// 16 codes and finds 10 of degree 3 or less, matching binomial(5, 3).
template <std::size_t N, std::size_t O, class T>
std::uint64_t TPSA<N, O, T>::compute_M() {
  std::uint64_t count = 0, combinations = 1;
  for (std::size_t v = 0; v < N; ++v) combinations *= O + 1;
  for (std::uint64_t n = 0; n < combinations; ++n) {
    std::size_t degree = 0;
    for (std::uint64_t rest = n; rest > 0; rest /= O + 1) degree += rest % (O + 1);
    if (degree <= O) ++count;
  }
  return count;
}

// Exponents are the base-(O+1) digits of n, variable 0 the least significant;
// within one degree ascending n puts the last variable's exponent first.
template <std::size_t N, std::size_t O, class T>
int TPSA<N, O, T>::init_E() {
  if (!E_.empty()) return 0;
  std::uint64_t combinations = 1;
  for (std::size_t v = 0; v < N; ++v) combinations *= O + 1;
  // The map yields degrees in ascending order and each list keeps ascending n. For N = 3, O = 5
  // degree 1 collects n = 1, 6, 36, that is x0, x1, x2, which puts variable v at index v + 1 as
  // get1 and the constructors expect.
  std::map<std::size_t, std::vector<Exponents>> by_degree;
  for (std::uint64_t n = 0; n < combinations; ++n) {
    Exponents e;
    std::size_t degree = 0;
    std::uint64_t rest = n;
    for (std::size_t v = 0; v < N; ++v, rest /= O + 1) {
      e[v] = char(rest % (O + 1));
      degree += std::size_t(e[v]);
    }
    if (degree <= O) by_degree[degree].push_back(e);
  }
  E_.reserve(M);
  for (auto const& [degree, monomials] : by_degree) E_.insert(E_.end(), monomials.begin(), monomials.end());
  return 0;
}

template <std::size_t N, std::size_t O, class T>
int TPSA<N, O, T>::init_R() {
  if (!R_.empty()) return 0;
  // A pair of monomials with total degree up to O is one monomial in 2N variables, hence the
  // count: binomial(7, 3) = 35 for N = 2, O = 3.
  R_.reserve(ZLV::tpsa_detail::binomial(2 * N + O, O));
  for (std::size_t i = 0; i < E_.size(); ++i)
    for (std::size_t j = 0; j < E_.size(); ++j) {
      Exponents s;
      for (std::size_t v = 0; v < N; ++v) s[v] = char(E_[i][v] + E_[j][v]);
      const std::size_t k = find(s);
      // find returns M for a product of degree above O; leaving such pairs out is what truncates
      // the series.
      if (k < M) R_.push_back(Triple{k, i, j});
    }
  // Counting sort of R by k, stable, so each coefficient keeps R's order.
  first_.assign(M + 1, 0);
  // Counts go one slot up so that the running sum below turns them into start offsets: counts 1,
  // 2, 2 for the first three coefficients give 0, 1, 3, 5. The extra last entry ends up as the
  // size of R_, closing the final range.
  for (Triple const& t : R_) ++first_[t[0] + 1];
  for (std::size_t k = 0; k < M; ++k) first_[k + 1] += first_[k];
  pairs_.resize(R_.size());
  // Write cursors, one per coefficient, kept apart because first_ must retain the starts.
  std::vector<std::uint32_t> next(first_.begin(), first_.end() - 1);
  // The indices are below M, which the class limits to 65536, so they fit 16 bits.
  for (Triple const& t : R_) pairs_[next[t[0]]++] = {std::uint16_t(t[1]), std::uint16_t(t[2])};
  return 0;
}

template <std::size_t N, std::size_t O, class T>
int TPSA<N, O, T>::init_TPSA() {
  init_E();
  init_R();
  return 0;
}

// d^2 f / dx_a dx_b: the coefficient of x_a x_b, twice the coefficient of x_a^2.
template <std::size_t N, std::size_t O, class T>
std::array<T, N * N> TPSA<N, O, T>::get2() const {
  std::array<T, N * N> h{};
  for (std::size_t a = 0; a < N; ++a)
    for (std::size_t b = 0; b < N; ++b) {
      Exponents e{};
      e[a] += 1;
      e[b] += 1;
      const std::size_t k = find(e);
      // The coefficient of x_a^2 is half the second derivative: f = x0^2 has coefficient 1 and
      // derivative 2. With O = 1 no such monomial exists and the entry stays 0.
      if (k < M) h[a * N + b] = a == b ? T(2) * c_[k] : c_[k];
    }
  return h;
}

template <std::size_t N, std::size_t O, class T>
std::string TPSA<N, O, T>::print() const {
  std::ostringstream out;
  out << std::fixed << std::setprecision(17);
  for (std::size_t k = 0; k < M; ++k) {
    // A NaN coefficient does not equal 0 and is therefore printed.
    if (k > 0 && c_[k] == T(0)) continue;
    out << ' ' << std::setw(20) << c_[k];
    // The cast prints the exponent as a number; a char would come out as a character.
    for (std::size_t v = 0; v < N; ++v) out << ' ' << int(E_[k][v]);
    out << '\n';
  }
  return out.str();
}

template <std::size_t N, std::size_t O, class T>
std::string TPSA<N, O, T>::print_R() {
  std::ostringstream out;
  auto exponents = [&](std::uint64_t m) {
    // Digits are written without separators, so x0 x2^2 in three variables reads 102.
    for (std::size_t v = 0; v < N; ++v) out << int(E_[m][v]);
  };
  for (Triple const& t : R_) {
    exponents(t[0]);
    out << " <- ";
    exponents(t[1]);
    out << ' ';
    exponents(t[2]);
    out << '\n';
  }
  return out.str();
}

// Keep this list in step with the extern template declarations in the header: an instance declared
// there but absent here leaves its users with unresolved symbols at link time.
template class TPSA<3, 5, double>;
template class TPSA<3, 4, double>;
template class TPSA<3, 3, double>;
template class TPSA<2, 5, double>;
template class TPSA<2, 4, double>;
template class TPSA<2, 3, double>;
template class TPSA<3, 1, double>;
