#include "beam/bunch_statistics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include <immintrin.h>

#include <gsl/gsl_eigen.h>
#include <gsl/gsl_vector.h>

#include "beam/kahan_sum.hpp"
#include "runtime/failure.hpp"

double symmetric_determinant(MatrixNd const& M) {
  const std::size_t n = M.rows();
  if (M.empty() || M.columns() != n) return 0;
  // Elimination while every pivot is a positive number: the matrix is then
  // positive definite, the determinant their product (a few dozen
  // operations, backward stable without pivoting).
  constexpr std::size_t most = 8;
  if (n <= most) {
    double a[most][most];
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) a[i][j] = M(i, j);
    double det = 1;
    std::size_t k = 0;
    for (; k < n; ++k) {
      const double pivot = a[k][k];
      if (!(pivot > 0 && std::isfinite(pivot))) break;
      det *= pivot;
      for (std::size_t i = k + 1; i < n; ++i) {
        const double f = a[i][k] / pivot;
        for (std::size_t j = k + 1; j < n; ++j) a[i][j] -= f * a[k][j];
      }
    }
    if (k == n && std::isfinite(det)) return det;
  }
  // Otherwise (singular, indefinite, not a number, or large): the product
  // of the eigenvalues.
  // The workspace and the eigenvalues of the sizes a thread asked for last
  // (every table row asks for 6 and 4), kept for its next call.
  struct Workspace {
    std::size_t n = 0;
    gsl_eigen_symm_workspace* w = nullptr;
    gsl_vector* eigenvalues = nullptr;
    void release() {
      if (w != nullptr) gsl_eigen_symm_free(w);
      if (eigenvalues != nullptr) gsl_vector_free(eigenvalues);
      w = nullptr;
      eigenvalues = nullptr;
      n = 0;
    }
    ~Workspace() { release(); }
  };
  static thread_local Workspace kept[2];
  Workspace& ws = kept[0].n == n ? kept[0] : kept[1].n == n ? kept[1] : kept[n % 2];
  if (ws.n != n) {
    ws.release();
    ws.w = gsl_eigen_symm_alloc(n);
    ws.eigenvalues = gsl_vector_alloc(n);
    if (ws.w == nullptr || ws.eigenvalues == nullptr) {
      ws.release();
      return 0;
    }
    ws.n = n;
  }
  MatrixNd copy = M;  // the solver destroys its input
  gsl_eigen_symm(copy.get_gsl_matrix(), ws.eigenvalues, ws.w);
  double det = 1;
  for (std::size_t i = 0; i < n; ++i) det *= gsl_vector_get(ws.eigenvalues, i);
  return det;
}

namespace {

// Two adjacent terms of a block sum, added lane by lane (SSE2 on x86-64).
typedef double Pair __attribute__((vector_size(16)));

// term(i) for i < k as a sum in a fixed order: four running sums (two
// pairs of lanes, terms i % 4) then their total, so the additions do not
// wait on each other and the result never depends on the caller.  pair(i)
// gives the terms i and i + 1, single(i) term i.
template <class PairTerms, class SingleTerm>
double sum_of(std::size_t k, PairTerms pair, SingleTerm single) {
  Pair s0 = {0, 0}, s1 = {0, 0};
  std::size_t i = 0;
  for (; i + 4 <= k; i += 4) {
    s0 += pair(i);
    s1 += pair(i + 2);
  }
  double rest = 0;
  for (; i < k; ++i) rest += single(i);
  return ((s0[0] + s1[0]) + (s0[1] + s1[1])) + rest;
}

}  // namespace

namespace ZLV {
namespace bunch_statistics {

namespace {

// A strict weak order also with NaN, which ranks after every number (the
// standard algorithms with a plain < and a NaN in the range are undefined and
// may run past the ends).  A type of its own, so that the selections inline
// it.
struct RadiusLess {
  bool operator()(double a, double b) const { return a < b || (!std::isnan(a) && std::isnan(b)); }
};
constexpr RadiusLess radius_less{};

// Entries first, then i90 <= i99 <= i999 and the largest of the ascending
// order of the list, all at or beyond position `first` of it, by selection:
// each selection leaves the larger entries behind its position, so the next
// one searches only that tail.
RadiusQuantiles select_quantiles(double* v, std::size_t size, std::size_t first, std::size_t i90, std::size_t i99,
                                 std::size_t i999) {
  RadiusQuantiles q;
  const auto at = [&](std::size_t i) { return v + (i - first); };
  double* const end = v + size;
  std::nth_element(at(first), at(i90), end, radius_less);
  q.rmax90 = std::sqrt(*at(i90));
  std::nth_element(at(i90), at(i99), end, radius_less);
  q.rmax99 = std::sqrt(*at(i99));
  std::nth_element(at(i99), at(i999), end, radius_less);
  q.rmax99p9 = std::sqrt(*at(i999));
  q.rmax = std::sqrt(*std::max_element(at(i999), end, radius_less));
  return q;
}

}  // namespace

namespace {

// The cut of a list of one thread in place: the entries not below T are
// swapped to the front (a partition, branch-free), the list keeping every
// entry.  Returns how many there are.
std::size_t cut_in_place(double* radii2, std::size_t m, double T) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const double v = radii2[i];
    const std::size_t keep = radius_less(v, T) ? 0 : 1;
    radii2[i] = radii2[k];
    radii2[k] = v;
    k += keep;
  }
  return k;
}

// Per mask of four lanes: the 32-bit halves of its lanes' doubles, in
// order, first (the rest 0).
constexpr std::array<std::array<int, 8>, 16> compress_order = [] {
  std::array<std::array<int, 8>, 16> t{};
  for (int mask = 0; mask < 16; ++mask) {
    int j = 0;
    for (int l = 0; l < 4; ++l)
      if (mask >> l & 1) {
        t[mask][2 * j] = 2 * l;
        t[mask][2 * j + 1] = 2 * l + 1;
        ++j;
      }
  }
  return t;
}();

// The lanes of x in mask, moved to the front by a permutation from the
// table, stored at out (four entries written whatever the mask); returns
// how many.
__attribute__((target("avx2"), always_inline)) inline std::size_t compress_store(__m256d x, int mask, double* out) {
  const __m256i order =
      _mm256_loadu_si256(reinterpret_cast<__m256i const*>(compress_order[static_cast<std::size_t>(mask)].data()));
  _mm256_storeu_ps(reinterpret_cast<float*>(out), _mm256_permutevar8x32_ps(_mm256_castpd_ps(x), order));
  return static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(mask)));
}

// The entries of a list that are not below T (NaN among them), copied in
// order to out (room for m + 4 entries); returns how many.  Four at a time
// with AVX2, without a branch on the values (whether any of four is kept
// is a coin toss near the cut).
std::size_t copy_not_below_plain(double const* v, std::size_t m, double T, double* out) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < m; ++i) {
    out[k] = v[i];
    k += v[i] < T ? 0 : 1;
  }
  return k;
}

__attribute__((target("avx2"))) std::size_t copy_not_below_avx2(double const* v, std::size_t m, double T,
                                                                double* out) {
  // Per 64 entries: the bits of those kept, from the comparisons four at a
  // time, then the kept entries copied one by one from the bits.
  const __m256d threshold = _mm256_set1_pd(T);
  std::size_t k = 0, i = 0;
  for (; i + 64 <= m; i += 64) {
    __builtin_prefetch(v + i + 256);  // a list of a pass comes from far caches: asked for 2 kB ahead
    std::uint64_t bits = 0;
    for (std::size_t j = 0; j < 64; j += 4)
      bits |= static_cast<std::uint64_t>(
                  _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(v + i + j), threshold, _CMP_NLT_UQ)))
              << j;
    for (; bits != 0; bits &= bits - 1) out[k++] = v[i + static_cast<std::size_t>(__builtin_ctzll(bits))];
  }
  return k + copy_not_below_plain(v + i, m - i, T, out + k);
}

// The k-th smallest entry (from 0) of v[0, n), which holds numbers only:
// v and other (each with room for n + 4 entries) are overwritten.  With
// AVX2, a selection by partitions without a branch on the values: each
// partition about a pivot (the median of three entries) moves the entries
// below it to the front of the list it reads and those above it to the
// other list, counting the equal ones, and goes on in the part that holds
// position k; a short part, or one that shrinks too slowly, is left to
// std::nth_element.
__attribute__((target("avx2"))) std::size_t partition_avx2(double* v, std::size_t n, double pivot, double* above,
                                                           std::size_t& greater) {
  const __m256d p = _mm256_set1_pd(pivot);
  std::size_t less = 0, more = 0, i = 0;
  for (; i + 4 <= n; i += 4) {
    // The entries below the pivot are stored at or before the four read.
    const __m256d x = _mm256_loadu_pd(v + i);
    more += compress_store(x, _mm256_movemask_pd(_mm256_cmp_pd(x, p, _CMP_GT_OQ)), above + more);
    less += compress_store(x, _mm256_movemask_pd(_mm256_cmp_pd(x, p, _CMP_LT_OQ)), v + less);
  }
  for (; i < n; ++i) {
    const double x = v[i];
    above[more] = x;
    more += x > pivot ? 1 : 0;
    v[less] = x;
    less += x < pivot ? 1 : 0;
  }
  greater = more;
  return less;
}

// The bins of v[0, n) for select_in_union, floor((v - lo) scale) clamped
// to [0, top], into bins, their counts added to counts: the same numbers
// four at a time with AVX2 (the same rounded difference and product, and a
// truncation of a number in [0, top]).
void bin_plain(double const* v, std::size_t n, double lo, double scale, double top, std::uint32_t* bins,
               std::uint32_t* counts) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t b = static_cast<std::uint32_t>(std::min(std::max((v[i] - lo) * scale, 0.0), top));
    bins[i] = b;
    ++counts[b];
  }
}

__attribute__((target("avx2"))) void bin_avx2(double const* v, std::size_t n, double lo, double scale, double top,
                                              std::uint32_t* bins, std::uint32_t* counts) {
  const __m256d l = _mm256_set1_pd(lo), s = _mm256_set1_pd(scale), zero = _mm256_setzero_pd(),
                t = _mm256_set1_pd(top);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(v + i), l), s);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bins + i),
                     _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(x, zero), t)));
    for (std::size_t j = 0; j < 4; ++j) ++counts[bins[i + j]];
  }
  bin_plain(v + i, n - i, lo, scale, top, bins + i, counts);
}

// The entries of v[0, n) whose bin is target[q], appended to out[q] at
// filled[q] (room for four entries more), for q < count, in one pass; four
// at a time with AVX2 (few entries fall in a target bin: a vector none of
// whose entries does stores nothing).
void gather_bins_plain(double const* v, std::uint32_t const* bins, std::size_t n, std::uint32_t const* target,
                       std::size_t count, double* const* out, std::size_t* filled) {
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t q = 0; q < count; ++q) {
      out[q][filled[q]] = v[i];
      filled[q] += bins[i] == target[q] ? 1 : 0;
    }
}

__attribute__((target("avx2"))) void gather_bins_avx2(double const* v, std::uint32_t const* bins, std::size_t n,
                                                      std::uint32_t const* target, std::size_t count,
                                                      double* const* out, std::size_t* filled) {
  constexpr std::size_t most = 8;
  __m128i t[most];
  for (std::size_t q = 0; q < count; ++q) t[q] = _mm_set1_epi32(static_cast<int>(target[q]));
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(bins + i));
    for (std::size_t q = 0; q < count; ++q) {
      const int mask = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(b, t[q])));
      if (mask != 0) filled[q] += compress_store(_mm256_loadu_pd(v + i), mask, out[q] + filled[q]);
    }
  }
  gather_bins_plain(v + i, bins + i, n - i, target, count, out, filled);
}

}  // namespace

double select_number(double* v, std::size_t n, std::size_t k, double* other) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  constexpr std::size_t short_part = 32;
  std::size_t rounds = 0;
  while (avx2 && n > short_part && rounds++ < 64) {
    const double a = v[0], b = v[n / 2], c = v[n - 1];
    const double pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
    std::size_t greater = 0;
    const std::size_t less = partition_avx2(v, n, pivot, other, greater);
    if (k < less) {
      n = less;
    } else if (k < n - greater) {
      return pivot;
    } else {
      k -= n - greater;
      n = greater;
      std::swap(v, other);
    }
  }
  std::nth_element(v, v + k, v + n);
  return v[k];
}

void select_in_union(double const* const* lists, std::size_t const* sizes, std::size_t parts, double lo, double hi,
                     std::size_t const* k, std::size_t count, double* out) {
  std::size_t total = 0;
  for (std::size_t j = 0; j < parts; ++j) total += sizes[j];
  static thread_local std::vector<double> room;
  const double span = hi - lo;
  // About four entries per bin, at most 2^12 bins (the counts stay in the
  // first cache).
  const std::size_t bins = std::min<std::size_t>(4096, std::max<std::size_t>(64, total / 4));
  const double scale = static_cast<double>(bins) / span;
  if (total < 1024 || !(span > 0) || !std::isfinite(span) || !std::isfinite(scale)) {
    if (room.size() < 3 * (total + 4)) room.resize(3 * (total + 4));
    double* const all = room.data();
    double* p = all;
    for (std::size_t j = 0; j < parts; ++j) p = std::copy(lists[j], lists[j] + sizes[j], p);
    for (std::size_t q = 0; q < count; ++q) {
      double* const v = all + total + 4;
      std::copy(all, all + total, v);
      out[q] = select_number(v, total, k[q], v + total + 4);
    }
    return;
  }
  // The bin of v: floor((v - lo) scale), clamped to [0, bins - 1].  A
  // rounded difference and product are monotone in v, so a larger value
  // never falls into a lower bin.
  const double top = static_cast<double>(bins - 1);
  static const bool avx2 = __builtin_cpu_supports("avx2");
  static thread_local std::vector<std::uint32_t> counts, bin;
  counts.assign(bins, 0);
  if (bin.size() < total) bin.resize(total);
  std::uint32_t* const counted = counts.data();
  for (std::size_t j = 0, at = 0; j < parts; at += sizes[j++])
    (avx2 ? bin_avx2 : bin_plain)(lists[j], sizes[j], lo, scale, top, bin.data() + at, counted);
  // The bin of each order statistic and the entries below that bin.
  constexpr std::size_t most = 8;
  if (count > most) ZLV::fail("select_in_union() takes at most 8 order statistics");
  std::uint32_t target[most];
  std::size_t below[most], size[most];
  std::size_t before = 0, b = 0;
  for (std::size_t q = 0; q < count; ++q) {
    if (k[q] >= total) ZLV::fail("select_in_union(): an order statistic beyond the union");
    while (before + counts[b] <= k[q]) before += counts[b++];
    target[q] = static_cast<std::uint32_t>(b);
    below[q] = before;
    size[q] = counts[b];
  }
  // The entries of each target bin, gathered without a branch on the values.
  std::size_t room_needed = 0;
  for (std::size_t q = 0; q < count; ++q) room_needed += 2 * (size[q] + 4);
  if (room.size() < room_needed) room.resize(room_needed);
  double* gathered[most];
  std::size_t filled[most];
  double* p = room.data();
  for (std::size_t q = 0; q < count; ++q) {
    gathered[q] = p;
    filled[q] = 0;
    p += 2 * (size[q] + 4);
  }
  for (std::size_t j = 0, at = 0; j < parts; at += sizes[j++])
    (avx2 ? gather_bins_avx2 : gather_bins_plain)(lists[j], bin.data() + at, sizes[j], target, count, gathered,
                                                  filled);
  for (std::size_t q = 0; q < count; ++q)
    out[q] = select_number(gathered[q], size[q], k[q] - below[q], gathered[q] + size[q] + 4);
}

namespace {

std::size_t copy_not_below(double const* v, std::size_t m, double T, double* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? copy_not_below_avx2(v, m, T, out) : copy_not_below_plain(v, m, T, out);
}

}  // namespace

RadiusQuantiles radius_quantiles(double* radii2, std::size_t m, bool parallel, std::size_t skipped,
                                 double threshold) {
  if (m <= skipped) return RadiusQuantiles();
  if (m == 1) {
    // One radius (a single particle): every quantile and the largest.
    RadiusQuantiles one;
    one.rmax = one.rmax90 = one.rmax99 = one.rmax99p9 = std::sqrt(radii2[0]);
    return one;
  }
  const double g = static_cast<double>(m - skipped - 1);
  auto index = [&](double fraction) { return skipped + static_cast<std::size_t>(std::floor(fraction * g)); };
  const std::size_t i90 = index(0.9), i99 = index(0.99), i999 = index(0.999);
  // Every quantile lies in the top tenth.  For a long list a threshold T
  // from an evenly spaced sample (its 88th percentile) cuts the list (in
  // parallel when asked) to the entries not below T, about an eighth of it;
  // when fewer than i90 + 1 entries lie below T, position i90 of the whole
  // list is among them and the selection runs on that cut alone.  The result
  // is the value of each order statistic, so neither the sample nor the order
  // of the cut can change it.
  constexpr std::size_t short_list = 1 << 12, chunk = 1 << 14;
  if (m >= short_list && !parallel && threshold == threshold) {
    // A threshold from the caller (the cut of a neighbouring list): taken
    // when it leaves position i90 inside the cut, else the sample's below.
    // The entries not below it copied out (the list left as it is for the
    // sample's cut below when it misses).
    static thread_local std::vector<double> top;
    if (top.size() < m + 4) top.resize(m + 4);
    const std::size_t k = copy_not_below(radii2, m, threshold, top.data());
    const std::size_t below = m - k;
    if (below <= i90) return select_quantiles(top.data(), k, below, i90, i99, i999);
  }
  if (m >= short_list) {
    const std::size_t samples = std::min<std::size_t>(4096, m / 8);
    std::vector<double> sample(samples);
    for (std::size_t j = 0; j < samples; ++j) sample[j] = radii2[j * (m / samples)];
    const auto cut_at = sample.begin() + static_cast<std::ptrdiff_t>(samples * 88 / 100);
    std::nth_element(sample.begin(), cut_at, sample.end(), radius_less);
    const double T = *cut_at;
    if (!parallel) {
      // On one thread the cut is made in place, in one pass and without a
      // buffer, the list keeping every entry for the selection over all of
      // it below.
      const std::size_t k = cut_in_place(radii2, m, T);
      const std::size_t below = m - k;
      if (below <= i90) return select_quantiles(radii2, k, below, i90, i99, i999);
      return select_quantiles(radii2, m, 0, i90, i99, i999);
    }
    const std::size_t chunks = (m + chunk - 1) / chunk;
    std::vector<std::size_t> kept(chunks + 1, 0);
    auto loop = [parallel](std::size_t items, auto&& body) {
      if (parallel)
        ZLV::parallel_for(items, body);
      else
        body(0, 0, items);
    };
    loop(chunks, [&](std::size_t, std::size_t c0, std::size_t c1) {
      for (std::size_t c = c0; c < c1; ++c) {
        std::size_t k = 0;
        for (std::size_t i = c * chunk, end = std::min(m, (c + 1) * chunk); i < end; ++i)
          k += radius_less(radii2[i], T) ? 0 : 1;
        kept[c + 1] = k;
      }
    });
    for (std::size_t c = 0; c < chunks; ++c) kept[c + 1] += kept[c];
    const std::size_t below = m - kept[chunks];
    if (below <= i90) {
      std::vector<double> top(kept[chunks]);
      loop(chunks, [&](std::size_t, std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) {
          double* out = top.data() + kept[c];
          for (std::size_t i = c * chunk, end = std::min(m, (c + 1) * chunk); i < end; ++i)
            if (!radius_less(radii2[i], T)) *out++ = radii2[i];
        }
      });
      return select_quantiles(top.data(), top.size(), below, i90, i99, i999);
    }
  }
  return select_quantiles(radii2, m, 0, i90, i99, i999);
}

namespace {

// Counts below and copies inside three bands [lo_q, hi_q) of a list, and
// its largest number and whether it holds NaN.
struct Bands3 {
  double lo[3], hi[3];
  std::size_t below[3] = {0, 0, 0};
  std::size_t kept[3] = {0, 0, 0};
  double* inside[3];  // room for the whole list and four entries more each (the selections' partitions)
  double largest = -std::numeric_limits<double>::infinity();
  bool nan = false;
};

void bands_plain(double const* v, std::size_t m, Bands3& b) {
  for (std::size_t i = 0; i < m; ++i) {
    const double x = v[i];
    if (std::isnan(x)) {
      b.nan = true;
      continue;
    }
    b.largest = std::max(b.largest, x);
    for (int q = 0; q < 3; ++q) {
      if (x < b.lo[q])
        ++b.below[q];
      else if (x < b.hi[q])
        b.inside[q][b.kept[q]++] = x;
    }
  }
}

__attribute__((target("avx2"))) void bands_avx2(double const* v, std::size_t m, Bands3& b) {
  __m256d lo[3], hi[3];
  __m256i below[3];
  for (int q = 0; q < 3; ++q) {
    lo[q] = _mm256_set1_pd(b.lo[q]);
    hi[q] = _mm256_set1_pd(b.hi[q]);
    below[q] = _mm256_setzero_si256();
  }
  __m256d largest = _mm256_set1_pd(b.largest), nan = _mm256_setzero_pd();
  std::size_t i = 0;
  // Per 64 entries (the last up to 60 in whole fours): the bits of those
  // inside each band, then those entries copied one by one from the bits
  // (see copy_not_below).
  for (std::size_t len = 64; i + 4 <= m; i += len) {
    len = std::min<std::size_t>(64, (m - i) / 4 * 4);
    std::uint64_t inside[3] = {0, 0, 0};
    for (std::size_t j = 0; j < len; j += 4) {
      const __m256d x = _mm256_loadu_pd(v + i + j);
      nan = _mm256_or_pd(nan, _mm256_cmp_pd(x, x, _CMP_UNORD_Q));
      largest = _mm256_max_pd(x, largest);  // NaN in x: the largest so far
      for (int q = 0; q < 3; ++q) {
        const __m256d under = _mm256_cmp_pd(x, lo[q], _CMP_LT_OQ);
        below[q] = _mm256_sub_epi64(below[q], _mm256_castpd_si256(under));  // all ones: -1
        inside[q] |= static_cast<std::uint64_t>(_mm256_movemask_pd(
                         _mm256_andnot_pd(under, _mm256_cmp_pd(x, hi[q], _CMP_LT_OQ))))
                     << j;
      }
    }
    for (int q = 0; q < 3; ++q)
      for (std::uint64_t bits = inside[q]; bits != 0; bits &= bits - 1)
        b.inside[q][b.kept[q]++] = v[i + static_cast<std::size_t>(__builtin_ctzll(bits))];
  }
  alignas(32) double top[4], flags[4];
  alignas(32) long long counts[4];
  _mm256_store_pd(top, largest);
  _mm256_store_pd(flags, nan);
  for (int l = 0; l < 4; ++l) {
    b.largest = std::max(b.largest, top[l]);
    b.nan = b.nan || flags[l] != 0;
  }
  for (int q = 0; q < 3; ++q) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(counts), below[q]);
    b.below[q] += static_cast<std::size_t>(counts[0] + counts[1] + counts[2] + counts[3]);
  }
  bands_plain(v + i, m - i, b);
}

}  // namespace

RadiusQuantiles radius_quantiles_near(double* radii2, std::size_t m, std::size_t skipped,
                                      RadiusQuantiles const& neighbour) {
  constexpr std::size_t short_list = 256;  // below: one selection over the whole list costs as little
  const double r90 = neighbour.rmax90, r99 = neighbour.rmax99, r999 = neighbour.rmax99p9;
  const double threshold = 0.9 * r90 * r90;  // a cut a little below the neighbour's 90 % quantile
  if (m <= skipped || m < short_list || !(r90 > 0 && r99 > 0 && r999 > 0) || !std::isfinite(r999 * r999))
    return radius_quantiles(radii2, m, false, skipped, threshold == threshold ? threshold : std::nan(""));
  const double g = static_cast<double>(m - skipped - 1);
  const std::size_t at[3] = {skipped + static_cast<std::size_t>(std::floor(0.9 * g)),
                             skipped + static_cast<std::size_t>(std::floor(0.99 * g)),
                             skipped + static_cast<std::size_t>(std::floor(0.999 * g))};
  // Bands of +-6 % in r^2 about the neighbour's quantiles (most rows of a
  // line move their radii by less from one entry to the next).
  static thread_local std::vector<double> room;
  if (room.size() < 5 * (m + 4)) room.resize(5 * (m + 4));
  const double centre[3] = {r90 * r90, r99 * r99, r999 * r999};
  double* const upper = room.data() + 3 * (m + 4);
  double* const other = room.data() + 4 * (m + 4);  // the selections' second list
  static const bool avx2 = __builtin_cpu_supports("avx2");
  // Most of the list lies well below the neighbour's 90 % quantile (in r^2),
  // below every band: those entries are counted only, the others (NaN among
  // them) copied out in one branch-free pass and sorted into the bands.  A
  // quantile outside its band (the radii of a ring move by more than the
  // bands from one row to the next in a part of its rows) is still among
  // those copied unless the radii shrank by more than the cut: it is then
  // selected among them, without a pass over the whole list.  The largest
  // entry is among them whenever one is.  The cut at 0.8 of the neighbour's
  // quantile copies few entries; where the radii shrank below it, a second
  // one at half of it, then radius_quantiles over the whole list.
  Bands3 b;
  RadiusQuantiles r;
  auto attempt = [&](double fraction) {
    b = Bands3();
    for (int q = 0; q < 3; ++q) {
      b.lo[q] = centre[q] * (1 - 1.0 / 16);
      b.hi[q] = centre[q] * (1 + 1.0 / 16);
      b.inside[q] = room.data() + static_cast<std::size_t>(q) * (m + 4);
    }
    const double cut = std::min({fraction * centre[0], b.lo[0], b.lo[1], b.lo[2]});
    const std::size_t k = copy_not_below(radii2, m, cut, upper);
    if (avx2)
      bands_avx2(upper, k, b);
    else
      bands_plain(upper, k, b);
    const std::size_t below_cut = m - k;
    for (int q = 0; q < 3; ++q) b.below[q] += below_cut;
    double* const slots[3] = {&r.rmax90, &r.rmax99, &r.rmax99p9};
    // The quantiles outside their bands (or NaN there): their positions
    // among the copied entries, in order.
    std::size_t outside[3];
    double* outside_slot[3];
    std::size_t outsides = 0;
    for (int q = 0; q < 3; ++q) {
      if (at[q] >= b.below[q] && at[q] < b.below[q] + b.kept[q]) {
        // (numbers only: the band holds no NaN)
        *slots[q] = std::sqrt(select_number(b.inside[q], b.kept[q], at[q] - b.below[q], other));
      } else if (at[q] >= below_cut) {
        outside[outsides] = at[q] - below_cut;
        outside_slot[outsides++] = slots[q];
      } else {
        return false;
      }
    }
    if (outsides == 0) return true;
    if (!b.nan) {
      // Numbers in [cut, largest]: selected at once by their bins (about
      // half the rows of a ring move a quantile out of its band, and a
      // partition of the copied entries per quantile costs several passes).
      double const* const list = upper;
      double value[3];
      select_in_union(&list, &k, 1, cut, b.largest, outside, outsides, value);
      for (std::size_t j = 0; j < outsides; ++j) *outside_slot[j] = std::sqrt(value[j]);
      return true;
    }
    std::size_t from = 0;  // selections in the copied entries leave the larger ones behind their positions
    for (std::size_t j = 0; j < outsides; ++j) {
      const std::size_t position = outside[j];
      if (position >= from) std::nth_element(upper + from, upper + position, upper + k, radius_less);
      *outside_slot[j] = std::sqrt(upper[position]);
      from = position + 1;
    }
    return true;
  };
  if (!attempt(0.8) && !attempt(0.5)) return radius_quantiles(radii2, m, false, skipped, threshold);
  r.rmax = b.nan ? std::numeric_limits<double>::quiet_NaN() : std::sqrt(b.largest);
  return r;
}

KeptBuffer::Kept& KeptBuffer::kept(Slot slot) {
  static thread_local Kept buffers[slots];
  return buffers[slot];
}

double* KeptBuffer::take(std::size_t size) {
  reset();
  Kept& k = kept(slot_);
  if (k.held) {
    own_.reset(new double[size]);
    data_ = own_.get();
    return data_;
  }
  if (k.size < size) {
    k.data.reset();  // the old one before the new one: never both
    k.data.reset(new double[size]);
    k.size = size;
  }
  k.held = true;
  held_ = &k;
  data_ = k.data.get();
  return data_;
}

void KeptBuffer::reset() {
  if (held_ != nullptr) held_->held = false;
  held_ = nullptr;
  own_.reset();
  data_ = nullptr;
}

BlockMoments::BlockMoments(std::size_t records, std::size_t full, std::size_t diagonal, std::size_t plain)
    : records_count_(records),
      full_(full),
      diagonal_(diagonal),
      plain_(plain),
      variables_(full + diagonal + plain),
      products_(full * (full + 1) / 2 + diagonal),
      record_size_(1 + 2 * variables_ + products_),
      blocks_((records + block_size - 1) / block_size),
      records_(blocks_ * record_size_, 0.0) {}

BlockMoments::BlockMoments(Given, std::size_t blocks, std::size_t full, std::size_t diagonal, std::size_t plain)
    : BlockMoments(0, full, diagonal, plain) {
  records_count_ = blocks * block_size;
  blocks_ = blocks;
}

std::size_t BlockMoments::block_end(std::size_t b) const {
  return std::min(records_count_, (b + 1) * block_size);
}

std::size_t BlockMoments::product_index(std::size_t a, std::size_t b) const {
  if (a > b) std::swap(a, b);
  if (a >= full_) return full_ * (full_ + 1) / 2 + (a - full_);  // a diagonal variable, a == b
  // Row a of the upper triangle starts after a rows of full, full - 1, ... entries.
  return a * full_ - a * (a - 1) / 2 + (b - a);
}

void BlockMoments::finish_block(std::size_t b, std::size_t k, double* columns, double const* plain_sums) {
  double* r = records_.data() + b * record_size_;
  double* first = r + 1;
  double* deviation = first + variables_;
  double* M = deviation + variables_;
  r[0] = static_cast<double>(k);
  for (std::size_t v = 0; v < 2 * variables_ + products_; ++v) first[v] = 0;
  if (k == 0) return;
  const double count = static_cast<double>(k);
  for (std::size_t v = 0; v < full_ + diagonal_; ++v) {
    double* c = columns + v * column_stride;
    const double c0 = c[0];
    first[v] = c0;
    deviation[v] = sum_of(k, [c, c0](std::size_t i) { return Pair{c[i] - c0, c[i + 1] - c0}; },
                          [c, c0](std::size_t i) { return c[i] - c0; });
    // Centred on the block mean, so the products keep their digits whatever
    // the offset of the bunch.
    const double mean = c0 + deviation[v] / count;
    for (std::size_t i = 0; i < k; ++i) c[i] -= mean;
  }
  for (std::size_t j = 0; j < plain_; ++j) deviation[full_ + diagonal_ + j] = plain_sums[j];
  auto dot = [k](double const* x, double const* y) {
    return sum_of(k, [x, y](std::size_t i) { return Pair{x[i], x[i + 1]} * Pair{y[i], y[i + 1]}; },
                  [x, y](std::size_t i) { return x[i] * y[i]; });
  };
  for (std::size_t a = 0; a < full_; ++a)
    for (std::size_t c = a; c < full_; ++c)
      M[product_index(a, c)] = dot(columns + a * column_stride, columns + c * column_stride);
  for (std::size_t d = full_; d < full_ + diagonal_; ++d)
    M[product_index(d, d)] = dot(columns + d * column_stride, columns + d * column_stride);
}

void BlockMoments::summarise() {
  if (blocks_ == 1) {
    // One block (a row of a small bunch): the sums below reduce to one term
    // each, k (a - a) from zero, and the mean to a + k (a - a) / k, which is
    // a + (a - a) to the bit (+0 for a number, whose -0 it turns into +0 as
    // the sum does; the NaN of a - a for an infinity, a's own NaN for NaN),
    // without their buffers.
    double const* r = record(0);
    const double k = r[0];
    count_ = 0 + k;
    block_means_.resize(variables_);
    means_.resize(variables_);
    for (std::size_t v = 0; v < variables_; ++v) {
      const double a = k > 0 ? block_mean_of(r, v) : 0.0;
      block_means_[v] = a;
      means_[v] = k > 0 ? a + (a - a) : 0.0;
    }
    take_about_means();
    return;
  }
  count_ = 0;  // integers, exact
  block_means_.assign(blocks_ * variables_, 0.0);
  for (std::size_t b = 0; b < blocks_; ++b) {
    double const* r = record(b);
    count_ += r[0];
    if (r[0] > 0)
      for (std::size_t v = 0; v < variables_; ++v) block_means_[b * variables_ + v] = block_mean_of(r, v);
  }
  // The means of every variable: the first block's mean plus the mean
  // deviation of the blocks from it, compensated, all variables side by side
  // (independent sums, so that they do not wait on each other).
  means_.assign(variables_, 0.0);
  std::vector<KahanSum>& s = mean_sums_;
  s.assign(variables_, KahanSum());
  std::size_t first = blocks_;
  double n = 0;
  for (std::size_t b = 0; b < blocks_; ++b) {
    const double k = record(b)[0];
    if (k == 0) continue;
    if (first == blocks_) first = b;
    n += k;
    double const* origin = block_means_.data() + first * variables_;
    double const* at = block_means_.data() + b * variables_;
    for (std::size_t v = 0; v < variables_; ++v) s[v] += k * (at[v] - origin[v]);
  }
  if (first < blocks_)
    for (std::size_t v = 0; v < variables_; ++v) means_[v] = block_means_[first * variables_ + v] + s[v].sum / n;
  take_about_means();
}

void BlockMoments::take_about_means() {
  // Every product side by side over the blocks, each by the operations of
  // comoment in its order.
  about_means_.assign(products_, 0.0);
  deviations_.resize(full_ + diagonal_);
  for (std::size_t b = 0; b < blocks_; ++b) {
    double const* r = record(b);
    const double k = r[0];
    if (k == 0) continue;
    for (std::size_t v = 0; v < full_ + diagonal_; ++v) deviations_[v] = block_mean(b, v) - means_[v];
    double const* M = r + 1 + 2 * variables_;
    double const* d = deviations_.data();
    std::size_t p = 0;
    for (std::size_t a = 0; a < full_; ++a)
      for (std::size_t c = a; c < full_; ++c, ++p) about_means_[p] += M[p] + k * d[a] * d[c];
    for (std::size_t v = full_; v < full_ + diagonal_; ++v, ++p) about_means_[p] += M[p] + k * d[v] * d[v];
  }
}

std::size_t BlockMoments::count(std::size_t b) const { return static_cast<std::size_t>(record(b)[0]); }

double BlockMoments::sum(std::size_t v) const {
  KahanSum s;
  for (std::size_t b = 0; b < blocks_; ++b) {
    double const* r = record(b);
    s += r[0] * r[1 + v];
    s += r[1 + variables_ + v];
  }
  return s.sum;
}

double BlockMoments::mean(std::size_t v) const { return v < means_.size() ? means_[v] : 0.0; }

double BlockMoments::comoment(std::size_t a, std::size_t b, double c_a, double c_b) const {
  const std::size_t p = product_index(a, b);
  // About the means (the centres of every caller's spreads): taken by
  // summarise.
  auto same = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
  if (p < about_means_.size() && same(c_a, mean(a)) && same(c_b, mean(b))) return about_means_[p];
  double s = 0;
  for (std::size_t blk = 0; blk < blocks_; ++blk) {
    double const* r = record(blk);
    const double k = r[0];
    if (k == 0) continue;
    const double da = block_mean(blk, a) - c_a, db = block_mean(blk, b) - c_b;
    s += r[1 + 2 * variables_ + p] + k * da * db;
  }
  return s;
}

void BlockMoments::compact(std::vector<double>& values) const {
  std::size_t to = 0;
  for (std::size_t b = 0; b < blocks_; ++b) {
    const std::size_t from = block_begin(b), k = count(b);
    if (from != to) std::copy(values.begin() + static_cast<std::ptrdiff_t>(from),
                              values.begin() + static_cast<std::ptrdiff_t>(from + k),
                              values.begin() + static_cast<std::ptrdiff_t>(to));
    to += k;
  }
  values.resize(to);
}

}  // namespace bunch_statistics
}  // namespace ZLV
